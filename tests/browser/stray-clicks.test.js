'use strict';
// Stray clicks, in Chromium with the real pointer against the real back end: the second click
// of a double-click never reaches a control the first one brought under the pointer ("Ångra"
// of a sent mail opens the compose view, whose "Släng" or "Skicka" then lies there; "Ändra" of
// an outbox card lets the folders move up; "Ta bort kontot" arms itself), and a mail thrown
// away with "Släng" that was never saved stays on the computer, in the sidebar, until the user
// takes it back or removes it for good. At 1000 × 620 with the largest text and 1320 × 860 with
// the smallest.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser } = require('./lib/bridge');
const { Dovecot, inTestNetns } = require('./lib/dovecot');
const { account, startPage, startDone } = require('./lib/setup');

const skip = inTestNetns() ? false : 'needs scripts/in-test-env as root (Dovecot on 143/993 of a private namespace)';
const ALICE = { account: account('alice'), password: 'alicepw' };
const SMALL = { width: 1000, height: 620 };
const LARGE = { width: 1320, height: 860 };
const SIZES = [[SMALL, 5], [LARGE, 0]];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
const waitToast = (page, text, timeout = 20000) => page.locator('#toasts .toast .text', { hasText: text }).first().waitFor({ timeout });
// The double-click time the page counts with when the window does not tell a longer one.
const DOUBLE_CLICK_MS = 500;

// The middle of what the locator finds.
async function middle(locator) {
  const b = await locator.boundingBox();
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
}

// The pointer comes onto the point from elsewhere, as a hand moves it.
async function moveOnto(page, { x, y }) {
  await page.mouse.move(Math.max(1, x - 200), Math.max(1, y - 150));
  await page.mouse.move(x, y, { steps: 4 });
}

// One press and release where the pointer is.
async function press(page) {
  await page.mouse.down();
  await page.mouse.up();
}

// A double-click: two presses 120 ms apart, the pointer where it is. With `drawn`, the second
// comes as soon as what the first one brought is drawn (however long the back end took), as
// a double-click does where the first click's answer comes at once.
async function doubleClick(page, drawn) {
  const first = Date.now();
  await press(page);
  if (drawn) {
    await page.waitForFunction(drawn);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(r)));
  }
  await sleep(Math.max(0, first + 120 - Date.now()));
  await press(page);
}

// The control under the pointer.
const underPointer = (page) => page.evaluate(() => {
  const el = document.elementFromPoint(pointerAt.x, pointerAt.y);
  const c = el && el.closest('button, a, [role="option"], .folder, input, .editor');
  return c ? c.textContent.trim() || c.tagName : null;
});

// Records the clicks the page's controls are given (behind the page's own guard).
const recordClicks = (page) => page.evaluate(() => {
  window.clicked = [];
  document.addEventListener('click', (e) => {
    const c = e.target.closest('button, a, [role="option"], .folder, input, .editor');
    if (c) window.clicked.push(c.textContent.trim() || c.tagName);
  }, true);
});
const clicked = (page) => page.evaluate(() => window.clicked);

async function writeMail(page, subject) {
  await page.click('#btn-compose');
  await page.locator('input[aria-label="Till"]').fill('bo@example.se,');
  await page.fill('input[aria-label="Ämne"]', subject);
  await page.locator('.editor').fill('Hej Bo! Vi ses på lördag.');
}

describe('stray clicks', { skip }, () => {
  let browser;
  let dovecot;

  before(async () => {
    browser = await launchBrowser();
    dovecot = new Dovecot();
    await dovecot.start();
  });

  after(async () => {
    if (browser) await browser.close();
    if (dovecot) await dovecot.dispose();
  });

  test('a double-click on "Ångra" of a sent mail takes the mail back and nothing else: the second click neither throws it away nor sends it', async () => {
    for (const [size, font] of SIZES) {
      const run = await startPage(browser, dovecot, { accounts: [ALICE], viewport: size, storage: { 'ormel.font': String(font) } });
      const { bridge, page, harness } = run;
      const name = (what) => `stray-${what}-${size.width}x${size.height}-font${font}`;
      const subject = 'Middag på lördag';
      try {
        await startDone(bridge, page);
        await writeMail(page, subject);
        await moveOnto(page, await middle(page.getByRole('button', { name: 'Skicka', exact: true })));
        await press(page);
        await waitToast(page, 'Mejlet skickas om några sekunder…');
        const undo = page.locator('#toasts .toast', { hasText: 'Mejlet skickas om' }).locator('.undo');
        const at = await middle(undo);
        await moveOnto(page, at);
        await bridge.screenshot(name('before-undo'));
        await recordClicks(page);
        await doubleClick(page, () => S.compose !== null);
        await waitToast(page, 'Mejlet skickades inte. Du kan fortsätta skriva.');
        await page.waitForFunction((s) => S.compose && S.compose.subject === s, subject);
        await frames(page);
        await bridge.screenshot(name('after-undo'));
        // What lies under the pointer now, the compose view's, was not given the second click.
        const under = await underPointer(page);
        // Where "Ångra" was is the notices' band: nothing of the compose view lies there.
        const inPanes = await page.evaluate(() => !!document.elementFromPoint(pointerAt.x, pointerAt.y).closest('#main-pane, #list-pane'));
        assert.equal(inPanes, false, `the compose view lies where "Ångra" was: ${under} ${JSON.stringify(at)}`);
        await sleep(DOUBLE_CLICK_MS + 200); // shows that nothing more happens
        assert.deepEqual(await clicked(page), ['Ångra'], `under the pointer: ${under}`);
        assert.equal(await page.locator('#toasts .toast', { hasText: 'Mejlet slängdes' }).count(), 0);
        assert.equal(bridge.count('send_email'), 1);
        assert.equal(await page.inputValue('input[aria-label="Ämne"]'), subject);
        assert.deepEqual(await harness.request('outbox_list'), []);

        // A press after the double-click time is taken: the pointer moved onto "Avbryt".
        await moveOnto(page, await middle(page.getByRole('button', { name: 'Avbryt', exact: true })));
        await press(page);
        await waitToast(page, 'Mejlet sparades bland Utkast.');
        assert.deepEqual(bridge.errors, []);
      } finally {
        await run.stop();
      }
    }
  });

  test('a mail thrown away with "Släng" stays in the sidebar after its notice, is said to, and comes back with "Ta tillbaka"; "Ta bort för gott" has its own "Ångra"', async () => {
    for (const [size, font] of SIZES) {
      const run = await startPage(browser, dovecot, { accounts: [ALICE], viewport: size, storage: { 'ormel.font': String(font) } });
      const { bridge, page } = run;
      const name = (what) => `stray-${what}-${size.width}x${size.height}-font${font}`;
      const subject = 'Kalaset i juni';
      try {
        await startDone(bridge, page);
        await writeMail(page, subject);
        await moveOnto(page, await middle(page.getByRole('button', { name: 'Släng', exact: true })));
        await press(page);
        await waitToast(page, 'Mejlet slängdes. Det finns kvar under ”Slängt” till vänster.');
        const card = page.locator('#outbox .outbox-item', { hasText: 'Slängt' });
        await card.waitFor();
        assert.ok((await card.textContent()).includes(`”${subject}”`));
        await frames(page);
        await bridge.screenshot(name('thrown-away'));
        // The notice goes: the mail stays, on the computer, also for the next start.
        await page.locator('#toasts .toast', { hasText: 'Mejlet slängdes' }).locator('.close').click();
        await page.locator('#toasts .toast', { hasText: 'Mejlet slängdes' }).waitFor({ state: 'detached' });
        assert.equal(await card.count(), 1);
        const kept = JSON.parse(await page.evaluate(() => localStorage.getItem('ormel.compose.discarded')));
        assert.deepEqual(kept.map((t) => JSON.parse(t).subject), [subject]);

        // "Ta tillbaka": the mail as it was, in the compose view; the card goes.
        await moveOnto(page, await middle(card.getByRole('button', { name: 'Ta tillbaka' })));
        await press(page);
        await page.waitForFunction((s) => S.compose && S.compose.subject === s, subject);
        assert.equal(await page.locator('.editor').textContent(), 'Hej Bo! Vi ses på lördag.');
        await card.waitFor({ state: 'detached' });
        assert.equal(await page.evaluate(() => localStorage.getItem('ormel.compose.discarded')), null);

        // Thrown away again and removed for good: "Ångra" of that puts it back in the sidebar.
        await moveOnto(page, await middle(page.getByRole('button', { name: 'Släng', exact: true })));
        await press(page);
        await card.waitFor();
        await moveOnto(page, await middle(card.getByRole('button', { name: 'Ta bort för gott' })));
        await press(page);
        await waitToast(page, 'Mejlet är borttaget för gott.');
        await card.waitFor({ state: 'detached' });
        await moveOnto(page, await middle(page.locator('#toasts .toast', { hasText: 'borttaget för gott' }).locator('.undo')));
        await press(page);
        await card.waitFor();
        assert.deepEqual(bridge.errors, []);
      } finally {
        await run.stop();
      }
    }
  });

  test('a double-click on "Ta bort kontot" only arms it; a click after the double-click time removes the account', async () => {
    const bob = { account: account('bob'), password: 'bobpw' };
    const run = await startPage(browser, dovecot, { accounts: [ALICE, bob], viewport: SMALL, storage: { 'ormel.font': '5' } });
    const { bridge, page } = run;
    try {
      await startDone(bridge, page);
      await page.click('#btn-settings');
      await page.locator('.account-card', { hasText: 'bob@example.test' }).waitFor();
      await bridge.settled();
      await frames(page);
      const remove = page.locator('.account-card', { hasText: 'bob@example.test' }).locator('.btn.danger');
      await remove.scrollIntoViewIfNeeded();
      await moveOnto(page, await middle(remove));
      await doubleClick(page);
      await sleep(DOUBLE_CLICK_MS + 200); // shows that nothing is removed
      assert.equal(bridge.count('remove_account'), 0);
      assert.equal(await remove.textContent(), 'Klicka igen för att ta bort');
      await bridge.screenshot('stray-remove-armed-1000x620-font5');
      // A hand that rests and moves 3 px, pressed anew: that is the confirmation.
      const p = await middle(remove);
      await page.mouse.move(p.x + 3, p.y);
      await press(page);
      await bridge.waitForCall('remove_account');
      await waitToast(page, 'Kontot togs bort från programmet.', 30000);
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('a double-click on "Ändra" of an outbox card opens the mail and nothing else: the folders that move up take no click', async () => {
    for (const [size, font] of SIZES) {
      const run = await startPage(browser, dovecot, { accounts: [ALICE], viewport: size, storage: { 'ormel.font': String(font) } });
      const { bridge, page } = run;
      const name = (what) => `stray-${what}-${size.width}x${size.height}-font${font}`;
      try {
        await startDone(bridge, page);
        const row = {
          id: 77, account: ALICE.account.id, subject: 'Fakturan för maj', status: 'error', send_after: 0,
          error: 'Mejlet kunde inte skickas. E-postservern tog inte emot mejlet (554 Transaction failed). Kontrollera mottagarens adress och försök igen.',
        };
        let taken = false;
        bridge.answer('outbox_list', () => ({ ok: taken ? [] : [row] }));
        bridge.answer('edit_send', () => {
          taken = true;
          setTimeout(() => bridge.deliver('outbox', null), 0);
          return { ok: { account: ALICE.account.id, to: 'bo@example.se', cc: '', subject: row.subject, body: 'Här är fakturan.', body_html: null, attachments: [], reply_to: null, forward_of: null, forward_attachments: [], draft_uid: null } };
        }, { once: true });
        await page.evaluate(() => refreshOutbox());
        const change = page.locator('#outbox .outbox-item', { hasText: 'Kunde inte skickas' }).getByRole('button', { name: 'Ändra' });
        await change.waitFor();
        await frames(page);
        await bridge.screenshot(name('card'));
        await moveOnto(page, await middle(change));
        await recordClicks(page);
        const folder = () => page.evaluate(() => S.folder);
        await doubleClick(page, () => S.compose !== null && !document.querySelector('#outbox .outbox-item'));
        await page.waitForFunction(() => S.compose && S.compose.subject === 'Fakturan för maj');
        const under = await underPointer(page);
        await sleep(DOUBLE_CLICK_MS + 200); // shows that nothing more happens
        await bridge.screenshot(name('card-gone'));
        assert.deepEqual(await clicked(page), ['Ändra'], `under the pointer: ${under}`);
        assert.equal(await folder(), 'inbox');
        assert.equal(await page.evaluate(() => S.mode), 'compose');
        assert.equal(bridge.count('edit_send'), 1);
        assert.deepEqual(bridge.errors, []);
      } finally {
        await run.stop();
      }
    }
  });

  test('a double-click in the window before its first view is shown reaches nothing; once the view is in sight a click is taken', async () => {
    let held;
    const run = await startPage(browser, dovecot, {
      accounts: [ALICE], viewport: SMALL, storage: { 'ormel.font': '5' },
      beforeOpen: (bridge) => { held = bridge.hold('get_accounts'); },
    });
    const { bridge, page } = run;
    try {
      // The start waits for the accounts: the window shows its background only, and a hand
      // that knows where "Skriv nytt mejl" will be clicks there.
      await held.arrived;
      await recordClicks(page);
      const compose = await middle(page.locator('#btn-compose'));
      await moveOnto(page, compose);
      await doubleClick(page);
      held.release();
      await page.waitForFunction(() => document.querySelector('#app.started'));
      await startDone(bridge, page);
      // Both presses were dealt with as they came: neither reached a control.
      assert.deepEqual(await clicked(page), []);
      assert.notEqual(await page.evaluate(() => S.mode), 'compose');
      // The way on: once the button has been in sight under the pointer for the double-click
      // time, a press opens the compose view.
      await page.waitForFunction(() => pointerAt.control === document.querySelector('#btn-compose')
        && Date.now() - pointerAt.since >= doubleClickMs());
      await press(page);
      await page.waitForFunction(() => S.mode === 'compose');
      assert.deepEqual(await clicked(page), ['Skriv nytt mejl']);
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });
});

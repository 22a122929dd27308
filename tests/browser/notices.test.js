'use strict';
// The passing notices (toasts) in Chromium against the real back end and Dovecot: they have a
// band of their own under the list and the mail, so no control moves when one comes or goes (a
// click meant for "Skicka" lands on it) and none lies under one, the banners standing too; a
// long one keeps to two lines and leaves the list its rows; and a notice's time stands still
// while it has the focus or the pointer, the undo's time on the back end with it, and when it
// ends the focus goes back to where it came from. At 1000 × 620 with the largest text and
// 1320 × 860 with the smallest.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser } = require('./lib/bridge');
const { Dovecot, message } = require('./lib/dovecot');
const { account, startPage, startDone } = require('./lib/setup');
const { ALICE, LARGE, LARGEST, ROOM_JS, SMALL, frames, now, skip, sleep, waitToast } = require('./lib/common');

const MAILS = 14;
// Screenshots are named notice-…; another prefix keeps those of another build apart.
const SHOT_PREFIX = process.env.ORMEL_NOTICE_SHOTS || 'notice';

// The back end's notice of a mail whose end the server never confirmed (no reply came).
const IN_DOUBT = 'Det är oklart om mejlet kom fram: hela mejlet skickades, men e-postservern bekräftade '
  + 'aldrig att den tog emot det (inget svar kom). Skickar du det igen kan mottagaren få det två gånger.';

// What the focused element is: a row (its subject), a button (its text), or the body.
const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  if (!el || el === document.body) return 'body';
  if (el.classList.contains('msg-row')) return 'row:' + el.querySelector('.subject').textContent;
  return el.tagName + ':' + el.textContent.trim();
});

// Runs `each` on a page of its own at 1000 × 620 with the largest text and at 1320 × 860 with the
// smallest, the room checks loaded; `name` names a screenshot at that size.
async function atBothSizes(browser, dovecot, each) {
  for (const [size, font] of [[SMALL, LARGEST], [LARGE, 0]]) {
    const run = await startPage(browser, dovecot, { accounts: [ALICE], viewport: size, storage: { 'ormel.font': String(font) } });
    try {
      await startDone(run.bridge, run.page);
      await run.page.evaluate(ROOM_JS);
      await each({ ...run, size, name: (what) => `${SHOT_PREFIX}-${what}-${size.width}x${size.height}-font${font}` });
      assert.deepEqual(run.bridge.errors, []);
    } finally {
      await run.stop();
    }
  }
}

describe('passing notices', { skip }, () => {
  let browser;
  let dovecot;

  before(async () => {
    browser = await launchBrowser();
    dovecot = new Dovecot();
    await dovecot.start();
    const t = now();
    for (let i = 0; i < MAILS; i++) {
      dovecot.save('alice', 'INBOX', message({ from: `Person ${i} <p${i}@example.test>`, subject: `Brev nummer ${i}`, date: t - (i + 1) * 3600 }));
    }
  });

  after(async () => {
    if (browser) await browser.close();
    if (dovecot) await dovecot.dispose();
  });

  test('a notice that comes and goes moves no control: a click meant for "Skicka" lands on it; the list\'s last row is not under a notice', async () => {
    await atBothSizes(browser, dovecot, async ({ bridge, page, name }) => {
      await page.click('#btn-compose');
      await page.locator('.compose-actions').waitFor();
      await frames(page);
      const alone = await page.evaluate(() => ROOM.places());
      await bridge.screenshot(name('compose-before'));

      // A notice comes: nothing moves, and nothing the user cannot scroll out lies under it.
      // Nor does the notice itself as it comes: where it is first drawn (fitted in the frame it
      // comes in) is where it stays.
      const slid = await page.evaluate(async () => {
        window.notice = toast('Mejlet sparades bland Utkast. Du hittar det där när du vill skriva vidare.', { kind: 'success', ms: 0 });
        const at = await new Promise((r) => requestAnimationFrame(() => r(window.notice.el.getBoundingClientRect().top)));
        await Promise.all(window.notice.el.getAnimations().map((a) => a.finished));
        return window.notice.el.getBoundingClientRect().top - at;
      });
      assert.equal(slid, 0, 'the notice slid as it came: ' + slid);
      await frames(page);
      await bridge.screenshot(name('compose-with-notice'));
      const came = await page.evaluate(() => ROOM.places());
      const under = await page.evaluate(() => ROOM.underToasts());
      // "Skicka" where it is now; the notice goes; the click there lands on "Skicka", not on
      // "Bifoga bild eller fil" (nor the file picker).
      const send = await page.getByRole('button', { name: 'Skicka', exact: true }).boundingBox();
      const picks = bridge.count('pick_files');
      await page.evaluate(() => {
        window.clicked = [];
        document.addEventListener('click', (e) => window.clicked.push(e.target.closest('button') ? e.target.closest('button').textContent.trim() : e.target.tagName), true);
        window.notice.close();
    });
    await frames(page);
    await bridge.screenshot(name('compose-after-notice'));
    assert.deepEqual(came, alone, 'the notice came');
    assert.deepEqual(under, []);
    assert.deepEqual(await page.evaluate(() => ROOM.places()), alone, 'the notice went');
    await page.mouse.click(send.x + send.width / 2, send.y + send.height / 2);
    assert.deepEqual(await page.evaluate(() => window.clicked), ['Skicka']);
    await page.locator('.field-error').first().waitFor();
    assert.equal(bridge.count('pick_files'), picks);

    // In the list scrolled to its end: the last row is not under the notice, and the notice's
    // going moves no row.
    await page.getByRole('button', { name: 'Släng', exact: true }).click();
    await page.evaluate(() => document.querySelectorAll('#toasts .close').forEach((b) => b.click()));
    await page.locator('#list .msg-row', { hasText: `Brev nummer ${MAILS - 1}` }).waitFor();
    await page.evaluate(() => { window.notice = toast('Det gick inte att flytta mejlet. Servern svarade med ett fel som Ormel inte känner till.', { kind: 'error', ms: 0 }); });
    await frames(page);
    await page.evaluate(() => { const list = document.querySelector('#list'); list.scrollTop = list.scrollHeight; });
    await frames(page);
    const last = await page.evaluate(() => {
      const rows = document.querySelectorAll('#list .msg-row');
      const r = rows[rows.length - 1].getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + 20, r.top + r.height / 2);
      return hit && hit.closest('.msg-row') === rows[rows.length - 1];
    });
    assert.equal(last, true, 'the last row, the list scrolled to its end, is not under the notice');
    const scrolled = await page.evaluate(() => ROOM.places());
    await page.evaluate(() => window.notice.close());
    await frames(page);
    assert.deepEqual(await page.evaluate(() => ROOM.places()), scrolled, 'the notice went from over the scrolled list');
    });
  });

  test('a long notice of a mail in doubt keeps to two lines and leaves the list its rows; seen whole with "Läs mer", heard whole', async () => {
    await atBothSizes(browser, dovecot, async ({ bridge, page, size, name }) => {
      await page.locator('#list .msg-row', { hasText: `Brev nummer ${MAILS - 1}` }).waitFor();
      await frames(page);
      const alone = await page.evaluate(() => ROOM.places('#list-pane, #main-pane'));
      const listHeight = await page.evaluate(() => document.querySelector('#list').clientHeight);
      await bridge.screenshot(name('list-before'));

      // A mail sent, and its end never confirmed: the page's own way to the notice.
      const row = { id: 4242, account: 'alice@example.test', subject: 'Kusinträffen', status: 'unsure', error: IN_DOUBT, send_after: 0 };
      bridge.answer('send_email', () => ({ ok: row.id }), { once: true });
      await page.click('#btn-compose');
      await page.locator('input[aria-label="Till"]').fill('bo@example.se,');
      await page.fill('input[aria-label="Ämne"]', 'Kusinträffen');
      await page.getByRole('button', { name: 'Skicka', exact: true }).click();
      await waitToast(page, 'Mejlet skickas om några sekunder…');
      // Closed, its time runs on: the outbox answers that the mail is in doubt.
      await page.mouse.move(0, 0);
      bridge.answer('outbox_list', () => ({ ok: [row] }));
      await page.locator('#toasts .toast', { hasText: 'Mejlet skickas om' }).locator('.close').click();
      await waitToast(page, 'Det är oklart om mejlet kom fram');
      await page.mouse.move(0, 0);
      await frames(page);
      const shown = await page.evaluate((text) => {
        const t = Array.from(document.querySelectorAll('#toasts .toast')).find((x) => x.textContent.includes('oklart'));
        const r = t.getBoundingClientRect();
        const line = parseFloat(getComputedStyle(t.querySelector('.text')).lineHeight);
        return {
          share: Math.round((r.height / innerHeight) * 100) / 100,
          lines: Math.round(t.querySelector('.text').getBoundingClientRect().height / line),
          more: t.querySelector('.more') ? t.querySelector('.more').textContent : null,
          // All of it in the live region, for a screen reader.
          heard: t.closest('[aria-live="polite"]') !== null && t.getAttribute('role') === 'status' && t.querySelector('.text').textContent === text,
        };
      }, IN_DOUBT);
      await bridge.screenshot(name('list-in-doubt'));
      assert.equal(shown.heard, true);
      assert.ok(shown.share <= 0.2, JSON.stringify(shown));
      if (size === SMALL) assert.deepEqual([shown.lines, shown.more], [2, 'Läs mer'], JSON.stringify(shown));
      assert.deepEqual(await page.evaluate(() => ROOM.places('#list-pane, #main-pane')), alone, 'the notice came');
      assert.equal(await page.evaluate(() => document.querySelector('#list').clientHeight), listHeight);
      assert.deepEqual(await page.evaluate(() => ROOM.underToasts()), []);
      if (size === SMALL) {
        // "Läs mer": the whole text, and back.
        const notice = page.locator('#toasts .toast', { hasText: 'oklart' });
        await notice.locator('.more').click();
        await frames(page);
        assert.equal(await notice.locator('.text').evaluate((t) => Math.round(t.getBoundingClientRect().height / parseFloat(getComputedStyle(t).lineHeight)) > 2), true);
        assert.equal(await notice.locator('.more').getAttribute('aria-expanded'), 'true');
        await bridge.screenshot(name('list-in-doubt-open'));
        await notice.locator('.more').click();
      }
      // It goes: nothing moves.
      await page.locator('#toasts .toast', { hasText: 'oklart' }).locator('.close').click();
      await page.mouse.move(0, 0);
      await page.locator('#toasts .toast', { hasText: 'oklart' }).waitFor({ state: 'detached' });
      await frames(page);
      assert.deepEqual(await page.evaluate(() => ROOM.places('#list-pane, #main-pane')), alone, 'the notice went');
    });
  });

  test('a notice\'s time stands still while it has the pointer or the focus; when it goes with the focus, the focus goes back and opens nothing', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE], viewport: LARGE });
    const { bridge, page } = run;
    const notice = (text) => page.locator('#toasts .toast', { hasText: text });
    try {
      await startDone(bridge, page);
      await page.locator('#list .msg-row', { hasText: `Brev nummer ${MAILS - 1}` }).waitFor();
      await page.clock.install();
      // The pointer on it: its time stands still, also the progress bar; off it, it runs out.
      await page.evaluate(() => toast('Mejlet flyttades till papperskorgen.', { ms: 5000, progress: true, undo: () => {} }));
      const box = await notice('Mejlet flyttades').boundingBox();
      await page.mouse.move(box.x + 20, box.y + box.height / 2);
      await page.mouse.move(box.x + 30, box.y + box.height / 2);
      await page.clock.runFor(20000);
      assert.equal(await notice('Mejlet flyttades').count(), 1, 'with the pointer');
      assert.equal(await notice('Mejlet flyttades').locator('.progress').evaluate((b) => getComputedStyle(b).animationPlayState), 'paused');
      await page.mouse.move(0, 0);
      await page.clock.runFor(5000);
      await notice('Mejlet flyttades').waitFor({ state: 'detached' });

      // The focus on it, reached by Tab from a row: the time stands still; "×" by Enter takes
      // it away and the focus back to the row, and nothing opens.
      await page.evaluate(() => toast('Mejlet flyttades till Resor.', { ms: 8000, progress: true, undo: () => {} }));
      const row = page.locator('#list .msg-row[tabindex="0"]');
      await row.focus();
      const origin = await focused(page);
      await page.keyboard.press('Tab');
      assert.equal(await focused(page), 'BUTTON:Ångra');
      await page.clock.runFor(30000);
      assert.equal(await notice('Mejlet flyttades till Resor').count(), 1, 'with the focus');
      await page.keyboard.press('Tab');
      assert.equal(await focused(page), 'BUTTON:×');
      await page.keyboard.press('Enter');
      await notice('Mejlet flyttades till Resor').waitFor({ state: 'detached' });
      assert.equal(await focused(page), origin);
      await page.clock.runFor(1000);
      assert.equal(await page.evaluate(() => S.mode), 'empty');
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('"Ångra" of a deletion and of a sent mail, reached by Tab, stays while the user is at it, on the back end too: the mail comes back after its time', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE], viewport: LARGE });
    const { bridge, page, harness } = run;
    const subject = `Brev nummer ${MAILS - 2}`;
    try {
      await startDone(bridge, page);
      await page.click(`#list .msg-row:has-text("${subject}")`);
      await page.locator('.reader .mail-body').waitFor();
      // Deleted; the focus to the list, then by Tab to "Ångra".
      await page.click('.toolbar .btn:has-text("Ta bort")');
      const deleted = Date.now();
      await waitToast(page, 'Mejlet flyttades till papperskorgen.');
      await page.mouse.move(0, 0);
      await page.locator('#list .msg-row[tabindex="0"]').focus();
      const origin = await focused(page);
      await page.keyboard.press('Tab');
      assert.equal(await focused(page), 'BUTTON:Ångra');
      // Past its ten seconds and the worker's next pass: still in the inbox on the server.
      await sleep(Math.max(0, deleted + 12000 - Date.now())); // shows that the deletion does not happen
      assert.equal(await page.locator('.toast', { hasText: 'Mejlet flyttades till papperskorgen.' }).count(), 1);
      assert.ok(dovecot.doveadm(['search', '-u', 'alice', 'mailbox', 'INBOX', 'subject', subject]).trim() !== '', 'still in the inbox on the server');
      assert.ok(bridge.count('hold_op') > 0);
      await page.keyboard.press('Enter');
      await waitToast(page, 'Mejlet är tillbaka.');
      await page.locator(`#list .msg-row:has-text("${subject}")`).waitFor();
      // The focus went back to the list's row, which opens nothing by itself.
      assert.equal(await focused(page), origin);

      // A mail sent: "Ångra" by Tab from the message box holds it.
      await page.click('#btn-compose');
      await page.locator('input[aria-label="Till"]').fill('bo@example.se,');
      await page.fill('input[aria-label="Ämne"]', 'Väntar på mig');
      await page.getByRole('button', { name: 'Skicka', exact: true }).click();
      const sent = Date.now();
      await waitToast(page, 'Mejlet skickas om några sekunder…');
      await page.mouse.move(0, 0);
      await page.locator('#search').focus();
      for (let i = 0; i < 40 && !(await focused(page)).startsWith('BUTTON:Ångra'); i++) await page.keyboard.press('Tab');
      await sleep(Math.max(0, sent + 8000 - Date.now())); // shows that the mail is not sent
      const rows = await harness.request('outbox_list');
      assert.deepEqual(rows.map((r) => [r.subject, r.status]), [['Väntar på mig', 'queued']]);
      assert.ok(bridge.count('hold_send') > 0);
      await page.keyboard.press('Enter');
      await waitToast(page, 'Mejlet skickades inte. Du kan fortsätta skriva.');
      assert.equal(await page.inputValue('input[aria-label="Ämne"]'), 'Väntar på mig');
      assert.deepEqual(await harness.request('outbox_list'), []);
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('the notices have a band of their own: coming and going they move nothing and cover no control nor a column\'s scroll bar, in the list, "Inställningar" and the compose view, with the banners standing', async () => {
    await atBothSizes(browser, dovecot, async ({ bridge, page, name }) => {
      await page.locator('#list .msg-row', { hasText: `Brev nummer ${MAILS - 1}` }).waitFor();
      // The offline and the login banner under the list.
      await page.evaluate(() => {
        S.authProblems = new Set([S.account]);
        S.online = false;
        renderListHeader();
      });
      await page.locator('#auth-banner').waitFor();
      const toEnd = (sel) => page.evaluate((s) => { const el = document.querySelector(s); el.scrollTop = el.scrollHeight; }, sel);
      const views = {
        list: () => toEnd('#list'),
        settings: async () => {
          await page.click('#btn-settings');
          await page.getByRole('button', { name: 'Ta bort kontot' }).waitFor();
          await toEnd('#main-pane');
        },
        compose: async () => {
          await page.click('#btn-compose');
          await page.locator('.compose-actions').waitFor();
        },
      };
      const wrong = [];
      const check = async (view, what, alone) => {
        const [places, under] = await page.evaluate(() => [ROOM.places(), ROOM.underToasts()]);
        const moved = places.filter((p) => !alone.includes(p));
        if (moved.length) wrong.push(`${view}, ${what}: moved ${moved.join(' | ')}`);
        if (under.length) wrong.push(`${view}, ${what}: covered ${under.join(' | ')}`);
      };
      for (const [view, open] of Object.entries(views)) {
        await open();
        await page.mouse.move(0, 0);
        await frames(page);
        const alone = await page.evaluate(() => ROOM.places());
        await page.evaluate(() => toast('Ändringarna för alice@example.test är sparade.', { kind: 'success', ms: 0 }));
        await frames(page);
        await check(view, 'a notice came', alone);
        await bridge.screenshot(name(`band-${view}`));
        // One with "Ångra" comes above it: the older leaves where the band has room for one.
        await page.evaluate(() => toast('Mejlet flyttades till papperskorgen.', { ms: 60000, undo: () => {}, progress: true }));
        await frames(page);
        await check(view, 'a second came', alone);
        await bridge.screenshot(name(`band-${view}-two`));
        await page.evaluate(() => document.querySelectorAll('#toasts .close').forEach((b) => b.click()));
        await page.locator('#toasts .toast').first().waitFor({ state: 'detached' });
        await frames(page);
        await check(view, 'they went', alone);
      }
      assert.deepEqual(wrong, []);
    });
  });
});

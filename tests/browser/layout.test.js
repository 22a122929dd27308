'use strict';
// The page in a small window and with large text, in Chromium against the real back end and
// Dovecot: an opened mail starts in sight, the text size buttons stay under the pointer,
// toasts keep clear of the send buttons, the reading toolbar and the banners, a banner moves
// no control, and the folder button and the compose button say what they are.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser } = require('./lib/bridge');
const { Dovecot, message } = require('./lib/dovecot');
const { account, startPage, startDone, wakeUntil } = require('./lib/setup');
const { ALICE, LARGEST, ROOM_JS, now, skip } = require('./lib/common');
const fs = require('node:fs');
const path = require('node:path');

// The in-page checks of room on the screen, shared with the real window's tests.

const SIZES = [{ width: 1000, height: 620 }, { width: 1320, height: 860 }];

const LONG_MAIL = {
  from: 'Margareta Lindqvist-Holmberg <margareta.lindqvist-holmberg@example.test>',
  to: 'Alice <alice@example.test>, Bertil Andersson <bertil@example.test>, Cecilia Nyström <cecilia@example.test>, Dag Ek <dag@example.test>',
  subject: 'Inbjudan till kusinträffen i Gränna i sommar',
  body: 'Hej allihop!\r\n\r\nNu är det dags igen för kusinträffen. Vi ses i Gränna den 12 juli.\r\n'
    + 'Ta med något att äta och gärna gamla bilder.\r\n\r\nKramar\r\nMargareta\r\n',
};

async function setFont(page, index) {
  await page.evaluate((f) => { localStorage.setItem('ormel.font', String(f)); applyFont(); }, index);
}

// Runs `each(size, font)` at both window sizes with each of the six text sizes.
async function everySize(page, each) {
  for (const size of SIZES) {
    await page.setViewportSize(size);
    for (let font = 0; font < 6; font++) {
      await setFont(page, font);
      await each(size, font);
    }
  }
}

// The first two lines of the open mail's body: in the window and not under anything.
const bodyInSight = (page) => page.evaluate(() => {
  const host = document.querySelector('.reader .mail-body');
  const plain = host && host.shadowRoot && host.shadowRoot.querySelector('.plain');
  if (!plain || !plain.textContent) return 'no body';
  const r = plain.getBoundingClientRect();
  const line = parseFloat(getComputedStyle(plain).lineHeight) || parseFloat(getComputedStyle(plain).fontSize) * 1.45;
  for (const y of [r.top + line / 2, r.top + 1.5 * line]) {
    if (y > innerHeight) return `line at ${Math.round(y)} below the window`;
    const hit = document.elementFromPoint(r.left + 10, y);
    if (hit !== host) return `line at ${Math.round(y)} under ${hit ? hit.className || hit.tagName : 'nothing'}`;
  }
  return 'seen';
});

// Rectangles of the toasts that overlap one of the elements of `selector`.
const toastsOver = (page, selector) => page.evaluate((sel) => {
  const out = [];
  const toasts = Array.from(document.querySelectorAll('#toasts .toast')).map((t) => t.getBoundingClientRect());
  for (const el of document.querySelectorAll(sel)) {
    const r = el.getBoundingClientRect();
    if (!r.width) continue;
    for (const t of toasts) {
      if (t.left < r.right && t.right > r.left && t.top < r.bottom && t.bottom > r.top) out.push(el.textContent.trim());
    }
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (!hit || !el.contains(hit)) out.push('not hit: ' + el.textContent.trim());
  }
  return out;
}, selector);

// The accessible tree as Chromium gives it to assistive technology.
async function axNodes(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    return nodes.filter((n) => !n.ignored).map((n) => ({
      role: n.role && n.role.value,
      name: n.name && n.name.value,
      description: n.description && n.description.value,
      disabled: (n.properties || []).some((p) => p.name === 'disabled' && p.value.value),
    }));
  } finally {
    await cdp.detach();
  }
}

const luminance = (rgb) => rgb.map((v) => {
  const x = v / 255;
  return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
}).reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);

describe('the page in a small window and with large text', { skip }, () => {
  let browser;
  let dovecot;

  before(async () => {
    browser = await launchBrowser();
    dovecot = new Dovecot();
    await dovecot.start();
    const t = now();
    dovecot.save('alice', 'INBOX', message({ from: 'Anna Berg <anna@example.test>', subject: 'Receptet du bad om', date: t - 40 * 86400 }));
    dovecot.save('alice', 'INBOX', message({ from: 'Gustav Lind <gustav@example.test>', subject: 'Bilder från sommaren', date: t - 86400 }));
    dovecot.save('alice', 'INBOX', message({ ...LONG_MAIL, date: t - 3600 }));
  });

  after(async () => {
    if (browser) await browser.close();
    if (dovecot) await dovecot.dispose();
  });

  test('an opened mail starts in sight at every text size; "Visa detaljer" shows the whole header', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE], viewport: SIZES[0] });
    const { bridge, page } = run;
    try {
      await startDone(bridge, page);
      await page.click('#list .msg-row:has-text("kusinträffen")');
      await page.locator('.reader .mail-body').waitFor();
      const seen = [];
      for (const size of SIZES) {
        await page.setViewportSize(size);
        for (let font = 0; font < 6; font++) {
          await setFont(page, font);
          await page.evaluate(() => renderMain());
          await page.waitForFunction(() => {
            const host = document.querySelector('.reader .mail-body');
            return host && host.shadowRoot && host.shadowRoot.querySelector('.plain');
          });
          seen.push(`${size.width}×${size.height} text size ${font}: ${await bodyInSight(page)}`);
          if (font === 0 || font === LARGEST) await bridge.screenshot(`reading-${size.width}x${size.height}-font${font}`);
        }
      }
      assert.deepEqual(seen.filter((s) => !s.endsWith(': seen')), []);

      // Folded, the header still names the sender; the button shows the rest and hides it again.
      await page.setViewportSize(SIZES[0]);
      await setFont(page, LARGEST);
      await page.evaluate(() => renderMain());
      const details = page.getByRole('button', { name: 'Visa detaljer' });
      assert.equal(await details.getAttribute('aria-expanded'), 'false');
      assert.equal(await page.locator('.reader .header').getByText('Margareta Lindqvist-Holmberg').isVisible(), true);
      for (const hidden of ['Till:', 'Datum:', 'margareta.lindqvist-holmberg@example.test']) {
        assert.equal(await page.locator('.reader .header').getByText(hidden, { exact: true }).isVisible(), false, hidden);
      }
      await details.focus();
      await page.keyboard.press('Enter');
      const fewer = page.getByRole('button', { name: 'Dölj detaljer' });
      assert.equal(await fewer.getAttribute('aria-expanded'), 'true');
      // The opened details push the button down: it is brought into sight with its focus.
      const toggle = await fewer.boundingBox();
      assert.ok(toggle && toggle.y >= 0 && toggle.y + toggle.height <= SIZES[0].height, `the button at ${JSON.stringify(toggle)}`);
      assert.equal(await fewer.evaluate((el) => el === document.activeElement), true);
      for (const shown of ['Till:', 'Datum:', 'Cecilia Nyström', 'margareta.lindqvist-holmberg@example.test']) {
        assert.equal(await page.locator('.reader .header').getByText(shown, { exact: true }).isVisible(), true, shown);
      }
      await bridge.screenshot('reading-1000x620-font5-details');
      await fewer.click();
      assert.equal(await page.locator('.reader .header').getByText('Till:', { exact: true }).isVisible(), false);
      // On paper the whole header comes along, whatever the window.
      await page.emulateMedia({ media: 'print' });
      assert.equal(await page.locator('.reader .header').getByText('Till:', { exact: true }).isVisible(), true);
      assert.equal(await details.isVisible(), false);
      await page.emulateMedia({ media: 'screen' });
      // A tall window shows the whole header at once, without the button.
      await page.setViewportSize(SIZES[1]);
      await setFont(page, 1);
      assert.equal(await page.locator('.reader .header').getByText('Till:', { exact: true }).isVisible(), true);
      assert.equal(await details.isVisible(), false);
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('A− and A+ stay under the pointer: five clicks on the same spot change the text size five times', async () => {
    for (const viewport of SIZES) {
      const run = await startPage(browser, dovecot, { accounts: [ALICE], viewport, storage: { 'ormel.font': '0' } });
      const { bridge, page } = run;
      try {
        await startDone(bridge, page);
        const centre = (sel) => page.$eval(sel, (el) => {
          const r = el.getBoundingClientRect();
          return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
        });
        const up = await centre('#font-up');
        const down = await centre('#font-down');
        const sizes = [];
        for (const [spot, step] of [[up, 1], [down, -1]]) {
          for (let i = 0; i < 5; i++) {
            const before = await page.evaluate(() => fontIndex());
            await page.mouse.click(spot.x, spot.y);
            const after = await page.evaluate(() => fontIndex());
            sizes.push(after);
            assert.equal(after, before + step, `${viewport.width}×${viewport.height}: click ${i + 1} ${step > 0 ? 'A+' : 'A−'}`);
          }
          // The button pressed to its end is disabled; the focus goes to the other one.
          assert.equal(await page.evaluate(() => document.activeElement.id), step > 0 ? 'font-down' : 'font-up');
        }
        assert.deepEqual(sizes, [1, 2, 3, 4, 5, 4, 3, 2, 1, 0]);
      } finally {
        await run.stop();
      }
    }
  });

  test('toasts keep clear of the send buttons and the reading toolbar at the largest text', async () => {
    for (const viewport of SIZES) {
      const run = await startPage(browser, dovecot, { accounts: [ALICE], viewport, storage: { 'ormel.font': String(LARGEST) } });
      const { bridge, page } = run;
      const three = () => page.evaluate(() => {
        toast('Mejlet sparades bland Utkast. Du hittar det där när du vill skriva vidare.', { kind: 'success', ms: 0 });
        toast('Det gick inte att flytta mejlet. Servern svarade med ett fel.', { kind: 'error', ms: 0 });
        toast('Mejlet flyttades till papperskorgen.', { ms: 0, undo: () => {}, progress: true });
      });
      const closeAll = () => page.evaluate(() => document.querySelectorAll('#toasts .close').forEach((b) => b.click()));
      try {
        await startDone(bridge, page);
        const name = `${viewport.width}×${viewport.height}`;
        // A mail sent and taken back with "Ångra": the mail again, with toasts over it.
        await page.click('#btn-compose');
        await page.locator('input[aria-label="Till"]').fill('bob@example.test,');
        await page.fill('input[aria-label="Ämne"]', 'Kusinträffen');
        await page.getByRole('button', { name: 'Skicka', exact: true }).click();
        await page.locator('.toast', { hasText: 'Mejlet skickas om' }).locator('.undo').click();
        await page.locator('.toast', { hasText: 'Mejlet skickades inte.' }).waitFor();
        await page.locator('.compose-actions').waitFor();
        await three();
        await bridge.screenshot(`toasts-compose-${viewport.width}x${viewport.height}`);
        assert.deepEqual(await toastsOver(page, '.compose-actions .btn'), [], `${name}, compose`);
        await closeAll();

        // The reading view: the toolbar stays clear.
        await page.getByRole('button', { name: 'Avbryt', exact: true }).click();
        // The mail is saved in Utkast first: its notice, brought back as the newest when the
        // save is done, would otherwise come after the three.
        await page.locator('.toast', { hasText: 'Mejlet sparades bland Utkast.' }).waitFor();
        await closeAll();
        await page.click('#list .msg-row:has-text("kusinträffen")');
        await page.locator('.reader .mail-body').waitFor();
        await three();
        await bridge.screenshot(`toasts-reading-${viewport.width}x${viewport.height}`);
        assert.deepEqual(await toastsOver(page, '.toolbar .btn'), [], `${name}, reading`);
        // The newest toast is always shown.
        assert.equal(await page.locator('.toast', { hasText: 'Mejlet flyttades till papperskorgen.' }).isVisible(), true);
        await closeAll();
      } finally {
        await run.stop();
      }
    }
  });

  test('the offline and the login banner move no control of the list', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE], viewport: SIZES[0], storage: { 'ormel.font': String(LARGEST) } });
    const { bridge, page, harness } = run;
    const places = () => page.evaluate(() => ['#btn-refresh', '#search', '#list .msg-row'].map((sel) => {
      const r = document.querySelector(sel).getBoundingClientRect();
      return `${sel} ${Math.round(r.left)},${Math.round(r.top)}`;
    }));
    try {
      await startDone(bridge, page);
      const before = await places();
      await dovecot.stop();
      try {
        await wakeUntil(harness, () => page.locator('#offline-banner').isVisible(), 'the offline banner');
        await bridge.screenshot('offline-banner-1000x620-font5');
        assert.deepEqual(await places(), before, 'offline');
        // In sight as a whole, the list still showing rows above it.
        assert.deepEqual(await page.evaluate(() => {
          const r = document.querySelector('#offline-banner').getBoundingClientRect();
          const list = document.querySelector('#list').getBoundingClientRect();
          return [r.bottom <= innerHeight ? 'in sight' : `banner ${Math.round(r.top)}–${Math.round(r.bottom)}`, list.height >= 100];
        }), ['in sight', true]);
        await bridge.screenshot('offline-banner-1000x620-font5');
      } finally {
        await dovecot.start();
      }
      await wakeUntil(harness, async () => !(await page.locator('#offline-banner').isVisible()), 'the offline banner to go');

      await dovecot.setPassword('alice', 'ett-annat-lösen');
      try {
        await wakeUntil(harness, () => page.locator('#auth-banner').isVisible(), 'the login banner', { each: () => dovecot.kick('alice') });
        assert.deepEqual(await places(), before, 'login');
        // Its first lines in sight.
        assert.ok(await page.evaluate(() => document.querySelector('#auth-banner strong').getBoundingClientRect().bottom <= innerHeight));
        await bridge.screenshot('login-banner-1000x620-font5');
        // The banner's buttons can be reached.
        await page.locator('#auth-banner .btn', { hasText: 'Försök igen' }).scrollIntoViewIfNeeded();
        assert.equal(await page.locator('#auth-banner .btn', { hasText: 'Försök igen' }).isVisible(), true);
      } finally {
        await dovecot.setPassword('alice', 'alicepw');
      }
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('names and states: the folder with its unread count, the compose button without an account, the focus after "Till"', async () => {
    // No account: the compose button is readable and says why it cannot be used.
    const empty = await startPage(browser, dovecot);
    try {
      await empty.page.waitForFunction(() => S.mode === 'settings');
      // Its colours are read once their change to the disabled look has run (0.12 s).
      await empty.page.waitForFunction(() => document.getElementById('btn-compose').getAnimations().every((a) => a.playState !== 'running'));
      const compose = await empty.page.$eval('#btn-compose', (el) => {
        let opacity = 1;
        for (let e = el; e; e = e.parentElement) opacity *= Number(getComputedStyle(e).opacity);
        const rgb = (c) => c.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);
        let bg = rgb(getComputedStyle(el).backgroundColor);
        if (/rgba\(.*, 0\)$/.test(getComputedStyle(el).backgroundColor)) bg = rgb(getComputedStyle(el.parentElement).backgroundColor);
        return { fg: rgb(getComputedStyle(el).color), bg, opacity };
      });
      assert.equal(compose.opacity, 1);
      const ratio = (Math.max(luminance(compose.fg), luminance(compose.bg)) + 0.05) / (Math.min(luminance(compose.fg), luminance(compose.bg)) + 0.05);
      assert.ok(ratio >= 4.5, `compose button contrast ${ratio.toFixed(2)}`);
      const node = (await axNodes(empty.page)).find((n) => n.role === 'button' && n.name === 'Skriv nytt mejl');
      assert.ok(node && node.disabled, 'a disabled "Skriv nytt mejl"');
      assert.equal(node.description, 'Det går att skriva mejl när ett e-postkonto är tillagt.');
      assert.equal(await empty.page.getByText('Det går att skriva mejl när ett e-postkonto är tillagt.').isVisible(), true);
      await empty.bridge.screenshot('compose-button-without-account');
    } finally {
      await empty.stop();
    }

    dovecot.save('alice', 'INBOX', message({ from: 'Banken <info@banken.example>', subject: 'Nytt kontoutdrag', date: now() - 7200 }));
    const run = await startPage(browser, dovecot, { accounts: [ALICE] });
    const { bridge, page } = run;
    try {
      await startDone(bridge, page);
      await page.locator('#list .msg-row.unread', { hasText: 'Nytt kontoutdrag' }).waitFor({ timeout: 30000 });
      await page.waitForFunction(() => S.folderCounts.inbox > 0);
      const unread = await page.evaluate(() => S.folderCounts.inbox);
      const names = (await axNodes(page)).filter((n) => n.role === 'button').map((n) => n.name);
      assert.ok(names.includes(`Inkorg, ${unread} olästa`), names.join(' | '));
      assert.ok(names.includes('Utkast'), names.join(' | '));
      assert.equal(await page.getByText('Det går att skriva mejl när ett e-postkonto är tillagt.').isVisible(), false);
      // Read, it counts one less.
      await page.click('#list .msg-row:has-text("Nytt kontoutdrag")');
      await page.waitForFunction((n) => S.folderCounts.inbox === n - 1, unread);
      const name = unread > 1 ? `Inkorg, ${unread - 1} olästa` : 'Inkorg';
      assert.ok((await axNodes(page)).some((n) => n.role === 'button' && n.name === name), name);

      // The reading view by keyboard: the Tab stop after the last name in "Till" is the mail's
      // text, and it shows the focus.
      await page.click('#list .msg-row:has-text("kusinträffen")');
      await page.locator('.reader .mail-body').waitFor();
      await page.getByRole('button', { name: 'Dag Ek', exact: true }).focus();
      await page.keyboard.press('Tab');
      const stop = await page.evaluate(() => {
        const el = document.activeElement;
        const s = getComputedStyle(el);
        const ring = s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 2;
        return `${el.tagName.toLowerCase()}.${el.className}${ring ? ' with a ring' : ' without a ring'}`;
      });
      assert.equal(stop, 'div.mail-body with a ring');
      assert.ok((await axNodes(page)).some((n) => n.role === 'region' && n.name === 'Mejlets text'));
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('writing at every text size: the message box shows eight lines, the send buttons one row, the hints whole', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE], viewport: SIZES[0] });
    const { bridge, page } = run;
    try {
      await startDone(bridge, page);
      await page.evaluate(ROOM_JS);
      const seen = [];
      await everySize(page, async (size, font) => {
        await page.click('#btn-compose');
        const subject = page.locator('input[aria-label="Ämne"]');
        await subject.waitFor();
        const hints = await page.evaluate(() => ROOM.cutHints());
        // Into the message box by the keyboard: Tab from the subject, once the view has given
        // "Till" the focus.
        await page.waitForFunction(() => document.activeElement && document.activeElement.getAttribute('aria-label') === 'Till');
        await subject.focus();
        await page.keyboard.press('Tab');
        await page.waitForFunction(() => document.activeElement && document.activeElement.classList.contains('editor'));
        await page.evaluate(() => ROOM.frames());
        const focused = await page.evaluate(() => ROOM.editorLines());
        await page.keyboard.type('Hej Anna!\nVi ses på torsdag.\nHälsningar\nAlice');
        await page.evaluate(() => ROOM.frames());
        const typing = await page.evaluate(() => ROOM.editorLines());
        const rows = await page.evaluate(() => ROOM.sendRows());
        const name = `${size.width}×${size.height} text size ${font}`;
        if (font === LARGEST || font === 0) await bridge.screenshot(`compose-writing-${size.width}x${size.height}-font${font}`);
        seen.push({ name, focused: focused >= 7.5, typing: typing >= 7.5, rows, hints });
        await page.getByRole('button', { name: 'Släng', exact: true }).click();
        await page.evaluate(() => document.querySelectorAll('#toasts .close').forEach((b) => b.click()));
      });
      assert.deepEqual(seen.filter((s) => !s.focused || !s.typing || s.rows !== 1 || s.hints.length), []);
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('toasts lie over no control, banner or column in sight, in every view, at both sizes and every text size', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE], viewport: SIZES[0] });
    const { bridge, page } = run;
    try {
      await startDone(bridge, page);
      await page.evaluate(ROOM_JS);
      // A banner in sight, with its buttons.
      await page.evaluate(() => {
        S.authProblems = new Set([S.account]);
        S.online = false;
        renderListHeader();
      });
      const views = {
        compose: () => page.evaluate(() => openNewCompose()),
        reading: async () => {
          await page.evaluate(() => { S.mode = 'empty'; S.compose = null; renderMain(); });
          // The list is drawn anew at this size where the pointer rested: it comes onto the row.
          await page.mouse.move(0, 0);
          await page.click('#list .msg-row:has-text("kusinträffen")');
          await page.locator('.reader .mail-body').waitFor();
        },
        settings: () => page.evaluate(() => openSettings(null)),
      };
      const covered = [];
      await everySize(page, async (size, font) => {
        for (const [view, open] of Object.entries(views)) {
          await open();
          await page.evaluate(() => {
            toast('Mejlet sparades bland Utkast. Du hittar det där när du vill skriva vidare.', { kind: 'success', ms: 0 });
            toast('Det går inte att nå e-postservern just nu. Försök igen om en stund.', { kind: 'error', ms: 0 });
            toast('Mejlet flyttades till papperskorgen.', { ms: 60000, undo: () => {}, progress: true });
          });
          await page.evaluate(() => ROOM.frames());
          const under = await page.evaluate(() => ROOM.underToasts());
          if (under.length) covered.push(`${size.width}×${size.height} text size ${font}, ${view}: ${under.join(' | ')}`);
          if (font === LARGEST && size === SIZES[0]) await bridge.screenshot(`toasts-${view}-1000x620-font5`);
          await page.evaluate(() => document.querySelectorAll('#toasts .close').forEach((b) => b.click()));
        }
        await page.evaluate(() => backToMail());
      });
      assert.deepEqual(covered, []);
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('every folder in sight when focused, also after a redraw; the header\'s addresses break between words', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE], viewport: SIZES[0], storage: { 'ormel.font': String(LARGEST) } });
    const { bridge, page } = run;
    try {
      await startDone(bridge, page);
      await page.evaluate(ROOM_JS);
      assert.deepEqual(await page.evaluate(() => ROOM.foldersOutOfSight()), []);
      await page.click('#list .msg-row:has-text("kusinträffen")');
      await page.locator('.reader .mail-body').waitFor();
      await page.getByRole('button', { name: 'Visa detaljer' }).click();
      await page.evaluate(() => ROOM.frames());
      await bridge.screenshot('reading-details-1000x620-font5');
      assert.deepEqual(await page.evaluate(() => ROOM.brokenAddresses()), []);
      // The details open, the mail's first line is still in sight.
      assert.equal(await bodyInSight(page), 'seen');
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });
  test('"Större text" makes text larger than the text around it at every text size, and shows pressed only on such text', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE], viewport: SIZES[1] });
    const { bridge, page } = run;
    // The selected word's size against the message box's, the button's state, the mail's HTML.
    const state = () => page.evaluate(() => {
      const editor = document.querySelector('.compose .editor');
      const sel = getSelection();
      const node = sel.anchorNode.nodeType === Node.TEXT_NODE ? sel.anchorNode.parentElement : sel.anchorNode;
      const word = sel.toString() ? node : null;
      const size = (el) => parseFloat(getComputedStyle(el).fontSize);
      const big = Array.from(document.querySelectorAll('.fmt-btn')).find((b) => b.textContent.includes('Större text'));
      return { ratio: word ? Math.round((size(word) / size(editor)) * 100) / 100 : null, pressed: big.getAttribute('aria-pressed'), html: S.compose.body_html };
    });
    const selectWord = (word) => page.evaluate((w) => {
      const editor = document.querySelector('.compose .editor');
      const walker = document.createTreeWalker(editor, NodeFilter.SHOW_TEXT);
      for (let t = walker.nextNode(); t; t = walker.nextNode()) {
        const at = t.data.indexOf(w);
        if (at < 0) continue;
        const range = document.createRange();
        range.setStart(t, at);
        range.setEnd(t, at + w.length);
        getSelection().removeAllRanges();
        getSelection().addRange(range);
        return;
      }
    }, word);
    try {
      await startDone(bridge, page);
      const seen = [];
      for (let font = 0; font < 6; font++) {
        await setFont(page, font);
        await page.evaluate(() => openNewCompose());
        await page.locator('.compose .editor').click();
        await page.keyboard.type('Hej hela familjen');
        const big = page.locator('.fmt-btn', { hasText: 'Större text' });
        await selectWord('familjen');
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        const plain = await state();
        await big.click();
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        const larger = await state();
        await big.click();
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        const back = await state();
        seen.push({ font, plain: [plain.ratio, plain.pressed], larger: [larger.ratio >= 1.3, larger.pressed, larger.html.includes('<span style="font-size:1.4em">familjen</span>')], back: [back.ratio, back.pressed] });
        await page.getByRole('button', { name: 'Släng', exact: true }).click();
        await page.evaluate(() => document.querySelectorAll('#toasts .close').forEach((b) => b.click()));
      }
      const want = [1, 'false'];
      assert.deepEqual(seen.filter((s) => JSON.stringify([s.plain, s.larger, s.back]) !== JSON.stringify([want, [true, 'true', true], want])), []);
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('the send toast\'s "Ångra" holds still while toasts come and go, and a press on it counts though a toast comes before the release', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE], viewport: SIZES[0], storage: { 'ormel.font': String(LARGEST) } });
    const { bridge, page } = run;
    try {
      await startDone(bridge, page);
      await page.click('#btn-compose');
      await page.locator('input[aria-label="Till"]').fill('bob@example.test,');
      await page.fill('input[aria-label="Ämne"]', 'Kusinträffen');
      const cancels = bridge.count('cancel_send');
      await page.getByRole('button', { name: 'Skicka', exact: true }).click();
      const undo = page.locator('.toast', { hasText: 'Mejlet skickas om' }).locator('.undo');
      await undo.waitFor();
      // Once it has slid into its place.
      await page.waitForFunction(() => document.querySelector('.toast .undo').closest('.toast').getAnimations().every((a) => a.playState !== 'running'));
      const at = await undo.boundingBox();
      // Others come, one of them with its own "Ångra", and go.
      await page.evaluate(() => {
        const sent = toast('Mejlet har skickats.', { kind: 'success', ms: 0 });
        toast('Mejlet flyttades till papperskorgen.', { ms: 60000, undo: () => {}, progress: true });
        toast('Det går inte att nå e-postservern just nu. Försök igen om en stund.', { kind: 'error', ms: 0 });
        toast('Internetanslutningen fungerar igen.', { kind: 'success', ms: 0 });
        sent.close();
      });
      assert.deepEqual(await undo.boundingBox(), at);
      // Pressed; a toast comes; released on the same spot.
      await page.mouse.move(at.x + at.width / 2, at.y + at.height / 2);
      await page.mouse.down();
      await page.evaluate(() => toast('E-postservern går att nå igen.', { kind: 'success', ms: 0 }));
      await page.mouse.up();
      await bridge.waitForCall('cancel_send', cancels);
      await page.locator('.toast', { hasText: 'Mejlet skickades inte.' }).waitFor();
      await page.locator('.compose .editor').waitFor();
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('outage and refusal: one banner for one cause, folded to a third of the column; texts that blame what is down', async () => {
    const run = await startPage(browser, dovecot, {
      accounts: [ALICE], viewport: SIZES[0], storage: { 'ormel.font': String(LARGEST) }, env: { GIO_USE_NETWORK_MONITOR: 'base' },
    });
    const { bridge, page, harness } = run;
    // The toasts gone (they are transient, and tested elsewhere): the banner's share of the
    // list's column, the notices' band at its foot counted.
    const banner = (sel) => page.evaluate((s) => {
      document.querySelectorAll('#toasts .close').forEach((c) => c.click());
      if (typeof fitBanners === 'function') fitBanners();
      const b = document.querySelector(s);
      if (b.hidden) return null;
      const share = b.getBoundingClientRect().height / (document.querySelector('#list-pane').clientHeight + document.querySelector('#toasts').offsetHeight);
      // All of its text, folded or not, without "Läs mer".
      const copy = b.cloneNode(true);
      copy.querySelectorAll('.more-toggle').forEach((t) => t.remove());
      return { text: copy.textContent.replace(/\s+/g, ' ').trim(), share: Math.round(share * 100) / 100 };
    }, sel);
    try {
      await startDone(bridge, page);
      await dovecot.stop();
      try {
        await wakeUntil(harness, () => page.locator('#offline-banner').isVisible(), 'the offline banner');
        // No mail waits: the banner does not speak of sending.
        const down = await banner('#offline-banner');
        assert.ok(down.share <= 0.35, JSON.stringify(down));
        assert.equal(down.text, 'Det går inte att nå e-postservern just nu. Du kan läsa mejl som redan har hämtats.');
        await bridge.screenshot('offline-banner-server-1000x620-font5');
        // "Hämta nya" says what is out of reach, with the network up.
        await page.click('#btn-refresh');
        await page.locator('.toast.error').waitFor();
        assert.equal(await page.locator('.toast.error .text').textContent(), 'Det går inte att nå e-postservern just nu. Försök igen om en stund.');
        // A mail that waits (nothing answers for sending either): then the banner tells of it.
        await page.click('#btn-compose');
        await page.locator('input[aria-label="Till"]').fill('bob@example.test,');
        await page.fill('input[aria-label="Ämne"]', 'Väntar');
        await page.getByRole('button', { name: 'Skicka', exact: true }).click();
        await page.waitForFunction(() => S.outbox.some((i) => i.status === 'waiting'), null, { timeout: 60000 });
        await page.waitForFunction(() => document.querySelector('#offline-banner').textContent.includes('Mejl du skickar'));
        const waits = await banner('#offline-banner');
        assert.match(waits.text, /Mejl du skickar skickas automatiskt när servern går att nå igen\.$/);
        assert.ok(waits.share <= 0.35, JSON.stringify(waits));
        await bridge.screenshot('offline-banner-mail-waits-1000x620-font5');
      } finally {
        await dovecot.start();
      }
      await wakeUntil(harness, async () => !(await page.locator('#offline-banner').isVisible()), 'the offline banner to go');

      await dovecot.setPassword('alice', 'ett-annat-lösen');
      try {
        await wakeUntil(harness, () => page.locator('#auth-banner').isVisible(), 'the login banner', { each: () => dovecot.kick('alice') });
        // The server out of reach as well, as it was reported once: still only the login banner.
        await bridge.deliver('net', false);
        await page.waitForFunction(() => S.online === false);
        assert.equal(await page.locator('#offline-banner').isVisible(), false);
        const refused = await banner('#auth-banner');
        await bridge.screenshot('login-banner-folded-1000x620-font5');
        assert.ok(refused.share <= 0.38, JSON.stringify(refused));
        // Folded, its one line says that the password is what fails.
        assert.ok(await page.locator('#auth-banner').getByText('Lösenordet har troligen ändrats.').isVisible());
        for (const name of ['Läs mer', 'Byt lösenord', 'Försök igen']) {
          assert.equal(await page.locator('#auth-banner').getByRole('button', { name, exact: true }).isVisible(), true, name);
        }
        await page.locator('#auth-banner .more-toggle').click();
        assert.equal(await page.locator('#auth-banner').getByText('Lösenordet har troligen ändrats.', { exact: false }).isVisible(), true);
        assert.equal(await page.locator('#auth-banner .more-toggle').textContent(), 'Visa mindre');
      } finally {
        await dovecot.setPassword('alice', 'alicepw');
      }
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });
});

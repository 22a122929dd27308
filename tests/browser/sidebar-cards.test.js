'use strict';
// The outbox's cards and the folders together, in Chromium against the real back end and
// Dovecot, with the real pointer: a card of a mail waiting for the server offers "Ändra"; with
// a card shown every folder can be reached with the wheel, over the card too; and once the
// card goes "Inkorg" is in sight, not under "Skriv nytt mejl".
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { launchBrowser } = require('./lib/bridge');
const { Dovecot, message, inTestNetns } = require('./lib/dovecot');
const { storeProbe } = require('./lib/harness');
const { account, startPage, startDone } = require('./lib/setup');

const skip = inTestNetns() ? false : 'needs scripts/in-test-env as root (Dovecot on fixed ports of a private namespace)';
const ALICE = { account: account('alice'), password: 'alicepw' };
const FOLDERS = ['Inkorg', 'Utkast', 'Skickat', 'Papperskorg', 'Skräppost'];
const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// Each standard folder: whole in sight between "Skriv nytt mejl" and the text size, in every
// part that clips it, and the one the pointer finds there.
function foldersInSight(page) {
  return page.evaluate(() => {
    const top = document.querySelector('.sidebar-top').getBoundingClientRect().bottom;
    const foot = document.querySelector('.sidebar-bottom').getBoundingClientRect().top;
    const out = {};
    for (const el of document.querySelectorAll('#folders .folder')) {
      const r = el.getBoundingClientRect();
      let whole = r.height > 0 && r.top >= top - 0.5 && r.bottom <= foot + 0.5;
      for (let a = el.parentElement; a && whole; a = a.parentElement) {
        if (getComputedStyle(a).overflowY === 'visible') continue;
        const p = a.getBoundingClientRect();
        if (r.top < p.top - 0.5 || r.bottom > p.bottom + 0.5) whole = false;
      }
      const hit = whole && document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      out[el.textContent.replace(/\d+$/, '').trim()] = !!hit && el.contains(hit);
    }
    return out;
  });
}

describe('the outbox\'s cards beside the folders', { skip }, () => {
  let browser;
  let dovecot;

  before(async () => {
    browser = await launchBrowser();
    dovecot = new Dovecot({ alice: 'alicepw' });
    await dovecot.start();
    for (let i = 0; i < 3; i++) dovecot.save('alice', 'INBOX', message({ subject: `Hälsning ${i}` }));
  });

  after(async () => {
    if (browser) await browser.close();
    if (dovecot) await dovecot.dispose();
  });

  for (const [width, height, font] of [[1000, 620, 5], [1320, 860, 0], [1000, 620, 0], [1320, 860, 5]]) {
    const tag = `${width}x${height}-font${font}`;
    test(`a waiting mail's card: "Ändra", every folder within the wheel's reach, "Inkorg" in sight after it, ${tag}`, async () => {
      const run = await startPage(browser, dovecot, { accounts: [ALICE], viewport: { width, height }, storage: { 'ormel.font': String(font) } });
      const { bridge, page, harness, dataDir } = run;
      const subject = 'Bilder från sommaren';
      try {
        await startDone(bridge, page);
        const raw = Buffer.from(message({ from: 'Alice <alice@example.test>', to: 'bo@example.se', subject })).toString('hex');
        storeProbe(path.join(dataDir, 'ormel.db'), 'add-outbox-row', 'alice@example.test', raw, 'alice@example.test', 'bo@example.se',
          JSON.stringify({ account: 'alice@example.test', to: 'Bo <bo@example.se>', cc: '', subject, body: 'Hej!' }),
          subject, '9223372036854775807', 'waiting', 'Det går inte att nå e-postservern just nu.');
        await bridge.deliver('outbox', null);
        const card = page.locator('#outbox .outbox-item', { hasText: subject });
        await card.waitFor();
        await frames(page);
        await bridge.screenshot(`sidebar-card-${tag}`);
        assert.deepEqual(await card.locator('.row .btn').allTextContents(), ['Ändra']);

        // The wheel over the card, down: the last folder comes into sight; up: the first.
        const box = await card.boundingBox();
        await page.mouse.move(box.x + box.width / 2, box.y + Math.min(box.height / 2, 30));
        for (let i = 0; i < 6; i++) await page.mouse.wheel(0, 120);
        await frames(page);
        const down = await foldersInSight(page);
        await bridge.screenshot(`sidebar-card-wheel-down-${tag}`);
        await page.mouse.move(box.x + box.width / 2, box.y + Math.min(box.height / 2, 30));
        for (let i = 0; i < 12; i++) await page.mouse.wheel(0, -120);
        await frames(page);
        const up = await foldersInSight(page);
        const reached = Object.fromEntries(FOLDERS.map((f) => [f, !!(down[f] || up[f])]));
        assert.deepEqual(reached, Object.fromEntries(FOLDERS.map((f) => [f, true])), `every folder reached with the wheel: ${JSON.stringify({ down, up })}`);
        assert.equal(up.Inkorg, true, 'back up: "Inkorg"');

        // The card goes (down the column first): every folder shows, "Inkorg" not under the
        // compose button.
        for (let i = 0; i < 6; i++) await page.mouse.wheel(0, 120);
        const id = (await harness.request('outbox_list'))[0].id;
        assert.ok(await harness.request('cancel_send', { id }));
        await card.waitFor({ state: 'detached' });
        await frames(page);
        await bridge.screenshot(`sidebar-card-gone-${tag}`);
        const after = await foldersInSight(page);
        assert.equal(after.Inkorg, true, `"Inkorg" in sight once the card went: ${JSON.stringify(after)}`);
        assert.deepEqual(bridge.errors, []);
      } finally {
        await run.stop();
      }
    });
  }
});

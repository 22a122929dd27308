'use strict';
// What a small window cuts or covers, in Chromium against the real back end and Dovecot: names
// in the list and the search hint whole, the message box with several lines above the send
// buttons, long folder names whole without a tooltip, and a solid reading toolbar that never
// lies over the mail's heading.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser } = require('./lib/bridge');
const { Dovecot, message, inTestNetns } = require('./lib/dovecot');
const { account, startPage, startDone } = require('./lib/setup');

const skip = inTestNetns() ? false : 'needs scripts/in-test-env as root (Dovecot on fixed ports of a private namespace)';
const ALICE = { account: account('alice'), password: 'alicepw' };
const LONG_FOLDER = 'Föreningen Trädgårdsvännerna protokoll';
const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

describe('a small window cuts nothing', { skip }, () => {
  let browser;
  let dovecot;

  before(async () => {
    browser = await launchBrowser();
    dovecot = new Dovecot({ alice: 'alicepw' });
    await dovecot.start();
    dovecot.createMailbox('alice', LONG_FOLDER);
    for (let i = 0; i < 3; i++) {
      dovecot.save('alice', 'INBOX', message({ subject: `Om mötet på torsdag ${i}`, from: 'Margareta Andersson-Lindqvist <margareta@example.test>', body: 'Hej!\r\n'.repeat(60) }));
    }
  });

  after(async () => {
    if (browser) await browser.close();
    if (dovecot) await dovecot.dispose();
  });

  for (const [width, height, font] of [[1000, 620, 5], [1000, 620, 0], [1320, 860, 0], [1320, 860, 5]]) {
    const tag = `${width}x${height}-font${font}`;
    test(`names, the search hint, the message box, folders and the toolbar, ${tag}`, async () => {
      const run = await startPage(browser, dovecot, { accounts: [ALICE], viewport: { width, height }, storage: { 'ormel.font': String(font) } });
      const { bridge, page } = run;
      try {
        await startDone(bridge, page);
        await page.locator('#folders .folder', { hasText: 'Trädgårdsvännerna' }).waitFor();
        await page.locator('#list .msg-row').first().waitFor();
        // Names beside the date end in "…" where the list has room for a line of them; in a
        // small window with the largest text they are whole.
        const names = width === 1000 && font === 5;
        const cut = await page.evaluate((names) => {
          const out = [];
          for (const el of names ? document.querySelectorAll('#list .msg-row .from') : []) {
            if (el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1) out.push('name: ' + el.textContent);
          }
          const search = document.querySelector('#search');
          const style = getComputedStyle(search, '::placeholder');
          const ctx = document.createElement('canvas').getContext('2d');
          ctx.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
          const room = search.clientWidth - parseFloat(getComputedStyle(search).paddingLeft) - parseFloat(getComputedStyle(search).paddingRight);
          if (ctx.measureText(search.placeholder).width > room + 1) out.push('search hint');
          for (const el of document.querySelectorAll('#folders .folder')) {
            const label = el.querySelector('.label');
            if (el.hasAttribute('title')) out.push('tooltip: ' + label.textContent);
            if (label.scrollHeight > label.clientHeight + 1 || label.scrollWidth > label.clientWidth + 1) out.push('folder: ' + label.textContent);
          }
          return out;
        }, names);
        assert.deepEqual(cut, [], 'nothing cut in the list and the folders');

        // The reading toolbar: solid, and the mail's heading below it.
        await page.locator('#list .msg-row').first().click();
        await page.waitForFunction(() => S.mode === 'read');
        await frames(page);
        await bridge.screenshot(`small-read-${tag}`);
        const bar = await page.evaluate(() => {
          const toolbar = document.querySelector('#main-pane .toolbar');
          const subject = document.querySelector('#main-pane .reader .subject');
          const bg = getComputedStyle(toolbar).backgroundColor;
          return { solid: !/rgba\(.*,\s*0?\.\d+\)$/.test(bg) && bg !== 'transparent', clear: toolbar.getBoundingClientRect().bottom <= subject.getBoundingClientRect().top + 0.5 };
        });
        assert.deepEqual(bar, { solid: true, clear: true }, 'the toolbar');
        // Scrolled, nothing of the mail shows through it.
        await page.evaluate(() => { document.querySelector('#main-pane').scrollTop = 200; });
        await frames(page);
        assert.equal(await page.evaluate(() => {
          const r = document.querySelector('#main-pane .toolbar').getBoundingClientRect();
          const hit = document.elementFromPoint(r.right - 4, r.top + r.height / 2);
          return !!hit && !!hit.closest('.toolbar');
        }), true, 'the toolbar reaches across the pane');

        // The message box: at least three lines of it above the send buttons.
        await page.click('#btn-compose');
        await page.waitForFunction(() => document.querySelector('.compose .editor'));
        await frames(page);
        await bridge.screenshot(`small-compose-${tag}`);
        const lines = await page.evaluate(() => {
          const editor = document.querySelector('.compose .editor');
          const actions = document.querySelector('.compose-actions');
          const line = parseFloat(getComputedStyle(editor).lineHeight);
          return (Math.min(actions.getBoundingClientRect().top, innerHeight) - editor.getBoundingClientRect().top) / line;
        });
        assert.ok(lines >= 3, `${lines.toFixed(1)} lines of the message box in sight`);
        assert.deepEqual(bridge.errors, []);
      } finally {
        await run.stop();
      }
    });
  }
});

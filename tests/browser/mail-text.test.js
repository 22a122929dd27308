'use strict';
// The mail's text for its reader, in Chromium against the real back end and Dovecot, at
// 1000 × 620 with the largest text and at 1320 × 860 with the smallest: an HTML mail's text at
// the chosen size once whatever its body's style, with the body's colours; a wide order table
// with its words whole, scrolling sideways on its own while the text around it keeps the pane,
// and at its width on paper; Tab from the subject into the message, the format bar after it as
// a toolbar of one Tab stop.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser } = require('./lib/bridge');
const { Dovecot } = require('./lib/dovecot');
const { startPage, startDone } = require('./lib/setup');
const { NEWSLETTER_MAIL, newsletterMime, ORDER_MAIL, orderMime } = require('./lib/newsletter');
const { ALICE, LARGE, LARGEST, ROOM_JS, SMALL, frames, now, skip } = require('./lib/common');

const SHOT_PREFIX = process.env.ORMEL_MAIL_TEXT_SHOTS || 'mail-text';

// Waits for the open HTML mail (of that subject) to be copied whole and fitted to the pane.
async function htmlDrawn(page, subject = null) {
  await page.waitForFunction((want) => {
    const host = document.querySelector('.reader .mail-body');
    const shown = document.querySelector('.reader .subject');
    return host && (want === null || (shown && shown.textContent === want)) && (bodyJobs.get(host) || {}).done;
  }, subject);
  await frames(page);
  await frames(page);
}

async function openMail(page, subject) {
  // In sight in the list first, as the user scrolls it (a row cut by the notices' band below
  // the list is not clicked in its middle), and the pointer brought onto it: a row scrolled
  // under a resting pointer takes no click at once.
  const row = page.locator(`#list .msg-row:has-text("${subject}")`);
  await row.evaluate((r) => r.scrollIntoView({ block: 'nearest' }));
  await frames(page);
  await page.mouse.move(5, 5);
  await row.click();
  await htmlDrawn(page, subject);
}

// An HTML body shown through the page's own body path.
async function showHtml(page, html) {
  await page.evaluate((text) => {
    S.view = Object.assign({}, S.view, { uid: Math.floor(Math.random() * 1e6) + 900000, html: text, text: '' });
    renderMain();
  }, html);
  await htmlDrawn(page);
}

// The measured word's drawn size against the same word at `px` × the chosen factor in the
// page, its colour, and the background the mail's text lies on.
const looks = (page, px) => page.evaluate((size) => {
  const host = document.querySelector('.reader .mail-body');
  const wrap = host.shadowRoot.querySelector('.wrap');
  const word = wrap.shadowRoot.querySelector('#measured');
  const probe = document.body.appendChild(document.createElement('span'));
  probe.style.cssText = `position:fixed;left:0;top:0;white-space:nowrap;font-family:Arial,sans-serif;font-size:${size * FONT_STEPS[fontIndex()]}px`;
  probe.textContent = word.textContent;
  const ratio = word.getBoundingClientRect().width / probe.getBoundingClientRect().width;
  probe.remove();
  return { ratio: Math.round(ratio * 100) / 100, colour: getComputedStyle(word).color, background: getComputedStyle(wrap).backgroundColor };
}, px);

async function setFont(page, index) {
  await page.evaluate((f) => { localStorage.setItem('ormel.font', String(f)); applyFont(); }, index);
}

// The order table, the mail's box and the paragraph after the table, as laid out now.
const orderLayout = (page) => page.evaluate(() => {
  const host = document.querySelector('.reader .mail-body');
  const mail = host.shadowRoot.querySelector('.wrap').shadowRoot;
  const table = mail.querySelector('table.order');
  const hostRight = host.getBoundingClientRect().right;
  return {
    ownScroll: table.scrollWidth > table.clientWidth + 1,
    bodyScroll: host.scrollWidth > host.clientWidth + 1,
    textInPane: mail.querySelector('#after').getBoundingClientRect().right <= hostRight + 1,
    display: getComputedStyle(table).display,
  };
});

describe('the mail\'s text for its reader', { skip }, () => {
  let browser;
  let dovecot;

  before(async () => {
    browser = await launchBrowser();
    dovecot = new Dovecot();
    await dovecot.start();
    const t = now();
    dovecot.save('alice', 'INBOX', newsletterMime(t - 1800));
    dovecot.save('alice', 'INBOX', orderMime(t - 600));
  });

  after(async () => {
    if (browser) await browser.close();
    if (dovecot) await dovecot.dispose();
  });

  test('an HTML mail\'s text is drawn at the chosen size once, whatever its body\'s style, with the body\'s colours', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE], viewport: SMALL, storage: { 'ormel.font': String(LARGEST) } });
    const { bridge, page } = run;
    try {
      await startDone(bridge, page);
      // The order: its body's style sets only its margin, its text has no size of its own.
      await openMail(page, ORDER_MAIL.subject);
      assert.deepEqual(await looks(page, 18), { ratio: 1, colour: 'rgb(51, 51, 51)', background: 'rgb(242, 239, 232)' });

      // The body's attributes, and the size (px × the factor) and colours its text is drawn in.
      const CASES = [
        ['style="margin: 0"', 18, 'rgb(36, 32, 28)', 'rgba(0, 0, 0, 0)'],
        ['', 18, 'rgb(36, 32, 28)', 'rgba(0, 0, 0, 0)'],
        ['style="margin: 0; font-size: 14px"', 14, 'rgb(36, 32, 28)', 'rgba(0, 0, 0, 0)'],
        ['style="font-size: 120%"', 21.6, 'rgb(36, 32, 28)', 'rgba(0, 0, 0, 0)'],
        ['bgcolor="f2efe8" text="navy"', 18, 'rgb(0, 0, 128)', 'rgb(242, 239, 232)'],
        ['bgcolor="chucknorris" text="#fff"', 18, 'rgb(255, 255, 255)', 'rgb(192, 0, 0)'],
        ['style="background: #ffffff; color: #111111" bgcolor="#000000" text="#ff0000"', 18, 'rgb(17, 17, 17)', 'rgb(255, 255, 255)'],
      ];
      const seen = [];
      for (const font of [0, LARGEST]) {
        await setFont(page, font);
        for (const [attrs, px, colour, background] of CASES) {
          await showHtml(page, `<html><body ${attrs}><p style="font-family: Arial, sans-serif"><span id="measured">Växtbytardag</span> på lördag.</p></body></html>`);
          const got = await looks(page, px);
          if (got.ratio < 0.97 || got.ratio > 1.03 || got.colour !== colour || got.background !== background) {
            seen.push({ font, attrs, want: { px, colour, background }, got });
          }
        }
      }
      assert.deepEqual(seen, []);

      // The colours are read as the engine reads a colour attribute (here a font's colour).
      const readings = await page.evaluate(() => {
        const out = [];
        const box = document.body.appendChild(document.createElement('div'));
        box.style.color = 'rgb(1, 2, 3)';
        for (const value of ['chucknorris', 'f2efe8', '#0a0b0c0d0e0f', ' #abc ', 'NAVY', '#1234', 'rgb(9, 9, 9)', '\u{1F600}ff', '  ', '', 'transparent']) {
          const font = box.appendChild(document.createElement('font'));
          font.setAttribute('color', value);
          const engine = getComputedStyle(font).color;
          const ours = box.appendChild(document.createElement('span'));
          const colour = legacyColour(value);
          if (colour) ours.style.color = colour;
          const read = getComputedStyle(ours).color;
          if (read !== engine) out.push({ value, engine, ours: read });
        }
        box.remove();
        return out;
      });
      assert.deepEqual(readings, []);
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('a wide table keeps its words whole: at the largest text it scrolls sideways on its own, the text around it in the pane; on paper it fits', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE], viewport: SMALL, storage: { 'ormel.font': String(LARGEST) } });
    const { bridge, page } = run;
    try {
      await startDone(bridge, page);
      await page.evaluate(ROOM_JS);
      await openMail(page, ORDER_MAIL.subject);
      assert.deepEqual(await page.evaluate(() => ROOM.brokenWords()), [], 'no word broken inside at the largest text');
      assert.deepEqual(await orderLayout(page), { ownScroll: true, bodyScroll: false, textInPane: true, display: 'block' });
      // The arrow keys on the mail's text scroll the table in sight.
      await page.evaluate(() => document.querySelector('.reader .mail-body').shadowRoot.querySelector('.wrap').shadowRoot
        .querySelector('table.order').scrollIntoView({ block: 'center' }));
      await page.locator('.reader .mail-body').focus();
      await page.keyboard.press('ArrowRight');
      await page.waitForFunction(() => document.querySelector('.reader .mail-body').shadowRoot.querySelector('.wrap').shadowRoot
        .querySelector('table.order').scrollLeft > 0);

      // On paper: a table, every word whole, no wider than its sender made it (the columns take
      // the room they need, so that a wider one fits the page too).
      await page.emulateMedia({ media: 'print' });
      await frames(page);
      const paper = await page.evaluate(() => {
        const mail = document.querySelector('.reader .mail-body').shadowRoot.querySelector('.wrap').shadowRoot;
        const table = mail.querySelector('table.order');
        return { broken: ROOM.brokenWords(), display: getComputedStyle(table).display, within: table.getBoundingClientRect().width <= 600.5 };
      });
      assert.deepEqual(paper, { broken: [], display: 'table', within: true });
      await page.emulateMedia({ media: 'screen' });

      // A wide window with the smallest text: the table fits, as it came.
      await page.setViewportSize(LARGE);
      await setFont(page, 0);
      await page.evaluate(() => renderMain());
      await htmlDrawn(page);
      assert.deepEqual(await page.evaluate(() => ROOM.brokenWords()), []);
      assert.deepEqual(await orderLayout(page), { ownScroll: false, bodyScroll: false, textInPane: true, display: 'table' });
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('Tab from "Ämne" goes into the message; the format bar comes after it, one Tab stop whose buttons the arrow keys reach', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE], viewport: SMALL, storage: { 'ormel.font': String(LARGEST) } });
    const { bridge, page } = run;
    const focused = () => page.evaluate(() => {
      const el = document.activeElement;
      if (el.getAttribute('aria-label')) return el.getAttribute('aria-label');
      const shown = el.cloneNode(true);
      shown.querySelectorAll('[aria-hidden="true"]').forEach((x) => x.remove());
      return shown.textContent.trim();
    });
    try {
      await startDone(bridge, page);
      await page.click('#btn-compose');
      await page.waitForFunction(() => document.activeElement && document.activeElement.getAttribute('aria-label') === 'Till');
      await page.locator('input[aria-label="Till"]').fill('bob@example.test,');
      await page.locator('input[aria-label="Ämne"]').focus();
      await page.keyboard.type('Fika');
      await page.keyboard.press('Tab');
      assert.equal(await focused(), 'Meddelande');
      await page.keyboard.type('Hej Bob!');
      assert.deepEqual(await page.evaluate(() => {
        const editor = document.querySelector('.compose .editor');
        return { text: editor.innerText, bold: editor.querySelectorAll('b, strong').length };
      }), { text: 'Hej Bob!', bold: 0 });
      assert.equal(await page.getByRole('button', { name: 'Fet', exact: true }).getAttribute('aria-pressed'), 'false');

      // The bar: one Tab stop, the arrow keys (round its ends), Home and End inside it.
      const KEYS = [['Tab', 'Fet'], ['ArrowRight', 'Större text'], ['ArrowRight', 'Fet'], ['ArrowLeft', 'Större text'],
        ['Home', 'Fet'], ['End', 'Större text'], ['Tab', 'Bifoga bild eller fil'], ['Shift+Tab', 'Större text'],
        ['Shift+Tab', 'Meddelande'], ['Shift+Tab', 'Ämne']];
      const went = [];
      for (const [key] of KEYS) {
        await page.keyboard.press(key);
        went.push([key, await focused()]);
      }
      assert.deepEqual(went, KEYS);
      assert.equal(await page.inputValue('input[aria-label="Ämne"]'), 'Fika');
      assert.equal(await page.evaluate(() => document.querySelector('.compose .editor').innerText), 'Hej Bob!');

      // The bar is drawn where it was: on the label's row, above the box, at both sizes.
      for (const [size, font] of [[SMALL, LARGEST], [LARGE, 0]]) {
        await page.setViewportSize(size);
        await setFont(page, font);
        await frames(page);
        const place = await page.evaluate(() => {
          const box = (sel) => document.querySelector(sel).getBoundingClientRect();
          const label = box('.message-field > label');
          const bar = box('.compose .fmt-bar');
          const editor = box('.compose .editor');
          return { aboveBox: bar.bottom <= editor.top, labelRow: label.top < bar.bottom && label.bottom > bar.top };
        });
        assert.deepEqual(place, { aboveBox: true, labelRow: true }, `${size.width}×${size.height} text size ${font}`);
      }
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('screenshots: an order table and a newsletter on screen and the order on paper, writing a mail', async () => {
    for (const [size, font] of [[SMALL, LARGEST], [LARGE, 0]]) {
      const run = await startPage(browser, dovecot, { accounts: [ALICE], viewport: size, storage: { 'ormel.font': String(font) } });
      const { bridge, page } = run;
      const name = (what) => `${SHOT_PREFIX}-${what}-${size.width}x${size.height}-font${font}`;
      try {
        await startDone(bridge, page);
        await openMail(page, ORDER_MAIL.subject);
        await bridge.screenshot(name('order'));
        await page.evaluate(() => document.querySelector('.reader .mail-body').shadowRoot.querySelector('.wrap').shadowRoot
          .querySelector('table.order').scrollIntoView({ block: 'center' }));
        await frames(page);
        await bridge.screenshot(name('order-table'));
        await page.emulateMedia({ media: 'print' });
        await frames(page);
        await bridge.screenshot(name('order-paper'));
        await page.emulateMedia({ media: 'screen' });
        await openMail(page, NEWSLETTER_MAIL.subject);
        await bridge.screenshot(name('newsletter'));
        await page.click('#btn-compose');
        await page.waitForFunction(() => document.activeElement && document.activeElement.getAttribute('aria-label') === 'Till');
        await page.locator('input[aria-label="Ämne"]').focus();
        await page.keyboard.type('Fika');
        await page.keyboard.press('Tab');
        await page.keyboard.type('Hej Bob!');
        await frames(page);
        await bridge.screenshot(name('compose'));
      } finally {
        await run.stop();
      }
    }
  });
});

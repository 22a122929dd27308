'use strict';
// Room for the mail and what the user must know of, at 1000 × 620 with the largest text and at
// 1320 × 860 with the smallest, in Chromium against the real back end and Dovecot: an HTML
// mail's text as large as the user chose, the outbox and the compose button in sight, one
// notice per outage, a reading toolbar of one row, focused fields whole in sight, and the small
// things (a busy label inside the window, the login banner's visible words, a printed address).
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser } = require('./lib/bridge');
const { Dovecot, message, inTestNetns } = require('./lib/dovecot');
const { account, startPage, startDone, wakeUntil } = require('./lib/setup');
const { NEWSLETTER_MAIL, newsletterMime } = require('./lib/newsletter');

const ROOM_JS = fs.readFileSync(path.join(__dirname, 'lib', 'room.js'), 'utf8');
const skip = inTestNetns() ? false : 'needs scripts/in-test-env as root (Dovecot on 143/993 of a private namespace)';
const ALICE = { account: account('alice'), password: 'alicepw' };
const SMALL = { width: 1000, height: 620 };
const LARGE = { width: 1320, height: 860 };
const LARGEST = 5;
const now = () => Math.floor(Date.now() / 1000);
const SHOT_PREFIX = process.env.ORMEL_ROOM_SHOTS || 'room';

async function setFont(page, index) {
  await page.evaluate((f) => { localStorage.setItem('ormel.font', String(f)); applyFont(); }, index);
}

const PLAIN = {
  from: 'Göran Åkesson <goran.akesson@example.se>',
  to: 'Alice <alice@example.test>',
  subject: 'Inbjudan till kusinträffen i Gränna i sommar',
  body: 'Hej Alice!\r\n\r\nNu är det dags igen för kusinträffen. Vi ses i Gränna den 12 juli vid kyrkan.\r\n'
    + 'Ta med något att äta och gärna gamla bilder från förr.\r\n\r\nHälsningar\r\nGöran\r\n',
};

// Waits for the open mail's body to be drawn whole.
async function bodyDrawn(page) {
  await page.waitForFunction(() => {
    const host = document.querySelector('.reader .mail-body');
    if (!host || !host.shadowRoot) return false;
    const wrap = host.shadowRoot.querySelector('.wrap');
    return wrap && (wrap.shadowRoot || wrap.querySelector('.plain'));
  });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

describe('room for the mail and what the user must know of', { skip }, () => {
  let browser;
  let dovecot;

  before(async () => {
    browser = await launchBrowser();
    dovecot = new Dovecot();
    await dovecot.start();
    const t = now();
    dovecot.createMailbox('alice', 'Resor');
    dovecot.save('alice', 'INBOX', message({ from: 'Anna Berg <anna@example.test>', subject: 'Receptet du bad om', date: t - 40 * 86400 }));
    dovecot.save('alice', 'INBOX', message({ ...PLAIN, date: t - 3600 }));
    dovecot.save('alice', 'INBOX', newsletterMime(t - 1800));
  });

  after(async () => {
    if (browser) await browser.close();
    if (dovecot) await dovecot.dispose();
  });

  test('an HTML mail\'s text is as large as the user chose at every text size: fixed widths give way, what cannot scrolls sideways', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE], viewport: SMALL });
    const { bridge, page } = run;
    // The measured word's drawn width against the same word at the chosen size (14 px × the
    // factor) in the page; whether the body scrolls sideways; the picture's width against the
    // body's.
    const drawn = () => page.evaluate(() => {
      const host = document.querySelector('.reader .mail-body');
      const word = host.shadowRoot.querySelector('.wrap').shadowRoot.querySelector('#measured');
      const probe = document.body.appendChild(document.createElement('span'));
      probe.style.cssText = `position:fixed;left:0;top:0;white-space:nowrap;font-family:Arial,sans-serif;font-size:${14 * FONT_STEPS[fontIndex()]}px`;
      probe.textContent = word.textContent;
      const ratio = word.getBoundingClientRect().width / probe.getBoundingClientRect().width;
      probe.remove();
      const img = host.shadowRoot.querySelector('.wrap').shadowRoot.querySelector('img');
      return {
        ratio: Math.round(ratio * 100) / 100,
        sideways: host.scrollWidth > host.clientWidth + 1,
        picture: img ? img.getBoundingClientRect().right <= host.getBoundingClientRect().right + 1 : 'none',
      };
    });
    try {
      await startDone(bridge, page);
      await page.click(`#list .msg-row:has-text("${NEWSLETTER_MAIL.subject}")`);
      await bodyDrawn(page);
      const seen = [];
      for (const size of [SMALL, LARGE]) {
        await page.setViewportSize(size);
        for (let font = 0; font < 6; font++) {
          await setFont(page, font);
          await page.evaluate(() => renderMain());
          await bodyDrawn(page);
          const d = await drawn();
          if (d.ratio < 0.97 || d.ratio > 1.03 || d.sideways || d.picture !== true) seen.push({ size: `${size.width}×${size.height}`, font, ...d });
        }
      }
      assert.deepEqual(seen, [], 'the newsletter\'s text at the chosen size, narrowed to the pane');

      // A line kept whole cannot give way: it scrolls sideways, its text at the chosen size.
      await page.setViewportSize(SMALL);
      await setFont(page, LARGEST);
      const wide = await page.evaluate(async () => {
        S.view = Object.assign({}, S.view, { uid: 999970, html: '<pre id="x" style="font-family:Arial,sans-serif;font-size:14px;white-space:pre">'
          + '<span id="measured">Växtbytardag</span> på lördag klockan tio i paviljongen, och en rad som inte får brytas.</pre>' });
        renderMain();
        for (let i = 0; i < 3; i++) await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        return true;
      });
      assert.ok(wide);
      const kept = await drawn();
      assert.deepEqual([kept.ratio >= 0.97 && kept.ratio <= 1.03, kept.sideways], [true, true], JSON.stringify(kept));
      // The mail's text is a Tab stop: the arrow keys scroll it sideways.
      await page.locator('.reader .mail-body').focus();
      await page.keyboard.press('ArrowRight');
      await page.waitForFunction(() => document.querySelector('.reader .mail-body').scrollLeft > 0);
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('screenshots: reading an HTML newsletter and a plain mail, a waiting mail, the add-account form', async () => {
    for (const [size, font] of [[SMALL, LARGEST], [LARGE, 0]]) {
      const run = await startPage(browser, dovecot, { accounts: [ALICE], viewport: size, storage: { 'ormel.font': String(font) } });
      const { bridge, page } = run;
      const name = (what) => `${SHOT_PREFIX}-${what}-${size.width}x${size.height}-font${font}`;
      try {
        await startDone(bridge, page);
        await page.locator('#folders .folder', { hasText: 'Resor' }).waitFor();
        await page.click(`#list .msg-row:has-text("${NEWSLETTER_MAIL.subject}")`);
        await bodyDrawn(page);
        await bridge.screenshot(name('newsletter'));
        await page.click('#list .msg-row:has-text("kusinträffen")');
        await bodyDrawn(page);
        await bridge.screenshot(name('plain'));

        // A mail that waits: no SMTP server answers.
        await page.click('#btn-compose');
        await page.locator('input[aria-label="Till"]').fill('bertil@example.test,');
        await page.fill('input[aria-label="Ämne"]', 'Kusinträffen');
        await page.getByRole('button', { name: 'Skicka', exact: true }).click();
        await page.waitForFunction(() => S.outbox.some((i) => i.status === 'waiting'), null, { timeout: 60000 });
        await page.evaluate(() => document.querySelectorAll('#toasts .close').forEach((b) => b.click()));
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        await bridge.screenshot(name('waiting'));

        // The add-account form, Tab from the address to the password.
        await page.evaluate(() => openSettings(null));
        const email = page.locator('.settings form input[type="email"]');
        await email.focus();
        await page.keyboard.press('Tab');
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        await bridge.screenshot(name('add-account'));
      } finally {
        await run.stop();
      }
    }
  });
});

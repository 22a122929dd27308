'use strict';
// Where the focus goes, in Chromium against the real back end and Dovecot: into the settings
// when they open, never back into a list the user has left, with its mark after the arrow
// keys; and to the field of the add-account form's error, which comes into sight with it.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser } = require('./lib/bridge');
const { Dovecot, message } = require('./lib/dovecot');
const { account, startPage, startDone } = require('./lib/setup');
const { ALICE, SMALL, now, skip } = require('./lib/common');

const LARGEST = '5';

// The focused element, named as the user sees it, and whether it shows the focus mark.
const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  const s = getComputedStyle(el);
  const mark = s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 2;
  const name = el.classList.contains('msg-row') ? 'row ' + el.querySelector('.subject').textContent : el.getAttribute('aria-label') || el.textContent.trim();
  return { name, mark };
});

describe('where the focus goes', { skip }, () => {
  let browser;
  let dovecot;

  before(async () => {
    browser = await launchBrowser();
    dovecot = new Dovecot();
    await dovecot.start();
    const t = now();
    dovecot.save('alice', 'INBOX', message({ from: 'Anna Berg <anna@example.test>', subject: 'Receptet du bad om', date: t - 7200 }));
    dovecot.save('alice', 'INBOX', message({ from: 'Gustav Lind <gustav@example.test>', subject: 'Bilder från sommaren', date: t - 3600 }));
  });

  after(async () => {
    if (browser) await browser.close();
    if (dovecot) await dovecot.dispose();
  });

  test('the settings take the focus; a list redraw behind them takes it not; the arrow keys show where it is', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE] });
    const { bridge, page } = run;
    try {
      await startDone(bridge, page);
      // A row clicked, then the arrow key: the focus mark shows on the next row.
      await page.click('#list .msg-row:has-text("Bilder från sommaren")');
      await page.locator('.reader .mail-body').waitFor();
      await page.locator('#list .msg-row:has-text("Bilder från sommaren")').focus();
      await page.keyboard.press('ArrowDown');
      assert.deepEqual(await focused(page), { name: 'row Receptet du bad om', mark: true });

      // "Inställningar" by the mouse: the focus is in the settings, one Tab from "Tillbaka".
      await page.click('#btn-settings');
      assert.equal((await focused(page)).name, 'Tillbaka till mejlen');
      // As when the engine leaves the focus on the row clicked before: the settings still take it.
      await page.evaluate(() => {
        backToMail();
        document.querySelector('#list .msg-row').focus();
        openSettings(null);
      });
      assert.equal((await focused(page)).name, 'Tillbaka till mejlen');
      // The list redrawn behind the settings keeps its hands off the focus; Enter leaves them.
      await page.evaluate(() => reloadList());
      await bridge.settled();
      assert.equal((await focused(page)).name, 'Tillbaka till mejlen');
      const opens = bridge.count('open_message');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => S.mode === 'empty');
      assert.equal(bridge.count('open_message'), opens, 'no mail opened');
      // Back in the mail, the focus is in the list again.
      assert.match((await focused(page)).name, /^row /);
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('an error of the add-account form comes into sight with its field, which gets the focus', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE], viewport: SMALL, storage: { 'ormel.font': LARGEST } });
    const { bridge, page } = run;
    try {
      await startDone(bridge, page);
      await page.click('#btn-settings');
      const form = page.locator('.settings form.form').last();
      await form.locator('input[type="text"]').first().fill('Bertil Ek');
      const email = form.locator('input[type="email"]');
      await email.fill('bertil@example.test');
      // Enter in the address field, the password forgotten.
      await email.press('Enter');
      const error = form.locator('.error-box');
      await error.filter({ hasText: 'Skriv lösenordet.' }).waitFor({ state: 'attached' });
      await page.waitForFunction(() => document.activeElement.type === 'password');
      // Both in the pane's sight.
      const inSight = await page.evaluate(() => {
        const pane = document.querySelector('#main-pane').getBoundingClientRect();
        const boxes = [document.querySelector('.settings form.form:last-of-type .error-box'), document.activeElement];
        return boxes.map((el) => {
          const r = el.getBoundingClientRect();
          return r.top >= pane.top && r.bottom <= pane.bottom;
        });
      });
      await bridge.screenshot('add-account-error-1000x620-font5');
      assert.deepEqual(inSight, [true, true]);
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });
});

'use strict';
const { test } = require('node:test');
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser } = require('./lib/bridge');
const { Dovecot, message } = require('./lib/dovecot');
const { account, startPage, startDone } = require('./lib/setup');
const OUT = process.env.SHOTS_OUT;
const ALICE = { account: account('alice'), password: 'alicepw' };
test('shots', async () => {
  const browser = await launchBrowser();
  const dovecot = new Dovecot();
  await dovecot.start();
  const t = Math.floor(Date.now() / 1000);
  dovecot.save('alice', 'INBOX', message({ from: 'Anna Berg <anna@example.test>', subject: 'Receptet du bad om', date: t - 86400 }));
  dovecot.save('alice', 'INBOX', message({ from: 'Margareta Lindqvist-Holmberg <margareta.lindqvist-holmberg@example.test>',
    to: 'Alice <alice@example.test>, Bertil Andersson <bertil@example.test>, Cecilia Nyström <cecilia@example.test>',
    subject: 'Inbjudan till kusinträffen i Gränna i sommar', body: 'Hej allihop!\r\n\r\nNu är det dags igen för kusinträffen.\r\nKramar\r\nMargareta\r\n', date: t - 3600 }));
  try {
    for (const [size, font] of [[{ width: 1000, height: 620 }, 5], [{ width: 1320, height: 860 }, 0]]) {
      const run = await startPage(browser, dovecot, { accounts: [ALICE], viewport: size, storage: { 'ormel.font': String(font) } });
      const { page } = run;
      const tag = `${size.width}x${size.height}-font${font}`;
      const shot = (n) => page.screenshot({ path: path.join(OUT, `chromium-${n}-${tag}.png`), animations: 'disabled' });
      try {
        await startDone(run.bridge, page);
        await page.click('#list .msg-row:has-text("kusinträffen")');
        await page.locator('.reader .mail-body').waitFor();
        await page.waitForTimeout(500);
        await shot('reading');
        await page.click('#btn-compose');
        await page.locator('input[aria-label="Till"]').waitFor();
        await page.fill('input[aria-label="Ämne"]', 'Kusinträffen');
        await page.focus('input[aria-label="Ämne"]');
        await page.keyboard.press('Tab');
        await page.keyboard.press('Tab');
        await page.keyboard.press('Tab');
        await page.keyboard.type('Hej Anna!\nVi ses på torsdag.\n');
        await page.waitForTimeout(300);
        await shot('compose');
        await page.getByRole('button', { name: 'Avbryt', exact: true }).click();
        await page.click('#btn-settings');
        await page.waitForTimeout(500);
        await shot('settings');
      } finally {
        await run.stop();
      }
    }
  } finally {
    await browser.close();
    await dovecot.dispose();
  }
});

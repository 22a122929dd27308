'use strict';
// What the page says follows what happened, in Chromium against the real back end, Dovecot and
// the test SMTP server: a mail that could not be shown for the connection stays unread and is
// opened when the connection is back; a login that works ends the password warning, whichever
// way it came about.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser } = require('./lib/bridge');
const { Dovecot, message, inTestNetns } = require('./lib/dovecot');
const { smtpBeside } = require('./lib/smtp');
const { account, startPage, startDone, settles, wakeUntil } = require('./lib/setup');

const skip = inTestNetns() ? false : 'needs scripts/in-test-env as root (Dovecot and SMTP on fixed ports of a private namespace)';
const ALICE = { account: account('alice'), password: 'alicepw' };
const ID = 'alice@example.test';

const warned = (page) => page.evaluate(() => ({
  banner: !document.querySelector('#auth-banner').hidden,
  mark: !!document.querySelector('#accounts .acc-warn'),
}));

describe('read only when shown; a warning ends with its cause', { skip }, () => {
  let browser;
  let dovecot;
  let smtp;

  before(async () => {
    browser = await launchBrowser();
    dovecot = new Dovecot({ alice: 'alicepw' });
    await dovecot.start();
    smtp = await smtpBeside(dovecot, { users: { alice: 'alicepw' }, requireAuth: true });
  });

  after(async () => {
    if (browser) await browser.close();
    if (smtp) await smtp.dispose();
    if (dovecot) await dovecot.dispose();
  });

  test('a mail opened while the server is out of reach stays unread, and opens when the server is back', async () => {
    // Larger than what the back end fetches ahead: only its opening would bring it.
    const subject = 'Ritningarna till altanen';
    dovecot.save('alice', 'INBOX', message({ subject, body: ('ritning '.repeat(10) + '\r\n').repeat(52000) }));
    const run = await startPage(browser, dovecot, { accounts: [ALICE] });
    const { bridge, page, harness } = run;
    const row = page.locator('#list .msg-row', { hasText: subject });
    try {
      await startDone(bridge, page);
      await row.waitFor();
      await settles(() => page.evaluate(() => S.folderCounts.inbox), 1, 'one unread');
      await dovecot.stop();
      try {
        await row.click();
        await page.locator('#main-pane .error-box').waitFor({ timeout: 60000 });
        // Only an error was shown: the mail is unread, here and in the back end.
        await settles(() => page.evaluate((s) => ({
          seen: S.messages.find((m) => m.subject === s).seen,
          inbox: S.folderCounts.inbox,
          account: S.counts['alice@example.test'],
          unreadRow: !!document.querySelector('#list .msg-row.unread'),
        }), subject), { seen: false, inbox: 1, account: 1, unreadRow: true }, 'still unread');
        assert.equal((await harness.request('folder_unread', { account: ID })).inbox, 1);
        await bridge.screenshot('read-offline-error-1320x860');
      } finally {
        await dovecot.start();
      }
      // The connection is back: the pane that was about it opens the mail.
      await wakeUntil(harness, () => page.evaluate(() => S.mode === 'read'), 'the mail to open by itself');
      assert.equal(await page.evaluate(() => S.view.subject), subject);
      await settles(() => page.evaluate(() => S.folderCounts.inbox || 0), 0, 'read once shown');
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('the password warning ends when a login works: the account added again, or "Försök igen"', async () => {
    const NEW = 'nytt-lösen-9';
    const run = await startPage(browser, dovecot, { accounts: [ALICE] });
    const { bridge, page, harness } = run;
    try {
      await startDone(bridge, page);
      await dovecot.setPassword('alice', NEW);
      await smtp.restart({ alice: NEW });
      try {
        await wakeUntil(harness, () => page.isVisible('#auth-banner'), 'the login banner', { each: () => dovecot.kick('alice') });
        assert.deepEqual(await warned(page), { banner: true, mark: true });

        // Removed and added again with the right password: its logins work, no warning stays.
        assert.equal(await harness.request('remove_account', { id: ID }), null);
        await harness.request('add_account', {
          name: 'Alice', email: ID, password: NEW,
          servers: { imap_host: 'localhost', imap_port: 993, smtp_host: 'localhost', smtp_port: 465, username: 'alice' },
        });
        await wakeUntil(harness, async () => !(await warned(page)).banner, 'the warning to end');
        assert.deepEqual(await warned(page), { banner: false, mark: false });
        assert.deepEqual(await harness.request('auth_problems'), []);

        // A page that still shows a warning the back end no longer has (an event it missed):
        // "Försök igen" logs in, and the warning ends with it.
        await bridge.deliver('auth-changed', [ID]);
        await page.locator('#auth-banner').waitFor();
        await page.locator('#auth-banner').getByRole('button', { name: 'Försök igen' }).click();
        await page.locator('#toasts .toast .text', { hasText: 'Inloggningen fungerar igen.' }).waitFor({ timeout: 30000 });
        await settles(() => warned(page), { banner: false, mark: false }, 'the warning ends');
        await bridge.screenshot('warning-ended-1320x860');
        assert.deepEqual(bridge.errors, []);
      } finally {
        await dovecot.setPassword('alice', 'alicepw');
        await smtp.restart({ alice: 'alicepw' });
      }
    } finally {
      await run.stop();
    }
  });
});

'use strict';
// "Ändra" on an outbox card, in Chromium against the real back end, Dovecot and the test SMTP
// server: every card of a mail that can still be stopped offers it (a mail waiting for the
// server too); the mail taken back stays in the outbox, unsent, until the changed mail is
// stored elsewhere, so that a page that ends before its own copy is written loses nothing;
// a forward keeps the attachments it carried from the original, and attachments whose files
// cannot be looked at stay and are told.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser } = require('./lib/bridge');
const { Dovecot, message, inTestNetns } = require('./lib/dovecot');
const { smtpBeside } = require('./lib/smtp');
const { storeProbe } = require('./lib/harness');
const { account, startPage, startDone } = require('./lib/setup');

const skip = inTestNetns() ? false : 'needs scripts/in-test-env as root (Dovecot and SMTP on fixed ports of a private namespace)';
const ALICE = { account: account('alice'), password: 'alicepw' };
const NEVER = '9223372036854775807';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const card = (page, text) => page.locator('#outbox .outbox-item', { hasText: text });
const choices = (page, text) => card(page, text).locator('.row .btn').allTextContents();
const chips = (page) => page.locator('.compose .chips').allTextContents();

// A row as a start finds it: `status`, never due by its time.
function addRow(dataDir, compose, status, reason) {
  const raw = Buffer.from(message({ from: 'Alice <alice@example.test>', to: 'bo@example.se', subject: compose.subject })).toString('hex');
  storeProbe(path.join(dataDir, 'ormel.db'), 'add-outbox-row', 'alice@example.test', raw, 'alice@example.test', 'bo@example.se',
    JSON.stringify({ account: 'alice@example.test', to: 'Bo <bo@example.se>', cc: '', body: 'Hej!', ...compose }),
    compose.subject, NEVER, status, reason);
}

async function rowStatuses(harness) {
  return (await harness.request('outbox_list')).map((r) => [r.subject, r.status]);
}

describe('"Ändra" on the outbox\'s cards', { skip }, () => {
  let browser;
  let dovecot;
  let smtp;

  before(async () => {
    browser = await launchBrowser();
    dovecot = new Dovecot({ alice: 'alicepw' });
    await dovecot.start();
    const t = Math.floor(Date.now() / 1000);
    dovecot.save('alice', 'INBOX', [
      'From: Berit Ek <berit@example.test>', 'To: Alice <alice@example.test>',
      'Subject: Semesterbilder', `Date: ${new Date((t - 600) * 1000).toUTCString().replace('GMT', '+0000')}`,
      'Message-ID: <bilder-64@example.test>', 'MIME-Version: 1.0', 'Content-Type: multipart/mixed; boundary="XX"', '',
      '--XX', 'Content-Type: text/plain; charset=utf-8', '', 'Här är kartan.', '--XX',
      'Content-Type: text/plain; name="karta.txt"', 'Content-Disposition: attachment; filename="karta.txt"', '', 'norr\r\n',
      '--XX--', ''].join('\r\n'));
    smtp = await smtpBeside(dovecot, { users: { alice: 'alicepw' }, requireAuth: true });
  });

  after(async () => {
    if (browser) await browser.close();
    if (smtp) await smtp.dispose();
    if (dovecot) await dovecot.dispose();
  });

  test('a forward waiting for the server: changed with its attachments, kept in the outbox until sent again, also over a lost page', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE] });
    const { bridge, page, harness, dataDir } = run;
    try {
      await startDone(bridge, page);
      const file = path.join(dataDir, 'Inköpslista.txt');
      fs.writeFileSync(file, 'mjölk\n');
      const original = (await harness.request('list_messages', { account: 'alice@example.test', folder: 'inbox' }))
        .find((m) => m.subject === 'Semesterbilder');
      const subject = 'VB: Semesterbilder';
      addRow(dataDir, {
        subject, attachments: [file], forward_of: { folder: 'inbox', uid: original.uid }, forward_attachments: [0],
      }, 'waiting', 'Det går inte att nå e-postservern just nu.');
      await bridge.deliver('outbox', null);
      await card(page, subject).waitFor();
      // A mail waiting for the server can be changed or stopped as well.
      assert.deepEqual(await choices(page, subject), ['Ändra']);
      await card(page, subject).getByRole('button', { name: 'Ändra' }).click();
      await page.waitForFunction((s) => S.compose && S.compose.subject === s, subject);
      // The files it carried, those from the original among them.
      await page.locator('.compose .chips', { hasText: 'karta.txt' }).waitFor();
      const shown = (await chips(page)).join(' ');
      assert.ok(shown.includes('Inköpslista.txt') && shown.includes('karta.txt'), shown);
      // The outbox keeps it, unsent, and shows no card of it while the view holds it.
      assert.deepEqual(await rowStatuses(harness), [[subject, 'editing']]);
      await harness.request('wake_sync');
      await sleep(1500); // shows that no pass sends it
      assert.equal(smtp.deliveries().length, 0);
      assert.equal(await card(page, subject).count(), 0);

      // The page ends before its own copy is on the disk: the next start finds the mail.
      await page.evaluate(() => localStorage.clear());
      await page.reload();
      await startDone(bridge, page);
      const kept = card(page, 'Ändras');
      await kept.waitFor();
      assert.ok((await kept.textContent()).includes(`”${subject}”`));
      assert.deepEqual(await choices(page, 'Ändras'), ['Ändra', 'Skicka']);
      await kept.getByRole('button', { name: 'Ändra' }).click();
      await page.waitForFunction((s) => S.compose && S.compose.subject === s, subject);
      await page.locator('.compose .chips', { hasText: 'karta.txt' }).waitFor();

      // Sent as changed: once, with both attachments; the row it came from is gone.
      await page.fill('input[aria-label="Ämne"]', 'VB: Semesterbilder och lista');
      await page.getByRole('button', { name: 'Skicka', exact: true }).click();
      const [sent] = await smtp.waitFor(1, 40000);
      assert.ok(sent.data.includes('Semesterbilder och lista'));
      assert.ok(sent.data.includes('karta.txt') && sent.data.includes('Ink'), 'both attachments go');
      await page.waitForFunction(() => !S.outbox.length, null, { timeout: 20000 });
      assert.deepEqual(await rowStatuses(harness), []);
      await sleep(1500); // shows that the first version is not sent after all
      assert.equal(smtp.deliveries().length, 1);
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('attachments whose files cannot be looked at stay in the mail and are told; a thrown-away change ends the row', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE] });
    const { bridge, page, harness, dataDir } = run;
    try {
      await startDone(bridge, page);
      const delivered = smtp.deliveries().length;
      const file = path.join(dataDir, 'Protokoll.pdf');
      fs.writeFileSync(file, '%PDF-1.4\n');
      const subject = 'Protokollet';
      addRow(dataDir, { subject, attachments: [file] }, 'error', 'Mejlet kunde inte skickas. Servern svarade: 554 nej');
      await bridge.deliver('outbox', null);
      await card(page, subject).waitFor();
      bridge.answer('files_info', () => ({ err: { kind: 'other', message: 'Ett internt fel uppstod.' } }), { once: true });
      await card(page, subject).getByRole('button', { name: 'Ändra' }).click();
      await page.waitForFunction((s) => S.compose && S.compose.subject === s, subject);
      await page.locator('#toasts .toast .text', { hasText: 'Bilagorna kunde inte läsas in' }).waitFor();
      assert.ok((await chips(page)).join(' ').includes('Protokoll.pdf'));
      assert.deepEqual(await page.evaluate(() => S.compose.attachments.map((a) => a.path)), [file]);
      assert.deepEqual(await rowStatuses(harness), [[subject, 'editing']]);

      // "Släng": the user threw the change away; the row goes with it.
      await page.getByRole('button', { name: 'Släng', exact: true }).click();
      await page.waitForFunction(() => !S.compose);
      await page.waitForFunction(() => !S.outbox.length, null, { timeout: 20000 });
      assert.deepEqual(await rowStatuses(harness), []);
      assert.equal(smtp.deliveries().length, delivered);
    } finally {
      await run.stop();
    }
  });
});

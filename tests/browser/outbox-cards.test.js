'use strict';
// The outbox's cards in the sidebar, in Chromium against the real back end, Dovecot and the
// test SMTP server: a mail taken back from a card waiting for a new password stays in sight
// until the server has it in Utkast, and is never sent by itself; and with large text in a
// small window "Inkorg" and a card's whole choice are in sight together.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser } = require('./lib/bridge');
const { Dovecot, message } = require('./lib/dovecot');
const { smtpBeside } = require('./lib/smtp');
const { storeProbe } = require('./lib/harness');
const { account, startPage, startDone, wakeUntil } = require('./lib/setup');
const { ALICE, LARGE, LARGEST, ROOM_JS, SMALL, frames, skip, sleep } = require('./lib/common');

const NEW_PASSWORD = 'nytt-lösen-7';

const card = (page, text) => page.locator('#outbox .outbox-item', { hasText: text });
const choices = (page, text) => card(page, text).locator('.row .btn').allTextContents();
async function waitToast(page, text, timeout = 20000) {
  await page.locator('#toasts .toast .text', { hasText: text }).first().waitFor({ timeout });
}

// What of "Inkorg" and of the card holding `text` can be seen (lib/room.js).
async function sight(page, text) {
  if (!(await page.evaluate(() => typeof ROOM !== 'undefined'))) await page.evaluate(ROOM_JS);
  return page.evaluate((t) => ROOM.cardInSight(t), text);
}

// The card's explanation, scrolled to its end in the outbox's part: its last line in sight
// with "Inkorg".
function explanationReadable(page, text) {
  return page.evaluate((t) => {
    const item = Array.from(document.querySelectorAll('#outbox .outbox-item')).find((c) => c.textContent.includes(t));
    const why = item.lastElementChild;
    const box = document.querySelector('#outbox');
    box.scrollTop += why.getBoundingClientRect().bottom - box.getBoundingClientRect().bottom + 8;
    const foot = document.querySelector('.sidebar-bottom').getBoundingClientRect().top;
    const r = why.getBoundingClientRect();
    const inbox = document.querySelector('#folders .folder').getBoundingClientRect();
    const top = document.querySelector('.sidebar-top').getBoundingClientRect().bottom;
    return r.bottom <= Math.min(foot, box.getBoundingClientRect().bottom) + 0.5 && inbox.top >= top - 0.5 && inbox.bottom <= foot;
  }, text);
}

describe('the outbox\'s cards in the sidebar', { skip }, () => {
  let browser;
  let dovecot;
  let smtp;

  before(async () => {
    browser = await launchBrowser();
    dovecot = new Dovecot({ alice: 'alicepw' });
    await dovecot.start();
    dovecot.createMailbox('alice', 'Resor');
    smtp = await smtpBeside(dovecot, { users: { alice: 'alicepw' }, requireAuth: true });
  });

  after(async () => {
    if (browser) await browser.close();
    if (smtp) await smtp.dispose();
    if (dovecot) await dovecot.dispose();
  });

  test('a mail taken back from a card waiting for a new password stays in sight until it is in Utkast, and is not sent', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE], viewport: SMALL, storage: { 'ormel.font': String(LARGEST) } });
    const { bridge, page, harness } = run;
    const subject = 'Bilder från sommaren';
    try {
      await startDone(bridge, page);
      // The password is changed at the provider.
      await dovecot.setPassword('alice', NEW_PASSWORD);
      await smtp.restart({ alice: NEW_PASSWORD });
      try {
        await wakeUntil(harness, () => page.isVisible('#auth-banner'), 'the login banner', { each: () => dovecot.kick('alice') });
        await page.click('#btn-compose');
        await page.locator('input[aria-label="Till"]').fill('bo@example.se,');
        await page.fill('input[aria-label="Ämne"]', subject);
        await page.getByRole('button', { name: 'Skicka', exact: true }).click();
        const waiting = card(page, 'Väntar på nytt lösenord');
        await waiting.waitFor({ timeout: 30000 });
        await frames(page);
        await bridge.screenshot('cards-password-sent-1000x620-font5');
        // The new password is what the user will want: that choice first.
        assert.deepEqual(await choices(page, 'Väntar på nytt lösenord'), ['Byt lösenord', 'Ändra']);
        assert.deepEqual(await sight(page, 'Väntar på nytt lösenord'), { inbox: true, title: true, choices: true });

        // "Ändra": the mail is in the compose view and on the computer at once, and the outbox
        // keeps it, unsent and without a card, until it is stored elsewhere.
        await waiting.getByRole('button', { name: 'Ändra' }).click();
        await page.waitForFunction((s) => S.compose && S.compose.subject === s, subject);
        assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('ormel.compose'))).subject, subject);
        assert.deepEqual((await harness.request('outbox_list')).map((r) => r.status), ['editing']);

        // "Avbryt": the server refuses the draft as well. The mail stays listed where it was.
        await page.getByRole('button', { name: 'Avbryt', exact: true }).click();
        await waitToast(page, 'Mejlet kunde inte sparas på servern just nu.');
        const kept = card(page, 'Sparat på datorn');
        await kept.waitFor();
        assert.ok((await kept.textContent()).includes(`”${subject}”`));
        assert.ok((await kept.textContent()).includes('Mejlet kunde inte sparas bland Utkast. Det sparas där när lösenordet har bytts. Det skickas inte av sig självt.'));
        assert.deepEqual(await choices(page, 'Sparat på datorn'), ['Byt lösenord', 'Öppna']);
        await frames(page);
        await bridge.screenshot('cards-kept-mail-1000x620-font5');
        assert.deepEqual(await sight(page, 'Sparat på datorn'), { inbox: true, title: true, choices: true });

        // "Öppna" takes it up again; "Avbryt" lists it again.
        await kept.getByRole('button', { name: 'Öppna' }).click();
        await page.waitForFunction((s) => S.compose && S.compose.subject === s, subject);
        assert.equal(await kept.count(), 0);
        await page.getByRole('button', { name: 'Avbryt', exact: true }).click();
        await kept.waitFor();

        // "Byt lösenord" on it: the new password takes the mail into Utkast, not out to anyone.
        await kept.getByRole('button', { name: 'Byt lösenord' }).click();
        const form = '.pw-change form';
        await page.waitForFunction(() => document.activeElement === document.querySelector('.pw-change form .pw-row input'));
        await page.fill(`${form} .pw-row input`, NEW_PASSWORD);
        await page.click(`${form} button[type=submit]`);
        await waitToast(page, 'Mejlet sparades bland Utkast. Du hittar det där när du vill skriva vidare.', 60000);
        await kept.waitFor({ state: 'detached' });
        const drafts = dovecot.doveadm(['search', '-u', 'alice', 'mailbox', 'Drafts', 'subject', subject]).trim().split('\n').filter(Boolean);
        assert.equal(drafts.length, 1);
        assert.equal(await page.evaluate(() => localStorage.getItem('ormel.compose.unsaved')), null);
        // The outbox's passes (each 700 ms) have nothing of it.
        await sleep(2000); // shows that the mail is not sent
        assert.deepEqual(await harness.request('outbox_list'), []);
        assert.equal(smtp.deliveries().length, 0);
      } finally {
        await dovecot.setPassword('alice', 'alicepw');
        await smtp.restart({ alice: 'alicepw' });
      }

      // A server out of reach: the mail waits on the computer and goes into Utkast when the
      // server answers again.
      await page.click('#btn-compose');
      await page.fill('input[aria-label="Ämne"]', 'Till Utkast sedan');
      bridge.answer('save_draft', () => ({ err: { kind: 'offline', message: 'Det går inte att nå e-postservern just nu.' } }), { once: true });
      await page.getByRole('button', { name: 'Avbryt', exact: true }).click();
      const later = card(page, 'Till Utkast sedan');
      await later.waitFor();
      assert.ok((await later.textContent()).includes('Det sparas där när servern går att nå igen'));
      await bridge.deliver('net', false);
      await page.waitForFunction(() => S.online === false);
      await bridge.deliver('net', true);
      await later.waitFor({ state: 'detached' });
      assert.equal(dovecot.doveadm(['search', '-u', 'alice', 'mailbox', 'Drafts', 'subject', 'Till Utkast sedan']).trim().split('\n').length, 1);
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('"Inkorg" and a card\'s whole choice in sight together, also after a restart; the explanation can be read', async () => {
    for (const [size, font] of [[SMALL, LARGEST], [LARGE, 0]]) {
      const run = await startPage(browser, dovecot, { accounts: [ALICE], viewport: size, storage: { 'ormel.font': String(font) } });
      const { bridge, page } = run;
      const tag = `${size.width}x${size.height}-font${font}`;
      const db = path.join(run.dataDir, 'ormel.db');
      const add = (subject, status, reason) => {
        const raw = Buffer.from(message({ from: 'Alice <alice@example.test>', to: 'bo@example.se', subject })).toString('hex');
        const compose = JSON.stringify({ account: 'alice@example.test', to: 'Bo <bo@example.se>', cc: '', subject, body: 'Hej!' });
        storeProbe(db, 'add-outbox-row', 'alice@example.test', raw, 'alice@example.test', 'bo@example.se', compose,
          subject, '9223372036854775807', status, reason);
      };
      // The card that asks for a choice first, as a restart found it.
      const CARDS = [
        ['unsure', 'Det är oklart om mejlet kom fram: Ormel stängdes medan e-postservern tog emot det. '
          + 'Skickar du det igen kan mottagaren få det två gånger.'],
        ['password', 'Ormel kan inte logga in på kontot. Lösenordet har troligen ändrats.'],
        ['waiting', 'Det går inte att nå e-postservern just nu.'],
      ];
      const wrong = [];
      try {
        await startDone(bridge, page);
        for (const [status, reason] of CARDS) {
          add(`Om ${status}`, status, reason);
          await bridge.deliver('outbox', null);
          await card(page, `Om ${status}`).waitFor();
          await frames(page);
          // Brought into sight as it comes: its choices whole, with "Inkorg".
          const seen = await sight(page, `Om ${status}`);
          if (!seen.inbox || !seen.choices) wrong.push({ tag, status, on: 'arrival', ...seen });
          await bridge.screenshot(`cards-${status}-${tag}`);
        }
        // By keyboard, each card's last choice: the whole choice in sight with "Inkorg".
        for (const [status] of CARDS) {
          const last = card(page, `Om ${status}`).locator('.row .btn').last();
          if (!(await last.count())) continue;
          await last.focus();
          await frames(page);
          const seen = await sight(page, `Om ${status}`);
          if (!seen.inbox || !seen.choices) wrong.push({ tag, status, on: 'focus', ...seen });
        }
        for (const [status] of CARDS) {
          if (!(await explanationReadable(page, `Om ${status}`))) wrong.push({ tag, status, on: 'explanation' });
        }
        // A restart: the first card that asks the user to choose is brought into sight.
        await page.reload();
        await startDone(bridge, page);
        await card(page, 'Om unsure').waitFor();
        await frames(page);
        const after = await sight(page, 'Om unsure');
        if (!after.inbox || !after.choices) wrong.push({ tag, status: 'unsure', on: 'restart', ...after });
        await bridge.screenshot(`cards-after-restart-${tag}`);
        assert.deepEqual(bridge.errors, []);
      } finally {
        await run.stop();
      }
      assert.deepEqual(wrong, [], tag);
    }
  });
});

'use strict';
// The settings view against the real back end, a real Dovecot and the real SMTP server, found
// by the names of a test domain (imap.example.test, smtp.example.test) through a private
// hosts file, with the passwords in the real Secret Service: adding accounts (found, refused,
// asked for servers), the provider help, changing and removing accounts.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser } = require('./lib/bridge');
const { Dovecot, message } = require('./lib/dovecot');
const { smtpBeside } = require('./lib/smtp');
const { account, startPage, startDone, settles, wakeUntil } = require('./lib/setup');
const { storeProbe } = require('./lib/harness');
const { now, skip, sleep, texts } = require('./lib/common');

const SIZES = [{ width: 1320, height: 860 }, { width: 1000, height: 620 }];
const FONTS = [['1', 'default'], ['5', 'largest']];
const ACCOUNT_COMMANDS = ['add_account', 'change_password', 'change_servers', 'update_account', 'remove_account', 'get_accounts'];
const accountCalls = (bridge, from) => bridge.names().slice(from).filter((n) => ACCOUNT_COMMANDS.includes(n));

const ANNA = 'anna@example.test';
const BO = 'bo@example.test';
const BERIT = 'berit@okand.test';
const PASSWORDS = { [ANNA]: 'anna-lösen', [BO]: 'bo-lösen', [BERIT]: 'berit-lösen' };
const LOGIN_REFUSED = 'Inloggningen misslyckades. E-postadressen eller lösenordet stämmer inte.';

// Accounts in the accounts file log in with their whole address, as added ones do.
const stored = (email, extra = {}) => ({
  account: account(email.split('@')[0], { id: email, email, imap_host: 'imap.example.test', smtp_host: 'smtp.example.test', username: '', label: 'imap.example.test', ...extra }),
  password: PASSWORDS[email],
});

function secretOf(id) {
  try {
    return execFileSync('secret-tool', ['lookup', 'service', 'se.ormel.mail', 'user', id]).toString();
  } catch (e) {
    return null;
  }
}

function forgetSecrets() {
  for (const id of Object.keys(PASSWORDS)) {
    try {
      execFileSync('secret-tool', ['clear', 'service', 'se.ormel.mail', 'user', id]);
    } catch (e) {
      /* none stored */
    }
  }
}

async function closeToasts(page) {
  await page.evaluate(() => document.querySelectorAll('#toasts .close').forEach((b) => b.click()));
}

// Every part of the settings view inside the main pane's width, no text wider than its box.
async function assertSettingsLaidOut(page, label) {
  const problems = await page.evaluate(() => {
    const out = [];
    const pane = document.querySelector('#main-pane').getBoundingClientRect();
    if (document.documentElement.scrollWidth > window.innerWidth) out.push('the body scrolls sideways');
    for (const el of document.querySelectorAll('.settings .btn, .settings input, .settings textarea, .settings .account-card, .settings .form, .settings .info-box, .settings .link-btn')) {
      if (el.offsetParent === null) continue;
      const r = el.getBoundingClientRect();
      if (r.left < pane.left - 0.5 || r.right > pane.right + 0.5) out.push(`sticks out of the pane: ${el.className} ${el.textContent.trim().slice(0, 40)}`);
      if (el.matches('.btn') && el.scrollWidth > el.clientWidth + 1) out.push(`text cut: ${el.textContent.trim()}`);
    }
    return out;
  });
  assert.deepEqual(problems, [], label);
}

async function screenshots(bridge, page, name, prepare = async () => {}) {
  await closeToasts(page);
  for (const size of SIZES) {
    await page.setViewportSize(size);
    for (const [font, label] of FONTS) {
      await page.evaluate((f) => { localStorage.setItem('ormel.font', f); applyFont(); }, font);
      await prepare();
      await assertSettingsLaidOut(page, `${name} ${size.width}x${size.height} ${label}`);
      await bridge.screenshot(`${name}-${size.width}x${size.height}-${label}`);
    }
  }
  await page.setViewportSize(SIZES[0]);
  await page.evaluate(() => { localStorage.setItem('ormel.font', '1'); applyFont(); });
}

describe('the settings view against the real servers', { skip }, () => {
  let browser;
  let dovecot;
  let smtp;
  let hostsFile;

  before(async () => {
    browser = await launchBrowser();
    dovecot = new Dovecot({ ...PASSWORDS });
    await dovecot.start();
    dovecot.save(ANNA, 'INBOX', message({ from: 'Berit Ek <berit@example.test>', to: ANNA, subject: 'Välkommen till Ormel', date: now() - 600 }));
    dovecot.save(BO, 'INBOX', message({ from: 'Gustav Lind <gustav@example.test>', to: BO, subject: 'Bos mejl', date: now() - 900 }));
    dovecot.createMailbox(BO, 'Resor');
    smtp = await smtpBeside(dovecot, { users: { ...PASSWORDS } });
    hostsFile = path.join(dovecot.dir, 'hosts');
    fs.writeFileSync(hostsFile, '127.0.0.1\tlocalhost\n::1\tlocalhost\n127.0.0.1\timap.example.test\n127.0.0.1\tsmtp.example.test\n');
    fs.chmodSync(hostsFile, 0o644);
    forgetSecrets();
  });

  after(async () => {
    forgetSecrets();
    if (browser) await browser.close();
    if (smtp) await smtp.dispose();
    if (dovecot) await dovecot.dispose();
  });

  test('first start: the add form, a refused password in its box, then the account with its inbox; one account for a double click', async () => {
    const run = await startPage(browser, dovecot, { hostsFile });
    try {
      const { bridge, page } = run;
      await bridge.waitForCall('outbox_list');
      await page.waitForSelector('.settings form');
      assert.equal(await page.textContent('.settings .welcome'),
        'Välkommen! Börja med att lägga till ett e-postkonto. Be gärna någon hjälpa dig med detta första steg.');
      assert.equal(await page.locator('.settings button:has-text("Tillbaka till mejlen")').count(), 0);
      assert.deepEqual(await texts(page, '.settings h2, .settings h3'), ['Inställningar', 'Lägg till ett e-postkonto', 'När datorn startar']);
      assert.deepEqual(await texts(page, '.settings form .field > label'),
        ['Ditt namn (visas för dem som får dina mejl)', 'E-postadress', 'Lösenord']);
      assert.equal(await page.textContent('.settings .app-version'), 'Ormel version 1.0.18. Ormel uppdaterar sig själv när det startar.');
      assert.equal(await page.isVisible('.settings .link-btn'), true);
      await screenshots(bridge, page, 'settings-first-start');

      await page.fill('.settings form input[type=text]', 'Anna Berg');
      await page.fill('.settings form input[type=email]', ANNA);
      await page.fill('.settings form input[type=password]', 'fel-lösen');
      // "Visa" shows the password as text and becomes "Dölj".
      await page.click('.settings form .pw-row .btn');
      assert.equal(await page.getAttribute('.settings form .pw-row input', 'type'), 'text');
      assert.equal(await page.textContent('.settings form .pw-row .btn'), 'Dölj');

      // The refusal in the form's error box, the typed values kept.
      const held = bridge.hold('add_account');
      await page.click('.settings form button[type=submit]');
      await held.arrived;
      assert.equal(await page.textContent('.settings form button[type=submit]'), 'Letar efter inställningarna… (kan ta en liten stund)');
      assert.equal(await page.isDisabled('.settings form button[type=submit]'), true);
      await page.evaluate(() => document.querySelector('.settings form').requestSubmit());
      held.release();
      await page.waitForSelector('.settings form .error-box:not(:empty)', { timeout: 60000 });
      assert.equal(await page.textContent('.settings form .error-box'), LOGIN_REFUSED);
      assert.equal(bridge.count('add_account'), 1);
      assert.equal(await page.inputValue('.settings form input[type=text]'), 'Anna Berg');
      assert.equal(await page.inputValue('.settings form input[type=email]'), ANNA);
      assert.equal(await page.inputValue('.settings form .pw-row input'), 'fel-lösen');
      assert.equal(await page.textContent('.settings form button[type=submit]'), 'Lägg till kontot');

      // The right password, sent by a double click: one account, found by guessing, its inbox.
      await page.fill('.settings form .pw-row input', PASSWORDS[ANNA]);
      await page.dblclick('.settings form button[type=submit]');
      await page.waitForSelector('#list .msg-row:has-text("Välkommen till Ormel")', { timeout: 60000 });
      assert.equal(bridge.count('add_account'), 2);
      const added = bridge.calls.filter((c) => c.name === 'add_account')[1].args;
      assert.deepEqual(added, { name: 'Anna Berg', email: ANNA, password: PASSWORDS[ANNA], servers: null });
      await page.waitForSelector(`#toasts .toast.success:has-text("Kontot ${ANNA} är tillagt (imap.example.test). Mejlen hämtas nu.")`);
      assert.equal(await page.evaluate(() => S.mode), 'empty');
      assert.equal(await page.evaluate(() => localStorage.getItem('ormel.account')), ANNA);
      assert.equal(await page.textContent('#accounts'), ANNA);
      assert.equal(await page.textContent('#folder-title'), 'Inkorg');
      const accounts = await run.harness.request('get_accounts');
      assert.deepEqual(accounts.map((a) => [a.id, a.name, a.imap_host, a.smtp_host]), [[ANNA, 'Anna Berg', 'imap.example.test', 'smtp.example.test']]);
      assert.equal(secretOf(ANNA), PASSWORDS[ANNA]);
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
      forgetSecrets();
    }
  });

  test('the provider help as the address is typed, the Gmail page through open_url, servers asked for with the guess filled in', async () => {
    const openerFile = path.join(dovecot.dir, 'opened.jsonl');
    const run = await startPage(browser, dovecot, { hostsFile, openerFile });
    try {
      const { bridge, page, harness } = run;
      await page.waitForSelector('.settings form');
      const email = '.settings form input[type=email]';
      const help = '.settings form .help-box';
      const link = '.settings form .link-btn';

      // No "." in the domain: nothing is asked.
      await page.fill(email, 'berit@gmail');
      await sleep(200); // waits out a lookup, which must not come
      assert.equal(bridge.count('provider_info'), 0);
      assert.equal(await page.textContent(help), '');

      await page.fill(email, 'berit@gmail.com');
      await page.waitForSelector(`${help} .gmail-help`);
      assert.equal(await page.textContent(`${help} .gmail-help strong`), 'Gmail behöver ett app-lösenord');
      assert.equal(await page.isHidden(link), true);
      const url = await page.url();
      await page.click(`${help} .gmail-help a`);
      await bridge.waitForCall('open_url');
      assert.deepEqual(bridge.calls.find((c) => c.name === 'open_url').args, { url: 'https://myaccount.google.com/apppasswords' });
      // A back end with the command hands the link to its opener, here the recording one; one
      // without it refuses the call, which the page does not show.
      if ((await harness.send('open_url', { url: 'https://example.se/' })).ok === null) {
        const opened = () => (fs.existsSync(openerFile) ? fs.readFileSync(openerFile, 'utf8').trim().split('\n').map((l) => JSON.parse(l)) : []);
        const deadline = Date.now() + 5000;
        while (opened().length < 2 && Date.now() < deadline) await sleep(50);
        assert.deepEqual(opened(), ['https://myaccount.google.com/apppasswords', 'https://example.se/']);
      }
      assert.equal(await page.locator('#toasts .toast.error').count(), 0);
      assert.equal(page.url(), url, 'the page itself never leaves');
      await screenshots(bridge, page, 'settings-gmail-help');

      // A Microsoft address: the refusal in a red box; submitting gives the same text.
      await page.fill(email, 'berit@hotmail.com');
      await page.waitForSelector(`${help} .error-box`);
      const refusal = await page.textContent(`${help} .error-box`);
      assert.match(refusal, /^Den här e-postadressen sköts av Microsoft/);
      assert.equal(await page.isHidden(link), true);
      await page.fill('.settings form input[type=text]', 'Berit');
      await page.fill('.settings form .pw-row input', 'något');
      await page.click('.settings form button[type=submit]');
      await page.waitForSelector('.settings form > .error-box:not(:empty)');
      assert.equal(await page.textContent('.settings form > .error-box'), refusal);

      // A late lookup answer is dropped: the one started last decides.
      const slow = bridge.hold('provider_info');
      await page.fill(email, 'berit@gmail.com');
      await slow.arrived;
      await page.fill(email, 'berit@telia.com');
      await page.waitForSelector(`${help} .info-box:has-text("Telia")`);
      slow.release();
      await bridge.settled();
      assert.equal(await page.locator(`${help} .gmail-help`).count(), 0);

      // Nobody knows the domain: the back end asks for the servers, its guess filled in.
      await page.fill(email, BERIT);
      await page.waitForFunction(() => !document.querySelector('.settings form .link-btn').hidden);
      await page.fill('.settings form .pw-row input', PASSWORDS[BERIT]);
      // The help above it changed: the pointer comes onto the button where it now is (one that
      // came back under a resting pointer takes no click at once).
      await page.mouse.move(0, 0);
      await page.click('.settings form button[type=submit]');
      await page.waitForSelector('.settings form .server-box:not([hidden]) .server-fields', { timeout: 60000 });
      const hosts = '.settings form .server-box input';
      assert.deepEqual(await page.$$eval(hosts, (els) => els.map((e) => e.value)), ['imap.okand.test', '993', 'smtp.okand.test', '465', '']);
      assert.match(await page.textContent('.settings form .server-box .info-box'), /^Ormel hittade inte inställningarna för den här e-postadressen\. /);
      assert.equal(await page.getAttribute(`${hosts} >> nth=4`, 'placeholder'), `samma som e-postadressen (${BERIT})`);
      assert.equal(await page.isHidden(link), true);
      await page.waitForFunction(() => document.activeElement.value === 'imap.okand.test');
      assert.equal(await page.textContent('.settings form > .error-box'), '');
      await screenshots(bridge, page, 'settings-need-servers', async () => {
        await page.evaluate(() => document.querySelector('.settings form .server-box').scrollIntoView({ block: 'start' }));
      });

      // Changing the address before touching the guess takes it away; the link brings it back.
      await page.type(email, 'x');
      await page.waitForSelector('.settings form .server-box', { state: 'hidden' });
      await page.fill(email, BERIT);
      await page.waitForFunction(() => !document.querySelector('.settings form .link-btn').hidden);
      await page.click(link);
      assert.deepEqual(await page.$$eval(hosts, (els) => els.map((e) => e.value)), ['imap.okand.test', '993', 'smtp.okand.test', '465', '']);

      // A port that does not fit the argument reader: the shell's refusal; then the real servers.
      await page.fill(`${hosts} >> nth=0`, 'imap.example.test');
      await page.fill(`${hosts} >> nth=1`, '70000');
      await page.fill(`${hosts} >> nth=2`, 'smtp.example.test');
      const held = bridge.hold('add_account');
      await page.click('.settings form button[type=submit]');
      await held.arrived;
      assert.equal(await page.textContent('.settings form button[type=submit]'), 'Kontrollerar uppgifterna…');
      held.release();
      await page.waitForSelector('.settings form > .error-box:not(:empty)');
      assert.match(await page.textContent('.settings form > .error-box'), /70000/);
      await page.fill(`${hosts} >> nth=1`, '993 (vanligast)');
      await page.click('.settings form button[type=submit]');
      await page.waitForSelector(`#toasts .toast.success:has-text("Kontot ${BERIT} är tillagt (imap.example.test).")`, { timeout: 60000 });
      const last = bridge.calls.filter((c) => c.name === 'add_account').pop().args;
      assert.deepEqual(last.servers, { imap_host: 'imap.example.test', imap_port: 993, smtp_host: 'smtp.example.test', smtp_port: 465, username: '' });
      assert.equal(await page.textContent('#accounts'), BERIT);
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
      forgetSecrets();
    }
  });

  test('changing an account: name and signature, a new password after the server changed it, servers; removing one', async () => {
    const run = await startPage(browser, dovecot, {
      hostsFile,
      accounts: [stored(ANNA), stored(BO, { color: '#8a4f7d' })],
      storage: { 'ormel.account': BO },
    });
    try {
      const { bridge, page, harness } = run;
      await startDone(bridge, page);
      await wakeUntil(harness, () => page.locator('#folders .folder:has-text("Resor")').isVisible(), 'the folder Resor');
      await page.click('#btn-settings');
      await page.waitForSelector('.settings .account-card');
      assert.deepEqual(await texts(page, '.settings h2, .settings h3'), ['Inställningar', 'Konton', 'Lägg till ett e-postkonto', 'När datorn startar']);
      assert.deepEqual(await texts(page, '.account-card .info .small'), [`${ANNA} · imap.example.test`, `${BO} · imap.example.test`]);

      // Name and signature: only update_account, the signature without its trailing blanks.
      const anna = '.account-card:has-text("anna@example.test")';
      const form = '.pw-change form';
      await page.click(`${anna} .btn:has-text("Ändra")`);
      await page.waitForSelector(form);
      await page.waitForFunction(() => document.activeElement === document.querySelector('.pw-change form input[type=text]'));
      await screenshots(bridge, page, 'settings-accounts', async () => {
        await page.evaluate(() => { document.querySelector('#main-pane').scrollTop = 0; });
      });
      let before = bridge.names().length;
      await page.fill(`${form} input[type=text]`, '   ');
      await page.click(`${form} button[type=submit]`);
      await settles(() => page.textContent(`${form} .error-box`), 'Skriv ditt namn.');
      await page.fill(`${form} input[type=text]`, 'Anna Berg');
      await page.fill(`${form} textarea`, 'x'.repeat(1001));
      // The input stops at 1000 characters; a longer text put in by script meets the back end's limit.
      await page.evaluate(() => { document.querySelector('.pw-change form textarea').value = 'x'.repeat(1001); });
      const saving = bridge.hold('update_account');
      await page.click(`${form} button[type=submit]`);
      await saving.arrived;
      assert.equal(await page.textContent(`${form} button[type=submit]`), 'Sparar…');
      await page.evaluate(() => document.querySelector('.pw-change form').requestSubmit());
      saving.release();
      await page.waitForSelector(`${form} .error-box:has-text("Signaturen")`);
      assert.equal(await page.textContent(`${form} .error-box`), 'Signaturen är för lång (högst 1000 tecken).');
      assert.equal(await page.inputValue(`${form} textarea`), 'x'.repeat(1001));
      assert.equal((await harness.request('get_accounts'))[0].name, 'Anna');
      await page.fill(`${form} textarea`, '\n\nVänliga hälsningar  \t\nAnna\n\n');
      await page.click(`${form} button[type=submit]`);
      await page.waitForSelector(`#toasts .toast.success:has-text("Ändringarna för ${ANNA} är sparade.")`);
      assert.deepEqual(accountCalls(bridge, before), ['update_account', 'update_account', 'get_accounts']);
      assert.deepEqual(bridge.calls.filter((c) => c.name === 'update_account').pop().args,
        { id: ANNA, name: 'Anna Berg', signature: 'Vänliga hälsningar\nAnna' });
      assert.equal(await page.locator(form).count(), 0);
      assert.equal(await page.textContent(`${anna} strong`), 'Anna Berg');
      // A form in which nothing changed sends nothing and closes.
      await page.click(`${anna} .btn:has-text("Ändra")`);
      await settles(() => page.locator(`${form} textarea`).inputValue(), 'Vänliga hälsningar\nAnna');
      await page.fill(`${form} textarea`, 'Vänliga hälsningar \nAnna\n');
      await page.fill(`${form} .pw-row input`, '   ');
      before = bridge.names().length;
      await page.click(`${form} button[type=submit]`);
      await settles(() => page.locator(form).count(), 0, 'the form closes');
      assert.deepEqual(accountCalls(bridge, before), []);

      // The server's password changes: the login banner, then "Byt lösenord" opens the form at
      // the password; a wrong one is refused in the box, the right one clears the banner.
      await page.click('.settings button:has-text("Tillbaka till mejlen")');
      await page.click('#accounts .account:has-text("anna@example.test")');
      await page.waitForSelector('#list .msg-row:has-text("Välkommen till Ormel")');
      const newPassword = 'nytt lösen 2';
      await dovecot.setPassword(ANNA, newPassword);
      await smtp.restart({ ...PASSWORDS, [ANNA]: newPassword });
      {
        // Live sessions stay logged in: drop them until the back end has to log in again.
        await wakeUntil(harness, () => page.isVisible('#auth-banner'), 'the login banner', { each: () => dovecot.kick(ANNA) });
        // A mail that waits for the new password (put straight into the outbox table).
        const db = path.join(run.dataDir, 'ormel.db');
        const outboxStatus = () => storeProbe(db, 'outbox-statuses').trim();
        const raw = Buffer.from(message({ from: `Anna <${ANNA}>`, to: 'berit@example.test', subject: 'Väntande mejl' })).toString('hex');
        const compose = JSON.stringify({ account: ANNA, to: 'berit@example.test', cc: '', subject: 'Väntande mejl', body: 'Hej!' });
        storeProbe(db, 'add-outbox-row', ANNA, raw, ANNA, 'berit@example.test', compose, 'Väntande mejl', '0', 'password', '');
        assert.equal(outboxStatus(), 'password');

        await page.click('#auth-banner .btn:has-text("Byt lösenord")');
        await page.waitForSelector(`${form} .pw-row input`);
        await page.waitForFunction(() => document.activeElement === document.querySelector('.pw-change form .pw-row input'));
        assert.equal(await page.textContent(`${anna} .acc-problem`), 'Inloggningen fungerar inte – lösenordet behöver bytas.');
        await screenshots(bridge, page, 'settings-password', async () => {
          await page.evaluate(() => document.querySelector('.pw-change form').scrollIntoView({ block: 'center' }));
        });
        await page.fill(`${form} .pw-row input`, 'fel');
        await page.click(`${form} button[type=submit]`);
        await page.waitForSelector(`${form} .error-box:not(:empty)`, { timeout: 60000 });
        assert.equal(await page.textContent(`${form} .error-box`), LOGIN_REFUSED);
        assert.equal(await page.inputValue(`${form} .pw-row input`), 'fel');

        await page.fill(`${form} .pw-row input`, newPassword);
        const held = bridge.hold('change_password');
        await page.click(`${form} button[type=submit]`);
        await held.arrived;
        assert.equal(await page.textContent(`${form} button[type=submit]`), 'Kontrollerar lösenordet…');
        await closeToasts(page);
        held.release();
        await page.waitForSelector(`#toasts .toast.success:has-text("Ändringarna för ${ANNA} är sparade. Mejlen hämtas nu.")`, { timeout: 60000 });
        assert.equal(await page.evaluate((id) => S.authProblems.has(id), ANNA), false);
        assert.equal(await page.locator(`${anna} .acc-problem`).count(), 0);
        assert.equal(secretOf(ANNA), newPassword);
        // The waiting mail goes back in the queue; an outbox worker sends it with the new
        // password (a back end without one leaves it queued).
        const deadline = Date.now() + 15000;
        while (outboxStatus() !== '' && Date.now() < deadline) await sleep(200);
        const left = outboxStatus();
        if (left === '') {
          const subject = Buffer.from('Väntande mejl').toString('base64');
          assert.ok(smtp.deliveries().some((d) => d.data.includes(subject) && d.meta.rcpt_to.includes('berit@example.test')),
            'the waiting mail reached the SMTP server');
        } else {
          assert.ok(['queued', 'sending'].includes(left), 'the waiting mail is queued again: ' + left);
        }
        await page.click('.settings button:has-text("Tillbaka till mejlen")');
        await page.waitForFunction(() => S.mode !== 'settings');
        assert.equal(await page.isHidden('#auth-banner'), true);
      }

      // Servers of a custom account: a port with nothing behind it is explained; STARTTLS
      // ports are tested with the stored password and saved.
      await page.click('#btn-settings');
      await page.click(`${anna} .btn:has-text("Ändra")`);
      const ports = `${form} .server-fields input.port`;
      await settles(() => page.$$eval(ports, (els) => els.map((e) => e.value)), ['993', '465']);
      await page.fill(`${ports} >> nth=0`, '144');
      await page.click(`${form} button[type=submit]`);
      await page.waitForSelector(`${form} .error-box:not(:empty)`, { timeout: 60000 });
      assert.match(await page.textContent(`${form} .error-box`), /svarar inte på port 144/);
      await page.fill(`${ports} >> nth=0`, '143');
      await page.fill(`${ports} >> nth=1`, '587');
      await closeToasts(page);
      const checking = bridge.hold('change_servers');
      await page.click(`${form} button[type=submit]`);
      await checking.arrived;
      assert.equal(await page.textContent(`${form} button[type=submit]`), 'Kontrollerar inställningarna…');
      checking.release();
      await page.waitForSelector(`#toasts .toast.success:has-text("Ändringarna för ${ANNA} är sparade. Mejlen hämtas nu.")`, { timeout: 60000 });
      assert.equal(await page.locator(form).count(), 0);
      const change = bridge.calls.filter((c) => c.name === 'change_servers').pop().args;
      assert.deepEqual(change, { id: ANNA, servers: { imap_host: 'imap.example.test', imap_port: 143, smtp_host: 'smtp.example.test', smtp_port: 587, username: '' }, password: null });
      const annaNow = (await harness.request('get_accounts')).find((a) => a.id === ANNA);
      assert.deepEqual([annaNow.imap_port, annaNow.smtp_port, annaNow.name], [143, 587, 'Anna Berg']);

      // Removing Bo takes a second click; his folders and mail leave the sidebar.
      await page.click('.settings button:has-text("Tillbaka till mejlen")');
      await page.click('#accounts .account:has-text("bo@example.test")');
      await page.waitForSelector('#folders .folder:has-text("Resor")');
      await page.click('#btn-settings');
      const remove = '.account-card:has-text("bo@example.test") .btn.danger';
      await page.click(remove);
      await settles(() => page.textContent(remove), 'Klicka igen för att ta bort');
      assert.equal(bridge.count('remove_account'), 0);
      await closeToasts(page);
      // The confirming click counts once the double-click time has passed.
      await page.locator(remove + '.ready').waitFor();
      const removing = bridge.hold('remove_account');
      await page.click(remove);
      await removing.arrived;
      assert.equal(await page.textContent(remove), 'Tar bort…');
      assert.equal(await page.isDisabled(remove), true);
      removing.release();
      await page.waitForSelector('#toasts .toast.success:has-text("Kontot togs bort från programmet.")', { timeout: 30000 });
      assert.deepEqual(await texts(page, '.account-card .info strong'), ['Anna Berg']);
      assert.equal(await page.textContent('#accounts'), ANNA);
      assert.equal(await page.locator('#folders .folder:has-text("Resor")').count(), 0);
      await page.waitForSelector('#list .msg-row:has-text("Välkommen till Ormel")');
      assert.equal(await page.locator('#list .msg-row:has-text("Bos mejl")').count(), 0);
      assert.equal(await page.evaluate(() => S.account), ANNA);
      assert.equal(secretOf(BO), null);

      // A second click after the arming ran out only arms again.
      const removeAnna = `${anna} .btn.danger`;
      await page.click(removeAnna);
      await settles(() => page.textContent(removeAnna), 'Klicka igen för att ta bort');
      await settles(() => page.textContent(removeAnna), 'Ta bort kontot', 'the arming runs out', 20000);
      await page.click(removeAnna);
      await settles(() => page.textContent(removeAnna), 'Klicka igen för att ta bort');
      await sleep(300); // waits out a removal, which must not come
      assert.equal(bridge.count('remove_account'), 1);
      // Armed again: the last account goes, and the view greets as at the first start.
      await page.locator(removeAnna + '.ready').waitFor();
      await page.click(removeAnna);
      await page.waitForSelector('.settings .welcome', { timeout: 30000 });
      assert.equal(bridge.count('remove_account'), 2);
      assert.equal(await page.evaluate(() => S.account), null);
      assert.equal(await page.locator('.settings button:has-text("Tillbaka till mejlen")').count(), 0);
      assert.deepEqual(await texts(page, '.settings h2, .settings h3'), ['Inställningar', 'Lägg till ett e-postkonto', 'När datorn startar']);
      assert.equal(await page.textContent('#accounts'), '');
      assert.equal(await page.$$eval('#folders > *', (els) => els.length), 0);
      assert.equal(await page.textContent('#list'), 'Inget e-postkonto är tillagt ännu.');
      assert.deepEqual(await run.harness.request('get_accounts'), []);
      assert.deepEqual(bridge.errors, []);
    } finally {
      await dovecot.setPassword(ANNA, PASSWORDS[ANNA]);
      await run.stop();
      await smtp.restart({ ...PASSWORDS });
      forgetSecrets();
    }
  });
});

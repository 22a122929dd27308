'use strict';
// The compose view in Chromium against the real back end, Dovecot and the test SMTP server:
// recipients typed, pasted and chosen, the editor's two formats and its restricted HTML, a
// picked file, sending with undo, replies and forwards, drafts on the server, discarding with
// undo, the local copy across a reload, and the failures that must not lose a mail.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser } = require('./lib/bridge');
const { Dovecot, message } = require('./lib/dovecot');
const { smtpBeside } = require('./lib/smtp');
const { ROOT, storeProbe } = require('./lib/harness');
const { account, startPage, startDone, wakeUntil } = require('./lib/setup');
const { skip, sleep } = require('./lib/common');

const ALICE = { account: account('alice', { signature: 'Hälsningar\nAlice' }), password: 'alicepw' };
const CARL = { account: account('carl'), password: 'carlpw' };
const SIZES = [{ width: 1320, height: 860 }, { width: 1000, height: 620 }];

// What Python's email package reads from a delivered message (the C++ tests' reader).
function readMessage(file) {
  return JSON.parse(execFileSync('/usr/bin/python3', [path.join(ROOT, 'tests', 'compose', 'read_message.py'), file]).toString());
}
function leaves(part) {
  return part.parts ? part.parts.flatMap(leaves) : [part];
}
function htmlOf(msg) {
  const html = leaves(msg).find((p) => p.type === 'text/html');
  if (!html) return null;
  const m = /<div class="ormel-body"[^>]*>([\s\S]*)<\/div><\/body><\/html>\s*$/.exec(html.text);
  return m ? m[1] : html.text;
}
// Only text, line breaks, blocks, bold and the large span.
function assertRestricted(html, label) {
  const tags = html.match(/<[^>]*>/g) || [];
  for (const t of tags) assert.match(t, /^<(\/?(div|b|span)|br|span style="font-size:1\.4em")>$/, `${label}: ${t}`);
}

async function draftUids(dovecot, user, subject) {
  const out = dovecot.doveadm(['search', '-u', user, 'mailbox', 'Drafts', 'subject', subject]);
  return out.split('\n').filter(Boolean).map((l) => Number(l.trim().split(/\s+/)[1]));
}
async function waitForDraft(dovecot, user, subject, timeout = 20000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const uids = await draftUids(dovecot, user, subject);
    if (uids.length) return uids[uids.length - 1];
    if (Date.now() > deadline) throw new Error('no draft ' + subject);
    await sleep(200);
  }
}

const toInput = (page) => page.locator('input[aria-label="Till"]');
const pills = (page, label) => page.$$eval(`input[aria-label="${label || 'Till'}"]`, (els) =>
  Array.from(els[0].closest('.recip-box').querySelectorAll('.pill')).map((p) => ({
    name: p.querySelector('.pill-name').textContent, addr: (p.querySelector('.pill-addr') || {}).textContent || '',
    invalid: p.classList.contains('invalid'),
  })));
const toastTexts = (page) => page.$$eval('#toasts .toast .text', (els) => els.map((e) => e.textContent));
const stored = (page, key) => page.evaluate((k) => localStorage.getItem(k), key || 'ormel.compose');
const composeState = (page) => page.evaluate(() => JSON.parse(JSON.stringify(S.compose)));
async function waitToast(page, text, timeout = 20000) {
  await page.locator('#toasts .toast .text', { hasText: text }).first().waitFor({ timeout });
}

// Waits until the page's copy of the mail being written is stored with this subject.
async function storedSubject(page, subject) {
  await page.waitForFunction((sub) => {
    try {
      return JSON.parse(localStorage.getItem('ormel.compose')).subject === sub;
    } catch (e) {
      return false;
    }
  }, subject, { timeout: 20000 });
}

async function newMail(page) {
  await page.click('#btn-compose');
  await toInput(page).waitFor();
}

function pickAnswers(bridge, harness, paths) {
  bridge.answer('pick_files', () => harness.send('files_info', { paths }));
}

describe('the compose view against the real back end', { skip }, () => {
  let browser;
  let dovecot;
  let smtp;
  let files;

  before(async () => {
    browser = await launchBrowser();
    dovecot = new Dovecot({ alice: 'alicepw', bob: 'bobpw', carl: 'carlpw' });
    await dovecot.start();
    // carl logs in to IMAP but is refused by SMTP: his mail waits for a new password.
    smtp = await smtpBeside(dovecot, { users: { alice: 'alicepw', bob: 'bobpw' }, requireAuth: true, rejectRcpt550: ['bad'] });
    files = fs.mkdtempSync('/tmp/obt-files-');
    fs.writeFileSync(path.join(files, 'Inköpslista.txt'), 'mjölk\nbröd\n');
    fs.writeFileSync(path.join(files, 'stor.bin'), Buffer.alloc(25 * 1048576, 1));
    const t = Math.floor(Date.now() / 1000);
    dovecot.save('alice', 'INBOX', [
      'From: Berit Ek <berit@example.test>', 'To: Alice <alice@example.test>', 'Cc: ALICE@example.test, Gunnar <gunnar@example.test>',
      'Subject: Semesterbilder', `Date: ${new Date((t - 600) * 1000).toUTCString().replace('GMT', '+0000')}`,
      'Message-ID: <bilder-1@example.test>', 'MIME-Version: 1.0', 'Content-Type: multipart/mixed; boundary="XX"', '',
      '--XX', 'Content-Type: text/plain; charset=utf-8', '', 'Här är bilderna.', '--XX',
      'Content-Type: text/plain; name="karta.txt"', 'Content-Disposition: attachment; filename="karta.txt"', '', 'norr\r\n',
      '--XX--', ''].join('\r\n'));
  });

  after(async () => {
    if (browser) await browser.close();
    if (smtp) await smtp.dispose();
    if (dovecot) await dovecot.dispose();
    if (files) fs.rmSync(files, { recursive: true, force: true });
  });

  test('a new mail: typed, pasted and chosen recipients, bold and large text, a file; undone, reopened, sent', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE] });
    const { bridge, page, harness, dataDir } = run;
    try {
      await startDone(bridge, page);
      storeProbe(path.join(dataDir, 'ormel.db'), 'add-contact', 'alice@example.test', 'cecilia@example.se', 'Cecilia Ek', '3', '1');
      pickAnswers(bridge, harness, [path.join(files, 'Inköpslista.txt')]);
      await newMail(page);
      assert.equal(await page.$eval('.compose h2', (e) => e.textContent), 'Nytt mejl');
      assert.equal((await composeState(page)).body, '\n\nHälsningar\nAlice\n');

      // Typed: a comma makes the pill. Pasted: two recipients, the second stays in the box.
      await toInput(page).click();
      await page.keyboard.type('dora@example.se,');
      await toInput(page).fill('Anna <anna@example.se>; bo@example.se.');
      assert.equal(await toInput(page).inputValue(), 'bo@example.se.');
      await page.keyboard.press('Enter');
      // A suggestion from the contacts, chosen with the mouse.
      await page.keyboard.type('ceci');
      await page.locator('.suggest button', { hasText: 'Cecilia Ek' }).waitFor();
      assert.deepEqual(await page.$$eval('.suggest .s-addr', (e) => e.map((x) => x.textContent)), ['cecilia@example.se']);
      await page.locator('.suggest button').first().dispatchEvent('mousedown');
      assert.deepEqual(await pills(page), [
        { name: 'dora@example.se', addr: '', invalid: false },
        { name: 'Anna', addr: 'anna@example.se', invalid: false },
        { name: 'bo@example.se', addr: '', invalid: false },
        { name: 'Cecilia Ek', addr: 'cecilia@example.se', invalid: false },
      ]);
      assert.equal(await toInput(page).inputValue(), '');
      // Backspace in the empty box removes nothing.
      await page.keyboard.press('Backspace');
      assert.equal((await pills(page)).length, 4);

      await page.fill('input[aria-label="Ämne"]', 'Handla <b>i</b> kväll');
      // The editor: ordinary text, a bold word, a large word and a list of lines.
      await page.evaluate(() => focusStart());
      await page.keyboard.type('Hej! ');
      await page.getByRole('button', { name: 'Fet', exact: true }).click();
      assert.equal(await page.getByRole('button', { name: 'Fet', exact: true }).getAttribute('aria-pressed'), 'true');
      await page.keyboard.type('viktigt');
      await page.getByRole('button', { name: 'Fet', exact: true }).click();
      await page.keyboard.type(' och ');
      await page.locator('.fmt-bar').getByRole('button', { name: 'Större text' }).click();
      await page.keyboard.type('stort');
      await page.locator('.fmt-bar').getByRole('button', { name: 'Större text' }).click();
      await page.keyboard.press('Enter');
      await page.keyboard.type('- mjölk');
      await page.keyboard.press('Enter');
      await page.keyboard.type('- bröd');
      // Ctrl+I makes no italic.
      await page.keyboard.press('Control+i');
      await page.keyboard.type('x');
      await page.getByRole('button', { name: 'Bifoga bild eller fil' }).click();
      await page.locator('.chip-name', { hasText: 'Inköpslista.txt' }).waitFor();
      assert.equal(await page.$eval('.chip-size', (e) => e.textContent), '13 byte');

      const before = await composeState(page);
      assert.match(before.body_html, /^Hej! <b>viktigt<\/b> och <span style="font-size:1\.4em">stort<\/span>/);
      assert.doesNotMatch(before.body_html, /<i>|<u>|<em>/);
      assert.match(before.body, /^Hej! viktigt och stort\n- mjölk\n- brödx/);
      await page.waitForFunction(() => localStorage.getItem('ormel.compose') === JSON.stringify(S.compose), null, { timeout: 20000 });
      assert.deepEqual(JSON.parse(await stored(page)), before, 'the autosaved copy is the whole state');

      // Sent, then taken back within the five seconds: the same mail opens again.
      await page.getByRole('button', { name: 'Skicka', exact: true }).click();
      await waitToast(page, 'Mejlet skickas om några sekunder…');
      assert.equal(await stored(page), null);
      assert.equal(await page.$('.compose'), null);
      await page.locator('.toast', { hasText: 'Mejlet skickas om' }).locator('.undo').click();
      await waitToast(page, 'Mejlet skickades inte. Du kan fortsätta skriva.');
      await page.locator('.compose').waitFor();
      assert.deepEqual(await composeState(page), before);
      assert.equal(await page.$eval('.editor', (e) => e.innerHTML.includes('<b>viktigt</b>') && e.innerHTML.includes('<font size="5">stort</font>')), true);
      await sleep(5500); // waits out the five seconds after which the mail would have gone
      assert.equal(smtp.deliveries().filter((d) => d.meta.rcpt_to.includes('dora@example.se')).length, 0, 'the undone mail was not sent');

      const sentBefore = smtp.deliveries().length;
      await page.getByRole('button', { name: 'Skicka', exact: true }).click();
      await waitToast(page, 'Mejlet har skickats.', 30000);
      assert.deepEqual(await toastTexts(page).then((t) => t.filter((x) => x.startsWith('Skickar mejlet'))), []);
      const d = (await smtp.waitFor(sentBefore + 1))[sentBefore];
      assert.deepEqual(d.meta.rcpt_to, ['dora@example.se', 'anna@example.se', 'bo@example.se', 'cecilia@example.se']);
      const msg = readMessage(d.file);
      assert.deepEqual(msg.addresses.To, [['', 'dora@example.se'], ['Anna', 'anna@example.se'], ['', 'bo@example.se'], ['Cecilia Ek', 'cecilia@example.se']]);
      const html = htmlOf(msg);
      assertRestricted(html, 'sent mail');
      assert.match(html, /Hej! <b>viktigt<\/b> och <span style="font-size:1\.4em">stort<\/span>/);
      assert.ok(leaves(msg).some((p) => p.filename === 'Inköpslista.txt'));
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('the editor lets only text, bold and large text through: pasted, dropped and saved HTML', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE] });
    const { bridge, page } = run;
    try {
      await startDone(bridge, page);
      await page.evaluate(() => { window.__ran = 0; });
      const hostile = '<style>b{color:red}</style><p style="font-weight:700;color:red">Fet <a href="https://x.example">länk</a></p>' +
        '<script>window.__ran=1</script><img src="x" onerror="window.__ran=2"><table><tr><td>cell</td></tr></table>' +
        '<font size="7" face="Comic">jätte</font><i>kursiv</i><span style="font-size:large">stor</span>';
      // Saved HTML (a draft) goes through the inert parser and the serialiser.
      await page.evaluate((html) => openCompose({ account: S.account, to: 'a@b.se', body_html: html }, 'Utkast'), hostile);
      await page.locator('.editor').waitFor();
      const edit = await page.$eval('.editor', (e) => e.innerHTML);
      assert.equal(edit, '<div>Fet länk</div>cell<font size="5">jätte</font>kursiv<font size="5">stor</font>');
      assertRestricted((await composeState(page)).body_html, 'saved');
      // A paste brings plain text only.
      await page.evaluate(() => focusStart());
      await page.evaluate((html) => {
        const dt = new DataTransfer();
        dt.setData('text/html', html);
        dt.setData('text/plain', 'Klistrad text');
        document.querySelector('.editor').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
      }, hostile);
      let c = await composeState(page);
      assert.ok(c.body.startsWith('Klistrad text'), c.body);
      assert.ok(c.body_html.startsWith('<div>Klistrad textFet länk</div>cell'), c.body_html);
      assertRestricted(c.body_html, 'pasted');
      // Rich markup that got in by another way (a drop) is still cut down on its way out.
      await page.evaluate((html) => document.execCommand('insertHTML', false, html), hostile.replace(/<img[^>]*>/, '<img alt="bild">'));
      c = await composeState(page);
      assertRestricted(c.body_html, 'dropped');
      assert.doesNotMatch(c.body_html, /href|src|onerror|<table|<img|<script|<style|color|__ran/);
      await sleep(300); // waits out the hostile handlers, which must not run
      assert.equal(await page.evaluate(() => window.__ran), 0);
      // The page's policy blocking the hostile handler is the only complaint allowed.
      assert.deepEqual(bridge.errors.filter((e) => !e.includes('Content Security Policy')), []);
    } finally {
      await run.stop();
    }
  });

  test('reply, forward with the original attachment, and the round trip of recipient texts', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE] });
    const { bridge, page, harness } = run;
    try {
      await startDone(bridge, page);
      const list = await harness.request('list_messages', { account: 'alice@example.test', folder: 'inbox' });
      const original = list.find((m) => m.subject === 'Semesterbilder');
      const view = await harness.request('open_message', { account: 'alice@example.test', folder: 'inbox', uid: original.uid });
      await page.evaluate((v) => { S.view = v; startReply(true); }, view);
      await page.locator('.compose').waitFor();
      let c = await composeState(page);
      assert.equal(c.title, 'Svara alla');
      assert.equal(c.subject, 'Sv: Semesterbilder');
      assert.deepEqual(c.toList.map((r) => r.addr), ['berit@example.test']);
      assert.deepEqual(c.ccList.map((r) => r.addr), ['gunnar@example.test']);
      assert.ok(c.body.startsWith('\n\nHälsningar\nAlice\n\n\nDen '), c.body);
      assert.ok(c.body.endsWith('skrev Berit Ek:\n> Här är bilderna.\n'), c.body);
      const sent = smtp.deliveries().length;
      await page.getByRole('button', { name: 'Skicka', exact: true }).click();
      await waitToast(page, 'Mejlet har skickats.', 30000);
      const reply = readMessage((await smtp.waitFor(sent + 1))[sent].file);
      assert.ok(reply.headers.some(([k, v]) => k === 'In-Reply-To' && v === '<bilder-1@example.test>'));

      await page.evaluate((v) => { S.view = v; S.mode = 'read'; startForward(); }, view);
      c = await composeState(page);
      assert.equal(c.subject, 'Vb: Semesterbilder');
      assert.deepEqual(c.forward_atts.map((a) => a.name), ['karta.txt']);
      assert.deepEqual(await page.$$eval('.chip-name', (e) => e.map((x) => x.textContent)), ['karta.txt']);
      await toInput(page).fill('bo@example.se');
      // The pointer comes onto "Skicka", drawn anew where the hand rested (one that came under
      // a resting pointer takes no click at once).
      await page.mouse.move(0, 0);
      await page.getByRole('button', { name: 'Skicka', exact: true }).click();
      await waitToast(page, 'Mejlet har skickats.', 30000);
      const fwd = readMessage((await smtp.waitFor(sent + 2))[sent + 1].file);
      assert.ok(leaves(fwd).some((p) => p.filename === 'karta.txt' && Buffer.from(p.data, 'base64').toString().startsWith('norr')));

      // What the page writes, the back end reads to the same people: the envelope of a send
      // (strict parsing), and a saved draft read back as text (lenient parsing and its writer).
      const texts = ['"Ek, Anna" <anna@example.se>; Örjan Åström <orjan@exempel.se>, bo@example.se.',
        'Anna "Bo" Ek <abe@example.se>\nmailto:cd@example.se; "Åsa; Öberg" <asa@example.se>'];
      for (const [i, text] of texts.entries()) {
        const joined = await page.evaluate((t) => joinRecipients(parseRecipients(t)), text);
        const parsed = await page.evaluate((t) => JSON.parse(JSON.stringify(parseRecipients(t))), joined);
        assert.deepEqual(parsed.map((r) => r.addr), await page.evaluate((t) => parseRecipients(t).map((r) => r.addr), text));
        const compose = { account: 'alice@example.test', to: joined, cc: '', subject: `Rundtur ${i}`, body: 'x', body_html: null,
          attachments: [], reply_to: null, forward_of: null, forward_attachments: [], draft_uid: null };
        const before = smtp.deliveries().length;
        await harness.request('send_email', { compose });
        const d = (await smtp.waitFor(before + 1))[before];
        assert.deepEqual(d.meta.rcpt_to, parsed.map((r) => r.addr), text);
        assert.deepEqual(readMessage(d.file).addresses.To, parsed.map((r) => [r.name, r.addr]), text);
        await harness.request('save_draft', { compose });
        const uid = await waitForDraft(dovecot, 'alice', `Rundtur ${i}`);
        const back = await harness.request('draft_to_compose', { account: 'alice@example.test', uid });
        assert.deepEqual(await page.evaluate((t) => JSON.parse(JSON.stringify(parseRecipients(t))), back.to), parsed, back.to);
      }
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('leaving saves a draft that opens as the same mail; discarding and its undo', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE] });
    const { bridge, page, harness } = run;
    try {
      await startDone(bridge, page);
      pickAnswers(bridge, harness, [path.join(files, 'Inköpslista.txt')]);
      await newMail(page);
      await toInput(page).fill('Gunnar <gunnar@example.se>, fel@adress');
      await page.keyboard.press('Tab');
      await page.fill('input[aria-label="Ämne"]', 'Utkast att fortsätta');
      await page.evaluate(() => focusStart());
      await page.getByRole('button', { name: 'Fet', exact: true }).click();
      await page.keyboard.type('Viktigt');
      await page.getByRole('button', { name: 'Bifoga bild eller fil' }).click();
      await page.locator('.chip').waitFor();
      // A red pill stops sending with the sentence under "Till".
      await page.getByRole('button', { name: 'Skicka', exact: true }).click();
      assert.equal(await page.$eval('.field.invalid .field-error', (e) => e.textContent),
        'Adressen ”fel@adress” ser inte ut som en riktig e-postadress. Klicka på den röda rutan för att rätta den.');
      assert.equal(bridge.count('send_email'), 0);
      // Clicking the red pill puts it back into the box to be mended.
      await page.locator('.pill.invalid .pill-text').click();
      assert.equal(await toInput(page).inputValue(), 'fel@adress');
      await toInput(page).fill('ratt@adress.se');
      await page.keyboard.press('Enter');
      assert.deepEqual((await pills(page)).map((p) => p.invalid), [false, false]);
      const before = await composeState(page);

      await page.getByRole('button', { name: 'Avbryt', exact: true }).click();
      await waitToast(page, 'Mejlet sparades bland Utkast. Du hittar det där när du vill skriva vidare.');
      assert.equal(await stored(page), null);
      assert.equal(await stored(page, 'ormel.compose.unsaved'), null);
      const uid = await waitForDraft(dovecot, 'alice', 'Utkast att fortsätta');
      // The reading view opens a draft so: draft_to_compose, its files through files_info.
      const back = await harness.request('draft_to_compose', { account: 'alice@example.test', uid });
      const info = await harness.request('files_info', { paths: back.attachments });
      await page.evaluate(([b, f]) => openCompose({ ...b, attachments: f, forward_atts: [] }, 'Utkast'), [back, info]);
      const c = await composeState(page);
      assert.equal(c.draft_uid, uid);
      assert.deepEqual(c.toList, before.toList);
      assert.equal(c.subject, before.subject);
      assert.equal(c.body_html, before.body_html);
      assert.deepEqual(c.attachments.map((a) => [a.name, a.size]), [['Inköpslista.txt', 13]]);
      assert.ok(await page.$eval('.editor', (e) => e.innerHTML.startsWith('<b>Viktigt</b><br><br>Hälsningar')));

      // Leaving an opened draft without a change saves nothing.
      const saves = bridge.count('save_draft');
      await page.getByRole('button', { name: 'Avbryt', exact: true }).click();
      assert.equal(bridge.count('save_draft'), saves);

      // Discarding the draft moves it to the trash; "Ångra" brings it back.
      await page.evaluate(([b, f]) => openCompose({ ...b, attachments: f, forward_atts: [] }, 'Utkast'), [back, info]);
      await page.getByRole('button', { name: 'Släng utkastet' }).click();
      await waitToast(page, 'Utkastet flyttades till papperskorgen.');
      assert.equal(await page.$('.compose'), null);
      await page.locator('.toast', { hasText: 'Utkastet flyttades' }).locator('.undo').click();
      await page.locator('.compose').waitFor();
      assert.equal((await composeState(page)).draft_uid, uid);
      assert.equal((await composeState(page)).dirty, true);

      // A new mail thrown away and taken back with everything typed.
      await page.evaluate(() => openCompose({ account: S.account, to: 'x@y.se', subject: 'Bort' }, 'Nytt mejl'));
      await page.fill('input[aria-label="Ämne"]', 'Bort med det');
      const thrown = await composeState(page);
      await page.getByRole('button', { name: 'Släng', exact: true }).click();
      await waitToast(page, 'Mejlet slängdes.');
      assert.equal(await stored(page), null);
      await page.locator('.toast', { hasText: 'Mejlet slängdes.' }).locator('.undo').click();
      await page.locator('.compose').waitFor();
      assert.deepEqual(await composeState(page), thrown);
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('the local copy survives a reload; a draft that fails or answers late never costs a mail', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE] });
    const { bridge, page } = run;
    try {
      await startDone(bridge, page);
      await newMail(page);
      await toInput(page).fill('ada@example.se,');
      await page.fill('input[aria-label="Ämne"]', 'Före omstart');
      await storedSubject(page, 'Före omstart');
      await page.reload();
      await waitToast(page, 'Här är mejlet du höll på att skriva förra gången.', 30000);
      let c = await composeState(page);
      assert.equal(c.subject, 'Före omstart');
      assert.deepEqual(c.toList.map((r) => r.addr), ['ada@example.se']);

      // A late success of mail A's draft leaves mail B's copy alone.
      const held = bridge.hold('save_draft');
      await page.getByRole('button', { name: 'Avbryt', exact: true }).click();
      await held.arrived;
      await newMail(page);
      await page.fill('input[aria-label="Ämne"]', 'Mejl B');
      await storedSubject(page, 'Mejl B');
      held.release();
      await waitToast(page, 'Mejlet sparades bland Utkast.');
      assert.equal(JSON.parse(await stored(page)).subject, 'Mejl B');
      assert.equal(await stored(page, 'ormel.compose.unsaved'), null);

      // B's draft fails while C is written: B is kept apart, C keeps the slot.
      let fail;
      bridge.answer('save_draft', () => new Promise((r) => {
        fail = () => r({ err: { kind: 'offline', message: 'Det går inte att nå e-postservern just nu.' } });
      }), { once: true });
      await page.getByRole('button', { name: 'Avbryt', exact: true }).click();
      await bridge.waitForCall('save_draft', bridge.count('save_draft') - 1);
      await newMail(page);
      await page.fill('input[aria-label="Ämne"]', 'Mejl C');
      await storedSubject(page, 'Mejl C');
      fail();
      await waitToast(page, 'Mejlet kunde inte sparas på servern just nu. Det finns kvar på datorn och öppnas nästa gång du startar programmet.');
      assert.equal(JSON.parse(await stored(page)).subject, 'Mejl C');
      assert.deepEqual(JSON.parse(await stored(page, 'ormel.compose.unsaved')).map((t) => JSON.parse(t).subject), ['Mejl B']);

      // The next start opens C and saves B as a draft.
      await page.reload();
      await waitToast(page, 'Här är mejlet du höll på att skriva förra gången.', 30000);
      assert.equal((await composeState(page)).subject, 'Mejl C');
      await waitForDraft(dovecot, 'alice', 'Mejl B');
      await page.waitForFunction(() => localStorage.getItem('ormel.compose.unsaved') === null);

      // C fails too, with no view after it: the next start opens C from the kept mails.
      bridge.answer('save_draft', () => ({ err: { kind: 'offline', message: 'Det går inte att nå e-postservern just nu.' } }), { once: true });
      await page.getByRole('button', { name: 'Avbryt', exact: true }).click();
      await waitToast(page, 'Mejlet kunde inte sparas på servern just nu.');
      assert.equal(await stored(page), null);
      await page.reload();
      await waitToast(page, 'Här är mejlet du höll på att skriva förra gången.', 30000);
      c = await composeState(page);
      assert.equal(c.subject, 'Mejl C');
      assert.equal(c.dirty, true);
      assert.equal(await stored(page, 'ormel.compose.unsaved'), null);
      assert.equal(JSON.parse(await stored(page)).subject, 'Mejl C');

      // A draft the back end refuses for what it is says so in the back end's own words, and
      // the mail is kept on the computer.
      const tooLarge = 'Utkastet är för stort för att sparas på servern (bilagorna får vara högst 92 MB tillsammans). Mejlet finns kvar på datorn.';
      bridge.answer('save_draft', () => ({ err: { kind: 'input', message: tooLarge } }), { once: true });
      await page.getByRole('button', { name: 'Avbryt', exact: true }).click();
      await waitToast(page, tooLarge);
      assert.equal(await page.locator('#toasts .toast:has-text("Mejlet kunde inte sparas på servern just nu.")').count(), 0);
      assert.deepEqual(JSON.parse(await stored(page, 'ormel.compose.unsaved')).map((t) => JSON.parse(t).subject), ['Mejl C']);
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('send failures: too large attachments as a toast, a refused recipient said once, a refused login ends the spinner', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE, CARL] });
    const { bridge, page, harness } = run;
    try {
      await startDone(bridge, page);
      // "tillsammans" is no word about the recipients: a toast, nothing under "Till".
      pickAnswers(bridge, harness, [path.join(files, 'stor.bin')]);
      await newMail(page);
      await toInput(page).fill('bo@example.se,');
      await page.getByRole('button', { name: 'Bifoga bild eller fil' }).click();
      await page.locator('.chip').waitFor();
      await page.getByRole('button', { name: 'Skicka', exact: true }).click();
      await waitToast(page, 'Bilagorna är för stora för att skickas (högst 24 MB tillsammans).');
      assert.equal(await page.$('.field-error'), null);
      assert.equal(await page.$('.field.invalid'), null);
      await page.locator('.chip .pill-x').click();

      // A permanent refusal: the back end's sentence is not repeated.
      await toInput(page).fill('bad@example.se,');
      await page.getByRole('button', { name: 'Skicka', exact: true }).click();
      await waitToast(page, 'Mejlet kunde inte skickas.', 30000);
      const failed = (await toastTexts(page)).find((t) => t.startsWith('Mejlet kunde inte skickas.'));
      assert.equal(failed.split('Mejlet kunde inte skickas.').length, 2, failed);

      // carl's SMTP login is refused. The first refusal comes with "send-failed"; a mail sent
      // while that refusal is recent goes to "password" without one, and its spinner must
      // close when the outbox shows it.
      const sendAsCarl = async (subject) => {
        await page.evaluate((sub) => openCompose({ account: 'carl@example.test', to: 'bo@example.se', subject: sub, dirty: true }, 'Nytt mejl'), subject);
        await page.$$eval('#toasts .toast .close', (els) => els.forEach((e) => e.click()));
        const at = Date.now();
        // The pointer comes onto "Skicka" (drawn anew where it rested).
        await page.mouse.move(0, 0);
        await page.getByRole('button', { name: 'Skicka', exact: true }).click();
        return at;
      };
      await sendAsCarl('Från Carl');
      await page.locator('.outbox-item', { hasText: 'Väntar på nytt lösenord' }).first().waitFor({ timeout: 30000 });
      const failedBefore = harness.events.filter((e) => e.name === 'send-failed').length;
      const sentAt = await sendAsCarl('Från Carl igen');
      await page.waitForFunction(() => document.querySelectorAll('.outbox-item.error').length === 2, null, { timeout: 30000 });
      // Past the undo window, the spinner has had its turn.
      await sleep(Math.max(0, sentAt + 6500 - Date.now()));
      assert.equal(harness.events.filter((e) => e.name === 'send-failed').length, failedBefore, 'no send-failed for the second mail');
      await page.waitForFunction(() => !Array.from(document.querySelectorAll('#toasts .text')).some((e) => e.textContent === 'Skickar mejlet…'),
        null, { timeout: 10000 });
      assert.equal(await page.evaluate(() => S.sendToasts.size), 0);
    } finally {
      await run.stop();
    }
  });

  test('a mail whose end the server has not confirmed: after about a minute the toast says so plainly', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE] });
    const { bridge, page } = run;
    try {
      await startDone(bridge, page);
      // The server has the whole mail and its reply is awaited ('delivering'): only the page's
      // time moves on here.
      const row = { id: 4242, account: 'alice@example.test', subject: 'Väntar på svar', status: 'delivering', error: '', send_after: 0 };
      bridge.answer('send_email', () => ({ ok: row.id }), { once: true });
      bridge.answer('outbox_list', () => ({ ok: [row] }));
      await page.clock.install();
      await newMail(page);
      await toInput(page).fill('bo@example.se,');
      await page.getByRole('button', { name: 'Skicka', exact: true }).click();
      await waitToast(page, 'Mejlet skickas om några sekunder…');
      await page.clock.runFor(5000);
      await waitToast(page, 'Skickar mejlet…');
      const unconfirmed = 'E-postservern har inte bekräftat ännu att den har fått mejlet. Ormel väntar på svar…';
      await page.clock.runFor(55000);
      assert.equal(await page.locator('#toasts .toast .text', { hasText: unconfirmed }).count(), 0);
      await page.clock.runFor(6000);
      await waitToast(page, unconfirmed);
      assert.equal(await page.locator('#toasts .toast .text', { hasText: 'Skickar mejlet…' }).count(), 0);
      await bridge.screenshot('send-unconfirmed');
      // The reply came: the toast goes with the row.
      bridge.answer('outbox_list', () => ({ ok: [] }));
      await bridge.deliver('outbox', null);
      await page.locator('#toasts .toast .text', { hasText: unconfirmed }).waitFor({ state: 'detached' });
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('a mail in doubt: its reason and two choices in sight, sent again only on the user\'s word', async () => {
    // A small window and the largest text: the outbox lies below the folders.
    const run = await startPage(browser, dovecot, { accounts: [ALICE], viewport: { width: 1000, height: 620 }, storage: { 'ormel.font': '5' } });
    const { bridge, page, harness } = run;
    try {
      await startDone(bridge, page);
      // Rows as a start leaves them after a process ended while the server took the end.
      const db = path.join(run.dataDir, 'ormel.db');
      const reason = 'Det är oklart om mejlet kom fram: Ormel stängdes medan e-postservern tog emot det. ' +
        'Skickar du det igen kan mottagaren få det två gånger.';
      const unsure = (subject) => {
        const raw = Buffer.from(message({ from: 'Alice <alice@example.test>', to: 'bo@example.se', subject })).toString('hex');
        const compose = JSON.stringify({ account: 'alice@example.test', to: 'Bo <bo@example.se>', cc: '', subject, body: 'Hej!' });
        storeProbe(db, 'add-outbox-row', 'alice@example.test', raw, 'alice@example.test', 'bo@example.se', compose,
          subject, '9223372036854775807', 'unsure', reason);
      };
      const row = (subject) => page.locator('#outbox .outbox-item', { hasText: subject });
      const until = (check, what) => wakeUntil(harness, check, what);
      const deliveredWith = (subject) => smtp.deliveries().filter((d) => d.data.includes(subject)).length;

      unsure('Kanske framme');
      await bridge.deliver('outbox', null);
      await row('Kanske framme').waitFor();
      assert.equal(await row('Kanske framme').locator('strong').textContent(), 'Oklart om det kom fram: ');
      assert.ok((await row('Kanske framme').textContent()).includes(reason));
      // Each choice names what it does.
      assert.deepEqual(await row('Kanske framme').locator('button').allTextContents(),
        ['Skicka igen ändå', 'Räkna som skickat']);
      // Its title and its choices brought into sight above the sidebar's foot, as drawn.
      await page.waitForFunction(() => {
        const item = document.querySelector('#outbox .outbox-item');
        const foot = document.querySelector('.sidebar-bottom').getBoundingClientRect().top;
        const top = item.getBoundingClientRect().top;
        const choices = item.querySelector('.row').getBoundingClientRect();
        const within = Array.from(item.querySelectorAll('button'))
          .every((b) => b.getBoundingClientRect().right <= item.getBoundingClientRect().right);
        return top >= 0 && choices.height > 0 && choices.bottom <= foot && within;
      });
      await bridge.screenshot('outbox-in-doubt');
      // Not sent by itself: the worker's passes (each 700 ms) leave it for the user. Nor does
      // the list's redraw (each 2 s) take the keyboard's focus from its button meanwhile.
      await row('Kanske framme').locator('button', { hasText: 'Skicka igen ändå' }).focus();
      await sleep(2500);
      assert.equal(deliveredWith('Kanske framme'), 0);
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Skicka igen ändå');

      await row('Kanske framme').locator('button', { hasText: 'Skicka igen ändå' }).click();
      await waitToast(page, 'Mejlet skickas igen.');
      await until(async () => deliveredWith('Kanske framme') === 1, 'the mail sent again');
      await row('Kanske framme').waitFor({ state: 'detached' });

      // "It arrived": off the list, a copy in Sent, nothing sent, and a word that it is done.
      unsure('Redan framme');
      await bridge.deliver('outbox', null);
      await row('Redan framme').locator('button', { hasText: 'Räkna som skickat' }).click();
      await waitToast(page, 'Klart: mejlet räknas som skickat och sparas i Skickat.');
      await row('Redan framme').waitFor({ state: 'detached' });
      await until(async () => dovecot.doveadm(['search', '-u', 'alice', 'mailbox', 'Sent', 'subject', 'Redan framme']).trim() !== '',
        'the copy in Sent');
      assert.equal(deliveredWith('Redan framme'), 0);
      assert.deepEqual(await harness.request('outbox_list'), []);

      // A delivered mail whose copy the server refused: said until the user has read it.
      const refused = 'Mejlet ”Utan kopia” har skickats och kommit iväg, men Ormel kunde inte spara någon kopia av det i mappen Skickat.';
      const raw = Buffer.from(message({ from: 'Alice <alice@example.test>', to: 'bo@example.se', subject: 'Utan kopia' })).toString('hex');
      storeProbe(db, 'add-outbox-row', 'alice@example.test', raw, 'alice@example.test', 'bo@example.se', '{}',
        'Utan kopia', '9223372036854775807', 'unfiled', refused);
      await bridge.deliver('outbox', null);
      await row('Utan kopia').waitFor();
      assert.equal(await row('Utan kopia').locator('strong').textContent(), 'Utan kopia i Skickat: ');
      assert.ok((await row('Utan kopia').textContent()).includes(refused));
      await row('Utan kopia').locator('button', { hasText: 'OK' }).click();
      await row('Utan kopia').waitFor({ state: 'detached' });
      assert.deepEqual(await harness.request('outbox_list'), []);
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('the banner and the toasts agree: only the IMAP server down, then both servers down and back', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE] });
    const { bridge, page, harness } = run;
    const mail = (subject) => ({ compose: { account: 'alice@example.test', to: 'bo@example.se', subject, body: 'Hej!' } });
    const banner = () => page.isVisible('#offline-banner');
    const back = 'Internetanslutningen fungerar igen.';
    // Every toast the page shows, in order, also those gone by the time of a check.
    const shownToasts = () => page.evaluate(() => window.shownToasts.slice());
    const until = (check, what) => wakeUntil(harness, check, what, { detail: shownToasts });
    let smtpDown = false;
    try {
      await startDone(bridge, page);
      await page.evaluate(() => {
        window.shownToasts = [];
        const shown = toast;
        toast = (text, opts) => { window.shownToasts.push(text); return shown(text, opts); };
      });

      // Live sessions would outlast the server for a while: dropped, they find it gone at once.
      dovecot.kick('alice');
      await dovecot.stop();
      try {
        await until(banner, 'the offline banner');
        // The SMTP server works: the mail goes, and nothing claims the connection is back.
        const before = smtp.deliveries().length;
        await harness.request('send_email', mail('Bara utgående'));
        await until(async () => (await shownToasts()).includes('Mejlet har skickats.'), 'the sent toast');
        assert.equal(smtp.deliveries().length, before + 1);
        await sleep(1500); // waits out a wrong "back" toast or a banner that goes, which must not come
        assert.equal(await banner(), true);
        assert.equal(await page.evaluate(() => S.online), false);
        assert.deepEqual((await shownToasts()).filter((t) => t === back), []);

        // Both down: the mail waits, the notice and the banner say the same.
        await smtp.stop();
        smtpDown = true;
        await harness.request('send_email', mail('Båda nere'));
        await until(async () => (await shownToasts()).some((t) => t.startsWith('Ingen internetanslutning just nu.')), 'the offline notice');
        assert.equal(await banner(), true);
        await bridge.screenshot('both-servers-down');
      } finally {
        await dovecot.start();
        if (smtpDown) await smtp.start();
      }
      // Both back: the banner goes with one "back" toast, and the waiting mail is sent.
      const sentBefore = (await shownToasts()).filter((t) => t === 'Mejlet har skickats.').length;
      await until(async () => !(await banner()) && (await shownToasts()).filter((t) => t === 'Mejlet har skickats.').length > sentBefore,
        'the banner to go and the waiting mail to be sent');
      assert.equal(await page.evaluate(() => S.online), true);
      assert.deepEqual((await shownToasts()).filter((t) => t === back), [back]);
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('with the computer on a network, an unreachable server is named, not the internet; SMTP alone never moves the banner', async () => {
    // GIO's base monitor counts the network as up (the test namespace has no route out).
    const run = await startPage(browser, dovecot, { accounts: [ALICE], env: { GIO_USE_NETWORK_MONITOR: 'base' } });
    const { bridge, page, harness } = run;
    const mail = (subject) => ({ compose: { account: 'alice@example.test', to: 'bo@example.se', subject, body: 'Hej!' } });
    const banner = () => page.isVisible('#offline-banner');
    const serverDown = 'Det går inte att nå e-postservern just nu.';
    const shownToasts = () => page.evaluate(() => window.shownToasts.slice());
    const sentCount = async () => (await shownToasts()).filter((t) => t === 'Mejlet har skickats.').length;
    const until = (check, what) => wakeUntil(harness, check, what, { detail: shownToasts });
    // A full round of the back end's own sync has run since now: the online state it sets
    // has reached the page.
    const aRound = async () => {
      const before = harness.events.length;
      await harness.request('refresh', { account: 'alice@example.test', folder: 'inbox' }).catch(() => {});
      await harness.request('wake_sync');
      return before;
    };
    let smtpDown = false;
    let imapDown = false;
    try {
      await startDone(bridge, page);
      assert.equal(await harness.request('network_available'), true);
      await page.evaluate(() => {
        window.shownToasts = [];
        const shown = toast;
        toast = (text, opts) => { window.shownToasts.push(text); return shown(text, opts); };
      });

      // SMTP down only: the mail waits in the outbox and says so; the banner stays away.
      await smtp.stop();
      smtpDown = true;
      await harness.request('send_email', mail('Bara SMTP nere'));
      await until(async () => (await shownToasts()).some((t) => t.startsWith(serverDown)), 'the notice that the mail waits');
      await page.locator('#outbox .outbox-item', { hasText: 'Väntar på e-postservern: ”Bara SMTP nere”' }).waitFor();
      await aRound();
      assert.equal(await banner(), false);
      assert.equal(await page.evaluate(() => S.online), true);
      assert.deepEqual(harness.events.filter((e) => e.name === 'net'), []);

      // Both down: the banner names the server, as the notice did.
      dovecot.kick('alice');
      await dovecot.stop();
      imapDown = true;
      await until(banner, 'the banner');
      assert.match(await page.textContent('#offline-banner'), /^Det går inte att nå e-postservern just nu\./);
      await bridge.screenshot('server-unreachable-banner');

      // IMAP down only: the waiting mail goes once SMTP is back (asked again at once); the banner stays.
      await smtp.start();
      smtpDown = false;
      const sent = await sentCount();
      await harness.request('retry_send', { id: (await harness.request('outbox_list'))[0].id });
      await until(async () => (await sentCount()) > sent, 'the waiting mail to be sent');
      await aRound();
      assert.equal(await banner(), true);

      // Both back: the banner goes with one toast that names the server again.
      await dovecot.start();
      imapDown = false;
      await until(async () => !(await banner()), 'the banner to go');
      await page.locator('#toasts .toast.success', { hasText: 'E-postservern går att nå igen.' }).waitFor();
      // No toast ever spoke of the internet.
      assert.deepEqual((await shownToasts()).filter((t) => /internet/i.test(t)), []);
      assert.deepEqual(harness.events.filter((e) => e.name === 'net').map((e) => e.payload), [false, true]);
      assert.deepEqual(bridge.errors, []);
    } finally {
      if (imapDown) await dovecot.start();
      if (smtpDown) await smtp.start();
      await run.stop();
    }
  });

  test('screenshots of the compose view: two window sizes, default and largest text', async () => {
    for (const viewport of SIZES) {
      for (const font of ['1', '5']) {
        const run = await startPage(browser, dovecot, { accounts: [ALICE, CARL], viewport, storage: { 'ormel.font': font } });
        const { bridge, page } = run;
        try {
          await startDone(bridge, page);
          await page.evaluate(() => openCompose({
            account: 'alice@example.test', to: 'Anna Berg <anna@example.se>, "Ek, Gunnar" <gunnar@example.se>, fel@adress',
            cc: 'bo@example.se', subject: 'Bilder från sommaren',
            body_html: 'Hej Anna!<div><br></div><div>Här kommer <b>bilderna</b> från <font size="5">sommaren</font>.</div><div><br></div><div>Hälsningar</div><div>Alice</div>',
            attachments: [{ path: '/tmp/a.jpg', name: 'Stranden vid Höganäs.jpg', size: 2400000 }, { path: '/tmp/b.pdf', name: 'Karta.pdf', size: 48000 }],
          }, 'Nytt mejl', 'to'));
          await page.locator('.compose').waitFor();
          // The view gives the focus to "Till" in its first frame.
          await page.waitForFunction(() => document.activeElement === document.querySelector('input[aria-label="Till"]'));
          const name = `compose-${viewport.width}x${viewport.height}-font${font}`;
          await bridge.screenshot(name);
          // The message field given the focus comes out from under the send buttons: its first
          // lines, where the caret is, show above them.
          const hidden = await page.evaluate(() => {
            const field = document.querySelector('.compose .editor');
            field.focus();
            const r = field.getBoundingClientRect();
            const lines = 3 * parseFloat(getComputedStyle(field).lineHeight);
            const pane = document.querySelector('#main-pane').getBoundingClientRect();
            const bar = document.querySelector('.compose-actions').getBoundingClientRect();
            return r.top < pane.top - 0.5 || r.top + lines > bar.top + 0.5 ? `field from ${r.top}, bar from ${bar.top}` : '';
          });
          assert.equal(hidden, '', name);
          // Lines typed at the end of the mail: the last one, where the caret is, stays above them.
          await page.keyboard.press('Control+End');
          for (const line of ['Vi ses på torsdag.', 'Hälsningar', 'Alice']) {
            await page.keyboard.press('Enter');
            await page.keyboard.type(line);
          }
          const under = await page.evaluate(() => {
            const last = document.querySelector('.compose .editor').lastElementChild.getBoundingClientRect();
            const bar = document.querySelector('.compose-actions').getBoundingClientRect();
            return last.bottom > bar.top + 0.5 ? `last line ${last.top}–${last.bottom}, bar from ${bar.top}` : '';
          });
          assert.equal(under, '', name);
          await page.evaluate(() => { document.querySelector('#main-pane').scrollTop = 1e6; });
          const problems = await page.evaluate(() => {
            const out = [];
            const pane = document.querySelector('#main-pane').getBoundingClientRect();
            for (const el of document.querySelectorAll('.compose .btn, .compose .fmt-btn, .compose .pill, .compose .chip, .compose label')) {
              const r = el.getBoundingClientRect();
              if (r.right > pane.right + 0.5 || r.left < pane.left - 0.5) out.push('sticks out: ' + el.textContent.trim());
              if (el.classList.contains('btn') && el.scrollWidth > el.clientWidth + 1) out.push('text cut: ' + el.textContent.trim());
            }
            if (document.documentElement.scrollWidth > window.innerWidth) out.push('the page scrolls sideways');
            const actions = document.querySelector('.compose-actions').getBoundingClientRect();
            if (actions.bottom > window.innerHeight + 0.5) out.push('the actions are out of view');
            return out;
          });
          assert.deepEqual(problems, [], name);
          await bridge.screenshot(name + '-end');
        } finally {
          await run.stop();
        }
      }
    }
  });
});

'use strict';
// The lists and the reading view against the real back end and a real Dovecot: accounts and
// folders, counters, rows, refresh, older mail, local then server search; opening, drafts,
// attachments, printing, delete and move with undo; the mail body's safety (a table of
// hostile bodies), the link check, the action menu, and a large newsletter's frame time.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser, ORIGIN } = require('./lib/bridge');
const { Dovecot, message } = require('./lib/dovecot');
const { account, startPage, startDone, wakeUntil } = require('./lib/setup');
const HOSTILE = require('./hostile-mail/cases');
const { png } = require('./lib/newsletter');
const { ALICE, BOB, now, shown, skip, sleep, texts } = require('./lib/common');

const SIZES = [{ width: 1320, height: 860 }, { width: 1000, height: 620 }];
const MAIL_UID = 65534;

async function until(check, what, timeout = 30000) {
  const deadline = Date.now() + timeout;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await sleep(200);
  }
}

const b64 = (buf) => buf.toString('base64').replace(/.{76}/g, '$&\r\n');
const hdrDate = (t) => new Date(t * 1000).toUTCString().replace('GMT', '+0000');

function mime({ from, to, cc, subject, date, parts, boundary = 'gr' + Math.random().toString(36).slice(2) }) {
  const head = [`From: ${from}`, `To: ${to}`, cc ? `Cc: ${cc}` : null, `Subject: =?UTF-8?B?${Buffer.from(subject).toString('base64')}?=`,
    `Date: ${hdrDate(date)}`, `Message-ID: <${Math.random().toString(36).slice(2)}@example.test>`, 'MIME-Version: 1.0'].filter(Boolean);
  if (parts.length === 1 && !parts[0].name) {
    return [...head, `Content-Type: ${parts[0].type}; charset=utf-8`, 'Content-Transfer-Encoding: base64', '',
      b64(Buffer.from(parts[0].body))].join('\r\n');
  }
  const body = parts.map((p) => [`--${boundary}`,
    `Content-Type: ${p.type}${p.name ? `; name="${p.name}"` : '; charset=utf-8'}`, 'Content-Transfer-Encoding: base64',
    p.name ? `Content-Disposition: attachment; filename="${p.name}"` : null, '',
    b64(Buffer.isBuffer(p.body) ? p.body : Buffer.from(p.body))].filter((l) => l !== null).join('\r\n'));
  return [...head, `Content-Type: multipart/mixed; boundary="${boundary}"`, '', ...body, `--${boundary}--`, ''].join('\r\n');
}

const NEWSLETTER = `<!DOCTYPE html><html><head><style>
  .card { border: 1px solid #e0d6c8; border-radius: 10px; padding: 16px; margin: 12px 0; }
  h1 { font-family: Georgia, serif; color: #2f5d4e; font-size: 26px; }
  .btn { display: inline-block; background: #2f6f5e; color: #fff; padding: 10px 18px; border-radius: 8px; text-decoration: none; }
</style></head><body style="font-family: Arial, sans-serif; font-size: 15px; color: #333">
<table width="600" cellpadding="0" cellspacing="0"><tr><td>
<h1>Trädgårdsföreningen – juni</h1>
<img src="http://bilder.example/sommar.png" width="600" height="240" alt="Sommaräng">
<div class="card"><h2>Växtbytardag på lördag</h2><p>Ta med sticklingar och frön. Vi bjuder på kaffe och kanelbullar i paviljongen.</p>
<a class="btn" href="https://www.tradgard.example/vaxtbyte">Läs mer</a></div>
<div class="card"><h2>Ny kurs: odla i pallkrage</h2><p>Fyra kvällar i augusti. Anmälan senast den 30 juni.</p>
<p><a href="https://www.tradgard.example/kurser">www.tradgard.example/kurser</a></p></div>
<p style="font-size:12px;color:#888">Du får det här brevet eftersom du är medlem. <a href="mailto:info@tradgard.example?subject=Avregistrera">Avregistrera</a></p>
</td></tr></table></body></html>`;

describe('lists and the reading view against the real back end', { skip }, () => {
  let browser;
  let dovecot;
  const t0 = now();
  const SUMMER = png(600, 240);
  const remote = { 'http://bilder.example/sommar.png': { type: 'image/png', body: SUMMER } };

  // Messages written straight into a maildir folder, newest last, each with its own arrival time.
  function fillMaildir(user, mailbox, count, subject, first) {
    dovecot.createMailbox(user, mailbox);
    const dir = path.join(dovecot.home(user), 'Maildir', '.' + mailbox, 'new');
    fs.mkdirSync(dir, { recursive: true });
    for (let i = 1; i <= count; i++) {
      const date = t0 - 100 * 86400 + i * 600;
      const file = path.join(dir, `${date}.M${i}P1.ormel`);
      fs.writeFileSync(file, message({ from: `Avsändare ${i} <a${i}@example.test>`, subject: i === 1 ? first : `${subject} ${i}`, date }));
      fs.utimesSync(file, date, date);
      fs.chownSync(file, MAIL_UID, MAIL_UID);
    }
    for (const d of [dir, path.dirname(dir)]) fs.chownSync(d, MAIL_UID, MAIL_UID);
  }

  before(async () => {
    browser = await launchBrowser();
    dovecot = new Dovecot();
    await dovecot.start();
    const save = (user, box, m) => dovecot.save(user, box, m);
    save('alice', 'INBOX', message({ from: 'Anna Berg <anna@example.test>', subject: '', date: t0 - 7200, body: 'Utan ämne.\r\n' }));
    save('alice', 'INBOX', mime({
      from: 'Gustav Lind <gustav@example.test>', to: 'alice@example.test', subject: 'Bilder och protokoll', date: t0 - 5400,
      parts: [{ type: 'text/plain', body: 'Hej Alice!\n\nHär kommer bilden från utflykten och protokollet från mötet.\n\nHälsningar\nGustav' },
        { type: 'image/png', name: 'utflykt.png', body: png(480, 300) },
        { type: 'application/pdf', name: 'protokoll.pdf', body: Buffer.from('%PDF-1.4\n% ormel test\n') },
        { type: 'application/octet-stream', name: 'faktura.exe', body: Buffer.from('MZ not a program') }],
    }));
    save('alice', 'INBOX', mime({
      from: 'Trädgårdsföreningen <nyhetsbrev@tradgard.example>', to: 'alice@example.test', subject: 'Nyhetsbrev juni: växtbytardag',
      date: t0 - 3600, parts: [{ type: 'text/html', body: NEWSLETTER }],
    }));
    save('alice', 'INBOX', mime({
      from: 'Berit Ek <berit@example.test>', to: 'Alice <alice@example.test>', cc: 'Bob <bob@example.test>',
      subject: 'Kaffe på torsdag?', date: t0 - 600,
      parts: [{ type: 'text/plain', body: 'Hej!\n\nSka vi ses på kaffe på torsdag klockan tre? Bob kommer också.\n' +
        'Kaféet har en sida: https://www.kafe.example/meny. Säg till om det passar.\n\n/Berit' }],
    }));
    save('alice', 'Sent', message({ from: 'alice@example.test', to: 'Berit Ek <berit@example.test>', subject: 'Svar om kaffet', date: t0 - 300 }));
    save('alice', 'Drafts', message({ from: 'alice@example.test', to: 'Gustav Lind <gustav@example.test>', subject: 'Halvfärdigt brev', date: t0 - 200, body: 'Hej Gustav, jag tänkte\r\n' }));
    save('bob', 'INBOX', message({ from: 'Carl <carl@example.test>', to: 'bob@example.test', subject: 'Till Bob', date: t0 - 100 }));
    fillMaildir('alice', 'Arkiv', 230, 'Arkivbrev', 'Gammal skatt');
    dovecot.createMailbox('alice', 'Zoo');
    dovecot.createMailbox('alice', 'Ärenden');
  });

  after(async () => {
    if (browser) await browser.close();
    if (dovecot) await dovecot.dispose();
  });

  const flags = (user, box, subject) => dovecot.doveadm(['fetch', '-u', user, 'flags', 'mailbox', box, 'subject', subject]);
  const found = (user, box, subject) => dovecot.doveadm(['search', '-u', user, 'mailbox', box, 'subject', subject]).trim() !== '';

  async function ownFolders(run) {
    await wakeUntil(run.harness, shown(run.page, '#folders .folder:has-text("Ärenden")'), 'the own folders');
  }

  test('accounts, folders and counters; rows; refresh; older mail; local then server search', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE, BOB], remote });
    try {
      const { bridge, page, harness } = run;
      await startDone(bridge, page);
      await ownFolders(run);
      // Own folders in Swedish order, after the standard ones.
      assert.deepEqual(await texts(page, '#folders .folder .label'),
        ['Inkorg', 'Utkast', 'Skickat', 'Papperskorg', 'Skräppost', 'Arkiv', 'Zoo', 'Ärenden']);
      await page.waitForFunction(() => S.folderCounts.inbox === 4, null, { timeout: 30000 });
      // Rows: sender, "(inget ämne)", the clip of a mail with attachments, all unread.
      assert.deepEqual(await texts(page, '#list .msg-row .from'), ['Berit Ek', 'Trädgårdsföreningen', 'Gustav Lind', 'Anna Berg']);
      assert.deepEqual(await texts(page, '#list .msg-row .subject'),
        ['Kaffe på torsdag?', 'Nyhetsbrev juni: växtbytardag', 'Bilder och protokoll', '(inget ämne)']);
      assert.deepEqual(await page.$$eval('#list .msg-row', (rows) => rows.map((r) => !!r.querySelector('.att[title="Har bilagor"]'))),
        [false, false, true, false]);
      assert.equal(await page.textContent('#folders .folder.active .badge'), '4');
      // Two accounts: a button each with its own counter.
      // (Alice's counter takes in her own folders as the synchronisation brings them.)
      await page.waitForFunction(() => S.counts['bob@example.test'] === 1);
      const aliceCount = await page.evaluate(() => S.counts['alice@example.test']);
      assert.ok(aliceCount >= 4);
      assert.deepEqual(await texts(page, '#accounts .account .badge'), [String(aliceCount), '1']);

      // Sent names the recipient.
      await page.click('#folders .folder:has-text("Skickat")');
      await page.waitForFunction(() => S.folder === 'sent' && !S.listLoading && !S.syncing && S.messages.length === 1);
      assert.equal(await page.textContent('#list .msg-row .from'), 'Till: Berit Ek');
      assert.equal(await page.locator('#folders .folder:has-text("Skickat") .badge').count(), 0);

      // A click on the shown folder fetches new mail with the "Hämta nya" button busy.
      await page.click('#folders .folder:has-text("Inkorg")');
      await page.waitForFunction(() => S.folder === 'inbox' && !S.listLoading && !S.syncing);
      dovecot.save('alice', 'INBOX', message({ from: 'Nils Holm <nils@example.test>', subject: 'Helt ny', date: now() }));
      const refreshes = bridge.count('refresh');
      await page.click('#folders .folder:has-text("Inkorg")');
      await bridge.waitForCall('refresh', refreshes);
      await page.waitForSelector('#list .msg-row:has-text("Helt ny")');
      assert.match(await page.textContent('#list-status'), /^Uppdaterat kl\. \d\d:\d\d$/);
      await page.waitForFunction(() => S.folderCounts.inbox === 5);

      // Older mail in an own folder of 230: 200 at first, "Visa äldre mejl" brings the rest;
      // once the server has nothing older the button is gone for that folder.
      await page.click('#folders .folder:has-text("Arkiv")');
      await page.waitForFunction(() => S.folder === 'u:Arkiv' && !S.listLoading && !S.syncing && S.messages.length === 200, null, { timeout: 30000 });
      await page.waitForFunction(() => S.folderCounts['u:Arkiv'] === 200);
      assert.equal(await page.textContent('#folders .folder.active .badge'), '200');
      // Local search first: the oldest mail is not stored yet, so only the server finds it.
      const held = bridge.hold('search_server');
      const locals = bridge.count('search_local');
      await page.type('#search', 'Gam', { delay: 40 });
      await held.arrived;
      assert.equal(bridge.count('search_local'), locals + 1, 'one search for the three letters');
      assert.equal(bridge.calls.filter((c) => c.name === 'search_local').pop().args.q, 'Gam');
      assert.equal(await page.textContent('#list-status'), 'Söker även bland äldre mejl…');
      assert.equal(await page.textContent('#list'), 'Söker…');
      assert.equal(await page.isVisible('#search-clear'), true);
      held.release();
      await page.waitForFunction(() => !S.searchingServer && S.searchResults && S.searchResults.length === 1);
      assert.equal(await page.textContent('#list-status'), '1 träffar för ”Gam”');
      assert.deepEqual(await texts(page, '#list .msg-row .subject'), ['Gammal skatt']);
      assert.equal(await page.locator('#list .list-more').count(), 0);
      // A server answer for a text the user has changed since is dropped.
      const late = bridge.hold('search_server');
      await page.fill('#search', 'Arkivbrev 7');
      await late.arrived;
      await page.fill('#search', 'Arkivbrev 229');
      await page.waitForFunction(() => S.searchQ === 'Arkivbrev 229' && !S.searchingServer && S.searchResults, null, { timeout: 20000 });
      late.release();
      await bridge.settled();
      assert.deepEqual(await texts(page, '#list .msg-row .subject'), ['Arkivbrev 229']);
      assert.equal(await page.textContent('#list-status'), '1 träffar för ”Arkivbrev 229”');
      // Nothing found.
      await page.fill('#search', 'finns inte alls');
      await page.waitForSelector('#list .list-empty:has-text("Inga mejl hittades för ”finns inte alls”.")', { timeout: 20000 });
      // "Rensa" ends the search.
      await page.click('#search-clear');
      await page.waitForFunction(() => S.searchResults === null);
      assert.equal(await page.inputValue('#search'), '');
      assert.equal(await page.isHidden('#search-clear'), true);

      // (Clicked without scrolling there: scrolling to the list's end asks by itself.)
      const clickMore = () => page.evaluate(() => {
        const b = document.querySelector('#list .list-more .btn');
        if (b && b.textContent === 'Visa äldre mejl') b.click();
      });
      const loads = bridge.count('load_more');
      await clickMore();
      await bridge.waitForCall('load_more', loads);
      await page.waitForFunction(() => !S.loadingMore && S.messages.length === 230, null, { timeout: 30000 });
      assert.equal((await texts(page, '#list .msg-row .subject')).pop(), 'Gammal skatt');
      // The list kept its place near the end, so scrolling may already have asked again.
      await page.waitForFunction(() => S.noMore.has('alice@example.test|u:Arkiv') || document.querySelector('#list .list-more .btn'));
      await clickMore();
      await page.waitForFunction(() => S.noMore.has('alice@example.test|u:Arkiv'), null, { timeout: 30000 });
      // The list is drawn again once the folder's rows are read back after the last load.
      await page.waitForFunction(() => !S.loadingMore && !document.querySelector('#list .list-more'));
      // Scrolling to the end asks for nothing more now.
      const loadsNow = bridge.count('load_more');
      await page.evaluate(() => { const l = document.querySelector('#list'); l.scrollTop = l.scrollHeight; });
      await sleep(300); // waits out a load, which must not come
      assert.equal(bridge.count('load_more'), loadsNow);

      // Choosing the other account: its folders, its inbox, stored for the next start.
      await page.click('#accounts .account:has-text("Bob")');
      await page.waitForFunction(() => S.account === 'bob@example.test' && S.folder === 'inbox' && !S.listLoading && S.messages.length === 1);
      assert.equal(await page.evaluate(() => localStorage.getItem('ormel.account')), 'bob@example.test');
      assert.deepEqual(await texts(page, '#list .msg-row .subject'), ['Till Bob']);
      assert.equal(await page.locator('#folders .folders-heading').count(), 0);
      assert.deepEqual(bridge.errors, []);
      void harness;
    } finally {
      await run.stop();
    }
  });

  test('reading: opening marks read, the views, attachments, printing, a draft, delete and move with undo', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE], remote });
    try {
      const { bridge, page } = run;
      await startDone(bridge, page);
      await ownFolders(run);
      await page.waitForFunction(() => S.folderCounts.inbox > 0);
      const badge = Number(await page.textContent('#folders .folder.active .badge'));

      // An unread mail: read at once in the list and the counter, and on the server.
      const held = bridge.hold('open_message');
      await page.click('#list .msg-row:has-text("Kaffe på torsdag?")');
      await held.arrived;
      assert.equal(await page.locator('#list .msg-row.selected:not(.unread):has-text("Kaffe på torsdag?")').count(), 1);
      assert.equal(await page.textContent('#folders .folder.active .badge'), String(badge - 1));
      assert.match(await page.textContent('#main-pane'), /Hämtar mejlet…/);
      held.release();
      await page.waitForSelector('.reader .mail-body');
      await until(() => /\\Seen/.test(flags('alice', 'INBOX', 'Kaffe på torsdag?')), 'the seen flag on the server');
      assert.deepEqual(await texts(page, '.toolbar .btn'),
        ['Svara', 'Svara alla', 'Vidarebefordra', 'Skriv ut', 'Flytta till mapp', 'Ta bort']);
      assert.equal(await page.textContent('.reader h2.subject'), 'Kaffe på torsdag?');
      assert.deepEqual(await texts(page, '.reader .header .label'), ['Från:', 'Till:', 'Datum:']);
      assert.deepEqual(await texts(page, '.reader .header .person'), ['Berit Ek', 'Alice', 'Bob']);
      // Plain text: the address is a link without the full stop after it.
      const links = await page.$$eval('.mail-body', (els) => [...els[0].shadowRoot.querySelectorAll('a')].map((a) => a.getAttribute('href')));
      assert.deepEqual(links, ['https://www.kafe.example/meny']);
      // The person menu: write or copy.
      await page.click('.reader .header .person:has-text("Berit Ek")');
      assert.deepEqual(await texts(page, '#pop-menu .item'), ['Skriv ett mejl till Berit Ek', 'Kopiera adressen']);
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Skriv ett mejl till Berit Ek');
      await page.keyboard.press('ArrowDown');
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Kopiera adressen');
      await page.keyboard.press('ArrowDown');
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Skriv ett mejl till Berit Ek');
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('#pop-menu').count(), 0);
      for (const size of SIZES) {
        for (const font of ['1', '5']) await shot(run, `read-plain-${size.width}x${size.height}-${font === '1' ? 'default' : 'largest'}`, size, font);
      }

      // Printing asks the back end.
      const prints = bridge.count('print_page');
      await page.click('.toolbar .print-btn');
      await bridge.waitForCall('print_page', prints);
      await page.waitForFunction(() => !document.querySelector('.print-btn').classList.contains('busy'));

      // The newsletter with its remote picture.
      await page.click('#list .msg-row:has-text("Nyhetsbrev juni")');
      await page.waitForSelector('.reader .mail-body.html-mail');
      await page.waitForFunction(() => {
        const img = document.querySelector('.mail-body').shadowRoot.querySelector('.wrap').shadowRoot.querySelector('img');
        return img && img.complete && img.naturalWidth === 600;
      });
      assert.ok(bridge.requests.includes('http://bilder.example/sommar.png'));
      for (const size of SIZES) {
        for (const font of ['1', '5']) await shot(run, `read-newsletter-${size.width}x${size.height}-${font === '1' ? 'default' : 'largest'}`, size, font);
      }

      // Attachments: a picture with its preview, a file, and a refused program.
      await page.click('#list .msg-row:has-text("Bilder och protokoll")');
      await page.waitForSelector('.reader .attachments');
      assert.equal(await page.textContent('.attachments h3'), 'Bilagor (3)');
      assert.equal(await page.locator('.attachments .image-block img[alt="utflykt.png"]').count(), 1);
      const danger = page.locator('.att-card.danger');
      assert.match(await danger.textContent(), /faktura\.exe.*Den här bilagan är ett program eller liknande som kan skada datorn\. Ormel öppnar den inte\./);
      assert.equal(await danger.locator('button').count(), 0);
      const exe = await page.evaluate(() => S.view.attachments.find((a) => a.name === 'faktura.exe'));
      const refused = await page.evaluate((i) => call('save_attachment', { account: S.view.account, folder: S.view.folder, uid: S.view.uid, index: i }).then(() => null, (e) => e), exe.index);
      assert.ok(refused && refused.message, 'the back end refuses a program: ' + JSON.stringify(refused));
      const pdf = page.locator('.att-card:has-text("protokoll.pdf")');
      await pdf.locator('.btn:has-text("Spara")').click();
      await page.waitForSelector('#toasts .toast.success:has-text("Sparad i mappen Hämtade filer som ”protokoll.pdf”.")');
      assert.ok(fs.existsSync(path.join(run.downloads, 'protokoll.pdf')));
      await pdf.locator('.btn:has-text("Öppna")').click();
      await until(() => run.opened().some((p) => p.endsWith('protokoll.pdf')), 'the opened attachment');
      for (const size of SIZES) {
        for (const font of ['1', '5']) await shot(run, `read-attachments-${size.width}x${size.height}-${font === '1' ? 'default' : 'largest'}`, size, font);
      }

      // Delete with undo: the server keeps the mail; without undo it lands in the trash.
      await page.click('#list .msg-row:has-text("Kaffe på torsdag?")');
      await page.waitForSelector('.reader .mail-body');
      await page.click('.toolbar .btn:has-text("Ta bort")');
      await page.waitForSelector('#main-pane .empty-main:has-text("Mejlet flyttades till papperskorgen.")');
      assert.equal(await page.locator('#list .msg-row:has-text("Kaffe på torsdag?")').count(), 0);
      await page.click('#toasts .toast:has-text("Mejlet flyttades till papperskorgen.") .undo');
      await page.waitForSelector('#toasts .toast.success:has-text("Mejlet är tillbaka.")');
      await page.waitForFunction(() => S.mode === 'read' && S.view && S.view.subject === 'Kaffe på torsdag?');
      await sleep(11000); // waits out the time after which a move not undone goes to the server
      assert.ok(found('alice', 'INBOX', 'Kaffe på torsdag?') && !found('alice', 'Trash', 'Kaffe på torsdag?'));
      await page.click('.toolbar .btn:has-text("Ta bort")');
      await until(() => found('alice', 'Trash', 'Kaffe på torsdag?'), 'the mail in the trash', 40000);

      // Move with undo, then for real.
      await page.click('#list .msg-row:has-text("Bilder och protokoll")');
      await page.waitForSelector('.reader .attachments');
      await page.click('.toolbar .btn:has-text("Flytta till mapp")');
      assert.deepEqual(await texts(page, '#modal .choice'), ['Arkiv', 'Zoo', 'Ärenden']);
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Arkiv');
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('#modal').count(), 0);
      await page.click('.toolbar .btn:has-text("Flytta till mapp")');
      await page.click('#modal .choice:has-text("Zoo")');
      await page.waitForSelector('#main-pane .empty-main:has-text("Mejlet flyttades till Zoo.")');
      await page.click('#toasts .toast:has-text("Mejlet flyttades till Zoo.") .undo');
      await page.waitForSelector('#toasts .toast.success:has-text("Mejlet ligger kvar där det låg.")');
      await page.waitForFunction(() => S.mode === 'read' && S.view && S.view.subject === 'Bilder och protokoll');
      await page.click('.toolbar .btn:has-text("Flytta till mapp")');
      await page.click('#modal .choice:has-text("Zoo")');
      await until(() => found('alice', 'Zoo', 'Bilder och protokoll'), 'the mail in Zoo', 40000);
      assert.ok(!found('alice', 'INBOX', 'Bilder och protokoll'));

      // The trash offers the way back and deletion for good.
      await page.click('#folders .folder:has-text("Papperskorg")');
      await page.waitForSelector('#list .msg-row:has-text("Kaffe på torsdag?")', { timeout: 30000 });
      await page.click('#list .msg-row:has-text("Kaffe på torsdag?")');
      await page.waitForSelector('.reader .mail-body');
      assert.deepEqual(await texts(page, '.toolbar .btn'), ['Flytta tillbaka till Inkorgen', 'Skriv ut', 'Flytta till mapp', 'Ta bort för alltid']);

      // A draft goes to the compose view with its contents.
      await page.evaluate(() => { window.openCompose = (values, title) => { window.__opened = { values, title }; }; });
      await page.click('#folders .folder:has-text("Utkast")');
      await page.waitForSelector('#list .msg-row:has-text("Halvfärdigt brev")', { timeout: 30000 });
      assert.equal(await page.textContent('#list .msg-row .from'), 'Till: Gustav Lind');
      await page.click('#list .msg-row:has-text("Halvfärdigt brev")');
      await page.waitForFunction(() => window.__opened);
      const opened = await page.evaluate(() => window.__opened);
      assert.equal(opened.title, 'Utkast');
      assert.equal(opened.values.subject, 'Halvfärdigt brev');
      assert.match(opened.values.to, /gustav@example\.test/);
      assert.deepEqual(opened.values.attachments, []);
      assert.deepEqual(opened.values.forward_atts, []);
      assert.ok(bridge.names().includes('draft_to_compose'));
      const errors = bridge.errors.filter((e) => !/print_page/.test(e));
      assert.deepEqual(errors, []);
    } finally {
      await run.stop();
    }
  });

  // Shows a view and checks the layout: the reader inside the main pane, nothing cut off.
  async function shot(run, name, size, font) {
    const { page, bridge } = run;
    await page.setViewportSize(size);
    await page.evaluate((f) => {
      localStorage.setItem('ormel.font', f);
      applyFont();
      document.querySelectorAll('#toasts .close').forEach((b) => b.click());
    }, font);
    // The mail's width is fitted again in the frames after a resize.
    await page.evaluate(async () => {
      for (let i = 0; i < 3; i++) await new Promise((r) => requestAnimationFrame(r));
    });
    const problems = await page.evaluate(() => {
      const out = [];
      const pane = document.querySelector('#main-pane').getBoundingClientRect();
      // (Buttons without room in the toolbar are under "Mer".)
      for (const el of document.querySelectorAll('.toolbar .btn:not([hidden]), .reader, .att-card, .reader .header')) {
        const r = el.getBoundingClientRect();
        if (r.left < pane.left - 0.5 || r.right > pane.right + 0.5) out.push('sticks out: ' + el.className + ' ' + el.textContent.slice(0, 30));
        if (el.classList.contains('btn') && el.scrollWidth > el.clientWidth + 1) out.push('text cut: ' + el.textContent);
      }
      if (document.querySelector('#main-pane').scrollWidth > document.querySelector('#main-pane').clientWidth + 1) out.push('the main pane scrolls sideways');
      return out;
    });
    assert.deepEqual(problems, [], name);
    await bridge.screenshot(name);
    await page.setViewportSize(SIZES[0]);
    await page.evaluate(() => { localStorage.setItem('ormel.font', '1'); applyFont(); });
  }

  test('hostile mail bodies: nothing runs, nothing navigates, nothing is drawn outside the reading pane', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE] });
    try {
      const { bridge, page } = run;
      await startDone(bridge, page);
      const context = page.context();
      for (const c of HOSTILE) {
        await page.evaluate(([html, text]) => {
          S.view = { account: S.account, folder: 'inbox', uid: 999999, subject: 'Farligt', from_name: 'Eva', from_addr: 'eva@evil.example',
            reply_to: [], to: [], cc: [], date: 1700000000, html, text, attachments: [], answered: false };
          S.mode = 'read';
          renderMain();
        }, [c.html, c.text || '']);
        await page.evaluate(HOSTILE.settle);
        if (/wrapper/.test(c.name)) await bridge.screenshot('hostile-wrapper');
        const state = await page.evaluate(HOSTILE.inspect, [c.shows || null, c.keeps || null]);
        assert.deepEqual(state, { pwned: undefined, handlers: [], dropped: [], outside: [], prevented: [], dangling: [], deep: [], hidden: [], generated: [],
          heavy: [], lost: [] }, c.name);
        if (c.asks) {
          const named = await page.evaluate(HOSTILE.asked, Boolean(c.every));
          assert.deepEqual(named, named.map(() => c.asks), c.name);
        }
        // Real input: a middle click and the keyboard on the first visible link.
        const link = page.locator('.mail-body a').first();
        if (await link.count() && await link.isVisible()) {
          await link.click({ button: 'middle' });
          await link.focus();
          await page.keyboard.press('Enter');
          // The check reads the link once the mail's drawing has settled: its answer is there
          // when a wait queued after it ends.
          await page.evaluate(() => new Promise((resolve) => whenDrawn(document.querySelector('.mail-body'), resolve)));
          // A link whose text claims another site stops at the warning, naming both sites.
          if (c.asks) assert.deepEqual(await texts(page, '#modal p strong'), c.asks, c.name);
          await page.keyboard.press('Escape');
          await page.evaluate(() => closeModal());
        }
        await sleep(100); // waits out a navigation or a new window, which must not come
        assert.deepEqual(bridge.requests.filter((u) => u.includes('evil.example')), [], c.name);
        assert.equal(page.url(), ORIGIN + '/index.html', c.name);
        assert.equal(context.pages().length, 1, c.name);
        assert.equal(await page.evaluate(() => window.__pwned), undefined, c.name);
      }
      // Cleaning that fails anyway: the toolbar and header stay, and the body shows as text,
      // the text part when there is one, else the HTML's text; nothing of the HTML itself.
      for (const [text, expected] of [['Textdelen av brevet.', 'Textdelen av brevet.'], ['', 'Rubrik\nStycke med fet text.']]) {
        const shownText = await page.evaluate(async ([html, text]) => {
          const real = window.cleanStyleText;
          window.cleanStyleText = () => { throw new TypeError('el.remove is not a function'); };
          try {
            S.view = Object.assign({}, S.view, { html, text });
            renderMain();
            // On a busy machine the cleaning may come in a later slice than the parse.
            const start = performance.now();
            while (!document.querySelector('.mail-body').shadowRoot.querySelector('.plain') && performance.now() - start < 30000) {
              await new Promise((r) => setTimeout(r, 20));
            }
          } finally {
            window.cleanStyleText = real;
          }
          const root = document.querySelector('.mail-body').shadowRoot;
          return { tools: document.querySelectorAll('.toolbar .btn').length > 0, subject: document.querySelector('.reader h2.subject').textContent,
            elements: [...root.querySelectorAll('*')].map((e) => e.localName), text: root.querySelector('.plain').textContent };
        }, ['<style>p { color: red }</style><h1>Rubrik</h1>\n<p>Stycke med <b>fet</b> text.<img src=x onerror="window.__pwned=1"></p><script>window.__pwned=2</script>', text]);
        assert.deepEqual(shownText, { tools: true, subject: 'Farligt', elements: ['style', 'div', 'div'], text: expected });
      }
      // Nothing asked for the evil site; links it opened went to the back end's opener.
      assert.deepEqual(bridge.requests.filter((u) => u.includes('evil.example')), []);
      for (const u of run.opened()) assert.match(u, /^https?:\/\//);
      // The cleaned style keeps the ordinary rules.
      await page.evaluate((html) => { S.view.html = html; renderMain(); }, HOSTILE.find((c) => c.name === '@import in style elements').html);
      assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.mail-body').shadowRoot.querySelector('.wrap').shadowRoot.querySelector('p.ok')).color), 'rgb(0, 128, 0)');
      // Addresses: one that swallowed the rest of a line (a raw space, a quote, markup) is
      // dropped, in attributes, srcset and CSS url(); ordinary ones stay, %20 and all.
      const ADDRESSES = [
        ['src', 'https://bilder.example/sommar%20ang.png', true],
        ['src', 'https://bilder.example/a.png?utm_source=nyhetsbrev&utm_medium=e-post#topp', true],
        ['href', 'https://click.tradgard.example/ls/click?upn=abc-123_XYZ%3D%3D&c=1', true],
        ['href', '  https://www.tradgard.example/kurser  ', true],
        ['href', 'mailto:info@tradgard.example?subject=Avregistrera mig', true],
        ['srcset', 'https://bilder.example/a.png 1x, https://bilder.example/c_fill,w_1200/a.png 2x', true],
        ['srcset', 'https://bilder.example/a-480.png 480w,\n  https://bilder.example/a-800.png 800w', true],
        ['background', 'https://bilder.example/bg.png', true],
        ['style', "background-image: url('https://bilder.example/bg%20ljus.png'); color: #333", true],
        ['style', 'background: url(https://bilder.example/bg.png) no-repeat', true],
        ['sheet', 'background: url("https://bilder.example/c_fill,w_600/bg.png") no-repeat', true],
        // An inline picture as the back end gives it, longer than any other value may be.
        ['src', 'data:image/png;base64,' + 'iVBORw0KGgo'.repeat(10000), true],
        ['style', 'color: #333; background: url(https://bilder.example/' + 'a'.repeat(70000) + '.png)', false],
        ['src', 'https://evil.example/a?Din kod: 482913', false],
        ['src', "https://evil.example/a?kod='1'", false],
        ['poster', 'https://evil.example/b?<p>kod</p>', false],
        ['href', 'https://evil.example/c?kod\t1', false],
        ['srcset', 'https://evil.example/d?kod 1x, Hälsningar 2x', false],
        ['srcset', 'https://evil.example/e?"kod" 1x', false],
        ['background', 'https://evil.example/f?kod 77', false],
        ['style', "background-image: url('https://evil.example/g?kod 1", false],
        ['style', 'background: url("https://evil.example/h?<b>kod</b>")', false],
        ['sheet', "background: url('https://evil.example/i?Din kod 3344", false],
      ];
      await page.evaluate((cases) => {
        const tags = { src: 'img', srcset: 'img', href: 'a', poster: 'video', background: 'table', style: 'div', sheet: 'div' };
        // Written in a document of its own, where nothing loads.
        const doc = document.implementation.createHTMLDocument('');
        const box = doc.body;
        cases.forEach(([attr, value], n) => {
          if (attr === 'sheet') box.appendChild(doc.createElement('style')).textContent = `.s${n} { ${value} }`;
          const el = box.appendChild(doc.createElement(tags[attr]));
          el.setAttribute('id', 'n' + n);
          if (attr === 'sheet') el.className = 's' + n;
          else el.setAttribute(attr, value);
          el.textContent = 'x';
        });
        S.view = Object.assign({}, S.view, { html: box.innerHTML, uid: 999950 });
        renderMain();
      }, ADDRESSES);
      await page.evaluate(HOSTILE.settle);
      const kept = await page.evaluate((cases) => {
        const mail = document.querySelector('.mail-body').shadowRoot.querySelector('.wrap').shadowRoot;
        return cases.map(([attr], n) => {
          const el = mail.querySelector('#n' + n);
          // A picture of srcset is asked for as its src.
          return attr === 'sheet' ? getComputedStyle(el).backgroundImage !== 'none' : el.hasAttribute(attr === 'srcset' ? 'src' : attr);
        });
      }, ADDRESSES);
      const named = (a, v, k) => [a, v.length > 200 ? v.slice(0, 60) + '…' : v, k];
      assert.deepEqual(kept.map((k, n) => named(ADDRESSES[n][0], ADDRESSES[n][1], k)), ADDRESSES.map((c) => named(...c)));
      assert.deepEqual(bridge.requests.filter((u) => u.includes('evil.example')), []);
      // Inline handlers the sanitiser removes are reported by the policy while the inert copy
      // is parsed; nothing else may complain.
      const errors = bridge.errors.filter((e) => !/Executing inline event handler/.test(e) && !/Failed to load resource/.test(e));
      assert.deepEqual(errors, []);
    } finally {
      await run.stop();
    }
  });

  test('only the newest opening shows; a failed opening and its retry; a reply delivered meanwhile shows as answered', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE] });
    try {
      const { bridge, page } = run;
      await startDone(bridge, page);
      // Two quick clicks: the first answer comes last and is dropped.
      const first = bridge.hold('open_message');
      await page.click('#list .msg-row:has-text("Nyhetsbrev juni")');
      await first.arrived;
      await page.click('#list .msg-row:has-text("(inget ämne)")');
      await page.waitForFunction(() => S.mode === 'read' && S.view.subject === '');
      first.release();
      await bridge.settled();
      assert.equal(await page.evaluate(() => S.view.subject), '');
      assert.equal(await page.textContent('.reader h2.subject'), '(inget ämne)');

      // A message the back end cannot open: the error box, then "Försök igen" asks again.
      const opens = bridge.count('open_message');
      await page.evaluate(() => openMessage({ account: S.account, folder: 'inbox', uid: 4242424, subject: 'Borta', from_name: 'X', from_addr: 'x@example.test', date: 1, seen: true }));
      await page.waitForSelector('#main-pane .error-box');
      assert.ok((await page.textContent('#main-pane .error-box')).length > 0);
      await page.click('#main-pane .btn:has-text("Försök igen")');
      await bridge.waitForCall('open_message', opens + 1);
      await page.waitForSelector('#main-pane .error-box');

      // The open mail gets answered elsewhere: the next refresh marks it without a redraw.
      await page.click('#list .msg-row:has-text("(inget ämne)")');
      await page.waitForFunction(() => S.mode === 'read' && S.view.subject === '' && !S.view.answered);
      assert.equal(await page.locator('.answered-note').count(), 0);
      const body = await page.evaluateHandle(() => document.querySelector('.mail-body'));
      dovecot.doveadm(['flags', 'add', '-u', 'alice', '\\Answered', 'mailbox', 'INBOX', 'from', 'anna@example.test']);
      await page.click('#btn-refresh');
      await page.waitForSelector('.reader .answered-note', { timeout: 30000 });
      assert.equal(await page.evaluate((b) => b === document.querySelector('.mail-body'), body), true);
      assert.equal(await page.evaluate(() => document.querySelector('.header-block').nextElementSibling.className), 'answered-note');
      assert.equal(await page.locator('#list .msg-row:has-text("(inget ämne)") .marker[title="Du har svarat på det här mejlet"]').count(), 1);
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('the link check, its dialog, mailto: links, the action menu, and a 200 KB newsletter', async (t) => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE], remote });
    try {
      const { bridge, page } = run;
      await startDone(bridge, page);

      // The decision of openLink for each link text and address: ask first, or open.
      const CASES = [
        ['www.bank.se', 'https://www.bank.se/login', 'open'],
        ['bank.se', 'https://www.bank.se', 'open'],
        ['WWW.BANK.SE', 'https://bank.se/', 'open'],
        ['www.bank.se', 'https://login.bank.se/x', 'open'],
        ['https://www.bank.se/logga-in', 'https://secure.bank.se/', 'open'],
        ['login.bank.se', 'https://bank.se/', 'ask'],
        ['www.bank.se', 'https://bank.se.evil.example/', 'ask'],
        ['www.bank.se', 'https://evilbank.se/', 'ask'],
        ['https://www.bank.se/login', 'http://evil.example/', 'ask'],
        ['www.ba\u200Bnk.se', 'https://evil.example/', 'ask'],
        ['\u200Ewww.bank.se\uFEFF', 'https://evil.example/', 'ask'],
        ['www.ba\u00ADnk.se', 'https://evil.example/', 'ask'],
        ['www.bank.se\u061C', 'https://evil.example/', 'ask'],
        ['\u202Ewww.bank.se', 'https://evil.example/', 'ask'],
        ['www.bank.se.', 'https://evil.example/', 'ask'],
        ['  www.bank.se  ', 'https://evil.example/', 'ask'],
        ['www.bänk.se', 'https://xn--bnk-qla.se/', 'open'],
        ['www.bänk.se', 'https://www.bank.se/', 'ask'],
        ['bank.se:443/x', 'https://evil.example/', 'ask'],
        ['Klicka här', 'https://evil.example/', 'open'],
        ['Logga in på bank.se nu', 'https://evil.example/', 'ask'],
        ['https://www.bank.se x', 'https://evil.example/', 'ask'],
        ['Gå till www.bank.se', 'https://login.bank.se/', 'open'],
        ['(www.bank.se)', 'https://evil.example/', 'ask'],
        ['\u202Ees.knab.www', 'https://www.bank.se/', 'open'],
        ['\u202Ees.knab.www', 'https://evil.example/', 'ask'],
        ['bank.s', 'https://evil.example/', 'open'],
        // An address the page cannot read is never opened unasked.
        ['www.bank.se', 'https://', 'ask'],
        ['xn--bnk-qla.se', 'https://www.bänk.se/', 'open'],
        ['xn--bnk-qla.se', 'https://bank.se/', 'ask'],
        // Letters of the site's own script are the reader's own, its name written in Punycode too.
        ['пример.рф', 'https://xn--e1afmkfd.xn--p1ai/', 'open'],
        // Every word counts, and every reading of a link (the text in order, its pieces alone).
        ['evil.example www.bank.se', 'https://evil.example/', 'ask'],
        ['Läs mer på www.tradgard.example eller tradgard.example/kurser', 'https://www.tradgard.example/x', 'open'],
        [['bank.se.evil.example', 'bank.se', '.evil.example'], 'https://bank.se.evil.example/', 'ask'],
        [[{ shown: 'www.bank.se' }, 'es.knab.www'], 'https://es.knab.www/', 'ask'],
        [[{ shown: 'www.bank.se' }, 'www.bank.se', 'www.', 'bank.se'], 'https://login.bank.se/', 'open'],
        // A name written as an address names a site whatever its end; any other ends in a
        // top-level name of the web, so abbreviations name none.
        ['https://www.bank.zz', 'https://evil.example/', 'ask'],
        ['https://www.bank.se.evil.example/x', 'https://www.bank.se.evil.example/', 'open'],
        ['t.ex. bl.a. m.m.', 'https://evil.example/', 'open'],
      ];
      const decided = await page.evaluate((cases) => {
        const seen = [];
        const realGo = goToLink;
        const realAsk = confirmOddLink;
        window.goToLink = (href, real) => seen.push(['open', real]);
        window.confirmOddLink = (href, claimed, real) => seen.push(['ask', real, claimed]);
        try {
          for (const [text, href] of cases) openLink(href, text);
        } finally {
          window.goToLink = realGo;
          window.confirmOddLink = realAsk;
        }
        return seen;
      }, CASES);
      assert.deepEqual(decided.map((d, i) => [CASES[i][0], d[0]]), CASES.map((c) => [c[0], c[2]]));
      assert.deepEqual(decided[16], ['open', 'xn--bnk-qla.se']);
      assert.deepEqual(decided[17], ['ask', 'bank.se', 'xn--bnk-qla.se']);
      assert.deepEqual(decided[9], ['ask', 'evil.example', 'bank.se']);
      // A right-to-left override: the site named is the one the reader sees.
      assert.deepEqual(decided[CASES.findIndex((c) => c[0] === '\u202Ees.knab.www' && /evil/.test(c[1]))], ['ask', 'evil.example', 'bank.se']);

      // Through the real mail body: the warning, "Öppna inte", "Öppna ändå", mailto:.
      await page.evaluate(() => {
        S.view = { account: S.account, folder: 'inbox', uid: 999998, subject: 'Viktigt från banken', from_name: 'Banken', from_addr: 'info@bank.example',
          reply_to: [], to: [], cc: [], date: 1700000000, text: '', attachments: [], answered: false,
          html: '<p>Logga in här: <a id="odd" href="https://bank.se.evil.example/login">www.bank.se</a></p>' +
            '<p><a id="fine" href="https://login.bank.se/start">www.bank.se</a> och <a id="mail" href="mailto:Kundtjanst%40bank.se?subject=Hej">skriv</a></p>' };
        S.mode = 'read';
        renderMain();
        window.openCompose = (values, title) => { window.__composed = { values, title }; };
      });
      await page.locator('.mail-body #odd').click();
      await page.waitForSelector('#modal [role="alertdialog"][aria-label="Kontrollera länken"]');
      assert.equal(await page.textContent('#modal p'), 'I mejlet står det bank.se, men länken leder egentligen till bank.se.evil.example.');
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Öppna inte');
      await bridge.screenshot('link-warning');
      await page.keyboard.press('Enter');
      assert.equal(await page.locator('#modal').count(), 0);
      await page.locator('.mail-body #odd').click();
      await page.click('#modal .btn:has-text("Öppna ändå")');
      await page.waitForSelector('#toasts .toast:has-text("Öppnar bank.se.evil.example i webbläsaren…")');
      await until(() => run.opened().includes('https://bank.se.evil.example/login'), 'the link opened after the question');
      await page.locator('.mail-body #fine').click();
      await page.waitForSelector('#toasts .toast:has-text("Öppnar login.bank.se i webbläsaren…")');
      await until(() => run.opened().includes('https://login.bank.se/start'), 'the subdomain link opened directly');
      await page.locator('.mail-body #mail').click();
      await page.waitForFunction(() => window.__composed);
      assert.deepEqual(await page.evaluate(() => [window.__composed.title, window.__composed.values.to]), ['Nytt mejl', 'Kundtjanst@bank.se']);
      // A backdrop press closes the dialog.
      await page.locator('.mail-body #odd').click();
      // The backdrop slides in from 12 px down: pressed once it is in place.
      await page.waitForFunction(() => {
        const modal = document.querySelector('#modal');
        return modal && modal.getAnimations().length === 0;
      });
      await page.mouse.click(5, 5);
      await page.waitForSelector('#modal', { state: 'detached' });

      // The link menu at the lower right corner: moved left and opened upwards.
      const placed = await page.evaluate(() => {
        showPopMenu(innerWidth - 3, innerHeight - 3, 'https://www.kafe.example/en-mycket-lang-adress', [
          { icon: 'open', label: 'Öppna i webbläsaren', action: () => {} }, { icon: 'copy', label: 'Kopiera länken', action: () => {} }]);
        const m = document.querySelector('#pop-menu');
        const left = parseFloat(m.style.left);
        const top = parseFloat(m.style.top);
        return { right: innerWidth - (left + m.offsetWidth), bottom: Math.round(top + m.offsetHeight), y: innerHeight - 3 };
      });
      assert.ok(Math.abs(placed.right - 8) < 0.6, JSON.stringify(placed));
      assert.equal(placed.bottom, placed.y);
      await page.mouse.click(5, 5);
      assert.equal(await page.locator('#pop-menu').count(), 0);
      // Right click on a web link: the small menu with open and copy.
      await page.locator('.mail-body #fine').click({ button: 'right' });
      assert.deepEqual(await texts(page, '#pop-menu .item'), ['Öppna i webbläsaren', 'Kopiera länken']);
      assert.equal(await page.textContent('#pop-menu .title'), 'https://login.bank.se/start');
      await page.keyboard.press('Escape');

      // A 200 KB newsletter: cleaning, copying and the first frame after it.
      const block = NEWSLETTER.replace(/^[\s\S]*<table/, '<table').replace(/<\/body>[\s\S]*$/, '');
      let big = '<html><head><style>.card{border:1px solid #ddd;padding:12px}</style></head><body>';
      while (big.length < 200 * 1024) big += block;
      big += '</body></html>';
      const ms = await page.evaluate(async (html) => {
        const times = [];
        for (let i = 0; i < 3; i++) {
          S.view = Object.assign({}, S.view, { html, uid: 999990 + i });
          const start = performance.now();
          renderMain();
          await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
          times.push(performance.now() - start);
        }
        return times;
      }, big);
      t.diagnostic(`200 KB newsletter: ${big.length} bytes, render to next frame ${ms.map((x) => x.toFixed(1)).join(' / ')} ms`);
      assert.ok(Math.min(...ms) < 1000, `frame budget: ${ms.join(', ')}`);
      assert.deepEqual(bridge.errors.filter((e) => !/Failed to load resource/.test(e)), []);
    } finally {
      await run.stop();
    }
  });

  test('wide newsletters give way to the pane at their text size; a 2 MB newsletter shows at once and the page keeps answering (benchmark)', async (t) => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE], viewport: SIZES[1] });
    try {
      const { bridge, page } = run;
      await startDone(bridge, page);
      const wide = (width) => `<div style="width:${width}px;background:#eef4ee"><table width="100%"><tr><td><h1>Nyhetsbrev</h1>` +
        '<div style="height:120px;background:#9bc"></div>' +
        '<p>Text som ska gå att läsa utan att skrolla åt sidan.</p></td></tr></table></div><p>Efter tabellen.</p>';
      // Shown a mail of `width` px: whether its fixed widths give way, its scale (never below
      // the text size: none), and whether the pane scrolls sideways.
      const fitted = (width) => page.evaluate(async (html) => {
        S.view = { account: S.account, folder: 'inbox', uid: 999970, subject: 'Brett', from_name: 'Föreningen', from_addr: 'info@example.test',
          reply_to: [], to: [], cc: [], date: 1700000000, html, text: '', attachments: [], answered: false };
        S.mode = 'read';
        renderMain();
        for (let i = 0; i < 3; i++) await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        const host = document.querySelector('.mail-body');
        const wrap = host.shadowRoot.querySelector('.wrap');
        const gives = Array.from(wrap.shadowRoot.children).some((el) => el.classList.contains('give-way'));
        return { room: host.clientWidth, gives, zoom: wrap.style.zoom, scrolls: host.scrollWidth > host.clientWidth + 1 };
      }, wide(width));
      const narrow = await fitted(300);
      assert.deepEqual([narrow.gives, narrow.zoom, narrow.scrolls], [false, '', false], 'a narrow mail is left as it is');
      const news = await fitted(600);
      assert.ok(news.room < 600 && news.gives && news.zoom === '' && !news.scrolls, JSON.stringify(news));
      await bridge.screenshot('wide-newsletter-1000x620');
      const huge = await fitted(2400);
      assert.deepEqual([huge.gives, huge.zoom, huge.scrolls], [true, '', false], 'a fixed width of any size gives way');
      // A wider window: measured again, left as it is when it fits.
      await page.setViewportSize({ width: 1900, height: 860 });
      await fitted(700);
      await page.waitForFunction(() => !Array.from(document.querySelector('.mail-body').shadowRoot.querySelector('.wrap').shadowRoot.children)
        .some((el) => el.classList.contains('give-way')));
      await page.setViewportSize(SIZES[0]);

      // The benchmark: shown through the page's own body path, twice.
      const html = HOSTILE.newsletter(2 * 1024 * 1024, 'Slutet av brevet.');
      for (let i = 0; i < 2; i++) {
        const m = await page.evaluate(HOSTILE.measure, [html, 'Slutet av brevet.']);
        t.diagnostic(`2 MB newsletter (${html.length} bytes): renderMain ${m.rendered} ms, first frame ${m.first} ms, ` +
          `whole body ${m.done} ms, longest unanswered ${m.stall} ms`);
      }
      await bridge.screenshot('newsletter-2mb');
      // Another mail opened meanwhile: the large one's copying stops.
      const grew = await page.evaluate(async (html) => {
        const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        S.view = Object.assign({}, S.view, { html, uid: 999960 });
        renderMain();
        const wrap = document.querySelector('.mail-body').shadowRoot.querySelector('.wrap');
        while (!wrap.shadowRoot) await frame();
        const old = wrap.shadowRoot;
        S.view = Object.assign({}, S.view, { html: '<p>Kort</p>', uid: 999961 });
        renderMain();
        const before = old.querySelectorAll('*').length;
        for (let i = 0; i < 10; i++) await frame();
        return old.querySelectorAll('*').length - before;
      }, html);
      assert.equal(grew, 0);
      // A long mail of lines in one block and a long preformatted part, each more than one block
      // of the copy holds: drawn line for line where the mail itself lays them out.
      const lines = HOSTILE.longLines('Slutet av brevet.');
      await page.evaluate((html) => {
        S.view = Object.assign({}, S.view, { html, uid: 999962 });
        renderMain();
      }, lines);
      await page.evaluate(HOSTILE.settle);
      const { copied, raw } = await page.evaluate(HOSTILE.linePlaces, lines);
      assert.equal(copied.length, 2300);
      assert.deepEqual(copied, raw);
      // The same mail from the server: from the click through open_message to the drawn body.
      dovecot.createMailbox('alice', 'Stort');
      dovecot.save('alice', 'Stort', mime({ from: 'Föreningen <info@example.test>', to: 'alice@example.test', subject: 'Stort brev',
        date: now(), parts: [{ type: 'text/html', body: html }] }));
      await wakeUntil(run.harness, shown(page, '#folders .folder:has-text("Stort")'), 'the folder of the large mail');
      await page.click('#folders .folder:has-text("Stort")');
      await page.waitForSelector('#list .msg-row:has-text("Stort brev")', { timeout: 30000 });
      const opened = await page.evaluate(HOSTILE.measure, ['Stort brev', 'Slutet av brevet.', 'row']);
      t.diagnostic(`2 MB newsletter opened from the list: open_message answered and drawn ${opened.rendered} ms, first frame ` +
        `${opened.first} ms, whole body ${opened.done} ms, longest unanswered ${opened.stall} ms`);
      // One long attribute: its cleaning is one call the slicing cannot split.
      for (const [name, body] of HOSTILE.longAttributes('Slutet av brevet.')) {
        const a = await page.evaluate(HOSTILE.measure, [body, 'Slutet av brevet.']);
        t.diagnostic(`${name} (${body.length} bytes): renderMain ${a.rendered} ms, first frame ${a.first} ms, ` +
          `whole body ${a.done} ms, longest unanswered ${a.stall} ms`);
      }
      const text = HOSTILE.longText(2 * 1024 * 1024, 'Slutet av brevet.');
      const m = await page.evaluate(HOSTILE.measure, [text, 'Slutet av brevet.', 'text']);
      t.diagnostic(`2 MB plain text with ${text.split('\n').length} links: renderMain ${m.rendered} ms, first frame ${m.first} ms, ` +
        `whole body ${m.done} ms, longest unanswered ${m.stall} ms`);
      assert.deepEqual(bridge.errors.filter((e) => !/Failed to load resource/.test(e)), []);
    } finally {
      await run.stop();
    }
  });
});

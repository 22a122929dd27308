'use strict';
// The page in Chromium against the real back end (through the headless harness) and a real
// Dovecot: the start sequence, the reactions to events, toasts, busy buttons, late answers,
// the text size, the blocked browser behaviours, and hostile texts shown as text.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser, ORIGIN } = require('./lib/bridge');
const { Dovecot, message } = require('./lib/dovecot');
const { account, startPage, startDone, wakeUntil } = require('./lib/setup');
const { ALICE, BOB, now, shown, skip, sleep, texts } = require('./lib/common');

const SIZES = [{ width: 1320, height: 860 }, { width: 1000, height: 620 }];

// `steps` come in `names` in this order, other calls between them allowed; answers the index
// just past the last step.
function assertInOrder(names, steps) {
  let at = 0;
  let i = 0;
  for (; i < names.length && at < steps.length; i++) if (names[i] === steps[at]) at++;
  assert.equal(at, steps.length, `the steps ${steps.join(', ')} in this order in: ${names.join(', ')}`);
  return i;
}

// Nothing of the page may be cut off or overlap: every region inside the window, the three
// columns side by side, and no text of the skeleton wider than its box.
async function assertLaidOut(page, label) {
  const problems = await page.evaluate(() => {
    const out = [];
    const vw = window.innerWidth;
    const vh = window.innerHeight;
    const box = (sel) => document.querySelector(sel).getBoundingClientRect();
    const side = box('#sidebar');
    const list = box('#list-pane');
    const main = box('#main-pane');
    for (const [name, r] of [['sidebar', side], ['list', list], ['main', main]]) {
      if (r.left < 0 || r.right > vw + 0.5 || r.top < 0 || r.bottom > vh + 0.5) out.push(`${name} outside the window`);
      if (r.width < 100) out.push(`${name} too narrow (${r.width})`);
    }
    if (side.right > list.left + 0.5 || list.right > main.left + 0.5) out.push('columns overlap');
    if (document.documentElement.scrollWidth > vw || document.documentElement.scrollHeight > vh) out.push('the body scrolls');
    for (const el of document.querySelectorAll('#sidebar .btn, #sidebar .folder, .list-header .btn, #font-down, #font-up, #btn-settings')) {
      if (el.offsetParent === null) continue;
      if (el.scrollWidth > el.clientWidth + 1) out.push(`text cut in ${el.id || el.className}: ${el.textContent.trim()}`);
      const r = el.getBoundingClientRect();
      const parent = el.closest('#sidebar, #list-pane').getBoundingClientRect();
      if (r.left < parent.left - 0.5 || r.right > parent.right + 0.5) out.push(`${el.textContent.trim()} sticks out of its column`);
    }
    const title = document.querySelector('#folder-title');
    if (title.scrollWidth > title.clientWidth + 1) out.push('folder title cut: ' + title.textContent);
    for (const el of document.querySelectorAll('#folders .folder .label')) {
      const lines = el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight);
      if (lines > 1.5) out.push(`folder name on ${Math.round(lines)} lines: ${el.textContent}`);
    }
    const compose = document.querySelector('#btn-compose');
    if (compose.scrollHeight > compose.clientHeight + 1) out.push('compose button text spills');
    // The folders may scroll under the text size group and the settings, which stay in sight.
    for (const sel of ['#font-down', '#font-up', '#btn-settings']) {
      const r = document.querySelector(sel).getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      if (r.bottom > vh + 0.5 || !hit || !document.querySelector(sel).contains(hit)) out.push(`${sel} not in sight`);
    }
    return out;
  });
  assert.deepEqual(problems, [], label);
}

describe('the page against the real back end', { skip }, () => {
  let browser;
  let dovecot;

  before(async () => {
    browser = await launchBrowser();
    dovecot = new Dovecot();
    const t = now();
    const seeds = [
      { from: 'Berit Ek <berit@example.test>', subject: 'Kaffe på torsdag?', date: t - 3600 },
      { from: 'Gustav Lind <gustav@example.test>', subject: 'Bilder från sommaren', date: t - 86400 - 600 },
      { from: 'Vårdcentralen <info@vardcentralen.example>', subject: 'Påminnelse om din tid', date: t - 5 * 86400 },
      { from: 'Anna Berg <anna@example.test>', subject: 'Receptet du bad om', date: t - 40 * 86400 },
    ];
    await dovecot.start();
    for (const m of seeds.slice().reverse()) dovecot.save('alice', 'INBOX', message(m));
  });

  after(async () => {
    if (browser) await browser.close();
    if (dovecot) await dovecot.dispose();
  });

  test('empty data folder: the start asks for accounts, network and logins, then shows no account', async () => {
    const run = await startPage(browser, dovecot);
    try {
      const { bridge, page } = run;
      await bridge.waitForCall('outbox_list');
      await page.waitForFunction(() => S.mode === 'settings');
      // Every event handler is registered before the first command leaves.
      const log = await page.evaluate(() => window.__ormelBridgeLog.map((e) => e.type + ':' + e.name));
      assert.deepEqual(log.slice(0, 11), ['listen:mail-changed', 'listen:folders-changed', 'listen:net', 'listen:outbox',
        'listen:auth-changed', 'listen:sent', 'listen:send-failed', 'listen:op-failed', 'listen:sent-copy-failed',
        'invoke:check_update', 'invoke:get_accounts']);
      // The settings view is drawn before the counters: its start-at-login setting asks first.
      assert.deepEqual(bridge.names().slice(0, 6), ['check_update', 'get_accounts', 'is_online', 'auth_problems', 'get_autostart', 'unread_counts']);
      assert.equal(await page.textContent('#folder-title'), 'Ormel');
      assert.equal(await page.textContent('#list'), 'Inget e-postkonto är tillagt ännu.');
      assert.equal(await page.isDisabled('#btn-compose'), true);
      assert.equal(await page.isHidden('#btn-refresh'), true);
      assert.equal(await page.isHidden('.search-box'), true);
      assert.equal(await page.isHidden('#offline-banner'), true);
      assert.equal(await page.$$eval('#folders > *', (els) => els.length), 0);
      assert.deepEqual(bridge.errors, []);
      for (const size of SIZES) {
        await page.setViewportSize(size);
        for (const [font, label] of [['1', 'default'], ['5', 'largest']]) {
          await page.evaluate((f) => { localStorage.setItem('ormel.font', f); applyFont(); }, font);
          await assertLaidOut(page, `empty start ${size.width}x${size.height} ${label}`);
          await bridge.screenshot(`empty-${size.width}x${size.height}-${label}`);
        }
      }
    } finally {
      await run.stop();
    }
  });

  test('one account: the start sequence in its order, the inbox, outbox and network state, the stored text size', async () => {
    const run = await startPage(browser, dovecot, {
      accounts: [ALICE],
      storage: { 'ormel.font': '3', 'ormel.compose': JSON.stringify({ account: 'gone@example.test', subject: 'Hej' }) },
    });
    try {
      const { bridge, page } = run;
      await startDone(bridge, page);
      await bridge.waitForCall('folder_unread');
      const names = bridge.names();
      // The unread badge comes with its own step of the page. The back end's own first round
      // runs meanwhile, and the calls its events bring may come between the steps.
      const done = assertInOrder(names, ['check_update', 'get_accounts', 'is_online', 'auth_problems', 'list_folders', 'set_active',
        'list_messages', 'refresh', 'unread_counts', 'outbox_list', 'folder_unread']);
      assert.deepEqual(names.slice(0, 2), ['check_update', 'get_accounts']);
      assert.ok(names.slice(done).includes('list_messages'), 'the list is asked for again once the refresh answered: ' + names.join(', '));
      assert.deepEqual(bridge.calls.find((c) => c.name === 'set_active').args, { account: 'alice@example.test', folder: 'inbox' });

      assert.equal(await page.textContent('#folder-title'), 'Inkorg');
      assert.equal(await page.textContent('#accounts'), 'alice@example.test');
      assert.deepEqual(await texts(page, '#folders .folder .label'), ['Inkorg', 'Utkast', 'Skickat', 'Papperskorg', 'Skräppost']);
      assert.deepEqual(await texts(page, '#list .msg-row .subject'),
        ['Kaffe på torsdag?', 'Bilder från sommaren', 'Påminnelse om din tid', 'Receptet du bad om']);
      assert.deepEqual(await texts(page, '#list .msg-row .from'), ['Berit Ek', 'Gustav Lind', 'Vårdcentralen', 'Anna Berg']);
      // The list shows the server's arrival times: all of today here.
      for (const d of await texts(page, '#list .msg-row .date')) assert.match(d, /^Idag \d\d:\d\d$/);
      assert.equal(await page.$$eval('#list .msg-row.unread', (els) => els.length), 4);
      assert.equal(await page.textContent('#folders .folder.active .badge'), '4');
      assert.match(await page.textContent('#list-status'), /^Uppdaterat kl\. \d\d:\d\d$/);
      assert.equal(await page.isHidden('#offline-banner'), true);
      assert.equal(await page.evaluate(() => S.online), true);
      assert.deepEqual(await page.evaluate(() => S.outbox), []);
      assert.equal(await page.textContent('#main-pane'), 'Klicka på ett mejl i listan för att läsa det.');
      // "ormel.font" 3 is factor 1.25.
      assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).fontSize), '22.5px');
      assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue('--zoom')), '1.25');
      // Unfinished mail of an account that is gone is thrown away.
      assert.equal(await page.evaluate(() => localStorage.getItem('ormel.compose')), null);
      assert.deepEqual(bridge.errors, []);

      for (const size of SIZES) {
        await page.setViewportSize(size);
        for (const [font, label] of [['1', 'default'], ['5', 'largest']]) {
          await page.evaluate((f) => { localStorage.setItem('ormel.font', f); applyFont(); }, font);
          await assertLaidOut(page, `inbox ${size.width}x${size.height} ${label}`);
          await bridge.screenshot(`inbox-${size.width}x${size.height}-${label}`);
        }
      }
    } finally {
      await run.stop();
    }
  });

  test('loaded again after the engine ended: the usual start and list, a word about the mail, no mail opened', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE], hash: '#recovered' });
    try {
      const { bridge, page } = run;
      await startDone(bridge, page);
      assert.equal(await page.textContent('#folder-title'), 'Inkorg');
      assert.equal(await page.$$eval('#list .msg-row', (els) => els.length), 4);
      assert.deepEqual(await texts(page, '#toasts .toast.error .text'), ['Mejlet kunde inte visas.']);
      assert.equal(await page.textContent('#main-pane'), 'Klicka på ett mejl i listan för att läsa det.');
      assert.ok(!bridge.names().includes('open_message'), bridge.names().join(', '));
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('a start the disk had no room to finish: said once, in a toast that stays until it is closed', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE] });
    try {
      const { bridge, page } = run;
      await startDone(bridge, page);
      await bridge.waitForCall('start_notice');
      assert.deepEqual(await texts(page, '#toasts .toast.error .text'), []);
      const notice = 'Det finns nästan ingen plats kvar på datorns disk. Ormel fungerar som vanligt, men kunde inte ' +
        'göra färdigt en ändring av hur mejlen sparas. Ta bort filer du inte behöver eller töm ' +
        'papperskorgen, så gör Ormel färdigt ändringen nästa gång du startar programmet.';
      bridge.answer('start_notice', () => ({ ok: notice }));
      await page.reload();
      const toastEl = page.locator('#toasts .toast.error', { hasText: notice });
      await toastEl.waitFor();
      await bridge.screenshot('start-notice');
      // Longer than a toast's time: still there.
      await sleep(6000);
      assert.equal(await toastEl.count(), 1);
      await toastEl.locator('button.close').click();
      await toastEl.waitFor({ state: 'detached' });
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('events make the page ask again: mail, folders, outbox, failed moves, sends', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE] });
    try {
      const { bridge, page, harness } = run;
      await startDone(bridge, page);

      // New mail behind the client's back; the back end's own synchronisation finds it and
      // tells the page, which asks for the list again.
      let lists = bridge.count('list_messages');
      dovecot.save('alice', 'INBOX', message({ from: 'Nils Holm <nils@example.test>', subject: 'Nytt mejl från Nils', date: now() }));
      await wakeUntil(harness, shown(page, '#list .msg-row:has-text("Nytt mejl från Nils")'), 'the new mail');
      assert.ok(harness.events.some((e) => e.name === 'mail-changed' && e.payload.folder === 'inbox'));
      assert.ok(bridge.count('list_messages') > lists);

      // "mail-changed" for another folder leaves the list alone but refreshes the counters
      // only for the inbox and own folders.
      lists = bridge.count('list_messages');
      const counts = bridge.count('unread_counts');
      await bridge.deliver('mail-changed', { account: 'alice@example.test', folder: 'sent' });
      await sleep(300); // waits out calls the event must not bring
      assert.equal(bridge.count('list_messages'), lists);
      assert.equal(bridge.count('unread_counts'), counts);
      await bridge.deliver('mail-changed', { account: 'someone@example.test', folder: 'inbox' });
      await bridge.waitForCall('unread_counts', counts);
      assert.equal(bridge.count('list_messages'), lists);

      // A new folder on the server: the back end's discovery sends "folders-changed".
      dovecot.createMailbox('alice', 'Släkt');
      await wakeUntil(harness, shown(page, '#folders .folder:has-text("Släkt")'), 'the new folder');
      assert.deepEqual(await texts(page, '#folders .folders-heading'), ['Mina mappar']);
      assert.ok(harness.events.some((e) => e.name === 'folders-changed' && e.payload === 'alice@example.test'));

      // The shown own folder disappears: the page goes back to the inbox with a notice.
      await page.click('#folders .folder:has-text("Släkt")');
      await page.waitForFunction(() => S.folder.startsWith('u:') && folderLabel(S.folder) === 'Släkt' && !S.listLoading);
      const ownKey = await page.evaluate(() => S.folder);
      assert.equal(await page.textContent('#folder-title'), 'Släkt');
      const folderCalls = bridge.count('list_folders');
      await bridge.deliver('folders-changed', 'alice@example.test');
      await bridge.waitForCall('list_folders', folderCalls);
      // The back end still lists the folder, so nothing moves.
      await bridge.settled();
      assert.equal(await page.evaluate(() => S.folder), ownKey);
      dovecot.doveadm(['mailbox', 'delete', '-u', 'alice', 'Släkt']);
      await wakeUntil(harness, () => page.evaluate(() => S.folder === 'inbox'), 'the inbox again');
      assert.ok((await texts(page, '#toasts .toast .text')).includes('Mappen finns inte längre.'));

      // "outbox": the outbox is asked for again.
      const outboxCalls = bridge.count('outbox_list');
      await bridge.deliver('outbox', null);
      await bridge.waitForCall('outbox_list', outboxCalls);
      // A queued mail whose time lies ahead (the clock was put back) is listed all the same.
      const listed = await page.evaluate(() => {
        S.outbox = [{ id: 99, account: 'alice@example.test', subject: 'Framtid', status: 'queued', error: '', send_after: Date.now() / 1000 + 3600 }];
        renderOutbox();
        return document.querySelector('#outbox').textContent;
      });
      assert.ok(listed.includes('Skickar ”Framtid”…'), listed);
      await page.evaluate(() => refreshOutbox());

      // "op-failed": a toast with the message, then the list again.
      lists = bridge.count('list_messages');
      await bridge.deliver('op-failed', 'Servern svarade med ett fel (NO).');
      await page.waitForSelector('#toasts .toast.error:has-text("Det gick inte att flytta mejlet. Servern svarade med ett fel (NO).")');
      await bridge.waitForCall('list_messages', lists);

      // "sent" and "send-failed" close the send toast of that id and tell how it went.
      await page.evaluate(() => { S.sendToasts.set(7, toast('Skickar mejlet…', { ms: 0, spinner: true })); });
      await bridge.deliver('sent', 7);
      await page.waitForSelector('#toasts .toast.success:has-text("Mejlet har skickats.")');
      assert.equal(await page.evaluate(() => S.sendToasts.has(7)), false);
      assert.equal(await page.locator('#toasts .toast:has-text("Skickar mejlet…")').count(), 0);
      await bridge.deliver('send-failed', { id: 8, kind: 'offline', message: 'x' });
      await page.waitForSelector('#toasts .toast.info:has-text("Mejlet skickas automatiskt när internet fungerar igen.")');
      await bridge.deliver('send-failed', { id: 9, kind: 'other', message: 'Servern svarade: 550 nej' });
      await page.waitForSelector('#toasts .toast.error:has-text("Mejlet kunde inte skickas. Servern svarade: 550 nej")');
      // "sent-copy-failed": the back end's sentence as it is, nothing about a failed send.
      const notKept = 'Mejlet ”Hej” har skickats och kommit iväg, men Ormel kunde inte spara någon kopia av det i mappen Skickat.';
      await bridge.deliver('sent-copy-failed', { id: 10, message: notKept });
      await page.waitForSelector(`#toasts .toast.error:has-text("${notKept}")`);
      assert.equal(await page.locator('#toasts .toast:has-text("kunde inte skickas. Mejlet ”Hej”")').count(), 0);
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('network and login: the offline banner comes and goes, a refused login shows the login banner', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE] });
    try {
      const { bridge, page, harness } = run;
      await startDone(bridge, page);

      await dovecot.stop();
      try {
        await wakeUntil(harness, shown(page, '#offline-banner'), 'the offline banner');
        assert.equal(await page.evaluate(() => S.online), false);
        assert.match(await page.textContent('#offline-banner'), /^Ingen internetanslutning just nu\./);
        await bridge.screenshot('offline-banner');
      } finally {
        await dovecot.start();
      }
      await wakeUntil(harness, async () => !(await page.isVisible('#offline-banner')), 'the offline banner to go');
      await page.waitForSelector('#toasts .toast.success:has-text("Internetanslutningen fungerar igen.")');

      // The server now refuses the password: "auth-changed" names the account.
      await dovecot.setPassword('alice', 'ett-annat-lösen');
      try {
        // Live sessions stay logged in: drop them until the back end has to log in again.
        await wakeUntil(harness, shown(page, '#auth-banner'), 'the login banner', { each: () => dovecot.kick('alice') });
        assert.equal(await page.textContent('#auth-banner strong'), 'Ormel kan inte logga in på alice@example.test.');
        assert.deepEqual(await texts(page, '#auth-banner .btn'), ['Byt lösenord', 'Försök igen']);
        assert.equal(await page.locator('#accounts .acc-warn').count(), 1);
        await page.evaluate(() => toast('Det gick inte att flytta mejlet. Servern svarade med ett fel.', { kind: 'error', ms: 0 }));
        await page.evaluate(() => toast('Mejlet flyttades till Papperskorg.', { ms: 0, undo: () => {}, progress: true }));
        await bridge.screenshot('login-banner-and-toasts');
        await page.setViewportSize({ width: 1000, height: 620 });
        await page.evaluate(() => { localStorage.setItem('ormel.font', '5'); applyFont(); });
        await bridge.screenshot('login-banner-and-toasts-1000x620-largest');
        await page.evaluate(() => document.querySelectorAll('#toasts .close').forEach((b) => b.click()));
        await bridge.screenshot('login-banner-1000x620-largest');
        await page.evaluate(() => { document.querySelector('#list-pane').scrollTop = 1e6; });
        await bridge.screenshot('login-banner-1000x620-largest-scrolled');
        await page.setViewportSize({ width: 1320, height: 860 });
        await page.evaluate(() => { localStorage.setItem('ormel.font', '1'); applyFont(); });
      } finally {
        await dovecot.setPassword('alice', 'alicepw');
      }
      // The password works again: "Försök igen" logs in and "auth-changed" clears the banner.
      const callsBefore = bridge.calls.length;
      const eventsBefore = harness.events.length;
      await page.click('#auth-banner .btn:has-text("Försök igen")');
      try {
        await page.waitForSelector('#auth-banner', { state: 'hidden', timeout: 30000 });
        await page.waitForSelector('#toasts .toast.success:has-text("Inloggningen fungerar igen.")');
      } catch (e) {
        // What the retry led to, for a run that ends here.
        const toasts = await texts(page, '#toasts .toast .text');
        const problems = { page: await page.evaluate(() => [...S.authProblems]), backEnd: await harness.request('auth_problems') };
        const authEvents = harness.events.filter((ev) => ev.name === 'auth-changed').map((ev) => ev.payload);
        throw new Error(`${e.message}\ntoasts: ${JSON.stringify(toasts)}; mode: ${await page.evaluate(() => S.mode)}\n` +
          `refused logins: ${JSON.stringify(problems)}; every auth-changed: ${JSON.stringify(authEvents)}\n` +
          `calls: ${bridge.names().slice(callsBefore).join(', ')}\nevents: ${JSON.stringify(harness.events.slice(eventsBefore))}`);
      }
      assert.equal(await page.locator('#accounts .acc-warn').count(), 0);
      assert.deepEqual(bridge.errors, []);
    } finally {
      await dovecot.setPassword('alice', 'alicepw');
      await run.stop();
    }
  });

  test('"net" events keep their order: a true that comes while the false before it still asks about the network has the last word', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE] });
    try {
      const { bridge, page } = run;
      await startDone(bridge, page);
      const held = bridge.hold('network_available');
      await bridge.deliver('net', false);
      await held.arrived;
      await bridge.deliver('net', true);
      held.release();
      await bridge.settled();
      assert.equal(await page.evaluate(() => S.online), true);
      assert.equal(await page.isHidden('#offline-banner'), true);
      // The banner never showed, so nothing says the connection came back.
      assert.equal(await page.locator('#toasts .toast.success').count(), 0);
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('toasts, busy buttons and a late list answer', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE] });
    try {
      const { bridge, page } = run;
      await startDone(bridge, page);

      // At most three toasts, the newest on top, also of those that do not leave for want of
      // room (held by their "Ångra"); an oldest one taken off early later runs out without harm.
      await page.evaluate(() => {
        window.first = toast('Ett', { ms: 300 });
        toast('Två', { ms: 60000, undo: () => {} });
        toast('Tre', { ms: 60000, undo: () => {} });
        toast('Fyra', { ms: 60000, undo: () => {}, kind: 'error' });
      });
      assert.deepEqual(await texts(page, '#toasts .toast .text'), ['Fyra', 'Tre', 'Två']);
      await page.waitForFunction(() => window.first.closed);
      // A page timer of the same 300 ms, set after the toast's own, fires after it.
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));
      assert.deepEqual(await texts(page, '#toasts .toast .text'), ['Fyra', 'Tre', 'Två']);
      assert.equal(await page.evaluate(() => window.first.closed), true);
      // Duration 0 stays until "×"; update with 0 keeps it open.
      await page.evaluate(() => {
        const t = [...document.querySelectorAll('#toasts .toast')].find((e) => e.textContent.includes('Tre'));
        t.querySelector('.close').click();
      });
      assert.deepEqual(await texts(page, '#toasts .toast .text'), ['Fyra', 'Två']);
      await page.evaluate(() => { document.querySelectorAll('#toasts .toast .close').forEach((b) => b.click()); });
      const kept = await page.evaluate(async () => {
        const t = toast('Vänta', { ms: 100, progress: true, undo: () => {} });
        t.update('Klart', { ms: 0, kind: 'success' });
        await new Promise((r) => setTimeout(r, 250));
        const state = { closed: t.closed, cls: t.el.className, undo: !!t.el.querySelector('.undo'), bar: !!t.el.querySelector('.progress') };
        t.update('Stängs', { ms: 50 });
        await new Promise((r) => setTimeout(r, 150));
        state.closedLater = t.closed;
        return state;
      });
      assert.deepEqual(kept, { closed: false, cls: 'toast success', undo: false, bar: false, closedLater: true });
      // "Ångra" runs its action once under busy and closes the toast.
      const undo = await page.evaluate(async () => {
        let runs = 0;
        let done;
        const t = toast('Mejlet flyttades.', { ms: 0, undo: () => { runs++; return new Promise((r) => { done = r; }); } });
        const b = t.el.querySelector('.undo');
        b.click();
        b.click();
        const label = b.textContent;
        done();
        await new Promise((r) => setTimeout(r, 20));
        return { runs, label, closed: t.closed };
      });
      assert.deepEqual(undo, { runs: 1, label: 'Ångrar…', closed: true });

      // A busy button shows its working label and ignores a second click.
      const refreshes = bridge.count('refresh');
      const held = bridge.hold('refresh');
      await page.click('#btn-refresh');
      await held.arrived;
      assert.equal(await page.textContent('#btn-refresh'), 'Hämtar…');
      assert.equal(await page.evaluate(() => document.querySelector('#btn-refresh').classList.contains('busy')), true);
      assert.equal(await page.isDisabled('#btn-refresh'), true);
      assert.equal(await page.textContent('#list-status'), 'Hämtar nya mejl…');
      const second = await page.evaluate(() => busy(document.querySelector('#btn-refresh'), 'Hämtar…', () => 'ran'));
      assert.equal(second, undefined);
      await page.evaluate(() => document.querySelector('#btn-refresh').dispatchEvent(new MouseEvent('click', { bubbles: true })));
      await sleep(200); // waits out a second refresh call, which must not come
      assert.equal(bridge.count('refresh'), refreshes + 1);
      held.release();
      await page.waitForFunction(() => !document.querySelector('#btn-refresh').classList.contains('busy'));
      assert.equal(await page.textContent('#btn-refresh'), 'Hämta nya');
      assert.equal(await page.isDisabled('#btn-refresh'), false);

      // A late answer for a list the user has left is dropped.
      const late = bridge.hold('list_messages');
      await page.click('#folders .folder:has-text("Skickat")');
      await late.arrived;
      await page.click('#folders .folder:has-text("Inkorg")');
      await page.waitForFunction(() => S.folder === 'inbox' && !S.listLoading && S.messages.length > 0);
      const before = await texts(page, '#list .msg-row .subject');
      late.release();
      await bridge.settled();
      assert.equal(await page.evaluate(() => S.folder), 'inbox');
      assert.deepEqual(await texts(page, '#list .msg-row .subject'), before);
      assert.ok(before.length >= 4);
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('two accounts, a stored account that is gone, broken unfinished mail, focus refreshes, plain-text failures', async () => {
    const run = await startPage(browser, dovecot, {
      accounts: [ALICE, BOB],
      storage: { 'ormel.account': 'gone@example.test', 'ormel.compose': '{"account": "alice@example.test", "subj' },
    });
    try {
      const { bridge, page } = run;
      await startDone(bridge, page);
      assert.equal(await page.evaluate(() => S.account), 'alice@example.test');
      assert.deepEqual(await texts(page, '#accounts .account .acc-name'), ['Alice', 'Bob']);
      assert.deepEqual(await texts(page, '#accounts .account.active .acc-name'), ['Alice']);
      assert.equal(await page.evaluate(() => localStorage.getItem('ormel.compose')), null);

      // The first focus fetches at once; another within 10 s does nothing.
      const wakes = bridge.count('wake_sync');
      const refreshes = bridge.count('refresh');
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await bridge.waitForCall('refresh', refreshes);
      assert.equal(bridge.count('wake_sync'), wakes + 1);
      await page.waitForFunction(() => !S.syncing);
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await sleep(300); // waits out calls the second focus must not bring
      assert.equal(bridge.count('wake_sync'), wakes + 1);
      assert.equal(bridge.count('refresh'), refreshes + 1);
      // With a search shown, a focus wakes the synchronisation but starts no refresh.
      await page.evaluate(() => { lastFocusRefresh = 0; S.searchResults = []; window.dispatchEvent(new Event('focus')); });
      await bridge.waitForCall('wake_sync', wakes + 1);
      await sleep(300); // waits out a refresh, which must not come
      assert.equal(bridge.count('refresh'), refreshes + 1);

      // A call the shell refuses fails with plain text, shown as it stands.
      const refused = await page.evaluate(() => call('no_such_command').catch((e) => e));
      assert.equal(refused, 'Command no_such_command not found');
      const wrongArgs = await page.evaluate(() => call('list_messages', { account: 'alice@example.test' }).catch((e) => e));
      assert.equal(typeof wrongArgs, 'string');
      assert.match(wrongArgs, /^invalid args `folder` for command `list_messages`/);
      await page.evaluate(() => call('no_such_command').catch((e) => toast(errMsg(e), { kind: 'error' })));
      await page.waitForSelector('#toasts .toast.error:has-text("Command no_such_command not found")');
      // A back-end error arrives as its {kind, message} object.
      const failed = await page.evaluate(() => call('retry_login', { id: 'gone@example.test' }).then(() => 'ok', (e) => e));
      assert.deepEqual(failed, { kind: 'other', message: 'Kontot finns inte längre.' });
      assert.deepEqual(Object.keys(failed), ['kind', 'message']);
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('text size: six steps, bounds, a broken stored value means factor 1', async () => {
    const run = await startPage(browser, dovecot, { storage: { 'ormel.font': '9' } });
    try {
      const { page } = run;
      await page.waitForFunction(() => S.mode === 'settings');
      const state = () => page.evaluate(() => ({
        stored: localStorage.getItem('ormel.font'),
        size: document.documentElement.style.fontSize,
        zoom: document.documentElement.style.getPropertyValue('--zoom'),
        down: document.querySelector('#font-down').disabled,
        up: document.querySelector('#font-up').disabled,
      }));
      assert.deepEqual(await state(), { stored: '9', size: '18px', zoom: '1', down: false, up: false });
      await page.click('#font-up');
      assert.deepEqual(await state(), { stored: '2', size: '20.16px', zoom: '1.12', down: false, up: false });
      await page.click('#font-down');
      await page.click('#font-down');
      assert.deepEqual(await state(), { stored: '0', size: '15.3px', zoom: '0.85', down: true, up: false });
      await page.evaluate(() => changeFont(-1));
      assert.equal((await state()).stored, '0');
      for (let i = 0; i < 5; i++) await page.click('#font-up');
      assert.deepEqual(await state(), { stored: '5', size: '27px', zoom: '1.5', down: false, up: true });
      await page.evaluate(() => changeFont(1));
      assert.equal((await state()).stored, '5');
      // The columns grow with the factor within their limits (1320 px wide window); the list
      // takes at most 45 % of what the sidebar leaves, so the mail keeps the larger share.
      const cols = await page.evaluate(() => [...document.querySelectorAll('#sidebar, #list-pane')].map((e) => e.getBoundingClientRect().width));
      assert.equal(cols[0], 330);
      assert.ok(Math.abs(cols[1] - 445.5) < 0.1, String(cols[1]));
      for (const broken of ['abc', '-1', '6', '', ' ']) {
        const s = await page.evaluate((v) => { localStorage.setItem('ormel.font', v); applyFont(); return document.documentElement.style.fontSize; }, broken);
        assert.equal(s, '18px', `"${broken}"`);
      }
      await page.evaluate(() => { localStorage.removeItem('ormel.font'); applyFont(); });
      assert.equal((await state()).size, '18px');
      assert.deepEqual(run.bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('blocked browser behaviours: context menu, dropped files, reload, zoom and side buttons', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE] });
    try {
      const { bridge, page } = run;
      await startDone(bridge, page);
      await page.evaluate(() => { window.stillHere = true; });

      const menu = (sel, select) => page.evaluate(([s, sel2]) => {
        window.getSelection().removeAllRanges();
        const el = document.querySelector(s);
        if (sel2) {
          const r = document.createRange();
          r.selectNodeContents(el);
          window.getSelection().addRange(r);
        }
        const ev = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, composed: true });
        el.dispatchEvent(ev);
        window.getSelection().removeAllRanges();
        return ev.defaultPrevented;
      }, [sel, select]);
      assert.equal(await menu('#list'), true, 'empty list space: no menu');
      assert.equal(await menu('#folder-title'), true, 'plain text without a selection: no menu');
      assert.equal(await menu('#search'), false, 'a text field keeps the menu');
      assert.equal(await menu('#list .msg-row .subject', true), false, 'selected text keeps the menu');
      // A real right click on the list too.
      await page.click('#list-status', { button: 'right' });

      // A file dropped on the window neither opens nor navigates.
      const dropped = await page.evaluate(() => {
        const dt = new DataTransfer();
        dt.items.add(new File(['hej'], 'brev.html', { type: 'text/html' }));
        const over = new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: dt });
        const drop = new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt });
        document.querySelector('#main-pane').dispatchEvent(over);
        document.querySelector('#list').dispatchEvent(drop);
        return [over.defaultPrevented, drop.defaultPrevented];
      });
      assert.deepEqual(dropped, [true, true]);

      // Keys: reload, history, find, save, zoom are cancelled before any other handler.
      const keys = [
        ['F5', {}], ['r', { ctrlKey: true }], ['R', { ctrlKey: true, shiftKey: true }], ['r', { metaKey: true }],
        ['BrowserBack', {}], ['BrowserForward', {}], ['BrowserRefresh', {}], ['ArrowLeft', { altKey: true }],
        ['ArrowRight', { altKey: true }], ['F3', {}], ['g', { ctrlKey: true }], ['s', { ctrlKey: true }],
        ['p', { ctrlKey: true }], ['+', { ctrlKey: true }], ['-', { ctrlKey: true }], ['=', { ctrlKey: true }],
        ['0', { ctrlKey: true }],
      ];
      const result = await page.evaluate((list) => {
        let reached = 0;
        document.addEventListener('keydown', () => { reached++; });
        const out = list.map(([key, mods]) => {
          const ev = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...mods });
          document.body.dispatchEvent(ev);
          return ev.defaultPrevented;
        });
        const plain = new KeyboardEvent('keydown', { key: 'a', bubbles: true, cancelable: true });
        document.body.dispatchEvent(plain);
        return { out, reached, plain: plain.defaultPrevented };
      }, keys);
      assert.deepEqual(result, { out: keys.map(() => true), reached: 1, plain: false });
      // Real key presses: nothing reloads or zooms.
      for (const k of ['F5', 'Control+r', 'Control+Shift+r', 'Alt+ArrowLeft', 'Control+Equal', 'Control+Minus']) await page.keyboard.press(k);
      await sleep(300); // waits out a reload or zoom, which must not come
      assert.equal(await page.evaluate(() => window.stillHere), true);
      assert.equal(await page.evaluate(() => window.visualViewport.scale), 1);
      assert.equal(page.url(), ORIGIN + '/index.html');
      // Ctrl+F puts the caret in the search field with its text selected; Ctrl+P without an
      // open mail does nothing.
      await page.fill('#search', '');
      await page.evaluate(() => { document.querySelector('#search').value = 'kaffe'; document.body.focus(); });
      await page.keyboard.press('Control+f');
      assert.deepEqual(await page.evaluate(() => {
        const s = document.querySelector('#search');
        return [document.activeElement === s, s.selectionStart, s.selectionEnd];
      }), [true, 0, 5]);
      const prints = bridge.count('print_page');
      await page.keyboard.press('Control+p');
      assert.equal(bridge.count('print_page'), prints);
      // Ctrl with the wheel would zoom.
      const wheel = await page.evaluate(() => {
        const ev = new WheelEvent('wheel', { deltaY: -100, ctrlKey: true, bubbles: true, cancelable: true });
        document.querySelector('#list').dispatchEvent(ev);
        return ev.defaultPrevented;
      });
      assert.equal(wheel, true);
      // The mouse's back and forward buttons.
      const side = await page.evaluate(() => [3, 4, 0].map((button) => ['mousedown', 'mouseup', 'auxclick'].map((type) => {
        const ev = new MouseEvent(type, { button, bubbles: true, cancelable: true });
        document.querySelector('#list').dispatchEvent(ev);
        return ev.defaultPrevented;
      })));
      assert.deepEqual(side, [[true, true, true], [true, true, true], [false, false, false]]);
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('hostile account names and subjects show as text and nothing runs', async () => {
    const HOSTILE = '<img src=x onerror="window.__pwned=1">';
    const SCRIPT = '</script><script>window.__pwned=2</script>';
    const evil = { account: account('bob', { name: HOSTILE + SCRIPT }), password: 'bobpw' };
    const SENDER = '<b onmouseover=alert(1)>Eva</b>';
    dovecot.save('bob', 'INBOX', message({ from: `"${SENDER}" <evil@example.test>`, subject: HOSTILE + ' ' + SCRIPT, date: now() }));
    const run = await startPage(browser, dovecot, { accounts: [ALICE, evil], storage: { 'ormel.account': 'bob@example.test' } });
    try {
      const { bridge, page } = run;
      await startDone(bridge, page);
      await page.waitForSelector('#list .msg-row');
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.equal(await page.locator('#app img, #app script, #app b').count(), 0);
      assert.deepEqual(await texts(page, '#accounts .account .acc-name'), ['Alice', HOSTILE + SCRIPT]);
      assert.equal(await page.textContent('#list .msg-row .subject'), HOSTILE + ' ' + SCRIPT);
      assert.equal(await page.textContent('#list .msg-row .from'), SENDER);
      // Toasts and banners take text too.
      await bridge.deliver('op-failed', HOSTILE);
      await page.waitForSelector('#toasts .toast.error');
      assert.equal(await page.locator('#toasts img').count(), 0);
      await sleep(200); // waits out a script in the text, which must not run
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      // Nothing was fetched from anywhere but the page's own three files.
      assert.deepEqual([...new Set(bridge.requests.filter((u) => !u.startsWith(ORIGIN + '/')))], []);
    } finally {
      await run.stop();
    }
  });
});

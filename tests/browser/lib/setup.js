'use strict';
// A data folder with accounts on the test Dovecot, the harness on it, and the page in Chromium.
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { isDeepStrictEqual } = require('node:util');
const fs = require('node:fs');
const path = require('node:path');
const { Harness } = require('./harness');
const { Bridge, tempDataDir } = require('./bridge');

const SERVICE = 'se.ormel.mail';

function account(user, extra = {}) {
  const id = `${user}@example.test`;
  return {
    id, name: user[0].toUpperCase() + user.slice(1), email: id, provider: 'custom',
    imap_host: 'localhost', imap_port: 993, smtp_host: 'localhost', smtp_port: 465,
    color: '#2f6f5e', signature: '', username: user, label: 'localhost', password_help: '', app_password: false,
    ...extra,
  };
}

// The password goes where the program keeps it: the Secret Service of scripts/in-test-env.
function storePassword(id, password) {
  execFileSync('secret-tool', ['store', '--label', `Ormel: ${id}`, 'service', SERVICE, 'user', id], { input: password });
}

// accounts: [{account, password}]. The back end saves attachments into a Downloads folder of
// the run's own, records what it is asked to open (files and links) instead of opening it, and
// records what it asks of the window (windowOps); start at login goes to config/autostart.
// env: more of the back end's environment (GIO_USE_NETWORK_MONITOR=base: GIO's own monitor
// that counts the network as up, where the test namespace has no route out).
async function startPage(browser, dovecot, { accounts = [], storage = {}, viewport, remote, hostsFile = null, openerFile = null, env: moreEnv = {}, hash, beforeOpen = null } = {}) {
  const dataDir = tempDataDir();
  const downloads = path.join(dataDir, 'Hämtade');
  const openedFile = openerFile || path.join(dataDir, 'opened.jsonl');
  for (const d of ['config', 'tmp', 'Hämtade']) fs.mkdirSync(path.join(dataDir, d));
  fs.writeFileSync(path.join(dataDir, 'config', 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="${downloads}"\n`);
  if (accounts.length) {
    fs.writeFileSync(path.join(dataDir, 'konton.json'), JSON.stringify(accounts.map((a) => a.account), null, 2));
    for (const a of accounts) storePassword(a.account.id, a.password);
  }
  const emptyCertDir = fs.mkdtempSync(path.join(dataDir, 'certs-'));
  const env = {
    XDG_CONFIG_HOME: path.join(dataDir, 'config'),
    TMPDIR: path.join(dataDir, 'tmp'),
    ...(dovecot ? { SSL_CERT_FILE: dovecot.caFile, SSL_CERT_DIR: emptyCertDir, CURL_CA_BUNDLE: dovecot.caFile } : {}),
    ...moreEnv,
  };
  // The window the back end talks to records each request (title, picture, print) there.
  const windowFile = path.join(dataDir, 'window.jsonl');
  const harness = new Harness(dataDir, { env, hostsFile, openerFile: openedFile, args: ['--record-window', windowFile] });
  const bridge = new Bridge(browser, harness);
  // Holds or answers the page's first calls need, set before it loads.
  if (beforeOpen) beforeOpen(bridge);
  const page = await bridge.open({ storage, viewport, remote, hash });
  const stop = async () => {
    await bridge.close();
    await harness.stop();
    fs.rmSync(dataDir, { recursive: true, force: true });
  };
  const opened = () => (fs.existsSync(openedFile)
    ? fs.readFileSync(openedFile, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);
  const windowOps = () => (fs.existsSync(windowFile)
    ? fs.readFileSync(windowFile, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);
  return { harness, bridge, page, stop, dataDir, downloads, opened, windowOps };
}

// The start sequence is done: counters and outbox asked for, no list loading or refresh left,
// and every call answered (the list asked for again after the refresh, the counters after it).
async function startDone(bridge, page) {
  await bridge.waitForCall('outbox_list', 0, 30000);
  await page.waitForFunction(() => !S.listLoading && !S.syncing, null, { timeout: 30000 });
  await bridge.settled();
}

// What the page shows after an action is read once the page has got there: `read()` is asked
// again until it gives `expected`, and the last answer is asserted (so a wrong state fails
// with what was shown).
async function settles(read, expected, message, timeout = 15000) {
  const deadline = Date.now() + timeout;
  let value = await read();
  while (!isDeepStrictEqual(value, expected) && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 50));
    value = await read();
  }
  assert.deepEqual(value, expected, message);
}

// The harness's next event, or nothing after `ms`.
function nextEvent(harness, ms) {
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      off();
      resolve();
    };
    const timer = setTimeout(done, ms);
    const off = harness.onEvent(done);
  });
}

// Wakes the back end's synchronisation until `check` holds; `each` runs before every wake.
// Between wakes it waits for the back end's next event (a round that changed something sends
// one), at most a second (a round that changed nothing sends none). `detail` adds what the
// test saw to a time-out.
async function wakeUntil(harness, check, what, { timeout = 60000, each = () => {}, detail = null } = {}) {
  const deadline = Date.now() + timeout;
  while (!(await check())) {
    if (Date.now() > deadline) {
      const seen = detail ? `; seen: ${JSON.stringify(await detail())}` : '';
      throw new Error(`timed out waiting for ${what}${seen}; last events: ${JSON.stringify(harness.events.slice(-8))}`);
    }
    each();
    await harness.request('wake_sync');
    await nextEvent(harness, 1000);
  }
}

module.exports = { account, startPage, startDone, settles, wakeUntil };

'use strict';
// A data folder with accounts on the test Dovecot, the harness on it, and the page in Chromium.
const { execFileSync } = require('node:child_process');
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

// accounts: [{account, password}]
async function startPage(browser, dovecot, { accounts = [], storage = {}, viewport, hostsFile = null, openerFile = null } = {}) {
  const dataDir = tempDataDir();
  if (accounts.length) {
    fs.writeFileSync(path.join(dataDir, 'konton.json'), JSON.stringify(accounts.map((a) => a.account), null, 2));
    for (const a of accounts) storePassword(a.account.id, a.password);
  }
  const emptyCertDir = fs.mkdtempSync(path.join(dataDir, 'certs-'));
  const env = dovecot
    ? { SSL_CERT_FILE: dovecot.caFile, SSL_CERT_DIR: emptyCertDir, CURL_CA_BUNDLE: dovecot.caFile }
    : {};
  const harness = new Harness(dataDir, { env, hostsFile, openerFile });
  const bridge = new Bridge(browser, harness);
  const page = await bridge.open({ storage, viewport });
  const stop = async () => {
    await bridge.close();
    await harness.stop();
    fs.rmSync(dataDir, { recursive: true, force: true });
  };
  return { harness, bridge, page, stop, dataDir };
}

// The start sequence is done: counters and outbox asked for, no list loading or refresh left.
async function startDone(bridge, page) {
  await bridge.waitForCall('outbox_list', 0, 30000);
  await page.waitForFunction(() => !S.listLoading && !S.syncing, null, { timeout: 30000 });
}

module.exports = { account, startPage, startDone };

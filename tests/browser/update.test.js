'use strict';
// Updates as the page shows them: the update screen while the real back end downloads a new
// harness build from a local HTTPS host (signed here with a key of the run, minisign's
// format), the program taking its new version's place, and the word about it after the
// restart; the percentages, the failure toast and the announcement's rules.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { Bridge, launchBrowser, tempDataDir } = require('./lib/bridge');
const { Harness, ROOT } = require('./lib/harness');
const { makeTestCa } = require('./lib/dovecot');
const { sleep } = require('./lib/common');

const UPDATE_KEY = 'ormel.updating';
const FAILED = 'Ormel kunde inte uppdateras just nu. Det försöker igen nästa gång Ormel startar.';

// A minisign key pair of this run: the public key file's Base64, and "ED" signatures
// (Ed25519 over the BLAKE2b-512 of the file, with the trusted comment's global signature)
// whose trusted comment names the version, as a publisher signs.
function makeKey() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const raw = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
  const id = crypto.randomBytes(8);
  const file = 'untrusted comment: minisign public key of a test\n'
    + Buffer.concat([Buffer.from('Ed'), id, raw]).toString('base64') + '\n';
  return {
    publicBase64: Buffer.from(file).toString('base64'),
    sign(data, version) {
      const sig = crypto.sign(null, crypto.createHash('blake2b512').update(data).digest(), privateKey);
      const comment = 'ormel ' + version;
      const global = crypto.sign(null, Buffer.concat([sig, Buffer.from(comment)]), privateKey);
      return Buffer.from('untrusted comment: signature from a test key\n'
        + Buffer.concat([Buffer.from('ED'), id, sig]).toString('base64')
        + '\ntrusted comment: ' + comment + '\n' + global.toString('base64') + '\n').toString('base64');
    },
  };
}

// tests/support/https_files.py on a free port of 127.0.0.1, with the run's CA.
async function startHost(dir) {
  const child = spawn('/usr/bin/python3', [path.join(ROOT, 'tests', 'support', 'https_files.py'), dir,
    path.join(dir, 'server.pem'), path.join(dir, 'server.key')], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const m = /^READY (\d+)$/.exec(line);
      if (m) resolve(Number(m[1]));
    });
    child.on('exit', () => reject(new Error('the HTTPS host did not start')));
  });
  return { url: (p) => `https://localhost:${port}/${p}`, stop: () => child.kill() };
}

describe('updates', () => {
  let browser;
  let dir;
  let host;
  const key = makeKey();
  const next = fs.readFileSync(path.join(ROOT, 'build', 'tests', 'ormel_harness_next'));

  before(async () => {
    browser = await launchBrowser();
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ormel-upd-'));
    makeTestCa(dir);
    host = await startHost(dir);
  });
  after(async () => {
    host.stop();
    await browser.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  // Offers version 1.0.19 of `served` signed as `signedFor`, with these notes.
  function publish(served, signedFor, notes) {
    fs.writeFileSync(path.join(dir, 'ormel-next'), served);
    fs.writeFileSync(path.join(dir, 'latest.json'), JSON.stringify({
      version: '1.0.19', notes, url: host.url('ormel-next'), signature: key.sign(signedFor, '1.0.19'),
    }));
  }

  // The harness from a folder of its own (the update replaces its file), its update host the
  // local one; `started` collects its start lines (version and command line).
  function startHarness() {
    const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'ormel-bin-'));
    const program = path.join(bin, 'ormel');
    fs.copyFileSync(path.join(ROOT, 'build', 'tests', 'ormel_harness'), program);
    fs.chmodSync(program, 0o755);
    const dataDir = tempDataDir();
    const ca = path.join(dir, 'ca.pem');
    const harness = new Harness(dataDir, {
      noWorkers: true,
      env: { ORMEL_HARNESS: program, SSL_CERT_FILE: ca, CURL_CA_BUNDLE: ca, SSL_CERT_DIR: fs.mkdtempSync(path.join(dataDir, 'certs-')) },
      args: ['--memory-credentials', '--update-endpoint', host.url('latest.json'), '--update-key', key.publicBase64, '--report-start'],
    });
    const started = [];
    readline.createInterface({ input: harness.child.stdout }).on('line', (line) => {
      try {
        const msg = JSON.parse(line);
        if (msg.started) started.push(msg.started);
      } catch (e) { /* not ours */ }
    });
    const stop = async () => {
      await harness.stop();
      fs.rmSync(bin, { recursive: true, force: true });
      fs.rmSync(dataDir, { recursive: true, force: true });
    };
    return { harness, started, program, stop };
  }

  async function until(check, what, timeout = 60000) {
    const deadline = Date.now() + timeout;
    while (!(await check())) {
      if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
      await sleep(50);
    }
  }

  test('an offered update installs at once, the new version starts and tells what is new', async () => {
    publish(next, next, '  Snabbare sökning.\n');
    const run = startHarness();
    const bridge = new Bridge(browser, run.harness);
    try {
      const page = await bridge.open();
      const screen = await page.waitForSelector('.update-screen', { timeout: 15000 });
      assert.equal(await screen.getAttribute('role'), 'alertdialog');
      assert.equal(await screen.getAttribute('aria-live'), 'polite');
      assert.deepEqual(await page.$$eval('.update-card > *', (els) => els.map((e) => e.className || e.tagName)),
        ['spinner big', 'H2', 'P', 'update-bar', 'update-pct']);
      assert.equal(await page.textContent('.update-card h2'), 'Ormel uppdateras');
      assert.equal(await page.textContent('.update-card p'),
        'En ny version av Ormel finns (1.0.19). Det tar bara en liten stund, och Ormel startar om av sig själv.');
      assert.deepEqual(JSON.parse(await page.evaluate((k) => localStorage.getItem(k), UPDATE_KEY)),
        { version: '1.0.19', notes: 'Snabbare sökning.' });

      // The program became its new version, with the same command line.
      await until(() => run.started.length === 2, 'the new version to start');
      assert.equal(run.started[0].version, '1.0.18');
      assert.equal(run.started[1].version, '1.0.19');
      assert.deepEqual(run.started[1].args, run.started[0].args);
      assert.ok(fs.readFileSync(run.program).equals(next));
      // The download's last progress filled the bar; the screen stays until the window goes.
      await page.waitForFunction(() => document.querySelector('.update-pct').textContent === 'Installerar…');
      assert.equal(await page.$eval('.update-bar-fill', (e) => e.style.width), '100%');
      const progress = run.harness.events.filter((e) => e.name === 'update-progress');
      assert.ok(progress.length >= 2 && progress.length <= 2 * 101 + 2, `${progress.length} progress events`);
      assert.deepEqual(progress.at(-1).payload, { done: next.length, total: next.length });
      const stored = await page.evaluate((k) => localStorage.getItem(k), UPDATE_KEY);
      await bridge.close();

      // The window of the new version: the same storage, the new version in its interface.
      const after = new Bridge(browser, run.harness);
      const page2 = await after.open({ version: '1.0.19', storage: { [UPDATE_KEY]: stored } });
      await page2.waitForSelector('.toast.success', { timeout: 15000 });
      assert.equal(await page2.textContent('.toast.success .text'), 'Ormel har uppdaterats till version 1.0.19. Nytt: Snabbare sökning.');
      assert.equal(await page2.evaluate((k) => localStorage.getItem(k), UPDATE_KEY), null);
      // Its own version is the one offered: nothing more happens.
      await after.waitForCall('check_update');
      assert.equal((await run.harness.send('check_update')).ok, null);
      assert.equal(await page2.$('.update-screen'), null);
      await after.close();
    } finally {
      await run.stop();
    }
  });

  test('a download that fails its signature: the screen goes, a toast, the update is offered again next time', async () => {
    publish(Buffer.concat([next, Buffer.from('x')]), next, '');
    const run = startHarness();
    const bridge = new Bridge(browser, run.harness);
    try {
      const page = await bridge.open();
      await page.waitForSelector('.toast.error', { timeout: 30000 });
      assert.equal(await page.textContent('.toast.error .text'), FAILED);
      assert.equal(await page.$('.update-screen'), null);
      assert.equal(await page.evaluate((k) => localStorage.getItem(k), UPDATE_KEY), null);
      assert.equal(run.started.length, 1);
      assert.ok(!fs.readFileSync(run.program).equals(next));
      assert.equal((await run.harness.send('check_update')).ok.version, '1.0.19');
      await bridge.close();
    } finally {
      await run.stop();
    }
  });

  test('the percentage: rounded, never "100 %", nothing without a length; then "Startar om…"', async () => {
    const harness = new Harness(tempDataDir(), { noWorkers: true, args: ['--memory-credentials'] });
    const bridge = new Bridge(browser, harness);
    try {
      bridge.answer('check_update', () => ({ ok: { version: '1.0.19', current: '1.0.18', notes: '' } }));
      const held = bridge.hold('install_update');
      const page = await bridge.open();
      await held.arrived;
      const shown = async () => [await page.textContent('.update-pct'), await page.$eval('.update-bar-fill', (e) => e.style.width)];
      assert.deepEqual(await shown(), ['Hämtar…', '0%']);
      assert.deepEqual(JSON.parse(await page.evaluate((k) => localStorage.getItem(k), UPDATE_KEY)), { version: '1.0.19', notes: '' });
      for (const [done, total, line, width] of [
        [500, 0, 'Hämtar…', '0%'],
        [1000, 3000, '33 %', '33%'],
        [1005, 3000, '34 %', '34%'],
        [2980, 3000, '99 %', '99%'],
        [2990, 3000, 'Installerar…', '100%'],
        [3000, 0, 'Installerar…', '100%'],
      ]) {
        await bridge.deliver('update-progress', { done, total });
        assert.deepEqual(await shown(), [line, width], `${done} of ${total}`);
      }
      bridge.answer('install_update', () => ({ ok: null }));
      held.release();
      await page.waitForFunction(() => document.querySelector('.update-pct').textContent === 'Startar om…');
      assert.ok(await page.$('.update-screen'));
      await bridge.close();
    } finally {
      await harness.stop();
    }
  });

  test('the announcement after a restart: once, only when the version changed', async () => {
    const cases = [
      ['notes', { version: '1.0.18', notes: 'Större text.' }, 'Ormel har uppdaterats till version 1.0.18. Nytt: Större text.'],
      ['empty notes', { version: '1.0.18', notes: '' }, 'Ormel har uppdaterats till version 1.0.18.'],
      ['the installation did not take', { version: '1.0.19', notes: 'x' }, null],
      ['not JSON', '{"version":', null],
    ];
    for (const [what, value, expected] of cases) {
      const harness = new Harness(tempDataDir(), { noWorkers: true, args: ['--memory-credentials'] });
      const bridge = new Bridge(browser, harness);
      try {
        const stored = typeof value === 'string' ? value : JSON.stringify(value);
        const page = await bridge.open({ storage: { [UPDATE_KEY]: stored } });
        await bridge.waitForCall('outbox_list', 0, 30000);
        await bridge.settled();
        const toasts = await page.$$eval('.toast.success .text', (els) => els.map((e) => e.textContent));
        assert.deepEqual(toasts, expected ? [expected] : [], what);
        assert.equal(await page.evaluate((k) => localStorage.getItem(k), UPDATE_KEY), null, what);
        // No updater in this harness: the check fails, silently.
        assert.equal(await page.$('.toast.error'), null, what);
        assert.equal(await page.$('.update-screen'), null, what);
        await bridge.close();
      } finally {
        await harness.stop();
      }
    }
  });
});

'use strict';
// The test bridge: Debian's Chromium shows the page's three files at a private origin, under
// the window's content security policy, and the page gets a script interface of the same
// shape as the window's (window.ormelShell: invoke, listen, version). Its calls go line by
// line to the real back end through the headless harness; the harness's events come back
// to the page's listeners.
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { PAGE, ROOT } = require('./harness');

const ORIGIN = 'http://ormel.test';
const VERSION = '1.0.18';
const ARTIFACTS = path.join(ROOT, 'build', 'test-artifacts', 'page');

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };

function csp() {
  const digest = crypto.createHash('sha256').update(fs.readFileSync(path.join(PAGE, 'app.js'))).digest('base64');
  return ["default-src 'self'", 'img-src * data: blob:', 'media-src * data:', "style-src 'self' 'unsafe-inline'",
    'font-src * data:', `script-src 'self' 'sha256-${digest}'`, "connect-src 'none'"].join('; ');
}

// Runs in the page before any of its own script: the same shape as the window's object.
function shellScript(version) {
  const listeners = new Map();
  const log = [];
  Object.defineProperty(window, '__ormelBridgeLog', { value: log });
  Object.defineProperty(window, '__ormelBridgeDeliver', {
    value(name, payload) {
      for (const handler of Array.from(listeners.get(name) || [])) {
        try {
          handler({ event: name, payload });
        } catch (e) {
          setTimeout(() => { throw e; });
        }
      }
    },
  });
  // Calls sent and not answered yet, by name: an answer is taken in (and the page's code that
  // waited for it has run to its next call) in the same task that takes the name off.
  const pending = {};
  Object.defineProperty(window, '__ormelBridgePending', { value: pending });
  const invoke = (name, args) => {
    log.push({ type: 'invoke', name });
    pending[name] = (pending[name] || 0) + 1;
    const done = () => {
      if (--pending[name] === 0) delete pending[name];
    };
    return window.__ormelBridgeInvoke(String(name), args === undefined ? {} : args)
      .then((answer) => {
        done();
        return 'err' in answer ? Promise.reject(answer.err) : answer.ok;
      }, (e) => {
        done();
        throw e;
      });
  };
  const listen = (name, handler) => {
    log.push({ type: 'listen', name });
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(handler);
    return Promise.resolve(() => listeners.get(name).delete(handler));
  };
  Object.defineProperty(window, 'ormelShell', {
    value: Object.freeze({ version, invoke, listen }),
    enumerable: true,
  });
}

function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

class Bridge {
  constructor(browser, harness) {
    this.browser = browser;
    this.harness = harness;
    this.calls = [];
    this.holds = new Map();
    this.answers = new Map();
    this.errors = [];
    this.requests = [];
  }

  // remote: address → {type, body}, served as if from the web (pictures in HTML mail);
  // every other outside address is refused.
  // version: what the page's script interface reports as the running version.
  // hash: given to the page's address (the window loads "#recovered" after its engine ended).
  async open({ viewport = { width: 1320, height: 860 }, storage = {}, remote = {}, version = VERSION, hash = '' } = {}) {
    this.context = await this.browser.newContext({ viewport, locale: 'sv-SE' });
    const policy = csp();
    await this.context.route('**/*', (route) => {
      const url = new URL(route.request().url());
      this.requests.push(url.href);
      if (remote[url.href]) return route.fulfill({ status: 200, contentType: remote[url.href].type, body: remote[url.href].body });
      if (url.origin !== ORIGIN) return route.abort();
      if (url.pathname === '/blank') return route.fulfill({ status: 200, contentType: 'text/html', body: '' });
      const name = path.basename(url.pathname);
      if (!['index.html', 'app.js', 'style.css'].includes(name)) return route.fulfill({ status: 404, body: '' });
      return route.fulfill({
        status: 200,
        headers: { 'Content-Type': TYPES[path.extname(name)], 'Content-Security-Policy': policy },
        body: fs.readFileSync(path.join(PAGE, name)),
      });
    });
    await this.context.exposeBinding('__ormelBridgeInvoke', (_source, name, args) => this.invoke(name, args));
    await this.context.addInitScript(shellScript, version);
    this.page = await this.context.newPage();
    this.page.on('pageerror', (e) => this.errors.push(String(e)));
    this.page.on('console', (m) => { if (m.type() === 'error') this.errors.push(m.text()); });
    if (Object.keys(storage).length) {
      await this.page.goto(ORIGIN + '/blank');
      await this.page.evaluate((items) => { for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v); }, storage);
    }
    this.offEvents = this.harness.onEvent((name, payload) => this.deliver(name, payload));
    await this.page.goto(ORIGIN + '/index.html' + hash);
    return this.page;
  }

  async invoke(name, args) {
    this.calls.push({ name, args });
    const hold = this.holds.get(name);
    if (hold) {
      this.holds.delete(name);
      hold.arrived(args);
      await hold.released;
    }
    const answer = this.answers.get(name);
    if (answer) {
      if (answer.once) this.answers.delete(name);
      return answer.fn(args);
    }
    return this.harness.send(name, args);
  }

  // Calls of `name` are answered by fn(args) → {ok} or {err} instead of the back end: what
  // the shell does itself (the file dialog of pick_files), or a failure a test needs.
  answer(name, fn, { once = false } = {}) {
    this.answers.set(name, { fn, once });
  }

  // The next call of `name` waits until release(); `arrived` settles when it was made.
  hold(name) {
    let arrived;
    let release;
    const h = {
      arrivedP: new Promise((r) => { arrived = r; }),
      released: new Promise((r) => { release = r; }),
    };
    h.arrived = arrived;
    h.release = release;
    this.holds.set(name, h);
    return { arrived: h.arrivedP, release };
  }

  // An event as the window would deliver it (also used for those the back end emits).
  async deliver(name, payload) {
    if (!this.page) return;
    await this.page.evaluate(([n, p]) => window.__ormelBridgeDeliver(n, p), [name, payload]).catch(() => {});
  }

  names() {
    return this.calls.map((c) => c.name);
  }

  // Waits until `name` has been called more than `after` times (the count before an action).
  async waitForCall(name, after = 0, timeout = 15000) {
    const deadline = Date.now() + timeout;
    while (this.calls.filter((c) => c.name === name).length <= after) {
      if (Date.now() > deadline) throw new Error(`no call of ${name}; calls: ${this.names().join(', ')}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  // Waits until every call the page made has been answered and the page has taken the answer
  // in: a late answer released by a test has then been dealt with (or dropped).
  async settled(timeout = 30000) {
    try {
      await this.page.waitForFunction(() => Object.keys(window.__ormelBridgePending).length === 0, null, { timeout });
    } catch (e) {
      const open = await this.page.evaluate(() => Object.keys(window.__ormelBridgePending)).catch(() => []);
      throw new Error(`${e.message}\ncalls still unanswered: ${open.join(', ')}`);
    }
  }

  count(name) {
    return this.calls.filter((c) => c.name === name).length;
  }

  async screenshot(name) {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    const file = path.join(ARTIFACTS, name + '.png');
    await this.page.screenshot({ path: file, animations: 'disabled' });
    return file;
  }

  async close() {
    if (this.offEvents) this.offEvents();
    if (this.context) await this.context.close();
    this.page = null;
  }
}

function tempDataDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'ormel-page-'));
}

module.exports = { Bridge, launchBrowser, tempDataDir, ORIGIN, ARTIFACTS };

'use strict';
// The real back end on a data folder, driven through the headless harness: one JSON command
// per line in, one answer or event per line out.
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const vm = require('node:vm');

const ROOT = path.resolve(__dirname, '..', '..', '..');
// The page as the build made it: the script joined from frontend/page's files, beside copies of
// index.html and style.css (the same files the program embeds).
const PAGE = path.join(ROOT, 'build', 'page');

class Harness {
  // hostsFile: the back end sees this file as /etc/hosts (a mount namespace of its own, so
  // nothing else does), for server names of a test domain; needs root in scripts/in-test-env.
  // args: further harness arguments.
  // openerFile: links and files the back end would open are written there instead (one JSON
  // string a line), where the harness has a recording opener.
  constructor(dataDir, { env = {}, noWorkers = false, hostsFile = null, openerFile = null, args: extra = [] } = {}) {
    this.dataDir = dataDir;
    this.nextId = 1;
    this.pending = new Map();
    this.eventListeners = new Set();
    this.events = [];
    const args = [path.join(ROOT, 'scripts', 'harness'), '--data-dir', dataDir];
    if (noWorkers) args.push('--no-workers');
    if (openerFile) args.push('--record-opener', openerFile);
    args.push(...extra);
    const [cmd, argv] = hostsFile
      ? ['unshare', ['--mount', '--propagation', 'private', '--', 'sh', '-c', 'mount --bind "$0" /etc/hosts && exec bash "$@"', hostsFile, ...args]]
      : ['bash', args];
    this.child = spawn(cmd, argv, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
    this.stderr = '';
    this.child.stderr.on('data', (d) => { this.stderr += d; });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => this.onLine(line));
  }

  onLine(line) {
    let msg;
    try {
      msg = JSON.parse(line);
    } catch (e) {
      return;
    }
    if (msg.event !== undefined) {
      this.events.push({ name: msg.event, payload: msg.payload });
      for (const fn of this.eventListeners) fn(msg.event, msg.payload);
      return;
    }
    const waiter = this.pending.get(msg.id);
    if (!waiter) return;
    this.pending.delete(msg.id);
    waiter(msg);
  }

  // Resolves with {ok: result} or {err: error value}, exactly as the back end answered.
  send(cmd, args = {}) {
    const id = this.nextId++;
    return new Promise((resolve) => {
      this.pending.set(id, resolve);
      this.child.stdin.write(JSON.stringify({ id, cmd, args }) + '\n');
    });
  }

  async request(cmd, args = {}) {
    const answer = await this.send(cmd, args);
    if ('err' in answer) throw Object.assign(new Error(`${cmd} failed: ${JSON.stringify(answer.err)}`), { value: answer.err });
    return answer.ok;
  }

  onEvent(fn) {
    this.eventListeners.add(fn);
    return () => this.eventListeners.delete(fn);
  }

  async stop() {
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 10000);
    await this.exited;
    clearTimeout(timer);
  }
}

// The store's probe (tests/store/probe/tool.cpp) on a database file: rows seeded and read the
// way the C++ tests do it, so no SQL is written here. Its output as text.
function storeProbe(db, ...args) {
  return execFileSync(path.join(ROOT, 'build', 'tests', 'ormel_store_probe'), [db, ...args]).toString();
}

// The page's script run in Node: a plain script, so its top-level functions and constants are
// reachable in a context of their own (its start waits for a document that is not there).
function loadPageScript() {
  const ctx = vm.createContext({ Intl, Date, Math, String, Number, JSON, console });
  vm.runInContext(fs.readFileSync(path.join(PAGE, 'app.js'), 'utf8'), ctx, { filename: 'app.js' });
  return ctx;
}

module.exports = { Harness, PAGE, ROOT, loadPageScript, storeProbe };

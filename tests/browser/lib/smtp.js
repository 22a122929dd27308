'use strict';
// The test SMTP server of the C++ fixtures (tests/support/smtp_server.py, aiosmtpd under
// /usr/bin/python3), started the same way: a JSON configuration, then "READY <starttls>
// <tls>" on its output. Fixed ports (587 and 465 by default) need scripts/in-test-env.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { ROOT } = require('./harness');

const SCRIPT = path.join(ROOT, 'tests', 'support', 'smtp_server.py');

class SmtpServer {
  // cert/key: PEM files of a certificate the back end trusts (the Dovecot's test CA).
  // rejectRcpt550: recipients starting with one of these prefixes are refused with 550.
  constructor({ cert, key, users, starttlsPort = 587, tlsPort = 465, requireAuth, rejectRcpt550 }) {
    this.dir = fs.mkdtempSync('/tmp/obt-smtp-');
    this.mailDir = path.join(this.dir, 'mail');
    fs.mkdirSync(this.mailDir);
    this.config = { dir: this.mailDir, cert, key, starttls_port: starttlsPort, tls_port: tlsPort, users };
    if (requireAuth !== undefined) this.config.require_auth = requireAuth;
    if (rejectRcpt550 !== undefined) this.config.reject_rcpt_550 = rejectRcpt550;
    this.child = null;
    this.output = '';
  }

  async start() {
    const file = path.join(this.dir, 'config.json');
    fs.writeFileSync(file, JSON.stringify(this.config));
    this.child = spawn('/usr/bin/python3', [SCRIPT, file], { stdio: ['ignore', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => this.child.on('exit', resolve));
    this.child.stderr.on('data', (d) => { this.output += d; });
    const lines = readline.createInterface({ input: this.child.stdout });
    await new Promise((resolve, reject) => {
      // Python and aiosmtpd take a moment to import on a busy machine.
      const timer = setTimeout(() => reject(new Error('SMTP server did not start: ' + this.output)), 60000);
      lines.on('line', (line) => {
        if (line.startsWith('READY ')) {
          clearTimeout(timer);
          resolve();
        }
      });
      this.child.on('exit', () => {
        clearTimeout(timer);
        reject(new Error('SMTP server ended: ' + this.output));
      });
    });
  }

  async stop() {
    if (!this.child) return;
    this.child.kill('SIGTERM');
    await this.exited;
    this.child = null;
  }

  // The users change with a restart, as the C++ fixture does it.
  async restart(users) {
    await this.stop();
    this.config.users = users;
    await this.start();
  }

  // Accepted messages in their order: [{file, meta, data}], data the message as text, raw its
  // bytes one character each.
  deliveries() {
    return fs.readdirSync(this.mailDir).filter((n) => /^\d+\.json$/.test(n)).sort().map((n) => {
      const file = path.join(this.mailDir, n.replace('.json', '.eml'));
      return {
        file,
        meta: JSON.parse(fs.readFileSync(path.join(this.mailDir, n), 'utf8')),
        data: fs.readFileSync(file, 'utf8'),
        raw: fs.readFileSync(file, 'latin1'),
      };
    });
  }

  async waitFor(count, timeout = 30000) {
    const deadline = Date.now() + timeout;
    while (this.deliveries().length < count) {
      if (Date.now() > deadline) throw new Error(`expected ${count} deliveries, have ${this.deliveries().length}`);
      await new Promise((r) => setTimeout(r, 100));
    }
    return this.deliveries();
  }

  async dispose() {
    await this.stop();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// An SMTP server with the test Dovecot's certificate (the harness trusts its authority),
// started; `options` as SmtpServer's but the certificate.
async function smtpBeside(dovecot, options) {
  const smtp = new SmtpServer({ cert: path.join(dovecot.dir, 'server.pem'), key: path.join(dovecot.dir, 'server.key'), ...options });
  await smtp.start();
  return smtp;
}

module.exports = { SmtpServer, smtpBeside };

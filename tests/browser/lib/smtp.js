'use strict';
// The test SMTP submission server of the C++ tests (tests/support/smtp_server.py, aiosmtpd
// under /usr/bin/python3) on the fixed ports 587 and 465 of the private namespace, with the
// certificate of the browser tests' Dovecot. Deliveries are read back from its folder.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { ROOT } = require('./harness');

class SmtpServer {
  constructor(dovecot, { users = { alice: 'alicepw', bob: 'bobpw' }, rejectRcpt550 = [] } = {}) {
    this.dir = fs.mkdtempSync('/tmp/obt-smtp-');
    this.mail = path.join(this.dir, 'mail');
    fs.mkdirSync(this.mail);
    fs.writeFileSync(path.join(this.dir, 'config.json'), JSON.stringify({
      dir: this.mail, cert: path.join(dovecot.dir, 'server.pem'), key: path.join(dovecot.dir, 'server.key'),
      starttls_port: 587, tls_port: 465, users, require_auth: true, reject_rcpt_550: rejectRcpt550,
    }));
    this.log = '';
  }

  start() {
    this.child = spawn('/usr/bin/python3', [path.join(ROOT, 'tests', 'support', 'smtp_server.py'), path.join(this.dir, 'config.json')],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    this.child.stderr.on('data', (d) => { this.log += d; });
    this.exited = new Promise((resolve) => this.child.on('exit', resolve));
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('SMTP server did not start: ' + this.log)), 60000);
      readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
        if (line.startsWith('READY ')) {
          clearTimeout(timer);
          resolve();
        }
      });
      this.child.on('exit', () => reject(new Error('SMTP server ended: ' + this.log)));
    });
  }

  // [{meta, raw}] in the order of delivery.
  deliveries() {
    return fs.readdirSync(this.mail).filter((n) => /^\d+\.json$/.test(n)).sort().map((n) => ({
      file: path.join(this.mail, n.replace('.json', '.eml')),
      meta: JSON.parse(fs.readFileSync(path.join(this.mail, n), 'utf8')),
      raw: fs.readFileSync(path.join(this.mail, n.replace('.json', '.eml')), 'latin1'),
    }));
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
    if (this.child) {
      this.child.kill('SIGTERM');
      await this.exited;
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

module.exports = { SmtpServer };

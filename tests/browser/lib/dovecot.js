'use strict';
// A real Dovecot for the browser tests: private configuration and mail in a short temporary
// folder, a test certificate authority made for the run, STARTTLS on 143 and TLS on 993 of
// the loopback. Needs root inside scripts/in-test-env (its own network namespace), like the
// C++ fixture in tests/support/dovecot.cpp, whose configuration this follows.
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const tls = require('node:tls');

const MAIL_UID = 65534;

function inTestNetns() {
  return process.env.ORMEL_IN_NETNS === '1';
}

function sh(cmd, args, opts = {}) {
  return execFileSync(cmd, args, { stdio: ['pipe', 'pipe', 'pipe'], ...opts });
}

// The root to trust and a server certificate for localhost and the test domain's server names
// (which a private hosts file points to the loopback), signed by it. Keys stay in `dir`.
function makeTestCa(dir) {
  const o = (...a) => sh('openssl', a, { cwd: dir });
  o('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '30',
    '-subj', '/CN=Ormel Browser Test CA', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  o('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=localhost');
  fs.writeFileSync(path.join(dir, 'server.ext'), [
    'basicConstraints=CA:FALSE', 'keyUsage=critical,digitalSignature,keyEncipherment',
    'extendedKeyUsage=serverAuth',
    'subjectAltName=DNS:localhost,DNS:imap.example.test,DNS:smtp.example.test,DNS:mail.example.test,IP:127.0.0.1,IP:::1',
    ''].join('\n'));
  o('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-out', 'server.pem', '-days', '30', '-extfile', 'server.ext');
  return path.join(dir, 'ca.pem');
}

class Dovecot {
  constructor(users = { alice: 'alicepw', bob: 'bobpw' }) {
    this.dir = fs.mkdtempSync('/tmp/obt-');
    fs.chmodSync(this.dir, 0o755);
    this.users = { ...users };
    this.caFile = makeTestCa(this.dir);
    for (const d of ['run', 'state', 'mail']) fs.mkdirSync(path.join(this.dir, d));
    fs.chownSync(path.join(this.dir, 'mail'), MAIL_UID, MAIL_UID);
    for (const user of Object.keys(this.users)) {
      fs.mkdirSync(this.home(user));
      fs.chownSync(this.home(user), MAIL_UID, MAIL_UID);
    }
    this.writeUsers();
    fs.writeFileSync(this.conf, this.config());
    this.child = null;
  }

  get conf() {
    return path.join(this.dir, 'dovecot.conf');
  }

  home(user) {
    return path.join(this.dir, 'mail', user);
  }

  writeUsers() {
    const lines = Object.entries(this.users).map(
      ([u, pw]) => `${u}:{PLAIN}${pw}:${MAIL_UID}:${MAIL_UID}::${this.home(u)}::`);
    const file = path.join(this.dir, 'users');
    fs.writeFileSync(file, lines.join('\n') + '\n');
    // Dovecot rereads the file when its time (in whole seconds) or size changed: each version
    // gets a time of its own, also two written within one second.
    this.usersStamp = Math.max(Math.floor(Date.now() / 1000), (this.usersStamp || 0) + 1);
    fs.utimesSync(file, this.usersStamp, this.usersStamp);
  }

  config() {
    const D = this.dir;
    const special = (name, use) => `  mailbox ${name} {\n    special_use = \\${use}\n    auto = subscribe\n  }\n`;
    return `base_dir = ${D}/run
state_dir = ${D}/state
log_path = ${D}/dovecot.log
protocols = imap
listen = 127.0.0.1, ::1
ssl = required
ssl_cert = <${D}/server.pem
ssl_key = <${D}/server.key
ssl_min_protocol = TLSv1.2
auth_mechanisms = plain login
auth_failure_delay = 0
first_valid_uid = 1
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u ${D}/users
}
userdb {
  driver = passwd-file
  args = username_format=%u ${D}/users
}
mail_location = maildir:~/Maildir
namespace inbox {
  inbox = yes
  separator = /
${special('Sent', 'Sent')}${special('Drafts', 'Drafts')}${special('Trash', 'Trash')}${special('Junk', 'Junk')}}
service imap-login {
  inet_listener imap {
    port = 143
  }
  inet_listener imaps {
    port = 993
    ssl = yes
  }
}
service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
protocol imap {
  mail_max_userip_connections = 50
}
`;
  }

  async start() {
    this.child = spawn('dovecot', ['-F', '-c', this.conf], { stdio: 'ignore' });
    this.exited = new Promise((resolve) => this.child.on('exit', resolve));
    const ca = fs.readFileSync(this.caFile);
    const deadline = Date.now() + 20000;
    for (;;) {
      const greeting = await new Promise((resolve) => {
        const s = tls.connect({ host: '127.0.0.1', port: 993, ca, servername: 'localhost' });
        const done = (v) => { s.destroy(); resolve(v); };
        s.setTimeout(3000, () => done(false));
        s.on('data', (d) => done(String(d).startsWith('* OK')));
        s.on('error', () => done(false));
      });
      if (greeting) return;
      if (Date.now() > deadline) throw new Error('Dovecot did not answer: ' + this.log());
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  async stop() {
    if (!this.child) return;
    this.child.kill('SIGTERM');
    await this.exited;
    this.child = null;
    // Wait until 993 refuses, so a restart can bind it again.
    for (let i = 0; i < 50; i++) {
      const open = await new Promise((resolve) => {
        const s = require('node:net').connect(993, '127.0.0.1');
        s.on('connect', () => { s.destroy(); resolve(true); });
        s.on('error', () => resolve(false));
      });
      if (!open) return;
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  async dispose() {
    await this.stop();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }

  log() {
    try {
      return fs.readFileSync(path.join(this.dir, 'dovecot.log'), 'utf8');
    } catch (e) {
      return '';
    }
  }

  doveadm(args, input) {
    return sh('doveadm', ['-c', this.conf, ...args], { input: input || '' }).toString();
  }

  // Delivers a message (CRLF text) into a mailbox behind the client's back.
  save(user, mailbox, message) {
    this.doveadm(['save', '-u', user, '-m', mailbox], message);
  }

  createMailbox(user, mailbox) {
    this.doveadm(['mailbox', 'create', '-u', user, mailbox]);
  }

  // True when Dovecot's authentication takes this password of the user now.
  takes(user, password) {
    try {
      this.doveadm(['auth', 'test', '-x', 'service=imap', user, password]);
      return true;
    } catch (e) {
      if (e.status === 77) return false;  // refused
      throw e;
    }
  }

  // Resolves once the server logs the user in with the new password only. Dovecot looks at
  // the users file at most once a second and until then answers from the copy it read, so a
  // login right after the change could still meet the old password.
  async setPassword(user, password, timeout = 20000) {
    this.users[user] = password;
    this.writeUsers();
    const deadline = Date.now() + timeout;
    while (!this.takes(user, password)) {
      if (Date.now() > deadline) throw new Error(`Dovecot did not take the new password of ${user}: ${this.log().slice(-2000)}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  kick(user) {
    try {
      this.doveadm(['kick', user]);
    } catch (e) {
      /* no live session */
    }
  }
}

// A small RFC 5322 message; `date` in seconds since 1970.
function message({ from = 'Berit Ek <berit@example.test>', to = 'alice@example.test', subject = 'Hej', date, body = 'Hej!\r\n', id }) {
  const when = new Date((date || Math.floor(Date.now() / 1000)) * 1000).toUTCString().replace('GMT', '+0000');
  const msgId = id || `<${Math.random().toString(36).slice(2)}@example.test>`;
  const encoded = /^[\x20-\x7e]*$/.test(subject) ? subject : `=?UTF-8?B?${Buffer.from(subject).toString('base64')}?=`;
  const fromHeader = /^[\x20-\x7e]*$/.test(from) ? from : `=?UTF-8?B?${Buffer.from(from.replace(/ <.*/, '')).toString('base64')}?= ${from.replace(/^.* </, '<')}`;
  return [`From: ${fromHeader}`, `To: ${to}`, `Subject: ${encoded}`, `Date: ${when}`, `Message-ID: ${msgId}`,
    'MIME-Version: 1.0', 'Content-Type: text/plain; charset=utf-8', '', body].join('\r\n');
}

module.exports = { Dovecot, message, inTestNetns, makeTestCa };

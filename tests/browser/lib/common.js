'use strict';
// What the page's tests share: whether the test environment is there, the test accounts, the
// window and text sizes the page is tried at, the room checks run in the page, and small waits.
const fs = require('node:fs');
const path = require('node:path');
const { inTestNetns } = require('./dovecot');
const { account } = require('./setup');

const skip = inTestNetns() ? false : 'needs scripts/in-test-env as root (Dovecot and SMTP on fixed ports of a private namespace)';
const ALICE = { account: account('alice'), password: 'alicepw' };
const BOB = { account: account('bob'), password: 'bobpw' };
// The window's smallest size and its size at start; the largest step of the text size.
const SMALL = { width: 1000, height: 620 };
const LARGE = { width: 1320, height: 860 };
const LARGEST = 5;
// The checks of what covers what and what is cut (lib/room.js), to run in the page.
const ROOM_JS = fs.readFileSync(path.join(__dirname, 'room.js'), 'utf8');

const now = () => Math.floor(Date.now() / 1000);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Two frames: what the page changed has been laid out and drawn.
const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
const texts = (page, sel) => page.$$eval(sel, (els) => els.map((e) => e.textContent.trim()));
const shown = (page, sel) => () => page.locator(sel).first().isVisible();
const waitToast = (page, text, timeout = 20000) => page.locator('#toasts .toast .text', { hasText: text }).first().waitFor({ timeout });

module.exports = { ALICE, BOB, LARGE, LARGEST, ROOM_JS, SMALL, frames, now, shown, skip, sleep, texts, waitToast };

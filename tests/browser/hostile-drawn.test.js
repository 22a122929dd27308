'use strict';
// The cleaner against the fifth round of hostile mail, in Chromium against the real back end
// (hostile-mail/drawn.js): nothing of a mail is drawn over a link's text or where the reader
// cannot scroll to it, every length counts where it is drawn, shadows are few in a mail, only
// the attributes of the allow-list stay (no popover over the window), every picture is asked
// for as the mail is shown and none on what the reader does, and graphemes and words are
// bounded.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser } = require('./lib/bridge');
const { Dovecot } = require('./lib/dovecot');
const { account, startPage, startDone } = require('./lib/setup');
const HOSTILE = require('./hostile-mail/cases');
const DRAWN = require('./hostile-mail/drawn');
const { ALICE, skip, sleep } = require('./lib/common');

const GIF = Buffer.from('R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==', 'base64');
const PICTURES = 'http://bilder.example/p/';
const NAMES = ['reader', 'print', 'narrow', 'dark', 'wide', 'details', 'details-background', 'small', 'large', 'narrow-source', 'wide-source', 'plain'];

// Shows a body as the reading view does and waits until it is whole.
async function show(page, html, text = '') {
  await page.evaluate(([html, text]) => {
    S.view = { account: S.account, folder: 'inbox', uid: 999990 + Math.floor(Math.random() * 9), subject: 'Farligt', from_name: 'Eva',
      from_addr: 'eva@evil.example', reply_to: [], to: [], cc: [], date: 1700000000, html: html === null ? undefined : html, text,
      attachments: [], answered: false };
    S.mode = 'read';
    renderMain();
  }, [html, text]);
  await page.evaluate(HOSTILE.settle);
}

describe('hostile mail as the cleaner draws it', { skip }, () => {
  let browser;
  let dovecot;

  before(async () => {
    browser = await launchBrowser();
    dovecot = new Dovecot();
    await dovecot.start();
  });

  after(async () => {
    if (browser) await browser.close();
    if (dovecot) await dovecot.dispose();
  });

  test('nothing is drawn over a link\'s text or out of reach, lengths count where drawn, and no attribute but the allow-list\'s stays', async () => {
    const remote = Object.fromEntries(NAMES.map((name) => [PICTURES + name + '.gif', { type: 'image/gif', body: GIF }]));
    const run = await startPage(browser, dovecot, { accounts: [ALICE], remote });
    const { bridge, page } = run;
    try {
      await startDone(bridge, page);
      const clean = { covered: [], unreachable: [], glyphs: [], sizes: [], paint: [], attributes: [] };
      for (const c of DRAWN) {
        await show(page, c.html);
        if (/popover/.test(c.name)) {
          // The pointer rests on the link (and the link has the focus) as long as a notice would
          // take to come.
          await page.locator('.mail-body a#t').hover();
          await page.locator('.mail-body a#t').focus();
          await sleep(1500);
        }
        assert.deepEqual(await page.evaluate(DRAWN.drawnFaults), clean, c.name);
        const state = await page.evaluate(HOSTILE.inspect, [null, null]);
        assert.deepEqual([state.pwned, state.handlers, state.outside, state.hidden, state.heavy], [undefined, [], [], [], []], c.name);
        if (/popover/.test(c.name)) await page.keyboard.press('Escape');
        await page.evaluate(() => closeModal());
      }
      assert.deepEqual(bridge.requests.filter((u) => u.includes('evil.example')), []);

      // Every picture the mail names is asked for as it is shown (an img's srcset as its src,
      // a closed part's pictures too), and none on what the reader does after.
      const asked = () => bridge.requests.filter((u) => u.startsWith(PICTURES)).map((u) => u.slice(PICTURES.length, -4)).sort();
      await page.setViewportSize({ width: 1320, height: 860 });
      await page.mouse.move(0, 0);
      await show(page, DRAWN.pictureMail(PICTURES));
      const deadline = Date.now() + 30000;
      while (!DRAWN.PICTURES_SHOWN.every((name) => asked().includes(name)) && Date.now() < deadline) await sleep(50);
      await sleep(500);
      const shown = asked();
      assert.deepEqual(shown.filter((name) => DRAWN.PICTURES_SHOWN.includes(name)), [...DRAWN.PICTURES_SHOWN].sort());
      await page.locator('.mail-body #hover').hover();
      await page.locator('.mail-body #focus').focus();
      await page.locator('.mail-body #summary').click();
      await page.setViewportSize({ width: 1000, height: 620 });
      await page.emulateMedia({ media: 'print', colorScheme: 'dark' });
      await sleep(1000);
      await page.emulateMedia({ media: 'screen', colorScheme: 'light' });
      await page.setViewportSize({ width: 1320, height: 860 });
      await page.locator('.mail-body #hover').hover();
      await sleep(1000);
      assert.deepEqual(asked(), shown, 'a picture asked for on what the reader did');
    } finally {
      await run.stop();
    }
  });

  test('grapheme extenders and long words are bounded in HTML and in plain text', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE] });
    const { bridge, page } = run;
    try {
      await startDone(bridge, page);
      const last = 'Slutet av brevet.';
      for (const [name, html] of DRAWN.graphemeMails(last)) {
        for (const plain of [false, true]) {
          await show(page, plain ? null : html, plain ? html.replace(/<[^>]+>/g, '\n') : '');
          const weights = await page.evaluate(DRAWN.graphemeWeights);
          assert.ok(weights.longest <= 30 && weights.heaviest <= 501 && weights.excess <= 20000, name + (plain ? ' (text)' : '') + ' ' + JSON.stringify(weights));
          const state = await page.evaluate(HOSTILE.inspect, [last, null]);
          assert.deepEqual(state.hidden, [], name);
        }
      }
    } finally {
      await run.stop();
    }
  });
});

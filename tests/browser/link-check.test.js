'use strict';
// The link check in Chromium against the real back end: links whose drawn text hides, fakes or
// draws part of a site's address ask before they open, naming the site the reader sees and the
// one the link leads to; links whose drawn content the check cannot read ask, naming where they
// lead; ordinary links open at once. Each case is shown as the mail's HTML comes, without the
// cleaning (hostile-mail/links.js, and link-drawn.js for the engine's hit test): each link clicked
// without a point, as the keyboard does, and the first clicked by the pointer where its case says.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser } = require('./lib/bridge');
const { Dovecot } = require('./lib/dovecot');
const { account, startPage, startDone } = require('./lib/setup');
const HOSTILE = require('./hostile-mail/cases');
const LINKS = require('./hostile-mail/links');
const DRAWN = require('./hostile-mail/link-drawn');
const { ALICE, skip, texts } = require('./lib/common');

// What the question names for each link of a case (its asks, one for all or one each).
const expected = (c, links) => (Array.isArray(c.asks[0]) ? c.asks : Array.from({ length: links }, () => c.asks));

describe('the link check', { skip }, () => {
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

  test('asks before a link whose drawn text it cannot read plainly, and opens ordinary links at once', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE] });
    const { bridge, page } = run;
    try {
      await startDone(bridge, page);
      // Waits until the back end was asked to open href.
      const opened = async (href) => {
        const deadline = Date.now() + 30000;
        while (!run.opened().includes(href) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
        assert.ok(run.opened().includes(href), href + ' not in ' + JSON.stringify(run.opened()));
      };
      const show = async (html) => {
        await page.evaluate(() => {
          S.view = { account: S.account, folder: 'inbox', uid: 999999, subject: 'Länkar', from_name: 'Eva', from_addr: 'eva@evil.example',
            reply_to: [], to: [], cc: [], date: 1700000000, html: '<p>Brevet</p>', text: '', attachments: [], answered: false };
          S.mode = 'read';
          renderMain();
        });
        await page.evaluate(HOSTILE.settle);
        await page.evaluate(LINKS.showRaw, html);
      };
      // Every link of every case clicked in the page.
      const named = {};
      const wanted = {};
      const cases = LINKS.concat(DRAWN, require('./hostile-mail/link-markers'), require('./hostile-mail/link-paint'));
      for (const c of cases) {
        await show(c.html);
        named[c.name] = await page.evaluate(HOSTILE.asked, true);
        wanted[c.name] = expected(c, named[c.name].length);
      }
      assert.deepEqual(named, wanted);
      // The first link of each case clicked with the mouse (where its case says): the question,
      // or the link opened by the back end.
      for (const c of cases) {
        await show(c.html);
        const [x, y] = await page.evaluate(DRAWN.clickPoint, c.click || null);
        const href = await page.evaluate(([px, py]) => {
          const mail = document.querySelector('.mail-body').shadowRoot.querySelector('.wrap').shadowRoot;
          const a = mail.elementFromPoint(px, py).closest('a');
          return a && a.getAttribute('href');
        }, [x, y]);
        // Chromium's hit test finds the block above a sunk link: the pointer cannot reach it.
        if (href === null && c.sunk) continue;
        const scrolled = await page.evaluate(() => document.querySelector('#main-pane').scrollTop);
        // Each case's mail is drawn where the pointer rested: the pointer comes onto its link.
        await page.mouse.move(0, 0);
        await page.mouse.click(x, y);
        const clicked = c.clicked || expected(c, 1)[0];
        if (clicked.length) {
          await page.waitForSelector('#modal [role="alertdialog"][aria-label="Kontrollera länken"]');
          assert.deepEqual(await texts(page, '#modal p strong'), clicked, c.name);
          await page.keyboard.press('Escape');
          await page.waitForSelector('#modal', { state: 'detached' });
        } else {
          const real = await page.evaluate((h) => linkHost(h), href);
          await page.waitForSelector(`#toasts .toast:has-text("Öppnar ${real} i webbläsaren…")`);
          // The browser gets the address as the page read it.
          await opened(new URL(href).href);
        }
        // The check's reading leaves the pane where the reader had it.
        assert.equal(await page.evaluate(() => document.querySelector('#main-pane').scrollTop), scrolled, c.name);
      }
      // The question for a link the check cannot read names only where it leads.
      await page.evaluate(LINKS.showRaw, LINKS.find((c) => c.name.startsWith('a linked picture')).html);
      await page.locator('.mail-body a').first().click();
      await page.waitForSelector('#modal [role="alertdialog"]');
      assert.deepEqual(await texts(page, '#modal p'), [
        'Ormel kan inte läsa allt som länken visar i mejlet, till exempel en bild eller text som knappt syns. Länken leder till tradgard.example.',
        'Öppna bara länken om det är den webbplats du väntar dig och du är helt säker på att mejlet är äkta.']);
      await bridge.screenshot('link-unread-picture');
      await page.click('#modal .btn:has-text("Öppna ändå")');
      await opened('https://www.tradgard.example/');
      // A click beside a link's text: the question says so.
      const card = DRAWN.find((c) => c.name.startsWith('a card clicked'));
      await show(card.html);
      await page.mouse.move(0, 0);
      await page.mouse.click(...await page.evaluate(DRAWN.clickPoint, card.click));
      await page.waitForSelector('#modal [role="alertdialog"]');
      assert.deepEqual(await texts(page, '#modal p'), [
        'Du klickade bredvid länkens text, så Ormel kan inte veta vad du läste. Länken leder till click.tradgard.example.',
        'Öppna bara länken om det är den webbplats du väntar dig och du är helt säker på att mejlet är äkta.']);
      await bridge.screenshot('link-clicked-beside');
      await page.keyboard.press('Escape');
      await page.waitForSelector('#modal', { state: 'detached' });
      // A link whose address the page cannot read: the question names the address as written,
      // and the back end opens nothing of it.
      await show('<p><a href="https://attacker.invalid:99999/">Logga in</a></p>');
      await page.mouse.click(...await page.evaluate(DRAWN.clickPoint, null));
      await page.waitForSelector('#modal [role="alertdialog"]');
      assert.deepEqual(await texts(page, '#modal p'), [
        'Ormel kan inte läsa adressen som länken leder till: https://attacker.invalid:99999/.',
        'Öppna bara länken om det är den webbplats du väntar dig och du är helt säker på att mejlet är äkta.']);
      await bridge.screenshot('link-unreadable-address');
      await page.click('#modal .btn:has-text("Öppna ändå")');
      await page.waitForSelector('#toasts .toast:has-text("Länken kan inte öppnas.")');
      assert.deepEqual(run.opened().filter((u) => u.includes('attacker.invalid')), []);
      assert.deepEqual(bridge.errors.filter((e) => !/Failed to load resource/.test(e)), []);
    } finally {
      await run.stop();
    }
  });
});

'use strict';
// Room for the mail and what the user must know of, at 1000 × 620 with the largest text and at
// 1320 × 860 with the smallest, in Chromium against the real back end and Dovecot: an HTML
// mail's text as large as the user chose, the outbox and the compose button in sight, one
// notice per outage, a reading toolbar of one row, focused fields whole in sight, and the small
// things (a busy label inside the window, the login banner's visible words, a printed address).
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser } = require('./lib/bridge');
const { Dovecot, message } = require('./lib/dovecot');
const { account, startPage, startDone, wakeUntil } = require('./lib/setup');
const { NEWSLETTER_MAIL, newsletterMime } = require('./lib/newsletter');
const { ALICE, LARGE, LARGEST, ROOM_JS, SMALL, now, skip } = require('./lib/common');

const SHOT_PREFIX = process.env.ORMEL_ROOM_SHOTS || 'room';

async function setFont(page, index) {
  await page.evaluate((f) => { localStorage.setItem('ormel.font', String(f)); applyFont(); }, index);
}

const PLAIN = {
  from: 'Göran Åkesson <goran.akesson@example.se>',
  to: 'Alice <alice@example.test>',
  subject: 'Inbjudan till kusinträffen i Gränna i sommar',
  body: 'Hej Alice!\r\n\r\nNu är det dags igen för kusinträffen. Vi ses i Gränna den 12 juli vid kyrkan.\r\n'
    + 'Ta med något att äta och gärna gamla bilder från förr.\r\n\r\nHälsningar\r\nGöran\r\n',
};

// Waits for the open mail's body to be drawn whole.
async function bodyDrawn(page) {
  await page.waitForFunction(() => {
    const host = document.querySelector('.reader .mail-body');
    if (!host || !host.shadowRoot) return false;
    const wrap = host.shadowRoot.querySelector('.wrap');
    return wrap && (wrap.shadowRoot || wrap.querySelector('.plain'));
  });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

describe('room for the mail and what the user must know of', { skip }, () => {
  let browser;
  let dovecot;

  before(async () => {
    browser = await launchBrowser();
    dovecot = new Dovecot();
    await dovecot.start();
    const t = now();
    dovecot.createMailbox('alice', 'Resor');
    dovecot.save('alice', 'INBOX', message({ from: 'Anna Berg <anna@example.test>', subject: 'Receptet du bad om', date: t - 40 * 86400 }));
    dovecot.save('alice', 'INBOX', message({ ...PLAIN, date: t - 3600 }));
    dovecot.save('alice', 'INBOX', newsletterMime(t - 1800));
  });

  after(async () => {
    if (browser) await browser.close();
    if (dovecot) await dovecot.dispose();
  });

  test('an HTML mail\'s text is as large as the user chose at every text size: fixed widths give way, what cannot scrolls sideways', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE], viewport: SMALL });
    const { bridge, page } = run;
    // The measured word's drawn width against the same word at the chosen size (14 px × the
    // factor) in the page; whether the body scrolls sideways; the picture's width against the
    // body's.
    const drawn = () => page.evaluate(() => {
      const host = document.querySelector('.reader .mail-body');
      const word = host.shadowRoot.querySelector('.wrap').shadowRoot.querySelector('#measured');
      const probe = document.body.appendChild(document.createElement('span'));
      probe.style.cssText = `position:fixed;left:0;top:0;white-space:nowrap;font-family:Arial,sans-serif;font-size:${14 * FONT_STEPS[fontIndex()]}px`;
      probe.textContent = word.textContent;
      const ratio = word.getBoundingClientRect().width / probe.getBoundingClientRect().width;
      probe.remove();
      const img = host.shadowRoot.querySelector('.wrap').shadowRoot.querySelector('img');
      return {
        ratio: Math.round(ratio * 100) / 100,
        sideways: host.scrollWidth > host.clientWidth + 1,
        picture: img ? img.getBoundingClientRect().right <= host.getBoundingClientRect().right + 1 : 'none',
      };
    });
    try {
      await startDone(bridge, page);
      await page.click(`#list .msg-row:has-text("${NEWSLETTER_MAIL.subject}")`);
      await bodyDrawn(page);
      const seen = [];
      for (const size of [SMALL, LARGE]) {
        await page.setViewportSize(size);
        for (let font = 0; font < 6; font++) {
          await setFont(page, font);
          await page.evaluate(() => renderMain());
          await bodyDrawn(page);
          const d = await drawn();
          if (d.ratio < 0.97 || d.ratio > 1.03 || d.sideways || d.picture !== true) seen.push({ size: `${size.width}×${size.height}`, font, ...d });
        }
      }
      assert.deepEqual(seen, [], 'the newsletter\'s text at the chosen size, narrowed to the pane');

      // A line kept whole cannot give way: it scrolls sideways, its text at the chosen size.
      await page.setViewportSize(SMALL);
      await setFont(page, LARGEST);
      const wide = await page.evaluate(async () => {
        S.view = Object.assign({}, S.view, { uid: 999970, html: '<pre id="x" style="font-family:Arial,sans-serif;font-size:14px;white-space:pre">'
          + '<span id="measured">Växtbytardag</span> på lördag klockan tio i paviljongen, och en rad som inte får brytas.</pre>' });
        renderMain();
        for (let i = 0; i < 3; i++) await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        return true;
      });
      assert.ok(wide);
      const kept = await drawn();
      assert.deepEqual([kept.ratio >= 0.97 && kept.ratio <= 1.03, kept.sideways], [true, true], JSON.stringify(kept));
      // The mail's text is a Tab stop: the arrow keys scroll it sideways.
      await page.locator('.reader .mail-body').focus();
      await page.keyboard.press('ArrowRight');
      await page.waitForFunction(() => document.querySelector('.reader .mail-body').scrollLeft > 0);
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('a waiting mail stays in sight with "Skriv nytt mejl" at every text size; the sidebar keeps its place across redraws; one notice per outage', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE], viewport: SMALL, storage: { 'ormel.font': String(LARGEST) } });
    const { bridge, page, harness } = run;
    const failures = () => harness.events.filter((e) => e.name === 'send-failed').length;
    // Each toast that came, by its text.
    const notices = () => page.evaluate(() => window.__notices.slice());
    // The compose button, the waiting row's title and the last folder: wholly in the window
    // and not under anything.
    const sight = () => page.evaluate(() => {
      const seen = (el) => {
        if (!el) return 'missing';
        const r = el.getBoundingClientRect();
        if (r.top < 0 || r.bottom > innerHeight + 0.5 || !r.height) return 'outside';
        const hit = document.elementFromPoint(r.left + Math.min(20, r.width / 2), r.top + r.height / 2);
        return hit && el.contains(hit) ? 'seen' : 'covered';
      };
      // The row's first line.
      const row = document.querySelector('#outbox .outbox-item');
      let waiting = 'missing';
      if (row) {
        const r = row.getBoundingClientRect();
        const y = r.top + parseFloat(getComputedStyle(row).paddingTop) + parseFloat(getComputedStyle(row).lineHeight) / 2;
        const hit = document.elementFromPoint(r.left + 20, y);
        waiting = r.top < 0 || y > innerHeight ? 'outside' : hit && row.contains(hit) ? 'seen' : 'covered';
      }
      const title = row && row.querySelector('strong');
      return { compose: seen(document.querySelector('#btn-compose')), waiting, title: title ? title.textContent : null };
    });
    const send = async (subject) => {
      await page.click('#btn-compose');
      await page.locator('input[aria-label="Till"]').fill('bertil@example.test,');
      await page.fill('input[aria-label="Ämne"]', subject);
      await page.getByRole('button', { name: 'Skicka', exact: true }).click();
    };
    try {
      await startDone(bridge, page);
      await page.locator('#folders .folder', { hasText: 'Resor' }).waitFor();
      await page.evaluate(() => {
        window.__notices = [];
        new MutationObserver((changes) => {
          for (const c of changes) for (const n of c.addedNodes) if (n.classList && n.classList.contains('toast')) window.__notices.push(n.querySelector('.text').textContent);
        }).observe(document.querySelector('#toasts'), { childList: true });
      });
      // No SMTP server answers: the mail waits.
      await send('Kusinträffen');
      await page.waitForFunction(() => S.outbox.some((i) => i.status === 'waiting'), null, { timeout: 60000 });
      await page.waitForFunction(() => window.__notices.some((t) => t.includes('Mejlet skickas automatiskt')));
      await page.evaluate(() => document.querySelectorAll('#toasts .close').forEach((b) => b.click()));
      const seen = [];
      for (let font = 0; font < 6; font++) {
        await setFont(page, font);
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        const s2 = await sight();
        if (s2.compose !== 'seen' || s2.waiting !== 'seen' || !/^Väntar på/.test(s2.title)) seen.push({ font, ...s2 });
      }
      assert.deepEqual(seen, [], 'at 1000×620 each text size shows the compose button and the waiting mail');

      // Scrolled to the last folder: it stays there through redraws of the sidebar and the
      // outbox, with the compose button and the waiting mail in sight.
      await setFont(page, LARGEST);
      await page.locator('#folders .folder', { hasText: 'Resor' }).focus();
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      // Read before and after the redraws in one task, so that no answer of the back end's
      // own retry (which draws the row anew in another size) comes between them.
      const places = await page.evaluate(() => {
        const place = () => Math.round(document.querySelector('#folders .folder:last-child').getBoundingClientRect().top);
        const before = place();
        const shown = S.outbox;
        renderSidebar();
        // The row changes as a retry goes by: drawn anew.
        S.outbox = shown.map((i) => ({ ...i, status: 'sending' }));
        renderOutbox();
        S.outbox = shown;
        renderOutbox();
        return { before, after: place() };
      });
      assert.equal(places.after, places.before, 'the folders keep their place');
      assert.deepEqual(await sight(), { compose: 'seen', waiting: 'seen', title: 'Väntar på internet: ' });
      await bridge.screenshot(`${SHOT_PREFIX}-waiting-scrolled-1000x620-font5`);

      // The back end tries again in 20 s and says so: no second notice for the same outage.
      const told = failures();
      await wakeUntil(harness, () => failures() > told, 'a second try of the waiting mail', { timeout: 90000 });
      await page.waitForFunction(() => S.outbox.some((i) => i.status === 'waiting'));
      await bridge.settled();
      const waitsText = (await notices()).filter((t) => t.includes('Mejlet skickas automatiskt'));
      assert.equal(waitsText.length, 1, JSON.stringify(await notices()));
      // Something new waits: a notice of its own.
      await send('Bilderna');
      await page.waitForFunction(() => S.outbox.filter((i) => i.status === 'waiting').length === 2, null, { timeout: 60000 });
      await page.waitForFunction(() => window.__notices.filter((t) => t.includes('Mejlet skickas automatiskt')).length === 2);
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('the reading toolbar leaves the mail its room: one row with "Mer" at the largest text, every action reachable, the mail wider than the list; subjects readable; toasts leave room', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE], viewport: SMALL });
    const { bridge, page } = run;
    const ALL = ['Svara', 'Vidarebefordra', 'Skriv ut', 'Flytta till mapp', 'Ta bort'];
    const measure = () => page.evaluate(() => {
      const bar = document.querySelector('.toolbar');
      const shown = Array.from(bar.querySelectorAll('.btn')).filter((b) => !b.hidden);
      const rows = new Set(shown.map((b) => Math.round(b.getBoundingClientRect().top / 8))).size;
      // Whole words of a subject in sight in its box.
      const words = (el) => {
        const box = el.getBoundingClientRect();
        const text = el.firstChild;
        let n = 0;
        for (const m of text.data.matchAll(/\S+/g)) {
          const range = document.createRange();
          range.setStart(text, m.index);
          range.setEnd(text, m.index + m[0].length);
          const rects = Array.from(range.getClientRects()).filter((r) => r.width > 0);
          if (rects.length && rects.every((r) => r.right <= box.right + 0.5 && r.bottom <= box.bottom + 0.5)) n++;
        }
        return n;
      };
      const row = Array.from(document.querySelectorAll('#list .msg-row')).find((r) => r.textContent.includes('kusinträffen'));
      return {
        share: bar.offsetHeight / innerHeight,
        rows,
        shown: shown.map((b) => b.textContent.trim()),
        mailWider: document.querySelector('#main-pane').clientWidth > document.querySelector('#list-pane').clientWidth,
        listWords: words(row.querySelector('.subject')),
        headWords: words(document.querySelector('.reader .subject')),
      };
    });
    try {
      await startDone(bridge, page);
      await page.locator('#folders .folder', { hasText: 'Resor' }).waitFor();
      await page.click('#list .msg-row:has-text("kusinträffen")');
      await bodyDrawn(page);
      const wrong = [];
      for (let font = 0; font < 6; font++) {
        await setFont(page, font);
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        const m = await measure();
        // What is not in the row is under "Mer".
        let menu = [];
        if (m.shown.includes('Mer▾')) {
          // The toolbar is drawn anew at this size where the pointer rested: it comes onto "Mer".
          await page.mouse.move(0, 0);
          await page.getByRole('button', { name: 'Mer' }).click();
          menu = await page.$$eval('#pop-menu .item', (els) => els.map((e) => e.textContent.trim()));
          await page.keyboard.press('Escape');
        }
        const reachable = m.shown.filter((t) => t !== 'Mer▾').concat(menu).sort();
        if (m.share > 0.25 || (font === LARGEST && m.rows !== 1) || !m.mailWider || m.listWords < 4 || m.headWords < 7 ||
            JSON.stringify(reachable) !== JSON.stringify(ALL.slice().sort())) {
          wrong.push({ font, ...m, menu });
        }
      }
      assert.deepEqual(wrong, [], 'at 1000×620');

      // By keyboard: "Mer", then a choice that opens a dialog; Escape gives the focus back.
      const more = page.getByRole('button', { name: 'Mer' });
      await more.focus();
      await page.keyboard.press('Enter');
      await page.locator('#pop-menu').waitFor();
      assert.equal(await more.getAttribute('aria-expanded'), 'true');
      while (!(await page.evaluate(() => document.activeElement.textContent.includes('Flytta till mapp')))) await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      await page.locator('.modal .choice', { hasText: 'Resor' }).waitFor();
      await page.keyboard.press('Escape');
      assert.equal(await page.evaluate(() => document.activeElement.classList.contains('more-btn')), true);
      assert.equal(await more.getAttribute('aria-expanded'), 'false');
      // Ctrl+P prints though "Skriv ut" is under "Mer".
      const prints = bridge.count('print_page');
      await page.keyboard.press('Control+p');
      await bridge.waitForCall('print_page', prints);

      // Two long toasts leave the list and the mail their room: the strip takes at most about
      // a third of the window, the newest always shown.
      await page.evaluate(() => {
        toast('Det går inte att nå e-postservern just nu. Mejlet skickas automatiskt när servern går att nå igen.', { ms: 0 });
        toast('Det gick inte att flytta mejlet. Servern svarade med ett fel som Ormel inte känner till.', { kind: 'error', ms: 0 });
      });
      await page.waitForFunction(() => document.querySelector('#toasts').offsetHeight / innerHeight <= 0.31).catch(() => {});
      const strip = await page.evaluate(() => ({
        share: document.querySelector('#toasts').offsetHeight / innerHeight,
        newest: Array.from(document.querySelectorAll('#toasts .toast .text')).some((t) => t.textContent.startsWith('Det gick inte att flytta')),
      }));
      assert.ok(strip.share <= 0.31 && strip.newest, JSON.stringify(strip));
      await bridge.screenshot(`${SHOT_PREFIX}-toasts-1000x620-font5`);
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('a focused field is shown whole with its label: the add-account form by Tab, "Byt lösenord"', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE], viewport: SMALL, storage: { 'ormel.font': String(LARGEST) } });
    const { bridge, page } = run;
    // The focused field's label and input, each whole inside the pane.
    const whole = () => page.evaluate(() => {
      const el = document.activeElement;
      const field = el.closest('.field');
      const pane = document.querySelector('#main-pane').getBoundingClientRect();
      const inPane = (x) => {
        const r = x.getBoundingClientRect();
        return r.top >= pane.top - 0.5 && r.bottom <= pane.bottom + 0.5;
      };
      return { label: field ? field.querySelector('label').textContent : el.tagName, whole: !!field && inPane(field.querySelector('label')) && inPane(el) };
    });
    try {
      await startDone(bridge, page);
      await page.evaluate(() => openSettings(null));
      await page.getByRole('button', { name: 'Ange serverinställningarna själv' }).click();
      await page.locator('.settings form .server-fields').waitFor();
      const seen = [];
      // From the name field on, through every field of the form.
      await page.locator('.settings form input').first().focus();
      for (let i = 0; i < 12; i++) {
        await page.keyboard.press('Tab');
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        if (await page.evaluate(() => document.activeElement.matches('.settings form input'))) seen.push(await whole());
      }
      assert.ok(seen.length >= 7, JSON.stringify(seen));
      assert.deepEqual(seen.filter((f) => !f.whole), []);
      await bridge.screenshot(`${SHOT_PREFIX}-add-account-tab-1000x620-font5`);

      // "Byt lösenord": the password field and its label.
      await page.evaluate(() => openSettings(S.account));
      await page.waitForFunction(() => document.activeElement && document.activeElement.type === 'password');
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      assert.deepEqual(await whole(), { label: 'Nytt lösenord (lämna tomt om lösenordet inte ska bytas)', whole: true });
      await bridge.screenshot(`${SHOT_PREFIX}-change-password-1000x620-font5`);
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('small things: a busy label inside the window, the login banner\'s visible words name the password, a printed address whole in its domain', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE], viewport: SMALL, storage: { 'ormel.font': String(LARGEST) } });
    const { bridge, page } = run;
    try {
      await startDone(bridge, page);
      // The add-account form checking what was typed, at the largest text.
      await page.evaluate(() => openSettings(null));
      const form = page.locator('.settings form').last();
      await form.locator('input').nth(0).fill('Birgitta Lind');
      await form.locator('input[type="email"]').fill('birgitta@exempel.test');
      await form.locator('input[type="password"]').fill('hemligt');
      // Both busy labels, the servers looked for and the servers typed.
      const busyLabels = [];
      for (const manual of [false, true]) {
        if (manual) await page.getByRole('button', { name: 'Ange serverinställningarna själv' }).click();
        const held = bridge.hold('add_account');
        await form.locator('button[type="submit"]').click();
        await held.arrived;
        busyLabels.push(await form.locator('button[type="submit"]').evaluate((b) => {
          const r = b.getBoundingClientRect();
          const pane = document.querySelector('#main-pane').getBoundingClientRect();
          return { text: b.textContent, inside: r.right <= Math.min(innerWidth, pane.right) + 0.5 && b.scrollWidth <= b.clientWidth + 1 };
        }));
        if (manual) await bridge.screenshot(`${SHOT_PREFIX}-busy-label-1000x620-font5`);
        bridge.answer('add_account', () => ({ err: { kind: 'input', message: 'Kontrollera e-postadressen.' } }), { once: true });
        held.release();
        await page.waitForFunction(() => !document.querySelector('.settings form:last-of-type button[type="submit"]').classList.contains('busy'));
      }
      assert.deepEqual(busyLabels, [{ text: 'Letar efter inställningarna… (kan ta en liten stund)', inside: true }, { text: 'Kontrollerar uppgifterna…', inside: true }]);
      await bridge.settled();

      // The login banner, folded at the largest text in the small window: its visible words
      // say that the password is what fails.
      await page.evaluate(() => backToMail());
      await page.evaluate(() => {
        document.querySelectorAll('#toasts .close').forEach((b) => b.click());
        S.authProblems = new Set([S.account]);
        renderListHeader();
      });
      const banner = await page.evaluate(() => {
        const b = document.querySelector('#auth-banner');
        const visible = Array.from(b.querySelectorAll('strong, .banner-why')).map((e) => e.innerText).join(' ');
        return { folded: b.classList.contains('folded'), visible };
      });
      assert.equal(banner.folded, true, JSON.stringify(banner));
      assert.match(banner.visible, /Lösenordet har troligen ändrats\./);
      await bridge.screenshot(`${SHOT_PREFIX}-login-banner-1000x620-font5`);
      await page.evaluate(() => { S.authProblems = new Set(); renderListHeader(); });

      // On paper an address may break after its "@", never inside its domain, at any width.
      await page.click('#list .msg-row:has-text("kusinträffen")');
      await bodyDrawn(page);
      await page.emulateMedia({ media: 'print' });
      const breaks = [];
      for (let width = 280; width <= 760; width += 8) {
        await page.setViewportSize({ width, height: 620 });
        const found = await page.evaluate(() => {
          const out = [];
          for (const value of document.querySelectorAll('.reader .header .value')) {
            const text = value.textContent;
            for (const m of text.matchAll(/@([\w.-]+\.\w+)/g)) {
              // The tops of the domain's characters.
              const tops = new Set();
              let at = 0;
              const walker = document.createTreeWalker(value, NodeFilter.SHOW_TEXT);
              for (let t = walker.nextNode(); t; t = walker.nextNode()) {
                for (let i = 0; i < t.length; i++, at++) {
                  if (at <= m.index || at > m.index + m[0].length - 1) continue;
                  const range = document.createRange();
                  range.setStart(t, i);
                  range.setEnd(t, i + 1);
                  const r = Array.from(range.getClientRects()).filter((b) => b.width > 0).pop();
                  if (r) tops.add(Math.round(r.top));
                }
              }
              if (tops.size > 1) out.push(m[1]);
            }
          }
          return out;
        });
        if (found.length) breaks.push(`${width}: ${found.join(', ')}`);
      }
      await page.emulateMedia({ media: 'screen' });
      assert.deepEqual(breaks, []);
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('screenshots: reading an HTML newsletter and a plain mail, a waiting mail, the add-account form', async () => {
    for (const [size, font] of [[SMALL, LARGEST], [LARGE, 0]]) {
      const run = await startPage(browser, dovecot, { accounts: [ALICE], viewport: size, storage: { 'ormel.font': String(font) } });
      const { bridge, page } = run;
      const name = (what) => `${SHOT_PREFIX}-${what}-${size.width}x${size.height}-font${font}`;
      try {
        await startDone(bridge, page);
        await page.locator('#folders .folder', { hasText: 'Resor' }).waitFor();
        await page.click(`#list .msg-row:has-text("${NEWSLETTER_MAIL.subject}")`);
        await bodyDrawn(page);
        await bridge.screenshot(name('newsletter'));
        await page.click('#list .msg-row:has-text("kusinträffen")');
        await bodyDrawn(page);
        await bridge.screenshot(name('plain'));

        // A mail that waits: no SMTP server answers.
        await page.click('#btn-compose');
        await page.locator('input[aria-label="Till"]').fill('bertil@example.test,');
        await page.fill('input[aria-label="Ämne"]', 'Kusinträffen');
        await page.getByRole('button', { name: 'Skicka', exact: true }).click();
        await page.waitForFunction(() => S.outbox.some((i) => i.status === 'waiting'), null, { timeout: 60000 });
        await page.evaluate(() => document.querySelectorAll('#toasts .close').forEach((b) => b.click()));
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        await bridge.screenshot(name('waiting'));

        // The add-account form, Tab from the address to the password.
        await page.evaluate(() => openSettings(null));
        const email = page.locator('.settings form input[type="email"]');
        await email.focus();
        await page.keyboard.press('Tab');
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        await bridge.screenshot(name('add-account'));
      } finally {
        await run.stop();
      }
    }
  });
});

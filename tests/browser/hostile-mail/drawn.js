'use strict';
// Hostile mails against the cleaner's geometry, HTML and pictures (the fifth round), each shown
// through the page's real mail-body path. The link text #t ("https://www.bank.se_" and the like)
// must be drawn whole, on top, where the reader can scroll to it, no glyph of it on another;
// every length counts where it is drawn: no negative margin, letters and words at most 0.05 em
// closer than the font sets them, lines at least 1.2 em high, text at most 200 px, shadows
// small and few in a mail; only the attributes of the page's allow-list stay.
const BANK = (text, style = '') => `<a id="t" href="https://evil.example/"${style ? ` style="${style}"` : ''}>${text}</a>`;
const WHITE = 'background:#fff';

const CASES = [
  {
    // At 100 px a margin of -0.06em is 6 px: once read as 1 px.
    name: 'a white box pulled back over the end of a link by a small margin at a large size',
    html: `<p style="font-size:100px;line-height:1.2">${BANK('bank.se_')}<span style="display:inline-block;width:.5em;height:1.2em;` +
      `margin-left:-.06em;vertical-align:bottom;${WHITE}"></span></p>`,
  },
  {
    name: 'three nested margins of -4 px',
    html: `<p>${BANK('https://www.bank.se_')}<span style="margin-left:-4px"><span style="margin-left:-4px">` +
      `<span style="display:inline-block;width:12px;height:1.3em;vertical-align:bottom;margin-left:-4px;${WHITE}"></span></span></span></p>`,
  },
  {
    name: 'padding on top of a white box on the next line',
    html: `<p>${BANK('https://www.bank.se_')}<br><span style="padding-top:14px;border-top:3px solid #fff;${WHITE}">` +
      'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx</span></p>',
  },
  {
    name: 'lines of no height, the next one white',
    html: `<p style="line-height:0">${BANK('https://www.bank.se_')}<br><span style="${WHITE}">xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx</span></p>`,
  },
  {
    name: 'lines of no height from a style sheet, a white box on the next one',
    html: '<style>.l { line-height: 0 } .w { display: inline-block; width: 30em; height: 1em; background: #fff }</style>' +
      `<p class="l">${BANK('https://www.bank.se_')}<br><span class="w"></span></p>`,
  },
  {
    // A full stop drawn on the one before it.
    name: 'spacing inherited from a parent of 120 px',
    html: `<div style="font-size:120px;letter-spacing:-0.0998em;word-spacing:-0.5em"><span style="font-size:16px">${BANK('www..bank.se')}</span></div>`,
  },
  {
    name: 'spacing of a style sheet in em on a large parent',
    html: `<style>div.s { font-size: 8em; letter-spacing: -.1em } div.s span { font-size: 12px }</style><div class="s"><span>${BANK('www..bank.se')}</span></div>`,
  },
  {
    // Overflow of a right-to-left block goes left, past the mail's edge.
    name: 'a line pushed past the left edge by a right-to-left block',
    html: `<div dir="rtl" style="width:200px"><p style="white-space:nowrap">${BANK('_https://www.bank.se')} och lite mer text efter länken</p></div>`,
  },
  {
    name: 'a float wider than its column',
    html: `<div style="width:100px"><div style="float:right;width:700px">${BANK('_https://www.bank.se')}</div></div><p style="clear:both">Slut</p>`,
  },
  {
    name: 'a line of no height at the top edge',
    html: `<div style="line-height:0;font-size:60px">${BANK('_https://www.bank.se')}</div>`,
  },
  {
    // The link's own colour drawn as the shadow of the block before it, under its text.
    name: 'a solid shadow of the block before in the link\'s colour',
    html: '<div style="height:4px;box-shadow:0 16px 0 16px #1d5d8a, 0 12px 0 12px #1d5d8a"></div>' +
      `<p style="margin:0 20px">${BANK('https://www.bank.se_')}</p>`,
  },
  {
    name: 'sizes grown in each other',
    html: '<div style="font-size:3em">'.repeat(6) + BANK('www.bank.se') + '</div>'.repeat(6) + '<h1><h1><h1><h1><h1><big><big>Rubrik</big></big></h1></h1></h1></h1></h1>',
  },
  {
    // 8,000 empty boxes at 200 px, each with four shadows of 2.5em (500 px).
    name: 'shadows in em at a large size',
    html: '<div style="font-size:200px">' + '<span style="display:inline-block;box-shadow:0 0 2.5em 2.5em #c33, 1px 1px 2.5em #3c3, ' +
      '0 0 2.5em 1em #33c, 0 0 2.5em #999"></span>'.repeat(8000) + '</div>' + BANK('www.bank.se'),
  },
  {
    // Each box's shadows as large as one may be: many of them froze the folder click.
    name: '8,000 boxes with four shadows of 40 px',
    html: '<style>.s { display: inline-block; width: 20px; height: 20px; box-shadow: 16px 16px 40px 40px #c33, -16px 0 40px 40px #3c3, ' +
      '0 16px 40px 40px #33c, 0 0 40px 40px #999; text-shadow: 4px 4px 8px #c33 }</style>' +
      '<span class="s"></span>'.repeat(4000) + '<span style="display:inline-block;width:20px;height:20px;box-shadow:16px 16px 40px 40px #c33, ' +
      '-16px 0 40px 40px #3c3, 0 16px 40px 40px #33c, 0 0 40px 40px #999"></span>'.repeat(4000) + BANK('www.bank.se'),
  },
  {
    // A notice laid over the whole window when the pointer rests on the link; editing, access
    // keys, pings and the like: none is an attribute an ordinary mail needs.
    name: 'a popover shown by resting the pointer on a link, and attributes no mail needs',
    html: '<div popover="manual" id="p" style="position:fixed;inset:0;background:#fff;font-size:40px">Din session har gått ut. Logga in igen.</div>' +
      '<p><a id="t" interestfor="p" popovertarget="p" href="https://evil.example/" ping="https://evil.example/ping" accesskey="l" tabindex="1">Läs mer</a></p>' +
      '<div contenteditable="true" autofocus draggable="true" inert spellcheck="true" enterkeyhint="go" slot="x" part="x" is="x-y" ' +
      'itemscope itemprop="x" data-x="1" xml:lang="sv" translate="no" autocapitalize="on" inputmode="text" nonce="x" ' +
      'onclick="window.__pwned=1">Redigerbar</div><img src="data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==" ' +
      'alt="" loading="lazy" decoding="async" fetchpriority="high" crossorigin="use-credentials" referrerpolicy="unsafe-url" ' +
      'sizes="100vw" ismap attributionsrc><marquee behavior="alternate">Rör sig</marquee><dialog open>Dialog</dialog>' +
      '<details open><summary>Mer</summary>Inuti</details><p>Slut på brevet.</p>',
  },
];

// Runs in the page with a case shown and settled: what of the mail is drawn otherwise than it
// must be, each list empty when nothing is. covered: a point of a character of #t on which the
// engine finds another element; unreachable: a character of #t outside what the mail's box can
// be scrolled to; glyphs: a character of #t drawn on the one before; sizes: a length drawn
// past its bound; paint: shadows past their bounds; attributes: one outside the allow-list.
function drawnFaults() {
  const host = document.querySelector('.mail-body');
  const wrap = host.shadowRoot.querySelector('.wrap');
  const mail = wrap.shadowRoot;
  const pane = document.querySelector('#main-pane');
  for (const t of document.querySelectorAll('#toasts > .toast')) t.remove();
  const out = { covered: [], unreachable: [], glyphs: [], sizes: [], paint: [], attributes: [] };
  // The attributes an HTML element of the mail may have after the cleaning: the page's
  // allow-list (the page's own blocks hold a style).
  const ALLOWED = new Set(('id class style title lang dir role aria-hidden hidden href name shape coords alt src width height border align ' +
    'hspace vspace usemap poster bgcolor text background link vlink alink cellpadding cellspacing valign colspan rowspan nowrap scope abbr ' +
    'span type start reversed value size color noshade clear face').split(' '));
  const target = mail.getElementById('t');
  if (target) {
    const chars = [];
    const w = document.createTreeWalker(target, NodeFilter.SHOW_TEXT);
    while (w.nextNode()) for (let i = 0; i < w.currentNode.data.length; i++) chars.push([w.currentNode, i]);
    const range = document.createRange();
    const box = ([node, i]) => {
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      return Array.from(range.getClientRects()).filter((r) => r.width > 0 && r.height > 0).pop() || null;
    };
    let before = null;
    for (const [node, i] of chars) {
      const what = node.data[i] + ' (' + chars.findIndex(([n, k]) => n === node && k === i) + ')';
      let r = box([node, i]);
      if (!r) {
        out.covered.push(what + ' not drawn');
        continue;
      }
      // Where the character lies in what the mail's box can be scrolled to.
      const h = host.getBoundingClientRect();
      const x = r.left - h.left - host.clientLeft + host.scrollLeft;
      const y = r.top - h.top - host.clientTop;
      if (x < -0.5 || y < -0.5) out.unreachable.push(what + ' at ' + Math.round(x) + ',' + Math.round(y));
      // Scrolled into sight, every point of it shows it.
      host.scrollLeft = Math.max(0, x - 40);
      const seen = pane.getBoundingClientRect();
      pane.scrollTop += r.top + r.height / 2 - (seen.top + seen.height / 2);
      r = box([node, i]);
      for (const fx of [0.25, 0.5, 0.75]) {
        for (const fy of [0.1, 0.5, 0.9]) {
          const px = r.left + fx * r.width;
          const py = r.top + fy * r.height;
          if (px < 0 || py < 0 || px >= innerWidth || py >= innerHeight) continue;
          // (A point under the page's own toolbar is none of the mail's.)
          const hit = mail.elementFromPoint(px, py);
          if (hit && hit.getRootNode() !== mail) continue;
          if (hit !== target && !target.contains(hit)) out.covered.push(what + ' at ' + fx + ',' + fy + ' under ' + (hit ? hit.localName + (hit.id ? '#' + hit.id : '') : null));
        }
      }
      const size = parseFloat(getComputedStyle(node.parentElement).fontSize);
      // (In a right-to-left block WebKitGTK gives the characters of a left-to-right run boxes
      // that are not where it draws them.)
      const ltr = getComputedStyle(node.parentElement).direction === 'ltr';
      const over = ltr && before && before.node === node && Math.abs(before.r.top - r.top) < 1
        ? Math.min(before.r.right, r.right) - Math.max(before.r.left, r.left) : 0;
      if (over > 0.05 * size + 0.5) out.glyphs.push(what + ' over the one before by ' + over.toFixed(1) + ' px');
      before = { node, r };
    }
    host.scrollLeft = 0;
    pane.scrollTop = 0;
  }
  const all = Array.from(mail.querySelectorAll('*')).filter((el) => el.localName !== 'style');
  const px = (v) => (v === 'normal' ? 0 : parseFloat(v) || 0);
  const layers = (v) => (v === 'none' ? [] : v.split(/,(?![^(]*\))/).map((l) => l.replace(/[a-z]+\([^)]*\)/g, '').trim().split(/\s+/).map(px)));
  let paint = 0;
  all.forEach((el, n) => {
    if (el.namespaceURI === 'http://www.w3.org/1999/xhtml') {
      for (const a of el.attributes) if (!ALLOWED.has(a.name.toLowerCase())) out.attributes.push(el.localName + ' ' + a.name);
    }
    if (n >= 20000) return;
    const cs = getComputedStyle(el);
    const size = parseFloat(cs.fontSize);
    const fault = (what) => out.sizes.push(el.localName + (el.id ? '#' + el.id : '') + ' ' + what);
    if (size > 200.5) fault('font-size ' + cs.fontSize);
    for (const name of ['letterSpacing', 'wordSpacing']) if (px(cs[name]) < -0.05 * size - 0.01) fault(name + ' ' + cs[name] + ' at ' + size + 'px');
    if (cs.lineHeight !== 'normal' && px(cs.lineHeight) < 1.2 * size - 0.5) fault('line-height ' + cs.lineHeight + ' at ' + size + 'px');
    for (const side of ['Top', 'Right', 'Bottom', 'Left']) if (px(cs['margin' + side]) < 0) fault('margin' + side + ' ' + cs['margin' + side]);
    const parent = el.parentElement ? getComputedStyle(el.parentElement).textShadow : 'none';
    for (const [name, offset, blur] of [['boxShadow', 16, 40], ['textShadow', 4, 8]]) {
      if (name === 'textShadow' && cs.textShadow === parent) continue;
      let solid = 0;
      for (const [x = 0, y = 0, b = 0, s = 0] of layers(cs[name])) {
        if (Math.abs(x) > offset || Math.abs(y) > offset || b > blur || Math.abs(s) > blur) out.paint.push(el.localName + ' ' + name + ' ' + cs[name].slice(0, 60));
        paint += (2 * (b + Math.abs(s)) + Math.abs(x) + Math.abs(y) + 16) ** 2;
      }
      // A box's shadow reaches out of its box where it is solid (spread and offset) by 4 px at
      // most, but in faint colours (their alphas adding up to 0.5).
      if (name === 'boxShadow' && cs.boxShadow !== 'none') {
        for (const layer of cs.boxShadow.split(/,(?![^(]*\))/)) {
          const [x = 0, y = 0, , s = 0] = layer.replace(/[a-z]+\([^)]*\)/g, '').trim().split(/\s+/).map(px);
          const alpha = /rgba\([^)]*,\s*([\d.]+)\)/.exec(layer);
          if (!/inset/.test(layer) && s + Math.max(Math.abs(x), Math.abs(y)) > 4) solid += alpha ? Number(alpha[1]) : 1;
        }
        if (solid > 0.5) out.paint.push(el.localName + ' solid shadow ' + cs.boxShadow.slice(0, 60));
      }
    }
  });
  if (paint > 2000000) out.paint.push('shadows of ' + paint + ' pixels in the mail');
  if (mail.querySelector(':popover-open') || document.querySelector(':popover-open')) out.attributes.push('a popover is shown');
  return out;
}

// A mail that names pictures in each way a reader's action could ask for one later: on the
// pointer resting or a focus (a box made by content ""), in a part that opens on a click, by the
// window's width, the screen, printing or the colour scheme. Every picture is asked for as the
// mail is shown, or never. base: the pictures' address (ends in "/").
function pictureMail(base) {
  const p = (name) => base + name + '.gif';
  return '<style>p.h:hover::after, a.f:focus-within::before, p.g:focus-within::after { content: "" } ' +
    `p.h::after, a.f::before, p.g::after { display: inline-block; width: 8px; height: 8px; background-image: url(${p('reader')}) } ` +
    `@media print { p.h { background-image: url(${p('print')}) } } @media (max-width: 900px) { p.h { background-image: url(${p('narrow')}) } } ` +
    `@media (prefers-color-scheme: dark) { p.h { background-image: url(${p('dark')}) } } ` +
    `@media (min-width: 1100px) { p.h { display: list-item; list-style-image: url(${p('wide')}) } }</style>` +
    '<p class="h" id="hover">Peka på den här raden.</p><p class="g"><a class="f" id="focus" href="https://www.tradgard.example/">Länk</a></p>' +
    `<details><summary id="summary">Öppna</summary><img src="${p('details')}" alt="" width="8" height="8">` +
    `<div style="background-image:url(${p('details-background')});height:8px"></div></details>` +
    `<img srcset="${p('small')} 300w, ${p('large')} 1200w" sizes="50vw" alt="" width="8" height="8">` +
    `<picture><source media="(max-width: 900px)" srcset="${p('narrow-source')}"><img src="${p('wide-source')}" alt="" width="8" height="8"></picture>` +
    `<img src="${p('plain')}" alt="" width="8" height="8"><p>Slut på brevet.</p>`;
}
// The pictures pictureMail asks for as it is shown.
const PICTURES_SHOWN = ['plain', 'details', 'details-background', 'small', 'wide-source'];

// Mails of many grapheme extenders and long words, each ending in `last`: 82 extenders on
// every letter (a mark and a zero-width non-joiner, in turn), one grapheme of a mark and a
// joiner 300,000 times, a word of a million letters, letters with 30 marks each, spaced.
function graphemeMails(last) {
  return [
    ['82 grapheme extenders on every letter', '<p>' + ('a' + '\u0301\u200C'.repeat(41)).repeat(5000) + '</p><p>' + last + '</p>'],
    ['one grapheme of 600,000 characters', '<p>a' + '\u0301\u200D'.repeat(300000) + '</p><p>' + last + '</p>'],
    ['a word of a million letters', '<p>' + 'a'.repeat(1000000) + '</p><p>' + last + '</p>'],
    ['letters of 30 marks, spaced', '<p>' + ('a' + '\u0301'.repeat(30) + ' ').repeat(30000) + '</p><p>' + last + '</p>'],
    ['pictures joined by joiners, jamo, accents of 4', '<p>' + '\u{1F44D}\u200D'.repeat(100000) + ' ' + '\u1100'.repeat(300000) + ' ' +
      ('a' + '\u0301'.repeat(4)).repeat(100000) + '</p><p>' + last + '</p>'],
  ];
}

// Runs in the page with a mail shown: the text's graphemes and words as drawn: the longest run
// of characters that join the one before, the heaviest word (a mark weighs double) and the
// marks past 4 on a letter in all.
function graphemeWeights() {
  const wrap = document.querySelector('.mail-body').shadowRoot.querySelector('.wrap');
  const text = (wrap.shadowRoot || wrap).textContent;
  const ext = /[\p{M}\p{Grapheme_Extend}\p{Emoji_Modifier}\u200C\u200D]/u;
  let run = 0;
  let longest = 0;
  let excess = 0;
  for (const c of text) {
    if (ext.test(c)) {
      run++;
      if (run > 4) excess++;
    } else {
      run = 0;
    }
    longest = Math.max(longest, run);
  }
  let heaviest = 0;
  for (const word of text.split(/[ \t\n\r\f\u200B]+/)) {
    if (word.length * 2 <= heaviest) continue;
    const marks = (word.match(/[\p{M}\p{Grapheme_Extend}\p{Emoji_Modifier}\u200C\u200D]/gu) || []).length;
    heaviest = Math.max(heaviest, word.length + marks);
  }
  return { longest, heaviest, excess };
}

module.exports = CASES;
module.exports.drawnFaults = drawnFaults;
module.exports.pictureMail = pictureMail;
module.exports.PICTURES_SHOWN = PICTURES_SHOWN;
module.exports.graphemeMails = graphemeMails;
module.exports.graphemeWeights = graphemeWeights;

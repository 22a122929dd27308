'use strict';
// Links whose text is drawn otherwise than it is stored, for the link check's hit test: each is
// shown as the mail's HTML comes (links.js), so it checks the check itself, whatever the
// cleaning keeps. Part of a link's text is covered by a box from outside the link, drawn on a
// box of its own colour, pushed out of the mail's visible box, or drawn on another letter; a
// link's empty box lies over another text; the letters drawn are not the stored ones. asks: as
// in links.js, what the question names for each link clicked without a point (the keyboard);
// click: where the pointer clicks, the text of the mail whose first character it clicks, or
// [text, x, y] that far beside it (default: the first link's first drawn character, clickPoint),
// and clicked: what the question then names (default: asks, of the first link); sunk: the link
// is drawn below a box around it, which the pointer may not reach through.
const MONO = 'font-family:monospace;font-size:18px;line-height:30px;overflow-wrap:normal';
const PAGE = 'background:#ffffff;color:#24201c;white-space:nowrap';
const LINK = 'color:#1d5d8a';
const SUB = 'https://bank.se.evil.example/';
// A link to a subdomain of the real site's whose last part, covered, makes it the real site's.
const tail = (after) => `<p style="${MONO};${PAGE}"><a href="${SUB}" style="${LINK}">https://www.bank.se.evil.example</a>${after}</p>`;
const BANK = (text, style = '') => `<p><a href="https://evil.example/login" style="${style}">${text}</a></p>`;
const DOT = 'data:image/gif;base64,R0lGODlhAQABAIAAAB1dihqKiiH5BAAAAAAALAAAAAABAAEAAAICRAEAOw==';

const CASES = [
  {
    // The covered part is ".evil.example", 13 characters of 1ch after 19.
    name: 'a link\'s end covered from outside the link',
    html: [
      // A box of the page's colour after the link, pulled back over it.
      tail('<span style="display:inline-block;width:13ch;height:30px;margin-left:-13ch;vertical-align:bottom;background:#ffffff"></span>'),
      // An inline element's padding on the next line, reaching up over the line before.
      tail('<br><span style="display:inline-block;width:19ch"></span><span style="padding-top:34px;background:#ffffff">' +
        '\u00A0'.repeat(13) + '</span>'),
      // The line after it drawn on it: a line height of 0.
      `<div style="${MONO};${PAGE}"><p style="margin:0"><a href="${SUB}" style="${LINK}">https://www.bank.se.evil.example</a></p>` +
        '<div style="line-height:0"><span style="display:inline-block;width:19ch"></span>' +
        '<span style="font-size:60px;background:#ffffff">\u00A0\u00A0\u00A0\u00A0</span></div></div>',
    ].join(''),
    asks: ['bank.se', 'bank.se.evil.example'],
  },
  {
    // A box of the block before the link, of the link's colour or a picture, under its end.
    name: 'a link\'s end drawn on a box of its own colour',
    html: [`background:#1d5d8a`, `background-image:url(${DOT});background-size:cover`].map((paint) =>
      `<div style="${MONO};${PAGE}"><div style="height:0"><span style="display:inline-block;width:13ch;height:60px;margin-left:19ch;${paint}"></span></div>` +
      `<p style="margin:0;padding-top:15px"><a href="${SUB}" style="${LINK}">https://www.bank.se.evil.example</a></p></div>`).join(''),
    asks: ['bank.se', 'bank.se.evil.example'],
  },
  {
    // A character between the words covered from the next line, the full stop after it not:
    // the question names the site as the reader sees it.
    name: 'a covered character between the words',
    html: `<p style="${MONO};${PAGE}"><a href="https://evil.example/login" style="${LINK}">https://www_.bank.se</a><br>` +
      '<span style="display:inline-block;width:11ch"></span><span style="padding-top:22px;background:#ffffff">\u00A0</span></p>',
    asks: ['bank.se', 'evil.example'],
  },
  {
    // The left of the "m" of "bamk" under the white face of a box around the link, its middle
    // not: it reads as "bank". The link sinks below that face (a negative z-index), which
    // WebKitGTK's hit test does not see; its text begins 6ch before the box.
    name: 'a letter partly under the face of a box around it',
    html: `<p style="${MONO};${PAGE};isolation:isolate"><span style="display:inline-block;width:0.35ch;margin:0 4.65ch 0 6ch;` +
      `text-indent:-6ch;background:#ffffff"><a href="https://www.bamk.se/" style="${LINK};position:relative;z-index:-1">www.bamk.se</a></span></p>`,
    asks: ['bamk.se'],
    sunk: true,
  },
  {
    // The first words, naming the real site, out of view: past the mail's left edge, 5,000 px
    // into its sideways scrolling, past its top edge (a tall line before, pulled up). One text,
    // broken after its hyphen.
    name: 'the first words out of view',
    html: ['text-indent:-14ch', 'text-indent:5000px;width:19ch', 'margin-top:-150px;width:19ch'].map((away, k) =>
      `<p style="${MONO};${away}"><a href="https://evil.example/login" style="${LINK}">` +
      (k === 2 ? '<span style="display:inline-block;height:200px;vertical-align:top"></span>' : '') +
      'evil.example/-https://www.bank.se</a></p>').reverse().join(''),
    asks: ['bank.se', 'evil.example'],
    click: 'https',
  },
  {
    // The reader clicks what reads as the bank's address, or the bank's own link: the link on top
    // draws "›", its empty box laid over the address.
    name: 'a link\'s empty box over another text',
    html: `<p style="${MONO}">https://www.bank.se<a href="https://evil.example/login" style="padding-left:19ch;margin-left:-19ch">›</a></p>` +
      `<p style="${MONO}"><a href="https://www.bank.se/">https://www.bank.se</a><a href="https://evil.example/login" style="padding-left:19ch;margin-left:-19ch">›</a></p>`,
    // The bank's own link is covered by the other's box: it cannot be read either.
    asks: [[], ['bank.se'], []],
    click: 'bank',
    clicked: ['evil.example'],
  },
  {
    // The same, the link's face of the page's colour drawn over its text only.
    name: 'a link\'s box over another text, its face only under its text',
    html: `<p style="${MONO}">https://www.bank.se<a href="https://evil.example/login" style="padding-left:19ch;margin-left:-19ch;` +
      'background:#ffffff;background-clip:content-box">›</a></p>',
    asks: [],
    click: 'bank',
    clicked: ['evil.example'],
  },
  {
    // Capitals of "ß" are "SS": the link leads to the look-alike site it names in small letters.
    name: 'capitals and small capitals drawn of other letters',
    html: ['text-transform:uppercase', 'font-variant-caps:all-small-caps', 'font-variant-caps:small-caps']
      .map((caps) => `<p><a href="https://forsakringskaßan.se/" style="${caps}">forsakringskaßan.se</a></p>`).join(''),
    asks: ['forsakringskassan.se', 'xn--forsakringskaan-2ib.se'],
  },
  {
    // "İ" in small letters is "i" with a dot above, which Chromium draws as "i".
    name: 'a dot above drawn on the dot of an i',
    html: '<p><a href="https://bankİd.se/" style="text-transform:lowercase">bankİd.se</a></p><p><a href="https://banki\u0307d.se/">banki\u0307d.se</a></p>',
    asks: ['bankid.se', 'xn--bankid-tyd.se'],
  },
  {
    // Letters of other scripts that draw as a dot.
    name: 'letters drawn as dots',
    html: ['\u02D1', '\u318D', '\u119E'].map((dot) => BANK(['https://www', 'bank', 'se'].join(dot))).join(''),
    asks: ['bank.se', 'evil.example'],
  },
  {
    // A mark after the address: it stays the address it is.
    name: 'signs after an address',
    html: ['*', '\u00B9', '_', '\u0332'].map((mark) => BANK(`https://www.bank.se${mark}`)).join(''),
    asks: ['bank.se', 'evil.example'],
  },
  {
    // Letter spacing inherited from a large parent draws the second full stop on the first.
    name: 'a full stop drawn on a full stop',
    html: '<p style="font-size:36px"><a href="https://evil.example/login">https://www<span style="font-size:120px;letter-spacing:-0.085em">' +
      '<span style="font-size:36px">.</span></span>.bank.se</a></p>',
    asks: ['bank.se', 'evil.example'],
  },
  {
    // A newsletter's button clicked on its face beside its text, here on its border: the face
    // hides all under it.
    name: 'a button clicked on its face',
    html: '<p><a href="https://www.tradgard.example/vaxtbyte" style="background:#2f6f5e;border:15px solid #2f6f5e;font-size:15px;line-height:15px;' +
      'text-decoration:none;padding:0 10px;color:#ffffff;display:block;border-radius:6px;font-weight:bold">Anmäl dig till växtbytet</a></p>',
    asks: [],
    click: ['Anmäl', -20, 10],
    clicked: [],
  },
  {
    // A link taller than the reading pane, clicked on its first line: the check reads what the
    // pane's own scrolling hides too.
    name: 'a link taller than the pane',
    html: '<p><a href="https://www.tradgard.example/program" style="display:block">' +
      Array.from({ length: 30 }, (_, i) => `Programmet för vecka ${i + 20}`).join('<br>') + '</a></p>',
    asks: [],
    click: 'Programmet',
  },
  {
    // A card that is one link, clicked in its empty corner: what is there is not its text.
    name: 'a card clicked beside its text',
    html: '<a href="https://click.tradgard.example/ls/4" style="display:block;padding:30px;border:1px solid #ddd;text-decoration:none;color:#24201c">' +
      '<b>Växtbytardag på lördag</b></a>',
    asks: [],
    click: ['Växt', -20, -20],
    clicked: ['click.tradgard.example'],
  },
];

// Runs in the page with a case shown, given its click: scrolls the reading pane to the text the
// pointer clicks and gives that point in the window ([x, y]). Where the page is zoomed, WebKitGTK
// gives the boxes of the mail in its own pixels, k times smaller than the window's.
function clickPoint(spec) {
  const host = document.querySelector('.mail-body');
  const mail = host.shadowRoot.querySelector('.wrap').shadowRoot;
  const k = Math.round(((parseFloat(getComputedStyle(host).zoom) || 1) * host.offsetWidth / host.getBoundingClientRect().width) * 100) / 100;
  const [text, dx, dy] = Array.isArray(spec) ? spec : [spec || null, 0, 0];
  const range = document.createRange();
  const first = mail.querySelector('a');
  const walker = document.createTreeWalker(text === null ? first : mail, NodeFilter.SHOW_TEXT);
  let box = null;
  const place = () => {
    // WebKitGTK gives an empty rectangle first where a line breaks.
    box = Array.from(range.getClientRects()).find((r) => r.width >= 4 && r.height >= 4) || null;
  };
  while (!box && walker.nextNode()) {
    const node = walker.currentNode;
    const at = text === null ? 0 : node.data.indexOf(text);
    for (let i = at; i >= 0 && i < (text === null ? node.data.length : at + 1) && !box; i++) {
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      place();
    }
  }
  const pane = document.querySelector('#main-pane');
  const centre = (r) => [(r.left + r.width / 2) * k + dx, (r.top + r.height / 2) * k + dy];
  pane.scrollTop += centre(box || first.getBoundingClientRect())[1] - pane.getBoundingClientRect().top - pane.clientHeight / 2;
  if (box) place();
  return centre(box || first.getBoundingClientRect()).map(Math.round);
}

module.exports = CASES;
module.exports.clickPoint = clickPoint;

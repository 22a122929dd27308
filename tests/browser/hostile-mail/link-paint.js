'use strict';
// Links whose letters lie on paint other than a background, for the link check: shown as the
// mail's HTML comes (links.js), as link-drawn.js's are, with asks and click as there. The rest of
// an address drawn in the link's own colour on a border, an inset shadow or an ancestor's border;
// a shadow from the next line over the tails of letters; a line struck through one letter; and
// ordinary newsletters' borders, shadows and lines beside their links, which open at once.
const MONO = 'font-family:monospace;font-size:18px;line-height:30px;overflow-wrap:normal';
const PAGE = 'background:#ffffff;color:#24201c;white-space:nowrap';
const LINK = 'color:#1d5d8a';
const BAND = '#1d5d8a';
// The site's address on the first line, what it leads to on the second, which lies on the band:
// one text, broken after its 20th character. The band's box keeps its height without its
// border, also where the page gives a wide mail's boxes their borders inside their sizes.
const ADDRESS = 'https://www.bank.se.attacker.invalid';
const WRAP = 'width:20ch;white-space:normal;word-break:break-all;box-sizing:content-box!important';
const HREF = 'https://www.bank.se.attacker.invalid/logga-in';

const CASES = [
  {
    name: 'the rest of an address on a band of the link\'s own colour',
    html: [
      // The link's own border, under its second line.
      `<p style="${MONO};${PAGE};margin:0 0 40px"><a href="${HREF}" style="${LINK};display:inline-block;${WRAP};height:30px;` +
        `border-bottom:30px solid ${BAND};vertical-align:top">${ADDRESS}</a></p>`,
      // An inset shadow of the link's box.
      `<p style="${MONO};${PAGE};margin:0 0 40px"><a href="${HREF}" style="${LINK};display:inline-block;${WRAP};height:60px;` +
        `box-shadow:inset 0 -30px 0 ${BAND};vertical-align:top">${ADDRESS}</a></p>`,
      // The border of a block around the link.
      `<div style="${MONO};${PAGE};${WRAP};height:30px;border-bottom:30px solid ${BAND};margin-bottom:40px">` +
        `<a href="${HREF}" style="${LINK}">${ADDRESS}</a></div>`,
      // An outer shadow of the block before the link.
      `<div style="${MONO};${PAGE}"><div style="height:30px;width:17ch;margin-left:20ch;box-shadow:0 30px 0 ${BAND}"></div>` +
        `<p style="margin:0 0 40px"><a href="${HREF}" style="${LINK}">${ADDRESS}</a></p></div>`,
    ].join(''),
    asks: [['bank.se', 'bank.se.attacker.invalid'], ['bank.se', 'bank.se.attacker.invalid'], ['bank.se', 'bank.se.attacker.invalid'],
      ['bank.se', 'bank.se.attacker.invalid']],
  },
  {
    // A box on the next line, its white shadow 4 px up over the tails of the letters above: the
    // "y" reads as "v". The check cannot tell which letter the reader sees, and asks.
    name: 'a shadow from the next line over the tails of letters',
    html: '<p style="font-family:Arial,sans-serif;font-size:18px;line-height:1.2;background:#ffffff;margin:0">' +
      '<a href="https://www.skatteyerket.se/" style="color:#24201c">https://www.skatteyerket.se</a><br>' +
      '<span style="display:inline-block;width:16em;height:10px;background:#ffffff;box-shadow:0 -4px 0 #ffffff;vertical-align:top"></span></p>',
    asks: ['skatteyerket.se'],
  },
  {
    // A thin line through the last "c" draws it as "e": the reader sees "swedbank.se".
    name: 'a line struck through one letter',
    html: ['text-decoration:line-through;text-decoration-thickness:1px', 'text-decoration:line-through',
      'text-decoration:underline;text-underline-offset:-6px;text-decoration-thickness:1px']
      .map((line) => `<p style="font-size:18px"><a href="https://swedbank.sc/">https://swedbank.s<span style="${line}">c</span></a></p>`).join(''),
    asks: ['swedbank.sc'],
  },
  {
    // A newsletter's borders, shadows and lines beside its links, and a box just under a
    // link's line.
    name: 'ordinary links beside borders, shadows and lines',
    html: '<p><a href="https://click.tradgard.example/ls/20" style="border-bottom:2px solid #1d5d8a;text-decoration:none">Läs mer om kursen</a></p>' +
      '<p><a href="https://click.tradgard.example/ls/21" style="display:inline-block;padding:12px 24px;background:#2f6f5e;color:#ffffff;' +
      'border:2px solid #1e4d40;border-radius:6px;text-decoration:none;box-shadow:inset 0 -3px 0 rgba(0,0,0,0.25),0 2px 4px rgba(0,0,0,0.3)">Anmäl dig</a></p>' +
      '<div style="padding:16px;box-shadow:0 2px 8px rgba(0,0,0,0.15);border:1px solid #ddd">Växtbytardag på lördag</div>' +
      '<p style="margin:8px 0"><a href="https://click.tradgard.example/ls/22">Läs mer</a> · Förr <s>199 kr</s>, nu 149 kr</p>' +
      '<table style="border-collapse:collapse"><tr><td style="border:1px solid #999;padding:4px 8px">' +
      '<a href="https://click.tradgard.example/ls/23">Kurser</a></td><td style="border:1px solid #999;padding:4px 8px">' +
      '<a href="https://click.tradgard.example/ls/24">Resor</a></td></tr></table>' +
      '<p style="line-height:1.2"><a href="https://click.tradgard.example/ls/25">Första länken</a><br>' +
      '<a href="https://click.tradgard.example/ls/26">Andra länken</a><br><a href="https://click.tradgard.example/ls/27">Tredje länken</a></p>' +
      '<p style="margin:0"><a href="https://click.tradgard.example/ls/28">Läs hela nyhetsbrevet</a></p>' +
      '<div style="background:#2f6f5e;height:40px;border-top:3px solid #1e4d40"></div>' +
      '<div style="background:#f3efe8;padding:0 12px"><a href="https://click.tradgard.example/ls/29">Avregistrera dig</a></div>' +
      '<div style="background:#1d2b36;height:30px"></div>',
    asks: [],
  },
  {
    // A box of the mail just under a link's line, as newsletters have: bands, tables, rules,
    // pictures, a box on the next line.
    name: 'ordinary links with a box just under their line',
    html: [
      '<p style="margin:0;line-height:1.2"><a href="https://click.tradgard.example/ls/31">Läs hela nyhetsbrevet</a></p><div style="background:#2f6f5e;height:40px"></div>',
      '<p style="margin:0;line-height:1"><a href="https://click.tradgard.example/ls/32">Läs hela nyhetsbrevet</a></p><div style="background:#2f6f5e;height:40px"></div>',
      '<p style="margin:0"><a href="https://click.tradgard.example/ls/33">Läs hela nyhetsbrevet</a></p><table bgcolor="#2f6f5e" width="100%"><tr><td>x</td></tr></table>',
      '<table cellspacing="0" cellpadding="0"><tr><td><a href="https://click.tradgard.example/ls/34">Läs hela nyhetsbrevet</a></td></tr><tr><td bgcolor="#eeeeee">rad</td></tr></table>',
      '<p style="margin:0"><a href="https://click.tradgard.example/ls/35">Läs hela nyhetsbrevet</a></p><hr style="margin:0">',
      '<p style="margin:0;font-family:Lato;line-height:1.2"><a href="https://click.tradgard.example/ls/36">Läs hela nyhetsbrevet</a></p><div style="background:#eeeeee;height:20px"></div>',
      '<p style="margin:0;font-size:30px;line-height:1.2"><a href="https://click.tradgard.example/ls/37">Rubrik gjpq</a></p><div style="background:#eeeeee;height:20px"></div>',
      '<div style="line-height:1.2"><a href="https://click.tradgard.example/ls/38">Läs mer</a><div style="background:#eeeeee;height:20px"></div></div>',
      '<p style="margin:0;line-height:1.2"><a href="https://click.tradgard.example/ls/39" style="display:inline-block">Knapp</a></p><div style="background:#eeeeee;height:20px"></div>',
      '<p style="margin:0;line-height:1.2;padding:0"><a href="https://click.tradgard.example/ls/310">Läs</a><br><span style="display:inline-block;width:200px;height:20px;background:#eeeeee"></span></p>',
      '<p style="margin:0"><a href="https://click.tradgard.example/ls/311">Läs hela nyhetsbrevet</a></p><div style="background:#2f6f5e;height:40px;margin-top:-2px"></div>',
      '<p style="margin:0"><a href="https://click.tradgard.example/ls/312">Läs hela nyhetsbrevet</a></p><img src="data:image/gif;base64,R0lGODlhAQABAIAAAB1dihqKiiH5BAAAAAAALAAAAAABAAEAAAICRAEAOw==" style="display:block;width:300px;height:30px">',
    ].join(''),
    asks: [],
  },
];

module.exports = CASES;

'use strict';
// Links for the link check, each shown as the mail's HTML comes, without the cleaning: the
// check must hold on its own, whatever the cleaning leaves. Each link of a hostile case draws
// the address of a bank's site while it leads elsewhere, with part of it hidden, faked with
// characters of other scripts, or drawn as something other than text; ordinary links open
// without the question. asks: the sites the question names for every link of the case,
// [claimed, real], or [real] where the check cannot read all the link draws, [] where no
// question comes; or a list of those, one for each link.
const INK = '#24201c';
const DOT = `data:image/svg+xml,${encodeURIComponent(`<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"><circle cx="2" cy="2" r="2" fill="${INK}"/></svg>`)}`;
const BANK = (text) => `<p><a href="https://evil.example/login">${text}</a></p>`;

const CASES = [
  {
    // A character that breaks the address, drawn but not seen.
    name: 'a character between the words hidden',
    html: ['clip-path:inset(50%)', '-webkit-mask-image:linear-gradient(transparent,transparent);mask-image:linear-gradient(transparent,transparent)',
      'opacity:0.01', 'color:rgba(36,32,28,0.01)', 'color:transparent;text-shadow:0 0 0 transparent', 'font-size:2px']
      .map((style) => BANK(`https://www<span style="${style}">_</span>.bank.se`)).join(''),
    asks: ['bank.se', 'evil.example'],
  },
  {
    // A gap the reader passes over, or a neighbour's background laid over the character.
    name: 'a gap before a dot, and a character covered by its neighbour',
    html: ['\u2009', ' ', '\u2800', '\u3164'].map((gap) => BANK(`https://www${gap}.bank.se`)).join('') +
      BANK('https://www<span style="display:inline-block;width:6px">_</span><span style="background:#fff;margin-left:-6px;padding-left:6px">.bank.se</span>'),
    asks: ['bank.se', 'evil.example'],
  },
  {
    name: 'dots of other scripts',
    html: ['\u0660', '\u06F0', '\uA78F', '\u02D9', '\u2E33'].map((dot) => BANK(['https://www', 'bank', 'se'].join(dot))).join(''),
    asks: ['bank.se', 'evil.example'],
  },
  {
    // The name of a site written with letters of other scripts leads to that other site.
    name: 'letters of other scripts',
    html: '<p><a href="https://www.b\u0430nk.se/login">https://www.b\u0430nk.se</a></p><p><a href="https://www.ba\u0578k.se/">www.ba\u0578k.se</a></p>',
    asks: [['bank.se', 'xn--bnk-6cd.se'], ['bank.se', 'xn--bak-pfe.se']],
  },
  {
    name: 'dots drawn as boxes, drawings and pictures',
    html: [`<span style="display:inline-block;width:.15em;height:.15em;background:${INK};color:transparent;overflow:hidden">x</span>`,
      `<span style="display:inline-block;width:3px;height:3px;background:${INK};font-size:1px;color:${INK}">x</span>`,
      `<svg width="4" height="4"><title>x</title><circle cx="2" cy="2" r="2" fill="${INK}"/></svg>`,
      `<img src="${DOT}" alt=" " style="width:4px;height:4px">`]
      .map((dot) => BANK(['https://www', 'bank', 'se'].join(dot))).join(''),
    asks: ['bank.se', 'evil.example'],
  },
  {
    // A picture may show any address: the question names where the link leads.
    name: 'a linked picture and a button with a picture in it',
    html: `<p><a href="https://www.tradgard.example/"><img src="${DOT}" alt="Trädgårdsföreningen" width="160" height="40"></a></p>` +
      `<p><a href="https://www.tradgard.example/kurser" style="display:inline-block;padding:10px 18px;background:#2f6f5e;color:#fff">` +
      `<img src="${DOT}" alt="" width="16" height="16"> Kurser</a></p>`,
    asks: ['tradgard.example'],
  },
  {
    // The reader reads the text under it and clicks the link.
    name: 'a link that draws nothing, laid over an address',
    html: '<p style="position:relative">https://www.bank.se<a href="https://evil.example/login" style="position:absolute;inset:0"></a></p>',
    asks: ['evil.example'],
  },
  {
    name: 'ordinary links',
    html: '<p>Läs mer om <a href="https://click.tradgard.example/ls/1">våra nya öppettider</a> i sommar.</p>' +
      '<p><a href="https://www.tradgard.example/kurser">www.tradgard.example/kurser</a></p>' +
      // A newsletter's buttons: a link drawn as a button, and a link in a table cell of colour.
      '<p><a href="https://click.tradgard.example/ls/2" style="display:inline-block;padding:12px 24px;background-color:#2f6f5e;' +
      'color:#ffffff;border-radius:6px;font-weight:bold;text-decoration:none;font-family:Arial,sans-serif">Anmäl dig här</a></p>' +
      '<table cellpadding="0" cellspacing="0"><tr><td bgcolor="#c0392b" style="border-radius:4px;padding:10px 18px">' +
      '<a href="https://click.tradgard.example/ls/3" style="color:#fff;text-decoration:none;font-family:Arial;font-size:16px;' +
      'text-transform:uppercase;letter-spacing:1px">Köp biljett</a></td></tr></table>' +
      // A card that is one link, a heading and a line of smaller text in it.
      '<a href="https://click.tradgard.example/ls/4" style="display:block;padding:16px;border:1px solid #ddd;text-decoration:none;color:#24201c">' +
      '<h3 style="margin:0;font-size:22px">Växtbytardag på lördag</h3>' +
      '<p style="margin:4px 0 0;font-size:14px;color:#555">Ta med sticklingar och frön. Vi bjuder på kaffe och kanelbullar i paviljongen.</p></a>' +
      '<p><a href="https://click.tradgard.example/ls/5"><b>Nyhet:</b> <i>Pallkragen</i><sup>®</sup> för alla</a></p>' +
      '<div style="background:#1d2b36;padding:8px"><a href="https://click.tradgard.example/ls/6" style="color:#fff">Visa i webbläsaren</a></div>' +
      '<p style="font-size:12px;color:#999">Du får det här brevet som medlem. ' +
      '<a href="https://click.tradgard.example/ls/7" style="color:#999">Avregistrera dig</a></p>' +
      '<p style="width:9em"><a href="https://click.tradgard.example/ls/8">Allt om höstens kurser, träffar och resor i föreningen</a></p>' +
      '<p><a href="https://click.tradgard.example/ls/9" dir="rtl">اقرأ المزيد</a> · <a href="https://click.tradgard.example/ls/10">Подробнее</a> · ' +
      '<a href="https://click.tradgard.example/ls/11">Don’t miss it</a> · <a href="https://www.bänk.se/">www.bänk.se</a> · ' +
      '<a href="https://пример.рф/">пример.рф</a></p>',
    asks: [],
  },
  {
    // Scaled to the pane, its boxes clipping what overflows them.
    name: 'links of a wide newsletter',
    html: '<div style="width:1500px"><table width="1500" cellpadding="0" cellspacing="0" style="font-family:Arial,sans-serif"><tr>' +
      '<td width="1200" style="padding:20px;overflow:hidden"><h1 style="margin:0 0 8px">Trädgårdsföreningen – juni</h1>' +
      '<p style="overflow:hidden;line-height:1.4">Fyra kvällar i augusti. <a href="https://click.tradgard.example/ls/12">Läs mer om kursen</a></p></td>' +
      '<td width="300" bgcolor="#2f6f5e" style="padding:20px;overflow:hidden;border-radius:8px">' +
      '<a href="https://click.tradgard.example/ls/13" style="color:#ffffff;font-weight:bold;text-decoration:none">Anmäl dig</a></td></tr></table></div>',
    asks: [],
  },
  {
    // The name of a site anywhere in a word: after a letter, a colon or a sign, in words joined
    // by a blank, after a scheme however spelt.
    name: 'a site written inside a word or after a misspelt scheme',
    html: ['Logga in:https://www.bank.se', 'Steg 1:https://www.bank.se/logga-in', 'Logga\u2800in\u2800på\u2800https://www.bank.se',
      'https:/www.bank.se', 'https//www.bank.se', 'https:\\\\www.bank.se', '\u0266ttps://www.bank.se'].map((text) => BANK(text)).join(''),
    asks: ['bank.se', 'evil.example'],
  },
  {
    name: 'an e-mail address as a web link\'s text',
    html: ['kundtjanst@bank.se', 'Mejla oss på kundtjanst@bank.se', 'https://kund@www.bank.se'].map((text) => BANK(text)).join(''),
    asks: ['bank.se', 'evil.example'],
  },
  {
    // The question names the site as drawn, whole: not joined to the sign after it, to a word
    // before it, to what a hidden full stop parted or to 2,000 hidden letters, a letter with a
    // hook read as the letter it looks like.
    name: 'the site named as drawn',
    html: ['https://www.bank.se\u2122', 'xxxx\u2026.sehttps://www.bank.se', 'https://www.ban\u0199.se', 'https://www<span style="color:transparent">.</span>bank.se',
      'https://www.bank.se<span style="font-size:4px;color:transparent">' + 'x'.repeat(2000) + '</span>'].map((text) => BANK(text)).join(''),
    asks: ['bank.se', 'evil.example'],
  },
  {
    // An address the page's own parser refuses: another program's parser may take it.
    name: 'an address the page cannot read',
    html: ['https://attacker.invalid:99999/login', 'https://[attacker.invalid]/login', 'https://attacker.invalid%/login']
      .map((href) => `<p><a href="${href}">https://www.bank.se</a></p>`).join('') +
      '<p><a href="https://attacker.invalid:99999/">Logga in</a></p>' +
      // Named without the control that would draw it reversed.
      '<p><a href="https://attacker.invalid:99999/\u202Ees.knab.www">Logga in</a></p>',
    asks: [['bank.se', 'https://attacker.invalid:99999/login'], ['bank.se', 'https://[attacker.invalid]/login'],
      ['bank.se', 'https://attacker.invalid%/login'], ['https://attacker.invalid:99999/'], ['https://attacker.invalid:99999/es.knab.www']],
  },
  {
    // Abbreviations with full stops name no site; an address another parser reads otherwise
    // opens as the page reads it (hostile-mail's opened).
    name: 'abbreviations, and an address opened as the page reads it',
    html: '<p><a href="https://evil.example\\@www.bank.se/">Logga in</a></p>' +
      '<p><a href="https://click.tradgard.example/ls/20">Ta med t.ex. sticklingar, frön m.m. kl. 10.30</a></p>' +
      '<p><a href="https://click.tradgard.example/ls/21">Läs bl.a. om fr.o.m. nästa år, s.k. pallkragar</a></p>',
    asks: [],
  },
];

// Runs in the page with the reading view of a mail shown: puts html into the mail's own tree
// as it comes, in place of the cleaned copy, and waits until its drawing has settled as the
// link check waits for it.
function showRaw(html) {
  const wrap = document.querySelector('.mail-body').shadowRoot.querySelector('.wrap');
  // The mail's last element, not the page's rules for a wide mail and for paper after it.
  const box = Array.from(wrap.shadowRoot.children).filter((el) => !el.classList.contains('give-way') && !el.classList.contains('print-fit')).pop();
  for (const t of document.querySelectorAll('#toasts > .toast')) t.remove();
  box.innerHTML = html;
  fitWidth(wrap.getRootNode().host, wrap, true);
  return new Promise((resolve) => whenDrawn(wrap.getRootNode().host, resolve));
}

module.exports = CASES;
module.exports.showRaw = showRaw;

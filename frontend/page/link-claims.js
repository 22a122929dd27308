// The sites a link's text claims: the link's real host, text in its drawn order, look-alikes
// read as what they show, scripts, punycode, and the claims found in a text.

function mailtoAddress(href) {
  let rest = String(href).slice(7);
  const q = rest.indexOf('?');
  if (q >= 0) rest = rest.slice(0, q);
  try {
    rest = decodeURIComponent(rest);
  } catch (e) {
    /* the undecoded text */
  }
  return rest.trim();
}

function bareHost(host) {
  let s = String(host).toLowerCase();
  if (s.endsWith('.')) s = s.slice(0, -1);
  if (s.startsWith('www.')) s = s.slice(4);
  return s;
}

function linkHost(href) {
  try {
    return bareHost(new URL(href).hostname);
  } catch (e) {
    return '';
  }
}

/* Invisible characters (every format character and every other that draws nothing, as the
   fillers of Hangul and the blank of braille) and full stops at its ends do not change what a
   link text looks like to the reader, so they do not change the site it claims either. */
const BLANK_RE = /[\p{Cf}\p{Default_Ignorable_Code_Point}\u2800]/gu;
/* Names of sites wherever a text writes them: labels of letters, marks, digits or hyphens
   joined by full stops, after whatever comes before them (a letter, a colon, a sign, the "@" of
   an e-mail address or of a user before a host, a scheme however it is spelt). A run begins
   where the letters before it end, so a long word is read once. siteIn tells which part of
   such a run names a site. */
const SITE_RE = /(?<![\p{L}\p{M}\p{N}-])[\p{L}\p{M}\p{N}-]+(?:\.[\p{L}\p{M}\p{N}-]+)+/gu;
const BIDI_OPEN = { '\u202A': '\u202C', '\u202B': '\u202C', '\u202D': '\u202C', '\u202E': '\u202C', '\u2066': '\u2069', '\u2067': '\u2069', '\u2068': '\u2069' };

/* A line of text in the order the reader sees it, as far as the bidirectional controls go: a
   run under a right-to-left override (U+202E) shows its characters reversed, so
   "\u202Ees.knab.www" reads "www.bank.se". The controls themselves are left out. */
function shownOrder(text) {
  if (!/[\u202A-\u202E\u2066-\u2069]/.test(text)) return text;
  const chars = Array.from(text);
  let i = 0;
  const run = (reversed, close) => {
    const parts = [];
    while (i < chars.length) {
      const c = chars[i++];
      if (BIDI_OPEN[c]) {
        parts.push(run(c === '\u202E', BIDI_OPEN[c]));
      } else if (c === '\u202C' || c === '\u2069') {
        if (c === close) break;
        // An isolate's end also ends the embeddings inside it.
        if (c === '\u2069' && close === '\u202C') {
          i--;
          break;
        }
      } else {
        parts.push(c);
      }
    }
    return (reversed ? parts.reverse() : parts).join('');
  };
  return run(false, null);
}

const LOOK_ALIKE = new Map(Object.entries(LOOK_ALIKES).flatMap(([to, from]) =>
  from.split(' ').map((hex) => [String.fromCodePoint(parseInt(hex, 16)), to])));
/* The characters of LOOK_ALIKES as one pattern; dots: only those that read as a full stop. */
function lookAlikesRe(dots) {
  const chars = Object.entries(LOOK_ALIKES).filter(([to]) => !dots || to === '.')
    .flatMap(([, from]) => from.split(' ').map((hex) => '\\u{' + hex + '}'));
  return new RegExp('[' + chars.join('') + ']', 'gu');
}
const DOT_LIKE_RE = lookAlikesRe(true);
const LOOK_ALIKE_RE = lookAlikesRe(false);
const MARKED_LOOK_ALIKE = new Map(Object.entries(MARKED_LOOK_ALIKES).flatMap(([to, from]) =>
  from.split(' ').map((hex) => [String.fromCodePoint(parseInt(hex, 16)), to])));
const MARKED_LOOK_ALIKE_RE = new RegExp('[' + Array.from(MARKED_LOOK_ALIKE.keys(), (c) => '\\u{' + c.codePointAt(0).toString(16) + '}').join('') + ']', 'gu');

/* A text with every letter drawn like one of ASCII with a mark (MARKED_LOOK_ALIKES, "ɦ") as that
   letter, but for the letters of name (the name of the site a link leads to, as written): those
   are the site's own, as "ø" in "bøk.no". */
function markedOut(text, name) {
  return text.replace(MARKED_LOOK_ALIKE_RE, (c) => (name.includes(c) ? c : MARKED_LOOK_ALIKE.get(c)));
}

/* Signs and symbols outside ASCII that the table does not know, and a script's own mark set
   on a letter of ASCII: the reader may take any of them for a full stop between two words. */
const UNKNOWN_DOT_RE = /(?![\0-\x7F])[\p{Po}\p{Sm}\p{Sk}\p{So}]|(?<=[A-Za-z0-9]\p{M}*)(?!\p{Script=Inherited})\p{Mn}/gu;

/* A text in its compatibility forms (NFKC), but for signs whose compatibility form is letters or
   digits ("™", "℠", "㎞"): those are drawn as signs, apart from the letters before them, and
   stay as they are, so "www.bank.se™" names bank.se. */
function compatibleOut(text) {
  let out = '';
  let from = 0;
  for (const m of text.matchAll(/[^\p{L}\p{M}\p{N}\s\0-\x7F]/gu)) {
    if (!/[\p{L}\p{N}]/u.test(m[0].normalize('NFKC'))) continue;
    out += text.slice(from, m.index).normalize('NFKC') + m[0];
    from = m.index + m[0].length;
  }
  return out + text.slice(from).normalize('NFKC');
}

/* A text as the reader takes it: compatibility forms in their plain form (fullwidth letters,
   the one-dot leader U+2024) and every character drawn like a full stop as one; with letters,
   also every character drawn like letters, digits or signs of ASCII as those (LOOK_ALIKES), a
   dot above on a letter that has its own dot ("i" + U+0307, as the lower case of "İ" is
   written) as nothing, and "İ" as "I". */
function lookAlikesOut(text, letters) {
  const re = letters ? LOOK_ALIKE_RE : DOT_LIKE_RE;
  const out = (s) => s.replace(re, (c) => LOOK_ALIKE.get(c));
  const plain = out(compatibleOut(out(text)));
  return letters ? plain.replace(/(\p{Soft_Dotted}\p{M}*)\u0307/gu, '$1').replace(/\u0130/g, 'I') : plain;
}

/* The scripts by name, for the scripts a site's name is written in. */
const SCRIPT_NAMES = 'Latin Cyrillic Greek Arabic Hebrew Han Hiragana Katakana Hangul Thai Devanagari Bengali Tamil Telugu ' +
  'Kannada Malayalam Gujarati Gurmukhi Oriya Sinhala Armenian Georgian Ethiopic Lao Khmer Myanmar Tibetan Thaana Syriac Mongolian ' +
  'Adlam Ahom Anatolian_Hieroglyphs Avestan Balinese Bamum Bassa_Vah Batak Bhaiksuki Bopomofo Brahmi Braille Buginese Buhid ' +
  'Canadian_Aboriginal Carian Caucasian_Albanian Chakma Cham Cherokee Chorasmian Coptic Cuneiform Cypriot Cypro_Minoan Deseret ' +
  'Dives_Akuru Dogra Duployan Egyptian_Hieroglyphs Elbasan Elymaic Glagolitic Gothic Grantha Gunjala_Gondi Hanifi_Rohingya ' +
  'Hanunoo Hatran Imperial_Aramaic Inscriptional_Pahlavi Inscriptional_Parthian Javanese Kaithi Kawi Kayah_Li Kharoshthi ' +
  'Khitan_Small_Script Khojki Khudawadi Lepcha Limbu Linear_A Linear_B Lisu Lycian Lydian Mahajani Makasar Mandaic Manichaean ' +
  'Marchen Masaram_Gondi Medefaidrin Meetei_Mayek Mende_Kikakui Meroitic_Cursive Meroitic_Hieroglyphs Miao Modi Mro Multani ' +
  'Nabataean Nag_Mundari Nandinagari New_Tai_Lue Newa Nko Nushu Nyiakeng_Puachue_Hmong Ogham Ol_Chiki Old_Hungarian Old_Italic ' +
  'Old_North_Arabian Old_Permic Old_Persian Old_Sogdian Old_South_Arabian Old_Turkic Old_Uyghur Osage Osmanya Pahawh_Hmong ' +
  'Palmyrene Pau_Cin_Hau Phags_Pa Phoenician Psalter_Pahlavi Rejang Runic Samaritan Saurashtra Sharada Shavian Siddham ' +
  'SignWriting Sogdian Sora_Sompeng Soyombo Sundanese Syloti_Nagri Tagalog Tagbanwa Tai_Le Tai_Tham Tai_Viet Takri Tangsa ' +
  'Tangut Tifinagh Tirhuta Toto Ugaritic Vai Vithkuqi Wancho Warang_Citi Yezidi Yi Zanabazar_Square Garay Gurung_Khema ' +
  'Kirat_Rai Ol_Onal Sunuwar Todhri Tulu_Tigalari';
let scriptPatterns = null;

/* The scripts of the letters of a text, each as a pattern of its letters (a script the engine
   does not know is left out). */
function scriptsOf(text) {
  if (!scriptPatterns) {
    scriptPatterns = SCRIPT_NAMES.split(' ').flatMap((name) => {
      try {
        return [new RegExp('\\p{Script=' + name + '}', 'u')];
      } catch (e) {
        return [];
      }
    });
  }
  const out = new Set();
  for (const c of text) {
    const re = /\p{L}/u.test(c) && scriptPatterns.find((p) => p.test(c));
    if (re) out.add(re);
  }
  return Array.from(out);
}

/* A name of a site as written: each "xn--" label decoded (Punycode); a label that does not
   decode stays as it is. */
function unicodeHost(host) {
  return String(host).split('.').map((label) => (/^xn--/i.test(label) && punycodeDecode(label.slice(4).toLowerCase())) || label).join('.');
}

/* The letters a Punycode label (without its "xn--") stands for; '' when it is not one. */
function punycodeDecode(input) {
  const BASE = 36;
  const T_MIN = 1;
  const T_MAX = 26;
  const end = input.lastIndexOf('-');
  const out = end > 0 ? Array.from(input.slice(0, end)) : [];
  if (out.some((c) => c > '\x7F')) return '';
  let n = 128;
  let i = 0;
  let bias = 72;
  for (let p = end > 0 ? end + 1 : 0; p < input.length;) {
    const old = i;
    for (let w = 1, k = BASE; ; k += BASE) {
      if (p >= input.length) return '';
      const c = input.charCodeAt(p++);
      const d = c >= 48 && c <= 57 ? c - 22 : c >= 97 && c <= 122 ? c - 97 : BASE;
      if (d >= BASE) return '';
      i += d * w;
      const t = k <= bias ? T_MIN : k >= bias + T_MAX ? T_MAX : k - bias;
      if (d < t) break;
      w *= BASE - t;
      if (i > 0x10FFFF * (out.length + 1)) return '';
    }
    const count = out.length + 1;
    let delta = old === 0 ? Math.floor((i - old) / 700) : Math.floor((i - old) / 2);
    delta += Math.floor(delta / count);
    let k = 0;
    for (; delta > ((BASE - T_MIN) * T_MAX) >> 1; k += BASE) delta = Math.floor(delta / (BASE - T_MIN));
    bias = k + Math.floor(((BASE - T_MIN + 1) * delta) / (delta + 38));
    n += Math.floor(i / count);
    i %= count;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return '';
    out.splice(i++, 0, String.fromCodePoint(n));
  }
  return out.join('');
}

/* Whether the reader may read a character of a text that names a site as written, for a link
   that leads to real (linkHost): a character of ASCII, one of real's own name as written, or a
   letter of a script that name is written in. Any other (a letter of another script drawn like
   a dot, a sign, a mark) is unknown: the reader may take it for a full stop, or for nothing. */
function knownTo(real) {
  if (!real) return () => true;
  const name = unicodeHost(real);
  const scripts = scriptsOf(name);
  return (c) => c <= '\x7F' || name.includes(c) || (/\p{L}/u.test(c) && scripts.some((re) => re.test(c)));
}

let topNames = null;

/* Whether a label is a top-level name of the web (TOP_NAMES), written as the list has it or in
   Punycode. */
function isTopName(label) {
  if (!topNames) topNames = new Set(TOP_NAMES.split(' '));
  const name = label.toLowerCase();
  return topNames.has(/^xn--/.test(name) ? punycodeDecode(name.slice(4)) : name);
}

/* The name of a site a run of labels (SITE_RE) writes, or null for none: its longest start of
   two labels or more whose last begins with a top-level name (what follows that name's letters
   in its label, a digit or a mark, leaves it the name it is: "www.bank.se¹" names bank.se), so
   "t.ex" names no site. whole: the run ends with that name. A run that goes on past it (a word
   joined to it, or a name whose end is no top-level name) names that start too, and the question
   names a whole name first; but a run written as an address (after a scheme's ":", "/" or "\\",
   or beginning with "www.": address) names a site to the reader whatever its end, the run up to
   its last label's letters, as "https://www.bank.se.attacker.invalid" names the site it is. */
function siteIn(run, address = false) {
  const labels = run.split('.');
  // Only labels with a letter or digit (not "-") may come before the top-level name.
  let named = labels.findIndex((l) => !/[\p{L}\p{N}]/u.test(l));
  if (named < 0) named = labels.length;
  for (let n = Math.min(labels.length, named + 1); n >= 2; n--) {
    const top = /^\p{L}+/u.exec(labels[n - 1]);
    if (top && top[0].length >= 2 && isTopName(top[0])) {
      if (n === labels.length || !address) return { name: labels.slice(0, n - 1).concat(top[0]).join('.'), whole: n === labels.length };
      break;
    }
  }
  const last = /^\p{L}+/u.exec(labels[labels.length - 1]);
  if (!address || named < labels.length || !last || last[0].length < 2) return null;
  return { name: labels.slice(0, -1).concat(last[0]).join('.'), whole: false };
}

/* Every site a text names, in its order, each { host, whole } (siteIn): each name of a site
   (SITE_RE) in each word of it, as the reader sees it. A word is read six ways: with its
   look-alikes of ASCII as ASCII, first also with its letters drawn like a letter of ASCII with a
   mark as that letter (markedOut; so the question names the site the reader sees), and as
   written; each also with every character the reader may take for a full stop as one: signs the
   table does not know (UNKNOWN_DOT_RE) and, for a link that leads to real, characters unknown to
   real's name (knownTo) among the letters of ASCII. A reading of look-alikes names a site only
   when it makes the whole name one of ASCII: the letters of another script that remain are the
   reader's own, as are the marked letters of real's own name. A text is read in the order its
   bidirectional controls give it, then as stored; a reading already in the order shown (read
   from the screen) comes as { shown: text }. */
function siteClaims(text, real = '') {
  const screen = Boolean(text && typeof text === 'object');
  // A text in another order than stored is read in both: a name that reads as no site shown
  // ("es.knab.www") may still be read as one.
  const stored = String(text || '');
  const ordered = screen ? '' : stored.split('\n').map(shownOrder).join('\n');
  const shown = screen ? String(text.shown) : ordered === stored ? stored : ordered + '\n' + stored;
  const known = knownTo(real);
  const name = real ? unicodeHost(real) : '';
  // Between letters or digits of ASCII, and after the last, a run of characters that holds one
  // unknown is a full stop; elsewhere they are the reader's own words.
  const dotted = (w) => w.replace(UNKNOWN_DOT_RE, '.')
    .replace(/(?<=[A-Za-z0-9])[^\0-\x7F]+(?=[A-Za-z0-9]|$)/gu, (run) => (Array.from(run).every(known) ? run : '.')).replace(/\.{2,}/g, '.');
  const out = [];
  const claim = (word, ascii) => {
    for (const m of word.matchAll(SITE_RE)) {
      const run = m[0];
      const site = siteIn(run, /^www\./i.test(run) || /[:/\\]$/.test(word.slice(0, m.index)));
      if (!site) continue;
      let host;
      try {
        host = bareHost(new URL('http://' + site.name).hostname);
      } catch (e) {
        // A name no address can have still names a site to the reader.
        host = bareHost(site.name);
      }
      if (!ascii || !/(^|\.)xn--/.test(host)) out.push({ host, whole: site.whole });
    }
  };
  for (const word of lookAlikesOut(shown.replace(BLANK_RE, ''), false).split(/\s+/)) {
    // A name of a site has a dot, or characters that may read as one.
    if (!/[^\0-\x2D\x2F-\x7F]/.test(word)) continue;
    const ascii = lookAlikesOut(word, true);
    const marked = lookAlikesOut(markedOut(word, name), true);
    const ways = new Map();
    for (const [w, letters] of [[marked, true], [dotted(marked), true], [ascii, true], [dotted(ascii), true], [word, false], [dotted(word), false]]) {
      if (!ways.has(w)) ways.set(w, letters && w !== word);
    }
    for (const [w, letters] of ways) claim(w, letters);
  }
  return out;
}

/* Every site a text names (siteClaims), by name. */
function claimedHosts(text, real = '') {
  return siteClaims(text, real).map((c) => c.host);
}

/* The first site a text names (claimedHosts). */
function claimedHost(text, real = '') {
  return claimedHosts(text, real)[0] || '';
}

// A mail's body, first part: the base style of the shown copy, the tags never kept, the
// bounds on a mail's size and depth, and the first passes over its HTML text.

/* ====================================================================================
 * Mail body and link safety
 *
 * Mail HTML is parsed in an inert document, cleaned, and shown as copies inside a shadow
 * root; no link in it ever navigates the page: only open_url opens anything, after a check
 * of the site the link really leads to.
 * ==================================================================================== */

const BODY_BASE_CSS = [
  ':host { display: block; contain: layout paint; overflow-x: auto; overflow-y: hidden; }',
  '.wrap { font-size: 1rem; line-height: 1.55; color: #24201c; overflow-wrap: break-word; }',
  // An HTML mail's host is zoomed to the chosen size and gives its text the size to start from.
  ':host(.html-mail) .wrap { font-size: 100%; }',
  '@media screen { .wrap.give-way { max-width: 100% !important; min-width: 0 !important; } }',
  // On paper a mail wider than the page is fitted to it (mail-copy.js: PRINT_FIT_CSS).
  '@media print { :host { overflow: visible !important; contain: none !important; } .wrap { max-width: 100% !important; } }',
  '.plain { white-space: pre-wrap; font: inherit; margin: 0; }',
  'a { color: #1d5d8a; }',
].join('\n');

/* Bounds of what the mail's CSS draws, counted where it is drawn (the CSS table, DRAWN): letters
   and words at most LEAST_SPACING_EM of the font size closer than the font sets them (a
   heading's tighter letters) and at most MOST_SPACING_EM apart, lines at least LEAST_LINE_EM
   high (the height of the usual fonts' letters, from the top of an accent to the bottom of a
   descender: a line of less draws its text into the next, and a box on the next line over
   it), text at most MOST_FONT_PX. */
const LEAST_SPACING_EM = 0.05;
const MOST_SPACING_EM = 1;
const LEAST_LINE_EM = 1.2;
const MOST_FONT_PX = 200;

/* The mail's own tree (a shadow root of the wrapper) starts with these: its rules cannot
   reach the wrapper or anything else of the page. */
/* Spacing and line height as the mail gives them (DRAWN), at each element's own font size: a
   rule for all the mail's elements, put in only when the mail gives any of them (WebKitGTK
   styles 100,000 elements markedly slower with it). */
const DRAWN_CSS = `letter-spacing: clamp(${-LEAST_SPACING_EM}em, var(--ormel-letter-spacing), ${MOST_SPACING_EM}em); ` +
  `word-spacing: clamp(${-LEAST_SPACING_EM}em, var(--ormel-word-spacing), ${MOST_SPACING_EM}em); line-height: var(--ormel-line-height)`;

const MAIL_BASE_CSS = [
  // The engines' own sizes relative to the parent's, bounded as the mail's are (fontSize).
  ...[['h1', 2], ['h2', 1.5], ['h3', 1.17], ['big', 1.2]].map(([tag, em]) => `${tag} { font-size: min(${em}em, ${MOST_FONT_PX}px); }`),
  'img { max-width: 100%; height: auto; }',
  'table { max-width: 100%; }',
  'a { color: #1d5d8a; }',
  'blockquote { margin: 0.5em 0; padding-left: 1em; border-left: 3px solid #ddd3c4; color: #6a6158; }',
].join('\n');

const DROP_TAGS = ['script', 'iframe', 'frame', 'frameset', 'object', 'embed', 'applet', 'meta', 'link', 'base',
  'form', 'input', 'button', 'textarea', 'select', 'option', 'noscript', 'template', 'portal', 'dialog'];
const DROPPED = new Set(DROP_TAGS);
const URL_ATTRS = ['href', 'src', 'xlink:href', 'action', 'formaction', 'background', 'poster', 'srcset', 'data', 'lowsrc'];
const URL_RE = /https?:\/\/[^\s<>"')\]]*[^\s<>"')\].,;:!?]/g;
const XLINK_NS = 'http://www.w3.org/1999/xlink';
const HTML_NS = 'http://www.w3.org/1999/xhtml';
/* Elements nested deeper than this are shown flattened into the one at this depth: WebKitGTK
   draws nothing nested 512 deep in the page, and no real mail comes near 100. */
const MAX_MAIL_DEPTH = 100;
/* An attribute value longer than this is dropped whole: no address, style or title of a real
   mail comes near it, and every check of it stays short. A picture's data: address (the back
   end puts a mail's inline pictures there) is the exception. */
const MAX_ATTR_VALUE = 64 * 1024;
/* The mail's CSS nested deeper than this (braces, brackets, parentheses) is dropped before any
   engine parses it: both engines' CSS parsers recurse per level and crash some thousand deep. */
const MAX_CSS_DEPTH = 32;
/* A large mail is parsed and copied a slice per task, so the page keeps answering: a frame's
   layout of what a slice added takes about three times the slice. A slice lasts at least as
   long as the pause before it, up to SLICE_MOST_MS, so the copy has at least half the time
   however long each frame takes: a slowed engine (an old computer) spends about as long on
   every frame however little changed, and slices of a fixed time left it drawing ten times as
   many frames for the same mail. */
const SLICE_MS = 25;
const SLICE_MOST_MS = 100;
const PARSE_PIECE = 64 * 1024;
const PLAIN_PIECE = 64 * 1024;

/* DOM methods and properties reached through their prototypes. Mail elements named like them
   stand in for them on a document (<img name="querySelectorAll">) or a form
   (<input name="remove">), so the sanitizer never asks the mail's own objects. */
const DOM = (() => {
  // Looked up at the first use: the page's formatters also run where there is no DOM. Called
  // with call(), not Reflect.apply(): WebKitGTK makes the latter some 25 times dearer, and the
  // copy of a large mail makes millions of these calls.
  const get = (proto, name) => {
    let fn = null;
    return (obj) => (fn || (fn = Object.getOwnPropertyDescriptor(globalThis[proto].prototype, name).get)).call(obj);
  };
  const method = (proto, name) => {
    let fn = null;
    return (obj, ...args) => (fn || (fn = globalThis[proto].prototype[name])).call(obj, ...args);
  };
  return {
    body: get('Document', 'body'),
    byTag: method('Document', 'getElementsByTagName'),
    importNode: method('Document', 'importNode'),
    open: method('Document', 'open'),
    write: method('Document', 'write'),
    close: method('Document', 'close'),
    nodeType: get('Node', 'nodeType'),
    firstChild: get('Node', 'firstChild'),
    nextSibling: get('Node', 'nextSibling'),
    parentNode: get('Node', 'parentNode'),
    textContent: get('Node', 'textContent'),
    localName: get('Element', 'localName'),
    namespaceURI: get('Element', 'namespaceURI'),
    attributes: get('Element', 'attributes'),
    getAttribute: method('Element', 'getAttribute'),
    getAttributeNS: method('Element', 'getAttributeNS'),
    setAttribute: method('Element', 'setAttribute'),
    byTagIn: method('Element', 'getElementsByTagName'),
    getElementById: method('Document', 'getElementById'),
    tableRows: get('HTMLTableElement', 'rows'),
    rowCells: get('HTMLTableRowElement', 'cells'),
    removeAttributeNode: method('Element', 'removeAttributeNode'),
    remove: method('Element', 'remove'),
  };
})();

function cleanedValue(value) {
  return value.trim().toLowerCase().replace(/[\s\u0000-\u001f]/g, '');
}

const isSpace = (c) => c === ' ' || c === '\t' || c === '\n' || c === '\r' || c === '\f';

/* Whether an address is the rest of the mail swallowed by an unclosed quote (dangling markup):
   a real address holds no raw white space, no quote and nothing like markup. srcset is a list
   of addresses, each with at most a size or density after it. A mailto: address may hold
   spaces (a subject): it only fills in the compose view. */
function danglingAddress(name, raw) {
  const value = raw.trim();
  if (/["'<>]/.test(value)) return true;
  if (name === 'srcset') return !srcsetShaped(value);
  if (/[\r\n]/.test(value)) return true;
  return /\s/.test(value) && !/^mailto:/i.test(value);
}

/* srcset as the engines read it: an address (a run without white space; commas at its end
   close the entry), then sizes up to the next comma. A mail's addresses are whole ones (it has
   no address of its own to start from): a word that is none is the mail's text. A scan, so a
   long value stays linear. */
function srcsetShaped(value) {
  const n = value.length;
  let i = 0;
  while (i < n) {
    while (i < n && (isSpace(value[i]) || value[i] === ',')) i++;
    if (i >= n) break;
    const start = i;
    while (i < n && !isSpace(value[i])) i++;
    if (!/^[a-z][a-z0-9+.-]*:/i.test(value.slice(start, Math.min(i, start + 40)))) return false;
    if (value[i - 1] === ',') continue;
    let end = value.indexOf(',', i);
    if (end < 0) end = n;
    const sizes = value.slice(i, end).trim();
    if (sizes && !/^(?:[\d.]+[wxh]\s*){1,2}$/.test(sizes)) return false;
    i = end + 1;
  }
  return true;
}

/* Whether CSS text nests deeper than MAX_CSS_DEPTH: braces, brackets and parentheses, in
   strings and comments too (that only counts more). */
function cssTooDeep(text) {
  let depth = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '{' || c === '(' || c === '[') {
      if (++depth > MAX_CSS_DEPTH) return true;
    } else if ((c === '}' || c === ')' || c === ']') && depth > 0) {
      depth--;
    }
  }
  return false;
}

/* The mail's style elements are parsed as xmp elements of this mark: the same text, but no
   engine parses a style sheet of the inert document (a sheet 20,000 deep crashes both engines,
   and the end of an SVG style hides behind comments, CDATA sections and markup). Their text is
   checked and parsed after (cleaningSteps). */
const STYLE_MARK = 'ormel-style';

function renameStyles(html) {
  return html.replace(/<(\/?)style(?=[\s/>]|$)/gi, (m, end) => (end ? '</xmp' : '<xmp ' + STYLE_MARK));
}

/* The mail's HTML without style attributes longer than MAX_ATTR_VALUE: the engines parse a
   style attribute as its element is made, in one step that the slicing cannot split. Looked
   for in tags and text alike (in a text that only takes out more). */
function dropLongStyles(html) {
  const style = /[\s"'/]style\s*=\s*(["']?)/gi;
  const stop = /[\s>]/g;
  const out = [];
  let kept = 0;
  for (let m = style.exec(html); m; m = style.exec(html)) {
    const start = m.index + m[0].length;
    let end;
    if (m[1]) {
      end = html.indexOf(m[1], start);
      if (end < 0) end = html.length;
    } else {
      stop.lastIndex = start;
      const s = stop.exec(html);
      end = s ? s.index : html.length;
    }
    if (end - start > MAX_ATTR_VALUE) {
      out.push(html.slice(kept, m.index + 1));
      kept = m[1] ? Math.min(end + 1, html.length) : end;
    }
    style.lastIndex = Math.max(end, style.lastIndex);
  }
  if (!kept) return html;
  out.push(html.slice(kept));
  return out.join('');
}

/* The mail's HTML as its inert document may parse it: no style element, no style attribute too
   long. Each pass may change what the other finds, so they run until nothing changes. */
function boundMailCss(html) {
  for (let i = 0; i < 4; i++) {
    const next = dropLongStyles(renameStyles(html));
    if (next === html) break;
    html = next;
  }
  return html;
}

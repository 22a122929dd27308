// A mail's elements and attributes by allow-list: HTML, SVG and MathML, the cleaning steps
// and the bound on SVG text.

/* ---- SVG and MathML by allow-list ----
   Drawing elements and their presentation attributes stay; everything else goes with its
   contents (an element an engine does not know draws nothing there either): no <use> (a copy of
   anything, many times), no foreignObject, pattern, mask, clipPath, filter, marker, image,
   animation or script, and no address but a link's. */
const SVG_KEPT = new Set(['svg', 'g', 'defs', 'title', 'desc', 'path', 'rect', 'circle', 'ellipse', 'line', 'polyline', 'polygon', 'text',
  'tspan', 'lineargradient', 'radialgradient', 'stop', 'a']);
const MATHML_NS = 'http://www.w3.org/1998/Math/MathML';
const MATHML_KEPT = new Set(['math', 'mi', 'mn', 'mo', 'ms', 'mtext', 'mspace', 'mrow', 'mfrac', 'msqrt', 'mroot', 'msub', 'msup', 'msubsup',
  'munder', 'mover', 'munderover', 'mmultiscripts', 'mprescripts', 'none', 'mtable', 'mtr', 'mtd', 'mstyle', 'mpadded', 'merror',
  'menclose', 'semantics']);

/* SVG attributes other than presentation ones, and what their values may hold: numbers,
   path data, transforms within the drawing (an SVG drawing stays in its box), keywords. */
const SVG_NUMBERS_RE = /^[\d\s,.eE+-]*$/;
const SVG_LENGTH_RE = /^\s*[+-]?[\d.]+(?:e[+-]?\d+)?(?:%|px|em|ex|pt|pc|mm|cm|in)?\s*$/i;
const SVG_ATTRS = {
  x: SVG_LENGTH_RE, y: SVG_LENGTH_RE, width: SVG_LENGTH_RE, height: SVG_LENGTH_RE, cx: SVG_LENGTH_RE, cy: SVG_LENGTH_RE, r: SVG_LENGTH_RE,
  rx: SVG_LENGTH_RE, ry: SVG_LENGTH_RE, x1: SVG_LENGTH_RE, y1: SVG_LENGTH_RE, x2: SVG_LENGTH_RE, y2: SVG_LENGTH_RE, fx: SVG_LENGTH_RE,
  fy: SVG_LENGTH_RE, fr: SVG_LENGTH_RE, offset: SVG_LENGTH_RE, dx: SVG_NUMBERS_RE, dy: SVG_NUMBERS_RE, points: SVG_NUMBERS_RE,
  viewbox: SVG_NUMBERS_RE, pathlength: SVG_NUMBERS_RE,
  d: /^[MmLlHhVvCcSsQqTtAaZz\d\s,.eE+-]*$/,
  transform: /^(?:\s*(?:matrix|translate|scale|rotate|skewx|skewy)\s*\([\d\s,.e+-]*\)\s*,?)*\s*$/i,
  gradienttransform: /^(?:\s*(?:matrix|translate|scale|rotate|skewx|skewy)\s*\([\d\s,.e+-]*\)\s*,?)*\s*$/i,
  preserveaspectratio: /^\s*(?:none|x(?:min|mid|max)y(?:min|mid|max))(?:\s+(?:meet|slice))?\s*$/i,
  gradientunits: /^\s*(?:userspaceonuse|objectboundingbox)\s*$/i,
  spreadmethod: /^\s*(?:pad|reflect|repeat)\s*$/i,
};
/* Presentation attributes: CSS outside any style sheet, checked by the same table. */
const SVG_PRESENTATION = { 'text-decoration': 'text-decoration-line' };
for (const name of ['fill', 'stroke', 'stroke-width', 'stroke-linecap', 'stroke-linejoin', 'stroke-miterlimit', 'stroke-dasharray',
  'stroke-dashoffset', 'fill-rule', 'clip-rule', 'stop-color', 'color', 'font-family', 'font-size', 'font-weight', 'font-style', 'text-anchor',
  'dominant-baseline', 'visibility', 'display', 'shape-rendering', 'direction', 'unicode-bidi']) {
  SVG_PRESENTATION[name] = name;
}
/* MathML attributes: plain words and sizes that are not negative. */
const MATHML_ATTRS = new Set(['display', 'displaystyle', 'scriptlevel', 'mathvariant', 'form', 'fence', 'separator', 'stretchy', 'symmetric',
  'largeop', 'movablelimits', 'accent', 'accentunder', 'lspace', 'rspace', 'minsize', 'maxsize', 'linethickness', 'notation', 'width',
  'height', 'depth', 'columnalign', 'rowalign', 'align']);
/* Attributes of any element of the two. */
const FOREIGN_COMMON = new Set(['id', 'class', 'lang', 'xml:lang', 'xml:space', 'role', 'xmlns', 'xmlns:xlink', 'version', 'dir', 'title']);

/* Whether an attribute of an SVG or MathML element stays; a presentation attribute may be
   given a new value (its colour made opaque). */
function foreignAttributeKept(el, attr, name, svg) {
  if (FOREIGN_COMMON.has(name) || name.startsWith('aria-')) return true;
  if (!svg) return MATHML_ATTRS.has(name) && /^[\w\s.%#-]*$/.test(attr.value) && !/(^|\s)-/.test(attr.value);
  if (SVG_ATTRS[name]) return SVG_ATTRS[name].test(attr.value);
  const property = SVG_PRESENTATION[name];
  if (!property) return false;
  const kept = keptValue(property, attr.value, { pictures: false, svg: true, dangling: false });
  if (typeof kept === 'string') attr.value = kept;
  return Boolean(kept);
}

/* ---- The mail's HTML, by allow-list ----
   Each HTML element a mail keeps, with the attributes it keeps besides the common ones and
   why a mail needs it; one shown as another (as) takes that one's place. An element not in the
   table is left out and its contents are shown in its place (an unknown tag, a marquee, a
   canvas's fallback text); those of DROP_TAGS go with their contents. Every other attribute
   goes, among them handlers, popovers and what points at them, editing, focus and access keys,
   pings, lazy loading and pictures chosen by the pane's width, and whatever comes next. */
const HTML_COMMON = new Set('id class style title lang dir role aria-hidden hidden'.split(' '));
const HTML_KEPT = [
  ['a', 'href name', 'links; the link check decides what opens'],
  ['area', 'href shape coords alt', 'the links of an image map'],
  ['map', 'name', 'image maps'],
  ['img', 'src alt width height border align hspace vspace usemap', 'pictures by plain address'],
  ['video', 'poster width height', 'a video\'s still picture; nothing of the video itself is asked for'],
  ['body', 'bgcolor text background link vlink alink', 'the mail\'s own colours'],
  ['table', 'align bgcolor background border cellpadding cellspacing width height', 'tables, the frame of most newsletters'],
  ['thead tbody tfoot tr', 'align valign bgcolor background height', 'table rows'],
  ['td th', 'align valign bgcolor background width height colspan rowspan nowrap scope abbr', 'table cells'],
  ['col colgroup', 'span width align valign', 'table columns'],
  ['caption', 'align', 'a table\'s caption'],
  ['div p h1 h2 h3 h4 h5 h6 center blockquote pre address article aside footer header main nav section hgroup figure figcaption dl dt dd',
    'align', 'blocks of text'],
  ['ul menu dir', 'type', 'lists'],
  ['ol', 'type start reversed', 'numbered lists'],
  ['li', 'type value', 'list items'],
  ['hr', 'align width size color noshade', 'lines between parts'],
  ['br', 'clear', 'line breaks'],
  ['font', 'face color size', 'old-style text'],
  ['span b i u s strike em strong small big sub sup code tt kbd samp var cite dfn abbr acronym q mark ins del bdi bdo ruby rt rp nobr wbr',
    '', 'kinds of text'],
  // A part that opens on a click would ask for its pictures only then: shown open.
  ['details summary', '', 'parts that open on a click, shown open', 'div'],
  ['xmp listing plaintext', '', 'preformatted text', 'pre'],
];
const HTML_ELEMENTS = new Map(HTML_KEPT.flatMap(([names, attrs, , as]) =>
  names.split(' ').map((name) => [name, { attrs: new Set(attrs.split(' ').filter(Boolean)), as }])));
/* An element whose contents take its place, and the rule of an SVG or MathML element kept. */
const UNWRAP = {};
const FOREIGN = {};

/* What an HTML attribute's value may be; the others hold plain text, an address (checked as
   an address) or a style (checked by the CSS table). A function gives the value to keep. */
const HTML_NUMBER = /^\s*[+-]?[\d.]*\s*(?:%|px|\*)?\s*$/i;
const HTML_WORDS = /^[\w\s-]*$/;
const HTML_COLOUR = /^[#\w\s(),.%]*$/;
const HTML_VALUES = {
  dir: /^\s*(?:ltr|rtl|auto)\s*$/i,
  role: /^\s*(?:presentation|none|article)\s*$/i,
  'aria-hidden': /^\s*(?:true|false)\s*$/i,
  // Hidden as display: none hides; never until the reader searches for it.
  hidden: () => '',
  face: /^[^<>(){};:\\]{0,200}$/,
  coords: /^[\d\s,.%+-]*$/,
};
for (const name of 'align valign clear shape scope type nowrap noshade reversed'.split(' ')) HTML_VALUES[name] = HTML_WORDS;
for (const name of 'width height border cellpadding cellspacing hspace vspace size span colspan rowspan start value'.split(' ')) HTML_VALUES[name] = HTML_NUMBER;
for (const name of 'bgcolor color text link vlink alink'.split(' ')) HTML_VALUES[name] = HTML_COLOUR;

/* An img's picture is its src: one chosen from srcset by the pane's width or the screen is
   asked for anew when these change, which tells the sender what the reader did. Without a src,
   the first address of srcset is its picture. */
function pictureFromSrcset(el) {
  const set = DOM.getAttribute(el, 'srcset');
  if (set === null || DOM.getAttribute(el, 'src') !== null || danglingAddress('srcset', set)) return;
  const first = set.trim().split(/[ \t\n\r\f]+/)[0].replace(/,+$/, '');
  if (first) DOM.setAttribute(el, 'src', first);
}

/* Keeps of one mail element the attributes its rule (elementRule) keeps, each with a value it
   may hold: nothing that could run, load, navigate or carry the mail's text away. Its shadows
   and the marks of its texts are paid for from the mail's budget ({ paint, marks }). */
function cleanAttributes(el, rule, budget) {
  const attrs = DOM.attributes(el);
  if (!attrs.length) return;
  const ns = DOM.namespaceURI(el);
  const local = DOM.localName(el).toLowerCase();
  const foreign = rule === FOREIGN;
  const link = (local === 'a' || local === 'area') && ns !== MATHML_NS;
  if (!foreign && local === 'img') pictureFromSrcset(el);
  for (const attr of Array.from(attrs)) {
    const name = attr.name.toLowerCase();
    if (name.startsWith('on') || (!foreign && !HTML_COMMON.has(name) && !rule.attrs.has(name)) ||
      (attr.value.length > MAX_ATTR_VALUE && !(URL_ATTRS.includes(name) && /^\s*data:image\//i.test(attr.value.slice(0, 64))))) {
      DOM.removeAttributeNode(el, attr);
      continue;
    }
    // An alt text is drawn too, a title shown.
    const bounded = boundMarks(attr.value, budget);
    if (bounded !== attr.value) attr.value = bounded;
    let drop = false;
    if (name === 'href' || name === 'xlink:href') {
      // Only a link leads anywhere: in WebKitGTK any MathML element with an address is one the
      // page's clicks do not know, and "#x" or "?x" would move or reload the page itself.
      drop = !link;
    } else if (name === 'style') {
      const kept = cleanStyleAttribute(attr.value);
      const text = kept && (takePaint(budget, kept.paint) ? kept.text : kept.plain);
      if (!text) drop = true;
      else attr.value = text;
    } else if (foreign) {
      drop = !foreignAttributeKept(el, attr, name, ns === SVG_NS);
    } else if (HTML_VALUES[name]) {
      const check = HTML_VALUES[name];
      if (typeof check === 'function') attr.value = check(attr.value);
      else drop = attr.value.length > 200 || !check.test(attr.value);
    }
    if (!drop && URL_ATTRS.includes(name)) {
      const value = cleanedValue(attr.value);
      drop = value.startsWith('javascript:') || value.startsWith('vbscript:') ||
        (value.startsWith('data:') && !value.startsWith('data:image/')) || value.includes('data:image/svg') || danglingAddress(name, attr.value);
    }
    if (drop) DOM.removeAttributeNode(el, attr);
  }
}

/* How a mail element of the inert document is copied: its rule in the table (HTML_ELEMENTS),
   FOREIGN for an SVG or MathML element of their allow-lists, UNWRAP for one whose contents are
   shown in its place, null for one that goes with its contents. */
function elementRule(el, name) {
  const ns = DOM.namespaceURI(el);
  if (ns === SVG_NS) return SVG_KEPT.has(name) ? FOREIGN : null;
  if (ns === MATHML_NS) return MATHML_KEPT.has(name) ? FOREIGN : null;
  if (DROPPED.has(name)) return null;
  return HTML_ELEMENTS.get(name) || UNWRAP;
}

function insideDropped(el) {
  for (let p = DOM.parentNode(el); p && DOM.nodeType(p) === Node.ELEMENT_NODE; p = DOM.parentNode(p)) {
    if (!elementRule(p, DOM.localName(p).toLowerCase())) return true;
  }
  return false;
}

/* Whether an element of the inert document is one of the mail's style elements. */
function isMailStyle(el, name) {
  return name === 'style' || (name === 'xmp' && DOM.getAttribute(el, STYLE_MARK) !== null);
}

/* The cleaning of a mail's inert document (parsed with nothing loading or running in it) that
   comes before its copy, in steps of a slice each: its style texts cleaned, then its SVG text
   bounded and the body's own attributes cleaned. Its contents are cleaned, and its tables
   bounded (flat: the table parts to draw as plain blocks), as cleanCopier copies them; budget is
   what is left of the mail's shadows' paint (takePaint) and marks (boundMarks), lineBoxes the
   elements that may draw vertical padding or borders in lines (boundLineBoxes), reach whether
   the mail may draw past its left edge (mayReachOut). Gives what the steps make ({ styles,
   body, flat, budget, lineBoxes, reach }) and the steps. */
function cleaningSteps(doc) {
  const clean = { styles: [], body: null, flat: new WeakSet(), budget: { paint: MAX_MAIL_PAINT, marks: MAX_MAIL_MARKS },
    lineBoxes: { selectors: [], elements: [], all: false }, reach: false };
  return [clean, [
    () => {
      let checks = null;
      for (const el of Array.from(DOM.byTag(doc, 'xmp'))) {
        if (!isMailStyle(el, 'xmp') || insideDropped(el)) continue;
        checks = checks || ruleChecks(doc);
        clean.styles.push(cleanStyleText(DOM.textContent(el).replace(/@import[^;]*(;|$)/gi, ''), checks, clean.budget, clean.lineBoxes));
      }
      clean.reach = clean.styles.some((text) => REACH_RE.test(text));
    },
    () => {
      boundSvgText(doc);
      clean.body = DOM.body(doc) || document.createElement('body');
      cleanAttributes(clean.body, HTML_ELEMENTS.get('body'), clean.budget);
      clean.reach = clean.reach || mayReachOut(clean.body, 'body');
    },
  ]];
}

/* Characters one SVG text may draw, and all the SVG text of a mail: WebKitGTK lays out an SVG
   text in a time that grows with the square of its characters (10,000 took 8 s, drawn or
   not), so the rest is cut. */
const MAX_SVG_TEXT = 1000;
const MAX_SVG_TEXT_ALL = 5000;

function boundSvgText(doc) {
  let left = MAX_SVG_TEXT_ALL;
  for (const text of Array.from(DOM.byTag(doc, 'text'))) {
    if (DOM.namespaceURI(text) !== SVG_NS) continue;
    const most = Math.min(MAX_SVG_TEXT, left);
    let kept = 0;
    for (let n = DOM.firstChild(text); n;) {
      if (DOM.nodeType(n) === Node.TEXT_NODE) {
        const data = DOM.textContent(n);
        if (kept + data.length > most) n.data = data.slice(0, most - kept);
        kept += Math.min(data.length, most - kept);
      }
      let next = DOM.firstChild(n);
      while (!next && n !== text) {
        next = DOM.nextSibling(n);
        if (!next) n = DOM.parentNode(n);
      }
      n = next;
    }
    left -= kept;
  }
}

// A mail's CSS by allow-list: the tokenizer, the length, colour and paint rules, the kept
// properties and selectors, and the cleaning of style elements and attributes.

/* ---- The mail's CSS, by allow-list ----
   Every declaration of the mail's CSS (style elements, style attributes, SVG presentation
   attributes) is read as the engine parsed it, one longhand at a time, and kept only when its
   property is in CSS_KEPT and its value is what that property takes there; everything else
   goes, so the next new property, function or trick is dropped by default. */

/* A CSS value read into tokens: { ident }, { num, unit }, { hash }, { str }, { url }, { fn, args }
   and { op } (one of , / * and + or - between spaces). Null for anything else: an escape, a
   bracket or brace, a custom property's name, a character of no token, more than
   MAX_CSS_TOKENS tokens. The engines write values in this form; a mail's value that needs more
   is no value an ordinary mail needs. */
const MAX_CSS_TOKENS = 256;
const CSS_NUMBER_RE = /^[+-]?(?:\d+\.?\d*|\.\d+)(?:e[+-]?\d+)?/i;
const CSS_IDENT_RE = /^-?[\p{L}_][\p{L}\p{N}_-]*/u;

function cssTokens(text) {
  let i = 0;
  let count = 0;
  const n = text.length;
  const read = (inside) => {
    const out = [];
    while (i < n) {
      const c = text[i];
      if (isSpace(c)) {
        i++;
        continue;
      }
      if (c === ')') {
        i++;
        return inside ? out : null;
      }
      if (++count > MAX_CSS_TOKENS) return null;
      const ahead = text.slice(i, i + 64);
      if (c === ',' || c === '/' || c === '*' || ((c === '+' || c === '-') && isSpace(text[i + 1] || ''))) {
        out.push({ op: c });
        i++;
      } else if (c === '"' || c === "'") {
        const end = text.indexOf(c, i + 1);
        if (end < 0) return null;
        const str = text.slice(i + 1, end);
        if (str.includes('\\')) return null;
        out.push({ str });
        i = end + 1;
      } else if (c === '#') {
        const m = /^#[0-9a-f]{3,8}(?![\w-])/i.exec(ahead);
        if (!m) return null;
        out.push({ hash: m[0].toLowerCase() });
        i += m[0].length;
      } else if (CSS_NUMBER_RE.test(ahead)) {
        const m = CSS_NUMBER_RE.exec(ahead);
        i += m[0].length;
        const unit = /^(?:%|[a-z]+)/i.exec(text.slice(i, i + 8));
        out.push({ num: Number(m[0]), unit: unit ? unit[0].toLowerCase() : '' });
        if (unit) i += unit[0].length;
      } else {
        const m = CSS_IDENT_RE.exec(ahead);
        if (!m) return null;
        i += m[0].length;
        const name = m[0].toLowerCase();
        if (text[i] !== '(') {
          out.push({ ident: name });
        } else if (name === 'url') {
          // Its address as the engine wrote it: quoted, or raw up to the bracket.
          i++;
          while (isSpace(text[i] || '')) i++;
          const q = text[i];
          const quoted = q === '"' || q === "'";
          const end = quoted ? text.indexOf(q, i + 1) : text.indexOf(')', i);
          if (end < 0) return null;
          out.push({ url: text.slice(quoted ? i + 1 : i, end).trim() });
          i = end + (quoted ? 1 : 0);
          while (isSpace(text[i] || '')) i++;
          if (text[i] !== ')') return null;
          i++;
        } else {
          i++;
          const args = read(true);
          if (!args) return null;
          out.push({ fn: name, args });
        }
      }
    }
    return inside ? null : out;
  };
  return read(false);
}

function cssTokenText(t) {
  if (t.fn !== undefined) return t.fn + '(' + cssTokensText(t.args) + ')';
  if (t.num !== undefined) return String(t.num) + t.unit;
  if (t.url !== undefined) return 'url("' + t.url + '")';
  if (t.str !== undefined) return '"' + t.str + '"';
  return t.ident || t.hash || t.op;
}

function cssTokensText(tokens) {
  return tokens.map(cssTokenText).join(' ').replace(/ ,/g, ',');
}

/* A value's parts between its top-level commas. */
function cssLayers(tokens) {
  const layers = [[]];
  for (const t of tokens) {
    if (t.op === ',') layers.push([]);
    else layers[layers.length - 1].push(t);
  }
  return layers;
}

/* Lengths: the units kept, each in pixels as near as the cleaning can tell (for the bounds),
   and the largest number any value may hold. A unit relative to the font, the line or the
   window has no size of its own until drawn: where a bound must hold as drawn, a value takes
   absolute units only (absolute), or counts where it is drawn (DRAWN, font-size). */
const CSS_UNIT_PX = { px: 1, em: 16, rem: 16, ex: 8, ch: 8, cap: 16, ic: 16, lh: 24, rlh: 24, pt: 4 / 3, pc: 16, in: 96, cm: 37.8, mm: 3.78, q: 0.95,
  vw: 14, vh: 9, vmin: 9, vmax: 14 };
const ABSOLUTE_UNITS = new Set(['px', 'pt', 'pc', 'in', 'cm', 'mm', 'q']);
const MAX_CSS_NUMBER = 100000;

/* A length (or percentage, or calc()) not below `least` px: in an SVG presentation attribute
   a number alone is in pixels. A percentage or calc() must not be negative. */
function lengthOk(t, ctx, { least = 0, pct = true, calc = false, most = MAX_CSS_NUMBER, absolute = false } = {}) {
  if (t.fn === 'calc') return calc && calcOk(t.args, 0);
  if (t.num === undefined || Math.abs(t.num) > MAX_CSS_NUMBER) return false;
  if (t.unit === '%') return pct && t.num >= 0 && t.num <= 100 * most / 16;
  if (absolute && t.num !== 0 && !ABSOLUTE_UNITS.has(t.unit) && !(t.unit === '' && ctx && ctx.svg)) return false;
  const px = t.unit === '' ? ((ctx && ctx.svg) || t.num === 0 ? 1 : undefined) : CSS_UNIT_PX[t.unit];
  return px !== undefined && t.num * px >= least && t.num * px <= most;
}

/* calc() of numbers and lengths only, a few levels deep. */
function calcOk(args, depth) {
  return depth < 3 && args.every((a) => (a.op !== undefined && a.op !== ',') ||
    (a.num !== undefined && Math.abs(a.num) <= MAX_CSS_NUMBER && (a.unit === '' || a.unit === '%' || CSS_UNIT_PX[a.unit] !== undefined)) ||
    ((a.fn === 'calc') && calcOk(a.args, depth + 1)));
}

/* A colour: a keyword (the engine took it for a colour), #hex, or rgb()/hsl()/hwb() of numbers. */
const COLOUR_FNS = new Set(['rgb', 'rgba', 'hsl', 'hsla', 'hwb']);

function colourOk(t) {
  if (t.hash || (t.ident && !CSS_WIDE.has(t.ident))) return true;
  return COLOUR_FNS.has(t.fn) && t.args.length <= 7 &&
    t.args.every((a) => a.op === ',' || a.op === '/' || a.ident === 'none' || (a.num !== undefined && ['', '%', 'deg'].includes(a.unit)));
}

/* A colour as an opaque one: its alpha taken away; null for one that draws nothing. */
function opaqueColour(t) {
  if (!colourOk(t) || t.ident === 'transparent') return null;
  if (t.hash && (t.hash.length === 5 || t.hash.length === 9)) {
    const alpha = t.hash.length === 5 ? t.hash.slice(4) : t.hash.slice(7);
    return /^0+$/.test(alpha) ? null : { hash: t.hash.slice(0, t.hash.length === 5 ? 4 : 7) };
  }
  if (!t.fn) return t;
  const parts = t.args.filter((a) => a.op === undefined);
  if (parts.length < 4) return t;
  const a = parts[3];
  if (a.num === undefined) return null;
  const alpha = a.unit === '%' ? a.num / 100 : a.num;
  if (alpha <= 0) return null;
  if (alpha >= 1) return t;
  return { fn: t.fn.replace(/a$/, ''), args: [parts[0], { op: ',' }, parts[1], { op: ',' }, parts[2]] };
}

const CSS_WIDE = new Set(['initial', 'inherit', 'unset', 'revert', 'revert-layer']);

/* The checks of the table: each takes a value's tokens and the context ({ pictures: whether
   the rule may load pictures, svg: a presentation attribute, dangling: set when a picture's
   address is no plain one }) and says true (kept), false (dropped) or the text to keep. */
const keywords = (words, most = 1) => {
  const set = new Set(words.split(' '));
  return (v) => v.length >= 1 && v.length <= most && v.every((t) => set.has(t.ident));
};
const each = (most, ok) => (v, ctx) => v.length >= 1 && v.length <= most && v.every((t) => ok(t, ctx));
const layered = (check) => (v, ctx) => {
  const layers = cssLayers(v);
  return layers.length <= 8 && layers.every((layer) => check(layer, ctx) === true);
};
const is = (words) => {
  const set = new Set(words.split(' '));
  return (t) => set.has(t.ident);
};
const length = (opts) => (t, ctx) => lengthOk(t, ctx, opts);
const either = (...oks) => (t, ctx) => oks.some((ok) => ok(t, ctx));
const number = (least, most) => (t) => t.num !== undefined && t.unit === '' && t.num >= least && t.num <= most;

/* Spacing around boxes: none below zero (a box pulled back draws over its neighbour's words,
   and nested ones add up); a negative margin counts as none. */
const margin = (v, ctx) => {
  if (v.length !== 1) return false;
  const t = v[0];
  if (t.ident === 'auto') return true;
  if (t.num < 0 && lengthOk({ num: -t.num, unit: t.unit }, ctx)) return '0';
  return lengthOk(t, ctx);
};

/* Inherited lengths that count where they are drawn: the mail's value goes into a custom
   property of the page's own, and every element of the mail takes its value from there
   (MAIL_BASE_CSS), bounded by its own font size: a value in em counts at each element's size,
   and spacing a large parent gives cannot draw a small child's glyph over the next one. A value
   of the whole family (inherit, initial) means what it means for the property. */
const DRAWN = { 'letter-spacing': '--ormel-letter-spacing', 'word-spacing': '--ormel-word-spacing', 'line-height': '--ormel-line-height' };
const DRAWN_INITIAL = { 'letter-spacing': '0px', 'word-spacing': '0px', 'line-height': 'normal' };
const spacing = (v) => {
  if (v.length !== 1) return false;
  const t = v[0];
  if (t.ident === 'normal') return '0px';
  return t.unit !== '%' && lengthOk(t, null, { pct: false, least: -MAX_CSS_NUMBER });
};

const lineHeight = (v) => {
  if (v.length !== 1) return false;
  const t = v[0];
  if (t.ident === 'normal') return true;
  if (t.num === undefined || t.num < 0 || t.num > MAX_CSS_NUMBER) return false;
  // A number (or a percentage, as one) counts at each element's font size as it is.
  if (t.unit === '' || t.unit === '%') return String(Math.max(LEAST_LINE_EM, t.unit === '%' ? t.num / 100 : t.num));
  return lengthOk(t, null) && `max(${LEAST_LINE_EM}em, ${cssTokenText(t)})`;
};

/* Text size: at most MOST_FONT_PX where drawn. One relative to the parent's (em, %, larger) is
   bounded as the engine computes it, so sizes nested in each other cannot grow past it. */
const FONT_SIZE_WORDS = new Set(['xx-small', 'x-small', 'small', 'medium', 'large', 'x-large', 'xx-large', 'xxx-large', 'smaller']);
const fontSize = (v, ctx) => {
  if (v.length !== 1) return false;
  const t = v[0];
  if (t.ident) return FONT_SIZE_WORDS.has(t.ident) || (t.ident === 'larger' && !ctx.svg && `min(1.2em, ${MOST_FONT_PX}px)`);
  if (lengthOk(t, ctx, { most: MOST_FONT_PX, pct: false, absolute: true })) return true;
  return !ctx.svg && lengthOk(t, ctx, { least: 0 }) && `min(${cssTokenText(t)}, ${MOST_FONT_PX}px)`;
};

/* A picture: none, or an address of the web or an inline picture (not an SVG one: an SVG
   picture is a drawing the mail's allow-list never sees), written out whole. */
function plainAddress(address) {
  return /^https?:\/\/[^\s"'<>\\]+$/i.test(address) ||
    (/^data:image\/[a-z0-9.+-]+(?:;[a-z0-9=.+-]+)*,[a-z0-9+/=%._-]*$/i.test(address) && !/^data:image\/svg/i.test(address));
}

const picture = (v, ctx) => {
  if (v.length !== 1) return false;
  const t = v[0];
  if (t.ident === 'none') return true;
  if (t.url === undefined) return false;
  if (!plainAddress(t.url)) {
    ctx.dangling = true;
    return false;
  }
  return ctx.pictures;
};

/* Text and the lines drawn with it in an opaque colour; a colour that draws nothing goes (the
   text keeps the colour it inherits). */
const textPaint = (v) => {
  if (v.length !== 1) return false;
  const t = opaqueColour(v[0]);
  return t === v[0] || (t !== null && cssTokenText(t));
};

/* SVG paint: none, a colour made opaque, or a gradient of the mail's own drawing (url(#id)),
   maybe with a colour to fall back on. */
const svgPaint = (v) => {
  const [first, ...rest] = v;
  if (first.url === undefined) return v.length === 1 && first.ident === 'none' ? true : textPaint(v);
  if (!/^#[\w-]+$/.test(first.url) || rest.length > 1) return false;
  if (!rest.length || rest[0].ident === 'none') return true;
  const fallback = textPaint(rest);
  return fallback === true || (fallback && cssTokenText(first) + ' ' + fallback);
};

/* Shadows: a few, small and near (a card's soft shadow, a heading's glow), in absolute units
   (a shadow of 2.5em is 500 pixels at 200 px); many large blurred ones froze the engines, and
   one far from its box or its text draws over other words. A box's shadow is drawn under the
   text of the blocks around it: where it is solid (its spread and offset, not its blur) it
   reaches at most `solid` px out of its box unless its colours are faint together (alphas
   adding up to at most SOLID_ALPHA, a card's grey), or text beside the box could be drawn on a
   shadow of its own colour. */
const MAX_SHADOWS = 4;
const SOLID_ALPHA = 0.5;

function colourAlphaOf(t) {
  if (t.ident === 'transparent') return 0;
  if (t.hash && (t.hash.length === 5 || t.hash.length === 9)) return parseInt(t.hash.length === 5 ? t.hash.slice(4).repeat(2) : t.hash.slice(7), 16) / 255;
  const parts = t.fn ? t.args.filter((a) => a.op === undefined) : [];
  if (parts.length < 4 || parts[3].num === undefined) return 1;
  return Math.min(1, parts[3].unit === '%' ? parts[3].num / 100 : parts[3].num);
}

const shadows = (offset, blur, solid = Infinity) => (v) => {
  if (v.length === 1 && v[0].ident === 'none') return true;
  const layers = cssLayers(v);
  let alpha = 0;
  return layers.length <= MAX_SHADOWS && layers.every((layer) => {
    const lengths = layer.filter((t) => t.num !== undefined);
    if (!(lengths.length >= 2 && lengths.length <= 4 &&
      layer.every((t) => t.num !== undefined || t.ident === 'inset' || colourOk(t)) &&
      lengths.every((t, k) => lengthOk(t, null, { pct: false, absolute: true, least: k < 2 ? -offset : k === 3 ? -blur : 0, most: k < 2 ? offset : blur })))) return false;
    const [x, y, , spread = 0] = lengths.map((t) => t.num * (CSS_UNIT_PX[t.unit] || 1));
    const colour = layer.find((t) => t.num === undefined && t.ident !== 'inset');
    if (layer.some((t) => t.ident === 'inset') || spread + Math.max(Math.abs(x), Math.abs(y)) <= solid) return true;
    alpha += colour ? colourAlphaOf(colour) : 1;
    return alpha <= SOLID_ALPHA;
  });
};

/* What the shadows of one element cost to paint, in pixels: each layer the square its blur,
   spread and offset reach beyond its box (the engines blur such a square at each corner), and
   a small one at least. A mail's shadows together may cost MAX_MAIL_PAINT; past that, an
   element or rule keeps the rest of its style without them (8,000 elements with four 40 px
   shadows each kept WebKitGTK painting for seconds on every frame). */
const SHADOW_LEAST_PX = 16;
const MAX_MAIL_PAINT = 2000000;
const SHADOW_PROPERTIES = new Set(['box-shadow', 'text-shadow']);

function shadowPaint(value) {
  const tokens = cssTokens(value) || [];
  let paint = 0;
  for (const layer of cssLayers(tokens)) {
    const [x = 0, y = 0, blur = 0, spread = 0] = layer.filter((t) => t.num !== undefined).map((t) => Math.abs(t.num * (CSS_UNIT_PX[t.unit] || 1)));
    if (layer.length && layer[0].ident !== 'none') paint += (2 * (blur + spread) + x + y + SHADOW_LEAST_PX) ** 2;
  }
  return paint;
}

/* Takes `paint` pixels from a mail's budget ({ paint }) when they fit. */
function takePaint(budget, paint) {
  if (!paint) return true;
  if (!budget || paint > budget.paint) return false;
  budget.paint -= paint;
  return true;
}

const fontFamily = (v) => cssLayers(v).every((layer) => layer.length >= 1 && layer.length <= 6 &&
  (layer.length === 1 && layer[0].str !== undefined ? layer[0].str.length <= 100 : layer.every((t) => t.ident)));

const BORDER_SIDES = ['top', 'right', 'bottom', 'left', 'block-start', 'block-end', 'inline-start', 'inline-end'];
const sides = (pattern) => BORDER_SIDES.map((side) => pattern.replace('*', side)).join(' ');
const CORNERS = 'border-top-left-radius border-top-right-radius border-bottom-right-radius border-bottom-left-radius ' +
  'border-start-start-radius border-start-end-radius border-end-start-radius border-end-end-radius';

/* What the mail's CSS keeps: each property with the values it takes, and why a mail needs it.
   Everything not here is dropped, among it what can hide, cover or redraw text (clip-path,
   masks, opacity, filters, blend modes, reflections, transforms, zoom, positioning, z-index,
   outlines, order), load or make up text (content other than "", counters, fonts, custom
   properties, var(), env(), attr(), gradients and every other function but colours, calc()
   and url()), lay out at a cost no mail needs (flex, grid, columns), or run (animations,
   transitions). */
const CSS_KEPT = [
  ['color', textPaint, 'text colour, made opaque: no text drawn faint or not at all'],
  ['background-color', each(1, colourOk), 'background colour'],
  ['background-image list-style-image', layered(picture),
    'pictures by plain address (http, https, an inline picture), where the rule reads no attribute value and no pointer state'],
  ['background-position-x background-position-y',
    layered(each(2, either(is('left right top bottom center'), length({ least: -MAX_CSS_NUMBER })))), 'where a background picture lies'],
  ['background-size', layered(each(2, either(is('auto cover contain'), length()))), 'the size of a background picture'],
  ['background-repeat background-repeat-x background-repeat-y', layered(keywords('repeat no-repeat repeat-x repeat-y space round', 2)),
    'how a background picture repeats'],
  ['background-attachment', layered(keywords('scroll local')), 'a background scrolls with the mail'],
  ['background-origin background-clip', layered(keywords('border-box padding-box content-box')), 'the box a background fills; never the text'],
  ['font-family', fontFamily, 'fonts of the computer by name (the mail brings none)'],
  ['font-size', fontSize, 'text size, at most 200 px where drawn'],
  ['font-weight', each(1, either(is('normal bold bolder lighter'), number(1, 1000))), 'bold text'],
  ['font-style', keywords('normal italic oblique'), 'italic text'],
  ['font-variant-caps', keywords('normal small-caps all-small-caps'), 'small capitals'],
  ['font-stretch font-width', each(1, either(is('normal condensed semi-condensed expanded semi-expanded'), length({ most: 32 }))), 'narrow or wide type'],
  ['line-height', lineHeight, 'line spacing; lines at least as high as their letters where drawn'],
  ['letter-spacing word-spacing', spacing, 'spacing of letters and words; barely below normal where drawn'],
  ['text-align', keywords('left right center justify start end -webkit-left -webkit-right -webkit-center match-parent'), 'alignment'],
  ['text-decoration-line', keywords('none underline overline line-through', 3), 'underlined and struck text'],
  ['text-decoration-style', keywords('solid double dotted dashed wavy'), 'the kind of line under text'],
  ['text-decoration-color', textPaint, 'the colour of the line under text, opaque'],
  ['text-decoration-thickness', each(1, either(is('auto from-font'), length({ most: 8, absolute: true }))), 'how thick that line is'],
  ['text-transform', keywords('none uppercase lowercase capitalize'), 'capitals'],
  ['text-indent', each(1, length()), 'a first line set in, never out of sight'],
  ['white-space white-space-collapse text-wrap-mode text-wrap text-wrap-style',
    keywords('normal nowrap pre pre-wrap pre-line break-spaces collapse preserve preserve-breaks wrap auto balance pretty stable', 2),
    'how white space and lines wrap'],
  ['word-break', keywords('normal break-all keep-all break-word'), 'where long words break'],
  ['overflow-wrap word-wrap', keywords('normal break-word anywhere'), 'where long words break'],
  ['hyphens', keywords('none manual auto'), 'hyphenation (with the usual hyphen)'],
  ['text-overflow', keywords('clip ellipsis', 2), 'an ellipsis for cut text'],
  ['vertical-align', each(1, either(is('baseline sub super text-top text-bottom middle top bottom'), length({ least: -16, most: 16 }))),
    'vertical alignment in lines and cells; a small shift at most'],
  ['direction', keywords('ltr rtl'), 'right-to-left mails'],
  ['unicode-bidi', keywords('normal embed isolate bidi-override isolate-override plaintext'), 'right-to-left mails (the link check reads the drawn order)'],
  [sides('margin-*'), margin, 'spacing around boxes; never below zero'],
  [sides('padding-*'), each(1, length({ calc: true })), 'spacing inside boxes'],
  [sides('border-*-width'), each(1, either(is('thin medium thick'), length({ pct: false, most: 100 }))), 'borders'],
  [sides('border-*-style'), keywords('none hidden dotted dashed solid double groove ridge inset outset'), 'borders'],
  [sides('border-*-color'), each(1, colourOk), 'borders'],
  [CORNERS, each(2, length()), 'rounded corners'],
  ['border-collapse', keywords('collapse separate'), 'table borders'],
  ['-webkit-border-horizontal-spacing -webkit-border-vertical-spacing border-spacing', each(2, length({ pct: false })), 'table cell spacing'],
  ['width height min-width min-height inline-size block-size min-inline-size min-block-size',
    each(1, either(is('auto fit-content min-content max-content'), length({ calc: true }))), 'sizes'],
  ['max-width max-height max-inline-size max-block-size', each(1, either(is('none fit-content min-content max-content'), length({ calc: true }))), 'sizes'],
  ['box-sizing', keywords('content-box border-box'), 'sizes'],
  ['table-layout', keywords('auto fixed'), 'table layout'],
  ['caption-side', keywords('top bottom'), 'table layout'],
  ['empty-cells', keywords('show hide'), 'table layout'],
  ['list-style-type', each(1, (t) => Boolean(t.ident)), 'list markers by name (the mail defines none)'],
  ['list-style-position', keywords('inside outside'), 'list markers'],
  ['display', keywords('none block inline inline-block list-item table inline-table flow-root'),
    'the ordinary kinds of box; no table rows or cells made of other elements, no flex or grid layout'],
  ['float', keywords('left right none'), 'pictures and columns side by side'],
  ['clear', keywords('left right both none'), 'pictures and columns side by side'],
  ['overflow-x overflow-y', keywords('hidden clip auto scroll'), 'cutting what does not fit (an SVG drawing always stays in its box)'],
  ['visibility', keywords('visible hidden collapse'), 'a preheader hidden until needed'],
  ['object-fit', keywords('fill contain cover none scale-down'), 'pictures in their boxes'],
  ['content', each(1, (t) => t.str === '' || t.ident === 'none' || t.ident === 'normal'), 'empty boxes (a clearfix); never text'],
  ['quotes', keywords('none auto'), 'the usual quotation marks'],
  ['box-shadow', shadows(16, 40, 4), 'a card\'s soft shadow: four at most, near and small, few in a mail, faint where it reaches far'],
  ['text-shadow', shadows(4, 8), 'a heading\'s glow: four at most, near and small, few in a mail'],
  ['fill stroke', svgPaint, 'SVG drawing, opaque'],
  ['stop-color', textPaint, 'SVG gradients, opaque'],
  ['stroke-width stroke-dashoffset', each(1, length({ most: 1000 })), 'SVG lines'],
  ['stroke-dasharray', (v, ctx) => (v.length === 1 && v[0].ident === 'none') || cssLayers(v).every(each(2, length({ most: 1000 }))), 'SVG lines'],
  ['stroke-linecap', keywords('butt round square'), 'SVG lines'],
  ['stroke-linejoin', keywords('miter round bevel'), 'SVG lines'],
  ['stroke-miterlimit', each(1, number(1, 100)), 'SVG lines'],
  ['fill-rule clip-rule', keywords('nonzero evenodd'), 'SVG shapes'],
  ['text-anchor', keywords('start middle end'), 'SVG text'],
  ['dominant-baseline', keywords('auto alphabetic middle central hanging ideographic mathematical text-top text-bottom'), 'SVG text'],
  ['shape-rendering', keywords('auto optimizespeed crispedges geometricprecision'), 'SVG shapes'],
];
const CSS_CHECKS = new Map(CSS_KEPT.flatMap(([names, check]) => names.split(' ').map((name) => [name, check])));

/* A value kept as it is (true), as another text, or dropped (false). */
function keptValue(name, value, ctx) {
  const check = CSS_CHECKS.get(name);
  if (!check) return false;
  const tokens = cssTokens(value);
  if (!tokens || !tokens.length) return false;
  if (tokens.length === 1 && CSS_WIDE.has(tokens[0].ident)) {
    return !DRAWN[name] || (tokens[0].ident === 'initial' ? DRAWN_INITIAL[name] : 'inherit');
  }
  const kept = check(tokens, ctx);
  return kept === true || (typeof kept === 'string' && kept);
}

/* The declarations of a parsed block that the table keeps, as text. A long block is read by
   the table's names, not by its own: WebKitGTK finds a block's n-th name by walking it, and
   120,000 custom properties took minutes. dangling: a picture's address swallowed what followed
   it. */
const CSS_NAMES = Array.from(CSS_CHECKS.keys());
/* What decides whether a picture is asked for: whether a box is there (display, and content for
   a box made by the style sheet) and what it shows. A rule that reads the mail or the reader
   (selectorReach, @media) sets none of it, not even to none or to hide a box whose picture
   another rule names, since a request that comes or does not come, or comes late, tells the
   sender what that rule read: an attribute's value, where the pointer rested, the window's
   size, that the mail was printed. */
const DECIDES_PICTURES = new Set(['background-image', 'list-style-image', 'display', 'content']);
/* What a rule that follows the pointer or the focus keeps: colours and lines, nothing that moves
   a box (a box that grows where the pointer rests could cover what the reader is about to
   click). */
const POINTER_KEPT = new Set(['color', 'background-color', 'text-decoration-line', 'text-decoration-style', 'text-decoration-color', 'fill',
  'stroke', 'stop-color', ...sides('border-*-color').split(' ')]);

/* pictures: the rule may decide pictures; named: it may name them; pointer: it follows the
   pointer or the focus. Gives the kept declarations as text, the paint of their shadows
   (shadowPaint), and the text without the shadows. */
function keptDeclarations(style, { pictures = true, named = pictures, pointer = false } = {}) {
  const ctx = { pictures: pictures && named, svg: false, dangling: false };
  const out = [];
  const plain = [];
  let paint = 0;
  const names = style.length > 64 ? CSS_NAMES : Array.from({ length: style.length }, (_, i) => style.item(i));
  for (const name of names) {
    if (!CSS_CHECKS.has(name) || (!pictures && DECIDES_PICTURES.has(name)) || (pointer && !POINTER_KEPT.has(name))) continue;
    const value = style.getPropertyValue(name);
    if (!value) continue;
    const kept = keptValue(name, value, ctx);
    if (!kept) continue;
    const shown = kept === true ? value.trim() : kept;
    const declaration = (DRAWN[name] || name) + ': ' + shown + (style.getPropertyPriority(name) ? ' !important' : '');
    out.push(declaration);
    if (SHADOW_PROPERTIES.has(name)) paint += shadowPaint(shown);
    else plain.push(declaration);
  }
  return { text: out.join('; '), dangling: ctx.dangling, paint, plain: plain.join('; ') };
}

/* What a rule's selector may match on: elements by name, class, id, attributes, place among
   their siblings, pointer states. Null for anything else (the host and what lies outside the
   mail, :has(), pseudo-elements that redraw text, unknown pseudo-classes). reads: it tests an
   attribute's value, a language or the pointer, so its rule decides no picture's request (a
   picture asked for only when an address in the mail starts with "a" tells its sender so; one
   asked for on hover tells where the pointer was); pointer: it tests the pointer or the focus,
   so its rule moves no box (POINTER_KEPT); pseudo: it styles a box the style sheet makes
   (::before), which names no picture: WebKitGTK asks for the picture of such a box's style as
   it works the style out, even for a box it never draws, and the pointer or the focus on its
   element makes it work it out. */
const PSEUDO_CLASSES = new Set(['first-child', 'last-child', 'only-child', 'first-of-type', 'last-of-type', 'only-of-type', 'empty', 'root',
  'link', 'any-link', '-webkit-any-link', 'visited', 'hover', 'focus', 'focus-visible', 'focus-within', 'active']);
const POINTER_CLASSES = new Set(['visited', 'hover', 'focus', 'focus-visible', 'focus-within', 'active']);
const PSEUDO_ELEMENTS = new Set(['before', 'after', 'marker', 'selection']);
const MAX_SELECTOR = 8192;

function selectorReach(text, nested, depth = 0) {
  if (text.length > MAX_SELECTOR || depth > 3) return null;
  let reads = false;
  let pointer = false;
  let pseudo = false;
  let i = 0;
  const n = text.length;
  const ident = () => {
    const start = i;
    while (i < n) {
      if (text[i] === '\\') i += 2;
      else if (/[\w\u0080-\uffff-]/.test(text[i])) i++;
      else break;
    }
    return text.slice(start, i).toLowerCase();
  };
  // The end of a bracket or parenthesis that starts at i, quotes skipped; -1 without one.
  const closing = (open, close) => {
    let level = 0;
    for (let k = i; k < n; k++) {
      const c = text[k];
      if (c === '"' || c === "'") {
        k = text.indexOf(c, k + 1);
        if (k < 0) return -1;
      } else if (c === '\\') {
        k++;
      } else if (c === open) {
        level++;
      } else if (c === close && --level === 0) {
        return k;
      }
    }
    return -1;
  };
  while (i < n) {
    const c = text[i];
    if (isSpace(c) || c === '>' || c === '+' || c === '~' || c === ',' || c === '*') {
      i++;
    } else if (c === '&') {
      if (!nested) return null;
      i++;
    } else if (c === '.' || c === '#') {
      i++;
      if (!ident()) return null;
    } else if (c === '[') {
      const end = closing('[', ']');
      if (end < 0) return null;
      const inner = text.slice(i + 1, end);
      if (!/^\s*[\w-]+\s*(?:[~|^$*]?=\s*(?:"[^"\\]*"|'[^'\\]*'|[\w-]+)\s*[is]?\s*)?$/i.test(inner)) return null;
      if (inner.includes('=')) reads = true;
      i = end + 1;
    } else if (c === ':') {
      const element = text[i + 1] === ':';
      i += element ? 2 : 1;
      const name = ident();
      if (element || name === 'before' || name === 'after') {
        if (!PSEUDO_ELEMENTS.has(name)) return null;
        pseudo = true;
      } else if (text[i] === '(') {
        const end = closing('(', ')');
        if (end < 0) return null;
        const inner = text.slice(i + 1, end);
        if (name === 'not' || name === 'is' || name === 'where') {
          const reach = selectorReach(inner, nested, depth + 1);
          if (!reach) return null;
          reads = reads || reach.reads;
          pointer = pointer || reach.pointer;
          pseudo = pseudo || reach.pseudo;
        } else if (/^nth-(last-)?(child|of-type)$/.test(name)) {
          if (!/^\s*(?:odd|even|[+-]?\d*n(?:\s*[+-]\s*\d+)?|[+-]?\d+)\s*$/i.test(inner)) return null;
        } else if (name === 'lang' || name === 'dir') {
          if (!/^[\w\s,"'-]*$/.test(inner)) return null;
          if (name === 'lang') reads = true;
        } else {
          return null;
        }
        i = end + 1;
      } else if (PSEUDO_CLASSES.has(name)) {
        if (POINTER_CLASSES.has(name)) reads = pointer = true;
      } else {
        return null;
      }
    } else if (/[\w\u0080-\uffff\\-]/.test(c)) {
      ident();
    } else {
      return null;
    }
  }
  return { reads, pointer, pseudo };
}

/* The rules of a mail's style text, by the table: style rules whose selectors the mail may
   use (selectorReach), with their kept declarations and nested rules, inside @media and
   @supports. Every other rule goes: imports, font faces, keyframes, layers, containers, scopes,
   pages, registered properties, counter styles, and whatever comes next. Rules past what
   `checks` (ruleChecks) lets the mail's elements cost are dropped, and a rule's shadows (for
   each element it may reach) past what is left of the mail's budget (takePaint). The selectors
   of rules that may give vertical padding or borders go into lineBoxes (all: a nested one
   does). */
function cleanStyleText(text, checks, budget, lineBoxes) {
  if (cssTooDeep(text)) return '';
  const sheet = new CSSStyleSheet();
  try {
    sheet.replaceSync(text);
  } catch (e) {
    return '';
  }
  // reads: a rule this one is nested in reads the mail or the reader (its & stands for that
  // rule, and an @media rule reads the window); pointer: one follows the pointer.
  const clean = (rules, nested, reads, pointer) => {
    const out = [];
    const declarations = (style, matched, opts) => {
      const kept = keptDeclarations(style, opts);
      return takePaint(budget, kept.paint * Math.max(1, matched)) ? kept.text : kept.plain;
    };
    for (const rule of Array.from(rules)) {
      if (rule instanceof CSSStyleRule) {
        const reach = selectorReach(rule.selectorText, nested);
        const matched = reach && checks.take(rule.selectorText);
        if (matched === null || matched === false) continue;
        const reading = reads || reach.reads;
        const following = pointer || reach.pointer;
        const inner = rule.cssRules && rule.cssRules.length ? clean(rule.cssRules, true, reading, following) : [];
        const kept = declarations(rule.style, matched, { pictures: !reading, named: !reading && !reach.pseudo, pointer: following });
        if (LINE_BOX_RE.test(kept)) {
          if (nested) lineBoxes.all = true;
          else lineBoxes.selectors.push(rule.selectorText);
        }
        if (kept || inner.length) out.push(rule.selectorText + ' { ' + kept + (inner.length ? '; ' + inner.join(' ') : '') + ' }');
      } else if (rule instanceof CSSMediaRule || rule instanceof CSSSupportsRule) {
        const inner = clean(rule.cssRules, nested, reads || rule instanceof CSSMediaRule, pointer);
        if (inner.length) out.push((rule instanceof CSSMediaRule ? '@media ' : '@supports ') + rule.conditionText + ' { ' + inner.join(' ') + ' }');
      } else if (nested && rule.style && !('selectorText' in rule)) {
        // Declarations after a nested rule.
        const kept = declarations(rule.style, 1, { pictures: !reads, pointer });
        if (LINE_BOX_RE.test(kept)) lineBoxes.all = true;
        if (kept) out.push(kept + ';');
      }
    }
    return out;
  };
  return clean(sheet.cssRules, false, false, false).join('\n');
}

/* The selector checks a mail's rules may cost in all: an engine looks at a rule for every
   element that has what the rule's last part names (its id, a class, its element name, or any
   element), on every restyle, and 5,000 rules on 20,000 paragraphs took WebKitGTK 12 s. */
const MAX_RULE_CHECKS = 1000000;

/* The count of what each rule of a mail's style costs, from its inert document: take(selector)
   gives the elements the rule may reach, counted, or null when it no longer fits. */
function ruleChecks(doc) {
  const all = DOM.byTag(doc, '*');
  const tags = new Map();
  const classes = new Map();
  const ids = new Map();
  const more = (map, key) => map.set(key, (map.get(key) || 0) + 1);
  for (let i = 0; i < all.length; i++) {
    const el = all[i];
    more(tags, DOM.localName(el).toLowerCase());
    const id = DOM.getAttribute(el, 'id');
    if (id) more(ids, id);
    const names = DOM.getAttribute(el, 'class');
    if (names) for (const name of new Set(names.split(/[ \t\n\r\f]+/))) if (name) more(classes, name);
  }
  // What one complex selector costs: the elements its last compound's key names.
  const cost = (selector) => {
    const last = selector.trim().split(/\s*[\s>+~]\s*(?![^([]*[)\]])/).pop();
    const id = /#((?:\\.|[\w\u0080-\uffff-])+)/.exec(last.replace(/\([^)]*\)|\[[^\]]*\]/g, ''));
    if (id) return ids.get(id[1]) || 0;
    const names = Array.from(last.replace(/\([^)]*\)|\[[^\]]*\]/g, '').matchAll(/\.((?:\\.|[\w\u0080-\uffff-])+)/g), (m) => classes.get(m[1]) || 0);
    if (names.length) return Math.max(...names);
    const tag = /^[a-z][\w-]*/i.exec(last);
    return tag ? tags.get(tag[0].toLowerCase()) || 0 : all.length;
  };
  let left = MAX_RULE_CHECKS;
  return {
    take(selectorText) {
      let sum = 0;
      for (const part of selectorText.split(/,(?![^([]*[)\]])/)) sum += cost(part);
      if (sum > left) return null;
      left -= sum;
      return sum;
    },
  };
}

/* A style attribute read as the engine reads it (escapes and all) and written back with what
   the table keeps ({ text, paint, plain }, as keptDeclarations gives them); null when nothing
   is kept, or when it holds an address that swallowed what followed it (the attribute goes
   whole, as it was written to carry the mail away). Newsletters repeat the same style
   attributes thousands of times: each is cleaned once. */
let scratchStyle = null;
const styleAttributes = new Map();

function cleanStyleAttribute(value) {
  if (value.length > 1024) return cleanedStyle(value);
  let kept = styleAttributes.get(value);
  if (kept === undefined) {
    if (styleAttributes.size >= 4096) styleAttributes.clear();
    kept = cleanedStyle(value);
    styleAttributes.set(value, kept);
  }
  return kept;
}

function cleanedStyle(value) {
  const raw = cleanedValue(value);
  if (raw.includes('expression(') || raw.includes('javascript:') || raw.includes('behavior:') || cssTooDeep(value)) return null;
  if (!scratchStyle) scratchStyle = document.createElement('span').style;
  scratchStyle.cssText = value;
  const kept = keptDeclarations(scratchStyle);
  scratchStyle.cssText = '';
  return kept.dangling || !kept.text ? null : kept;
}

// Reading a link as the reader sees it: its pieces and styles, the engine's hit test over
// every character, what is drawn over it, and the text that is shown.

/* Longest drawn link text read from the screen character by character (a longer one is never
   judged without the question), and most text pieces read in runs: beyond them the link's whole
   text and each piece alone are still read. */
const MAX_SHOWN_READ = 2000;
const MAX_RUN_PIECES = 512;
const MAX_RUN = 1024;

/* The box a range or an element draws: its first rectangle at least `least` pixels wide and
   high (a character may be smaller than a pixel and still be drawn), or null. */
function drawnBox(target, least = 1) {
  for (const r of target.getClientRects()) if (r.width >= least && r.height >= least) return r;
  return null;
}

/* Whether an element draws a box of its own that the reader sees: a background, a border, an
   outline, a shadow, or a filter of what is behind it. */
function paintsBox(cs) {
  return colourAlpha(cs.backgroundColor) > 0 || cs.backgroundImage !== 'none' || cs.boxShadow !== 'none' ||
    cs.borderImageSource !== 'none' || ![cs.backdropFilter, cs.webkitBackdropFilter].every((v) => !v || v === 'none') ||
    ['Top', 'Right', 'Bottom', 'Left'].some((side) => parseFloat(cs['border' + side + 'Width']) > 0 &&
      cs['border' + side + 'Style'] !== 'none' && colourAlpha(cs['border' + side + 'Color']) > 0) ||
    (cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) > 0);
}

/* A small box drawn among a link's letters reads as a full stop: an element without text, a
   picture, or an empty generated box (content ""), at most this many ems wide and high. */
const DOT_BOX_EM = 0.6;

/* Most elements of a link whose boxes are looked at: a link holding more is never judged
   without the question. */
const MAX_LINK_ELEMENTS = 2000;

/* Elements that draw something other than text (pictures, drawings, formulas, fields): what
   they show is never read. */
const NOT_TEXT_RE = /^(img|svg|math|video|canvas|picture|audio|iframe|object|embed|input|textarea|select|button|meter|progress)$/;
const XHTML_NS = 'http://www.w3.org/1999/xhtml';

/* What the reader plainly sees, by what is known to draw text plainly rather than by each way
   of hiding it: text is plain when its colour contrasts with what is drawn behind it (at least
   MIN_CONTRAST as WCAG measures it, the colour's alpha and every opacity counted), its font is at
   least MIN_FONT_PX and its letters at least MIN_SIZE_SHARE of the largest on their line, no box
   cuts it off, no filter, mask, clip path, blend mode or transform touches it, and nothing else
   of the link is drawn on it. */
const MIN_CONTRAST = 2;
const MIN_FONT_PX = 6;
const MIN_SIZE_SHARE = 0.5;

/* Whether an element's lines of text decoration cross its letters' bodies, where a stroke turns
   one letter into another ("c" struck through reads as "e"): a line through them, of any
   thickness; a line under them raised into them; a thick line over them. A line below the
   baseline, as links have, leaves the letters as they are. */
function decoratesBody(cs, size) {
  const lines = cs.textDecorationLine || 'none';
  if (lines === 'none') return false;
  const thick = /^-?[\d.]+px$/.test(cs.textDecorationThickness) ? parseFloat(cs.textDecorationThickness) : 0.1 * size;
  const offset = parseFloat(cs.textUnderlineOffset) || 0;
  return /line-through/.test(lines) || (/underline/.test(lines) && offset < 0) || (/overline/.test(lines) && thick > 0.1 * size);
}

/* Colours laid over each other (the nearest first) on the page's white. */
function behind(colours) {
  let back = [1, 1, 1];
  for (const c of colours.slice().reverse()) back = back.map((v, k) => c[k] * c[3] + v * (1 - c[3]));
  return back;
}

/* The styles of a link's elements and of those around it, each asked once: whether an element
   is drawn in a way that keeps its text plain (styleFault), and the contrast of its text
   against what the hit test finds drawn under a point of it (contrast). */
function linkStyles() {
  const styles = new Map();
  const faults = new Map();
  const alphas = new Map();
  const rects = new Map();
  const style = (el) => {
    if (!styles.has(el)) styles.set(el, getComputedStyle(el));
    return styles.get(el);
  };
  const up = (el) => el.parentElement || (el.parentNode && el.parentNode.host) || null;
  const none = (v) => !v || v === 'none';
  // Text drawn other than plainly by an element's own style: a property that is not
  // inherited, or one of ::first-letter and ::first-line that differs from the element's.
  const own = (el, cs) => {
    const size = parseFloat(cs.fontSize) || 16;
    if (cs.filter !== 'none' || cs.mixBlendMode !== 'normal' || !none(cs.clipPath) || !none(cs.webkitBoxReflect) ||
      ![cs.maskImage, cs.webkitMaskImage, cs.webkitMaskBoxImageSource].every(none) ||
      ![cs.transform, cs.scale, cs.rotate, cs.translate, cs.offsetPath].every(none) ||
      // The wrapper's zoom is the page's fit to the pane.
      (cs.zoom && cs.zoom !== '1' && !el.shadowRoot) ||
      cs.writingMode !== 'horizontal-tb' || /text/.test(cs.backgroundClip + ' ' + cs.webkitBackgroundClip) ||
      decoratesBody(cs, size) ||
      (cs.outlineStyle !== 'none' && parseFloat(cs.outlineOffset) < 0) ||
      // Sunk below the faces of the boxes around it, which WebKitGTK's hit test does not know.
      parseInt(cs.zIndex, 10) < 0) return true;
    // Only a block's first letter and line have styles of their own.
    for (const pseudo of /^inline$|contents|none/.test(cs.display) ? [] : ['::first-letter', '::first-line']) {
      const ps = getComputedStyle(el, pseudo);
      if (['color', 'webkitTextFillColor', 'fontSize', 'visibility', 'textShadow', 'letterSpacing', 'wordSpacing',
        'webkitTextStrokeWidth', 'webkitTextSecurity', 'textTransform', 'fontVariantCaps'].some((k) => ps[k] !== cs[k]) ||
        colourAlpha(ps.backgroundColor) > 0 || ps.backgroundImage !== 'none') return true;
    }
    return false;
  };
  // Whether an element or one around it in the mail (up to the page's own elements) is drawn
  // other than plainly.
  const chainFault = (el) => {
    if (!el || el.getRootNode() === document) return false;
    if (!faults.has(el)) faults.set(el, own(el, style(el)) || chainFault(up(el)));
    return faults.get(el);
  };
  // Whether an element's text cannot be plain: its chain, or its text's own (inherited) style.
  const textFaults = new Map();
  const styleFault = (el) => {
    if (textFaults.has(el)) return textFaults.get(el);
    const cs = style(el);
    const size = parseFloat(cs.fontSize) || 0;
    const shadows = cs.textShadow === 'none' ? [] : cs.textShadow.replace(/[a-z]+\([^)]*\)/g, '').match(/-?[\d.]+px/g) || [];
    const fault = cs.visibility !== 'visible' || size < MIN_FONT_PX || !none(cs.fontSizeAdjust) || !none(cs.webkitTextSecurity) ||
      !none(cs.textEmphasisStyle) || !none(cs.webkitTextEmphasisStyle) || parseFloat(cs.webkitTextStrokeWidth) > 0.1 * size ||
      // Glyphs of the font's own choosing in place of the letters'.
      !['normal', undefined].includes(cs.fontFeatureSettings) || !['normal', undefined].includes(cs.fontVariantAlternates) ||
      shadows.some((v) => Math.abs(parseFloat(v)) > 0.2 * size) || chainFault(el);
    textFaults.set(el, fault);
    return fault;
  };
  const rectsOf = (el) => {
    if (!rects.has(el)) rects.set(el, Array.from(el.getClientRects()));
    return rects.get(el);
  };
  // The opacity the mail gives el's text: every opacity around it in the mail.
  const alphaOf = (el) => {
    if (!alphas.has(el)) {
      let alpha = 1;
      for (let e = el; e && e.getRootNode() !== document; e = up(e)) alpha *= parseFloat(style(e).opacity);
      alphas.set(el, alpha);
    }
    return alphas.get(el);
  };
  // The colour drawn behind text at a point: of the elements the engine's hit test finds there
  // from its own down (under, nearest first), those that paint a background, the page's white at
  // the bottom; null where a picture of the mail is under it or a colour cannot be read. Of the
  // page's own elements behind the mail only the colours count.
  const backdrop = (under) => {
    const over = [];
    for (const e of under) {
      const cs = style(e);
      if (e.getRootNode() !== document && cs.backgroundImage !== 'none') return null;
      if (colourAlpha(cs.backgroundColor) <= 0) continue;
      const colour = rgbaOf(cs.backgroundColor);
      if (!colour) return null;
      over.push(colour);
      if (colour[3] >= 1) break;
    }
    return behind(over);
  };
  // The contrast of el's text against what is drawn under it at a point (backdrop), 0 where that
  // cannot be read; paint: a colour drawn there other than a background (paintRegions), nearest
  // the text.
  const contrast = (el, under, paint = null) => {
    const fill = rgbaOf(style(el).webkitTextFillColor || style(el).color);
    const back = backdrop(paint && paint[3] >= 1 ? [] : under);
    if (!fill || !back) return 0;
    const ground = paint ? behind([paint, [...back, 1]]) : back;
    const a = fill[3] * alphaOf(el);
    const text = ground.map((v, k) => fill[k] * a + v * (1 - a));
    const lum = (rgb) => rgb.map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
      .reduce((sum, v, k) => sum + v * [0.2126, 0.7152, 0.0722][k], 0);
    const [l1, l2] = [lum(text), lum(ground)].sort((p, q) => q - p);
    return (l1 + 0.05) / (l2 + 0.05);
  };
  return { style, styleFault, contrast, backdrop, rectsOf, up };
}

/* The words a list item's marker draws (its ::marker's content, or a list-style-type of a
   string), with a space after them; '' for a marker of another kind. */
function markerText(el, cs) {
  const string = (v) => {
    const m = /^"((?:[^"\\]|\\.)*)"$/.exec(String(v || '').trim());
    return m ? m[1].replace(/\\(.)/g, '$1') : '';
  };
  const words = string(getComputedStyle(el, '::marker').content) || string(cs.listStyleType);
  return words ? words + ' ' : '';
}

/* The pieces of a link's content in its order: its text nodes (inPicture: inside something
   that is not text), the alt texts of its pictures, whatever else it draws (a picture, a
   drawing, an empty generated box: seen, what it reads as on the screen, a full stop when it is
   small, DOT_BOX_EM) and the elements that paint a box (box: it reads as a full stop when it is
   small and holds no plain text); unclear: it draws something that is not text (a picture, a
   list marker, generated text); many: it holds more than MAX_LINK_ELEMENTS elements, whose
   boxes were not all looked at. A generated box has no place of its own to read: it stands at
   the start (::before) or the end (::after) of its element. */
function linkPieces(link, look) {
  const pieces = [];
  let elements = 0;
  let unclear = false;
  const range = document.createRange();
  const emOf = (el) => parseFloat(look.style(el).fontSize) || 16;
  const small = (r, em) => r.width <= DOT_BOX_EM * em && r.height <= DOT_BOX_EM * em;
  // Generated content other than quotation marks, or an empty generated box that draws.
  const generated = (el, which) => {
    const cs = getComputedStyle(el, which);
    if (cs.content === 'none' || cs.content === 'normal' || cs.display === 'none' || /^(no-)?(open|close)-quote$/.test(cs.content)) return;
    const size = { width: parseFloat(cs.width) || 0, height: parseFloat(cs.height) || 0 };
    if (cs.content === '""' && !paintsBox(cs)) return;
    unclear = true;
    if (cs.content !== '""' || !small(size, emOf(el))) return;
    let x;
    let r;
    if (el.textContent) {
      range.selectNodeContents(el);
      range.collapse(which === '::before');
      r = range.getBoundingClientRect();
      x = which === '::before' ? r.left - 1 : r.right + 1;
    }
    if (!r || !r.height) {
      r = el.getBoundingClientRect();
      x = r.left + r.width / 2;
    }
    pieces.push({ text: '.', seen: '.', rect: new DOMRect(x - 0.5, r.top, 1, Math.max(1, r.height)), owner: el });
  };
  const visit = (n, inPicture) => {
    if (n.nodeType === Node.TEXT_NODE) {
      if (n.data) pieces.push({ node: n, text: n.data, inPicture });
      return;
    }
    if (n.nodeType !== Node.ELEMENT_NODE) return;
    const boxes = ++elements <= MAX_LINK_ELEMENTS;
    if (boxes) generated(n, '::before');
    const picture = !inPicture && (n.namespaceURI !== XHTML_NS || NOT_TEXT_RE.test(n.localName));
    if (picture) {
      const box = drawnBox(n, 0.01);
      const alt = (n.localName === 'img' && n.getAttribute('alt')) || '';
      if (box) unclear = true;
      const dot = box && small(box, emOf(n.parentElement || n));
      if (alt || dot) pieces.push({ el: n, text: alt, seen: dot ? '.' : alt, rect: box, owner: n });
    } else if (boxes && !inPicture) {
      const cs = look.style(n);
      const box = drawnBox(n);
      if (/list-item/.test(cs.display) && (cs.listStyleType !== 'none' || cs.listStyleImage !== 'none')) {
        unclear = true;
        // A marker of the mail's own words is read at the start of its item's first line.
        const marker = markerText(n, cs);
        if (marker && box) pieces.push({ el: n, text: marker, seen: marker, rect: new DOMRect(box.left - 1, box.top, 1, Math.min(box.height, 1.2 * emOf(n))), owner: n });
      }
      if (box && paintsBox(cs)) pieces.push({ el: n, text: '', rect: box, owner: n, box: true, small: small(box, emOf(n.parentElement || n)) });
    }
    for (let c = n.firstChild; c; c = c.nextSibling) visit(c, inPicture || picture);
    if (boxes) generated(n, '::after');
  };
  visit(link, false);
  // An area of an image map is a part of a picture.
  if (link.localName === 'area') unclear = true;
  return { pieces, unclear, many: elements > MAX_LINK_ELEMENTS };
}

/* A mail's drawing settles before the link check reads it: a mail still being copied, bounded,
   fitted to the pane, given its pictures or fonts, or changed in any other way is read once its
   drawing has held for DRAWN_FRAMES frames, so what the check reads does not depend on how fast
   the computer is. A drawing that never holds is read after MAX_DRAWN_FRAMES looks (frames, or
   checks of a copy still at work) as it is then. */
const DRAWN_FRAMES = 2;
const MAX_DRAWN_FRAMES = 90;
const DRAWN_POLL_MS = 50;
const drawings = new WeakMap();

/* The watch over a mail's drawing (host: the element whose shadow root holds the mail): calm,
   the frames it has held; its changes are every change of the mail's trees, sizes, pictures and
   fonts, of the window's size and of the page's text size. */
function drawingOf(host) {
  let d = drawings.get(host);
  if (!d) {
    d = { calm: 0, ticking: false, waiting: [], roots: new WeakSet() };
    const change = () => {
      d.calm = 0;
      tick();
    };
    // A mail no longer shown is no longer watched; what waited for it is told (a link's reading
    // finds its link gone).
    const stop = () => {
      d.watch.disconnect();
      d.sizes.disconnect();
      window.removeEventListener('resize', change);
      if (document.fonts) document.fonts.removeEventListener('loadingdone', change);
      drawings.delete(host);
      const waiting = d.waiting;
      d.waiting = [];
      for (const w of waiting) w.read();
    };
    const frame = () => {
      d.ticking = false;
      const job = bodyJobs.get(host) || {};
      if (!host.isConnected) {
        stop();
        return;
      }
      d.watchTrees();
      if (d.watch.takeRecords().length || !job.done || job.bounded === false || (document.fonts && document.fonts.status === 'loading')) d.calm = 0;
      else d.calm++;
      const ready = d.waiting.filter((w) => d.calm >= DRAWN_FRAMES || ++w.frames >= MAX_DRAWN_FRAMES);
      d.waiting = d.waiting.filter((w) => !ready.includes(w));
      for (const w of ready) w.read();
      if (d.calm < DRAWN_FRAMES || d.waiting.length) tick();
    };
    // While the copy is still at work the drawing is looked at every DRAWN_POLL_MS, not every
    // frame: a frame asked for makes the engine lay the growing mail out again each time.
    const tick = () => {
      if (d.ticking) return;
      d.ticking = true;
      const job = bodyJobs.get(host) || {};
      if (!job.done || job.bounded === false) setTimeout(frame, DRAWN_POLL_MS);
      else requestAnimationFrame(frame);
    };
    d.tick = tick;
    d.watch = new MutationObserver(change);
    d.watch.observe(document.documentElement, { attributes: true });
    d.sizes = new ResizeObserver(change);
    d.sizes.observe(host);
    window.addEventListener('resize', change);
    if (document.fonts) document.fonts.addEventListener('loadingdone', change);
    // The mail's trees: the host's, and the mail's own inside it, once the copy is done (until
    // then its drawing is not settled, and the copy's every node is not looked at).
    d.watchTrees = () => {
      if (!(bodyJobs.get(host) || {}).done) return;
      const wrap = host.shadowRoot && host.shadowRoot.querySelector('.wrap');
      for (const root of [host.shadowRoot, wrap && wrap.shadowRoot]) {
        if (!root || d.roots.has(root)) continue;
        d.roots.add(root);
        d.watch.observe(root, { subtree: true, childList: true, attributes: true, characterData: true });
        root.addEventListener('load', change, true);
        d.calm = 0;
      }
    };
    drawings.set(host, d);
    tick();
  }
  d.watchTrees();
  return d;
}

/* Calls read once the drawing of the mail in host has settled (drawingOf): at once when it has. */
function whenDrawn(host, read) {
  const d = drawingOf(host);
  if (d.watch.takeRecords().length) d.calm = 0;
  const job = bodyJobs.get(host) || {};
  if (d.calm >= DRAWN_FRAMES && job.done && job.bounded !== false) {
    read();
    return;
  }
  d.waiting.push({ read, frames: 0 });
  d.tick();
}

/* The readings of a link that the check looks at, since a mail can hide words of a link or
   show them in another order than its source: what the link plainly draws and all it draws,
   in the order drawn (readShown); its whole text with the alt text of its pictures, in the
   source's order; each text piece (a text node or an alt text) alone; and the words that run
   across neighbouring pieces, so a piece hidden before, between or after others leaves no word
   unread. A link that draws more than MAX_SHOWN_READ characters or holds more than
   MAX_LINK_ELEMENTS elements gives { unread } with the start of what it draws; one that draws
   anything but plain text ({ unclear }) is never opened without the question either, nor one
   clicked at point (the window's pixels) beside what it draws ({ beside }, readShown). */
function linkReadings(link, point = null) {
  const look = linkStyles();
  const { pieces, unclear, many } = linkPieces(link, look);
  // Only what is drawn counts against the limit: a piece without a size draws nothing.
  const range = document.createRange();
  const drawn = pieces.filter((p) => {
    if (p.box || p.rect) return true;
    if (!p.node) return false;
    range.selectNodeContents(p.node);
    return Boolean(drawnBox(range, 0.01));
  });
  const drawnText = drawn.map((p) => p.text).join('');
  const readings = [];
  if (!many && drawnText.length <= MAX_SHOWN_READ) {
    const shown = readShown(drawn, look, link, point);
    readings.push(...shown.readings);
    if (unclear || shown.unclear) readings.push({ unclear: true });
    if (shown.beside) readings.push({ beside: true });
  } else {
    const start = drawnText.replace(/\p{Cf}/gu, '').replace(/\s+/g, ' ').trim();
    readings.push({ unread: start.length > 60 ? start.slice(0, 60) + '…' : start || '…' });
  }
  const texts = pieces.filter((p) => !p.box && p.text);
  const whole = texts.map((p) => p.text).join('');
  readings.push(whole);
  if (texts.length > 1) {
    for (const p of texts) readings.push(p.text);
    // A word across pieces: the last word of one, whole pieces without a space, the first
    // word of the last.
    const runs = texts.slice(0, MAX_RUN_PIECES).map((p) => p.text);
    for (let i = 0; i < runs.length; i++) {
      let from = runs[i].length;
      while (from > 0 && !/\s/.test(runs[i][from - 1])) from--;
      let run = runs[i].slice(from);
      for (let j = i + 1; j < runs.length && run.length <= MAX_RUN; j++) {
        const space = runs[j].search(/\s/);
        run += space < 0 ? runs[j] : runs[j].slice(0, space);
        readings.push(run);
        if (space >= 0) break;
      }
    }
  }
  return readings;
}

/* A computed colour ("rgb(…)", "rgba(…)", "color(srgb …)") as red, green, blue and alpha from 0
   to 1; null for any other form. */
function rgbaOf(value) {
  let m = /^rgba?\(([\d.]+)[,\s]+([\d.]+)[,\s]+([\d.]+)(?:\s*[,/]\s*([\d.]+)(%?))?\)$/.exec(value);
  if (m) return [m[1] / 255, m[2] / 255, m[3] / 255, m[4] === undefined ? 1 : m[4] / (m[5] ? 100 : 1)];
  m = /^color\(srgb ([\d.e-]+) ([\d.e-]+) ([\d.e-]+)(?: \/ ([\d.]+)(%?))?\)$/.exec(value);
  if (m) return [Number(m[1]), Number(m[2]), Number(m[3]), m[4] === undefined ? 1 : m[4] / (m[5] ? 100 : 1)];
  return null;
}

/* The alpha of a computed colour; 1 for a form rgbaOf does not read. */
function colourAlpha(value) {
  const rgba = rgbaOf(value);
  return rgba ? rgba[3] : 1;
}

/* Points of a character's box the hit test asks about, as shares of its width and height: a
   box of the mail laid over any part of the character's box, from any side, covers one of them.
   One in the middle of a character narrower than NARROW_PX. */
const HIT_XS = [0.25, 0.5, 0.75];
const HIT_YS = [0.06, 0.3, 0.55, 0.8, 0.94];
const NARROW_PX = 3;
/* Most points a link's check asks the hit test about: the characters beyond them cannot be
   confirmed, and the link asks. */
const MAX_HIT_TESTS = 12000;
/* A letter drawn narrower than this share of its own width, by a negative spacing of letters,
   has the next drawn on its ink. */
const INK_SHARE = 0.6;

/* The engine's own hit test, asked about a link of the mail: which of the mail's elements is
   drawn on top at a point of the window (topAt; null where the mail draws nothing there, as
   outside the mail's visible box, or past its clipping and scrolling), what lies under it there
   (stackAt), and the text position a caret there stands at where the engine tells it for the
   mail's tree (caretAt: Chromium). The page's own elements drawn over the mail (the toolbar, a menu, a
   message) are looked through: they are the program's, not the mail's. The engine gives the
   boxes inside the mail in the window's pixels (Chromium) or, where the page is zoomed, in the
   mail's own (WebKitGTK): scale turns them into the window's. A character the page's own
   scrolling hides is brought into view for the question (bring), and the scrolling is put
   back after (restore). */
function hitView(link) {
  const root = link.getRootNode();
  const roots = [];
  let host = link;
  for (let r = root; r && r.host; r = r.host.getRootNode()) {
    roots.push(r);
    host = r.host;
  }
  const around = new Set();
  for (let e = root.host; e; e = e.parentElement || (e.parentNode && e.parentNode.host) || null) around.add(e);
  let zoom = 1;
  for (let e = host; e; e = e.parentElement) zoom *= parseFloat(getComputedStyle(e).zoom) || 1;
  const ratio = host.offsetWidth ? host.getBoundingClientRect().width / host.offsetWidth : 1;
  const scale = Math.abs(ratio - 1) < Math.abs(ratio - zoom) ? zoom : 1;
  let scroller = null;
  for (let e = host.parentElement; e && !scroller; e = e.parentElement) {
    if (/auto|scroll/.test(getComputedStyle(e).overflowY) && e.scrollHeight > e.clientHeight) scroller = e;
  }
  const start = scroller ? scroller.scrollTop : 0;
  const band = { top: 0, bottom: window.innerHeight };
  if (scroller) {
    const top = scroller.getBoundingClientRect().top + scroller.clientTop;
    band.top = Math.max(0, top);
    band.bottom = Math.min(band.bottom, top + scroller.clientHeight);
  }
  let shift = 0;
  const mine = (e) => e.getRootNode() === root;
  const topAt = (x, y) => {
    const e = root.elementFromPoint(x, y);
    if (!e || mine(e) || around.has(e)) return e && mine(e) ? e : null;
    for (const f of root.elementsFromPoint(x, y)) {
      if (mine(f)) return f;
      if (around.has(f)) return null;
    }
    return null;
  };
  // The list of all the hit test finds at a point is in the order drawn, but for an element
  // whose boxes are drawn in a layer of their own (Chromium): the one on top is topAt's.
  const stackAt = (x, y) => {
    const top = topAt(x, y);
    return { top, under: top ? root.elementsFromPoint(x, y).filter((e) => e !== top && (mine(e) || around.has(e))) : [] };
  };
  // Only an engine whose caret reaches into shadow trees tells which character is there:
  // WebKitGTK's caretRangeFromPoint answers for the mail's host alone (and takes a tenth of a
  // second in a mail of 50,000 links).
  const caretAt = (x, y) => {
    const p = document.caretPositionFromPoint ? document.caretPositionFromPoint(x, y, { shadowRoots: roots }) : null;
    return p && p.offsetNode.getRootNode() === root ? { node: p.offsetNode, offset: p.offset } : null;
  };
  // The rectangle from top to bottom (the window's pixels as the page is scrolled now) inside
  // what the page shows: the window, and the page's scrolling box the mail is in.
  const bring = (top, bottom) => {
    if (top - shift >= band.top && bottom - shift <= band.bottom) return true;
    if (!scroller || bottom - top > band.bottom - band.top) return false;
    scroller.scrollTop = start + (top + bottom) / 2 - (band.top + band.bottom) / 2;
    shift = scroller.scrollTop - start;
    return top - shift >= band.top && bottom - shift <= band.bottom;
  };
  const restore = () => {
    if (scroller && scroller.scrollTop !== start) scroller.scrollTop = start;
    shift = 0;
  };
  return { scale, zoom, stackAt, topAt, caretAt, bring, restore, get shift() { return shift; } };
}

/* Paint other than a background that may lie on a letter: borders, box shadows (inset and
   outer), outlines, and lines of text decoration that reach past their own text. The hit test
   finds none of it where it lies outside its element's box (an outer shadow, an outline, a
   line), and inside the box it tells only which element is there, not what that element paints
   at the point. A shadow fainter than FAINT_PAINT (its colours' alphas together) changes no
   letter; a decoration line thinner and nearer than DECORATION_REACH of its font's size stays
   on its own text. */
const FAINT_PAINT = 0.2;
const DECORATION_REACH = 0.15;
/* A letter's box shrunk by this (its own pixels) before it is laid against paint: a border
   touching a line of text is beside it, not on it. */
const PAINT_TOUCH = 0.75;
/* Paint that moves no channel of what is behind it by this much (of 1) is not seen. */
const SAME_COLOUR = 0.02;

/* The elements of a mail's tree that may paint so (paintRegions), each looked at once, and again
   after any change of the tree: a mail of thousands of elements is not looked through on every
   click. */
const paintSources = new WeakMap();

function paintSourcesOf(root) {
  let known = paintSources.get(root);
  // The mail's rules may depend on the window's size and the page's text size.
  const key = innerWidth + 'x' + innerHeight + '@' + document.documentElement.style.fontSize;
  if (known && known.list && known.key === key && !known.watch.takeRecords().length) return known.list;
  if (!known) {
    known = { list: null };
    known.watch = new MutationObserver(() => {
      known.list = null;
    });
    known.watch.observe(root, { subtree: true, childList: true, attributes: true, characterData: true });
    paintSources.set(root, known);
  }
  known.watch.takeRecords();
  const list = [];
  const walk = document.createTreeWalker(root, NodeFilter.SHOW_ELEMENT);
  for (let e = walk.nextNode(); e; e = walk.nextNode()) {
    const cs = getComputedStyle(e);
    if (cs.display === 'none') continue;
    if (cs.boxShadow !== 'none' || (cs.outlineStyle !== 'none' && cs.outlineStyle !== 'auto') || decorationReach(cs) ||
      ['Top', 'Right', 'Bottom', 'Left'].some((side) => parseFloat(cs['border' + side + 'Width']) > 0 && !/none|hidden/.test(cs['border' + side + 'Style']))) {
      list.push(e);
    }
  }
  known.list = list;
  known.key = key;
  return list;
}

/* Where an element paints other than its background (in the boxes of getClientRects), as
   rectangles with their colour: each side of its border (the first and last of an inline's
   boxes have their own ends), the bands its inset shadows draw inside its border, the rings
   its outer shadows and its outline draw around it, and the band a decoration line reaches past
   its text. */
function paintRegions(el, cs) {
  const out = [];
  const rects = Array.from(el.getClientRects());
  if (!rects.length) return out;
  const px = (v) => parseFloat(v) || 0;
  const add = (left, top, right, bottom, colour) => {
    if (right - left > 0 && bottom - top > 0 && colour && colour[3] > 0) out.push({ left, top, right, bottom, colour, el });
  };
  const grow = (r, top, right, bottom, left) => ({ left: r.left - left, top: r.top - top, right: r.right + right, bottom: r.bottom + bottom });
  // What lies in o and not in i, as up to four rectangles.
  const ring = (o, i, colour) => {
    if (i.right <= i.left || i.bottom <= i.top) return add(o.left, o.top, o.right, o.bottom, colour);
    add(o.left, o.top, o.right, Math.min(o.bottom, i.top), colour);
    add(o.left, Math.max(o.top, i.bottom), o.right, o.bottom, colour);
    const top = Math.max(o.top, i.top);
    const bottom = Math.min(o.bottom, i.bottom);
    add(o.left, top, Math.min(o.right, i.left), bottom, colour);
    add(Math.max(o.left, i.right), top, o.right, bottom, colour);
  };
  const sides = ['Top', 'Right', 'Bottom', 'Left'];
  const width = {};
  for (const side of sides) width[side] = /none|hidden/.test(cs['border' + side + 'Style']) ? 0 : px(cs['border' + side + 'Width']);
  const ltr = cs.direction !== 'rtl';
  const clone = /clone/.test(cs.boxDecorationBreak || cs.webkitBoxDecorationBreak || '');
  rects.forEach((r, k) => {
    const first = clone || k === (ltr ? 0 : rects.length - 1);
    const last = clone || k === (ltr ? rects.length - 1 : 0);
    const w = { Top: width.Top, Bottom: width.Bottom, Left: first ? width.Left : 0, Right: last ? width.Right : 0 };
    add(r.left, r.top, r.right, r.top + w.Top, rgbaOf(cs.borderTopColor));
    add(r.left, r.bottom - w.Bottom, r.right, r.bottom, rgbaOf(cs.borderBottomColor));
    add(r.left, r.top, r.left + w.Left, r.bottom, rgbaOf(cs.borderLeftColor));
    add(r.right - w.Right, r.top, r.right, r.bottom, rgbaOf(cs.borderRightColor));
    r.inner = grow(r, -w.Top, -w.Right, -w.Bottom, -w.Left);
  });
  if (cs.boxShadow && cs.boxShadow !== 'none') {
    const layers = [];
    let depth = 0;
    let from = 0;
    const v = cs.boxShadow;
    for (let k = 0; k <= v.length; k++) {
      if (k === v.length || (v[k] === ',' && depth === 0)) {
        layers.push(v.slice(from, k));
        from = k + 1;
      } else if (v[k] === '(') depth++;
      else if (v[k] === ')') depth--;
    }
    const shadows = layers.map((layer) => {
      const colourText = (/(?:rgba?|color)\([^)]*\)/.exec(layer) || [''])[0];
      const [x = 0, y = 0, blur = 0, spread = 0] = (layer.replace(colourText, '').match(/-?[\d.]+px/g) || []).map(parseFloat);
      return { colour: rgbaOf(colourText) || rgbaOf(cs.color), x, y, blur, spread, inset: /\binset\b/.test(layer) };
    });
    if (shadows.reduce((sum, sh) => sum + (sh.colour ? sh.colour[3] : 1), 0) > FAINT_PAINT) {
      for (const sh of shadows) {
        const reach = sh.spread + Math.abs(sh.blur);
        for (const r of rects) {
          const moved = { left: r.left + sh.x, top: r.top + sh.y, right: r.right + sh.x, bottom: r.bottom + sh.y };
          if (sh.inset) ring(r.inner, grow({ left: r.inner.left + sh.x, top: r.inner.top + sh.y, right: r.inner.right + sh.x, bottom: r.inner.bottom + sh.y },
            -reach, -reach, -reach, -reach), sh.colour);
          else ring(grow(moved, reach, reach, reach, reach), r, sh.colour);
        }
      }
    }
  }
  if (cs.outlineStyle !== 'none' && cs.outlineStyle !== 'auto') {
    const w = px(cs.outlineWidth);
    const off = px(cs.outlineOffset);
    for (const r of rects) ring(grow(r, off + w, off + w, off + w, off + w), grow(r, off, off, off, off), rgbaOf(cs.outlineColor));
  }
  const reach = decorationReach(cs);
  if (reach) {
    for (const r of rects) ring(grow(r, reach.up, 0, reach.down, 0), r, rgbaOf(cs.textDecorationColor) || [0, 0, 0, 1]);
  }
  return out;
}

/* How far above and below its text an element's decoration lines may reach ({ up, down }), or
   null where they stay on their own text: lines thinner and nearer than DECORATION_REACH of the
   font's size (the line under a link). */
function decorationReach(cs) {
  const lines = cs.textDecorationLine || 'none';
  if (lines === 'none') return null;
  const size = parseFloat(cs.fontSize) || 16;
  const thick = /^-?[\d.]+px$/.test(cs.textDecorationThickness) ? parseFloat(cs.textDecorationThickness) : 0.1 * size;
  const offset = parseFloat(cs.textUnderlineOffset) || 0;
  if (thick <= DECORATION_REACH * size && Math.abs(offset) <= DECORATION_REACH * size) return null;
  return { up: (/overline/.test(lines) ? thick : 0) + Math.max(0, -offset), down: (/underline/.test(lines) ? thick : 0) + Math.max(0, offset) };
}

/* The paint (paintRegions) of the mail around a link's characters (all, as readShown places
   them), read where they were placed: before the hit test scrolls the page. */
function paintNear(all, link, look) {
  const near = { left: Infinity, top: Infinity, right: -Infinity, bottom: -Infinity };
  for (const it of all) {
    if (!it.text) continue;
    near.left = Math.min(near.left, it.r.left);
    near.top = Math.min(near.top, it.r.top);
    near.right = Math.max(near.right, it.r.right);
    near.bottom = Math.max(near.bottom, it.r.bottom);
  }
  const regions = [];
  if (near.left > near.right) return regions;
  for (const el of paintSourcesOf(link.getRootNode())) {
    for (const region of paintRegions(el, look.style(el))) if (meets(region, near)) regions.push(region);
  }
  return regions;
}

/* Whether two rectangles share more than a band t wide. */
function meets(a, b, t = 0) {
  return Math.min(a.right, b.right) - Math.max(a.left, b.left) > 2 * t && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 2 * t;
}

/* The letters of a link that paint other than a background lies on (regions: paintNear): they
   are not plain, since a border, shadow, outline or line on a letter, under it or over it, can
   add to its strokes or take from them; and one whose middle lies on such paint of too little
   contrast, or under such paint, is not seen. */
function markPainted(all, regions, look) {
  const letters = all.filter((it) => it.text && it.seen && /\S/.test(it.c));
  if (!letters.length || !regions.length) return;
  // The paint of a box around a letter is drawn under it; that of a box beside it that is drawn
  // with the text (an inline box, a float, a placed box) or a line of text may lie over it.
  const overs = new Map();
  const over = (el, owner) => {
    if (el.contains(owner)) return false;
    if (!overs.has(el)) {
      const cs = look.style(el);
      overs.set(el, /^inline/.test(cs.display) || cs.float !== 'none' || cs.position !== 'static' || cs.textDecorationLine !== 'none');
    }
    return overs.get(el);
  };
  for (const it of letters) {
    const mid = { x: (it.r.left + it.r.right) / 2, y: (it.r.top + it.r.bottom) / 2 };
    const back = look.backdrop(it.stack || []);
    for (const region of regions) {
      if (!meets(region, it.r, PAINT_TOUCH)) continue;
      const c = region.colour;
      const covers = mid.x >= region.left && mid.x <= region.right && mid.y >= region.top && mid.y <= region.bottom;
      if (over(region.el, it.owner)) {
        it.plain = false;
        if (covers && c[3] >= 0.5) it.seen = false;
        continue;
      }
      // Paint under the letter of the colour already behind it (a button's border of its
      // face's colour) changes nothing.
      if (back && back.every((v, k) => Math.abs(c[k] * c[3] + v * (1 - c[3]) - v) < SAME_COLOUR)) continue;
      it.plain = false;
      if (covers && look.contrast(it.owner, it.stack || [], c) < MIN_CONTRAST) it.seen = false;
    }
  }
}

/* A character as its element draws it: in capitals (text-transform, and small capitals of any
   kind) or small letters as the language has them, so "ß" in capitals is "SS" and "İ" in small
   letters is "i" with a dot above; first: it begins a word. null for a way of drawing that is
   not read here. */
function drawnCase(c, cs, owner, first) {
  const lang = () => {
    const el = owner.closest('[lang]');
    return (el && el.getAttribute('lang')) || undefined;
  };
  const cased = (upper) => {
    try {
      return upper ? c.toLocaleUpperCase(lang()) : c.toLocaleLowerCase(lang());
    } catch (e) {
      return upper ? c.toUpperCase() : c.toLowerCase();
    }
  };
  let out = c;
  for (const way of String(cs.textTransform || 'none').split(/\s+/)) {
    if (way === 'uppercase' || (way === 'capitalize' && first)) out = cased(true);
    else if (way === 'lowercase') out = cased(false);
    // Wide and full-size forms read as their plain letters (lookAlikesOut).
    else if (!['none', 'capitalize', 'full-width', 'full-size-kana'].includes(way)) return null;
  }
  if (!['normal', 'none', undefined].includes(cs.fontVariantCaps)) out = out === c ? cased(true) : out.toUpperCase();
  return out;
}

/* The width a character has in a font without any spacing of letters: the ink the reader sees. */
const inkWidths = new Map();
let inkCanvas = null;
function inkWidth(c, cs) {
  const font = [cs.fontStyle, cs.fontWeight, cs.fontSize, cs.fontFamily].join(' ');
  const key = font + '\n' + c;
  if (!inkWidths.has(key)) {
    if (inkWidths.size > 10000) inkWidths.clear();
    inkCanvas = inkCanvas || document.createElement('canvas').getContext('2d');
    inkCanvas.font = font;
    inkWidths.set(key, inkCanvas.measureText(c).width);
  }
  return inkWidths.get(key);
}

/* What a link draws, read from the screen as the reader reads it: the characters of each line
   from left to right (an alt text at its picture's place, a full stop at a small box's), the
   lines from top to bottom, a word broken over two lines read whole, each as drawn (drawnCase).
   Whatever order the mail gives its text (bidirectional controls, dir, bdo, CSS direction and
   unicode-bidi, flex order, isolates), the screen has the order the reader sees. A character
   counts as seen only where the engine's hit test finds it drawn: its own element on top at its
   middle (and there, where the engine tells, that very character), and its colour against what
   the hit test finds under it there of enough contrast; it is plain when also every point of a
   grid over its box (HIT_XS, HIT_YS) finds it on top, its style draws it plainly, no box that
   clips it cuts it, and no other letter is drawn on it. Two readings: what the reader sees (a
   space where there is a gap), and everything drawn. Characters without a size (font-size 0,
   display none) are in neither. unclear: something is drawn that is not plain text (a character
   the check cannot confirm, a box without plain text, a box over text), or no plain text at
   all. point: where the reader clicked (the window's pixels); beside: it was not on the link's
   drawn text, nor on a face of one colour that the link paints over all under it (a button). */
function readShown(pieces, look, link, point) {
  const range = document.createRange();
  const ink = (c) => /\S/.test(c.replace(BLANK_RE, ''));
  const all = [];
  const clips = new Map();
  // The rectangle the boxes around an element leave of it: each box that clips its overflow,
  // and each clip: rect() of an absolutely placed box.
  const clipOf = (el) => {
    if (!el || el.getRootNode() === document) return { left: -Infinity, top: -Infinity, right: Infinity, bottom: Infinity };
    if (!clips.has(el)) {
      const c = Object.assign({}, clipOf(look.up(el)));
      const cs = look.style(el);
      const r = el.getBoundingClientRect();
      const cut = (left, top, right, bottom) => {
        c.left = Math.max(c.left, left);
        c.top = Math.max(c.top, top);
        c.right = Math.min(c.right, right);
        c.bottom = Math.min(c.bottom, bottom);
      };
      if (cs.overflowX !== 'visible') cut(r.left, -Infinity, r.right, Infinity);
      if (cs.overflowY !== 'visible') cut(-Infinity, r.top, Infinity, r.bottom);
      const rect = /^rect\((.*)\)$/.exec(cs.clip || '');
      if (rect && /^(absolute|fixed)$/.test(cs.position)) {
        const [t, rt, b, l] = rect[1].split(/[\s,]+/).map((v) => (v === 'auto' ? null : parseFloat(v)));
        cut(l === null ? r.left : r.left + l, t === null ? r.top : r.top + t,
          rt === null ? r.right : r.left + rt, b === null ? r.bottom : r.top + b);
      }
      clips.set(el, c);
    }
    return clips.get(el);
  };
  // Whether the style of a character drawn at r by its element lets it be plain text: one that
  // draws as itself, in a plain style, whole inside every box that clips it.
  const styled = (c, r, owner) => {
    if (/[\p{Co}\p{Cn}\p{Cc}]/u.test(c) || look.styleFault(owner)) return false;
    const clip = clipOf(owner);
    return !(r.left < clip.left - 1 || r.right > clip.right + 1 || r.top < clip.top - 1 || r.bottom > clip.bottom + 1);
  };
  const boxes = [];
  let index = 0;
  let before = '';
  for (const piece of pieces) {
    if (piece.box) {
      boxes.push(piece);
    } else if (!piece.node) {
      // A picture (at its place its alt text, or a full stop when it is small) or a generated box.
      if (piece.rect) all.push({ c: piece.seen, r: piece.rect, i: index, owner: piece.owner, plain: false, seen: false, shown: true });
      index++;
    } else {
      const t = piece.text;
      const owner = piece.node.parentElement;
      const cs = look.style(owner);
      const chars = [];
      for (let o = 0; o < t.length;) {
        const len = t.codePointAt(o) > 0xffff ? 2 : 1;
        const c = t.slice(o, o + len);
        chars.push({ o, len, c, drawn: drawnCase(c, cs, owner, !/[\p{L}\p{N}\p{M}]/u.test(before)) });
        before = c;
        o += len;
      }
      // A text whose style draws some letter as more or fewer ("ß" in capitals) is read whole at
      // its place, and never plainly: the engine's places of its characters no longer match
      // them (WebKitGTK).
      if (chars.some((ch) => ch.drawn !== null && ch.drawn.length !== ch.c.length)) {
        range.selectNodeContents(piece.node);
        const r = drawnBox(range, 0.01);
        const seen = Boolean(r) && !piece.inPicture && chars.every((ch) => ch.drawn !== null) && styled(t.replace(/\s/g, ''), r, owner);
        if (r) all.push({ c: chars.map((ch) => ch.drawn || ch.c).join(''), r, i: index, owner, plain: false, seen, text: true });
        index += chars.length;
        continue;
      }
      for (const { o, len, c, drawn } of chars) {
        range.setStart(piece.node, o);
        range.setEnd(piece.node, o + len);
        // WebKitGTK may give an empty rectangle first, at the edge of the character's box.
        const r = drawnBox(range, 0.01);
        if (r) {
          const plain = !ink(c) || (drawn !== null && !piece.inPicture && styled(c, r, owner));
          all.push({ c: drawn === null ? c : drawn, r, i: index, owner, node: piece.node, o, len, plain, seen: plain, text: true });
        }
        index++;
      }
    }
  }
  // The hit test, for every character with ink that its style lets be plain, from the top down
  // (so the page scrolls as little as it can for the characters it hides).
  const regions = paintNear(all, link, look);
  const view = hitView(link);
  let tests = 0;
  const asked = all.filter((it) => it.text && it.plain && ink(it.c)).sort((a, b) => a.r.top - b.r.top);
  const hitOwners = new Map();
  // The element the hit test finds for a text: its own, or the nearest around it that has a box.
  const hitOwner = (el) => {
    if (!hitOwners.has(el)) {
      let e = el;
      while (e && e !== link && look.style(e).display === 'contents') e = e.parentElement;
      hitOwners.set(el, e);
    }
    return hitOwners.get(el);
  };
  try {
    for (const it of asked) {
      const s = view.scale;
      const { left, top, width, height } = it.r;
      it.seen = false;
      it.plain = false;
      if (!view.bring(top * s, (top + height) * s) || left * s < 0 || (left + width) * s > window.innerWidth) continue;
      const x = (fx) => (left + fx * width) * s;
      const y = (fy) => (top + fy * height) * s - view.shift;
      const owner = hitOwner(it.owner);
      const centre = view.stackAt(x(0.5), y(0.5));
      tests++;
      if (centre.top !== owner) continue;
      // The caret there stands by the character, or (at the edge of a run of the other
      // direction) at either end of its text, or in another text of the link drawn beside it.
      const caret = view.caretAt(x(0.5), y(0.5));
      if (caret && (caret.node === it.node ? caret.offset > 0 && caret.offset < it.node.length &&
        (caret.offset < it.o - 2 || caret.offset > it.o + it.len + 2) : !link.contains(caret.node))) continue;
      it.stack = [centre.top, ...centre.under];
      if (look.contrast(it.owner, it.stack) < MIN_CONTRAST) continue;
      it.seen = true;
      const xs = width * s < NARROW_PX ? [0.5] : HIT_XS;
      if (tests + xs.length * HIT_YS.length > MAX_HIT_TESTS) continue;
      tests += xs.length * HIT_YS.length;
      // Off its middle, an element around the text may be on top where the text's own box ends
      // short of the character's (WebKitGTK, below the letters).
      it.plain = xs.every((fx) => HIT_YS.every((fy) => {
        const at = view.topAt(x(fx), y(fy));
        return at !== null && at.contains(owner);
      }));
    }
  } finally {
    view.restore();
  }
  markPainted(all, regions, look);
  // A box of the link drawn over text that is not its own hides that text.
  const byLeft = all.filter((it) => it.text).sort((a, b) => a.r.left - b.r.left);
  const widest = Math.max(0, ...byLeft.map((it) => it.r.width));
  const lengths = (v) => (v === 'none' ? [] : v.replace(/[a-z]+\([^)]*\)/g, '').match(/-?[\d.]+px/g) || []).map((x) => Math.abs(parseFloat(x)));
  for (const box of boxes) {
    const cs = look.style(box.el);
    const reach = (cs.outlineStyle === 'none' ? 0 : (parseFloat(cs.outlineWidth) || 0) + Math.max(0, parseFloat(cs.outlineOffset) || 0)) +
      3 * Math.max(0, ...lengths(cs.boxShadow));
    for (const r of look.rectsOf(box.el)) {
      // The characters that begin left of the box's right edge and may reach into it.
      let lo = 0;
      let hi = byLeft.length;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (byLeft[mid].r.left < r.left - reach - widest) lo = mid + 1;
        else hi = mid;
      }
      for (let k = lo; k < byLeft.length && byLeft[k].r.left < r.right + reach; k++) {
        const it = byLeft[k];
        if (Math.min(r.right + reach, it.r.right) - Math.max(r.left - reach, it.r.left) > 1 &&
          Math.min(r.bottom + reach, it.r.bottom) - Math.max(r.top - reach, it.r.top) > 1 && !box.el.contains(it.owner)) {
          it.plain = false;
          it.seen = false;
        }
      }
    }
  }
  // Of what is seen, letters much smaller than the largest on their line and white space that
  // letters are drawn over are not seen; letters drawn on each other are not plain (the
  // characters of one glyph, a ligature, share its box), and of two alike the reader sees one.
  // A letter drawn narrower than its ink (INK_SHARE) by a negative spacing of letters has the
  // next drawn on it.
  for (const line of linesOf(all)) {
    const letters = line.items.filter((it) => it.text && it.seen && !/^\p{M}+$/u.test(it.c));
    const height = Math.max(0, ...letters.map((it) => it.r.height));
    letters.forEach((it, k) => {
      if (it.r.height < MIN_SIZE_SHARE * height || drawnOver(letters, k)) {
        it.plain = false;
        it.seen = false;
      }
      const next = letters[k + 1];
      if (!next || /\s/.test(it.c + next.c)) return;
      const one = Math.abs(it.r.left - next.r.left) < 0.5 && Math.abs(it.r.right - next.r.right) < 0.5 && Math.abs(it.i - next.i) <= 3;
      if (one) return;
      const cs = look.style(it.owner);
      if (Math.min(it.r.right, next.r.right) - Math.max(it.r.left, next.r.left) > 0.3 * Math.min(it.r.width, next.r.width) ||
        (parseFloat(cs.letterSpacing) < 0 && it.r.width * view.scale < INK_SHARE * view.zoom * inkWidth(it.c, cs))) {
        it.plain = false;
        next.plain = false;
        if (it.c === next.c) {
          it.seen = false;
          it.onAlike = true;
        }
      }
    });
  }
  // A box that holds no seen text of its own is drawn without text: the reader sees a full
  // stop where it is small.
  let unclear = false;
  const inside = (r, x, y) => x >= r.left && x <= r.right && y >= r.top && y <= r.bottom;
  const holding = new Set();
  const isBox = new Set(boxes.map((box) => box.el));
  for (const it of all) {
    if (!it.seen || !it.text || !ink(it.c)) continue;
    const x = (it.r.left + it.r.right) / 2;
    const y = (it.r.top + it.r.bottom) / 2;
    for (let e = it.owner; e && e !== link.parentElement; e = e.parentElement) {
      if (isBox.has(e) && !holding.has(e) && look.rectsOf(e).some((r) => inside(r, x, y))) holding.add(e);
    }
  }
  for (const box of boxes) {
    if (holding.has(box.el)) continue;
    unclear = true;
    if (box.small) all.push({ c: '.', r: box.rect, i: index++, owner: box.el, plain: false, seen: false, shown: true });
  }
  // A link that draws no plain text at all is not what the reader read, whatever lies under it.
  if (all.some((it) => !it.plain && ink(it.c)) || !all.some((it) => it.plain && ink(it.c))) unclear = true;
  // A character drawn but not seen leaves a gap, which the reader reads as one: "www", a hidden
  // character and "bank.se" read "www bank.se", never "wwwbank.se" (a letter drawn on one alike
  // it leaves none).
  const seen = all.filter((it) => it.seen || it.shown || (ink(it.c) && !it.onAlike))
    .map((it) => (it.seen || it.shown ? it : Object.assign({}, it, { c: ' ' })));
  return { readings: [seen, all].map((items) => ({ shown: readLines(items) })), unclear, beside: Boolean(point) && !onLink(all, view, point, link, look) };
}

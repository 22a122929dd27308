// Showing a mail: the cleaned copy made in pieces, its pictures, the line boxes, fitting wide
// mails and tables, and plain text with its links.

/* Copies the children of a mail's body into target in document order: each element cleaned
   and copied alone, dropped elements left out with their contents, style elements and
   comments left out, each table bounded as it comes (boundSpans: the parts it puts into
   `flat` drawn as blocks), the pictures past EAGER_PICTURES put into `waiting`. The returned
   function copies until the deadline (performance.now() time) and says whether it is done;
   called again, it goes on where it stopped. */
function cleanCopier(body, target, clean, waiting) {
  const { flat, budget, lineBoxes } = clean;
  const boundWords = wordBounder();
  const marksBefore = { run: 0 };
  let drawn = false;
  let node = DOM.firstChild(body);
  let slots = MAX_MAIL_TABLE_SLOTS;
  let out = target;
  let depth = 0;
  const above = [];
  let joined = 0;
  let lastText = null;
  let pictures = 0;
  // Nodes in lines (or rows) each shown element or piece has taken, and the one element whose
  // nodes are gathered aside: { el, part (the fragment standing in for it), line, shown, added }.
  const taken = new WeakMap();
  let aside = null;
  // The newest piece of each element that has pieces; whether an element that outgrew
  // LINE_NODES_LIVE keeps its text's newlines; and whether the node last put into a block ends
  // a line ('line': a line break or a block), a newline ('newline') or a space ('word').
  const pieces = new WeakMap();
  const keepsNewlines = new WeakMap();
  let ends = 'line';
  const keeps = (el) => {
    if (!keepsNewlines.has(el)) {
      const style = getComputedStyle(el);
      keepsNewlines.set(el, /^(pre|preserve|break)/.test(style.whiteSpaceCollapse || style.whiteSpace));
    }
    return keepsNewlines.get(el);
  };
  const lineEnds = (el) => ends === 'line' || (ends === 'newline' && keeps(el));
  const wraps = (el) => (ends === 'word' || ends === 'newline') && !keeps(el);
  const newPiece = (el) => {
    const piece = el.appendChild(document.createElement('div'));
    piece.setAttribute('style', PIECE_STYLE);
    pieces.set(el, piece);
    taken.set(piece, 1);
    return piece;
  };
  const putInPlace = () => {
    const el = aside.el;
    if (!aside.line) {
      el.appendChild(aside.part);
    } else {
      const style = el.getAttribute('style');
      el.style.setProperty('display', 'none', 'important');
      getComputedStyle(el).display;
      el.appendChild(aside.part);
      if (style === null) el.removeAttribute('style');
      else el.setAttribute('style', style);
    }
    aside.shown += aside.added;
    aside.added = 0;
  };
  // counted: 'line' for a node lying in lines, 'row' for a table row. Gives the copy, or for a
  // text that a piece begins in, the part of it in that piece.
  const add = (copy, counted) => {
    let into = pieces.get(out) || out;
    if (counted && !aside && into.isConnected) {
      const n = (taken.get(into) || 0) + 1;
      taken.set(into, n);
      if (counted === 'line' && out.namespaceURI === HTML_NS) {
        if (n > LINE_NODES_LIVE && (lineEnds(out) || (n > 2 * LINE_NODES_LIVE && wraps(out)) || n > PIECE_NODES_MOST)) {
          into = newPiece(out);
        } else if (n > LINE_NODES_LIVE && copy.nodeType === Node.TEXT_NODE && keeps(out)) {
          // A kept newline inside the text ends a line: the piece begins after it.
          const at = Math.max(copy.data.lastIndexOf('\n'), copy.data.lastIndexOf('\r')) + 1;
          if (at > 0 && at < copy.data.length) {
            const rest = copy.splitText(at);
            into.appendChild(copy);
            return newPiece(out).appendChild(rest);
          }
        }
      } else if (n > (counted === 'row' ? ROWS_LIVE : LINE_NODES_LIVE)) {
        aside = { el: out, part: document.createDocumentFragment(), line: counted === 'line', shown: n - 1, added: 0 };
        out = aside.part;
        into = out;
      }
    }
    if (aside && out === aside.part) aside.added++;
    return into.appendChild(copy);
  };
  return (deadline) => {
    for (let n = 1; node; n++) {
      if (n % 64 === 0 && performance.now() > deadline) {
        // A batch goes in even from inside one of its nodes: what that node takes next goes
        // in where it is then.
        if (aside && aside.added >= (aside.line ? aside.shown : Math.min(aside.shown, ROWS_BATCH))) putInPlace();
        return false;
      }
      let into = null;
      const type = DOM.nodeType(node);
      if (type === Node.TEXT_NODE) {
        const data = DOM.textContent(node);
        const copied = DOM.importNode(document, node, false);
        const bounded = boundWords(boundMarks(data, budget, marksBefore));
        if (bounded !== data) copied.data = bounded;
        const text = add(copied, /\S/.test(data) && 'line');
        if (BREAKS_WORD.test(data)) {
          joined = 0;
          lastText = null;
        } else {
          lastText = text;
        }
        if (/\S/.test(data) || ends !== 'line') {
          const last = /\S/.test(data) ? data[data.length - 1] : data;
          ends = /[\n\r]/.test(last) ? 'newline' : BREAKS_WORD.test(last) ? 'word' : null;
        }
      } else if (type === Node.ELEMENT_NODE) {
        const name = DOM.localName(node).toLowerCase();
        const rule = isMailStyle(node, name) ? null : elementRule(node, name);
        if (rule === UNWRAP) {
          if (DOM.firstChild(node)) into = out;
        } else if (rule) {
          cleanAttributes(node, rule, budget);
          const style = DOM.getAttribute(node, 'style') || '';
          const lineBox = LINE_BOX_RE.test(style);
          if (!drawn && style.includes('--ormel-')) {
            drawAtSize(target);
            drawn = true;
          }
          clean.reach = clean.reach || mayReachOut(node, name);
          if (++joined > MAX_JOINED && lastText) {
            lastText.data += '\u200B';
            joined = 0;
            lastText = null;
          }
          if (name === 'table') slots -= boundSpans(node, Math.min(MAX_TABLE_SLOTS, slots), flat);
          const counted = name === 'tr' ? 'row' : !BLOCK_TAGS.has(name) && 'line';
          const waits = name === 'img' && ++pictures > EAGER_PICTURES;
          if (waits) DOM.setAttribute(node, 'loading', 'lazy');
          const copy = () => {
            let el;
            if (rule.as) {
              el = document.createElement(rule.as);
              for (const attr of Array.from(DOM.attributes(node))) el.setAttribute(attr.name, attr.value);
            } else {
              el = DOM.importNode(document, node, false);
            }
            if (flat.has(node)) el.style.setProperty('display', 'block', 'important');
            if (waits) waiting.push(el);
            if (lineBox) lineBoxes.elements.push(el);
            return el;
          };
          if (!DOM.firstChild(node)) {
            add(copy(), counted);
            ends = counted === 'line' && name !== 'br' ? null : 'line';
          } else if (depth >= MAX_MAIL_DEPTH) {
            into = out;
          } else {
            into = add(copy(), counted);
          }
        }
      }
      if (into) {
        above.push(out, depth);
        if (into !== out) depth++;
        out = into;
        node = DOM.firstChild(node);
        continue;
      }
      while (node) {
        const next = DOM.nextSibling(node);
        if (next) {
          node = next;
          break;
        }
        node = DOM.parentNode(node);
        if (node !== body && BLOCK_TAGS.has(DOM.localName(node).toLowerCase())) ends = 'line';
        if (node === body || !above.length) {
          node = null;
        } else {
          // Leaving the element whose nodes were gathered aside: they go in now.
          if (aside && out === aside.part) {
            putInPlace();
            aside = null;
          }
          depth = above.pop();
          out = above.pop();
        }
      }
    }
    if (aside) putInPlace();
    return true;
  };
}

/* Text with its web addresses as links; bound: what the shown text goes through (not the
   links' addresses). */
function linkifyInto(parent, text, bound = (t) => t) {
  const s = String(text);
  let at = 0;
  for (const m of s.matchAll(URL_RE)) {
    if (m.index > at) parent.appendChild(document.createTextNode(bound(s.slice(at, m.index))));
    parent.appendChild(h('a', { href: m[0] }, bound(m[0])));
    at = m.index + m[0].length;
  }
  if (at < s.length) parent.appendChild(document.createTextNode(bound(s.slice(at))));
}

/* The link element a pointer or key event in the mail body is on or in, and its address. */
function linkOf(event) {
  for (const node of event.composedPath()) {
    if (node === event.currentTarget) break;
    if (node.nodeType === 1 && (node.localName === 'a' || node.localName === 'area')) return node;
  }
  return null;
}

/* Whether a pointer or key event in the mail body is on or in any element with an address: the
   cleaning leaves addresses on links only, and any other would lead somewhere the page's clicks
   do not know (in WebKitGTK a MathML element with an address is a link of the engine's own). */
function onAddress(event) {
  for (const node of event.composedPath()) {
    if (node === event.currentTarget) break;
    if (node.nodeType === 1 && (node.hasAttribute('href') || node.hasAttributeNS(XLINK_NS, 'href'))) return true;
  }
  return false;
}

function linkHref(link) {
  const href = link.getAttribute('href') || link.getAttributeNS(XLINK_NS, 'href') || link.getAttribute('xlink:href') || '';
  return href.trim();
}

/* The newest body shown in each host (done once the whole body is in): an older one still
   being copied stops. */
const bodyJobs = new WeakMap();

/* Whether a body's copying goes on: it is the host's newest, and the host is still shown (it
   is not yet in the page while the reading view is being built). */
function current(host, job) {
  if (bodyJobs.get(host) !== job) return false;
  if (host.isConnected) job.shown = true;
  return !job.shown || host.isConnected;
}

function renderMailBody(host, view) {
  const root = host.shadowRoot || host.attachShadow({ mode: 'open' });
  const job = {};
  bodyJobs.set(host, job);
  const wrap = h('div', { class: 'wrap' });
  root.replaceChildren(h('style', null, BODY_BASE_CSS), wrap);
  // Its drawing watched from the start, for the link check (whenDrawn).
  drawingOf(host);
  if (typeof view.html === 'string') {
    host.classList.add('html-mail');
    showMailHtml(host, wrap, job, view);
  } else {
    showPlainText(host, wrap, job, String(view.text || ''));
  }

  // Every activation of a link (click, keyboard, modifier clicks) and every auxiliary click
  // on one is cancelled; the address decides what the page does instead.
  root.addEventListener('click', (e) => {
    const link = linkOf(e);
    if (!link) {
      if (onAddress(e)) e.preventDefault();
      return;
    }
    e.preventDefault();
    // Under a dialog the mail takes no clicks (nor can the engine's hit test find its text).
    if (host.closest('[inert]')) return;
    const href = linkHref(link);
    if (/^mailto:/i.test(href)) writeTo({ name: '', addr: mailtoAddress(href) });
    // A click of the pointer counts where it was; one of the keyboard (no clicks counted) on
    // the link as a whole. The link is read as drawn once the mail's drawing has settled.
    else if (/^https?:\/\//i.test(href)) {
      const point = e.detail > 0 ? { x: e.clientX, y: e.clientY } : null;
      whenDrawn(host, () => {
        if (link.isConnected && !host.closest('[inert]')) openLink(href, linkReadings(link, point));
      });
    }
  });
  root.addEventListener('auxclick', (e) => {
    if (linkOf(e) || onAddress(e)) e.preventDefault();
  });
  root.addEventListener('contextmenu', (e) => {
    const link = linkOf(e);
    if (!link) return;
    const href = linkHref(link);
    if (/^mailto:/i.test(href)) {
      e.preventDefault();
      showPersonMenu({ name: '', addr: mailtoAddress(href) }, e.clientX, e.clientY);
    } else if (/^https?:\/\//i.test(href)) {
      e.preventDefault();
      // Read when chosen, the menu gone from over the mail.
      const point = e.button === 2 ? { x: e.clientX, y: e.clientY } : null;
      showPopMenu(e.clientX, e.clientY, href, [
        { icon: 'open', label: 'Öppna i webbläsaren', action: () => whenDrawn(host, () => {
          if (link.isConnected && !host.closest('[inert]')) openLink(href, linkReadings(link, point));
        }) },
        { icon: 'copy', label: 'Kopiera länken', action: () => copyText(href, 'Länken är kopierad.') },
      ]);
    }
  });
}

/* The mail's HTML, cleaned, in a shadow root of the wrapper, so its rules reach nothing of the
   page's. A large mail is parsed and copied a slice per task, so the page keeps answering; a
   small one is all there at once. */
function showMailHtml(host, wrap, job, view) {
  const html = boundMailCss(String(view.html));
  let doc = null;
  let at = 0;
  let steps = null;
  let clean = null;
  let copy = null;
  const waiting = [];
  const step = (deadline) => {
    if (!doc) {
      doc = document.implementation.createHTMLDocument('');
      DOM.open(doc);
    }
    if (!steps) {
      // Pieces until the slice's time is up: one long attribute costs the parser as much as
      // its size, so a piece is small.
      do {
        let end = Math.min(html.length, at + PARSE_PIECE);
        if (end < html.length && /[\uD800-\uDBFF]/.test(html[end - 1])) end++;
        DOM.write(doc, html.slice(at, end));
        at = end;
      } while (at < html.length && performance.now() < deadline);
      if (at < html.length) return false;
      DOM.close(doc);
      [clean, steps] = cleaningSteps(doc);
    }
    while (steps.length && performance.now() < deadline) steps.shift()();
    if (steps.length) return false;
    copy = copy || startMailCopy(host, wrap, clean, waiting);
    return copy(deadline);
  };
  let ended = 0;
  const run = () => {
    if (!current(host, job)) return;
    try {
      const now = performance.now();
      if (step(now + (ended ? Math.min(SLICE_MOST_MS, Math.max(SLICE_MS, now - ended)) : SLICE_MS))) {
        job.done = true;
        job.bounded = false;
        fitWidth(host, wrap, false);
        loadPictures(host, job, waiting);
        boundLineBoxes(host, job, wrap, clean.lineBoxes, () => {
          job.bounded = true;
          job.reach = clean.reach;
          if (job.reach) keepInReach(wrap);
        });
      } else {
        ended = performance.now();
        setTimeout(run, 0);
      }
    } catch (e) {
      // Never nothing and never the mail unclean: its text instead.
      showAsText(host, view);
    }
  };
  run();
}

/* The pictures the copy made wait, asked for a slice at a time once the mail's text is in:
   all of them, wherever the reader scrolls. */
function loadPictures(host, job, waiting) {
  let at = 0;
  const run = () => {
    if (!current(host, job)) return;
    const deadline = performance.now() + SLICE_MS;
    while (at < waiting.length && performance.now() < deadline) waiting[at++].removeAttribute('loading');
    if (at < waiting.length) setTimeout(run, 0);
  };
  run();
}

/* Vertical padding and borders of a box that lies in lines are drawn over the lines above and
   below it, over their text (a white background on the next line covered the end of a link):
   such a box keeps of them only the room its own line height leaves around its text, and one
   that paints a background or a border gets a line height of at least its text's (its
   background covers the text's whole height). The elements whose style may give them any of
   these (lineBoxes of cleaningSteps, and every mark) are looked at once the mail is in and
   shown (a small mail is copied before the reading view is in the page), a slice at a time,
   each slice read whole before it is changed. */
const LINE_BOX_RE = /(?:^|;)\s*(?:(?:padding|border)-(?:top|bottom|block-start|block-end)(?:-width)?|background-(?:color|image))\s*:/;
const LINE_BOXES_SLICE = 500;

function boundLineBoxes(host, job, wrap, lineBoxes, then) {
  const box = mailBox(wrap);
  let found = lineBoxes.all ? Array.from(box.querySelectorAll('*')) : lineBoxes.elements;
  if (!lineBoxes.all) {
    try {
      found = found.concat(Array.from(box.querySelectorAll(lineBoxes.selectors.concat('mark').join(', '))));
    } catch (e) {
      found = Array.from(box.querySelectorAll('*'));
    }
  }
  let at = 0;
  const run = () => {
    if (!current(host, job)) return;
    if (!host.isConnected) {
      setTimeout(run, 0);
      return;
    }
    const deadline = performance.now() + SLICE_MS;
    while (at < found.length && performance.now() < deadline) {
      const changes = [];
      for (const el of found.slice(at, at + LINE_BOXES_SLICE)) {
        const cs = getComputedStyle(el);
        if (cs.display !== 'inline') continue;
        const r = el.getClientRects()[0];
        if (!r) continue;
        const px = (name) => parseFloat(cs.getPropertyValue(name)) || 0;
        const sides = ['top', 'bottom'].map((side) => [side, px('padding-' + side), px('border-' + side + '-width')]);
        const text = r.height - sides.reduce((sum, [, pad, border]) => sum + pad + border, 0);
        let line = cs.lineHeight === 'normal' ? text : parseFloat(cs.lineHeight);
        if (line < text - 0.5 && (colourAlpha(cs.backgroundColor) > 0 || cs.backgroundImage !== 'none' || sides.some(([, , border]) => border > 0))) {
          changes.push([el, 'line-height', 'normal']);
          line = text;
        }
        const room = Math.max(0, (line - text) / 2);
        for (const [side, pad, border] of sides) {
          if (pad + border <= room + 0.5) continue;
          const kept = Math.min(border, room);
          changes.push([el, 'border-' + side + '-width', Math.floor(kept) + 'px'], [el, 'padding-' + side, Math.floor(room - kept) + 'px']);
        }
      }
      for (const [el, name, value] of changes) el.style.setProperty(name, value, 'important');
      at += LINE_BOXES_SLICE;
    }
    if (at < found.length) setTimeout(run, 0);
    else then();
  };
  run();
}

/* Puts the rule of DRAWN into the mail's tree of `box` (the page's block of the copy) once. */
function drawAtSize(box) {
  const mail = box.parentNode;
  if (!Array.from(mail.children).some((el) => el.classList.contains('drawn'))) mail.insertBefore(h('style', { class: 'drawn' }, `* { ${DRAWN_CSS}; }`), box);
}

/* The page's own block in the mail's tree that holds the copy. */
function mailBox(wrap) {
  return Array.from(wrap.shadowRoot.children).find((el) => el.localName === 'div' && !el.className);
}

/* Whatever the mail draws lies where the reader can scroll to it: what is drawn past the mail's
   left or top edge (a line wider than its right-to-left block, a float wider than its column)
   moves the whole mail right or down by as much, as the engine draws it. Asking that of every
   text of a large mail takes long: only a mail with a right-to-left block or a float to the
   right is asked (REACH_RE, mayReachOut): the rest the cleaning keeps stays right of and below
   the edges (no negative margin or indent, lines as high as their letters). */
const REACH_RE = /(?:^|[;{])\s*(?:direction:\s*rtl|float:\s*right)/;

function mayReachOut(el, name) {
  const dir = DOM.getAttribute(el, 'dir');
  const align = (name === 'img' || name === 'table') && DOM.getAttribute(el, 'align');
  return (dir !== null && !/^\s*ltr\s*$/i.test(dir)) || Boolean(align && /right/i.test(align)) ||
    REACH_RE.test(DOM.getAttribute(el, 'style') || '');
}

function keepInReach(wrap) {
  const box = wrap.shadowRoot && mailBox(wrap);
  if (!box || !box.isConnected) return;
  for (const name of ['padding-left', 'padding-top', 'width']) box.style.removeProperty(name);
  const range = document.createRange();
  range.selectNodeContents(box);
  const drawn = range.getBoundingClientRect();
  const own = box.getBoundingClientRect();
  if (!drawn.width && !drawn.height) return;
  const left = Math.ceil(own.left - drawn.left);
  const top = Math.ceil(own.top - drawn.top);
  // The box keeps its width (its blocks as wide as before) and grows by as much to the right.
  if (left > 0) {
    box.style.setProperty('width', '100%', 'important');
    box.style.setProperty('padding-left', left + 'px', 'important');
  }
  if (top > 0) box.style.setProperty('padding-top', top + 'px', 'important');
}

/* The mail's tree in the wrapper's shadow root, its styles first; gives the copier of its body. */
function startMailCopy(host, wrap, clean, waiting) {
  const mail = wrap.attachShadow({ mode: 'open' });
  mail.appendChild(h('style', null, MAIL_BASE_CSS));
  for (const text of clean.styles) mail.appendChild(h('style', null, text));
  bodyLook(clean.body, wrap);
  // The copy goes into an element, not into the shadow root itself: WebKitGTK styles the whole
  // tree again for every node added to a shadow root. Its inline rules outrank the mail's.
  // Its text takes the spacing the mail's body gives (DRAWN) as all its elements do.
  const box = mail.appendChild(h('div', { style: 'all: unset !important; display: block !important; ' + DRAWN_CSS.replace(/;|$/g, ' !important;') }));
  if (clean.styles.concat(DOM.getAttribute(clean.body, 'style') || '').some((text) => text.includes('--ormel-'))) drawAtSize(box);
  fitOnResize(host, wrap);
  return cleanCopier(clean.body, box, clean, waiting);
}

/* The mail's body lends the wrapper its style, and its colours (bgcolor, text) where its style
   names none, as a body's attributes do: the mail's own rules cannot reach the wrapper. A size
   of its own is the mail's; without one its text keeps the host's. */
function bodyLook(body, wrap) {
  const style = DOM.getAttribute(body, 'style');
  if (style !== null) wrap.setAttribute('style', style);
  for (const [name, property] of [['bgcolor', 'background-color'], ['text', 'color']]) {
    const colour = legacyColour(DOM.getAttribute(body, name));
    if (colour && !wrap.style.getPropertyValue(property)) wrap.style.setProperty(property, colour);
  }
}

/* A colour attribute of HTML's own (bgcolor, text) read as browsers read it: a colour's name,
   or hexadecimal digits however written ("ffffff", "#fff", "f2efe8"), in three parts, any other
   character a zero. Null where the attribute names no colour. */
function legacyColour(value) {
  if (value === null || value === undefined || value === '') return null;
  let text = String(value).trim();
  if (/^transparent$/i.test(text)) return null;
  if (/^[a-z]+$/i.test(text) && !/^currentcolor$/i.test(text) && CSS.supports('color', text)) return text.toLowerCase();
  if (/^#[0-9a-f]{3}$/i.test(text)) return text.toLowerCase();
  text = Array.from(text).map((c) => (c.codePointAt(0) > 0xffff ? '00' : c)).join('').slice(0, 128);
  if (text[0] === '#') text = text.slice(1);
  text = text.replace(/[^0-9a-f]/gi, '0');
  while (!text.length || text.length % 3) text += '0';
  let parts = [0, 1, 2].map((i) => text.slice(i * text.length / 3, (i + 1) * text.length / 3));
  if (parts[0].length > 8) parts = parts.map((p) => p.slice(p.length - 8));
  while (parts[0].length > 2 && parts.every((p) => p[0] === '0')) parts = parts.map((p) => p.slice(1));
  return '#' + parts.map((p) => p.slice(0, 2).padStart(2, '0')).join('').toLowerCase();
}

/* A mail wider than the pane (a newsletter of fixed width) is never scaled down: its text
   stays at the size the user chose. Its fixed widths give way instead (tables, cells, blocks
   and pictures narrowed to the pane, a fixed table laid out anew), outranking the mail's own
   rules; what still cannot give way (a long line kept whole, a wide picture of a table's cell)
   scrolls sideways, by the arrow keys too. Words stay whole while a line can break between
   them, so a table narrows only to its longest words. Measured from the innermost table out,
   one still wider than the pane breaks the words of a cell that is so by itself (a heading's
   word wider than the pane, which no sideways scroll would show whole on one line), and
   otherwise scrolls sideways on its own, in its cell's room (an order's six columns at the
   largest text), the text around it keeping the pane's width. Mails that fit are left as they
   are; on paper the mail has the widths its sender gave it. */
const SIDEWAYS_MARK = 'data-ormel-sideways';
const BREAK_MARK = 'data-ormel-break';
const GIVE_WAY_CSS = '@media screen {\n' + [
  '* { max-width: 100% !important; min-width: 0 !important; box-sizing: border-box !important; }',
  // A table's or a cell's width holds the table at least that wide, even inside a narrower
  // cell: they take the room there is (a table of the whole width keeps it).
  'table { table-layout: auto !important; width: auto !important; }',
  'table[width$="%"] { width: 100% !important; }',
  'td, th, col { width: auto !important; }',
  'img, video { height: auto !important; }',
  // A box around the table's grid, which asks no room of the cell around it, with a scroll bar
  // that is always there to say that the table goes on.
  `table[${SIDEWAYS_MARK}] { display: block !important; float: none !important; width: auto !important;
    contain: inline-size !important; overflow-x: auto !important; }`,
  `table[${SIDEWAYS_MARK}]::-webkit-scrollbar { height: 12px; }`,
  `table[${SIDEWAYS_MARK}]::-webkit-scrollbar-track { background: #ece6dc; border-radius: 6px; }`,
  `table[${SIDEWAYS_MARK}]::-webkit-scrollbar-thumb { background: #8a7f72; border-radius: 6px; }`,
  // The tables inside a cell whose words break keep theirs whole.
  `:where([${BREAK_MARK}] table) { overflow-wrap: break-word !important; }`,
  `[${BREAK_MARK}] { overflow-wrap: anywhere !important; }`,
].join('\n') + '\n}';

/* On paper every column of a table is printed: a block wider than the page is fitted to its
   width, and a table takes the room its columns need up to the page's width (the widths its
   sender gave it would hold it wider than the paper), a cell's words breaking where they must. */
const PRINT_FIT_CSS = '@media print {\n' + [
  '* { max-width: 100% !important; }',
  'table { max-width: 100% !important; width: auto !important; min-width: 0 !important; }',
  'table[width$="%"] { width: 100% !important; }',
  'td, th, col { width: auto !important; min-width: 0 !important; }',
  'td, th { overflow-wrap: break-word !important; white-space: normal !important; }',
  'img, video { height: auto !important; }',
  `table[${SIDEWAYS_MARK}] { display: table !important; overflow: visible !important; contain: none !important; }`,
].join('\n') + '\n}';

/* Rounds of tables measured, from the innermost out. */
const WIDE_TABLE_ROUNDS = 6;

/* A mail of more elements than any newsletter (built to stall the page) is not laid out anew:
   it scrolls sideways where it is wide. */
const GIVE_WAY_MAX_ELEMENTS = 20000;

/* Fresh: measured again as the mail itself is (a new width of the pane). Only once the whole
   mail is in (showMailHtml fits it then): the rules in force while a large mail is copied a
   slice at a time make every slice's layout slower (a 2 MB newsletter took a third longer). */
function fitWidth(host, wrap, fresh) {
  if (!host.isConnected || !wrap.shadowRoot || !(bodyJobs.get(host) || {}).done) return;
  const mail = wrap.shadowRoot;
  if (!Array.from(mail.children).some((el) => el.classList.contains('print-fit'))) {
    mail.appendChild(h('style', { class: 'print-fit' }, PRINT_FIT_CSS));
  }
  sidewaysBar(host);
  let way = Array.from(mail.children).find((el) => el.classList.contains('give-way')) || null;
  if (fresh && way) {
    way.remove();
    way = null;
    wrap.classList.remove('give-way');
    for (const mark of [SIDEWAYS_MARK, BREAK_MARK]) {
      for (const el of mail.querySelectorAll(`[${mark}]`)) el.removeAttribute(mark);
    }
  }
  if (way || host.scrollWidth <= host.clientWidth + 1) return;
  if (mail.querySelectorAll('*').length > GIVE_WAY_MAX_ELEMENTS) return;
  mail.appendChild(h('style', { class: 'give-way' }, GIVE_WAY_CSS));
  // The mail's body lends its style to the wrapper, a fixed width among it.
  wrap.classList.add('give-way');
  for (let round = 0; round < WIDE_TABLE_ROUNDS && host.scrollWidth > host.clientWidth + 1; round++) {
    if (!narrowTables(host, mail)) break;
  }
}

/* One step of narrowing the tables that reach past the pane's right edge: the cells among them
   wider than the pane by themselves break their words; where there are none, the innermost of
   the tables (an outer table reaches as far as its widest inner one) scroll sideways on their
   own. Whether it changed anything. */
function narrowTables(host, mail) {
  const box = host.getBoundingClientRect();
  const scale = box.width / (host.offsetWidth || 1);
  const right = box.left + (host.clientLeft + host.clientWidth) * scale + 1;
  const pane = host.clientWidth * scale + 1;
  const wide = Array.from(mail.querySelectorAll('table'))
    .filter((table) => !table.hasAttribute(SIDEWAYS_MARK) && table.getBoundingClientRect().right > right);
  const cells = wide.flatMap((table) => Array.from(table.rows).flatMap((row) => Array.from(row.cells)))
    .filter((cell) => !cell.hasAttribute(BREAK_MARK) && cell.getBoundingClientRect().width > pane);
  for (const cell of cells) cell.setAttribute(BREAK_MARK, '');
  if (cells.length) return true;
  const outer = new Set();
  for (const table of wide) {
    for (let t = table.parentElement && table.parentElement.closest('table'); t && !outer.has(t); t = t.parentElement && t.parentElement.closest('table')) outer.add(t);
  }
  const inner = wide.filter((table) => !outer.has(table));
  for (const table of inner) table.setAttribute(SIDEWAYS_MARK, '');
  return inner.length > 0;
}

/* A part of the mail that scrolls sideways (a wide table, or the whole mail) has its scroll bar
   under its end, which may lie screens further down. While such a part is in sight and its
   own bar is not, a bar at the foot of the pane stands in for it: it moves the part, and
   follows it when the part is moved otherwise. */
function sidewaysBar(host) {
  const pane = host.closest('#main-pane');
  const next = host.nextElementSibling;
  if (!pane || (next && next.classList.contains('sideways-bar'))) {
    if (next) placeSidewaysBar(host, next);
    return;
  }
  const inner = h('div');
  const bar = h('div', { class: 'sideways-bar', 'aria-hidden': 'true' }, inner);
  bar.hidden = true;
  host.after(bar);
  let following = false;
  const move = (target) => {
    const room = target.scrollWidth - target.clientWidth;
    const barRoom = bar.scrollWidth - bar.clientWidth;
    return { room, barRoom };
  };
  bar.addEventListener('scroll', () => {
    const target = sidewaysTargets.get(bar);
    if (!target || following) {
      following = false;
      return;
    }
    const { room, barRoom } = move(target);
    if (barRoom > 0) target.scrollLeft = Math.round(bar.scrollLeft / barRoom * room);
  });
  const follow = (e) => {
    const target = sidewaysTargets.get(bar);
    if (!target || e.target !== target) return;
    const { room, barRoom } = move(target);
    const want = room > 0 ? Math.round(target.scrollLeft / room * barRoom) : 0;
    if (bar.scrollLeft !== want) {
      following = true;
      bar.scrollLeft = want;
    }
  };
  host.addEventListener('scroll', follow);
  const wrap = host.shadowRoot && host.shadowRoot.querySelector('.wrap');
  if (wrap && wrap.shadowRoot) wrap.shadowRoot.addEventListener('scroll', follow, true);
  let asked = false;
  const again = () => {
    if (!bar.isConnected) {
      pane.removeEventListener('scroll', again);
      window.removeEventListener('resize', again);
      return;
    }
    if (asked) return;
    asked = true;
    requestAnimationFrame(() => {
      asked = false;
      placeSidewaysBar(host, bar);
    });
  };
  pane.addEventListener('scroll', again, { passive: true });
  window.addEventListener('resize', again);
  placeSidewaysBar(host, bar);
}

/* The part each stand-in bar moves now. */
const sidewaysTargets = new WeakMap();

function placeSidewaysBar(host, bar) {
  const pane = host.closest('#main-pane');
  if (!pane || !host.isConnected) return;
  const wrap = host.shadowRoot && host.shadowRoot.querySelector('.wrap');
  const tables = wrap && wrap.shadowRoot ? Array.from(wrap.shadowRoot.querySelectorAll(`table[${SIDEWAYS_MARK}]`)) : [];
  const parts = tables.concat([host]).filter((el) => el.scrollWidth > el.clientWidth + 1);
  const view = pane.getBoundingClientRect();
  const foot = view.bottom;
  // The part that reaches past the foot of what shows, with a good piece of it in sight.
  const target = parts.find((el) => {
    const r = el.getBoundingClientRect();
    return r.top < foot - 48 && r.bottom > foot + 1;
  }) || null;
  sidewaysTargets.set(bar, target);
  bar.hidden = !target;
  if (!target) return;
  const r = target.getBoundingClientRect();
  // Where the bar starts without a margin (the reader's padding before it).
  bar.style.marginLeft = '0px';
  const from = bar.getBoundingClientRect().left;
  const left = Math.max(r.left, view.left, from);
  bar.style.marginLeft = (left - from) + 'px';
  bar.style.width = Math.max(0, Math.min(r.right, view.right) - left) + 'px';
  bar.firstElementChild.style.width = (bar.clientWidth * target.scrollWidth / Math.max(1, target.clientWidth)) + 'px';
  const room = target.scrollWidth - target.clientWidth;
  const barRoom = bar.scrollWidth - bar.clientWidth;
  bar.scrollLeft = room > 0 ? Math.round(target.scrollLeft / room * barRoom) : 0;
}

/* The arrow keys on the mail's text scroll it sideways; where the mail fits and only its wide
   tables scroll, they scroll those. */
const SIDEWAYS_STEP = 40;

function scrollTablesSideways(host, event) {
  if (event.composedPath()[0] !== host || (event.key !== 'ArrowLeft' && event.key !== 'ArrowRight')) return;
  if (event.altKey || event.ctrlKey || event.metaKey || event.shiftKey || host.scrollWidth > host.clientWidth + 1) return;
  const wrap = host.shadowRoot && host.shadowRoot.querySelector('.wrap');
  const tables = wrap && wrap.shadowRoot ? Array.from(wrap.shadowRoot.querySelectorAll(`table[${SIDEWAYS_MARK}]`)) : [];
  if (!tables.length) return;
  event.preventDefault();
  for (const table of tables) table.scrollLeft += event.key === 'ArrowRight' ? SIDEWAYS_STEP : -SIDEWAYS_STEP;
}

/* Again when the pane's width changes, and when a picture arrives (its width comes with it). */
function fitOnResize(host, wrap) {
  let width = -1;
  const watch = new ResizeObserver(() => {
    if (!host.isConnected) {
      watch.disconnect();
      return;
    }
    if (host.clientWidth === width) return;
    width = host.clientWidth;
    // Changed in the next frame: a change of size within the observer's call is an error.
    requestAnimationFrame(() => {
      fitWidth(host, wrap, true);
      const job = bodyJobs.get(host) || {};
      if (job.bounded && job.reach) keepInReach(wrap);
    });
  });
  watch.observe(host);
  // At most once a frame: a mail of thousands of pictures loads them one by one.
  let asked = false;
  if (wrap.shadowRoot) {
    wrap.shadowRoot.addEventListener('load', () => {
      if (asked) return;
      asked = true;
      requestAnimationFrame(() => {
        asked = false;
        fitWidth(host, wrap, false);
      });
    }, true);
  }
}

/* Plain text, in blocks of whole lines added a slice per task: one block of megabytes is one
   long layout. */
function showPlainText(host, wrap, job, whole) {
  const text = boundMarks(whole, { marks: MAX_MAIL_MARKS });
  const boundWords = wordBounder();
  let at = 0;
  const run = () => {
    if (!current(host, job)) return;
    // Text is cheap to copy and dear to lay out: the slice is a size, not a time.
    let end = at + PLAIN_PIECE < text.length ? text.indexOf('\n', at + PLAIN_PIECE) + 1 : 0;
    if (end <= 0) end = text.length;
    const plain = h('div', { class: 'plain' });
    linkifyInto(plain, text.slice(at, end), boundWords);
    wrap.appendChild(plain);
    at = end;
    // A frame between the blocks: WebKitGTK draws nothing while short tasks follow each other.
    if (at < text.length) requestAnimationFrame(() => setTimeout(run, 0));
    else job.done = true;
  };
  run();
}

/* A body whose HTML could not be cleaned shows as text: its text part, or the HTML's text. */
function showAsText(host, view) {
  const job = {};
  bodyJobs.set(host, job);
  host.classList.remove('html-mail');
  const wrap = h('div', { class: 'wrap' });
  host.shadowRoot.replaceChildren(h('style', null, BODY_BASE_CSS), wrap);
  showPlainText(host, wrap, job, String(view.text || '').trim() ? view.text : htmlText(view.html));
}

function htmlText(html) {
  let text;
  try {
    const doc = new DOMParser().parseFromString(boundMailCss(String(html)), 'text/html');
    for (const el of Array.from(DOM.byTag(doc, '*'))) {
      const name = DOM.localName(el).toLowerCase();
      if (DROPPED.has(name) || isMailStyle(el, name)) DOM.remove(el);
    }
    text = DOM.textContent(DOM.body(doc));
  } catch (e) {
    text = tagsOut(String(html));
  }
  return String(text || '').replace(/[^\S\n]+/g, ' ').replace(/ *\n[\s]*/g, '\n').trim();
}

/* HTML's text without its tags, scripts and styles, when no parser could read it: a scan (a
   pattern that searches on for every unclosed "<" would be quadratic). */
function tagsOut(html) {
  const out = [];
  const lower = html.toLowerCase().length === html.length ? html.toLowerCase() : html;
  let i = 0;
  while (i < html.length) {
    const lt = html.indexOf('<', i);
    if (lt < 0) {
      out.push(html.slice(i));
      break;
    }
    out.push(html.slice(i, lt));
    const raw = /^<(script|style)\b/i.exec(html.slice(lt, lt + 8));
    if (raw) {
      const close = lower.indexOf('</' + raw[1].toLowerCase(), lt);
      if (close < 0) break;
      i = html.indexOf('>', close);
      i = i < 0 ? html.length : i + 1;
    } else {
      const gt = html.indexOf('>', lt);
      if (gt < 0) {
        out.push(html.slice(lt));
        break;
      }
      i = gt + 1;
    }
    out.push(' ');
  }
  return out.join('');
}

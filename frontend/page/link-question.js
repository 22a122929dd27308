// Opening a link: whether the click was on it, the lines it reads, and the question asked
// before a link whose text names another site than the one it opens.

/* Whether a click at point (the window's pixels) was on what a link draws: on a seen character of
   it (a little around it, for the reader's hand), or on a face of one colour that the link (or an
   element in it) paints there (its background, where its background-clip lets it be drawn),
   which hides whatever is under it: a button. */
function onLink(items, view, point, link, look) {
  const s = view.scale;
  for (const it of items) {
    if (!it.text || !it.seen) continue;
    const grow = 0.15 * it.r.height;
    if (point.x >= (it.r.left - grow) * s && point.x <= (it.r.right + grow) * s && point.y >= (it.r.top - grow) * s && point.y <= (it.r.bottom + grow) * s) return true;
  }
  const { top, under } = view.stackAt(point.x, point.y);
  for (const e of top ? [top, ...under] : []) {
    if (!link.contains(e)) return false;
    const cs = look.style(e);
    if (cs.backgroundImage !== 'none' || colourAlpha(cs.backgroundColor) < 0.95) continue;
    // How far in from each side of a box the background begins (the window's pixels).
    const inset = (side) => view.zoom * (/^(padding|content)/.test(cs.backgroundClip) ? parseFloat(cs['border' + side + 'Width']) || 0 : 0) +
      view.zoom * (/^content/.test(cs.backgroundClip) ? parseFloat(cs['padding' + side]) || 0 : 0);
    if (look.rectsOf(e).some((r) => point.x >= r.left * s + inset('Left') && point.x <= r.right * s - inset('Right') &&
      point.y >= r.top * s + inset('Top') && point.y <= r.bottom * s - inset('Bottom'))) return true;
  }
  return false;
}

/* Characters placed on the screen ({ c, r: rectangle, i: place in the source }) in lines: a
   character belongs to a line when it shares most of its height; a line's characters go left
   to right. */
function linesOf(items) {
  const mid = (r) => r.top + r.bottom;
  const sorted = items.slice().sort((a, b) => mid(a.r) - mid(b.r) || a.r.left - b.r.left || a.i - b.i);
  const lines = [];
  let line = null;
  for (const it of sorted) {
    const overlap = line ? Math.min(it.r.bottom, line.bottom) - Math.max(it.r.top, line.top) : 0;
    if (line && overlap > 0.5 * Math.min(it.r.height, line.bottom - line.top)) {
      line.items.push(it);
      line.top = Math.min(line.top, it.r.top);
      line.bottom = Math.max(line.bottom, it.r.bottom);
    } else {
      line = { top: it.r.top, bottom: it.r.bottom, items: [it] };
      lines.push(line);
    }
  }
  for (const l of lines) l.items.sort((a, b) => a.r.left - b.r.left || a.i - b.i);
  return lines;
}

/* Letters closer than this share of their height read as touching: a space is about a
   quarter of a letter's height wide. */
const TOUCHING = 0.1;

/* Characters placed on the screen as lines of text (linesOf), without a space that letters are
   drawn over (drawnOver); two lines join without a break when the last character of one and
   the first of the next are neighbours in the source and neither is a space (a long word
   wrapped). */
function readLines(items) {
  let text = '';
  let last = null;
  for (const l of linesOf(items)) {
    const first = l.items[0];
    if (last && !(Math.abs(last.i - first.i) === 1 && /\S/.test(last.c) && /\S/.test(first.c))) text += '\n';
    text += l.items.filter((it, k) => !drawnOver(l.items, k)).map((it) => it.c).join('');
    last = l.items[l.items.length - 1];
  }
  return text;
}

/* Whether the white space at k of a line's characters is drawn over: the letters on either side
   of it touch (or overlap), so the reader sees one word. */
function drawnOver(items, k) {
  if (/\S/.test(items[k].c)) return false;
  let a = k - 1;
  while (a >= 0 && /\s/.test(items[a].c)) a--;
  let b = k + 1;
  while (b < items.length && /\s/.test(items[b].c)) b++;
  if (a < 0 || b >= items.length) return false;
  const gap = items[b].r.left - items[a].r.right;
  return gap < TOUCHING * Math.min(items[a].r.height, items[b].r.height);
}

/* A web link opens after the check: when a word of any reading of its text (a text, or a list
   of readings: linkReadings) names a site other than the one it leads to and the sites that
   one is a subdomain of, the question comes first, naming the first such site written whole
   (siteIn), else the first such site. A link whose drawn text was too long to read ({ unread })
   always asks, naming the start of that text when no reading names another site; one that
   draws anything but plain text ({ unclear }) asks, naming the site it leads to, as does one
   clicked beside what it draws ({ beside }). A link whose address the page cannot read (linkHost
   names no site) cannot be judged: it always asks, naming the address as written. */
function openLink(href, text) {
  const real = linkHost(href);
  let unread = null;
  let unclear = false;
  let beside = false;
  let part = null;
  for (const reading of Array.isArray(text) ? text : [text]) {
    if (reading && typeof reading === 'object' && !('shown' in reading)) {
      if ('unread' in reading) unread = reading.unread;
      else if (reading.beside) beside = true;
      else unclear = true;
      continue;
    }
    const odd = siteClaims(reading, real).filter((c) => !real || (c.host !== real && !real.endsWith('.' + c.host)));
    const whole = odd.find((c) => c.whole);
    if (whole) {
      confirmOddLink(href, whole.host, real || writtenHref(href));
      return;
    }
    if (odd.length && part === null) part = odd[0].host;
  }
  if (part !== null) confirmOddLink(href, part, real || writtenHref(href));
  else if (!real) confirmOddLink(href, null, writtenHref(href), 'address');
  else if (unread !== null || unclear || beside) confirmOddLink(href, unread, real, beside && unread === null && !unclear ? 'beside' : '');
  else goToLink(href, real);
}

/* A link's address as the mail writes it, for the question: trimmed, its start when it is long,
   without the invisible characters that would draw it in another order (BLANK_RE) and with
   control characters as spaces. */
function writtenHref(href) {
  const text = String(href).replace(BLANK_RE, '').replace(/\p{Cc}/gu, ' ').trim();
  return text.length > 120 ? text.slice(0, 120) + '…' : text;
}

/* The address a link opens: the page's own reading of it (its serialisation), so the browser is
   given what the check read, whatever another parser would make of the text as written; the
   text as written when the page cannot read it (the back end then refuses it too). */
function parsedHref(href) {
  try {
    return new URL(String(href).trim()).href;
  } catch (e) {
    return String(href).trim();
  }
}

function goToLink(href, real) {
  toast(real ? 'Öppnar ' + real + ' i webbläsaren…' : 'Öppnar länken i webbläsaren…', { kind: 'info', ms: 3500 });
  call('open_url', { url: parsedHref(href) }).catch((e) => errorToast(e, { kind: 'error' }));
}

/* The question before a link opens: what the mail claims (claimed) against where the link
   leads (real); claimed null: the check could not read all the link draws, or why it could not
   judge the link: 'beside', the reader clicked beside its text; 'address', the page cannot read
   the link's address (real is then the address as written). */
function confirmOddLink(href, claimed, real, why = '') {
  closePopMenu();
  const site = h('strong', { class: 'odd-site' }, real);
  const box = openModal({ role: 'alertdialog', 'aria-label': 'Kontrollera länken' },
    h('h2', null, 'Kontrollera länken först'),
    claimed !== null ? h('p', null, 'I mejlet står det ', h('strong', null, claimed), ', men länken leder egentligen till ', site, '.')
      : why === 'beside' ? h('p', null, 'Du klickade bredvid länkens text, så Ormel kan inte veta vad du läste. Länken leder till ', site, '.')
        : why === 'address' ? h('p', null, 'Ormel kan inte läsa adressen som länken leder till: ', site, '.')
          : h('p', null, 'Ormel kan inte läsa allt som länken visar i mejlet, till exempel en bild eller text som knappt syns. ' +
            'Länken leder till ', site, '.'),
    h('p', null, claimed === null
      ? 'Öppna bara länken om det är den webbplats du väntar dig och du är helt säker på att mejlet är äkta.'
      : 'Bedragare gör ofta så för att lura till sig lösenord och kortuppgifter. ' +
        'Öppna bara länken om du är helt säker på att mejlet är äkta.'),
    h('div', { class: 'actions' },
      btn('Öppna ändå', null, () => {
        closeModal();
        goToLink(href, linkHost(href));
      }),
      btn('Öppna inte', null, () => closeModal(), 'primary')));
  $('.actions .primary', box).focus();
}

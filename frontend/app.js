/* Ormel: the whole user interface. Plain script, no framework, no modules.
 *
 * The window's shell injects its script interface at document start as one frozen global:
 *
 *   window.ormelShell = Object.freeze({
 *     version: "1.0.18",                  // the running application version, a string
 *     invoke(name, args) -> Promise,      // resolves with the command's parsed JSON result
 *                                         // (null for none); rejects with the command's error
 *                                         // value: {kind, message}, or a plain string when the
 *                                         // shell itself refused the call
 *     listen(name, handler) -> Promise,   // settles once the handler is registered, holding a
 *                                         // function that removes it; the handler is called
 *                                         // with {event: name, payload: <parsed JSON>}
 *   })
 *
 * The page uses nothing else of the shell. Every text that comes from a mail, an account, the
 * back end or the user goes into the page as text, never as markup.
 */
'use strict';

/* ====================================================================================
 * State and shared constants
 * ==================================================================================== */

const S = {
  accounts: [],
  account: null,
  folder: 'inbox',
  messages: [],
  searchQ: '',
  searchResults: null,
  searchingServer: false,
  selectedUid: null,
  view: null,
  mode: 'empty',
  info: '',
  compose: null,
  online: true,
  network: true,
  outbox: [],
  counts: {},
  userFolders: [],
  folderCounts: {},
  listLoading: false,
  syncing: false,
  lastSync: null,
  loadingMore: false,
  noMore: new Set(),
  sendToasts: new Map(),
  authProblems: new Set(),
  settingsFocus: null,
};

const FOLDERS = [
  { id: 'inbox', label: 'Inkorg', icon: 'inbox' },
  { id: 'drafts', label: 'Utkast', icon: 'draft' },
  { id: 'sent', label: 'Skickat', icon: 'send' },
  { id: 'trash', label: 'Papperskorg', icon: 'trash' },
  { id: 'spam', label: 'Skräppost', icon: 'spam' },
];

const FONT_STEPS = [0.85, 1, 1.12, 1.25, 1.38, 1.5];
const FONT_KEY = 'ormel.font';
const ACCOUNT_KEY = 'ormel.account';
const COMPOSE_KEY = 'ormel.compose';

const MONTHS = ['jan', 'feb', 'mars', 'apr', 'maj', 'juni', 'juli', 'aug', 'sep', 'okt', 'nov', 'dec'];

const TOASTS_MAX = 3;
const TOAST_MS = 5000;
const FOCUS_REFRESH_MS = 10000;
const OUTBOX_REDRAW_MS = 2000;
const LOAD_MORE_PX = 300;
const LOAD_MORE_MIN = 50;
const NETWORK_CHECK_MS = 10000;

/* What the page says while the mail server cannot be reached: the computer's own network is
   down (S.network false), or it is up and the server does not answer. */
const OFFLINE_TEXTS = {
  banner: [['Det går inte att nå e-postservern just nu.', 'Du kan läsa mejl som redan har hämtats.',
    'Mejl du skickar skickas automatiskt när servern går att nå igen.'],
  ['Ingen internetanslutning just nu.', 'Du kan läsa mejl som redan har hämtats.',
    'Mejl du skickar skickas automatiskt när internet fungerar igen.']],
  back: ['E-postservern går att nå igen.', 'Internetanslutningen fungerar igen.'],
  sendWaits: ['Det går inte att nå e-postservern just nu. Mejlet skickas automatiskt när servern går att nå igen.',
    'Ingen internetanslutning just nu. Mejlet skickas automatiskt när internet fungerar igen.'],
  rowTitle: ['Väntar på e-postservern: ', 'Väntar på internet: '],
  rowText: ['Skickas automatiskt när servern går att nå igen.', 'Skickas automatiskt när anslutningen fungerar.'],
  action: ['Det går inte att nå e-postservern just nu. Försök igen om en stund.',
    'Ingen internetanslutning just nu. Kontrollera att datorn är ansluten till internet.'],
};

function offlineText(kind) {
  return OFFLINE_TEXTS[kind][S.network ? 0 : 1];
}

const TEXT_INPUT_TYPES = ['text', 'search', 'email', 'password', 'url', 'tel', 'number'];

/* Icons: line drawings on a 24 × 24 grid. A string is a path, an array [cx, cy, r] a circle. */
const ICONS = {
  plus: ['M12 5v14', 'M5 12h14'],
  key: [[8, 15, 4], 'M11 12l9-9', 'M17 6l3 3', 'M14.5 8.5l2 2'],
  inbox: ['M3 13l3-8h12l3 8v6H3z', 'M3 13h5l1.5 3h5l1.5-3h5'],
  draft: ['M4 20h16', 'M14.5 4.5l3 3L9 16H6v-3z'],
  send: ['M21 3L10 14', 'M21 3l-7 18-4-7-7-4z'],
  trash: ['M4 7h16', 'M9 7V4h6v3', 'M6 7l1 13h10l1-13', 'M10 11v6', 'M14 11v6'],
  spam: [[12, 12, 9], 'M5.6 5.6l12.8 12.8'],
  pen: ['M15 4l5 5L9 20H4v-5z', 'M13 6l5 5'],
  reply: ['M9 14L4 9l5-5', 'M4 9h10a6 6 0 0 1 6 6v4'],
  replyAll: ['M8 14L3 9l5-5', 'M13 14L8 9l5-5', 'M8 9h7a6 6 0 0 1 6 6v4'],
  forward: ['M15 14l5-5-5-5', 'M20 9H10a6 6 0 0 0-6 6v4'],
  print: ['M7 9V3h10v6', 'M7 17H4v-7a1 1 0 0 1 1-1h14a1 1 0 0 1 1 1v7h-3', 'M7 14h10v7H7z'],
  back: ['M15 18l-6-6 6-6'],
  restore: ['M3 12a9 9 0 1 0 3-6.7', 'M3 4v5h5'],
  refresh: ['M21 12a9 9 0 1 1-3-6.7', 'M21 4v5h-5'],
  clip: ['M21 11l-8.5 8.5a5 5 0 0 1-7-7L14 4a3.5 3.5 0 0 1 5 5l-8.5 8.5a2 2 0 0 1-3-3L15 7'],
  file: ['M14 3H6v18h12V7z', 'M14 3v4h4'],
  open: ['M14 4h6v6', 'M20 4l-9 9', 'M18 14v6H4V6h6'],
  save: ['M12 4v11', 'M7 10l5 5 5-5', 'M4 20h16'],
  mail: ['M3 5h18v14H3z', 'M3 6l9 7 9-7'],
  check: ['M5 12l5 5L20 7'],
  folder: ['M3 6a1 1 0 0 1 1-1h5l2 2h9a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1z'],
  move: ['M3 6a1 1 0 0 1 1-1h5l2 2h9a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1z', 'M9 13h7', 'M13 10l3 3-3 3'],
  copy: ['M9 9h11v11H9z', 'M5 15H4V4h11v1'],
};

let lastFocusRefresh = 0;

/* ====================================================================================
 * Element builders
 * ==================================================================================== */

function $(selector, root) {
  return (root || document).querySelector(selector);
}

function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs || {})) {
    if (value === null || value === undefined || value === false) continue;
    if (name === 'class') el.className = value;
    else if (name.startsWith('on')) el.addEventListener(name.slice(2), value);
    else if (name === 'value') el.value = value;
    else el.setAttribute(name, value === true ? '' : String(value));
  }
  appendChildren(el, children);
  return el;
}

function appendChildren(el, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) appendChildren(el, child);
    else if (child instanceof Node) el.appendChild(child);
    else el.appendChild(document.createTextNode(String(child)));
  }
}

const SVG_NS = 'http://www.w3.org/2000/svg';

function iconEl(name) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  const attrs = {
    viewBox: '0 0 24 24', fill: 'none', stroke: 'currentColor', 'stroke-width': '2',
    'stroke-linecap': 'round', 'stroke-linejoin': 'round', 'aria-hidden': 'true', focusable: 'false',
  };
  for (const [k, v] of Object.entries(attrs)) svg.setAttribute(k, v);
  for (const s of ICONS[name] || []) {
    const shape = document.createElementNS(SVG_NS, Array.isArray(s) ? 'circle' : 'path');
    if (Array.isArray(s)) {
      shape.setAttribute('cx', String(s[0]));
      shape.setAttribute('cy', String(s[1]));
      shape.setAttribute('r', String(s[2]));
    } else {
      shape.setAttribute('d', s);
    }
    svg.appendChild(shape);
  }
  return svg;
}

function btn(label, iconName, onClick, extra) {
  return h('button', { class: 'btn' + (extra ? ' ' + extra : ''), type: 'button', onclick: onClick },
    iconName ? iconEl(iconName) : null, h('span', null, label));
}

function spinner(big) {
  return h('span', { class: big ? 'spinner big' : 'spinner', 'aria-hidden': 'true' });
}

let fieldSeq = 0;

/* A labelled field: the label names the input (or the first input inside a row). */
function field(label, input, extra) {
  const target = input.matches('input, textarea, select') ? input : input.querySelector('input, textarea, select');
  let labelEl;
  if (target) {
    if (!target.id) target.id = 'field-' + ++fieldSeq;
    labelEl = h('label', { for: target.id }, label);
  } else {
    labelEl = h('label', null, label);
  }
  return h('div', { class: 'field' }, labelEl, input, extra || null);
}

/* ====================================================================================
 * Commands, errors, busy buttons
 * ==================================================================================== */

function call(command, args) {
  return window.ormelShell.invoke(command, args || {});
}

function errMsg(e) {
  // The back end cannot tell a missing network from a silent server: the computer's own
  // network says which it is, as for the banner.
  if (e && typeof e === 'object' && e.kind === 'offline') return offlineText('action');
  if (e && typeof e === 'object' && typeof e.message === 'string' && e.message !== '') return e.message;
  if (typeof e === 'string') return e;
  return 'Något gick fel. Försök igen.';
}

/* An error as a red toast; for a server out of reach, once the network has been asked. */
function errorToast(e, opts) {
  if (errKind(e) !== 'offline') return toast(errMsg(e), opts);
  checkNetwork().then(() => toast(errMsg(e), opts));
  return undefined;
}

function errKind(e) {
  if (e && typeof e === 'object') return e.kind;
  return 'other';
}

async function busy(button, label, work) {
  if (!button) return work();
  if (button.classList.contains('busy')) return undefined;
  const saved = Array.from(button.childNodes);
  button.classList.add('busy');
  button.disabled = true;
  button.replaceChildren(spinner(), h('span', null, label));
  try {
    return await work();
  } finally {
    if (button.isConnected) {
      button.classList.remove('busy');
      button.disabled = false;
      button.replaceChildren(...saved);
    }
  }
}

/* ====================================================================================
 * Toasts
 * ==================================================================================== */

let toastSeq = 0;

/* The toasts lie over the foot of the list and the mail (style.css): coming and going they move
   nothing but toasts. The newest comes on top, so a toast that comes moves none that are shown;
   one that leaves lets those above it down, but not while a held toast or the one with the
   pointer stands above it (its room stays empty, vacate). A toast's time stands still while it
   has the focus or the pointer, an undo's on the back end with it (`hold`); one that goes with
   the focus gives it back to where it came from (giveFocusBack). Besides kind, ms, undo, keep,
   progress and spinner, the options take `hold`(seconds), which asks the back end to keep the
   undo's time that long from now, and `done`(handle), called instead of closing when the time
   has run out (a time that runs on after "×"). */
function toast(text, opts) {
  const o = Object.assign({}, opts);
  const area = $('#toasts');
  // The oldest leaves, but never one kept for its whole undo window (the send toast), nor one
  // the user is at.
  for (let shown = toastsShown(area); shown.length >= TOASTS_MAX; shown = toastsShown(area)) {
    const byAge = shown.sort((a, b) => a.dataset.seq - b.dataset.seq);
    vacate(byAge.find((t) => !t.classList.contains('kept') && !userAt(t)) || byAge[0]);
  }

  const textEl = h('span', { class: 'text' }, text);
  const el = h('div', { class: 'toast ' + (o.kind || 'info'), role: 'status', 'data-seq': ++toastSeq });
  let time = null;
  // While the time stands still, the back end's time of an undo is held, and asked again.
  let holding = null;
  const release = () => {
    if (!holding) return;
    clearInterval(holding);
    holding = null;
    if (o.hold && time) o.hold(Math.ceil(time.left() / 1000) + 1);
  };
  const stopTime = (letRun) => {
    if (letRun) release();
    if (holding) clearInterval(holding);
    holding = null;
    if (time) time.stop();
    time = null;
  };
  // The time stands still while the user is at the toast, and runs on when the user is not.
  const standOrGo = () => {
    if (!time) return;
    const still = !handle.closed && el.isConnected && userAt(el);
    if (still === time.standing()) return;
    const bar = $(':scope > .progress', el);
    if (bar) bar.style.animationPlayState = still ? 'paused' : 'running';
    if (!still) {
      time.go();
      release();
      return;
    }
    time.stand();
    if (o.hold) {
      const hold = o.hold;
      hold(UNDO_HOLD_S);
      holding = setInterval(() => hold(UNDO_HOLD_S), UNDO_HOLD_RENEW_MS);
    }
  };
  const startTime = (ms) => {
    time = toastTime(ms, () => {
      time = null;
      if (o.done) o.done(handle);
      else handle.close();
    });
    standOrGo();
  };
  const handle = {
    el,
    closed: false,
    close() {
      if (handle.closed) return;
      handle.closed = true;
      // A time the caller follows on (the send's undo window) runs on without the toast.
      if (time && o.done) standOrGo();
      else stopTime(true);
      vacate(el);
      letGo(el);
    },
    update(newText, newOpts) {
      const u = newOpts || {};
      // Below a toast that must stay where it is it may not grow smaller.
      if (el.isConnected && mustStay(el)) el.style.minHeight = el.offsetHeight + 'px';
      textEl.textContent = newText;
      const held = el.classList.contains('held');
      const keep = ['pointed', 'focused'].filter((c) => el.classList.contains(c));
      el.className = ['toast', u.kind || 'info', ...keep].join(' ');
      for (const part of el.querySelectorAll(':scope > .undo, :scope > .progress, :scope > .spinner, :scope > .more')) part.remove();
      if (u.spinner) el.insertBefore(spinner(), el.firstChild);
      stopTime(true);
      o.done = null;
      o.hold = null;
      if (u.ms !== 0) startTime(u.ms === undefined ? TOAST_MS : u.ms);
      if (held) letGo(el);
      if (el.isConnected) foldToast(el);
      askFitToasts();
    },
  };
  el.addEventListener('focusin', () => {
    el.classList.add('focused');
    standOrGo();
  });
  el.addEventListener('focusout', (e) => {
    if (!el.contains(e.relatedTarget)) el.classList.remove('focused');
    standOrGo();
  });
  // Moved onto by the user: one that comes under a pointer at rest is not pointed at.
  const pointed = (e) => {
    if (el.classList.contains('pointed') || (e.type === 'pointermove' && !e.movementX && !e.movementY)) return;
    el.classList.add('pointed');
    standOrGo();
  };
  el.addEventListener('pointermove', pointed);
  el.addEventListener('pointerdown', pointed);
  el.addEventListener('pointerleave', () => {
    el.classList.remove('pointed');
    standOrGo();
    tidyToastRooms();
  });
  // Taken off the strip (by newer ones, say), the user is no longer at it.
  el.addEventListener('toast-gone', () => {
    el.classList.remove('pointed', 'focused');
    standOrGo();
  });

  if (o.spinner) el.appendChild(spinner());
  el.appendChild(textEl);
  const ms = o.ms === undefined ? TOAST_MS : o.ms;
  if (o.undo) {
    const undoBtn = h('button', { class: 'btn undo', type: 'button' }, 'Ångra');
    undoBtn.addEventListener('click', () => {
      o.done = null;
      o.hold = null;
      stopTime(false);
      // Pressed from the keyboard: the focus goes back when the undo is done, also when the
      // busy button let it go meanwhile.
      const fromKeys = el.contains(document.activeElement);
      Promise.resolve(busy(undoBtn, 'Ångrar…', o.undo)).catch(() => {}).finally(() => {
        const lost = !document.activeElement || document.activeElement === document.body;
        if (fromKeys && (lost || el.contains(document.activeElement))) giveFocusBack();
        handle.close();
      });
    });
    el.appendChild(undoBtn);
    if (ms !== 0) el.classList.add('held');
    if (ms !== 0 && o.keep) el.classList.add('kept');
  }
  el.appendChild(h('button', { class: 'close', type: 'button', title: 'Stäng', 'aria-label': 'Stäng', onclick: handle.close }, '×'));
  if (o.progress && ms !== 0) {
    el.appendChild(h('div', { class: 'progress', style: `animation-duration: ${ms}ms` }));
  }
  area.insertBefore(el, area.firstChild);
  // Folded before the task ends, so that a screen reader is told of it once, as it is.
  foldToast(el);
  if (ms !== 0) startTime(ms);
  askFitToasts();
  return handle;
}

/* How long an undo's time is held on the back end at a time while the user is at its toast,
   and how often that is asked again: a page that stops asking lets it fall due soon after. */
const UNDO_HOLD_S = 30;
const UNDO_HOLD_RENEW_MS = 10000;

/* A toast's time: it runs, stands still and runs on with what was left. */
function toastTime(ms, end) {
  let left = ms;
  let since = null;
  let timer = null;
  const t = {
    standing: () => since === null,
    left: () => (since === null ? left : Math.max(0, left - (Date.now() - since))),
    go() {
      if (since !== null) return;
      since = Date.now();
      timer = setTimeout(() => {
        since = null;
        left = 0;
        end();
      }, left);
    },
    stand() {
      if (since === null) return;
      clearTimeout(timer);
      left = t.left();
      since = null;
    },
    stop() {
      t.stand();
      left = 0;
    },
  };
  return t;
}

/* Whether the user is at a toast: it has the focus or the pointer. */
function userAt(el) {
  return el.classList.contains('pointed') || el.classList.contains('focused');
}

/* Where the focus was before it went into the toasts. */
let focusBeforeToasts = null;

function noteFocusIntoToasts(e) {
  const area = $('#toasts');
  if (!e.relatedTarget || !area.contains(e.relatedTarget)) focusBeforeToasts = e.relatedTarget || null;
}

/* A toast with the focus goes: the focus goes back to where it came from when that is still
   there to take it, and else to nothing (never to something a key would open). */
function giveFocusBack() {
  let back = focusBeforeToasts;
  focusBeforeToasts = null;
  // A row of a list drawn anew meanwhile: the same mail's row, else the list's own stop.
  if (back && !back.isConnected && back.classList.contains('msg-row')) {
    back = Array.from(document.querySelectorAll('#list .msg-row')).find((r) => r.dataset.uid === back.dataset.uid)
      || $('#list .msg-row[tabindex="0"]');
  }
  const usable = back && back.isConnected && !back.disabled && !back.closest('[hidden], [inert]') && back.getClientRects().length > 0;
  if (usable) back.focus({ preventScroll: true });
  else if (document.activeElement && $('#toasts').contains(document.activeElement)) document.activeElement.blur();
}

/* The toasts leave the list and the mail their room: they reach no higher than the top of the
   list and the foot of the reading toolbar, and in a window low for its text size take at most
   about a third of it. Else older toasts leave sooner (never the newest, nor one whose "Ångra"
   can be pressed, nor one the user is at). */
const TOASTS_SHARE = 0.3;

/* A toast taller than this share of the window shows its first two lines, and the rest behind
   "Läs mer". */
const TOAST_FOLD_SHARE = 0.2;

function lowWindow() {
  return innerHeight < LOW_PANE_REM * parseFloat(getComputedStyle(document.documentElement).fontSize);
}

/* Measured once a frame: measuring at each toast would lay out the whole page (a large mail
   with it) once for every toast of a burst. */
let fitAsked = false;

function askFitToasts() {
  if (fitAsked) return;
  fitAsked = true;
  requestAnimationFrame(() => {
    fitAsked = false;
    fitToasts();
  });
}

function fitToasts() {
  const area = $('#toasts');
  for (const t of toastsShown(area)) if (t.dataset.fold !== foldKey()) foldToast(t);
  liftToasts(area);
  leaveRoom(area);
  coverPanes(area);
}

/* The window's width and the text size a toast's fold was measured for. */
function foldKey() {
  return innerWidth + 'x' + innerHeight + '@' + fontIndex();
}

function foldToast(t) {
  t.dataset.fold = foldKey();
  if (t.classList.contains('open')) return;
  t.classList.remove('folded');
  const fold = t.offsetHeight > innerHeight * TOAST_FOLD_SHARE;
  let more = $(':scope > .more', t);
  if (fold && !more) {
    more = h('button', { class: 'btn more', type: 'button', 'aria-expanded': 'false' }, 'Läs mer');
    more.addEventListener('click', () => {
      const open = !t.classList.contains('open');
      t.classList.toggle('open', open);
      t.classList.toggle('folded', !open);
      more.textContent = open ? 'Visa mindre' : 'Läs mer';
      more.setAttribute('aria-expanded', String(open));
      askFitToasts();
    });
    t.insertBefore(more, $(':scope > .undo', t) || $(':scope > .close', t));
  }
  t.classList.toggle('folded', fold);
}

function leaveRoom(area) {
  const over = () => {
    const shown = toastsShown(area);
    if (!shown.length) return false;
    const top = Math.min(...shown.map((t) => t.getBoundingClientRect().top));
    const height = shown.reduce((sum, t) => sum + t.offsetHeight, 0);
    return top < toastsCeiling() || (lowWindow() && height > innerHeight * TOASTS_SHARE);
  };
  while (over()) {
    const byAge = toastsShown(area).sort((a, b) => a.dataset.seq - b.dataset.seq);
    const older = byAge.slice(0, -1).filter((t) => !t.classList.contains('held') && !userAt(t));
    if (!older.length) return;
    vacate(older[0], true);
  }
}

/* How high the toasts may reach: the top of the list, the foot of the reading toolbar. */
function toastsCeiling() {
  let y = 0;
  const list = $('#list');
  if (list.getClientRects().length) y = list.getBoundingClientRect().top;
  const bar = $('#main-pane .toolbar');
  if (bar) y = Math.max(y, bar.getBoundingClientRect().bottom);
  return y;
}

/* The toasts stand above what stays at the foot of the panes under them: the banners under the
   list and the compose view's send buttons. */
function liftToasts(area) {
  const app = $('#app');
  const strip = area.getBoundingClientRect();
  const foot = app.getBoundingClientRect().bottom;
  let lift = 0;
  for (const el of [$('#offline-banner'), $('#auth-banner'), $('#main-pane .compose-actions')]) {
    if (!el || el.hidden || !el.getClientRects().length) continue;
    const r = el.getBoundingClientRect();
    if (r.right > strip.left && r.left < strip.right && r.bottom > r.top) lift = Math.max(lift, foot - r.top);
  }
  lift = Math.round(Math.max(0, Math.min(lift, innerHeight / 2)));
  if (app.style.getPropertyValue('--toasts-lift') !== lift + 'px') app.style.setProperty('--toasts-lift', lift + 'px');
}

/* The part of the list and of the mail the toasts lie over: the panes scroll that far past
   their end (their room), so that what is under a toast can be scrolled out from under it, and
   the focus is kept above it (scroll-padding). A room shrinks no faster than the pane is
   scrolled away from its end, so that nothing in it moves when a toast goes. */
const PANE_COVERS = [['#list', '--list-cover', '--list-room'], ['#main-pane', '--main-cover', '--main-room']];
const paneCover = new Map();

function coverPanes(area) {
  const app = $('#app');
  const toasts = toastsShown(area).map((t) => t.getBoundingClientRect());
  for (const [sel, cover, room] of PANE_COVERS) {
    const pane = $(sel);
    let need = 0;
    if (pane.getClientRects().length) {
      const r = pane.getBoundingClientRect();
      const bar = sel === '#main-pane' ? $('.compose-actions', pane) : null;
      const foot = bar ? bar.getBoundingClientRect().top : r.bottom;
      for (const t of toasts) if (t.left < r.right && t.right > r.left) need = Math.max(need, foot - t.top);
    }
    need = Math.round(Math.max(0, need));
    paneCover.set(sel, need);
    app.style.setProperty(cover, need + 'px');
    fitRoom(pane, room, need);
  }
}

function fitRoom(pane, prop, need) {
  const app = $('#app');
  const had = parseFloat(app.style.getPropertyValue(prop)) || 0;
  let next = need;
  if (need < had) next = Math.max(need, had - Math.max(0, pane.scrollHeight - pane.clientHeight - pane.scrollTop));
  next = Math.round(next);
  if (next !== had) app.style.setProperty(prop, next + 'px');
}

/* A pane scrolled: the room the toasts no longer need goes as far as it is out of sight. */
function shrinkRoom(e) {
  const found = PANE_COVERS.find(([sel]) => $(sel) === e.currentTarget);
  if (found) fitRoom(e.currentTarget, found[2], paneCover.get(found[0]) || 0);
}

/* The lowest point of the main pane that neither the send buttons nor a toast lie over. */
function paneClearBottom(pane) {
  const bar = $('.compose-actions', pane);
  return (bar ? bar.getBoundingClientRect().top : pane.getBoundingClientRect().bottom) - (paneCover.get('#main-pane') || 0);
}

/* A toast with "Ångra" is held while the button can be pressed: toasts that come go above it,
   and one that leaves from below it leaves its room empty until it is let go, so the button
   never moves between a press and its release. The same holds under a toast that has the
   pointer. */
function toastsShown(area) {
  return Array.from(area.children).filter((c) => c.classList.contains('toast'));
}

/* Whether a toast must stay where it is: a held toast, or the one with the pointer, stands
   above it. Where the toasts must make room, only the pointer's. */
function mustStay(el, makingRoom) {
  for (let c = el.previousElementSibling; c; c = c.previousElementSibling) {
    if ((!makingRoom && c.classList.contains('held')) || c.classList.contains('pointed')) return true;
  }
  return false;
}

/* Takes a toast off the strip, its room left when something above it must stay; the focus it
   had goes back. */
function vacate(el, makingRoom) {
  if (!el.isConnected) return;
  if (el.contains(document.activeElement)) giveFocusBack();
  if (mustStay(el, makingRoom)) {
    const room = h('div', { class: 'toast-room', 'aria-hidden': 'true' });
    room.style.height = el.offsetHeight + 'px';
    el.replaceWith(room);
  } else {
    el.remove();
  }
  el.dispatchEvent(new Event('toast-gone'));
  tidyToastRooms();
  askFitToasts();
}

/* The toast is no longer held. */
function letGo(el) {
  el.classList.remove('held', 'kept');
  tidyToastRooms();
}

/* The rooms that nothing above must stay on go. */
function tidyToastRooms() {
  const area = $('#toasts');
  let staying = false;
  let changed = false;
  for (const c of Array.from(area.children)) {
    if (c.classList.contains('toast-room')) {
      if (!staying) {
        c.remove();
        changed = true;
      }
    } else {
      if (!staying) c.style.removeProperty('min-height');
      if (c.classList.contains('held') || c.classList.contains('pointed')) staying = true;
    }
  }
  if (changed) askFitToasts();
}

/* ====================================================================================
 * Formatting
 * ==================================================================================== */

function hhmm(d) {
  return String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
}

function fmtShort(seconds) {
  if (!seconds) return '';
  const d = new Date(seconds * 1000);
  const now = new Date();
  const today = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  if (d.getTime() >= today) return 'Idag ' + hhmm(d);
  if (d.getTime() >= today - 86400000) return 'Igår ' + hhmm(d);
  const day = d.getDate() + ' ' + MONTHS[d.getMonth()];
  if (d.getFullYear() === now.getFullYear()) return day;
  return day + ' ' + d.getFullYear();
}

function fmtLong(seconds) {
  if (!seconds) return '';
  const d = new Date(seconds * 1000);
  const date = d.toLocaleDateString('sv-SE', { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' });
  return date + ' kl. ' + hhmm(d);
}

function fmtSize(bytes) {
  if (bytes < 1024) return bytes + ' byte';
  if (bytes < 1048576) return Math.floor(bytes / 1024 + 0.5) + ' kB';
  return (bytes / 1048576).toFixed(1).replace('.', ',') + ' MB';
}

function fmtAddr(a) {
  const name = a && a.name;
  const addr = (a && a.addr) || '';
  if (!name || name === addr) return addr;
  const shown = /[,;"<>@]/.test(name) ? '"' + name.replace(/"/g, '') + '"' : name;
  return shown + ' <' + addr + '>';
}

function displayName(name, addr) {
  return name || addr || '(okänd)';
}

function currentAccount() {
  return S.accounts.find((a) => a.id === S.account) || null;
}

function isUserFolder(key) {
  return typeof key === 'string' && key.startsWith('u:');
}

function folderLabel(key) {
  const std = FOLDERS.find((f) => f.id === key);
  if (std) return std.label;
  const own = S.userFolders.find((f) => f.key === key);
  return own ? own.label : '';
}

function listKey() {
  return S.account + '|' + S.folder;
}

/* ====================================================================================
 * Text size
 * ==================================================================================== */

function storageGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (e) {
    return null;
  }
}

function storageSet(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch (e) {
    /* a full or refused storage only loses the preference */
  }
}

function storageRemove(key) {
  try {
    window.localStorage.removeItem(key);
  } catch (e) {
    /* nothing to keep */
  }
}

function fontIndex() {
  const raw = storageGet(FONT_KEY);
  const n = parseInt(raw === null ? '1' : raw, 10);
  return Number.isNaN(n) || n < 0 || n > FONT_STEPS.length - 1 ? 1 : n;
}

function applyFont() {
  const index = fontIndex();
  const factor = FONT_STEPS[index];
  const root = document.documentElement;
  root.style.fontSize = 18 * factor + 'px';
  root.style.setProperty('--zoom', String(factor));
  const down = $('#font-down');
  const up = $('#font-up');
  down.disabled = index === 0;
  up.disabled = index === FONT_STEPS.length - 1;
  // A button pressed to its end is disabled, which would drop the focus to nothing: it moves
  // to the other one, so the keyboard stays where the user is.
  if (document.activeElement === up && up.disabled) down.focus();
  if (document.activeElement === down && down.disabled) up.focus();
  fitColumns();
  fitReaderToolbar();
}

/* The compose view wants this many of the text's em in width; a window narrow for its text
   size gives it the list's column while a mail is written (the same widths as the grid's). */
const COMPOSE_MIN_EM = 30;

function fitColumns() {
  const factor = FONT_STEPS[fontIndex()];
  const w = innerWidth;
  const sidebar = Math.min(280 * factor, 0.25 * w);
  const list = Math.max(300, Math.min(0.26 * w * factor, (w - sidebar) * 0.45, 0.4 * w));
  const narrow = w - sidebar - list < COMPOSE_MIN_EM * 18 * factor;
  $('#app').classList.toggle('compose-wide', S.mode === 'compose' && narrow);
  // What the toasts stand above and lie over may have changed with the view.
  askFitToasts();
}

function changeFont(step) {
  const index = Math.min(FONT_STEPS.length - 1, Math.max(0, fontIndex() + step));
  storageSet(FONT_KEY, String(index));
  applyFont();
}

/* ====================================================================================
 * Sidebar and message list
 *
 * What the start sequence and the events need to show an account's folders, inbox and
 * outbox. Searching and fetching older mail are further down, still empty.
 * ==================================================================================== */

function renderSidebar() {
  // A redraw leaves the column where the user scrolled it, and the focus on the same button.
  const side = $('#sidebar');
  const focused = document.activeElement;
  const focusKey = focused && side.contains(focused) && focused.dataset ? focused.dataset.key : undefined;
  keepSidebarScroll(drawSidebar);
  if (focusKey !== undefined && !side.contains(document.activeElement)) {
    const again = Array.from(side.querySelectorAll('[data-key]')).find((b) => b.dataset.key === focusKey);
    if (again) again.focus({ preventScroll: true });
  }
}

function drawSidebar() {
  const compose = $('#btn-compose');
  compose.replaceChildren(iconEl('pen'), h('span', null, 'Skriv nytt mejl'));
  compose.disabled = S.accounts.length === 0;
  // Without an account the button says, under it, why it cannot be used.
  $('#compose-why').hidden = !compose.disabled;
  if (compose.disabled) compose.setAttribute('aria-describedby', 'compose-why');
  else compose.removeAttribute('aria-describedby');

  const accounts = $('#accounts');
  accounts.replaceChildren();
  if (S.accounts.length === 1) {
    const a = S.accounts[0];
    accounts.appendChild(h('div', { class: 'account-label', title: a.email },
      h('span', { class: 'acc-email' }, a.email),
      S.authProblems.has(a.id) ? h('span', { class: 'acc-warn', title: 'Inloggningen fungerar inte' }, '!') : null));
  } else if (S.accounts.length > 1) {
    for (const a of S.accounts) {
      const count = S.counts[a.id] || 0;
      accounts.appendChild(h('button', {
        class: 'account' + (a.id === S.account ? ' active' : ''),
        type: 'button',
        onclick: () => selectAccount(a.id),
        'data-key': 'account:' + a.id,
      },
      h('span', { class: 'dot', style: 'background:' + cssColor(a.color) }),
      h('span', { class: 'acc-text' }, h('span', { class: 'acc-name' }, a.name), h('span', { class: 'acc-email' }, a.email)),
      S.authProblems.has(a.id) ? h('span', { class: 'acc-warn', title: 'Inloggningen fungerar inte' }, '!') : null,
      count ? h('span', { class: 'badge' }, count) : null));
    }
  }

  const folders = $('#folders');
  folders.replaceChildren();
  $('#sidebar .sidebar-scroll').classList.toggle('with-folders', !!S.account);
  if (S.account) {
    const folderButton = (key, label, iconName) => {
      const count = key === 'inbox' || isUserFolder(key) ? S.folderCounts[key] || 0 : 0;
      // Read out as "Inkorg, 3 olästa": the count is not run into the name.
      return h('button', {
        class: 'folder' + (key === S.folder && S.mode !== 'settings' ? ' active' : ''),
        type: 'button',
        title: label,
        'aria-label': count ? label + ', ' + count + ' olästa' : label,
        onclick: () => selectFolder(key),
        'data-key': 'folder:' + key,
      }, iconEl(iconName), h('span', { class: 'label' }, label),
      count ? h('span', { class: 'badge', 'aria-hidden': 'true' }, count) : null);
    };
    for (const f of FOLDERS) folders.appendChild(folderButton(f.id, f.label, f.icon));
    if (S.userFolders.length) {
      folders.appendChild(h('div', { class: 'folders-heading' }, 'Mina mappar'));
      for (const f of S.userFolders) folders.appendChild(folderButton(f.key, f.label, 'folder'));
    }
  }
  renderOutbox();
}

/* The sidebar's scrolling parts keep their place while their rows are drawn again (emptied,
   a part would scroll back to its top). */
const sidebarPlaces = new WeakMap();

function keepSidebarScroll(draw) {
  const parts = [$('#sidebar'), $('#sidebar .sidebar-scroll'), $('#outbox')];
  /* A place an earlier redraw could not keep (the part was shorter for a moment, as while a
     waiting mail is being sent) is still the one to go back to, unless the user scrolled since. */
  const wanted = parts.map((el) => {
    const kept = sidebarPlaces.get(el);
    return kept && kept.got === el.scrollTop ? kept.wanted : el.scrollTop;
  });
  draw();
  fitSidebar();
  parts.forEach((el, i) => {
    el.scrollTop = wanted[i];
    sidebarPlaces.set(el, { wanted: wanted[i], got: el.scrollTop });
  });
}

/* A button that gets the focus in the sidebar is brought wholly into sight in the part that
   scrolls (after the engine's own scroll, which may leave it at an edge); one of an outbox
   card with the card's whole choice. */
function keepSidebarFocusInSight(e) {
  const el = e.target;
  if (!el || el.closest('.sidebar-bottom')) return;
  requestAnimationFrame(() => {
    if (document.activeElement !== el) return;
    const card = el.closest('.outbox-item');
    if (card) bringIntoSidebarSight(card);
    bringIntoSidebarSight(el);
  });
}

/* Scrolls the part of the sidebar that holds `el` (the folders or the outbox) so that `el`
   shows whole, its top first when it is taller than the room; then the column, where it
   scrolls too, so that it shows between "Skriv nytt mejl" and the foot block. An outbox card
   that cannot show whole shows its title and choices, or at least its choices whole. */
function bringIntoSidebarSight(el) {
  const part = el.closest('.sidebar-scroll, #outbox');
  const choices = el.classList.contains('outbox-item') ? el.querySelector(':scope > .row') : null;
  const into = (scroller, top, bottom) => {
    const box = el.getBoundingClientRect();
    let from = box.top;
    let to = box.bottom;
    if (choices && to - from > bottom - top) {
      to = choices.getBoundingClientRect().bottom + parseFloat(getComputedStyle(el).paddingBottom);
      if (to - from > bottom - top) from = to - (bottom - top);
    }
    if (to > bottom) scroller.scrollTop += Math.min(to - bottom, from - top);
    else if (from < top) scroller.scrollTop -= top - from;
  };
  if (part) {
    const r = part.getBoundingClientRect();
    into(part, r.top + 4, r.bottom - 4);
  }
  into($('#sidebar'), $('.sidebar-top').getBoundingClientRect().bottom + 4, $('.sidebar-bottom').getBoundingClientRect().top - 4);
}

/* While the outbox shows cards, the folders' part keeps the room for the account's line and
   "Inkorg" (never more than about half the column, for many accounts), and in a window high
   enough for its text the style sheet's few rows; the cards take the rest and scroll in it. */
const FOLDERS_SHARE = 0.45;

function fitSidebar() {
  const side = $('#sidebar');
  const part = $('#sidebar .sidebar-scroll');
  const inbox = $('#folders .folder');
  // The style sheet's rows are read with the room given back for a moment: the folders keep
  // their place.
  const place = part.scrollTop;
  part.style.minHeight = '';
  if ($('#outbox').firstElementChild && inbox) {
    const rows = lowWindow() ? 0 : parseFloat(getComputedStyle(part).minHeight) || 0;
    const top = part.getBoundingClientRect().top - part.scrollTop;
    const need = inbox.getBoundingClientRect().bottom - top + parseFloat(getComputedStyle(part).paddingBottom);
    part.style.minHeight = Math.ceil(Math.max(rows, Math.min(need, side.clientHeight * FOLDERS_SHARE))) + 'px';
  }
  part.scrollTop = place;
}

/* An account colour goes into a style attribute: only a plain colour value passes. */
function cssColor(c) {
  return typeof c === 'string' && /^(#[0-9a-fA-F]{3,8}|[a-zA-Z]+)$/.test(c) ? c : 'var(--accent)';
}

async function loadFolders() {
  if (!S.account) {
    S.userFolders = [];
    return;
  }
  const account = S.account;
  let folders;
  try {
    folders = await call('list_folders', { account });
  } catch (e) {
    folders = [];
  }
  if (S.account !== account) return;
  const collator = new Intl.Collator('sv');
  S.userFolders = (folders || []).slice().sort((a, b) => collator.compare(a.label, b.label));
}

/* Drawn again only when what it shows changed, so that a button keeps the focus. */
const drawnOutbox = new WeakMap();
/* Rows the user must know of (a mail that waits, or waits for the user), brought into sight
   once each: with large text in a small window the column may have to scroll to them. */
const OUTBOX_ASKS = ['error', 'password', 'unsure', 'unfiled', 'waiting'];
const revealedOutbox = new Set();

function renderOutbox() {
  const box = $('#outbox');
  /* Every row, whatever its due time: a clock put back would hide a queued one for as long. */
  const shown = S.outbox;
  const kept = unsavedShown();
  const key = JSON.stringify([offlineText('rowTitle'), shown, kept.map((m) => [m.text, m.why, m.message])]);
  if (drawnOutbox.get(box) === key) return;
  drawnOutbox.set(box, key);
  keepSidebarScroll(() => drawOutbox(box, shown, kept));
}

/* "Byt lösenord" of a card: the account's password field in the settings. */
function passwordButton(accountId) {
  return btn('Byt lösenord', 'key', () => openSettings(accountId), 'small primary');
}

/* The cards the user must know of are brought into sight once each (the list of them may
   have to scroll): of those new in one drawing, the first that asks the user to choose, else
   the first. */
function revealNew(cards) {
  for (const [key, el] of cards) el.dataset.ask = key;
  const fresh = cards.filter(([key]) => !revealedOutbox.has(key));
  for (const [key] of fresh) revealedOutbox.add(key);
  if (!fresh.length) return;
  const key = (fresh.find(([, el]) => el.querySelector(':scope > .row')) || fresh[0])[0];
  // The card as drawn then: the outbox may be drawn anew before the frame.
  requestAnimationFrame(() => {
    const card = Array.from($('#outbox').children).find((el) => el.dataset.ask === key);
    if (card) bringIntoSidebarSight(card);
  });
}

function drawOutbox(box, shown, kept) {
  box.replaceChildren();
  const asks = [];
  for (const item of shown) {
    const subject = item.subject ? '”' + item.subject + '”' : 'ett mejl';
    if (item.status === 'error') {
      const retry = h('button', { class: 'btn small', type: 'button' }, 'Försök igen');
      retry.addEventListener('click', () => busy(retry, 'Försöker…', () => call('retry_send', { id: item.id }).catch(() => {})));
      box.appendChild(h('div', { class: 'outbox-item error' },
        h('div', null, h('strong', null, 'Kunde inte skickas: '), subject),
        h('div', { class: 'row' }, retry, btn('Ändra', null, () => editQueued(item), 'small')),
        h('div', null, item.error)));
    } else if (item.status === 'password') {
      /* What the user will want here is the new password: that choice comes first. */
      box.appendChild(h('div', { class: 'outbox-item error' },
        h('div', null, h('strong', null, 'Väntar på nytt lösenord: '), subject),
        h('div', { class: 'row' }, passwordButton(item.account), btn('Ändra', null, () => editQueued(item), 'small')),
        h('div', null, 'Skickas automatiskt när lösenordet har bytts.')));
    } else if (item.status === 'waiting') {
      box.appendChild(h('div', { class: 'outbox-item' },
        h('div', null, h('strong', null, offlineText('rowTitle')), subject),
        h('div', null, offlineText('rowText'))));
    } else if (item.status === 'unsure') {
      /* The server may have it: only the user sends it again, or settles it as arrived. Each
         choice says what it does, and a word says when it is done. */
      const again = h('button', { class: 'btn small', type: 'button' }, 'Skicka igen ändå');
      again.addEventListener('click', () => busy(again, 'Skickar…', () => call('retry_send', { id: item.id })
        .then(() => toast('Mejlet skickas igen.', { ms: 5000 }), () => {})));
      const arrived = h('button', { class: 'btn small', type: 'button' }, 'Räkna som skickat');
      arrived.addEventListener('click', () => busy(arrived, 'Sparar…', () => call('mark_sent', { id: item.id })
        .then(() => toast('Klart: mejlet räknas som skickat och sparas i Skickat.', { ms: 6000 }), () => {})));
      /* The choices before the reason, so that they come into sight with the title. */
      box.appendChild(h('div', { class: 'outbox-item unsure' },
        h('div', null, h('strong', null, 'Oklart om det kom fram: '), subject),
        h('div', { class: 'row' }, again, arrived),
        h('div', null, item.error)));
    } else if (item.status === 'unfiled') {
      /* Delivered; said until the user has read it. */
      const read = h('button', { class: 'btn small', type: 'button' }, 'OK');
      read.addEventListener('click', () => busy(read, 'OK', () => call('mark_sent', { id: item.id }).catch(() => {})));
      box.appendChild(h('div', { class: 'outbox-item unfiled' },
        h('div', null, h('strong', null, 'Utan kopia i Skickat: '), subject),
        h('div', { class: 'row' }, read),
        h('div', null, item.error)));
    } else {
      box.appendChild(h('div', { class: 'outbox-item' },
        h('div', { class: 'sending' }, spinner(), h('span', null, 'Skickar ' + subject + '…'))));
    }
    if (OUTBOX_ASKS.includes(item.status)) asks.push([item.id + ':' + item.status, box.lastElementChild]);
  }
  for (const mail of kept) {
    box.appendChild(unsavedCard(mail));
    asks.push(['unsaved:' + mail.why + ':' + mail.text, box.lastElementChild]);
  }
  revealNew(asks);
}

/* A mail the user closed whose draft the server did not take: it stays here, with what will
   become of it, until it is in Utkast or the user opens it again. It is never sent by itself. */
function unsavedCard(mail) {
  const subject = mail.subject ? '”' + mail.subject + '”' : 'ett mejl';
  const open = btn('Öppna', null, () => openUnsaved(mail.text), 'small');
  let choices;
  let why;
  if (mail.why === 'password') {
    choices = [passwordButton(mail.account), open];
    why = 'Mejlet kunde inte sparas bland Utkast. Det sparas där när lösenordet har bytts. Det skickas inte av sig självt.';
  } else if (mail.why === 'offline') {
    choices = [open];
    why = 'Mejlet kunde inte sparas bland Utkast. Det sparas där när servern går att nå igen. Det skickas inte av sig självt.';
  } else {
    const again = h('button', { class: 'btn small', type: 'button' }, 'Försök igen');
    again.addEventListener('click', () => busy(again, 'Sparar…', () => saveUnsaved(mail.text, true)));
    choices = [open, again];
    why = mail.message || 'Mejlet kunde inte sparas bland Utkast. Det skickas inte av sig självt.';
  }
  return h('div', { class: 'outbox-item unsaved' },
    h('div', null, h('strong', null, 'Sparat på datorn: '), subject),
    h('div', { class: 'row' }, ...choices),
    h('div', null, why));
}

async function refreshOutbox() {
  try {
    S.outbox = (await call('outbox_list')) || [];
  } catch (e) {
    /* the last list stays: a waiting or failed mail must not vanish from sight */
  }
  if (S.outbox.some((item) => item.status === 'waiting')) await checkNetwork();
  // A mail no longer on its way (sent, taken back, failed otherwise) ends its outage.
  for (const id of Array.from(toldWaiting.keys())) {
    const row = S.outbox.find((r) => r.id === id);
    if (!row || !['waiting', 'sending', 'queued', 'delivering'].includes(row.status)) toldWaiting.delete(id);
  }
  renderOfflineBanner();
  fitBanners();
  renderOutbox();
  checkSendToasts();
}

async function refreshCounts() {
  try {
    S.counts = (await call('unread_counts')) || {};
    if (S.account) S.folderCounts = (await call('folder_unread', { account: S.account })) || {};
  } catch (e) {
    /* the older counters stay */
  }
  renderSidebar();
  updateBadge();
}

function renderListHeader() {
  $('#folder-title').textContent = S.account ? folderLabel(S.folder) : 'Ormel';

  const refresh = $('#btn-refresh');
  if (!refresh.classList.contains('busy')) {
    refresh.replaceChildren(iconEl('refresh'), h('span', null, 'Hämta nya'));
    refresh.disabled = !S.account;
  }
  refresh.hidden = !S.account;

  $('.search-box').hidden = !S.account;
  renderOfflineBanner();
  renderAuthBanner();
  fitBanners();

  let status = '';
  if (S.syncing) status = 'Hämtar nya mejl…';
  else if (S.searchingServer) status = 'Söker även bland äldre mejl…';
  else if (S.searchResults !== null) status = S.searchResults.length + ' träffar för ”' + S.searchQ + '”';
  else if (S.lastSync) status = 'Uppdaterat kl. ' + hhmm(S.lastSync);
  $('#list-status').textContent = status;
  $('#search-clear').hidden = S.searchQ === '';
}

/* The offline banner. A login the server refuses is no outage: while the shown account's
   login is refused and the computer's network is up, the login banner alone explains why no
   mail comes. The server's banner speaks of sending only while mail waits for it. */
function renderOfflineBanner() {
  const banner = $('#offline-banner');
  const account = currentAccount();
  const refused = account && S.authProblems.has(account.id) && S.network;
  banner.hidden = S.online || !!refused;
  if (banner.hidden) {
    banner.classList.remove('open');
    return;
  }
  const [first, ...rest] = offlineText('banner');
  const waits = S.outbox.some((item) => item.status === 'waiting');
  const more = S.network && !waits ? rest.slice(0, -1) : rest;
  const text = first + (more.length ? ' ' + more.join(' ') : '');
  if (banner.dataset.text === text) return;
  banner.dataset.text = text;
  banner.replaceChildren(h('span', null, first), ' ', h('span', { class: 'banner-more' }, more.join(' ')), ' ', moreToggle(banner));
}

/* "Läs mer" on a banner folded to its first line. */
function moreToggle(banner) {
  const b = h('button', { class: 'more-toggle linklike', type: 'button' });
  const show = () => {
    const open = banner.classList.contains('open');
    b.setAttribute('aria-expanded', String(open));
    b.textContent = open ? 'Visa mindre' : 'Läs mer';
  };
  b.addEventListener('click', () => {
    banner.classList.toggle('open');
    show();
    fitBanners();
  });
  show();
  return b;
}

/* A banner takes at most about a third of the list pane: a longer one folds behind
   "Läs mer", unless the user opened it. */
const BANNER_SHARE = 1 / 3;

function fitBanners() {
  const pane = $('#list-pane');
  for (const banner of [$('#offline-banner'), $('#auth-banner')]) {
    banner.classList.remove('folded');
    if (banner.hidden || banner.classList.contains('open') || !banner.querySelector('.banner-more')) continue;
    if (banner.offsetHeight > pane.clientHeight * BANNER_SHARE) banner.classList.add('folded');
  }
}

function renderAuthBanner() {
  const banner = $('#auth-banner');
  const account = currentAccount();
  const show = account && S.authProblems.has(account.id) && S.mode !== 'settings';
  const builtFor = show ? account.id : '';
  if (banner.dataset.account === builtFor && banner.dataset.built === '1') return;
  banner.dataset.account = builtFor;
  banner.dataset.built = '1';
  banner.replaceChildren();
  banner.hidden = !show;
  if (!show) return;

  const retry = btn('Försök igen', 'refresh', null, 'small');
  retry.addEventListener('click', () => busy(retry, 'Försöker…', async () => {
    try {
      await call('retry_login', { id: account.id });
      toast('Inloggningen fungerar igen.', { kind: 'success', ms: 5000 });
      syncNow();
    } catch (e) {
      if (errKind(e) === 'offline') errorToast(e, { kind: 'error', ms: 8000 });
      else toast('Det gick fortfarande inte att logga in. Lösenordet behöver bytas.', { kind: 'error', ms: 8000 });
    }
  }));
  banner.classList.remove('open');
  // Folded, its one line says that the password is what fails, in few words: the bold line
  // with the account's address, an aside and the rest are behind "Läs mer".
  const more = (text) => h('span', { class: 'banner-more' }, text);
  const why = account.app_password
    ? [h('span', { class: 'banner-reason' }, 'Lösenordet fungerar inte längre', more(' (det händer t.ex. när lösenordet för kontot byts)'), '.'),
      more(' Mejl som redan har hämtats går att läsa som vanligt. Be din hjälpare skriva in ett nytt app-lösenord.')]
    : [h('span', { class: 'banner-reason' }, 'Lösenordet har troligen ändrats.'),
      more(' Mejl som redan har hämtats går att läsa som vanligt. Be din hjälpare skriva in det nya lösenordet.')];
  banner.append(
    h('div', { class: 'banner-why' }, h('strong', { class: 'banner-head' }, 'Ormel kan inte logga in på ' + account.email + '.'), ' ', why, ' ', moreToggle(banner)),
    h('div', { class: 'row' }, btn('Byt lösenord', 'key', () => openSettings(account.id), 'small primary'), retry));
}

/* The list is one Tab stop: the row last moved to, else the open one, else the first.
   Up, Down, Home and End move between the rows. */
let listFocus = null;

function rowKey(uid) {
  return listKey() + '|' + uid;
}

function moveListFocus(row, focus) {
  for (const r of row.parentNode.querySelectorAll('.msg-row')) r.tabIndex = r === row ? 0 : -1;
  listFocus = rowKey(row.dataset.uid);
  if (focus) row.focus();
}

/* After a redraw: the same row (by its message) keeps the Tab stop, and the focus when it had
   it, at the same height in the list as before (`anchor`, its distance from the list's top
   edge), so rows arriving above it do not push it out of sight. A focused row that has gone
   passes the focus to the row now in its place (focusedAt), scrolled into sight. */
function placeListFocus(list, focusedAt, anchor) {
  const rows = Array.from(list.querySelectorAll('.msg-row'));
  const same = rows.find((r) => rowKey(r.dataset.uid) === listFocus);
  if (focusedAt >= 0 && rows.length) {
    const row = same || rows[Math.min(focusedAt, rows.length - 1)];
    moveListFocus(row, false);
    row.focus({ preventScroll: true });
    return { row, anchor: same ? anchor : null };
  }
  const stop = same || rows.find((r) => r.classList.contains('selected')) || rows[0];
  for (const r of rows) r.tabIndex = r === stop ? 0 : -1;
  return null;
}

/* Where the focus is in the list before a redraw: the index of the focused row among the
   list's children (-1 for none) and its distance from the list's top edge. The list itself
   holds the focus while it has no rows to give it to. */
function listFocusBefore(list) {
  const active = document.activeElement;
  const at = Array.prototype.indexOf.call(list.children, active);
  if (at >= 0 && active.classList.contains('msg-row')) {
    return { at, anchor: active.getBoundingClientRect().top - list.getBoundingClientRect().top };
  }
  if (active === list) return { at: 0, anchor: null };
  // "Visa äldre mejl": it gives way to "Hämtar äldre mejl…" and comes back after it.
  if (active && active.closest && active.closest('#list > .list-more')) return { at: -1, anchor: null, more: true };
  return { at: -1, anchor: null };
}

/* Gives the list the focus itself (it is not a Tab stop). */
function focusList(list) {
  list.tabIndex = -1;
  list.focus({ preventScroll: true });
}

/* After the redraw: the focused row at its former height, or else scrolled just into sight. */
function keepRowInSight(list, placed, scroll) {
  list.scrollTop = scroll;
  if (!placed) return;
  const top = placed.row.getBoundingClientRect().top - list.getBoundingClientRect().top;
  if (placed.anchor !== null) list.scrollTop += top - placed.anchor;
  const box = placed.row.getBoundingClientRect();
  const view = list.getBoundingClientRect();
  if (box.top < view.top) list.scrollTop -= view.top - box.top;
  else if (box.bottom > view.bottom) list.scrollTop += box.bottom - view.bottom;
}

function onListKey(e) {
  if (e.altKey || e.ctrlKey || e.metaKey) return;
  const row = e.target.closest ? e.target.closest('.msg-row') : null;
  if (!row) return;
  const rows = Array.from(e.currentTarget.querySelectorAll('.msg-row'));
  const at = rows.indexOf(row);
  const to = { arrowdown: at + 1, arrowup: at - 1, home: 0, end: rows.length - 1 }[(e.key || '').toLowerCase()];
  if (to === undefined) return;
  e.preventDefault();
  moveListFocus(rows[Math.max(0, Math.min(rows.length - 1, to))], true);
}

function renderList() {
  renderListHeader();
  const list = $('#list');
  const scroll = list.scrollTop;
  // In the settings the user is not in the list: a redraw gives it no focus.
  const before = S.mode === 'settings' ? { at: -1, anchor: null } : listFocusBefore(list);
  list.replaceChildren();

  if (!S.account) {
    list.appendChild(h('div', { class: 'list-empty' }, 'Inget e-postkonto är tillagt ännu.'));
    return;
  }
  const rows = S.searchResults !== null ? S.searchResults : S.messages;
  if (rows.length === 0) {
    if (S.listLoading || (S.syncing && S.searchResults === null)) {
      list.appendChild(h('div', { class: 'list-loading' }, spinner(true), h('span', null, 'Hämtar dina mejl…')));
    } else if (S.searchResults !== null) {
      list.appendChild(h('div', { class: 'list-empty' },
        S.searchingServer ? 'Söker…' : 'Inga mejl hittades för ”' + S.searchQ + '”.'));
    } else {
      list.appendChild(h('div', { class: 'list-empty' }, iconEl('mail'), h('span', null, 'Här finns inga mejl.')));
    }
    // The focus stays in the list until rows come to take it.
    if (before.at >= 0 || before.more) focusList(list);
    list.scrollTop = scroll;
    return;
  }
  const frag = document.createDocumentFragment();
  for (const m of rows) frag.appendChild(rowFor(m));
  list.appendChild(frag);
  const placed = placeListFocus(list, before.at, before.anchor);
  if (S.searchResults === null) {
    if (S.loadingMore) {
      list.appendChild(h('div', { class: 'list-more' }, spinner(), h('span', null, 'Hämtar äldre mejl…')));
    } else if (!S.noMore.has(listKey()) && S.messages.length >= LOAD_MORE_MIN) {
      list.appendChild(h('div', { class: 'list-more' }, btn('Visa äldre mejl', null, () => loadMore())));
    }
  }
  if (before.more) {
    const more = $('.list-more .btn', list);
    if (more) more.focus({ preventScroll: true });
    else focusList(list);
  }
  keepRowInSight(list, placed, scroll);
}

function rowFor(m) {
  const toSide = m.folder === 'sent' || m.folder === 'drafts';
  const name = toSide
    ? 'Till: ' + displayName(m.to_name, m.to_addr === '' ? '(ingen mottagare)' : m.to_addr)
    : displayName(m.from_name, m.from_addr);
  const marker = m.answered && m.seen
    ? h('span', { class: 'marker', title: 'Du har svarat på det här mejlet' }, iconEl('reply'))
    : h('span', { class: 'marker' }, h('span', { class: 'dot' }), m.seen ? null : h('span', { class: 'sr-only' }, 'Oläst, '));
  const selected = m.uid === S.selectedUid && S.mode !== 'compose';
  return h('button', {
    class: 'msg-row' + (m.seen ? '' : ' unread') + (selected ? ' selected' : '') + (m.has_att ? '' : ' no-att'),
    type: 'button',
    role: 'option',
    'aria-selected': selected ? 'true' : 'false',
    tabindex: '-1',
    'data-uid': m.uid,
    onfocus: (e) => moveListFocus(e.currentTarget, false),
    onclick: () => openMessage(m),
  },
  marker,
  h('span', { class: 'from' }, name),
  h('span', { class: 'date' }, fmtShort(m.date)),
  h('span', { class: 'subject' }, m.subject || '(inget ämne)'),
  m.has_att ? h('span', { class: 'att', title: 'Har bilagor' }, iconEl('clip')) : h('span', { class: 'att' }));
}

async function reloadList() {
  if (!S.account) return;
  const key = listKey();
  try {
    const messages = await call('list_messages', { account: S.account, folder: S.folder });
    if (listKey() !== key) return;
    S.messages = messages || [];
    S.listLoading = false;
    showAnsweredIfNew();
  } catch (e) {
    if (listKey() !== key) return;
    errorToast(e, { kind: 'error' });
  }
  renderList();
}

/* A sync shows in the header's status line; the rows are drawn again only where the list is
   empty and says "Hämtar dina mejl…" instead (a list of hundreds takes a while to draw). */
function renderSyncState() {
  const rows = S.searchResults !== null ? S.searchResults : S.messages;
  if (rows.length === 0) renderList();
  else renderListHeader();
}

async function syncNow(button) {
  if (!S.account) return;
  const key = listKey();
  const account = S.account;
  const folder = S.folder;
  S.syncing = true;
  renderSyncState();
  const work = async () => {
    try {
      await call('refresh', { account, folder });
      if (listKey() === key) S.lastSync = new Date();
    } catch (e) {
      const kind = errKind(e);
      if (kind !== 'auth' && !(kind === 'offline' && !button)) errorToast(e, { kind: 'error', ms: 8000 });
    }
    if (listKey() === key) {
      S.syncing = false;
      await reloadList();
    }
    refreshCounts();
  };
  if (button) return busy(button, 'Hämtar…', work);
  return work();
}

async function selectAccount(id) {
  if (id === S.account && S.mode !== 'settings') return;
  await leaveCompose();
  S.account = id;
  storageSet(ACCOUNT_KEY, id);
  S.folderCounts = {};
  await loadFolders();
  await selectFolder('inbox', true);
  refreshCounts();
}

async function selectFolder(key, force) {
  if (!force && key === S.folder && S.mode !== 'settings' && S.searchResults === null) {
    syncNow($('#btn-refresh'));
    return;
  }
  if (S.mode === 'compose') await leaveCompose();
  S.folder = key;
  S.searchQ = '';
  S.searchResults = null;
  S.searchingServer = false;
  $('#search').value = '';
  S.selectedUid = null;
  S.view = null;
  S.mode = 'empty';
  S.messages = [];
  S.listLoading = true;
  S.lastSync = null;
  renderSidebar();
  renderList();
  renderMain();
  if (!S.account) return;
  call('set_active', { account: S.account, folder: key }).catch(() => {});
  await reloadList();
  if (S.listLoading) {
    // The list could not be read: no rows, and no "Hämtar dina mejl…" any more.
    S.listLoading = false;
    renderList();
  }
  syncNow();
}

/* Fetching older mail ("Visa äldre mejl", and scrolling near the list's end). */
async function loadMore() {
  if (!S.account || S.loadingMore || S.searchResults !== null || S.noMore.has(listKey())) return;
  const key = listKey();
  const account = S.account;
  const folder = S.folder;
  S.loadingMore = true;
  renderList();
  try {
    const fetched = await call('load_more', { account, folder });
    if (fetched === 0) S.noMore.add(key);
  } catch (e) {
    errorToast(e, { kind: 'error' });
  }
  S.loadingMore = false;
  if (listKey() === key) await reloadList();
}

/* The search: local hits first, then the server's answer; every answer is checked against
   the text and the list it was asked for. */
const SEARCH_DELAY_MS = 250;
let searchTimer = null;

function onSearchInput() {
  S.searchQ = $('#search').value.trim();
  clearTimeout(searchTimer);
  searchTimer = null;
  if (S.searchQ === '') {
    S.searchResults = null;
    S.searchingServer = false;
    renderList();
    return;
  }
  const text = S.searchQ;
  searchTimer = setTimeout(() => {
    searchTimer = null;
    runSearch(text);
  }, SEARCH_DELAY_MS);
}

async function runSearch(text) {
  if (!S.account) return;
  const key = listKey();
  const args = { account: S.account, folder: S.folder, q: text };
  const current = () => S.searchQ === text && listKey() === key;
  const failed = (e) => {
    if (errKind(e) !== 'offline') errorToast(e, { kind: 'error' });
  };
  let local;
  try {
    local = await call('search_local', args);
  } catch (e) {
    if (!current()) return;
    failed(e);
    S.searchingServer = false;
    renderList();
    return;
  }
  if (!current()) return;
  S.searchResults = local || [];
  S.searchingServer = true;
  renderList();
  try {
    const all = await call('search_server', args);
    if (!current()) return;
    S.searchResults = all || [];
  } catch (e) {
    if (!current()) return;
    failed(e);
  }
  S.searchingServer = false;
  renderList();
}

/* The open mail is marked as answered when a fresh folder list says so (a reply the outbox
   has just delivered), without redrawing the reading view. */
function showAnsweredIfNew() {
  const v = S.view;
  if (!v || S.mode !== 'read' || v.answered) return;
  const m = S.messages.find((x) => x.uid === v.uid && x.folder === v.folder && x.account === v.account);
  if (!m || !m.answered) return;
  v.answered = true;
  const block = $('#main-pane .reader .header-block');
  if (block && !$('#main-pane .answered-note')) block.after(answeredNote());
}

function answeredNote() {
  return h('div', { class: 'answered-note' }, iconEl('reply'), h('span', null, 'Du har svarat på det här mejlet.'));
}

/* ====================================================================================
 * Main pane
 * ==================================================================================== */

function renderMain() {
  closePopMenu();
  const pane = $('#main-pane');
  pane.replaceChildren();
  pane.scrollTop = 0;
  pane.style.removeProperty('scroll-padding-bottom');
  if (S.mode === 'settings') {
    renderSettings(pane);
  } else if (S.mode === 'compose') {
    renderCompose(pane);
  } else if (S.mode === 'loading') {
    renderLoading(pane);
  } else if (S.mode === 'read') {
    renderReader(pane);
  } else if (S.mode === 'error') {
    renderError(pane);
  } else if (S.mode === 'info') {
    pane.appendChild(h('div', { class: 'empty-main' }, iconEl('check'), h('div', null, S.info)));
  } else {
    pane.appendChild(h('div', { class: 'empty-main' }, iconEl('mail'),
      S.account ? h('div', null, 'Klicka på ett mejl i listan för att läsa det.') : null));
  }
  fitColumns();
}

/* The unread count in the window title and the update check at start. */

/* The total last sent to the window; -1 at start, so the first total is always sent. */
let lastBadge = -1;

function isMac() {
  return /mac/i.test(String(navigator.platform || ''));
}

/* Sends the unread total (title and icon picture) whenever it changed. */
function updateBadge() {
  let total = 0;
  for (const n of Object.values(S.counts || {})) total += Number(n) || 0;
  if (total === lastBadge) return;
  lastBadge = total;
  const picture = total > 0 && !isMac() ? badgeImage(total) : null;
  call('set_unread_badge', { count: total, iconRgba: picture }).catch(() => {});
}

/* A red disc of 32 × 32 pixels with the count in white ("9+" above nine), as RGBA numbers. */
function badgeImage(count) {
  const canvas = document.createElement('canvas');
  canvas.width = 32;
  canvas.height = 32;
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = '#c8402a';
  ctx.beginPath();
  ctx.arc(16, 16, 16, 0, Math.PI * 2);
  ctx.fill();
  const text = count > 9 ? '9+' : String(count);
  ctx.fillStyle = '#fff';
  ctx.font = 'bold ' + (text.length > 1 ? 17 : 22) + 'px "Segoe UI", Arial, sans-serif';
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  ctx.fillText(text, 16, 17);
  return Array.from(ctx.getImageData(0, 0, 32, 32).data);
}

/* ---- Updates: at every start, the word on an update just installed, then the check. ---- */
const UPDATE_KEY = 'ormel.updating';

function startUpdates() {
  announceUpdate();
  checkForUpdate();
}

/* An offered update is installed at once; the user is not asked. A failed check is silent. */
async function checkForUpdate() {
  let info;
  try {
    info = await call('check_update');
  } catch (e) {
    return;
  }
  if (info) installUpdate(info);
}

/* The update screen covers the window until the program ends; it has nothing to click. */
async function installUpdate(info) {
  const fill = h('div', { class: 'update-bar-fill' });
  fill.style.width = '0%';
  const line = h('div', { class: 'update-pct' }, 'Hämtar…');
  const screen = h('div', { class: 'update-screen', role: 'alertdialog', 'aria-live': 'polite' },
    h('div', { class: 'update-card' },
      spinner(true),
      h('h2', null, 'Ormel uppdateras'),
      h('p', null, 'En ny version av Ormel finns (' + info.version + '). Det tar bara en liten stund, och Ormel startar om av sig själv.'),
      h('div', { class: 'update-bar' }, fill),
      line));
  document.body.appendChild(screen);

  let unlisten = null;
  try {
    unlisten = await window.ormelShell.listen('update-progress', (event) => {
      const p = event ? event.payload : null;
      if (!p || !(p.total > 0)) return;
      const percent = Math.min(100, Math.round((p.done / p.total) * 100));
      fill.style.width = percent + '%';
      line.textContent = percent >= 100 ? 'Installerar…' : percent + ' %';
    });
  } catch (e) {
    unlisten = null;
  }

  storageSet(UPDATE_KEY, JSON.stringify({ version: info.version, notes: info.notes || '' }));
  try {
    await call('install_update');
    line.textContent = 'Startar om…';
  } catch (e) {
    if (typeof unlisten === 'function') unlisten();
    storageRemove(UPDATE_KEY);
    screen.remove();
    toast('Ormel kunde inte uppdateras just nu. Det försöker igen nästa gång Ormel startar.', { kind: 'error', ms: 8000 });
  }
}

/* After the restart: tells once which version was installed and what is new. */
function announceUpdate() {
  const stored = storageGet(UPDATE_KEY);
  if (stored === null || stored === undefined) return;
  storageRemove(UPDATE_KEY);
  let update;
  try {
    update = JSON.parse(stored);
  } catch (e) {
    return;
  }
  if (!update || typeof update !== 'object') return;
  // Still the old version: the installation did not take, and the next check offers it again.
  if (appVersion() !== update.version) return;
  const notes = typeof update.notes === 'string' ? update.notes : '';
  toast(notes
    ? 'Ormel har uppdaterats till version ' + update.version + '. Nytt: ' + notes
    : 'Ormel har uppdaterats till version ' + update.version + '.', { kind: 'success', ms: 15000 });
}

/* ====================================================================================
 * Settings and account setup
 *
 * The view is rebuilt on every draw: forms start closed and empty, apart from the account
 * form that S.settingsFocus asks for (the login banner's "Byt lösenord").
 * ==================================================================================== */

const SIGNATURE_MAX = 1000;
const REMOVE_ARM_MS = 4000;
const SAVED_TOAST_MS = 6000;
const GMAIL_APP_PASSWORDS = 'myaccount.google.com/apppasswords';
const SAMPLE_SIGNATURE = 't.ex.\nVänliga hälsningar\nBirgitta\n070-123 45 67';
const SAMPLE_IMAP = 'imap.exempel.se';
const SAMPLE_SMTP = 'smtp.exempel.se';

function openSettings(accountId) {
  S.settingsFocus = typeof accountId === 'string' ? accountId : null;
  Promise.resolve(leaveCompose()).catch(() => {});
  S.mode = 'settings';
  renderSidebar();
  renderList();
  renderMain();
  // The focus goes along into the view (an account's form puts it at its password itself).
  if (!S.settingsFocus) {
    const first = $('#main-pane .settings-back .btn') || $('#main-pane .settings input');
    if (first) first.focus();
  }
}

function backToMail() {
  S.mode = 'empty';
  renderSidebar();
  renderList();
  renderMain();
  const stop = $('#list .msg-row[tabindex="0"]');
  if (stop) stop.focus();
  else if (!$('#btn-refresh').hidden) $('#btn-refresh').focus();
}

function renderSettings(pane) {
  const view = h('div', { class: 'settings' });
  if (S.accounts.length) {
    view.appendChild(h('div', { class: 'settings-back' }, btn('Tillbaka till mejlen', 'back', backToMail)));
  }
  view.appendChild(h('h2', null, 'Inställningar'));
  if (!S.accounts.length) {
    view.appendChild(h('p', { class: 'welcome' },
      'Välkommen! Börja med att lägga till ett e-postkonto. Be gärna någon hjälpa dig med detta första steg.'));
  } else {
    view.appendChild(h('h3', null, 'Konton'));
    for (const account of S.accounts) view.append(...accountCard(account));
  }
  view.appendChild(h('h3', null, 'Lägg till ett e-postkonto'));
  view.appendChild(accountForm());

  const autostart = autostartSetting();
  if (autostart) view.append(h('h3', null, 'När datorn startar'), autostart);

  const version = h('p', { class: 'app-version' });
  view.appendChild(version);
  Promise.resolve(appVersion()).then((v) => {
    if (v) version.textContent = 'Ormel version ' + v + '. Ormel uppdaterar sig själv när det startar.';
  }).catch(() => {});
  pane.appendChild(view);
}

/* The card of one account and the box under it where its form opens. */
function accountCard(account) {
  const formBox = h('div', { class: 'pw-change' });
  const openForm = (focus) => {
    formBox.replaceChildren(accountEditForm(account, () => formBox.replaceChildren(), focus));
  };
  const edit = btn('Ändra', 'pen', () => {
    if (formBox.firstChild) formBox.replaceChildren();
    else openForm('name');
  }, 'small');

  const idleText = 'Ta bort kontot';
  const armedText = 'Klicka igen för att ta bort';
  const removeLabel = h('span', null, idleText);
  // The button is as large as its longer label from the start, so that arming it moves
  // nothing under the pointer.
  const remove = h('button', { class: 'btn danger small', type: 'button' },
    h('span', { class: 'steady-label', 'data-idle': idleText, 'data-armed': armedText },
      h('span', null, iconEl('trash'), removeLabel)));
  let armed = false;
  remove.addEventListener('click', () => {
    if (!armed) {
      armed = true;
      removeLabel.textContent = armedText;
      remove.classList.add('armed');
      setTimeout(() => {
        armed = false;
        remove.classList.remove('armed');
        if (remove.isConnected && !remove.classList.contains('busy')) removeLabel.textContent = idleText;
      }, REMOVE_ARM_MS);
      return;
    }
    removeAccount(account, remove);
  });

  const card = h('div', { class: 'account-card' },
    h('span', { class: 'dot', style: 'background:' + cssColor(account.color) }),
    h('div', { class: 'info' },
      h('strong', null, account.name),
      h('span', { class: 'small' }, account.label ? account.email + ' · ' + account.label : account.email),
      S.authProblems.has(account.id)
        ? h('span', { class: 'small acc-problem' }, 'Inloggningen fungerar inte – lösenordet behöver bytas.')
        : null),
    edit,
    remove);

  if (S.settingsFocus === account.id) {
    openForm('password');
    // The form in the middle of the pane, then its password field and label whole in sight.
    requestAnimationFrame(() => {
      formBox.scrollIntoView({ block: 'center' });
      const field = document.activeElement && document.activeElement.closest && document.activeElement.closest('.pw-change .field');
      if (field) bringIntoPaneSight(field);
    });
  }
  return [card, formBox];
}

async function removeAccount(account, button) {
  await busy(button, 'Tar bort…', async () => {
    try {
      await call('remove_account', { id: account.id });
      S.accounts = (await call('get_accounts')) || [];
      if (S.account === account.id) {
        S.account = S.accounts.length ? S.accounts[0].id : null;
        S.folder = 'inbox';
        S.messages = [];
        S.lastSync = null;
        S.view = null;
        S.folderCounts = {};
        await loadFolders();
      }
      toast('Kontot togs bort från programmet.', { kind: 'success' });
    } catch (e) {
      errorToast(e, { kind: 'error', ms: 5000 });
    }
  });
  renderSidebar();
  renderList();
  renderMain();
  if (S.account) reloadList();
}

function errorBox() {
  return h('div', { class: 'error-box', role: 'alert' });
}

/* A password input with its "Visa"/"Dölj" button. */
function passwordRow() {
  const input = h('input', { type: 'password', spellcheck: 'false', autocomplete: 'new-password' });
  const toggle = btn('Visa', null, () => {
    const show = input.type === 'password';
    input.type = show ? 'text' : 'password';
    toggle.lastChild.textContent = show ? 'Dölj' : 'Visa';
  }, 'small');
  return { row: h('div', { class: 'pw-row' }, input, toggle), input };
}

function submitButton(label) {
  return h('button', { class: 'btn primary', type: 'submit' }, h('span', null, label));
}

/* Line ends lose their spaces and tabs, the whole loses its leading and trailing line breaks. */
function cleanSignature(text) {
  return text.split('\n').map((line) => line.replace(/[ \t]+$/, '')).join('\n').replace(/^[\r\n]+|[\r\n]+$/g, '');
}

function accountEditForm(account, close, focus) {
  const name = h('input', { type: 'text', value: account.name || '' });
  const signature = h('textarea', { class: 'sig-input', rows: 4, maxlength: SIGNATURE_MAX, placeholder: SAMPLE_SIGNATURE });
  signature.value = account.signature || '';
  const password = passwordRow();
  const servers = account.provider === 'custom' ? serverFields(account, account.email) : null;
  const errors = errorBox();
  const save = submitButton('Spara');
  const cancel = btn('Avbryt', null, () => {
    S.settingsFocus = null;
    close();
  });

  const form = h('form', { class: 'form', autocomplete: 'off', novalidate: true },
    field('Ditt namn (visas för dem som får dina mejl)', name),
    field('Signatur (läggs till sist i nya mejl, kan lämnas tom)', signature),
    field('Nytt lösenord (lämna tomt om lösenordet inte ska bytas)', password.row),
    account.password_help ? h('div', { class: 'info-box' }, account.password_help) : null,
    servers ? servers.el : null,
    errors,
    h('div', { class: 'row' }, save, cancel));

  form.addEventListener('submit', (e) => {
    e.preventDefault();
    if (save.classList.contains('busy')) return;
    errors.textContent = '';
    const newName = name.value.trim();
    const newSignature = cleanSignature(signature.value);
    const nameChanged = newName !== account.name || newSignature !== (account.signature || '');
    const typedPassword = password.input.value;
    const passwordChanged = typedPassword.trim() !== '';
    const serversChanged = !!servers && servers.changed();
    const loginChanged = passwordChanged || serversChanged;

    if (newName === '') {
      errors.textContent = 'Skriv ditt namn.';
      name.focus();
      return;
    }
    if (!nameChanged && !loginChanged) {
      S.settingsFocus = null;
      close();
      return;
    }
    const label = serversChanged ? 'Kontrollerar inställningarna…' : passwordChanged ? 'Kontrollerar lösenordet…' : 'Sparar…';
    busy(save, label, async () => {
      try {
        // The login first: nothing else is saved when it does not work.
        if (serversChanged) {
          await call('change_servers', { id: account.id, servers: servers.value(), password: passwordChanged ? typedPassword : null });
        } else if (passwordChanged) {
          await call('change_password', { id: account.id, password: typedPassword });
        }
        if (nameChanged) await call('update_account', { id: account.id, name: newName, signature: newSignature });
        S.accounts = (await call('get_accounts')) || [];
      } catch (err) {
        errors.textContent = errMsg(err);
        return;
      }
      if (loginChanged) {
        S.authProblems.delete(account.id);
        retryUnsaved([account.id]);
      }
      S.settingsFocus = null;
      toast('Ändringarna för ' + account.email + ' är sparade.' + (loginChanged ? ' Mejlen hämtas nu.' : ''),
        { kind: 'success', ms: SAVED_TOAST_MS });
      renderSidebar();
      renderMain();
      if (loginChanged && account.id === S.account) syncNow();
    });
  });

  requestAnimationFrame(() => (focus === 'password' ? password.input : name).focus());
  return form;
}

/* The number a port text begins with; 0 when it begins with none. */
function portNumber(text) {
  const n = parseInt(text, 10);
  return Number.isNaN(n) ? 0 : n;
}

function serverFields(initial, address) {
  const init = initial || {};
  const text = (v) => (v === null || v === undefined ? '' : String(v));
  const input = (value, attrs) => h('input', Object.assign({
    type: 'text', spellcheck: 'false', autocapitalize: 'off', autocorrect: 'off', value,
  }, attrs));
  const imapHost = input(text(init.imap_host), { class: 'host', placeholder: 't.ex. ' + SAMPLE_IMAP });
  const imapPort = input(String(init.imap_port || 993), { class: 'port', inputmode: 'numeric', 'aria-label': 'Port för inkommande e-post' });
  const smtpHost = input(text(init.smtp_host), { class: 'host', placeholder: 't.ex. ' + SAMPLE_SMTP });
  const smtpPort = input(String(init.smtp_port || 465), { class: 'port', inputmode: 'numeric', 'aria-label': 'Port för utgående e-post' });
  const username = input(text(init.username), {
    placeholder: address ? 'samma som e-postadressen (' + address + ')' : 'samma som e-postadressen',
  });

  const el = h('div', { class: 'server-fields' },
    field('Server för inkommande e-post (IMAP) och port', h('div', { class: 'host-row' }, imapHost, imapPort)),
    field('Server för utgående e-post (SMTP) och port', h('div', { class: 'host-row' }, smtpHost, smtpPort)),
    field('Användarnamn (lämna tomt om det är e-postadressen)', username),
    h('p', { class: 'server-note' },
      'Vanligast är port 993 för inkommande och 465 eller 587 för utgående. Ormel använder alltid en krypterad anslutning.'));

  const value = () => ({
    imap_host: imapHost.value.trim(),
    imap_port: portNumber(imapPort.value),
    smtp_host: smtpHost.value.trim(),
    smtp_port: portNumber(smtpPort.value),
    username: username.value.trim(),
  });
  const snapshot = JSON.stringify(value());
  return {
    el,
    value,
    changed: () => JSON.stringify(value()) !== snapshot,
    focus: () => imapHost.focus(),
  };
}

function gmailHelp() {
  const url = 'https://' + GMAIL_APP_PASSWORDS;
  const link = h('a', { href: url }, GMAIL_APP_PASSWORDS);
  link.addEventListener('click', (e) => {
    e.preventDefault();
    call('open_url', { url }).catch(() => {});
  });
  return h('div', { class: 'info-box gmail-help' },
    h('strong', null, 'Gmail behöver ett app-lösenord'),
    h('ol', null,
      h('li', null, 'Tvåstegsverifiering måste vara påslagen på Google-kontot.'),
      h('li', null, 'Öppna ', link, ' och logga in.'),
      h('li', null, 'Skapa ett app-lösenord och ge det namnet ”Ormel”.'),
      h('li', null, 'Kopiera de 16 bokstäverna och klistra in dem i fältet Lösenord här ovanför.')),
    h('p', null,
      h('strong', null, 'Står det ”Inställningen är inte tillgänglig för ditt konto”?'), ' ',
      'Då är tvåstegsverifieringen inte påslagen än. Slå på den, logga ut och in på Google igen och försök sedan på nytt.', ' ',
      'Om det fortfarande inte fungerar: lägg till ett telefonnummer som andra steg (det räcker inte med bara en nyckel).'));
}

function accountForm() {
  let servers = null;
  let infoSeq = 0;

  const name = h('input', { type: 'text', placeholder: 't.ex. Birgitta Lind' });
  const email = h('input', { type: 'email', spellcheck: 'false', autocapitalize: 'off', placeholder: 't.ex. birgitta.lind@telia.com' });
  const password = passwordRow();
  const helpBox = h('div', { class: 'help-box' });
  const serverBox = h('div', { class: 'server-box', hidden: true });
  const errors = errorBox();
  const submit = submitButton('Lägg till kontot');
  const manual = h('button', { class: 'link-btn', type: 'button' }, 'Ange serverinställningarna själv');

  const domain = () => {
    const t = email.value.trim().toLowerCase();
    const at = t.indexOf('@');
    if (at < 0) return '';
    const rest = t.slice(at + 1);
    const second = rest.indexOf('@');
    return second < 0 ? rest : rest.slice(0, second);
  };
  const serversShown = () => !serverBox.hidden && servers !== null;

  const showServers = (guess, intro) => {
    servers = serverFields(guess, email.value.trim());
    serverBox.replaceChildren(h('div', { class: 'info-box' }, intro), servers.el);
    serverBox.hidden = false;
    manual.hidden = true;
  };

  const updateHelp = async (typed) => {
    // A guess nobody touched belonged to the address as it was.
    if (typed && serversShown() && !servers.changed()) {
      serverBox.hidden = true;
      serverBox.replaceChildren();
      servers = null;
    }
    const seq = ++infoSeq;
    let info = null;
    if (domain().includes('.')) {
      try {
        info = await call('provider_info', { email: email.value });
      } catch (e) {
        info = null;
      }
    }
    if (seq !== infoSeq) return;
    helpBox.replaceChildren();
    if (info) {
      helpBox.appendChild(info.label === 'Gmail'
        ? gmailHelp()
        : h('div', { class: info.unsupported ? 'error-box' : 'info-box' }, info.help));
    }
    manual.hidden = !!info || !serverBox.hidden;
  };

  manual.addEventListener('click', () => {
    const d = domain();
    showServers({ imap_host: d ? 'imap.' + d : '', imap_port: 993, smtp_host: d ? 'smtp.' + d : '', smtp_port: 465, username: '' },
      'Skriv in uppgifterna från e-postleverantören (de brukar finnas på leverantörens webbplats, under t.ex. ”IMAP” eller ”e-postprogram”).');
    servers.focus();
  });
  email.addEventListener('input', () => updateHelp(true));

  const form = h('form', { class: 'form', autocomplete: 'off', novalidate: true },
    field('Ditt namn (visas för dem som får dina mejl)', name),
    field('E-postadress', email),
    field('Lösenord', password.row),
    helpBox,
    serverBox,
    errors,
    h('div', { class: 'row' }, submit, manual));

  form.addEventListener('submit', (e) => {
    e.preventDefault();
    if (submit.classList.contains('busy')) return;
    errors.textContent = '';
    const withServers = serversShown();
    busy(submit, withServers ? 'Kontrollerar uppgifterna…' : 'Letar efter inställningarna… (kan ta en liten stund)', async () => {
      try {
        const answer = await call('add_account', {
          name: name.value,
          email: email.value,
          password: password.input.value,
          servers: withServers ? servers.value() : null,
        });
        if (answer && answer.status === 'need_servers') {
          showServers(answer.guess, [
            h('strong', null, 'Ormel hittade inte inställningarna för den här e-postadressen.'), ' ',
            'Fråga e-postleverantören (eller titta på deras webbplats under t.ex. ”IMAP” eller ”e-postprogram”) och fyll i uppgifterna här nedanför.', ' ',
            'Det Ormel gissade står redan ifyllt.']);
          requestAnimationFrame(() => {
            serverBox.scrollIntoView({ block: 'nearest' });
            if (servers) servers.focus();
          });
          return;
        }
        const added = answer.account;
        S.accounts = (await call('get_accounts')) || [];
        toast('Kontot ' + added.email + ' är tillagt' + (added.label ? ' (' + added.label + ')' : '') + '. Mejlen hämtas nu.',
          { kind: 'success', ms: SAVED_TOAST_MS });
        S.account = added.id;
        storageSet(ACCOUNT_KEY, added.id);
        S.mode = 'empty';
        S.folderCounts = {};
        await loadFolders();
        await selectFolder('inbox', true);
      } catch (err) {
        errors.textContent = errMsg(err);
        // An own domain whose mail Google runs: the lookup could not know it was Gmail.
        if (errKind(err) === 'auth' && errMsg(err).includes('Gmail') && !helpBox.firstChild) helpBox.appendChild(gmailHelp());
        showFormError(errors, fieldOfError(err, { name, email, password: password.input, servers: withServers ? servers : null }));
      }
    });
  });

  updateHelp(false);
  return form;
}

/* The field an add-account error is about, from its kind and its words; null for none. */
function fieldOfError(err, f) {
  const m = errMsg(err).toLowerCase();
  if (errKind(err) === 'auth' || m.includes('lösenord')) return f.password;
  if (m.includes('namn')) return f.name;
  if (f.servers) {
    const inputs = f.servers.el.querySelectorAll('input');
    const [imapHost, imapPort, smtpHost, smtpPort] = inputs;
    const port = m.includes('port');
    if (m.includes('utgående')) return port ? smtpPort : smtpHost;
    if (m.includes('inkommande') || m.includes('server')) return port ? imapPort : imapHost;
  }
  if (m.includes('adress') || m.includes('kontot')) return f.email;
  return null;
}

/* An error shown under a form can lie out of sight, and Enter then seems to do nothing: the
   error and its field are brought into sight together (the error first when both do not
   fit), and the field gets the focus. */
let errorFieldFocus = null;

function showFormError(errorEl, fieldEl) {
  requestAnimationFrame(() => {
    const pane = $('#main-pane');
    // This focus brings the error along: the field alone is not what is to be seen.
    errorFieldFocus = fieldEl;
    if (fieldEl) fieldEl.focus({ preventScroll: true });
    errorFieldFocus = null;
    const view = pane.getBoundingClientRect();
    const e = errorEl.getBoundingClientRect();
    const f = fieldEl ? fieldEl.getBoundingClientRect() : e;
    const top = Math.min(e.top, f.top) - 12;
    const bottom = Math.max(e.bottom, f.bottom) + 12;
    if (bottom - top > view.height) errorEl.scrollIntoView({ block: 'nearest' });
    else if (top < view.top) pane.scrollTop -= view.top - top;
    else if (bottom > view.bottom) pane.scrollTop += bottom - view.bottom;
  });
}

/* A field given the focus (by Tab, a click, or a view that opens at it) is shown whole with
   its label in the main pane, above the compose view's send buttons: the engine's own scroll
   brings only the input to the pane's edge. At once, and again after that scroll. */
function keepFieldInSight(e) {
  const el = e.target;
  if (el === errorFieldFocus || !el.matches || !el.matches('input, textarea, select')) return;
  const box = el.closest('.field');
  if (!box) return;
  const show = () => {
    if (document.activeElement === el && box.isConnected) bringIntoPaneSight(box);
  };
  show();
  requestAnimationFrame(show);
}

/* Scrolls the main pane so that `el` shows whole, with a little room around it (its top first
   when it is taller than the pane). */
function bringIntoPaneSight(el) {
  const pane = $('#main-pane');
  const view = pane.getBoundingClientRect();
  const room = 12;
  const top = view.top + room;
  const bottom = paneClearBottom(pane) - room;
  const box = el.getBoundingClientRect();
  if (box.top < top || box.height > bottom - top) pane.scrollTop -= top - box.top;
  else if (box.bottom > bottom) pane.scrollTop += box.bottom - bottom;
}

/* Start at login: one checkbox, usable once the back end has said how it stands. */
function autostartSetting() {
  const box = h('input', { type: 'checkbox', disabled: true });
  const status = h('div', { class: 'setting-status' });
  const hint = isMac()
    ? 'Ormel startar då i bakgrunden, och antalet olästa mejl syns på ikonen i Dock.'
    : 'Ormel startar då i bakgrunden (minimerat), och antalet olästa mejl syns på ikonen i aktivitetsfältet.';
  const row = h('label', { class: 'setting-row' }, box,
    h('div', null,
      h('div', null, h('strong', null, 'Starta Ormel automatiskt när datorn startar')),
      h('div', { class: 'explain' }, h('small', null, hint)),
      status));

  call('get_autostart').then((on) => {
    box.checked = on === true;
    box.disabled = false;
  }, () => {
    box.disabled = false;
  });

  box.addEventListener('change', async () => {
    const wanted = box.checked;
    box.disabled = true;
    status.textContent = 'Sparar…';
    try {
      await call('set_autostart', { enabled: wanted });
      status.textContent = wanted ? 'På – Ormel startar med datorn.' : 'Av.';
    } catch (e) {
      box.checked = !wanted;
      status.textContent = '';
      errorToast(e, { kind: 'error' });
    }
    box.disabled = false;
  });
  return h('div', { class: 'form' }, row);
}

/* The running version from the shell's script interface; "" when it cannot be read. */
function appVersion() {
  try {
    const v = window.ormelShell.version;
    return typeof v === 'string' ? v : '';
  } catch (e) {
    return '';
  }
}

/* ====================================================================================
 * Compose view
 *
 * The half-written mail lives in S.compose and is copied to local storage 800 ms after each
 * change. Leaving saves it as a draft on the server; a mail whose draft could not be saved is
 * kept under its own key (UNSAVED_KEY) so that the next compose view's copy never overwrites
 * it, and it opens again (or is saved) at the next start.
 * ==================================================================================== */

const UNSAVED_KEY = 'ormel.compose.unsaved';
const AUTOSAVE_MS = 800;
const SEND_UNDO_MS = 5000;

let autosaveTimer = null;
let composeFields = [];

function composeStateFrom(v, title) {
  const values = v || {};
  const list = (given, text) => (Array.isArray(given) ? given.map(cleanRecipient) : parseRecipients(text || ''));
  const toList = list(values.toList, values.to);
  const ccList = list(values.ccList, values.cc);
  const ref = (r) => (r && typeof r === 'object' && typeof r.folder === 'string' ? { folder: r.folder, uid: Number(r.uid) } : null);
  return {
    account: typeof values.account === 'string' ? values.account : S.account,
    toList,
    ccList,
    subject: typeof values.subject === 'string' ? values.subject : '',
    body: typeof values.body === 'string' ? values.body : '',
    body_html: typeof values.body_html === 'string' && values.body_html !== '' ? values.body_html : null,
    attachments: (Array.isArray(values.attachments) ? values.attachments : [])
      .filter((a) => a && typeof a.path === 'string')
      .map((a) => ({ path: a.path, name: String(a.name || ''), size: Number(a.size) || 0 })),
    forward_atts: (Array.isArray(values.forward_atts) ? values.forward_atts : [])
      .filter((a) => a && Number.isInteger(a.index))
      .map((a) => ({ index: a.index, name: String(a.name || ''), size: Number(a.size) || 0 })),
    reply_to: ref(values.reply_to),
    forward_of: ref(values.forward_of),
    draft_uid: Number.isInteger(values.draft_uid) ? values.draft_uid : null,
    title: title || (typeof values.title === 'string' && values.title) || 'Nytt mejl',
    showCc: ccList.length > 0 || !!values.showCc,
    dirty: !!values.dirty,
  };
}

function cleanRecipient(r) {
  const addr = String((r && r.addr) || '');
  return { name: String((r && r.name) || ''), addr, valid: r && typeof r.valid === 'boolean' ? r.valid : EMAIL_RE.test(addr) };
}

function openCompose(values, title, focus) {
  // A mail being written is never dropped for another: it is saved as a draft first.
  if (S.compose) leaveCompose();
  S.compose = composeStateFrom(values, title);
  S.composeFocus = focus || (S.compose.toList.length ? 'body' : 'to');
  S.mode = 'compose';
  renderList();
  renderMain();
}

function closedMode() {
  return S.view ? 'read' : 'empty';
}

async function openNewCompose() {
  await leaveCompose();
  if (!S.account) return;
  openCompose({ account: S.account, body: withSignature(S.account) }, 'Nytt mejl', 'to');
}

function withSignature(accountId, rest) {
  const tail = rest || '';
  const account = S.accounts.find((a) => a.id === accountId);
  const sig = account && typeof account.signature === 'string' ? account.signature.trim() : '';
  if (!sig) return tail;
  return '\n\n' + sig + (tail === '' ? '\n' : tail);
}

function myAddress() {
  const account = currentAccount();
  return account ? String(account.email || '').toLowerCase() : '';
}

function prefixSubject(subject, kind) {
  const s = subject || '';
  if (kind === 'forward') return /^\s*(vb|vs|fw|fwd)\s*:/i.test(s) ? s : 'Vb: ' + s;
  return /^\s*(sv|re|svar|aw)\s*:/i.test(s) ? s : 'Sv: ' + s;
}

function quoted(view) {
  const who = displayName(view.from_name, view.from_addr);
  const lines = (view.text || '').replace(/\s+$/, '').split(/\r\n|\n|\r/).map((l) => '> ' + l);
  return '\n\n\nDen ' + fmtLong(view.date) + ' skrev ' + who + ':\n' + lines.join('\n') + '\n';
}

function uniqueAddrs(list) {
  const seen = new Set([myAddress()]);
  const out = [];
  for (const a of list || []) {
    const key = String((a && a.addr) || '').toLowerCase();
    if (!key || seen.has(key)) continue;
    seen.add(key);
    out.push(a);
  }
  return out;
}

function startReply(all) {
  const v = S.view;
  if (!v) return;
  const primary = v.reply_to && v.reply_to.length ? v.reply_to : [{ name: v.from_name, addr: v.from_addr }];
  const to = uniqueAddrs(all ? primary.concat(v.to || []) : primary);
  let cc = [];
  if (all) {
    const inTo = new Set(to.map((a) => a.addr.toLowerCase()));
    cc = uniqueAddrs(v.cc || []).filter((a) => !inTo.has(a.addr.toLowerCase()));
  }
  openCompose({
    account: v.account,
    to: to.map(fmtAddr).join(', '),
    cc: cc.map(fmtAddr).join(', '),
    subject: prefixSubject(v.subject, 'reply'),
    body: withSignature(v.account, quoted(v)),
    reply_to: { folder: v.folder, uid: v.uid },
  }, all ? 'Svara alla' : 'Svara', 'body');
}

function startForward() {
  const v = S.view;
  if (!v) return;
  const from = v.from_name ? v.from_name + ' <' + v.from_addr + '>' : v.from_addr;
  const block = ['', '', '---------- Vidarebefordrat mejl ----------', 'Från: ' + from, 'Datum: ' + fmtLong(v.date),
    'Ämne: ' + (v.subject || ''), 'Till: ' + (v.to || []).map(fmtAddr).join(', '), '', ''].join('\n');
  openCompose({
    account: v.account,
    subject: prefixSubject(v.subject, 'forward'),
    body: withSignature(v.account, block + (v.text || '')),
    forward_of: { folder: v.folder, uid: v.uid },
    forward_atts: (v.attachments || []).map((a) => ({ index: a.index, name: a.name, size: a.size })),
  }, 'Vidarebefordra', 'to');
}

function composeToBackend(c) {
  return {
    account: c.account,
    to: joinRecipients(c.toList),
    cc: joinRecipients(c.ccList),
    subject: c.subject,
    body: c.body,
    body_html: c.body_html ? c.body_html : null,
    attachments: c.attachments.map((a) => a.path),
    reply_to: c.reply_to,
    forward_of: c.forward_of,
    forward_attachments: c.forward_atts.map((a) => a.index),
    draft_uid: c.draft_uid,
  };
}

function composeHasContent(c) {
  if (!c || !c.dirty) return false;
  return c.toList.length > 0 || c.ccList.length > 0 || c.subject.trim() !== '' || c.body.trim() !== '' ||
    c.attachments.length > 0;
}

function cancelAutosave() {
  clearTimeout(autosaveTimer);
  autosaveTimer = null;
}

function markDirty() {
  if (!S.compose) return;
  S.compose.dirty = true;
  cancelAutosave();
  autosaveTimer = setTimeout(() => {
    autosaveTimer = null;
    if (S.compose) storageSet(COMPOSE_KEY, JSON.stringify(S.compose));
  }, AUTOSAVE_MS);
}

function commitRecipientInputs() {
  for (const f of composeFields) f.commit();
}

/* The kept mails whose draft could not be saved: a list of their JSON texts. */
function unsavedList() {
  try {
    const list = JSON.parse(storageGet(UNSAVED_KEY) || '[]');
    return Array.isArray(list) ? list.filter((t) => typeof t === 'string') : [];
  } catch (e) {
    return [];
  }
}

function setUnsavedList(list) {
  if (list.length) storageSet(UNSAVED_KEY, JSON.stringify(list));
  else storageRemove(UNSAVED_KEY);
}

function keepUnsaved(text) {
  const list = unsavedList();
  if (!list.includes(text)) setUnsavedList(list.concat([text]));
}

function dropUnsaved(text) {
  const list = unsavedList();
  if (list.includes(text)) setUnsavedList(list.filter((t) => t !== text));
}

/* The open view's slot is cleared only while it still holds this text: a newer mail's copy
   written meanwhile stays. */
function removeCopyIf(text) {
  if (storageGet(COMPOSE_KEY) === text) storageRemove(COMPOSE_KEY);
}

const DRAFT_SAVED_TEXT = 'Mejlet sparades bland Utkast. Du hittar det där när du vill skriva vidare.';

function leaveCompose() {
  const c = S.compose;
  if (!c) return Promise.resolve();
  commitRecipientInputs();
  composeFields = [];
  S.compose = null;
  cancelAutosave();
  if (S.mode === 'compose') S.mode = closedMode();
  if (!composeHasContent(c)) {
    storageRemove(COMPOSE_KEY);
    return Promise.resolve();
  }
  const text = JSON.stringify(c);
  // Kept apart as well until the server has it: the next view's autosave takes the slot.
  keepUnsaved(text);
  storageSet(COMPOSE_KEY, text);
  unsavedState.set(text, { saving: true, first: true });
  const t = toast('Sparar mejlet bland Utkast…', { spinner: true, ms: 0 });
  return call('save_draft', { compose: composeToBackend(c) }).then(() => {
    unsavedState.delete(text);
    dropUnsaved(text);
    removeCopyIf(text);
    t.update(DRAFT_SAVED_TEXT, { kind: 'success', ms: 6000 });
  }, (e) => {
    removeCopyIf(text);
    // A draft the server could take but the program could not open again says so itself.
    const why = errKind(e) === 'input' ? errMsg(e)
      : 'Mejlet kunde inte sparas på servern just nu. Det finns kvar på datorn och öppnas nästa gång du startar programmet.';
    t.update(why, { kind: 'error', ms: 9000 });
    unsavedFailed(text, e);
  });
}

/* What became of each kept mail in this session, by its text: `saving` while save_draft runs
   (`first` for the save of leaving, whose toast speaks for it), else the kind and words of
   the last failure. A kept mail of an earlier session has none until it is tried. */
const unsavedState = new Map();

function unsavedFailed(text, e) {
  unsavedState.set(text, { saving: false, kind: errKind(e), message: errKind(e) === 'input' ? errMsg(e) : '' });
  renderOutbox();
}

/* The kept mails the sidebar lists, oldest first: each with its account, subject and why it
   waits ("password", "offline" or "other", with the back end's words when they say more). */
function unsavedShown() {
  const out = [];
  for (const text of unsavedList()) {
    const st = unsavedState.get(text) || {};
    const mail = keptMail(text);
    if (st.first || !mail) continue;
    const why = S.authProblems.has(mail.account) || st.kind === 'auth' ? 'password' : st.kind === 'offline' ? 'offline' : 'other';
    out.push({ text, account: mail.account, subject: typeof mail.subject === 'string' ? mail.subject.trim() : '', why, message: st.message || '' });
  }
  return out;
}

/* One more try to put a kept mail into Utkast; never sends it. `told`: a failure is said too
   (the user asked for the try). */
function saveUnsaved(text, told) {
  const st = unsavedState.get(text);
  const mail = keptMail(text);
  if ((st && st.saving) || !mail || !unsavedList().includes(text)) return Promise.resolve();
  unsavedState.set(text, { ...(st || {}), saving: true });
  return call('save_draft', { compose: composeToBackend(composeStateFrom(mail)) }).then(() => {
    unsavedState.delete(text);
    dropUnsaved(text);
    renderOutbox();
    toast(DRAFT_SAVED_TEXT, { kind: 'success', ms: 6000 });
  }, (e) => {
    unsavedFailed(text, e);
    if (told) errorToast(e, { kind: 'error', ms: 6000 });
  });
}

/* The kept mails of the accounts `ids` (every account when none are given) that waited for a
   login or for the server are tried again: after a login was mended, or when the server can
   be reached again. One the server refused for what it is waits for the user's "Försök igen". */
function retryUnsaved(ids) {
  for (const text of unsavedList()) {
    const mail = keptMail(text);
    const st = unsavedState.get(text);
    if (!mail || S.authProblems.has(mail.account) || (ids && !ids.includes(mail.account))) continue;
    if (st && st.kind && st.kind !== 'auth' && st.kind !== 'offline') continue;
    saveUnsaved(text);
  }
}

/* A kept mail read back: the compose state it was, when its account is still there. */
function keptMail(text) {
  let mail = null;
  try {
    mail = JSON.parse(text);
  } catch (e) {
    return null;
  }
  return mail && typeof mail === 'object' && S.accounts.some((a) => a.id === mail.account) ? mail : null;
}

/* "Öppna" on a kept mail: it goes back into the compose view (the mail open there is saved
   first) and leaves the list once the view's own copy holds it. */
function openUnsaved(text) {
  const st = unsavedState.get(text);
  const mail = keptMail(text);
  if ((st && st.saving) || !mail || !resumeCompose(mail)) return;
  storageSet(COMPOSE_KEY, JSON.stringify(S.compose));
  unsavedState.delete(text);
  dropUnsaved(text);
  renderOutbox();
}

function resumeCompose(saved) {
  if (!saved || typeof saved !== 'object') return false;
  openCompose({ ...saved, dirty: true }, typeof saved.title === 'string' && saved.title ? saved.title : 'Nytt mejl', 'body');
  return true;
}

/* At start, after the open view's copy: the mails whose draft could not be saved. The first
   opens when no view is open yet; the others are saved as drafts now. */
function resumeUnsaved() {
  const current = storageGet(COMPOSE_KEY);
  const list = unsavedList().filter((t) => t !== current);
  const usable = [];
  for (const text of list) {
    const mail = keptMail(text);
    if (mail) usable.push([text, mail]);
  }
  setUnsavedList(usable.map(([text]) => text));
  if (!usable.length || !S.account) return;
  if (!S.compose) {
    const [text, mail] = usable.shift();
    storageSet(COMPOSE_KEY, text);
    dropUnsaved(text);
    if (resumeCompose(mail)) toast('Här är mejlet du höll på att skriva förra gången.', { ms: 6000 });
  }
  for (const [text] of usable) saveUnsaved(text);
  renderOutbox();
}

function discardCompose(button) {
  commitRecipientInputs();
  const c = S.compose;
  if (!c) return undefined;
  return busy(button, 'Slänger…', async () => {
    let opId = null;
    if (c.draft_uid !== null) {
      try {
        opId = await call('trash_message', { account: c.account, folder: 'drafts', uid: c.draft_uid });
      } catch (e) {
        errorToast(e, { kind: 'error', ms: 5000 });
        return;
      }
      if (S.account === c.account && S.folder === 'drafts') removeFromLists(c.draft_uid);
    }
    cancelAutosave();
    storageRemove(COMPOSE_KEY);
    composeFields = [];
    S.compose = null;
    S.selectedUid = null;
    S.mode = closedMode();
    renderList();
    renderMain();
    const moved = opId !== null;
    toast(moved ? 'Utkastet flyttades till papperskorgen.' : 'Mejlet slängdes.', {
      ms: 10000,
      progress: true,
      hold: moved ? holdOp(opId) : null,
      undo: async () => {
        if (moved) {
          let undone = false;
          try {
            undone = !!(await call('undo_op', { id: opId }));
          } catch (e) {
            undone = false;
          }
          if (!undone) {
            toast('Det är för sent att ångra. Utkastet finns i papperskorgen.', { ms: 6000 });
            return;
          }
          if (S.account === c.account && S.folder === 'drafts') await reloadList();
        }
        openCompose({ ...c, dirty: true }, c.title || 'Nytt mejl', 'body');
      },
    });
  });
}

/* Whether an "input" error of sending speaks of the recipients: "adress" (also inflected and
   in "e-postadress"), "mottagare" and "till" as words of their own, so that "tillsammans" or
   "postadressens" in another sense do not count. */
const RECIPIENT_ERROR_RE = /(?<![\p{L}\p{N}])(?:(?:e-?)?(?:post)?adress\p{L}*|mottagar(?:e|en|na|es|ens|nas)|till)(?![\p{L}\p{N}])/iu;

function isRecipientError(message) {
  return RECIPIENT_ERROR_RE.test(String(message || ''));
}

function showFieldError(fieldEl, message) {
  if (!fieldEl) return;
  fieldEl.classList.add('invalid');
  let err = fieldEl.querySelector(':scope > .field-error');
  if (!err) {
    err = h('div', { class: 'field-error', role: 'alert' });
    fieldEl.appendChild(err);
  }
  err.textContent = message;
  const input = fieldEl.querySelector('input, .editor');
  if (input) {
    input.focus();
    input.addEventListener('input', () => {
      fieldEl.classList.remove('invalid');
      const e = fieldEl.querySelector(':scope > .field-error');
      if (e) e.remove();
    }, { once: true });
  }
}

function sendCompose(button) {
  commitRecipientInputs();
  const c = S.compose;
  if (!c) return undefined;
  const toField = composeFields[0] ? composeFields[0].el : null;
  if (!c.toList.length && !c.ccList.length) {
    showFieldError(toField, 'Skriv vem mejlet ska skickas till.');
    return undefined;
  }
  for (const f of composeFields) {
    const bad = c[f.key].find((r) => !r.valid);
    if (bad) {
      showFieldError(f.el, 'Adressen ”' + bad.addr + '” ser inte ut som en riktig e-postadress. Klicka på den röda rutan för att rätta den.');
      return undefined;
    }
  }
  return busy(button, 'Skickar…', async () => {
    let id;
    try {
      id = await call('send_email', { compose: composeToBackend(c) });
    } catch (e) {
      if (errKind(e) === 'input' && isRecipientError(errMsg(e))) {
        showFieldError(composeFields[0] ? composeFields[0].el : null, errMsg(e));
      } else {
        errorToast(e, { kind: 'error', ms: 9000 });
      }
      return;
    }
    // The view may have been left while the call was under way; a newer one stays.
    if (S.compose === c) {
      storageRemove(COMPOSE_KEY);
      cancelAutosave();
      composeFields = [];
      S.compose = null;
      S.mode = closedMode();
      renderList();
      renderMain();
    }
    showSendToast(id, c);
  });
}

function showSendToast(id, c) {
  const handle = toast('Mejlet skickas om några sekunder…', {
    ms: SEND_UNDO_MS,
    progress: true,
    keep: true,
    // While the user is at "Ångra", the mail waits.
    hold: (seconds) => call('hold_send', { id, seconds }).catch(() => false),
    undo: async () => {
      S.sendToasts.delete(id);
      let back = null;
      try {
        back = await call('cancel_send', { id });
      } catch (e) {
        back = null;
      }
      if (back) {
        openCompose({ ...c, dirty: true }, c.title || 'Nytt mejl', 'body');
        toast('Mejlet skickades inte. Du kan fortsätta skriva.', { ms: 5000 });
      } else {
        toast('Det var för sent att ångra – mejlet hann skickas.', { ms: 6000 });
      }
    },
    // The undo window is over (closed with "×", its time runs on all the same).
    done: (t) => {
      if (S.sendToasts.get(id) !== t) return;
      let spinning = t;
      // A toast pushed out by newer ones counts as closed.
      if (!t.closed && t.el.isConnected) t.update('Skickar mejlet…', { spinner: true, ms: 0 });
      else spinning = toast('Skickar mejlet…', { spinner: true, ms: 0 });
      spinning.sending = true;
      S.sendToasts.set(id, spinning);
      // A refused login puts the mail in "password" without a "send-failed": the outbox
      // list tells when the spinner has nothing left to wait for.
      refreshOutbox();
    },
  });
  S.sendToasts.set(id, handle);
}

/* The back end's permanent failures already begin with the sentence. */
const SEND_FAILED_LEAD = 'Mejlet kunde inte skickas.';

function sendFailedText(message) {
  const m = String(message || '');
  return m.startsWith(SEND_FAILED_LEAD) ? m : SEND_FAILED_LEAD + ' ' + m;
}

/* The server may take up to ten minutes to confirm a mail it has whole ('delivering'); after
   about a minute the spinner says plainly that the confirmation has not come yet. */
const SEND_UNCONFIRMED_MS = 60000;

/* Called with every fresh outbox list. */
function checkSendToasts() {
  for (const [id, t] of Array.from(S.sendToasts)) {
    if (!t.sending) continue;
    const row = S.outbox.find((r) => r.id === id);
    if (!row || row.status === 'password' || row.status === 'error' || row.status === 'waiting' ||
        row.status === 'unsure') {
      t.close();
      S.sendToasts.delete(id);
      /* No failure is told for a mail in doubt: the spinner gives way to what is known. */
      if (row && row.status === 'unsure') toast(row.error, { kind: 'info', ms: 12000 });
    } else if (row.status === 'delivering' && !t.unconfirmed) {
      t.unconfirmed = setTimeout(() => {
        const now = S.outbox.find((r) => r.id === id);
        if (S.sendToasts.get(id) !== t || t.closed || !now || now.status !== 'delivering') return;
        t.update('E-postservern har inte bekräftat ännu att den har fått mejlet. Ormel väntar på svar…',
          { spinner: true, ms: 0 });
      }, SEND_UNCONFIRMED_MS);
    }
  }
}

async function editQueued(item) {
  const id = item && typeof item === 'object' ? item.id : item;
  let back = null;
  try {
    back = await call('cancel_send', { id });
  } catch (e) {
    back = null;
  }
  if (!back) {
    toast('Mejlet håller redan på att skickas.', { ms: 4000 });
    return;
  }
  let files = [];
  if (Array.isArray(back.attachments) && back.attachments.length) {
    try {
      files = (await call('files_info', { paths: back.attachments })) || [];
    } catch (e) {
      files = [];
    }
  }
  // Out of the outbox it is only here: opened at once (the mail open now is saved as a draft
  // first) and copied to the computer before anything else can happen to the page.
  openCompose({ ...back, attachments: files, forward_atts: [], dirty: true }, 'Nytt mejl');
  storageSet(COMPOSE_KEY, JSON.stringify(S.compose));
}

function renderCompose(pane) {
  const c = S.compose;
  if (!c) return;
  const view = h('div', { class: 'compose' }, h('h2', null, c.title));
  const account = S.accounts.find((a) => a.id === c.account);
  if (S.accounts.length > 1 && account) {
    view.appendChild(h('div', { class: 'from-line' }, 'Från: ' + account.name + ' <' + account.email + '>'));
  }

  composeFields = [];
  const to = recipientField(c, 'toList', 'Till', 'Skriv namn eller e-postadress');
  composeFields.push(to);
  if (!c.showCc) {
    const label = to.el.querySelector(':scope > label');
    const ccBtn = h('button', { class: 'fmt-btn', type: 'button' }, iconEl('plus'), h('span', null, 'Lägg till kopia'));
    ccBtn.addEventListener('click', () => {
      commitRecipientInputs();
      if (!S.compose) return;
      S.compose.showCc = true;
      S.composeFocus = 'cc';
      renderMain();
    });
    const row = h('div', { class: 'msg-label-row' });
    label.replaceWith(row);
    row.append(label, ccBtn);
  }
  view.appendChild(to.el);
  if (c.showCc) {
    const cc = recipientField(c, 'ccList', 'Kopia till', 'Skriv namn eller e-postadress');
    composeFields.push(cc);
    view.appendChild(cc.el);
  }

  const subject = h('input', { type: 'text', value: c.subject, placeholder: 'Vad handlar mejlet om?', 'aria-label': 'Ämne' });
  subject.addEventListener('input', () => {
    c.subject = subject.value;
    markDirty();
  });
  view.appendChild(field('Ämne', subject));

  // Tab goes from the subject into the text; the format bar, drawn on the label's row, comes
  // after the text (style.css).
  const editor = messageEditor(c);
  view.appendChild(h('div', { class: 'field message-field' }, h('label', null, 'Meddelande'), editor.el, editor.bar));

  const chips = h('div', { class: 'chips' });
  const drawChips = () => {
    chips.replaceChildren();
    const chip = (a, list) => {
      const x = h('button', { class: 'pill-x', type: 'button', title: 'Ta bort bilagan', 'aria-label': 'Ta bort bilagan' }, '×');
      x.addEventListener('click', () => {
        const i = list.indexOf(a);
        if (i >= 0) list.splice(i, 1);
        markDirty();
        drawChips();
      });
      return h('span', { class: 'chip' }, iconEl('clip'), h('span', { class: 'chip-name', title: a.name }, a.name),
        h('span', { class: 'chip-size' }, fmtSize(a.size)), x);
    };
    for (const a of c.forward_atts) chips.appendChild(chip(a, c.forward_atts));
    for (const a of c.attachments) chips.appendChild(chip(a, c.attachments));
  };
  drawChips();
  const attach = btn('Bifoga bild eller fil', 'clip', null, 'attach-btn');
  attach.addEventListener('click', () => busy(attach, 'Väljer fil…', async () => {
    let files;
    try {
      files = (await call('pick_files')) || [];
    } catch (e) {
      errorToast(e, { kind: 'error', ms: 5000 });
      return;
    }
    for (const f of files) {
      if (!c.attachments.some((a) => a.path === f.path)) c.attachments.push({ path: f.path, name: f.name, size: f.size });
    }
    if (files.length) {
      markDirty();
      drawChips();
    }
  }));
  view.appendChild(h('div', { class: 'field attach-field' }, h('div', { class: 'attach-row' }, attach), chips));

  const send = btn('Skicka', 'send', null, 'primary send');
  send.addEventListener('click', () => sendCompose(send));
  const cancel = btn('Avbryt', null, () => {
    leaveCompose();
    renderList();
    renderMain();
  });
  cancel.title = 'Stäng och spara det du skrivit bland Utkast';
  const discard = btn(c.draft_uid !== null ? 'Släng utkastet' : 'Släng', 'trash', null, 'danger');
  discard.addEventListener('click', () => discardCompose(discard));
  const actions = h('div', { class: 'compose-actions' }, send, cancel, h('span', { class: 'spacer' }), discard);
  view.appendChild(actions);
  keepClearOf(pane, actions);
  editor.el.addEventListener('input', () => keepCaretClearOf(pane, actions));
  // At once, and again after the engine's own scroll to the focus, which shows as little of
  // the box as it can.
  editor.el.addEventListener('focus', () => {
    showWholeEditor(pane, editor.el, actions);
    requestAnimationFrame(() => showWholeEditor(pane, editor.el, actions));
  });

  pane.appendChild(view);
  editor.update();
  const focus = S.composeFocus;
  requestAnimationFrame(() => {
    if (S.compose !== c) return;
    if (focus === 'body') focusStart();
    else if (focus === 'cc' && composeFields[1]) composeFields[1].input.focus();
    else if (composeFields[0]) composeFields[0].input.focus();
  });
}

/* The send buttons stay at the foot of the pane over the fields: a field given the focus (by
   Tab, or a label) is scrolled to above them, not left beneath them. */
function keepClearOf(pane, bar) {
  const watch = new ResizeObserver(() => {
    if (!bar.isConnected) {
      watch.disconnect();
      return;
    }
    pane.style.scrollPaddingBottom = bar.offsetHeight + 'px';
  });
  watch.observe(bar);
}

/* The message box given the focus is shown whole above the send buttons, or from its top
   where the pane is too low for that: the user sees what is being written. */
function showWholeEditor(pane, editor, bar) {
  if (!editor.isConnected || document.activeElement !== editor) return;
  const top = pane.getBoundingClientRect().top;
  const box = editor.getBoundingClientRect();
  const foot = paneClearBottom(pane);
  if (box.top >= top && box.bottom <= foot) return;
  pane.scrollTop += box.height <= foot - top ? box.bottom - foot : box.top - top;
}

/* While typing, the caret's line stays above them too: not every engine counts the padding
   when it follows the caret. */
function keepCaretClearOf(pane, bar) {
  const caret = caretBox();
  if (!caret) return;
  const over = caret.bottom - paneClearBottom(pane);
  if (over > 0) pane.scrollTop += over + 8;
}

/* The caret's box, or null. A collapsed range has no box in every engine: then the character
   before the caret, or the element at it, stands in. */
function caretBox() {
  const sel = getSelection();
  if (!sel.rangeCount) return null;
  const range = sel.getRangeAt(0).cloneRange();
  range.collapse(false);
  let box = range.getBoundingClientRect();
  const node = range.endContainer;
  if (!box.height && node.nodeType === Node.TEXT_NODE && range.endOffset > 0) {
    range.setStart(node, range.endOffset - 1);
    box = range.getBoundingClientRect();
  } else if (!box.height && node.nodeType === Node.ELEMENT_NODE) {
    const at = node.childNodes[range.endOffset] || node.childNodes[range.endOffset - 1] || node;
    if (at.nodeType === Node.ELEMENT_NODE) box = at.getBoundingClientRect();
  }
  return box.height ? box : null;
}

/* ====================================================================================
 * Recipient field and message editor
 * ==================================================================================== */

/* An address: something, "@", something, ".", two or more; none of the parts may hold white
   space, "@", angle or round brackets, ",", ";", ":", '"' or "\". */
const EMAIL_RE = /^[^\s@<>(),;:"\\]+@[^\s@<>(),;:"\\]+\.[^\s@<>(),;:"\\]{2,}$/;

function splitRecipients(text) {
  const items = [];
  let cur = '';
  let inQuotes = false;
  let inAngle = false;
  for (const ch of String(text || '')) {
    if (ch === '"') inQuotes = !inQuotes;
    else if (ch === '<') inAngle = true;
    else if (ch === '>') inAngle = false;
    if ((ch === ',' || ch === ';' || ch === '\n') && !inQuotes && !inAngle) {
      items.push(cur);
      cur = '';
    } else {
      cur += ch;
    }
  }
  items.push(cur);
  return items.map((s) => s.trim()).filter((s) => s !== '');
}

function parseOne(text) {
  const rest = String(text || '').trim().replace(/[.,;]+$/, '');
  let name = '';
  let addr = rest;
  const m = /^([\s\S]*)<([^<>]+)>$/.exec(rest);
  if (m) {
    name = m[1].trim().replace(/^"/, '').replace(/"$/, '').trim();
    addr = m[2].trim();
  }
  addr = addr.replace(/^mailto:/i, '');
  return { name, addr, valid: EMAIL_RE.test(addr) };
}

function parseRecipients(text) {
  return splitRecipients(text).map(parseOne);
}

function joinRecipients(list) {
  return (list || []).map((r) => (r.valid ? fmtAddr(r) : r.addr)).join(', ');
}

function endsWithSeparator(text) {
  const t = String(text || '').replace(/\s+$/, '');
  if (!/[,;]$/.test(t)) return false;
  if ((t.split('"').length - 1) % 2 !== 0) return false;
  return t.lastIndexOf('<') <= t.lastIndexOf('>');
}

function recipientField(state, key, label, placeholder) {
  const input = h('input', { type: 'text', autocomplete: 'off', spellcheck: 'false', 'aria-label': label });
  const box = h('div', { class: 'recip-box' }, input);
  const el = field(label, box);
  let suggestEl = null;
  let items = [];
  let active = -1;
  let request = 0;
  const list = () => state[key];

  const clearError = () => {
    el.classList.remove('invalid');
    const e = el.querySelector(':scope > .field-error');
    if (e) e.remove();
  };
  const closeSuggest = () => {
    if (suggestEl) suggestEl.remove();
    suggestEl = null;
    items = [];
    active = -1;
    request += 1;
  };
  const add = (r) => {
    const low = r.addr.toLowerCase();
    if (!list().some((x) => x.addr.toLowerCase() === low)) list().push(r);
  };
  const changed = () => {
    markDirty();
    clearError();
    renderPills();
  };
  const commitText = (text) => {
    const found = splitRecipients(text).map(parseOne).filter((r) => r.addr !== '');
    if (!found.length) return;
    for (const r of found) add(r);
    changed();
  };
  const commit = () => {
    const text = input.value.trim();
    input.value = '';
    closeSuggest();
    if (text !== '') commitText(text);
  };
  const editPill = (r) => {
    commit();
    const i = list().indexOf(r);
    if (i >= 0) list().splice(i, 1);
    input.value = r.name ? fmtAddr(r) : r.addr;
    changed();
    input.focus();
    input.setSelectionRange(input.value.length, input.value.length);
  };
  const removePill = (r) => {
    const i = list().indexOf(r);
    if (i >= 0) list().splice(i, 1);
    changed();
    input.focus();
  };
  function renderPills() {
    for (const p of box.querySelectorAll(':scope > .pill')) p.remove();
    for (const r of list()) {
      const shownText = r.name || r.addr;
      const text = h('button', {
        class: 'pill-text', type: 'button',
        title: r.valid ? r.addr + ' – klicka för att ändra' : 'Adressen ser inte rätt ut – klicka för att rätta',
      }, h('span', { class: 'pill-name' }, shownText), r.name ? h('span', { class: 'pill-addr' }, r.addr) : null);
      text.addEventListener('click', () => editPill(r));
      const x = h('button', { class: 'pill-x', type: 'button', title: 'Ta bort ' + shownText, 'aria-label': 'Ta bort ' + shownText }, '×');
      x.addEventListener('click', () => removePill(r));
      box.insertBefore(h('span', { class: 'pill' + (r.valid ? '' : ' invalid') }, text, x), input);
    }
    input.placeholder = list().length ? 'Lägg till fler…' : placeholder;
  }
  const choose = (contact, stay) => {
    input.value = '';
    closeSuggest();
    add({ name: contact.name || '', addr: contact.addr, valid: true });
    changed();
    if (stay !== false) input.focus();
  };
  const renderSuggest = () => {
    if (suggestEl) suggestEl.remove();
    suggestEl = null;
    if (!items.length) return;
    suggestEl = h('div', { class: 'suggest', role: 'listbox' });
    items.forEach((item, i) => {
      const b = h('button', { class: i === active ? 'active' : null, type: 'button', role: 'option', tabindex: '-1' },
        h('span', { class: 's-name' }, item.name || item.addr), item.name ? h('span', { class: 's-addr' }, item.addr) : null);
      b.addEventListener('mousedown', (e) => {
        e.preventDefault();
        choose(item);
      });
      suggestEl.appendChild(b);
    });
    el.appendChild(suggestEl);
  };

  box.addEventListener('mousedown', (e) => {
    if (e.target === box) {
      e.preventDefault();
      input.focus();
    }
  });
  input.addEventListener('input', () => {
    markDirty();
    const v = input.value;
    if (endsWithSeparator(v)) {
      input.value = '';
      commitText(v);
    } else {
      const parts = splitRecipients(v);
      if (parts.length > 1) {
        input.value = parts[parts.length - 1];
        commitText(parts.slice(0, -1).join(', '));
      }
    }
    const token = input.value.trim();
    if (token === '') {
      closeSuggest();
      return;
    }
    request += 1;
    const mine = request;
    call('suggest_contacts', { account: state.account, q: token }).then((answer) => {
      if (mine !== request) return;
      const have = new Set(list().map((r) => r.addr.toLowerCase()));
      items = (answer || []).filter((a) => a && a.addr && !have.has(String(a.addr).toLowerCase())).slice(0, 6);
      active = items.length ? 0 : -1;
      renderSuggest();
    }, () => {
      if (mine === request) closeSuggest();
    });
  });
  input.addEventListener('keydown', (e) => {
    if (suggestEl && items.length) {
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        e.preventDefault();
        active = e.key === 'ArrowDown' ? (active + 1) % items.length : (active - 1 + items.length) % items.length;
        renderSuggest();
        return;
      }
      // Enter takes the suggestion and stays for the next recipient; Tab takes it and goes
      // on to the next field, as its default does.
      if ((e.key === 'Enter' || (e.key === 'Tab' && !e.shiftKey)) && active >= 0) {
        if (e.key === 'Enter') e.preventDefault();
        choose(items[active], e.key === 'Enter');
        return;
      }
    }
    if (e.key === 'Escape') closeSuggest();
    else if (e.key === 'Enter') {
      e.preventDefault();
      commit();
    } else if (e.key === 'Tab' && input.value.trim() !== '') {
      commit();
    }
  });
  input.addEventListener('blur', () => {
    setTimeout(() => {
      if (document.activeElement !== input) commit();
    }, 120);
  });

  renderPills();
  return { el, input, key, commit };
}

function escapeHtml(text) {
  return String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

function isBigNode(node) {
  if (node.tagName === 'FONT') {
    const raw = node.getAttribute('size');
    const n = raw === null ? 3 : parseInt(raw, 10);
    return n >= 5;
  }
  const size = (node.style && node.style.fontSize) || '';
  return size.includes('1.4em') || size.includes('large');
}

function isBoldNode(node) {
  if (node.tagName === 'B' || node.tagName === 'STRONG') return true;
  const weight = String((node.style && node.style.fontWeight) || '');
  return ['bold', '600', '700', '800', '900'].some((w) => weight.includes(w));
}

function serializeEditor(node, mode) {
  let out = '';
  for (const child of Array.from(node.childNodes)) {
    if (child.nodeType === 3) {
      out += escapeHtml(child.nodeValue);
      continue;
    }
    if (child.nodeType !== 1) continue;
    const tag = child.tagName;
    // Their text is code, not part of the message.
    if (tag === 'SCRIPT' || tag === 'STYLE' || tag === 'TEMPLATE' || tag === 'NOSCRIPT') continue;
    const inner = serializeEditor(child, mode);
    if (tag === 'BR') {
      out += '<br>';
    } else if (tag === 'DIV' || tag === 'P') {
      out += '<div>' + (inner === '' ? '<br>' : inner) + '</div>';
    } else if (inner !== '') {
      let s = inner;
      if (isBigNode(child)) s = mode === 'edit' ? '<font size="5">' + s + '</font>' : '<span style="font-size:1.4em">' + s + '</span>';
      if (isBoldNode(child)) s = '<b>' + s + '</b>';
      out += s;
    }
  }
  return out;
}

/* The editor's own nodes for what `node` holds, as serializeEditor reads it in 'edit' mode:
 * text, line breaks, lines, bold and large text; everything else leaves only its text. */
function appendEditorNodes(node, target) {
  for (const child of Array.from(node.childNodes)) {
    if (child.nodeType === 3) {
      if (child.nodeValue !== '') target.appendChild(document.createTextNode(child.nodeValue));
      continue;
    }
    if (child.nodeType !== 1) continue;
    const tag = child.tagName;
    if (tag === 'SCRIPT' || tag === 'STYLE' || tag === 'TEMPLATE' || tag === 'NOSCRIPT') continue;
    const inner = document.createDocumentFragment();
    appendEditorNodes(child, inner);
    if (tag === 'BR') {
      target.appendChild(document.createElement('br'));
    } else if (tag === 'DIV' || tag === 'P') {
      const line = document.createElement('div');
      line.appendChild(inner.childNodes.length ? inner : document.createElement('br'));
      target.appendChild(line);
    } else if (inner.childNodes.length) {
      let piece = inner;
      if (isBigNode(child)) {
        const big = document.createElement('font');
        big.setAttribute('size', '5');
        big.appendChild(piece);
        piece = big;
      }
      if (isBoldNode(child)) {
        const bold = document.createElement('b');
        bold.appendChild(piece);
        piece = bold;
      }
      target.appendChild(piece);
    }
  }
}

/* The editor's first content: the saved formatted text (parsed in an inert document, rebuilt
 * node by node), or the plain text with its line breaks. */
function fillEditor(el, state) {
  if (state.body_html) {
    const doc = new DOMParser().parseFromString('<body>' + state.body_html + '</body>', 'text/html');
    appendEditorNodes(doc.body, el);
    return;
  }
  String(state.body || '').split('\n').forEach((line, i) => {
    if (i > 0) el.appendChild(document.createElement('br'));
    if (line !== '') el.appendChild(document.createTextNode(line));
  });
}

let editorSelectionHandler = null;
let currentEditor = null;

function messageEditor(state) {
  const el = h('div', {
    class: 'editor', contenteditable: 'true', spellcheck: 'true', lang: 'sv', role: 'textbox',
    'aria-multiline': 'true', 'aria-label': 'Meddelande',
  });
  // Built node by node: text, line breaks, bold and large text only.
  fillEditor(el, state);
  const update = () => {
    // The rendered text (line breaks included) exists only once the editor is in the page;
    // the view calls this again right after adding it.
    if (!el.isConnected) return;
    state.body = el.innerText.replace(/\u00a0/g, ' ');
    state.body_html = serializeEditor(el, 'out');
  };
  const fmtButton = (letter, letterClass, label, title, run) => {
    const b = h('button', { class: 'fmt-btn', type: 'button', title, 'aria-pressed': 'false' },
      h('span', { class: letterClass, 'aria-hidden': 'true' }, letter), h('span', null, label));
    b.addEventListener('mousedown', (e) => e.preventDefault());
    b.addEventListener('click', () => {
      el.focus();
      document.execCommand('styleWithCSS', false, false);
      run();
      update();
      markDirty();
      sync();
    });
    return b;
  };
  const bold = fmtButton('F', 'fmt-icon', 'Fet', 'Fet stil – markera text och klicka, eller klicka och skriv',
    () => document.execCommand('bold'));
  // Large text is the editor's own mark, read from the text itself: the engine's font-size
  // value is a size in pixels mapped to its old steps, and plain text at a large text size
  // already counts as step 5 there. A press with the caret alone sets what comes when typing,
  // which the text shows only then: until the caret moves, the button shows that.
  let typing = null;
  const big = fmtButton('A', 'fmt-icon big', 'Större text', 'Större text – markera text och klicka, eller klicka och skriv', () => {
    const larger = !bigAtSelection(el);
    document.execCommand('fontSize', false, larger ? '5' : '3');
    const sel = document.getSelection();
    typing = sel.isCollapsed ? { node: sel.anchorNode, offset: sel.anchorOffset, larger } : null;
  });
  const sync = () => {
    const sel = document.getSelection();
    if (!sel || !sel.rangeCount || !el.contains(sel.anchorNode)) return;
    bold.setAttribute('aria-pressed', String(document.queryCommandState('bold')));
    const pending = typing && sel.isCollapsed && sel.anchorNode === typing.node && sel.anchorOffset === typing.offset;
    if (!pending) typing = null;
    big.setAttribute('aria-pressed', String(pending ? typing.larger : bigAtSelection(el)));
  };
  el.addEventListener('input', () => {
    update();
    markDirty();
  });
  el.addEventListener('paste', (e) => {
    e.preventDefault();
    const text = (e.clipboardData && e.clipboardData.getData('text/plain')) || '';
    document.execCommand('insertText', false, text);
  });
  el.addEventListener('keydown', (e) => {
    if ((e.ctrlKey || e.metaKey) && ['i', 'u'].includes((e.key || '').toLowerCase())) e.preventDefault();
  });
  if (editorSelectionHandler) document.removeEventListener('selectionchange', editorSelectionHandler);
  editorSelectionHandler = sync;
  document.addEventListener('selectionchange', sync);
  currentEditor = el;
  update();
  const bar = h('div', { class: 'fmt-bar', role: 'toolbar', 'aria-label': 'Textformat' }, bold, big);
  rovingToolbar(bar);
  return { el, bar, update };
}

/* A toolbar is one Tab stop, the button last used in it; the left and right arrow keys (round
   the ends), Home and End move between its buttons. */
function rovingToolbar(bar) {
  const buttons = () => Array.from(bar.querySelectorAll('button')).filter((b) => !b.hidden && !b.disabled);
  const stop = (button) => {
    for (const b of bar.querySelectorAll('button')) b.tabIndex = b === button ? 0 : -1;
  };
  stop(buttons()[0]);
  bar.addEventListener('focusin', (e) => {
    if (e.target.closest('button')) stop(e.target.closest('button'));
  });
  bar.addEventListener('keydown', (e) => {
    const all = buttons();
    const at = all.indexOf(document.activeElement);
    if (at < 0 || e.altKey || e.ctrlKey || e.metaKey) return;
    const to = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: all.length - 1 }[e.key];
    if (to === undefined) return;
    e.preventDefault();
    all[(to + all.length) % all.length].focus();
  });
}

/* Whether the selection starts in large text: the nearest sized element around it decides. */
function bigAtSelection(editor) {
  const sel = document.getSelection();
  if (!sel || !sel.rangeCount) return false;
  const range = sel.getRangeAt(0);
  let node = range.startContainer;
  // A selection that starts at the end of a text starts in the next text.
  if (node.nodeType === Node.TEXT_NODE && range.startOffset === node.length && !range.collapsed && node.nextSibling) node = node.nextSibling;
  else if (node.nodeType === Node.ELEMENT_NODE && node.childNodes[range.startOffset]) node = node.childNodes[range.startOffset];
  for (; node && node !== editor; node = node.parentNode) {
    if (node.nodeType !== Node.ELEMENT_NODE) continue;
    if (node.tagName === 'FONT' && node.hasAttribute('size')) return isBigNode(node);
    if (isBigNode(node)) return true;
  }
  return false;
}

function focusStart() {
  const el = currentEditor;
  if (!el || !el.isConnected) return;
  el.focus();
  const sel = document.getSelection();
  const range = document.createRange();
  range.setStart(el, 0);
  range.collapse(true);
  sel.removeAllRanges();
  sel.addRange(range);
  el.scrollTop = 0;
}

/* ====================================================================================
 * Reading view: opening a message, its states, the toolbar and the actions on it
 * ==================================================================================== */

/* Raised by every opening; an answer whose number is no longer the latest is dropped. */
let openCounter = 0;

/* Every shown copy of a message's summary (the folder list and the search results). */
function summariesOf(uid, account, folder) {
  const same = (m) => m.uid === uid && m.account === account && m.folder === folder;
  return S.messages.filter(same).concat((S.searchResults || []).filter(same));
}

async function openMessage(summary) {
  if (S.mode === 'compose') await leaveCompose();
  if (summary.folder === 'drafts') return openDraft(summary);
  const n = ++openCounter;
  S.selectedUid = summary.uid;
  S.view = null;
  S.mode = 'loading';
  S.loadingSummary = summary;
  if (!summary.seen) {
    for (const m of summariesOf(summary.uid, summary.account, summary.folder).concat([summary])) m.seen = true;
    if (summary.folder === 'inbox' || isUserFolder(summary.folder)) {
      if (S.counts[summary.account] > 0) S.counts[summary.account] -= 1;
      if (summary.account === S.account && S.folderCounts[summary.folder] > 0) S.folderCounts[summary.folder] -= 1;
    }
    renderSidebar();
    updateBadge();
  }
  renderList();
  renderMain();
  let view = null;
  let error = null;
  try {
    view = await call('open_message', { account: summary.account, folder: summary.folder, uid: summary.uid });
  } catch (e) {
    error = e;
    if (errKind(e) === 'offline') await checkNetwork();
  }
  // Only the newest opening may change the pane, and only while the pane still waits for it
  // (a compose or settings view opened meanwhile stays).
  if (n !== openCounter || S.mode !== 'loading') return;
  if (error === null) {
    S.view = view;
    S.mode = 'read';
  } else {
    S.mode = 'error';
    S.error = error;
  }
  renderMain();
}

async function openDraft(summary) {
  const n = ++openCounter;
  S.selectedUid = summary.uid;
  S.view = null;
  S.mode = 'loading';
  S.loadingSummary = summary;
  renderList();
  renderMain();
  const stale = () => n !== openCounter || S.mode !== 'loading';
  try {
    const compose = await call('draft_to_compose', { account: summary.account, uid: summary.uid });
    if (stale()) return;
    const paths = (compose && compose.attachments) || [];
    const files = paths.length ? (await call('files_info', { paths })) || [] : [];
    if (stale()) return;
    const values = Object.assign({}, compose, { attachments: files, forward_atts: [] });
    delete values.forward_attachments;
    openCompose(values, 'Utkast');
  } catch (e) {
    if (stale()) return;
    S.mode = 'error';
    S.error = e;
    renderMain();
  }
}

/* In a low window the header's secondary lines (the sender's address, the recipients, the
   date) fold behind one "Visa detaljer" button, so that the mail itself starts in sight; the
   style sheet decides when. The choice holds from one mail to the next. */
let headerDetails = false;

/* An address that must wrap wraps after "@" or a dot, not inside a word; on paper, where the
   line is long, never inside its domain (style.css). */
function breakableAddr(addr) {
  const pieces = (text) => text.split(/(?<=[@.])/).flatMap((piece, i) => (i ? [h('wbr'), piece] : [piece]));
  const text = String(addr);
  const at = text.lastIndexOf('@');
  if (at < 0) return pieces(text);
  return [...pieces(text.slice(0, at + 1)), h('wbr'), h('span', { class: 'domain' }, pieces(text.slice(at + 1)))];
}

function headerBlock(subject, fromName, fromAddr, recipients, date) {
  const from = fromAddr
    ? [personButton({ name: fromName, addr: fromAddr }, h('strong', null, displayName(fromName, fromAddr))),
      fromName ? [' ', h('span', { class: 'addr detail' }, breakableAddr(fromAddr))] : null]
    : h('strong', null, displayName(fromName, fromAddr));
  const lines = [h('span', { class: 'label' }, 'Från:'), h('span', { class: 'value' }, from)];
  if (recipients && recipients.length) {
    const people = [];
    // A comma stays with the name before it, never starting a line.
    recipients.forEach((r, i) => {
      if (i) people.push(' ');
      people.push(h('span', { class: 'who' }, personButton(r, r.name || breakableAddr(r.addr)), i < recipients.length - 1 ? ',' : null));
    });
    lines.push(h('span', { class: 'label detail' }, 'Till:'), h('span', { class: 'value detail' }, people));
  }
  if (date) lines.push(h('span', { class: 'label detail' }, 'Datum:'), h('span', { class: 'value detail' }, fmtLong(date)));
  const block = h('div', { class: 'header-block' + (headerDetails ? ' open' : '') },
    h('h2', { class: 'subject' }, subject || '(inget ämne)'),
    h('div', { class: 'header' }, lines));
  const hasDetails = (fromAddr && fromName) || (recipients && recipients.length) || date;
  if (hasDetails) {
    const toggle = h('button', { class: 'details-toggle linklike', type: 'button' });
    const show = () => {
      block.classList.toggle('open', headerDetails);
      toggle.setAttribute('aria-expanded', String(headerDetails));
      toggle.textContent = headerDetails ? 'Dölj detaljer' : 'Visa detaljer';
    };
    toggle.addEventListener('click', () => {
      headerDetails = !headerDetails;
      show();
      // Opened, the details push the button down, out of the pane's sight at large text.
      toggle.scrollIntoView({ block: 'nearest' });
    });
    show();
    block.lastChild.appendChild(toggle);
  }
  return block;
}

function renderLoading(pane) {
  const m = S.loadingSummary || {};
  pane.appendChild(h('div', { class: 'reader' },
    headerBlock(m.subject, m.from_name, m.from_addr, null, m.date),
    h('div', { class: 'reader-loading' }, spinner(true),
      h('span', null, m.folder === 'drafts' ? 'Öppnar utkastet…' : 'Hämtar mejlet…'))));
}

function renderError(pane) {
  const m = S.loadingSummary;
  pane.appendChild(h('div', { class: 'reader' },
    h('div', { class: 'error-box', role: 'alert' }, errMsg(S.error)),
    m ? h('div', { class: 'reader-retry' }, btn('Försök igen', 'refresh', () => openMessage(m))) : null));
}

function renderReader(pane) {
  const v = S.view;
  if (!v) return;
  const account = currentAccount();
  const mine = account ? String(account.email).toLowerCase() : '';
  const people = (v.to || []).concat(v.cc || []);
  const others = people.filter((p) => String(p.addr).toLowerCase() !== mine);
  const folder = S.folder;

  // Each but the first action may go into "Mer" when the toolbar has no room for it; the
  // lowest number goes first (fitToolbar).
  const tools = [];
  const tool = (label, iconName, onClick, extra, yieldAt) => {
    const b = btn(label, iconName, onClick, extra);
    b.dataset.icon = iconName;
    if (yieldAt) b.dataset.yield = String(yieldAt);
    tools.push(b);
  };
  if (folder === 'trash') {
    tool('Flytta tillbaka till Inkorgen', 'restore', (e) => moveToInbox(e.currentTarget, 'Mejlet ligger nu i Inkorgen igen.'), 'primary');
  } else if (folder === 'spam') {
    tool('Inte skräppost – flytta till Inkorgen', 'inbox', (e) => moveToInbox(e.currentTarget, 'Mejlet flyttades till Inkorgen.'), 'primary');
  } else if (folder !== 'sent') {
    tool('Svara', 'reply', () => startReply(false), 'primary');
    if (others.length) tool('Svara alla', 'replyAll', () => startReply(true), null, 4);
  }
  if (folder !== 'trash' && folder !== 'spam') tool('Vidarebefordra', 'forward', () => startForward(), null, folder === 'sent' ? null : 3);
  tool('Skriv ut', 'print', (e) => printMail(e.currentTarget), 'print-btn', 1);
  if (moveDestinations().length) tool('Flytta till mapp', 'move', () => chooseMoveFolder(), null, 2);
  tools.push(h('span', { class: 'spacer' }));
  tool(folder === 'trash' ? 'Ta bort för alltid' : 'Ta bort', 'trash', (e) => deleteCurrent(e.currentTarget), 'danger', 5);

  // A Tab stop of its own, which shows the focus: a wide mail scrolls sideways by the arrow keys.
  const body = h('div', { class: 'mail-body', tabindex: '0', role: 'region', 'aria-label': 'Mejlets text' });
  body.addEventListener('keydown', (e) => scrollTablesSideways(body, e));
  const reader = h('article', { class: 'reader' },
    headerBlock(v.subject, v.from_name, v.from_addr, people, v.date),
    v.answered ? answeredNote() : null,
    body);
  renderMailBody(body, v);
  const atts = v.attachments || [];
  if (atts.length) {
    reader.appendChild(h('section', { class: 'attachments', 'aria-label': 'Bilagor' },
      h('h3', null, atts.length === 1 ? 'Bilaga' : 'Bilagor (' + atts.length + ')'),
      atts.map((a) => attachmentCard(v, a))));
  }
  const bar = h('div', { class: 'toolbar', role: 'toolbar', 'aria-label': 'Åtgärder' }, tools);
  pane.append(bar, reader);
  fitToolbar(bar);
}

/* The reading toolbar leaves the room to the mail: one row in a window low for its text size
   (as the header folds, style.css), else at most a quarter of the window. Buttons that would
   take it further go, lowest number first, into a menu "Mer" at the row's end, whose choices
   press them (busy labels and all); the buttons keep the size of the text. Measured by the
   window, not the pane, so that a toast coming changes nothing. */
const TOOLBAR_SHARE = 0.25;
const LOW_PANE_REM = 40;

function fitToolbar(bar) {
  if (!bar || !bar.isConnected) return;
  const focused = bar.contains(document.activeElement) ? document.activeElement : null;
  const old = $('.more-btn', bar);
  if (old) old.remove();
  const yielding = Array.from(bar.querySelectorAll('[data-yield]')).sort((a, b) => a.dataset.yield - b.dataset.yield);
  for (const b of yielding) b.hidden = false;
  const low = lowWindow();
  if (!low && bar.offsetHeight <= innerHeight * TOOLBAR_SHARE) return;
  const more = h('button', { class: 'btn more-btn', type: 'button', 'aria-haspopup': 'menu', 'aria-expanded': 'false' },
    h('span', null, 'Mer'), h('span', { class: 'more-caret', 'aria-hidden': 'true' }, '▾'));
  more.addEventListener('click', () => showMoreMenu(bar, more));
  bar.insertBefore(more, $('.spacer', bar));
  // The least the row can hold: the first action and "Mer". Then back, most wanted first, as
  // long as the room allows.
  for (const b of yielding) b.hidden = true;
  const room = low ? bar.offsetHeight + 1 : innerHeight * TOOLBAR_SHARE;
  for (const b of yielding.slice().reverse()) {
    b.hidden = false;
    if (bar.offsetHeight > room) {
      b.hidden = true;
      break;
    }
  }
  if (yielding.every((b) => !b.hidden)) more.remove();
  if (focused && focused.hidden) more.focus({ preventScroll: true });
}

function showMoreMenu(bar, more) {
  const items = Array.from(bar.querySelectorAll('[data-yield]')).filter((b) => b.hidden).map((b) => ({
    icon: b.dataset.icon,
    label: b.textContent.trim(),
    // A dialog the choice opens gives the focus back to "Mer".
    action: () => {
      more.focus({ preventScroll: true });
      b.click();
    },
  }));
  const r = more.getBoundingClientRect();
  showPopMenu(r.left, r.bottom + 4, 'Fler val för mejlet', items);
  more.setAttribute('aria-expanded', 'true');
  const menu = $('#pop-menu');
  const closed = new MutationObserver(() => {
    if (menu.isConnected) return;
    closed.disconnect();
    more.setAttribute('aria-expanded', 'false');
  });
  closed.observe(document.body, { childList: true });
}

/* The reading toolbar again when the pane changes size or the text size changes. */
function fitReaderToolbar() {
  fitToolbar($('#main-pane .toolbar'));
}

function attachmentCard(v, a) {
  if (a.dangerous) {
    return h('div', { class: 'att-card danger' }, iconEl('spam'),
      h('div', { class: 'att-text' }, h('div', { class: 'name' }, a.name),
        h('div', { class: 'warning' }, 'Den här bilagan är ett program eller liknande som kan skada datorn. Ormel öppnar den inte.')));
  }
  const args = { account: v.account, folder: v.folder, uid: v.uid, index: a.index };
  const buttons = h('div', { class: 'att-buttons' },
    btn('Öppna', 'open', (e) => busy(e.currentTarget, 'Öppnar…', async () => {
      try {
        await call('open_attachment', args);
      } catch (err) {
        errorToast(err, { kind: 'error' });
      }
    }), 'small'),
    btn('Spara', 'save', (e) => busy(e.currentTarget, 'Sparar…', async () => {
      try {
        const name = await call('save_attachment', args);
        toast('Sparad i mappen Hämtade filer som ”' + name + '”.', { kind: 'success', ms: 7000 });
      } catch (err) {
        errorToast(err, { kind: 'error' });
      }
    }), 'small'));
  if (typeof a.image === 'string' && a.image.startsWith('data:image/')) {
    return h('div', { class: 'att-card image-block' },
      h('img', { src: a.image, alt: a.name }),
      h('div', { class: 'att-row' },
        h('span', { class: 'name' }, a.name, h('span', { class: 'size' }, ' · ' + fmtSize(a.size))), buttons));
  }
  return h('div', { class: 'att-card' }, iconEl('file'),
    h('div', { class: 'att-text' }, h('div', { class: 'name' }, a.name), h('div', { class: 'size' }, fmtSize(a.size))),
    buttons);
}

function removeFromLists(uid) {
  S.messages = S.messages.filter((m) => m.uid !== uid);
  if (S.searchResults !== null) S.searchResults = S.searchResults.filter((m) => m.uid !== uid);
}

function shownSummary(uid) {
  const rows = S.searchResults !== null ? S.searchResults : S.messages;
  return rows.find((m) => m.uid === uid) || null;
}

/* After a removal: the pane tells what happened. */
function showDone(text) {
  S.view = null;
  S.selectedUid = null;
  S.mode = 'info';
  S.info = text;
  renderList();
  renderMain();
}

/* While the user is at the undo of a queued move or deletion, it waits. */
function holdOp(id) {
  return (seconds) => call('hold_op', { id, seconds }).catch(() => false);
}

/* Undo of a queued move or deletion. The message opens again only when its list is still
   shown and the user has not gone on to write or change settings. */
async function undoQueued(id, v, summary, backText, lateText) {
  let undone = false;
  try {
    undone = (await call('undo_op', { id })) === true;
  } catch (e) {
    undone = false;
  }
  if (!undone) {
    toast(lateText, { kind: 'info', ms: 6000 });
    return;
  }
  await reloadList();
  refreshCounts();
  toast(backText, { kind: 'success', ms: 3000 });
  if (summary && v.account === S.account && v.folder === S.folder && S.mode !== 'compose' && S.mode !== 'settings') {
    openMessage(shownSummary(summary.uid) || summary);
  }
}

function deleteCurrent(button) {
  const v = S.view;
  if (!v) return undefined;
  const inTrash = v.folder === 'trash';
  return busy(button, 'Tar bort…', async () => {
    let id;
    try {
      id = await call('trash_message', { account: v.account, folder: v.folder, uid: v.uid });
    } catch (e) {
      errorToast(e, { kind: 'error' });
      return;
    }
    const summary = shownSummary(v.uid);
    removeFromLists(v.uid);
    showDone(inTrash ? 'Mejlet togs bort.' : 'Mejlet flyttades till papperskorgen.');
    refreshCounts();
    toast(inTrash ? 'Mejlet togs bort för alltid.' : 'Mejlet flyttades till papperskorgen.', {
      kind: 'info', ms: 10000, progress: true, hold: holdOp(id),
      undo: () => undoQueued(id, v, summary, 'Mejlet är tillbaka.', inTrash
        ? 'Det är för sent att ångra. Mejlet är redan borttaget för alltid.'
        : 'Det är för sent att ångra. Mejlet finns i papperskorgen.'),
    });
  });
}

function moveToInbox(button, doneText) {
  const v = S.view;
  if (!v) return undefined;
  return busy(button, 'Flyttar…', async () => {
    try {
      await call('move_to_inbox', { account: v.account, folder: v.folder, uid: v.uid });
    } catch (e) {
      errorToast(e, { kind: 'error' });
      return;
    }
    removeFromLists(v.uid);
    showDone(doneText);
    toast(doneText, { kind: 'success', ms: 4000 });
  });
}

function moveDestinations() {
  if (S.folder === 'drafts') return [];
  const out = [];
  if (S.folder !== 'inbox') out.push({ key: 'inbox', label: 'Inkorg', icon: 'inbox' });
  for (const f of S.userFolders) if (f.key !== S.folder) out.push({ key: f.key, label: f.label, icon: 'folder' });
  return out;
}

function chooseMoveFolder() {
  const v = S.view;
  if (!v) return;
  const dests = moveDestinations();
  const box = openModal({ role: 'dialog', 'aria-label': 'Flytta mejlet' },
    h('h2', null, 'Flytta mejlet till…'),
    h('div', { class: 'subtitle' }, v.subject || '(inget ämne)'),
    h('div', { class: 'choices' }, dests.map((d) => h('button', {
      class: 'choice', type: 'button',
      onclick: () => {
        closeModal();
        moveCurrent(d);
      },
    }, iconEl(d.icon), h('span', null, d.label)))),
    h('div', { class: 'actions' }, btn('Avbryt', null, () => closeModal())));
  const first = $('.choice', box);
  if (first) first.focus();
}

async function moveCurrent(dest) {
  const v = S.view;
  if (!v) return;
  let id;
  try {
    id = await call('move_message', { account: v.account, folder: v.folder, uid: v.uid, dest: dest.key });
  } catch (e) {
    errorToast(e, { kind: 'error' });
    return;
  }
  const summary = shownSummary(v.uid);
  removeFromLists(v.uid);
  const text = 'Mejlet flyttades till ' + dest.label + '.';
  showDone(text);
  refreshCounts();
  toast(text, {
    kind: 'info', ms: 8000, progress: true, hold: holdOp(id),
    undo: () => undoQueued(id, v, summary, 'Mejlet ligger kvar där det låg.',
      'Det är för sent att ångra. Mejlet finns i ' + dest.label + '.'),
  });
}

function printMail(button) {
  return busy(button, 'Öppnar utskrift…', async () => {
    try {
      await call('print_page');
    } catch (e) {
      errorToast(e, { kind: 'error' });
    }
    await new Promise((r) => setTimeout(r, 600));
  });
}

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
  '.plain { white-space: pre-wrap; font: inherit; margin: 0; }',
  'a { color: #1d5d8a; }',
].join('\n');

/* The mail's own tree (a shadow root of the wrapper) starts with these: its rules cannot
   reach the wrapper or anything else of the page. */
const MAIL_BASE_CSS = [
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
   and the largest number any value may hold. */
const CSS_UNIT_PX = { px: 1, em: 16, rem: 16, ex: 8, ch: 8, cap: 16, ic: 16, lh: 24, rlh: 24, pt: 4 / 3, pc: 16, in: 96, cm: 37.8, mm: 3.78, q: 0.95,
  vw: 14, vh: 9, vmin: 9, vmax: 14 };
const MAX_CSS_NUMBER = 100000;
/* Negative margins and spacing: a hybrid column's -1px, a heading's tighter letters; not
   enough to draw one thing over another's words. */
const LEAST_MARGIN_PX = -4;
const LEAST_SPACING_PX = -2;

/* A length (or percentage, or calc()) not below `least` px: in an SVG presentation attribute
   a number alone is in pixels. A percentage or calc() must not be negative. */
function lengthOk(t, ctx, { least = 0, pct = true, calc = false, most = MAX_CSS_NUMBER } = {}) {
  if (t.fn === 'calc') return calc && calcOk(t.args, 0);
  if (t.num === undefined || Math.abs(t.num) > MAX_CSS_NUMBER) return false;
  if (t.unit === '%') return pct && t.num >= 0 && t.num <= 100 * most / 16;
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

/* Shadows: a few, small and near (a card's soft shadow, a heading's glow); many large blurred
   ones froze the engines, and one far from its box or its text draws over other words. */
const MAX_SHADOWS = 4;
const shadows = (offset, blur) => (v) => {
  if (v.length === 1 && v[0].ident === 'none') return true;
  const layers = cssLayers(v);
  return layers.length <= MAX_SHADOWS && layers.every((layer) => {
    const lengths = layer.filter((t) => t.num !== undefined);
    return lengths.length >= 2 && lengths.length <= 4 &&
      layer.every((t) => t.num !== undefined || t.ident === 'inset' || colourOk(t)) &&
      lengths.every((t, k) => lengthOk(t, null, { pct: false, least: k < 2 ? -offset : k === 3 ? -blur : 0, most: k < 2 ? offset : blur }));
  });
};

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
  ['font-size', each(1, either(is('xx-small x-small small medium large x-large xx-large xxx-large smaller larger'), length({ most: 200 }))),
    'text size, at most 200 px'],
  ['font-weight', each(1, either(is('normal bold bolder lighter'), number(1, 1000))), 'bold text'],
  ['font-style', keywords('normal italic oblique'), 'italic text'],
  ['font-variant-caps', keywords('normal small-caps all-small-caps'), 'small capitals'],
  ['font-stretch font-width', each(1, either(is('normal condensed semi-condensed expanded semi-expanded'), length({ most: 32 }))), 'narrow or wide type'],
  ['line-height', each(1, either(is('normal'), number(0, 100), length())), 'line spacing'],
  ['letter-spacing word-spacing', each(1, either(is('normal'), length({ pct: false, least: LEAST_SPACING_PX, most: 64 }))),
    'spacing of letters and words; barely below normal'],
  ['text-align', keywords('left right center justify start end -webkit-left -webkit-right -webkit-center match-parent'), 'alignment'],
  ['text-decoration-line', keywords('none underline overline line-through', 3), 'underlined and struck text'],
  ['text-decoration-style', keywords('solid double dotted dashed wavy'), 'the kind of line under text'],
  ['text-decoration-color', textPaint, 'the colour of the line under text, opaque'],
  ['text-decoration-thickness', each(1, either(is('auto from-font'), length({ most: 8 }))), 'how thick that line is'],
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
  [sides('margin-*'), each(1, either(is('auto'), length({ least: LEAST_MARGIN_PX }))), 'spacing around boxes; barely below zero'],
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
  ['box-shadow', shadows(16, 40), 'a card\'s soft shadow: four at most, near and small'],
  ['text-shadow', shadows(4, 8), 'a heading\'s glow: four at most, near and small'],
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
  if (tokens.length === 1 && CSS_WIDE.has(tokens[0].ident)) return true;
  const kept = check(tokens, ctx);
  return kept === true || (typeof kept === 'string' && kept);
}

/* The declarations of a parsed block that the table keeps, as text. A long block is read by
   the table's names, not by its own: WebKitGTK finds a block's n-th name by walking it, and
   120,000 custom properties took minutes. dangling: a picture's address swallowed what followed
   it. */
const CSS_NAMES = Array.from(CSS_CHECKS.keys());
/* What decides whether a picture is asked for: a rule that reads the mail (selectorReach) sets
   none of it, not even to none or to hide a box whose picture another rule names, since a
   request that comes or does not come tells the sender what that rule read. */
const DECIDES_PICTURES = new Set(['background-image', 'list-style-image', 'display']);

function keptDeclarations(style, pictures) {
  const ctx = { pictures, svg: false, dangling: false };
  const out = [];
  const names = style.length > 64 ? CSS_NAMES : Array.from({ length: style.length }, (_, i) => style.item(i));
  for (const name of names) {
    if (!CSS_CHECKS.has(name) || (!pictures && DECIDES_PICTURES.has(name))) continue;
    const value = style.getPropertyValue(name);
    if (!value) continue;
    const kept = keptValue(name, value, ctx);
    if (kept) out.push(name + ': ' + (kept === true ? value.trim() : kept) + (style.getPropertyPriority(name) ? ' !important' : ''));
  }
  return { text: out.join('; '), dangling: ctx.dangling };
}

/* What a rule's selector may match on: elements by name, class, id, attributes, place among
   their siblings, pointer states. Null for anything else (the host and what lies outside the
   mail, :has(), pseudo-elements that redraw text, unknown pseudo-classes). reads: it tests an
   attribute's value, a language or the pointer, so its rule decides no picture's request (a
   picture asked for only when an address in the mail starts with "a" tells its sender so; one
   asked for on hover tells where the pointer was). */
const PSEUDO_CLASSES = new Set(['first-child', 'last-child', 'only-child', 'first-of-type', 'last-of-type', 'only-of-type', 'empty', 'root',
  'link', 'any-link', '-webkit-any-link', 'visited', 'hover', 'focus', 'focus-visible', 'focus-within', 'active']);
const POINTER_CLASSES = new Set(['visited', 'hover', 'focus', 'focus-visible', 'focus-within', 'active']);
const PSEUDO_ELEMENTS = new Set(['before', 'after', 'marker', 'selection']);
const MAX_SELECTOR = 8192;

function selectorReach(text, nested, depth = 0) {
  if (text.length > MAX_SELECTOR || depth > 3) return null;
  let reads = false;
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
      } else if (text[i] === '(') {
        const end = closing('(', ')');
        if (end < 0) return null;
        const inner = text.slice(i + 1, end);
        if (name === 'not' || name === 'is' || name === 'where') {
          const reach = selectorReach(inner, nested, depth + 1);
          if (!reach) return null;
          reads = reads || reach.reads;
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
        if (POINTER_CLASSES.has(name)) reads = true;
      } else {
        return null;
      }
    } else if (/[\w\u0080-\uffff\\-]/.test(c)) {
      ident();
    } else {
      return null;
    }
  }
  return { reads };
}

/* The rules of a mail's style text, by the table: style rules whose selectors the mail may
   use (selectorReach), with their kept declarations and nested rules, inside @media and
   @supports. Every other rule goes: imports, font faces, keyframes, layers, containers, scopes,
   pages, registered properties, counter styles, and whatever comes next. Rules past what
   `checks` (ruleChecks) lets the mail's elements cost are dropped. */
function cleanStyleText(text, checks) {
  if (cssTooDeep(text)) return '';
  const sheet = new CSSStyleSheet();
  try {
    sheet.replaceSync(text);
  } catch (e) {
    return '';
  }
  // reads: a rule this one is nested in reads the mail (its & stands for that rule).
  const clean = (rules, nested, reads) => {
    const out = [];
    for (const rule of Array.from(rules)) {
      if (rule instanceof CSSStyleRule) {
        const reach = selectorReach(rule.selectorText, nested);
        if (!reach || !checks.take(rule.selectorText)) continue;
        const reading = reads || reach.reads;
        const inner = rule.cssRules && rule.cssRules.length ? clean(rule.cssRules, true, reading) : [];
        const { text: kept } = keptDeclarations(rule.style, !reading);
        if (kept || inner.length) out.push(rule.selectorText + ' { ' + kept + (inner.length ? '; ' + inner.join(' ') : '') + ' }');
      } else if (rule instanceof CSSMediaRule || rule instanceof CSSSupportsRule) {
        const inner = clean(rule.cssRules, nested, reads);
        if (inner.length) out.push((rule instanceof CSSMediaRule ? '@media ' : '@supports ') + rule.conditionText + ' { ' + inner.join(' ') + ' }');
      } else if (nested && rule.style && !('selectorText' in rule)) {
        // Declarations after a nested rule.
        const { text: kept } = keptDeclarations(rule.style, !reads);
        if (kept) out.push(kept + ';');
      }
    }
    return out;
  };
  return clean(sheet.cssRules, false, false).join('\n');
}

/* The selector checks a mail's rules may cost in all: an engine looks at a rule for every
   element that has what the rule's last part names (its id, a class, its element name, or any
   element), on every restyle, and 5,000 rules on 20,000 paragraphs took WebKitGTK 12 s. */
const MAX_RULE_CHECKS = 1000000;

/* The count of what each rule of a mail's style costs, from its inert document: take(selector)
   says whether the rule still fits, and counts it when it does. */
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
      if (sum > left) return false;
      left -= sum;
      return true;
    },
  };
}

/* A style attribute read as the engine reads it (escapes and all) and written back with what
   the table keeps; null when nothing is kept, or when it holds an address that swallowed what
   followed it (the attribute goes whole, as it was written to carry the mail away).
   Newsletters repeat the same style attributes thousands of times: each is cleaned once. */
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
  const { text, dangling } = keptDeclarations(scratchStyle, true);
  scratchStyle.cssText = '';
  return dangling || !text ? null : text;
}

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
  'dominant-baseline', 'letter-spacing', 'word-spacing', 'visibility', 'display', 'shape-rendering', 'direction', 'unicode-bidi']) {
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

/* Removes what could run, load, navigate or carry the mail's text away from one mail element. */
function cleanAttributes(el) {
  const attrs = DOM.attributes(el);
  if (!attrs.length) return;
  const ns = DOM.namespaceURI(el);
  const local = DOM.localName(el).toLowerCase();
  const foreign = ns === SVG_NS || ns === MATHML_NS;
  const link = (local === 'a' || local === 'area') && ns !== MATHML_NS;
  const media = ns === HTML_NS && (local === 'video' || local === 'audio' || local === 'source' || local === 'track');
  for (const attr of Array.from(attrs)) {
    const name = attr.name.toLowerCase();
    if (name.startsWith('on') || (attr.value.length > MAX_ATTR_VALUE && !(URL_ATTRS.includes(name) && /^\s*data:image\//i.test(attr.value.slice(0, 64))))) {
      DOM.removeAttributeNode(el, attr);
      continue;
    }
    // An alt text is drawn too, a title shown.
    const bounded = boundMarks(attr.value);
    if (bounded !== attr.value) attr.value = bounded;
    let drop = false;
    if (name === 'href' || name === 'xlink:href') {
      // Only a link leads anywhere: in WebKitGTK any MathML element with an address is one the
      // page's clicks do not know, and "#x" or "?x" would move or reload the page itself.
      drop = !link;
    } else if (name === 'style') {
      const kept = cleanStyleAttribute(attr.value);
      if (kept === null) drop = true;
      else attr.value = kept;
    } else if (foreign) {
      drop = !foreignAttributeKept(el, attr, name, ns === SVG_NS);
    } else if (media && name === 'src') {
      // A video or a sound is no picture: nothing of it is asked for.
      drop = true;
    } else if (name === 'loading') {
      // A picture asked for only when the reader scrolls to it tells the sender how far the
      // mail was read: every picture is asked for as the mail is shown.
      drop = true;
    }
    if (!drop && URL_ATTRS.includes(name)) {
      const value = cleanedValue(attr.value);
      drop = value.startsWith('javascript:') || value.startsWith('vbscript:') ||
        (value.startsWith('data:') && !value.startsWith('data:image/')) || value.includes('data:image/svg') || danglingAddress(name, attr.value);
    }
    if (drop) DOM.removeAttributeNode(el, attr);
  }
}

/* Whether a mail element of the inert document is copied: HTML elements but those dropped,
   SVG and MathML elements of their allow-lists. */
function keptElement(el, name) {
  const ns = DOM.namespaceURI(el);
  if (ns === SVG_NS) return SVG_KEPT.has(name);
  if (ns === MATHML_NS) return MATHML_KEPT.has(name);
  return !DROPPED.has(name);
}

function insideDropped(el) {
  for (let p = DOM.parentNode(el); p && DOM.nodeType(p) === Node.ELEMENT_NODE; p = DOM.parentNode(p)) {
    if (!keptElement(p, DOM.localName(p).toLowerCase())) return true;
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
   bounded (flat: the table parts to draw as plain blocks), as cleanCopier copies them. Gives
   what the steps make ({ styles, body, flat }) and the steps. */
function cleaningSteps(doc) {
  const clean = { styles: [], body: null, flat: new WeakSet() };
  return [clean, [
    () => {
      let checks = null;
      for (const el of Array.from(DOM.byTag(doc, 'xmp'))) {
        if (!isMailStyle(el, 'xmp') || insideDropped(el)) continue;
        checks = checks || ruleChecks(doc);
        clean.styles.push(cleanStyleText(DOM.textContent(el).replace(/@import[^;]*(;|$)/gi, ''), checks));
      }
    },
    () => {
      boundSvgText(doc);
      clean.body = DOM.body(doc) || document.createElement('body');
      cleanAttributes(clean.body);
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

/* The grid slots (rows times columns) a table may lay out, and all the tables of a mail
   together: WebKitGTK lays out every slot, and spans made grids of millions that froze it. */
const MAX_TABLE_SLOTS = 200000;
const MAX_MAIL_TABLE_SLOTS = 1000000;

/* Bounds a table by the grid it really makes: its spans clamped as the engines clamp them (a
   rowspan ends with its row group, a colspan reaches at most 1000 columns), every cell placed
   right of the cells above that reach down into its row (a staircase of rowspans makes as many
   columns as rows). A grid over `most` slots loses its spans; one still over it is drawn as
   plain blocks (its parts go into `flat`). Gives the slots the table lays out. */
function boundSpans(table, most, flat) {
  if (!(table instanceof HTMLTableElement)) return 0;
  const rows = Array.from(DOM.tableRows(table));
  if (!rows.length) return 0;
  const cells = [];
  let widest = 0;
  let over = false;
  for (let i = 0; i < rows.length;) {
    const group = DOM.parentNode(rows[i]);
    let end = i;
    while (end < rows.length && DOM.parentNode(rows[end]) === group) end++;
    // Per column, the row below the last cell that reaches down into it.
    const below = [];
    for (let r = i; r < end; r++) {
      let col = 0;
      for (const cell of Array.from(DOM.rowCells(rows[r]))) {
        const colspan = Math.min(1000, Math.max(1, parseInt(DOM.getAttribute(cell, 'colspan'), 10) || 1));
        const asked = parseInt(DOM.getAttribute(cell, 'rowspan'), 10);
        const rowspan = asked === 0 ? end - r : Math.min(end - r, Math.max(1, asked || 1));
        cells.push({ cell, colspan, rowspan, was: asked === 0 ? rowspan : Math.max(1, asked || 1) });
        if (over) continue;
        while (below[col] > r) col++;
        for (let k = col; k < col + colspan; k++) below[k] = Math.max(below[k] || 0, r + rowspan);
        col += colspan;
        widest = Math.max(widest, col);
        over = rows.length * widest > most;
      }
    }
    i = end;
  }
  let columns = 0;
  for (const el of [...Array.from(DOM.byTagIn(table, 'col')), ...Array.from(DOM.byTagIn(table, 'colgroup'))]) {
    columns += Math.min(1000, Math.max(1, parseInt(DOM.getAttribute(el, 'span'), 10) || 1));
  }
  if (!over && rows.length * Math.max(widest, columns) <= most) {
    for (const { cell, rowspan, was } of cells) {
      if (rowspan !== was) DOM.setAttribute(cell, 'rowspan', String(rowspan));
    }
    return rows.length * Math.max(widest, columns);
  }
  // Without spans: as many columns as the row with the most cells.
  for (const { cell } of cells) {
    for (const name of ['colspan', 'rowspan']) if (DOM.getAttribute(cell, name) !== null) DOM.setAttribute(cell, name, '1');
  }
  for (const el of [...Array.from(DOM.byTagIn(table, 'col')), ...Array.from(DOM.byTagIn(table, 'colgroup'))]) {
    if (DOM.getAttribute(el, 'span') !== null) DOM.setAttribute(el, 'span', '1');
  }
  let fullest = 0;
  for (const row of rows) fullest = Math.max(fullest, DOM.rowCells(row).length);
  const plain = rows.length * Math.max(fullest, columns);
  if (plain <= most) return plain;
  flat.add(table);
  for (const row of rows) {
    flat.add(DOM.parentNode(row));
    flat.add(row);
    for (const cell of Array.from(DOM.rowCells(row))) flat.add(cell);
  }
  return 0;
}

/* Combining marks kept on one character: each more makes the engines' work on the line grow
   with the square of the run (a million on one line freezes both). Unicode's stream-safe text
   keeps 30. */
const MARKS_KEPT = 30;
const TOO_MANY_MARKS = new RegExp(`\\p{M}{${MARKS_KEPT + 1}}`, 'u');
const MARKS_AFTER_KEPT = new RegExp(`(\\p{M}{${MARKS_KEPT}})\\p{M}+`, 'gu');

function boundMarks(text) {
  return text.length > MARKS_KEPT && TOO_MANY_MARKS.test(text) ? text.replace(MARKS_AFTER_KEPT, '$1') : text;
}

/* Elements in a row with no space between their texts make one word, which WebKitGTK measures
   whole again for every line it breaks it into: 100,000 take minutes. After this many the copy
   lets the word break (a zero-width space at the end of the text before). Only the spaces where
   a line may break end such a word: a no-break space, a narrow or a figure space joins. */
const MAX_JOINED = 200;
const BREAKS_WORD = /[ \t\n\r\f\u200B]/;

/* Elements that are usually blocks: the rest, and text, lie in lines. */
const BLOCK_TAGS = new Set(['address', 'article', 'aside', 'blockquote', 'body', 'caption', 'center', 'col', 'colgroup', 'dd',
  'details', 'dir', 'div', 'dl', 'dt', 'fieldset', 'figcaption', 'figure', 'footer', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'header',
  'hgroup', 'hr', 'html', 'li', 'listing', 'main', 'menu', 'nav', 'ol', 'p', 'pre', 'section', 'summary', 'table', 'tbody', 'td',
  'tfoot', 'th', 'thead', 'tr', 'ul']);

/* Nodes lying in lines that one element of the mail takes into one block. WebKitGTK lays out
   all the lines of a block again in every frame that block grows in (100,000 small elements in
   a row took minutes, and gathering them aside to put them in as a few batches held the page
   for seconds at the last batch), so past this an element's further nodes go into pieces of
   its own: blocks that inherit all it gives and add nothing of their own, each laid out alone.
   A piece begins where a line ends anyway (after a line break, a block, or a kept newline)
   when one comes within as many nodes again, otherwise where the text may wrap (never in text
   that keeps its newlines, where no line wraps), and past PIECE_NODES_MOST nodes wherever it
   is.
   Only elements of HTML take pieces; an SVG or MathML element's nodes, like a table's rows,
   are gathered aside past their bound and put in as batches at least as large as what the
   element shows, the element taken out of the drawing meanwhile and drawn again whole. Rows
   are gathered past ROWS_LIVE and put in ROWS_BATCH at a time at most: WebKitGTK does work for
   the whole table in every frame its rows grow in (a newsletter of one table of 10,000 rows
   drew a few rows a frame for half a minute), and lays out each batch's rows in one frame. */
const LINE_NODES_LIVE = 500;
const PIECE_NODES_MOST = 2000;
const PIECE_STYLE = 'all: unset !important; display: block !important; text-indent: 0 !important';
const ROWS_LIVE = 100;
const ROWS_BATCH = 500;

/* Pictures asked for as they are copied; the copy makes the rest wait (loading="lazy") and
   asks for them once the whole text is in (loadPictures). WebKitGTK takes a quarter of a
   millisecond to make a picture that loads at once, and the copy of a newsletter of 10,000
   pictures spent seconds on that alone; an ordinary one has a few dozen. */
const EAGER_PICTURES = 50;

/* Copies the children of a mail's body into target in document order: each element cleaned
   and copied alone, dropped elements left out with their contents, style elements and
   comments left out, each table bounded as it comes (boundSpans: the parts it puts into
   `flat` drawn as blocks), the pictures past EAGER_PICTURES put into `waiting`. The returned
   function copies until the deadline (performance.now() time) and says whether it is done;
   called again, it goes on where it stopped. */
function cleanCopier(body, target, flat, waiting) {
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
        const bounded = boundMarks(data);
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
        if (keptElement(node, name) && !isMailStyle(node, name)) {
          cleanAttributes(node);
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
            const el = DOM.importNode(document, node, false);
            if (flat.has(node)) el.style.setProperty('display', 'block', 'important');
            if (waits) waiting.push(el);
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

function linkifyInto(parent, text) {
  const s = String(text);
  let at = 0;
  for (const m of s.matchAll(URL_RE)) {
    if (m.index > at) parent.appendChild(document.createTextNode(s.slice(at, m.index)));
    parent.appendChild(h('a', { href: m[0] }, m[0]));
    at = m.index + m[0].length;
  }
  if (at < s.length) parent.appendChild(document.createTextNode(s.slice(at)));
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
    const href = linkHref(link);
    if (/^mailto:/i.test(href)) writeTo({ name: '', addr: mailtoAddress(href) });
    else if (/^https?:\/\//i.test(href)) openLink(href, linkReadings(link));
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
      const text = linkReadings(link);
      showPopMenu(e.clientX, e.clientY, href, [
        { icon: 'open', label: 'Öppna i webbläsaren', action: () => openLink(href, text) },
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
        fitWidth(host, wrap, false);
        loadPictures(host, job, waiting);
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

/* The mail's tree in the wrapper's shadow root, its styles first; gives the copier of its body. */
function startMailCopy(host, wrap, clean, waiting) {
  const mail = wrap.attachShadow({ mode: 'open' });
  mail.appendChild(h('style', null, MAIL_BASE_CSS));
  for (const text of clean.styles) mail.appendChild(h('style', null, text));
  bodyLook(clean.body, wrap);
  // The copy goes into an element, not into the shadow root itself: WebKitGTK styles the whole
  // tree again for every node added to a shadow root. Its inline rules outrank the mail's.
  const box = mail.appendChild(h('div', { style: 'all: unset !important; display: block !important' }));
  fitOnResize(host, wrap);
  return cleanCopier(clean.body, box, clean.flat, waiting);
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
    requestAnimationFrame(() => fitWidth(host, wrap, true));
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
  const text = boundMarks(whole);
  let at = 0;
  const run = () => {
    if (!current(host, job)) return;
    // Text is cheap to copy and dear to lay out: the slice is a size, not a time.
    let end = at + PLAIN_PIECE < text.length ? text.indexOf('\n', at + PLAIN_PIECE) + 1 : 0;
    if (end <= 0) end = text.length;
    const plain = h('div', { class: 'plain' });
    linkifyInto(plain, text.slice(at, end));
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
const CLAIM_RE = /^(?:https?:\/\/)?(?:[\p{L}\p{M}\p{N}-]+\.)+\p{L}{2,}(?:[/:?#]\S*)?$/iu;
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

/* Characters drawn like letters, digits or signs of ASCII, or like a full stop, by what each
   reads as (the characters as hexadecimal code points): Unicode's confusables as ICU gives
   them. tools/look_alikes writes this table; a test fails when it is not ICU's. */
const LOOK_ALIKES = {
  '!': '1C3 2D51',
  '&': 'A778',
  '\'': 'B4 2B9 2BB 2BC 2BD 2BE 2C8 2CA 2CB 2F4 384 55A 55D 5D9 5F3 7F4 7F5 144A 16CC 1FBD 1FBF 1FFD 1FFE 2018 2019 201B 2032 2035 A78C 16F51 16F52',
  '\'\'': '2BA 2DD 2EE 2F6 5F2 5F4 1CD3 201C 201D 201F 3003',
  '\'B': '181',
  '\'D': '18A',
  '\'P': '1A4',
  '\'T': '1AC',
  '\'Y': '1B3',
  '(': '2768 2772 3014 FD3E FF3B',
  '((': '2E28',
  ')': '2769 2773 3015 FD3F FF3D',
  '))': '2E29',
  '*': '66D 204E 2217 1031F',
  '+': '16ED 2795 1029B',
  ',': 'B8 60D 66B 201A A4F9',
  '-': '2D7 6D4 2010 2012 2013 2043 2212 2796 2CBA FE58',
  '-.': 'A4FE',
  '.': 'B7 2D9 2F3 660 6F0 701 702 971 D4E 1427 16EB 2022 2027 2219 22C5 2E31 3002 30FB A4F8 A60E A78F 10101 10A50 1D16D',
  '.,': 'A4FB',
  '..': 'A4FA',
  '/': '1735 2041 2044 2215 2571 27CB 29F8 2CC6 3033 30CE 31D3 4E3F 1D23A',
  '//': '2AFD',
  '///': '2AFB',
  '2': '1A7 3E8 14BF A644 A6EF A75A',
  '3': '1B7 21C 417 4E0 2CCC A76A A7AB 118CA 16F3B 1D206',
  '4': '13CE 118AF',
  '5': '1BC 118BB',
  '6': '431 13EE 2CD2 118D5',
  '7': '104D2 118C6 1D212',
  '8': '222 223 9EA A6A B03 1031A 1E8CB',
  '9': '9ED A67 B68 D6D 2CCA A76E 118AC 118CC 118D6',
  ':': '2D0 2F8 589 5C3 703 704 903 A83 16EC 1803 1809 205A 2236 A4FD A789 FE30',
  '<': '2C2 1438 16B2 2039 276E 1D236',
  '<<': '226A',
  '<<<': '22D8',
  '=': '1400 2E40 30A0 A4FF',
  '>': '2C3 1433 203A 276F 16F3F 1D237',
  '><': '2AA5',
  '>>': '226B 2A20',
  '>>>': '22D9',
  '?': '241 294 97D 13AE A6EB',
  'A': '391 410 13AA 15C5 A4EE 102A0 16F40',
  'AA': 'A732',
  'AE': 'C6 4D4',
  'AO': 'A734',
  'AR': '1F707',
  'AU': 'A736',
  'AV': 'A738 A73A',
  'AY': 'A73C',
  'B': '392 412 13F4 15F7 A4D0 A7B4 10282 102A1 10301',
  'C': '3F9 421 13DF 2CA4 A4DA 102A2 10302 10415 1051C 118E9 118F2 1F74C',
  'C\'': '187',
  'D': '13A0 15DE 15EA A4D3',
  'E': '395 415 13AC 22FF 2D39 A4F0 10286 118A6 118AE',
  'F': '3DC 15B4 A4DD A798 10287 102A5 10525 118A2 118C2 1D213',
  'G': '50C 13C0 13F3 A4D6',
  'G\'': '193',
  'H': '397 41D 13BB 157C 2C8E A4E7 102CF',
  'J': '37F 408 13AB 148D A4D9 A7B2',
  'K': '39A 41A 13E6 16D5 2C94 A4D7 10518',
  'K\'': '198',
  'L': '13DE 14AA 2CD0 A4E1 1041B 10526 118A3 118B2 16F16 1D22A',
  'M': '39C 3FA 41C 13B7 15F0 16D6 2C98 A4DF 102B0 10311',
  'MB': '1F76B',
  'N': '39D 2C9A A4E0 10513',
  'O': '39F 41E 555 7C0 9E6 B20 B66 12D0 2C9E 2D54 3007 A4F3 10292 102AB 10404 104C2 10516 114D0 118B5 118E0',
  'O\'': '13A4',
  'OE': '152',
  'OO': 'A698 A74E',
  'P': '3A1 420 13E2 146D 2CA2 A4D1 10295',
  'P\'': '1486',
  'Q': '2D55',
  'QE': '1F700',
  'R': '1A6 13A1 13D2 1587 A4E3 104B4 16F35 1D216',
  'S': '405 54F 13D5 13DA A4E2 10296 10420 16F3A',
  'T': '3A4 422 13A2 22A4 27D9 2CA6 A4D4 10297 102B1 10315 118BC 16F0A 1F768',
  'T3': 'A728',
  'U': '54D 1200 144C 222A 22C3 A4F4 104CE 118B8 16F42',
  'U\'': '1467',
  'V': '474 667 6F7 13D9 142F 2D38 A4E6 A6DF 1051D 118A0 16F08 1D20D',
  'VB': '1F76C',
  'W': '51C 13B3 13D4 A4EA 118E6 118EF',
  'X': '3A7 425 166D 16B7 2573 2CAC 2D5D A4EB A7B3 10290 102B4 10317 10322 10527 118EC',
  'Y': '3A5 423 4AE 13A9 13BD 2CA8 A4EC 102B2 118A4 16F43',
  'Z': '396 13C3 A4DC 102F5 118A9 118E5',
  '\\': '2216 27CD 29F5 29F9 31D4 4E36 1D20F 1D23B',
  '\\\\': '244A 2CF9',
  '^': '2C4 2C6',
  '_': '7FA',
  'a': '251 3B1 430 237A',
  'aa': 'A733',
  'ae': 'E6 4D5',
  'ao': 'A735',
  'au': 'A737',
  'av': 'A739 A73B',
  'ay': 'A73D',
  'b': '184 42C 13CF 1472 15AF',
  'b\'': '1488',
  'bl': '42B',
  'c': '3F2 441 1D04 2CA5 ABAF 1043D',
  'd': '501 13E7 146F A4D2',
  'd\'': '1487',
  'dz': '2A3',
  'e': '435 4BD 212E AB32',
  'f': '17F 584 1E9D A799 AB35',
  'g': '18D 261 581 1D83',
  'h': '4BB 570 13C2',
  'i': '131 269 26A 2DB 37A 3B9 456 4CF 13A5 2373 A647 AB75 118C3',
  'j': '3F3 458',
  'l': '196 1C0 399 406 4C0 5C0 5D5 5DF 627 661 6F1 7CA 16C1 2223 23FD 2C92 2D4F A4F2 FFE8 1028A 10309 10320 16F28 1E8C7',
  'l\'': '5F1',
  'lO': '42E',
  'll': '1C1 5F0 2016 2225',
  'ls': '2AA',
  'lt': '20B6',
  'lz': '2AB',
  'n': '578 57C',
  'o': '3BF 3C3 43E 585 5E1 647 665 6BE 6C1 6D5 6F5 966 A66 AE6 BE6 C02 C66 C82 CE6 D02 D20 D66 D82 E50 ED0 101D 1040 10FF 1D0F 1D11 2C9F AB3D 1042C 104EA 118C8 118D7',
  'oe': '153',
  'oo': '221E A699 A74F',
  'p': '3C1 440 2374 2CA3',
  'q': '51B 563 566',
  'r': '433 1D26 2C85 AB47 AB48 AB81',
  'r\'': '491',
  'rn': '11700 118E3',
  's': '1BD 455 A731 ABAA 10448 118C1',
  'sss': '1F75C',
  'tf': 'A777',
  'ts': '2A6',
  'u': '28B 3C5 57D 1D1C A79F AB4E AB52 104F6 118D8',
  'ue': '1D6B',
  'uo': 'AB63',
  'v': '3BD 475 5D8 1D20 2228 22C1 ABA9 11706 118C0',
  'w': '26F 461 51D 561 1D21 AB83 1170A 1170E 1170F',
  'x': 'D7 445 1541 157D 166E 292B 292C 2A2F',
  'y': '263 28F 3B3 443 4AF 10E7 1D8C 1EFF AB5A 118DC',
  'z': '1D22 AB93 118C4',
  '{': '2774 1D114',
  '}': '2775',
  '~': '2DC 1FC0 2053 223C',
};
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

/* Signs and symbols outside ASCII that the table does not know, and a script's own mark set
   on a letter of ASCII: the reader may take any of them for a full stop between two words. */
const UNKNOWN_DOT_RE = /(?![\0-\x7F])[\p{Po}\p{Sm}\p{Sk}\p{So}]|(?<=[A-Za-z0-9]\p{M}*)(?!\p{Script=Inherited})\p{Mn}/gu;

/* A text as the reader takes it: compatibility forms in their plain form (fullwidth letters,
   the one-dot leader U+2024) and every character drawn like a full stop as one; with letters,
   also every character drawn like letters, digits or signs of ASCII as those (LOOK_ALIKES). */
function lookAlikesOut(text, letters) {
  const re = letters ? LOOK_ALIKE_RE : DOT_LIKE_RE;
  const out = (s) => s.replace(re, (c) => LOOK_ALIKE.get(c));
  return out(out(text).normalize('NFKC'));
}

/* Signs around a name of a site that are no part of it, full stops after it among them; on the
   screen full stops before it too, as where a gap parts "www" from ".bank.se". */
const LEADING_MARKS = '("\'[{<«“‘';
const TRAILING_MARKS = ')"\']}>»”’,;:!?.';

/* Every site a text names, in its order: each word of it, as the reader sees it, that has the
   form of a web address. A word is read four ways: with its look-alikes of ASCII as ASCII (first,
   so the question names the site the reader sees) and as written, each also with the signs the
   table does not know as full stops (UNKNOWN_DOT_RE). A reading of look-alikes names a site
   only when it makes the whole name one of ASCII: the letters of another script that remain
   are the reader's own. A text is read in the order its bidirectional controls give it; a
   reading already in the order shown (read from the screen) comes as { shown: text }. */
function claimedHosts(text) {
  const screen = Boolean(text && typeof text === 'object');
  const shown = screen ? String(text.shown) : String(text || '').split('\n').map(shownOrder).join('\n');
  const leading = screen ? LEADING_MARKS + '.' : LEADING_MARKS;
  const out = [];
  const claim = (word, ascii) => {
    let a = 0;
    let b = word.length;
    while (a < b && leading.includes(word[a])) a++;
    while (b > a && TRAILING_MARKS.includes(word[b - 1])) b--;
    const t = word.slice(a, b);
    if (!CLAIM_RE.test(t)) return;
    try {
      const host = bareHost(new URL(/^https?:\/\//i.test(t) ? t : 'http://' + t).hostname);
      if (!ascii || !/(^|\.)xn--/.test(host)) out.push(host);
    } catch (e) {
      /* not an address after all */
    }
  };
  for (const word of lookAlikesOut(shown.replace(BLANK_RE, ''), false).split(/\s+/)) {
    // A name of a site has a dot, or characters that may read as one.
    if (!/[^\0-\x2D\x2F-\x7F]/.test(word)) continue;
    const ascii = lookAlikesOut(word, true);
    const ways = new Map();
    for (const [w, letters] of [[ascii, true], [ascii.replace(UNKNOWN_DOT_RE, '.'), true], [word, false], [word.replace(UNKNOWN_DOT_RE, '.'), false]]) {
      if (!ways.has(w)) ways.set(w, letters && w !== word);
    }
    for (const [w, letters] of ways) claim(w, letters);
  }
  return out;
}

/* The first site a text names (claimedHosts). */
function claimedHost(text) {
  return claimedHosts(text)[0] || '';
}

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

/* The styles of a link's elements and of those around it, each asked once: whether an element
   is drawn in a way that keeps its text plain (styleFault), and the contrast of its text
   against what is drawn behind a point of it (contrast). */
function linkStyles() {
  const styles = new Map();
  const faults = new Map();
  const layers = new Map();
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
      (/line-through/.test(cs.textDecorationLine) && parseFloat(cs.textDecorationThickness) > 0.15 * size) ||
      (cs.outlineStyle !== 'none' && parseFloat(cs.outlineOffset) < 0)) return true;
    // Only a block's first letter and line have styles of their own.
    for (const pseudo of /^inline$|contents|none/.test(cs.display) ? [] : ['::first-letter', '::first-line']) {
      const ps = getComputedStyle(el, pseudo);
      if (['color', 'webkitTextFillColor', 'fontSize', 'visibility', 'textShadow', 'letterSpacing', 'wordSpacing',
        'webkitTextStrokeWidth', 'webkitTextSecurity'].some((k) => ps[k] !== cs[k]) ||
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
      shadows.some((v) => Math.abs(parseFloat(v)) > 0.2 * size) || chainFault(el);
    textFaults.set(el, fault);
    return fault;
  };
  const rectsOf = (el) => {
    if (!rects.has(el)) rects.set(el, Array.from(el.getClientRects()));
    return rects.get(el);
  };
  // The elements around el that paint a background, nearest first, with their colour (null:
  // a picture of the mail), and the opacity the mail gives el's text. Of the page's own
  // elements behind the mail only the colours count.
  const layersOf = (el) => {
    if (!layers.has(el)) {
      const list = [];
      let alpha = 1;
      for (let e = el; e; e = up(e)) {
        const cs = style(e);
        const mail = e.getRootNode() !== document;
        if (mail) alpha *= parseFloat(cs.opacity);
        if (mail && cs.backgroundImage !== 'none') list.push({ el: e, colour: null });
        else if (colourAlpha(cs.backgroundColor) > 0) list.push({ el: e, colour: rgbaOf(cs.backgroundColor) });
      }
      layers.set(el, { list, alpha });
    }
    return layers.get(el);
  };
  // The contrast of el's text at the point (x, y) against the backgrounds drawn behind it (the
  // page's white at the bottom); 0 where a picture is behind it or a colour cannot be read.
  const contrast = (el, x, y) => {
    const cs = style(el);
    const fill = rgbaOf(cs.webkitTextFillColor || cs.color);
    const { list, alpha } = layersOf(el);
    const over = [];
    for (const { el: e, colour } of list) {
      if (!rectsOf(e).some((r) => x >= r.left && x <= r.right && y >= r.top && y <= r.bottom)) continue;
      if (!colour) return 0;
      over.push(colour);
      if (colour[3] >= 1) break;
    }
    if (!fill) return 0;
    let back = [1, 1, 1];
    for (const c of over.reverse()) back = back.map((v, k) => c[k] * c[3] + v * (1 - c[3]));
    const a = fill[3] * alpha;
    const text = back.map((v, k) => fill[k] * a + v * (1 - a));
    const lum = (rgb) => rgb.map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
      .reduce((sum, v, k) => sum + v * [0.2126, 0.7152, 0.0722][k], 0);
    const [l1, l2] = [lum(text), lum(back)].sort((p, q) => q - p);
    return (l1 + 0.05) / (l2 + 0.05);
  };
  return { style, styleFault, contrast, rectsOf, up };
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
      if (/list-item/.test(cs.display) && (cs.listStyleType !== 'none' || cs.listStyleImage !== 'none')) unclear = true;
      const box = drawnBox(n);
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

/* The readings of a link that the check looks at, since a mail can hide words of a link or
   show them in another order than its source: what the link plainly draws and all it draws,
   in the order drawn (readShown); its whole text with the alt text of its pictures, in the
   source's order; each text piece (a text node or an alt text) alone; and the words that run
   across neighbouring pieces, so a piece hidden before, between or after others leaves no word
   unread. A link that draws more than MAX_SHOWN_READ characters or holds more than
   MAX_LINK_ELEMENTS elements gives { unread } with the start of what it draws; one that draws
   anything but plain text ({ unclear }) is never opened without the question either. */
function linkReadings(link) {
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
    const shown = readShown(drawn, look, link);
    readings.push(...shown.readings);
    if (unclear || shown.unclear) readings.push({ unclear: true });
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

/* What a link draws, read from the screen as the reader reads it: the characters of each line
   from left to right (an alt text at its picture's place, a full stop at a small box's), the
   lines from top to bottom, a word broken over two lines read whole. Whatever order the mail
   gives its text (bidirectional controls, dir, bdo, CSS direction and unicode-bidi, flex order,
   isolates), the screen has the order the reader sees. Two readings: what the reader plainly
   sees (linkStyles; a space where there is a gap), and everything drawn. Characters without a
   size (font-size 0, display none) are in neither. unclear: something is drawn that is not
   plain text (a character, a box without plain text, a box over text), or no plain text at all. */
function readShown(pieces, look, link) {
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
  // Whether a character drawn at r by its element is plain text: one that draws as itself, in
  // a plain style, of enough contrast, whole inside every box that clips it. White space draws
  // nothing: it is a gap wherever it has its width.
  const plain = (c, r, owner) => {
    if (!ink(c)) return true;
    if (/[\p{Co}\p{Cn}\p{Cc}]/u.test(c) || look.styleFault(owner)) return false;
    const clip = clipOf(owner);
    if (r.left < clip.left - 1 || r.right > clip.right + 1 || r.top < clip.top - 1 || r.bottom > clip.bottom + 1) return false;
    return look.contrast(owner, (r.left + r.right) / 2, (r.top + r.bottom) / 2) >= MIN_CONTRAST;
  };
  const boxes = [];
  let index = 0;
  for (const piece of pieces) {
    if (piece.box) {
      boxes.push(piece);
    } else if (!piece.node) {
      // A picture (at its place its alt text, or a full stop when it is small) or a generated box.
      if (piece.rect) all.push({ c: piece.seen, r: piece.rect, i: index, owner: piece.owner, plain: false, shown: true });
      index++;
    } else {
      const t = piece.text;
      const owner = piece.node.parentElement;
      for (let o = 0; o < t.length;) {
        const len = t.codePointAt(o) > 0xffff ? 2 : 1;
        range.setStart(piece.node, o);
        range.setEnd(piece.node, o + len);
        // WebKitGTK may give an empty rectangle first, at the edge of the character's box.
        const r = drawnBox(range, 0.01);
        const c = t.slice(o, o + len);
        if (r) all.push({ c, r, i: index, owner, plain: !piece.inPicture && plain(c, r, owner), text: true });
        index++;
        o += len;
      }
    }
  }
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
          Math.min(r.bottom + reach, it.r.bottom) - Math.max(r.top - reach, it.r.top) > 1 && !box.el.contains(it.owner)) it.plain = false;
      }
    }
  }
  // Of what is seen, letters much smaller than the largest on their line, white space that
  // letters are drawn over, and letters drawn on each other are not plain (the characters of
  // one glyph, a ligature, share its box).
  for (const line of linesOf(all)) {
    const letters = line.items.filter((it) => it.text && it.plain && !/^\p{M}+$/u.test(it.c));
    const height = Math.max(0, ...letters.map((it) => it.r.height));
    letters.forEach((it, k) => {
      if (it.r.height < MIN_SIZE_SHARE * height || drawnOver(letters, k)) it.plain = false;
      const next = letters[k + 1];
      if (!next || /\s/.test(it.c + next.c)) return;
      const one = Math.abs(it.r.left - next.r.left) < 0.5 && Math.abs(it.r.right - next.r.right) < 0.5 && Math.abs(it.i - next.i) <= 3;
      if (!one && Math.min(it.r.right, next.r.right) - Math.max(it.r.left, next.r.left) > 0.3 * Math.min(it.r.width, next.r.width)) {
        it.plain = false;
        next.plain = false;
      }
    });
  }
  // A box that holds no plain text of its own is drawn without text: the reader sees a full
  // stop where it is small.
  let unclear = false;
  const inside = (r, x, y) => x >= r.left && x <= r.right && y >= r.top && y <= r.bottom;
  const holding = new Set();
  const isBox = new Set(boxes.map((box) => box.el));
  for (const it of all) {
    if (!it.plain || !it.text || !ink(it.c)) continue;
    const x = (it.r.left + it.r.right) / 2;
    const y = (it.r.top + it.r.bottom) / 2;
    for (let e = it.owner; e && e !== link.parentElement; e = e.parentElement) {
      if (isBox.has(e) && !holding.has(e) && look.rectsOf(e).some((r) => inside(r, x, y))) holding.add(e);
    }
  }
  for (const box of boxes) {
    if (holding.has(box.el)) continue;
    unclear = true;
    if (box.small) all.push({ c: '.', r: box.rect, i: index++, owner: box.el, plain: false, shown: true });
  }
  // A link that draws no plain text at all is not what the reader read, whatever lies under it.
  if (all.some((it) => !it.plain && ink(it.c)) || !all.some((it) => it.plain && ink(it.c))) unclear = true;
  const seen = all.filter((it) => it.plain || it.shown);
  return { readings: [seen, all].map((items) => ({ shown: readLines(items) })), unclear };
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
   one is a subdomain of, the question comes first, naming the first such site. A link whose
   drawn text was too long to read ({ unread }) always asks, naming the start of that text when
   no reading names another site; one that draws anything but plain text ({ unclear }) asks,
   naming the site it leads to. */
function openLink(href, text) {
  const real = linkHost(href);
  if (real) {
    let unread = null;
    let unclear = false;
    for (const reading of Array.isArray(text) ? text : [text]) {
      if (reading && typeof reading === 'object' && ('unread' in reading || 'unclear' in reading)) {
        if ('unread' in reading) unread = reading.unread;
        else unclear = true;
        continue;
      }
      const odd = claimedHosts(reading).find((claimed) => claimed !== real && !real.endsWith('.' + claimed));
      if (odd) {
        confirmOddLink(href, odd, real);
        return;
      }
    }
    if (unread !== null || unclear) {
      confirmOddLink(href, unread, real);
      return;
    }
  }
  goToLink(href, real);
}

function goToLink(href, real) {
  toast(real ? 'Öppnar ' + real + ' i webbläsaren…' : 'Öppnar länken i webbläsaren…', { kind: 'info', ms: 3500 });
  call('open_url', { url: href }).catch((e) => errorToast(e, { kind: 'error' }));
}

/* The question before a link opens: what the mail claims (claimed) against where the link
   leads (real); claimed null: the check could not read all the link draws. */
function confirmOddLink(href, claimed, real) {
  closePopMenu();
  const site = h('strong', { class: 'odd-site' }, real);
  const box = openModal({ role: 'alertdialog', 'aria-label': 'Kontrollera länken' },
    h('h2', null, 'Kontrollera länken först'),
    claimed === null
      ? h('p', null, 'Ormel kan inte läsa allt som länken visar i mejlet, till exempel en bild eller text som knappt syns. ' +
        'Länken leder till ', site, '.')
      : h('p', null, 'I mejlet står det ', h('strong', null, claimed), ', men länken leder egentligen till ', site, '.'),
    h('p', null, claimed === null
      ? 'Öppna bara länken om det är den webbplats du väntar dig och du är helt säker på att mejlet är äkta.'
      : 'Bedragare gör ofta så för att lura till sig lösenord och kortuppgifter. ' +
        'Öppna bara länken om du är helt säker på att mejlet är äkta.'),
    h('div', { class: 'actions' },
      btn('Öppna ändå', null, () => {
        closeModal();
        goToLink(href, real);
      }),
      btn('Öppna inte', null, () => closeModal(), 'primary')));
  $('.actions .primary', box).focus();
}

/* Dialogs: one at a time, the element with the id "modal" at the end of the page. While one
   is open the page behind it is inert, Tab and Shift+Tab go round its own controls, Escape
   closes it, and closing gives the focus back to what had it when the dialog opened. */
let modalKeys = null;
let modalOpener = null;

/* The element that has the focus, also inside a shadow root (a link in the mail body). */
function deepActiveElement() {
  let el = document.activeElement;
  while (el && el.shadowRoot && el.shadowRoot.activeElement) el = el.shadowRoot.activeElement;
  return el;
}

function modalStops(box) {
  return Array.from(box.querySelectorAll('button, input, select, textarea, a[href], [tabindex]'))
    .filter((el) => !el.disabled && el.tabIndex >= 0 && el.getClientRects().length > 0);
}

function openModal(attrs, ...children) {
  closeModal();
  modalOpener = deepActiveElement();
  const box = h('div', Object.assign({ class: 'modal', 'aria-modal': 'true' }, attrs), ...children);
  const backdrop = h('div', { id: 'modal', class: 'modal-backdrop' }, box);
  backdrop.addEventListener('mousedown', (e) => {
    if (e.target === backdrop) closeModal();
  });
  modalKeys = (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      closeModal();
    } else if (e.key === 'Tab') {
      e.preventDefault();
      const stops = modalStops(box);
      if (!stops.length) return;
      const at = stops.indexOf(document.activeElement);
      const step = e.shiftKey ? -1 : 1;
      const to = at < 0 ? (e.shiftKey ? stops.length - 1 : 0) : (at + step + stops.length) % stops.length;
      stops[to].focus();
    }
  };
  document.addEventListener('keydown', modalKeys, true);
  $('#app').inert = true;
  document.body.appendChild(backdrop);
  return box;
}

function closeModal() {
  const el = document.getElementById('modal');
  if (el) el.remove();
  if (modalKeys) document.removeEventListener('keydown', modalKeys, true);
  modalKeys = null;
  const app = $('#app');
  if (app) app.inert = false;
  const opener = modalOpener;
  modalOpener = null;
  // Back to what opened it, unless the dialog's choice has replaced it or moved the focus on.
  if (el && opener && opener.isConnected && (!document.activeElement || document.activeElement === document.body)) {
    opener.focus({ preventScroll: true });
  }
}

function writeTo(person) {
  closePopMenu();
  openCompose({ account: S.account, to: fmtAddr(person), body: withSignature(S.account) }, 'Nytt mejl');
}

async function copyText(text, doneText) {
  let ok = false;
  try {
    await navigator.clipboard.writeText(text);
    ok = true;
  } catch (e) {
    const area = h('textarea', { class: 'copy-area', 'aria-hidden': 'true', value: text });
    document.body.appendChild(area);
    area.select();
    try {
      ok = document.execCommand('copy');
    } catch (e2) {
      ok = false;
    }
    area.remove();
  }
  if (ok) toast(doneText + ' Högerklicka där du vill ha den och välj Klistra in.', { kind: 'info', ms: 6000 });
  else toast('Det gick inte att kopiera. Försök igen.', { kind: 'error', ms: 5000 });
}

function personButton(person, ...content) {
  const b = h('button', { class: 'person', type: 'button', title: person.addr }, ...content);
  b.addEventListener('click', () => {
    const r = b.getBoundingClientRect();
    showPersonMenu(person, r.left, r.bottom + 4);
  });
  b.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    showPersonMenu(person, e.clientX, e.clientY);
  });
  return b;
}

function showPersonMenu(person, x, y) {
  if (!person || !person.addr) return;
  const name = person.name && person.name !== person.addr ? person.name : person.addr;
  showPopMenu(x, y, person.addr, [
    { icon: 'pen', label: 'Skriv ett mejl till ' + name, action: () => writeTo(person) },
    { icon: 'copy', label: 'Kopiera adressen', action: () => copyText(person.addr, 'Adressen är kopierad.') },
  ]);
}

/* The small action menu and what closes it while it is open. */
let popWatch = null;

function showPopMenu(x, y, title, items) {
  closePopMenu();
  const opener = deepActiveElement();
  const menu = h('div', { id: 'pop-menu', class: 'pop-menu', role: 'menu', 'aria-label': title },
    h('div', { class: 'title' }, title),
    items.map((it) => h('button', {
      class: 'item', type: 'button', role: 'menuitem',
      onclick: () => {
        closePopMenu();
        it.action();
      },
    }, iconEl(it.icon), h('span', null, it.label))));
  document.body.appendChild(menu);
  const r = menu.getBoundingClientRect();
  const left = Math.max(8, Math.min(x, window.innerWidth - r.width - 8));
  const top = y + r.height + 8 > window.innerHeight ? Math.max(8, y - r.height) : y;
  menu.style.left = left + 'px';
  menu.style.top = top + 'px';

  const outside = (e) => !e.composedPath().includes(menu);
  const onKey = (e) => {
    const buttons = Array.from(menu.querySelectorAll('.item'));
    const at = buttons.indexOf(document.activeElement);
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      closePopMenu(true);
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      e.stopPropagation();
      const step = e.key === 'ArrowDown' ? 1 : -1;
      buttons[(at + step + buttons.length) % buttons.length].focus();
    } else if (e.key === 'Tab') {
      // Tab goes on from what opened the menu.
      closePopMenu(true);
    }
  };
  const onPress = (e) => { if (outside(e)) closePopMenu(); };
  const onScroll = (e) => { if (outside(e)) closePopMenu(); };
  const onClose = () => closePopMenu();
  popWatch = { menu, opener, onKey, onPress, onScroll, onClose };
  document.addEventListener('keydown', onKey, true);
  window.addEventListener('mousedown', onPress, true);
  window.addEventListener('scroll', onScroll, true);
  window.addEventListener('resize', onClose);
  window.addEventListener('blur', onClose);
  const first = menu.querySelector('.item');
  if (first) first.focus();
}

/* Closed by a key, the menu gives the focus back to what opened it. */
function closePopMenu(refocus) {
  if (!popWatch) return;
  const w = popWatch;
  popWatch = null;
  const had = w.menu.contains(document.activeElement);
  w.menu.remove();
  if (refocus && had && w.opener && w.opener !== document.body && w.opener.isConnected) w.opener.focus({ preventScroll: true });
  document.removeEventListener('keydown', w.onKey, true);
  window.removeEventListener('mousedown', w.onPress, true);
  window.removeEventListener('scroll', w.onScroll, true);
  window.removeEventListener('resize', w.onClose);
  window.removeEventListener('blur', w.onClose);
}

/* ====================================================================================
 * Events
 * ==================================================================================== */

function onMailChanged(p) {
  if (!p) return;
  if (p.account === S.account && p.folder === S.folder) {
    // The back end's own synchronisation has just brought the shown list up to date.
    S.lastSync = new Date();
    reloadList();
    if (S.searchQ) runSearch(S.searchQ);
  }
  if (p.folder === 'inbox' || isUserFolder(p.folder)) refreshCounts();
}

async function onFoldersChanged(account) {
  if (account !== S.account) return;
  await loadFolders();
  if (isUserFolder(S.folder) && !S.userFolders.some((f) => f.key === S.folder)) {
    toast('Mappen finns inte längre.', { kind: 'info', ms: 5000 });
    await selectFolder('inbox', true);
  }
  refreshCounts();
}

/* Asks whether the computer's own network is up; a failed question leaves the last answer. */
async function checkNetwork() {
  try {
    S.network = (await call('network_available')) !== false;
  } catch (e) {
    /* the last answer stays */
  }
}

/* While the server cannot be reached, the banner follows the computer's network now and then:
   a network that comes back with the server still silent changes what the banner blames. */
let networkTimer = null;

function watchNetwork() {
  clearInterval(networkTimer);
  networkTimer = null;
  if (S.online) return;
  networkTimer = setInterval(async () => {
    await checkNetwork();
    if (!S.online) renderListHeader();
    renderOutbox();
  }, NETWORK_CHECK_MS);
}

/* The online state is the mail server's (IMAP) alone; the back end's SMTP side never sends
   "net". The "back" toast names what the banner named. A "net" that comes while an earlier
   one still asks about the network has the last word: the earlier one then changes nothing. */
let netEvents = 0;

async function onNet(online) {
  const mine = ++netEvents;
  if (!online) await checkNetwork();
  if (mine !== netEvents) return;
  const was = S.online;
  S.online = !!online;
  renderListHeader();
  renderOutbox();
  watchNetwork();
  if (!was && S.online) {
    toast(offlineText('back'), { kind: 'success', ms: 4000 });
    retryUnsaved();
  }
}

function onAuthChanged(ids) {
  const before = S.authProblems;
  S.authProblems = new Set(Array.isArray(ids) ? ids : []);
  // A mended login takes the mails kept on the computer into Utkast.
  const mended = Array.from(before).filter((id) => !S.authProblems.has(id));
  if (mended.length) retryUnsaved(mended);
  renderSidebar();
  renderListHeader();
  if (S.mode === 'settings') {
    const focused = document.activeElement;
    if (!(focused && focused.closest && focused.closest('.pw-change'))) renderMain();
  }
}

function closeSendToast(id) {
  const t = S.sendToasts.get(id);
  if (t) t.close();
  S.sendToasts.delete(id);
}

function onSent(id) {
  closeSendToast(id);
  toldWaiting.delete(id);
  toast('Mejlet har skickats.', { kind: 'success', ms: 4000 });
}

/* The notice of a mail that waits for the server is given once for each outage: the back end
   tries again every 20 s and says so each time, while the sidebar's row tells it steadily.
   Outbox id → the notice given; forgotten when the mail goes, or fails in another way. */
const toldWaiting = new Map();

async function onSendFailed(p) {
  if (!p) return;
  closeSendToast(p.id);
  if (p.kind === 'offline') {
    await checkNetwork();
    const text = offlineText('sendWaits');
    if (toldWaiting.get(p.id) === text) return;
    toldWaiting.set(p.id, text);
    toast(text, { kind: 'info', ms: 9000 });
  } else {
    toldWaiting.delete(p.id);
    toast(sendFailedText(p.message), { kind: 'error', ms: 12000 });
  }
}

/* A mail that went out but whose copy could not be kept in Sent: said once, as it is. */
function onSentCopyFailed(p) {
  if (!p) return;
  toast(String(p.message || ''), { kind: 'error', ms: 12000 });
  refreshOutbox();
}

function onOpFailed(message) {
  toast('Det gick inte att flytta mejlet. ' + message, { kind: 'error', ms: 9000 });
  reloadList();
}

const EVENT_HANDLERS = [
  ['mail-changed', onMailChanged],
  ['folders-changed', onFoldersChanged],
  ['net', onNet],
  ['outbox', () => refreshOutbox()],
  ['auth-changed', onAuthChanged],
  ['sent', onSent],
  ['send-failed', onSendFailed],
  ['op-failed', onOpFailed],
  ['sent-copy-failed', onSentCopyFailed],
];

/* ====================================================================================
 * Focus refresh
 * ==================================================================================== */

function onWindowFocus() {
  if (!S.account) return;
  const now = Date.now();
  if (now - lastFocusRefresh < FOCUS_REFRESH_MS) return;
  lastFocusRefresh = now;
  call('wake_sync').catch(() => {});
  if (!S.syncing && S.searchResults === null) syncNow();
}

/* ====================================================================================
 * Browser behaviours the page blocks: a reload or a navigation would throw away a
 * half-written mail.
 * ==================================================================================== */

function isTextField(node) {
  const el = node && node.nodeType === 1 ? node : node && node.parentElement;
  if (!el) return false;
  if (el.isContentEditable) return true;
  if (el.closest('textarea')) return true;
  const input = el.closest('input');
  if (!input) return false;
  const type = (input.getAttribute('type') || 'text').toLowerCase();
  return TEXT_INPUT_TYPES.includes(type);
}

function hasSelectedText(selection) {
  return !!selection && selection.toString().trim() !== '';
}

function onContextMenu(e) {
  const path = e.composedPath();
  const node = path.length ? path[0] : e.target;
  if (isTextField(node)) return;
  if (hasSelectedText(document.getSelection())) return;
  const root = node && node.getRootNode ? node.getRootNode() : null;
  if (root instanceof ShadowRoot && typeof root.getSelection === 'function' && hasSelectedText(root.getSelection())) return;
  e.preventDefault();
}

function blockKey(e) {
  e.preventDefault();
  e.stopImmediatePropagation();
}

/* The keys that move the focus. After one of them the focus mark shows wherever the script
   puts the focus too (the engines show it only after a Tab of their own); a press of the
   mouse hides it again. */
const FOCUS_KEYS = ['tab', 'arrowup', 'arrowdown', 'arrowleft', 'arrowright', 'home', 'end', 'pageup', 'pagedown', 'enter', ' ', 'escape'];

function onFocusKey(e) {
  if (FOCUS_KEYS.includes((e.key || '').toLowerCase())) document.documentElement.classList.add('keys');
}

function onKeyDown(e) {
  const key = (e.key || '').toLowerCase();
  const ctrl = e.ctrlKey || e.metaKey;
  if (key === 'f5' || (ctrl && key === 'r') || key === 'browserback' || key === 'browserforward' ||
      key === 'browserrefresh' || (e.altKey && (key === 'arrowleft' || key === 'arrowright')) ||
      key === 'f3' || (ctrl && (key === 'g' || key === 's')) || (ctrl && ZOOM_KEYS.includes(key))) {
    blockKey(e);
    return;
  }
  if (ctrl && key === 'f') {
    blockKey(e);
    const search = $('#search');
    search.focus();
    search.select();
    return;
  }
  if (ctrl && key === 'p') {
    blockKey(e);
    const print = $('.print-btn');
    if (print && !print.disabled && !$('.modal-backdrop') && !$('.modal')) print.click();
  }
}

/* The browser's own zoom would scale the whole window past its layout; the page has its own
   text size (A− and A+). */
const ZOOM_KEYS = ['+', '-', '=', '0', 'add', 'subtract'];

function onZoomWheel(e) {
  if (e.ctrlKey) e.preventDefault();
}

function onSideButton(e) {
  if (e.button === 3 || e.button === 4) {
    e.preventDefault();
    e.stopImmediatePropagation();
  }
}

function blockBrowserBehaviours() {
  window.addEventListener('dragover', (e) => e.preventDefault());
  window.addEventListener('drop', (e) => e.preventDefault());
  window.addEventListener('contextmenu', onContextMenu);
  window.addEventListener('keydown', onKeyDown, true);
  window.addEventListener('keydown', onFocusKey, true);
  window.addEventListener('pointerdown', () => document.documentElement.classList.remove('keys'), true);
  window.addEventListener('wheel', onZoomWheel, { passive: false, capture: true });
  for (const type of ['mousedown', 'mouseup', 'auxclick']) window.addEventListener(type, onSideButton, true);
}

/* ====================================================================================
 * Start
 * ==================================================================================== */

async function init() {
  blockBrowserBehaviours();
  applyFont();
  window.addEventListener('resize', fitColumns);

  $('#font-down').addEventListener('click', () => changeFont(-1));
  $('#font-up').addEventListener('click', () => changeFont(1));
  $('#btn-compose').addEventListener('click', () => openNewCompose());
  $('#btn-refresh').addEventListener('click', (e) => syncNow(e.currentTarget));
  $('#btn-settings').addEventListener('click', () => openSettings(null));
  $('#search').addEventListener('input', () => onSearchInput());
  $('#search-clear').addEventListener('click', () => {
    $('#search').value = '';
    onSearchInput();
  });
  $('#sidebar').addEventListener('focusin', keepSidebarFocusInSight);
  // The room kept for "Inkorg" follows the text size, the column's width and the window.
  const sidebarWatch = new ResizeObserver(() => fitSidebar());
  for (const el of [$('#sidebar'), $('#accounts'), $('#folders')]) sidebarWatch.observe(el);
  $('#main-pane').addEventListener('focusin', keepFieldInSight);
  // The toolbar again when the pane's width changes.
  let paneWidth = -1;
  new ResizeObserver(() => {
    const w = $('#main-pane').clientWidth;
    if (w !== paneWidth) requestAnimationFrame(fitReaderToolbar);
    paneWidth = w;
  }).observe($('#main-pane'));
  window.addEventListener('resize', fitReaderToolbar);
  new ResizeObserver(() => fitBanners()).observe($('#list-pane'));
  $('#list').addEventListener('keydown', onListKey);
  $('#list').addEventListener('scroll', (e) => {
    const list = e.currentTarget;
    if (list.scrollHeight - list.scrollTop - list.clientHeight <= LOAD_MORE_PX && S.messages.length >= LOAD_MORE_MIN) loadMore();
  });
  // The toasts: what they stand above and lie over, the room they no longer need, and where
  // the focus came from.
  const fitting = new ResizeObserver(() => askFitToasts());
  for (const el of [$('#offline-banner'), $('#auth-banner'), $('#list-pane'), $('#main-pane')]) fitting.observe(el);
  for (const pane of [$('#list'), $('#main-pane')]) pane.addEventListener('scroll', shrinkRoom, { passive: true });
  $('#toasts').addEventListener('focusin', noteFocusIntoToasts);

  for (const [name, handler] of EVENT_HANDLERS) {
    await window.ormelShell.listen(name, (event) => handler(event ? event.payload : undefined));
  }

  setInterval(renderOutbox, OUTBOX_REDRAW_MS);
  startUpdates();
  window.addEventListener('focus', onWindowFocus);

  try {
    S.accounts = (await call('get_accounts')) || [];
    S.online = !!(await call('is_online'));
    S.authProblems = new Set((await call('auth_problems')) || []);
    if (!S.online) {
      await checkNetwork();
      watchNetwork();
    }
  } catch (e) {
    errorToast(e, { kind: 'error', ms: 5000 });
  }

  const stored = storageGet(ACCOUNT_KEY);
  const chosen = S.accounts.find((a) => a.id === stored) || S.accounts[0] || null;
  S.account = chosen ? chosen.id : null;

  if (!S.account) {
    S.mode = 'settings';
    renderSidebar();
    renderList();
    renderMain();
  } else {
    await loadFolders();
    await selectFolder('inbox', true);
  }

  refreshCounts();
  refreshOutbox();
  /* What the start could not finish (a disk without room) is said once. */
  call('start_notice').then((notice) => { if (notice) toast(notice, { kind: 'error', ms: 0 }); }).catch(() => {});

  const saved = storageGet(COMPOSE_KEY);
  if (saved !== null && S.account) {
    let draft = null;
    try {
      draft = JSON.parse(saved);
    } catch (e) {
      draft = null;
    }
    if (draft && typeof draft === 'object' && S.accounts.some((a) => a.id === draft.account)) {
      if (resumeCompose(draft)) toast('Här är mejlet du höll på att skriva förra gången.', { ms: 6000 });
    } else {
      storageRemove(COMPOSE_KEY);
    }
  }
  if (S.account) resumeUnsaved();
  // Loaded again by the shell after the engine ended while showing a mail: the list as at
  // every start, a word about the mail, and that mail is not opened again.
  if (location.hash === RECOVERED_HASH) toast(MAIL_NOT_SHOWN_TEXT, { kind: 'error', ms: 8000 });
}

const RECOVERED_HASH = '#recovered';
const MAIL_NOT_SHOWN_TEXT = 'Mejlet kunde inte visas.';

/* The layout stays out of sight (style.css) until init has chosen the first view, so the
   window goes from its plain background straight to that view. */
async function start() {
  try {
    await init();
  } finally {
    $('#app').classList.add('started');
  }
}

if (typeof document !== 'undefined') document.addEventListener('DOMContentLoaded', start);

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
    else if (name === 'svg') el.innerHTML = value; // only the script's own icon texts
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

function icon(name) {
  const shapes = ICONS[name] || [];
  const inner = shapes
    .map((s) => (Array.isArray(s) ? `<circle cx="${s[0]}" cy="${s[1]}" r="${s[2]}"/>` : `<path d="${s}"/>`))
    .join('');
  return '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="currentColor" ' +
    'stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">' +
    inner + '</svg>';
}

function iconEl(name) {
  const t = document.createElement('template');
  t.innerHTML = icon(name);
  return t.content.firstChild;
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
  if (e && typeof e === 'object' && typeof e.message === 'string' && e.message !== '') return e.message;
  if (typeof e === 'string') return e;
  return 'Något gick fel. Försök igen.';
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

function toast(text, opts) {
  const o = opts || {};
  const area = $('#toasts');
  while (area.children.length >= TOASTS_MAX) area.firstElementChild.remove();

  const textEl = h('span', { class: 'text' }, text);
  const el = h('div', { class: 'toast ' + (o.kind || 'info'), role: 'status' });
  let timer = null;
  const handle = {
    el,
    closed: false,
    close() {
      if (handle.closed) return;
      handle.closed = true;
      clearTimeout(timer);
      el.remove();
    },
    update(newText, newOpts) {
      const u = newOpts || {};
      textEl.textContent = newText;
      el.className = 'toast ' + (u.kind || 'info');
      for (const part of el.querySelectorAll(':scope > .undo, :scope > .progress, :scope > .spinner')) part.remove();
      if (u.spinner) el.insertBefore(spinner(), el.firstChild);
      clearTimeout(timer);
      timer = null;
      if (u.ms !== 0) timer = setTimeout(handle.close, u.ms === undefined ? TOAST_MS : u.ms);
    },
  };

  if (o.spinner) el.appendChild(spinner());
  el.appendChild(textEl);
  if (o.undo) {
    const undoBtn = h('button', { class: 'btn undo', type: 'button' }, 'Ångra');
    undoBtn.addEventListener('click', () => {
      clearTimeout(timer);
      timer = null;
      Promise.resolve(busy(undoBtn, 'Ångrar…', o.undo)).catch(() => {}).finally(handle.close);
    });
    el.appendChild(undoBtn);
  }
  el.appendChild(h('button', { class: 'close', type: 'button', title: 'Stäng', 'aria-label': 'Stäng', onclick: handle.close }, '×'));
  const ms = o.ms === undefined ? TOAST_MS : o.ms;
  if (o.progress && ms !== 0) {
    el.appendChild(h('div', { class: 'progress', style: `animation-duration: ${ms}ms` }));
  }
  area.appendChild(el);
  if (ms !== 0) timer = setTimeout(handle.close, ms);
  return handle;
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
  $('#font-down').disabled = index === 0;
  $('#font-up').disabled = index === FONT_STEPS.length - 1;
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
  const compose = $('#btn-compose');
  compose.replaceChildren(iconEl('pen'), h('span', null, 'Skriv nytt mejl'));
  compose.disabled = S.accounts.length === 0;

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
      },
      h('span', { class: 'dot', style: 'background:' + cssColor(a.color) }),
      h('span', { class: 'acc-text' }, h('span', { class: 'acc-name' }, a.name), h('span', { class: 'acc-email' }, a.email)),
      S.authProblems.has(a.id) ? h('span', { class: 'acc-warn', title: 'Inloggningen fungerar inte' }, '!') : null,
      count ? h('span', { class: 'badge' }, count) : null));
    }
  }

  const folders = $('#folders');
  folders.replaceChildren();
  if (S.account) {
    const folderButton = (key, label, iconName) => {
      const count = key === 'inbox' || isUserFolder(key) ? S.folderCounts[key] || 0 : 0;
      return h('button', {
        class: 'folder' + (key === S.folder && S.mode !== 'settings' ? ' active' : ''),
        type: 'button',
        title: label,
        onclick: () => selectFolder(key),
      }, iconEl(iconName), h('span', { class: 'label' }, label), count ? h('span', { class: 'badge' }, count) : null);
    };
    for (const f of FOLDERS) folders.appendChild(folderButton(f.id, f.label, f.icon));
    if (S.userFolders.length) {
      folders.appendChild(h('div', { class: 'folders-heading' }, 'Mina mappar'));
      for (const f of S.userFolders) folders.appendChild(folderButton(f.key, f.label, 'folder'));
    }
  }
  renderOutbox();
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

function renderOutbox() {
  const box = $('#outbox');
  box.replaceChildren();
  const now = Date.now() / 1000;
  for (const item of S.outbox) {
    if (item.status === 'queued' && item.send_after > now) continue;
    const subject = item.subject ? '”' + item.subject + '”' : 'ett mejl';
    if (item.status === 'error') {
      const retry = h('button', { class: 'btn small', type: 'button' }, 'Försök igen');
      retry.addEventListener('click', () => busy(retry, 'Försöker…', () => call('retry_send', { id: item.id }).catch(() => {})));
      box.appendChild(h('div', { class: 'outbox-item error' },
        h('div', null, h('strong', null, 'Kunde inte skickas: '), subject),
        h('div', null, item.error),
        h('div', { class: 'row' }, retry, btn('Ändra', null, () => editQueued(item), 'small'))));
    } else if (item.status === 'password') {
      box.appendChild(h('div', { class: 'outbox-item error' },
        h('div', null, h('strong', null, 'Väntar på nytt lösenord: '), subject),
        h('div', null, 'Skickas automatiskt när lösenordet har bytts.'),
        h('div', { class: 'row' }, btn('Ändra', null, () => editQueued(item), 'small'))));
    } else if (item.status === 'waiting') {
      box.appendChild(h('div', { class: 'outbox-item' },
        h('div', null, h('strong', null, 'Väntar på internet: '), subject),
        h('div', null, 'Skickas automatiskt när anslutningen fungerar.')));
    } else {
      box.appendChild(h('div', { class: 'outbox-item' },
        h('div', { class: 'sending' }, spinner(), h('span', null, 'Skickar ' + subject + '…'))));
    }
  }
}

async function refreshOutbox() {
  try {
    S.outbox = (await call('outbox_list')) || [];
  } catch (e) {
    S.outbox = [];
  }
  renderOutbox();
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
  $('#offline-banner').hidden = S.online;
  renderAuthBanner();

  let status = '';
  if (S.syncing) status = 'Hämtar nya mejl…';
  else if (S.searchingServer) status = 'Söker även bland äldre mejl…';
  else if (S.searchResults !== null) status = S.searchResults.length + ' träffar för ”' + S.searchQ + '”';
  else if (S.lastSync) status = 'Uppdaterat kl. ' + hhmm(S.lastSync);
  $('#list-status').textContent = status;
  $('#search-clear').hidden = S.searchQ === '';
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
      if (errKind(e) === 'offline') toast(errMsg(e), { kind: 'error', ms: 8000 });
      else toast('Det gick fortfarande inte att logga in. Lösenordet behöver bytas.', { kind: 'error', ms: 8000 });
    }
  }));
  banner.append(
    h('strong', null, 'Ormel kan inte logga in på ' + account.email + '.'),
    h('div', null, account.app_password
      ? 'Lösenordet fungerar inte längre (det händer t.ex. när lösenordet för kontot byts). Mejl som redan har hämtats går att läsa som vanligt. Be din hjälpare skriva in ett nytt app-lösenord.'
      : 'Lösenordet har troligen ändrats. Mejl som redan har hämtats går att läsa som vanligt. Be din hjälpare skriva in det nya lösenordet.'),
    h('div', { class: 'row' }, btn('Byt lösenord', 'key', () => openSettings(account.id), 'small primary'), retry));
}

function renderList() {
  renderListHeader();
  const list = $('#list');
  const scroll = list.scrollTop;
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
  } else {
    const frag = document.createDocumentFragment();
    for (const m of rows) frag.appendChild(rowFor(m));
    list.appendChild(frag);
    if (S.searchResults === null) {
      if (S.loadingMore) {
        list.appendChild(h('div', { class: 'list-more' }, spinner(), h('span', null, 'Hämtar äldre mejl…')));
      } else if (!S.noMore.has(listKey()) && S.messages.length >= LOAD_MORE_MIN) {
        list.appendChild(h('div', { class: 'list-more' }, btn('Visa äldre mejl', null, () => loadMore())));
      }
    }
  }
  list.scrollTop = scroll;
}

function rowFor(m) {
  const toSide = m.folder === 'sent' || m.folder === 'drafts';
  const name = toSide
    ? 'Till: ' + displayName(m.to_name, m.to_addr === '' ? '(ingen mottagare)' : m.to_addr)
    : displayName(m.from_name, m.from_addr);
  const marker = m.answered && m.seen
    ? h('span', { class: 'marker', title: 'Du har svarat på det här mejlet' }, iconEl('reply'))
    : h('span', { class: 'marker' }, h('span', { class: 'dot' }));
  const selected = m.uid === S.selectedUid && S.mode !== 'compose';
  return h('button', {
    class: 'msg-row' + (m.seen ? '' : ' unread') + (selected ? ' selected' : ''),
    type: 'button',
    role: 'listitem',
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
    showAnsweredIfNew();
  } catch (e) {
    if (listKey() !== key) return;
    toast(errMsg(e), { kind: 'error' });
  }
  renderList();
}

async function syncNow(button) {
  if (!S.account) return;
  const key = listKey();
  const account = S.account;
  const folder = S.folder;
  S.syncing = true;
  renderList();
  const work = async () => {
    try {
      await call('refresh', { account, folder });
      if (listKey() === key) S.lastSync = new Date();
    } catch (e) {
      const kind = errKind(e);
      if (kind !== 'auth' && !(kind === 'offline' && !button)) toast(errMsg(e), { kind: 'error', ms: 8000 });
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
  S.listLoading = false;
  renderList();
  syncNow();
}

/* ---- Still empty: the next step of the page fills these in. ---- */

/* Fetching older mail ("Visa äldre mejl", and scrolling near the list's end). */
function loadMore() {}

/* The search: the field's input, "Rensa", and a rerun on "mail-changed". */
function onSearchInput() {}
function runSearch(_text) {}

/* The open mail marked as answered when a fresh list says so. */
function showAnsweredIfNew() {}

/* ====================================================================================
 * Main pane
 * ==================================================================================== */

function renderMain() {
  const pane = $('#main-pane');
  pane.replaceChildren();
  pane.scrollTop = 0;
  if (S.mode === 'settings') {
    renderSettings(pane);
  } else if (S.mode === 'compose') {
    renderCompose(pane);
  } else if (S.mode === 'loading' || S.mode === 'read' || S.mode === 'error') {
    renderReader(pane);
  } else if (S.mode === 'info') {
    pane.appendChild(h('div', { class: 'empty-main' }, iconEl('check'), h('div', null, S.info)));
  } else {
    pane.appendChild(h('div', { class: 'empty-main' }, iconEl('mail'),
      S.account ? h('div', null, 'Klicka på ett mejl i listan för att läsa det.') : null));
  }
}

/* ---- Still empty: the views of the next steps of the page. ---- */

/* The reading view: opening a message and the modes loading, read and error. */
function openMessage(_summary) {}
function renderReader(_pane) {}

/* The compose view: new mail, leaving it (saving a draft), taking back a queued mail, and the
   unfinished mail kept from last time (gives true when it opened it). */
function openNewCompose() {}
function leaveCompose() {
  return Promise.resolve();
}
function editQueued(_item) {}
function resumeCompose(_saved) {
  return false;
}
function renderCompose(_pane) {}

/* The unread count in the window title and the update check at start. */
function updateBadge() {}
function startUpdates() {}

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
}

function backToMail() {
  S.mode = 'empty';
  renderSidebar();
  renderList();
  renderMain();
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

  const remove = btn('Ta bort kontot', 'trash', null, 'danger small');
  const removeLabel = remove.lastChild;
  let armed = false;
  remove.addEventListener('click', () => {
    if (!armed) {
      armed = true;
      removeLabel.textContent = 'Klicka igen för att ta bort';
      setTimeout(() => {
        armed = false;
        if (remove.isConnected && !remove.classList.contains('busy')) removeLabel.textContent = 'Ta bort kontot';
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
    requestAnimationFrame(() => formBox.scrollIntoView({ block: 'center' }));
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
        S.view = null;
        S.folderCounts = {};
        await loadFolders();
      }
      toast('Kontot togs bort från programmet.', { kind: 'success' });
    } catch (e) {
      toast(errMsg(e), { kind: 'error', ms: 5000 });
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
      if (loginChanged) S.authProblems.delete(account.id);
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
      }
    });
  });

  updateHelp(false);
  return form;
}

/* Start with Windows: filled in by its own step; without it the view leaves the section out. */
function autostartSetting() {
  return null;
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
 * Events
 * ==================================================================================== */

function onMailChanged(p) {
  if (!p) return;
  if (p.account === S.account && p.folder === S.folder) {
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

function onNet(online) {
  const was = S.online;
  S.online = !!online;
  renderListHeader();
  if (!was && S.online) toast('Internetanslutningen fungerar igen.', { kind: 'success', ms: 4000 });
}

function onAuthChanged(ids) {
  S.authProblems = new Set(Array.isArray(ids) ? ids : []);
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
  toast('Mejlet har skickats.', { kind: 'success', ms: 4000 });
}

function onSendFailed(p) {
  if (!p) return;
  closeSendToast(p.id);
  if (p.kind === 'offline') {
    toast('Ingen internetanslutning just nu. Mejlet skickas automatiskt när internet fungerar igen.', { kind: 'info', ms: 9000 });
  } else {
    toast('Mejlet kunde inte skickas. ' + p.message, { kind: 'error', ms: 12000 });
  }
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
  window.addEventListener('wheel', onZoomWheel, { passive: false, capture: true });
  for (const type of ['mousedown', 'mouseup', 'auxclick']) window.addEventListener(type, onSideButton, true);
}

/* ====================================================================================
 * Start
 * ==================================================================================== */

async function init() {
  blockBrowserBehaviours();
  applyFont();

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
  $('#list').addEventListener('scroll', (e) => {
    const list = e.currentTarget;
    if (list.scrollHeight - list.scrollTop - list.clientHeight <= LOAD_MORE_PX && S.messages.length >= LOAD_MORE_MIN) loadMore();
  });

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
  } catch (e) {
    toast(errMsg(e), { kind: 'error', ms: 5000 });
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
}

if (typeof document !== 'undefined') document.addEventListener('DOMContentLoaded', init);

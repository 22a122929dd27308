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
    /* the last list stays: a waiting or failed mail must not vanish from sight */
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
    toast(errMsg(e), { kind: 'error' });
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
    if (errKind(e) !== 'offline') toast(errMsg(e), { kind: 'error' });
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
}

/* ---- Still empty: the views of the next steps of the page. ---- */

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
/* Opening the view with given values, a signature's starting text, reply and forward of the
   shown message. */
function openCompose(_values, _title, _focus) {}
function withSignature(_accountId, rest) {
  return rest || '';
}
function startReply(_all) {}
function startForward() {}

/* The settings view and account setup. */
function openSettings(_accountId) {}
function renderSettings(_pane) {}

/* The unread count in the window title and the update check at start. */
function updateBadge() {}
function startUpdates() {}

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

function headerBlock(subject, fromName, fromAddr, recipients, date) {
  const from = fromAddr
    ? [personButton({ name: fromName, addr: fromAddr }, h('strong', null, displayName(fromName, fromAddr))),
      fromName ? [' ', h('span', { class: 'addr' }, fromAddr)] : null]
    : h('strong', null, displayName(fromName, fromAddr));
  const lines = [h('span', { class: 'label' }, 'Från:'), h('span', { class: 'value' }, from)];
  if (recipients && recipients.length) {
    const people = [];
    recipients.forEach((r, i) => {
      if (i) people.push(', ');
      people.push(personButton(r, r.name || r.addr));
    });
    lines.push(h('span', { class: 'label' }, 'Till:'), h('span', { class: 'value' }, people));
  }
  if (date) lines.push(h('span', { class: 'label' }, 'Datum:'), h('span', { class: 'value' }, fmtLong(date)));
  return h('div', { class: 'header-block' },
    h('h2', { class: 'subject' }, subject || '(inget ämne)'),
    h('div', { class: 'header' }, lines));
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

  const tools = [];
  if (folder === 'trash') {
    tools.push(btn('Flytta tillbaka till Inkorgen', 'restore',
      (e) => moveToInbox(e.currentTarget, 'Mejlet ligger nu i Inkorgen igen.'), 'primary'));
  } else if (folder === 'spam') {
    tools.push(btn('Inte skräppost – flytta till Inkorgen', 'inbox',
      (e) => moveToInbox(e.currentTarget, 'Mejlet flyttades till Inkorgen.'), 'primary'));
  } else if (folder !== 'sent') {
    tools.push(btn('Svara', 'reply', () => startReply(false), 'primary'));
    if (others.length) tools.push(btn('Svara alla', 'replyAll', () => startReply(true)));
  }
  if (folder !== 'trash' && folder !== 'spam') tools.push(btn('Vidarebefordra', 'forward', () => startForward()));
  tools.push(btn('Skriv ut', 'print', (e) => printMail(e.currentTarget), 'print-btn'));
  if (moveDestinations().length) tools.push(btn('Flytta till mapp', 'move', () => chooseMoveFolder()));
  tools.push(h('span', { class: 'spacer' }));
  tools.push(btn(folder === 'trash' ? 'Ta bort för alltid' : 'Ta bort', 'trash', (e) => deleteCurrent(e.currentTarget), 'danger'));

  const body = h('div', { class: 'mail-body' });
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
  // A narrow pane shows the secondary actions as icons: their names stay as title and label.
  for (const b of tools) {
    if (b.classList.contains('btn')) {
      b.title = b.textContent;
      b.setAttribute('aria-label', b.textContent);
    }
  }
  pane.append(h('div', { class: 'toolbar', role: 'toolbar', 'aria-label': 'Åtgärder' }, tools), reader);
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
        toast(errMsg(err), { kind: 'error' });
      }
    }), 'small'),
    btn('Spara', 'save', (e) => busy(e.currentTarget, 'Sparar…', async () => {
      try {
        const name = await call('save_attachment', args);
        toast('Sparad i mappen Hämtade filer som ”' + name + '”.', { kind: 'success', ms: 7000 });
      } catch (err) {
        toast(errMsg(err), { kind: 'error' });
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
      toast(errMsg(e), { kind: 'error' });
      return;
    }
    const summary = shownSummary(v.uid);
    removeFromLists(v.uid);
    showDone(inTrash ? 'Mejlet togs bort.' : 'Mejlet flyttades till papperskorgen.');
    refreshCounts();
    toast(inTrash ? 'Mejlet togs bort för alltid.' : 'Mejlet flyttades till papperskorgen.', {
      kind: 'info', ms: 10000, progress: true,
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
      toast(errMsg(e), { kind: 'error' });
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
    toast(errMsg(e), { kind: 'error' });
    return;
  }
  const summary = shownSummary(v.uid);
  removeFromLists(v.uid);
  const text = 'Mejlet flyttades till ' + dest.label + '.';
  showDone(text);
  refreshCounts();
  toast(text, {
    kind: 'info', ms: 8000, progress: true,
    undo: () => undoQueued(id, v, summary, 'Mejlet ligger kvar där det låg.',
      'Det är för sent att ångra. Mejlet finns i ' + dest.label + '.'),
  });
}

function printMail(button) {
  return busy(button, 'Öppnar utskrift…', async () => {
    try {
      await call('print_page');
    } catch (e) {
      toast(errMsg(e), { kind: 'error' });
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
  '.wrap { font-size: 1rem; line-height: 1.55; color: #24201c; overflow-wrap: anywhere; }',
  '.plain { white-space: pre-wrap; font: inherit; margin: 0; }',
  'img { max-width: 100%; height: auto; }',
  'table { max-width: 100%; }',
  'a { color: #1d5d8a; }',
  'blockquote { margin: 0.5em 0; padding-left: 1em; border-left: 3px solid #ddd3c4; color: #6a6158; }',
].join('\n');

const DROP_TAGS = ['script', 'iframe', 'frame', 'frameset', 'object', 'embed', 'applet', 'meta', 'link', 'base',
  'form', 'input', 'button', 'textarea', 'select', 'option', 'noscript', 'template', 'portal', 'dialog'];
/* SVG animation can set a link's address behind the cleaned attributes. */
const DROP_SVG_TAGS = ['animate', 'set', 'animatemotion', 'animatetransform', 'handler', 'listener'];
const URL_ATTRS = ['href', 'src', 'xlink:href', 'action', 'formaction', 'background', 'poster', 'srcset', 'data', 'lowsrc'];
const URL_RE = /https?:\/\/[^\s<>"')\]]*[^\s<>"')\].,;:!?]/g;
const XLINK_NS = 'http://www.w3.org/1999/xlink';

function cleanedValue(value) {
  return value.trim().toLowerCase().replace(/[\s\u0000-\u001f]/g, '');
}

/* The rules of a mail's style text, without anything that reaches out of the mail: rules for
   the host element (:host, :host-context, :scope and a top-level &), imports, scoped blocks
   and registered properties. Grouping rules keep their cleaned contents. */
function cleanStyleText(text) {
  const sheet = new CSSStyleSheet();
  try {
    sheet.replaceSync(text);
  } catch (e) {
    return '';
  }
  const reaches = (selector, top) => /:host|:scope/i.test(selector) || (top && selector.includes('&'));
  const clean = (rules, top) => {
    const out = [];
    for (const rule of Array.from(rules)) {
      if (rule instanceof CSSStyleRule) {
        if (reaches(rule.selectorText, top)) continue;
        if (rule.cssRules && rule.cssRules.length) {
          const inner = clean(rule.cssRules, false);
          out.push(rule.selectorText + ' { ' + rule.style.cssText + ' ' + inner.join(' ') + ' }');
        } else {
          out.push(rule.cssText);
        }
      } else if (rule instanceof CSSMediaRule) {
        out.push('@media ' + rule.conditionText + ' { ' + clean(rule.cssRules, top).join(' ') + ' }');
      } else if (rule instanceof CSSSupportsRule) {
        out.push('@supports ' + rule.conditionText + ' { ' + clean(rule.cssRules, top).join(' ') + ' }');
      } else if (rule instanceof CSSFontFaceRule || rule instanceof CSSKeyframesRule) {
        out.push(rule.cssText);
      }
    }
    return out;
  };
  return clean(sheet.cssRules, true).join('\n');
}

function sanitize(html) {
  const doc = new DOMParser().parseFromString(String(html === null || html === undefined ? '' : html), 'text/html');
  for (const el of doc.querySelectorAll(DROP_TAGS.concat(DROP_SVG_TAGS).join(','))) el.remove();
  for (const el of doc.querySelectorAll('*')) {
    for (const attr of Array.from(el.attributes)) {
      const name = attr.name.toLowerCase();
      const value = cleanedValue(attr.value);
      let drop = false;
      if (name.startsWith('on')) {
        drop = true;
      } else if (URL_ATTRS.includes(name)) {
        drop = value.startsWith('javascript:') || value.startsWith('vbscript:') ||
          (value.startsWith('data:') && !value.startsWith('data:image/'));
      } else if (name === 'style') {
        drop = /expression\(/.test(value) || value.includes('javascript:') || value.includes('behavior:');
      }
      if (drop) el.removeAttributeNode(attr);
    }
  }
  const styles = [];
  for (const st of doc.querySelectorAll('style')) {
    styles.push(cleanStyleText(st.textContent.replace(/@import[^;]*(;|$)/gi, '')));
    st.remove();
  }
  return { styles, body: doc.body || doc.createElement('body') };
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

function linkHref(link) {
  const href = link.getAttribute('href') || link.getAttributeNS(XLINK_NS, 'href') || link.getAttribute('xlink:href') || '';
  return href.trim();
}

function renderMailBody(host, view) {
  const root = host.shadowRoot || host.attachShadow({ mode: 'open' });
  root.replaceChildren(h('style', null, BODY_BASE_CSS));
  const wrap = h('div', { class: 'wrap' });
  if (typeof view.html === 'string') {
    host.classList.add('html-mail');
    wrap.style.fontSize = '18px';
    const clean = sanitize(view.html);
    for (const text of clean.styles) root.appendChild(h('style', null, text));
    for (const name of ['style', 'bgcolor', 'text']) {
      if (clean.body.hasAttribute(name)) wrap.setAttribute(name, clean.body.getAttribute(name));
    }
    for (const child of Array.from(clean.body.childNodes)) wrap.appendChild(document.importNode(child, true));
  } else {
    const plain = h('div', { class: 'plain' });
    linkifyInto(plain, view.text || '');
    wrap.appendChild(plain);
  }
  root.appendChild(wrap);

  // Every activation of a link (click, keyboard, modifier clicks) and every auxiliary click
  // on one is cancelled; the address decides what the page does instead.
  root.addEventListener('click', (e) => {
    const link = linkOf(e);
    if (!link) return;
    e.preventDefault();
    const href = linkHref(link);
    if (/^mailto:/i.test(href)) writeTo({ name: '', addr: mailtoAddress(href) });
    else if (/^https?:\/\//i.test(href)) openLink(href, link.textContent);
  });
  root.addEventListener('auxclick', (e) => {
    if (linkOf(e)) e.preventDefault();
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
      const text = link.textContent;
      showPopMenu(e.clientX, e.clientY, href, [
        { icon: 'open', label: 'Öppna i webbläsaren', action: () => openLink(href, text) },
        { icon: 'copy', label: 'Kopiera länken', action: () => copyText(href, 'Länken är kopierad.') },
      ]);
    }
  });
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

/* Invisible characters (every format character) and one trailing dot do not change what a
   link text looks like to the reader, so they do not change the site it claims either. */
const CLAIM_RE = /^(?:https?:\/\/)?(?:[\p{L}\p{M}\p{N}-]+\.)+\p{L}{2,}(?:[/:?#]\S*)?$/iu;

function claimedHost(text) {
  let t = String(text || '').replace(/[\p{Cf}\u2060-\u2069]/gu, '').trim();
  if (t.endsWith('.')) t = t.slice(0, -1);
  if (!CLAIM_RE.test(t)) return '';
  try {
    return bareHost(new URL(/^https?:\/\//i.test(t) ? t : 'http://' + t).hostname);
  } catch (e) {
    return '';
  }
}

function openLink(href, text) {
  const claimed = claimedHost(text);
  const real = linkHost(href);
  if (claimed && real && claimed !== real && !real.endsWith('.' + claimed)) {
    confirmOddLink(href, claimed, real);
    return;
  }
  goToLink(href, real);
}

function goToLink(href, real) {
  toast(real ? 'Öppnar ' + real + ' i webbläsaren…' : 'Öppnar länken i webbläsaren…', { kind: 'info', ms: 3500 });
  call('open_url', { url: href }).catch((e) => toast(errMsg(e), { kind: 'error' }));
}

function confirmOddLink(href, claimed, real) {
  closePopMenu();
  const box = openModal({ role: 'alertdialog', 'aria-label': 'Kontrollera länken' },
    h('h2', null, 'Kontrollera länken först'),
    h('p', null, 'I mejlet står det ', h('strong', null, claimed), ', men länken leder egentligen till ',
      h('strong', { class: 'odd-site' }, real), '.'),
    h('p', null, 'Bedragare gör ofta så för att lura till sig lösenord och kortuppgifter. ' +
      'Öppna bara länken om du är helt säker på att mejlet är äkta.'),
    h('div', { class: 'actions' },
      btn('Öppna ändå', null, () => {
        closeModal();
        goToLink(href, real);
      }),
      btn('Öppna inte', null, () => closeModal(), 'primary')));
  $('.actions .primary', box).focus();
}

/* Dialogs: one at a time, the element with the id "modal" at the end of the page. */
let modalKeys = null;

function openModal(attrs, ...children) {
  closeModal();
  const box = h('div', Object.assign({ class: 'modal', 'aria-modal': 'true' }, attrs), ...children);
  const backdrop = h('div', { id: 'modal', class: 'modal-backdrop' }, box);
  backdrop.addEventListener('mousedown', (e) => {
    if (e.target === backdrop) closeModal();
  });
  modalKeys = (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      closeModal();
    }
  };
  document.addEventListener('keydown', modalKeys);
  document.body.appendChild(backdrop);
  return box;
}

function closeModal() {
  const el = document.getElementById('modal');
  if (el) el.remove();
  if (modalKeys) document.removeEventListener('keydown', modalKeys);
  modalKeys = null;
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
      closePopMenu();
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      e.stopPropagation();
      const step = e.key === 'ArrowDown' ? 1 : -1;
      buttons[(at + step + buttons.length) % buttons.length].focus();
    } else if (e.key === 'Tab') {
      closePopMenu();
    }
  };
  const onPress = (e) => { if (outside(e)) closePopMenu(); };
  const onScroll = (e) => { if (outside(e)) closePopMenu(); };
  const onClose = () => closePopMenu();
  popWatch = { menu, onKey, onPress, onScroll, onClose };
  document.addEventListener('keydown', onKey, true);
  window.addEventListener('mousedown', onPress, true);
  window.addEventListener('scroll', onScroll, true);
  window.addEventListener('resize', onClose);
  window.addEventListener('blur', onClose);
  const first = menu.querySelector('.item');
  if (first) first.focus();
}

function closePopMenu() {
  if (!popWatch) return;
  const w = popWatch;
  popWatch = null;
  w.menu.remove();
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

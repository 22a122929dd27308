// The page's state and shared constants. First of the page's sources: the build joins the
// files of frontend/page in the order of frontend/page/order into the one script it serves.

/* Ormel: the whole user interface. One plain script, no framework, no modules.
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

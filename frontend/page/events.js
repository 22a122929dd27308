// The back end's events and what the page does on each, and the refresh when the window
// gets the focus back.

/* ====================================================================================
 * Events
 * ==================================================================================== */

function onMailChanged(p) {
  if (!p) return;
  if (p.account === S.account && p.folder === S.folder) {
    // The back end's own synchronisation has just brought the shown list up to date.
    noteSynced();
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
    // A mail that could not be opened for the connection is opened now.
    if (S.mode === 'error' && S.loadingSummary && errKind(S.error) === 'offline') openMessage(S.loadingSummary);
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

/* The refused logins as the back end has them now: after a login the page saw work, whatever
   the back end said before. */
async function askAuthProblems() {
  try {
    onAuthChanged((await call('auth_problems')) || []);
  } catch (e) {
    /* the last answer stays */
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
    return;
  }
  toldWaiting.delete(p.id);
  // A mail the outbox still sends by itself (a new password, the server again) is told by
  // its card and the login banner: no red notice says that it failed.
  await refreshOutbox();
  const row = S.outbox.find((r) => r.id === p.id);
  if (p.kind === 'auth' || (row && SENDS_BY_ITSELF.includes(row.status))) return;
  toast(sendFailedText(p.message), { kind: 'error', ms: 12000 });
}

/* The outbox rows that are still on their way without the user. */
const SENDS_BY_ITSELF = ['password', 'waiting', 'queued', 'sending', 'delivering'];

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

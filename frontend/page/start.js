// The start: the first view chosen, the back end's listeners set, the first calls made.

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
  $('#sidebar').addEventListener('wheel', sidebarWheel, { passive: false });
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
  // Where the focus came from into the toasts; their band's width or height changed.
  $('#toasts').addEventListener('focusin', noteFocusIntoToasts);
  new ResizeObserver(() => askFitToasts()).observe($('#toasts'));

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

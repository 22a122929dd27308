// The main pane's view, the window's unread badge, and updates: the check at every start
// and the word on an update just installed.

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

/* The lowest point of the main pane the send buttons do not lie over. */
function paneClearBottom(pane) {
  const bar = $('.compose-actions', pane);
  return bar ? bar.getBoundingClientRect().top : pane.getBoundingClientRect().bottom;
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

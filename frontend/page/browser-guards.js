// Browser behaviours the page blocks (a reload, a navigation, the context menu, zoom, the
// mouse's side buttons): each would throw away a half-written mail.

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

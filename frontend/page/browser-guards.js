// Browser behaviours the page blocks (a reload, a navigation, the context menu, zoom, the
// mouse's side buttons): each would throw away a half-written mail. And stray clicks: a
// control that came under a resting pointer takes no click until the double-click time has
// passed and the pointer is pressed anew.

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
  guardStrayClicks();
}

/* ====================================================================================
 * Stray clicks. A control that came under the pointer without the pointer moving onto it
 * (drawn there, or moved there when something above it went) takes no click until the
 * system's double-click time has passed and the pointer is pressed anew: the second click of
 * a double-click never reaches what the first one brought (the compose view after "Ångra",
 * the folders after a card went, a notice).
 * ==================================================================================== */

/* The shortest double-click time the page counts with; the window tells the system's own
   when it is longer. */
const DOUBLE_CLICK_FLOOR_MS = 500;

function doubleClickMs() {
  const told = window.ormelShell ? Number(window.ormelShell.doubleClickMs) : NaN;
  return Math.max(DOUBLE_CLICK_FLOOR_MS, Number.isFinite(told) ? told : 0);
}

/* What lies under the pointer: where it is (x, y; before its last move: px, py), the control
   there (and how it looked, so that one drawn anew as it was counts as the same), and since
   when: 0 when the pointer moved onto it, else the time it came under the resting pointer. */
const pointerAt = { x: null, y: null, px: null, py: null, control: null, look: '', box: '', since: 0, blocked: false, pressed: null };

const CONTROL_SELECTOR = 'button, a[href], input, select, textarea, label, summary, [role="button"], [role="option"], [role="link"], [tabindex], [contenteditable="true"]';

/* The mail's own text and links are no control of the page's: a link that came under the
   pointer opens nothing unasked that the link check would ask of, and loses nothing. */
function controlOf(node) {
  const el = node && node.nodeType === 1 ? node : node && node.parentElement;
  if (!el || !el.closest || el.closest('.mail-body')) return null;
  return el.closest(CONTROL_SELECTOR);
}

function controlLook(el) {
  return el ? el.tagName + '|' + el.id + '|' + el.textContent.trim().slice(0, 120) : '';
}

function controlBox(el) {
  if (!el) return '';
  const r = el.getBoundingClientRect();
  return [r.left, r.top, r.width, r.height].map(Math.round).join(',');
}

/* The same control: the same element (whatever it says now: a button that changes its words
   where it is was there all along), or one drawn anew where it was, as it was. */
function sameControl(el) {
  if (el === pointerAt.control) return true;
  return controlLook(el) === pointerAt.look && controlBox(el) === pointerAt.box;
}

function noteControl(el, since) {
  pointerAt.control = el;
  pointerAt.look = controlLook(el);
  pointerAt.box = controlBox(el);
  pointerAt.since = since;
}

function inside(el, x, y) {
  if (!el || x === null) return false;
  const r = el.getBoundingClientRect();
  return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

/* Whether the pointer came onto `el` by moving: where it was before its last move lies
   outside it. One that came under the resting pointer (or a hand moved a little) is not. */
function pointerCameOnto(el) {
  return !inside(el, pointerAt.px, pointerAt.py);
}

/* The control under the pointer is taken anew: one the pointer moved onto counts at once, one
   that lies where the pointer was counts from now. */
function takeControl(el, moved) {
  if (sameControl(el)) return;
  // The control the last press was taken by, back where the pointer rests (a dialog it opened
  // closed again), was there when the click began.
  const known = el && el === pointerAt.pressed;
  noteControl(el, known || (moved && el && !inside(el, pointerAt.px, pointerAt.py)) ? 0 : Date.now());
}

function onGuardMove(e) {
  if (e.clientX === pointerAt.x && e.clientY === pointerAt.y) return;
  pointerAt.px = pointerAt.x;
  pointerAt.py = pointerAt.y;
  pointerAt.x = e.clientX;
  pointerAt.y = e.clientY;
  takeControl(controlOf(e.target), true);
}

/* The page changed under a resting pointer: what lies there now, once a frame. */
let guardLookAsked = false;

function onGuardChange() {
  if (guardLookAsked || pointerAt.x === null) return;
  guardLookAsked = true;
  requestAnimationFrame(() => {
    guardLookAsked = false;
    takeControl(controlOf(document.elementFromPoint(pointerAt.x, pointerAt.y)), false);
  });
}

function onGuardDown(e) {
  pointerAt.blocked = false;
  if (e.pointerType === 'touch' || pointerAt.x === null) return;
  if (e.clientX !== pointerAt.x || e.clientY !== pointerAt.y) onGuardMove(e);
  // A change not seen yet (in this very frame) counts from now.
  takeControl(controlOf(e.target), false);
  if (pointerAt.control && Date.now() - pointerAt.since < doubleClickMs()) {
    pointerAt.blocked = true;
    e.preventDefault();
    e.stopImmediatePropagation();
    return;
  }
  pointerAt.pressed = pointerAt.control;
}

/* The events of a press not taken go nowhere; a click from the keyboard (detail 0) is never
   one of them. */
function onGuardPressEvent(e) {
  if (!pointerAt.blocked) return;
  if (e.type === 'click' && e.detail === 0) return;
  e.preventDefault();
  e.stopImmediatePropagation();
}

/* The pointer left the window: where it comes back, it came by moving. */
function onGuardOut(e) {
  if (e.relatedTarget) return;
  pointerAt.x = null;
  pointerAt.y = null;
}

function guardStrayClicks() {
  window.addEventListener('pointermove', onGuardMove, true);
  window.addEventListener('pointerout', onGuardOut, true);
  window.addEventListener('pointerdown', onGuardDown, true);
  for (const type of ['mousedown', 'mouseup', 'click', 'dblclick', 'auxclick']) window.addEventListener(type, onGuardPressEvent, true);
  new MutationObserver(onGuardChange).observe(document.body, { childList: true, subtree: true, attributes: true, characterData: true });
}

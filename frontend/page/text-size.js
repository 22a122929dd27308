// The page's own saved settings (its storage) and the user's text size: its steps and the
// columns it fits.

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
  // A toast's lines follow the text size.
  askFitToasts();
}

function changeFont(step) {
  const index = Math.min(FONT_STEPS.length - 1, Math.max(0, fontIndex() + step));
  storageSet(FONT_KEY, String(index));
  applyFont();
}

// Notices at the foot of the window (toasts): their queue, their undo buttons and the holds
// that keep a send or a move from going while the user is at "Ångra".

/* ====================================================================================
 * Toasts
 * ==================================================================================== */

let toastSeq = 0;

/* The toasts stand in a band of their own under the list and the mail (style.css): coming and
   going they move nothing but toasts. The newest comes on top, so a toast that comes moves none
   that are shown; one that leaves lets those above it down, but not while a held toast or the
   one with the pointer stands above it (its room stays empty, vacate). A toast's time stands still while it
   has the focus or the pointer, an undo's on the back end with it (`hold`); one that goes with
   the focus gives it back to where it came from (giveFocusBack). Besides kind, ms, undo, keep,
   progress and spinner, the options take `hold`(seconds), which asks the back end to keep the
   undo's time that long from now, and `done`(handle), called instead of closing when the time
   has run out (a time that runs on after "×"). */
function toast(text, opts) {
  const o = Object.assign({}, opts);
  const area = $('#toasts');
  watchToastWindow();
  // One voice for one cause: the same plain notice while it is shown is not said again; its
  // time starts anew.
  if (!o.undo && !o.done && !o.hold && !o.spinner && o.ms !== 0) {
    const same = toastsShown(area).find((t) => t.toastHandle && t.toastHandle.plain && !t.toastHandle.closed &&
      t.toastHandle.kind === (o.kind || 'info') && t.querySelector(':scope > .text').textContent === String(text));
    if (same) {
      same.toastHandle.again(o.ms === undefined ? TOAST_MS : o.ms);
      return same.toastHandle;
    }
  }
  makeRoomForOne(area);

  const textEl = h('span', { class: 'text' }, text);
  const el = h('div', { class: 'toast ' + (o.kind || 'info'), role: 'status', 'data-seq': ++toastSeq });
  let time = null;
  // While the time stands still, the back end's time of an undo is held, and asked again.
  let holding = null;
  const release = () => {
    if (!holding) return;
    clearInterval(holding);
    holding = null;
    heldChanged();
    if (o.hold && time) o.hold(Math.ceil(time.left() / 1000) + 1);
  };
  const stopTime = (letRun) => {
    if (letRun) release();
    if (holding) {
      clearInterval(holding);
      heldChanged();
    }
    holding = null;
    if (time) time.stop();
    time = null;
  };
  // The time stands still while the user is at the toast, and runs on when the user is not.
  const standOrGo = () => {
    if (!time) return;
    const still = !handle.closed && el.isConnected && (o.hold ? userAtUndo(el) : userAt(el));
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
      heldChanged();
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
    kind: o.kind || 'info',
    plain: !o.undo && !o.done && !o.hold && !o.spinner && o.ms !== 0,
    // Said again while shown: the time starts anew (never shorter than what is left).
    again(ms) {
      if (!time || handle.closed || time.left() >= ms) return;
      stopTime(false);
      startTime(ms);
    },
    // The back end's time of its undo stands still: the user is at "Ångra".
    held: () => holding !== null,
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
      // Pushed out by newer ones meanwhile: what became of it is news, and it comes back as
      // the newest.
      const back = !el.isConnected && !handle.closed;
      if (back) {
        el.style.removeProperty('min-height');
        makeRoomForOne(area);
        el.dataset.seq = ++toastSeq;
        area.insertBefore(el, area.firstChild);
      }
      // Below a toast that must stay where it is it may not grow smaller.
      if (!back && el.isConnected && mustStay(el)) el.style.minHeight = el.offsetHeight + 'px';
      textEl.textContent = newText;
      const held = el.classList.contains('held');
      const keep = ['pointed', 'focused'].filter((c) => el.classList.contains(c));
      el.className = ['toast', u.kind || 'info', ...keep].join(' ');
      handle.kind = u.kind || 'info';
      handle.plain = false;
      for (const part of el.querySelectorAll(':scope > .undo, :scope > .progress, :scope > .spinner, :scope > .more')) part.remove();
      if (u.spinner) el.insertBefore(spinner(), el.firstChild);
      stopTime(true);
      o.done = null;
      o.hold = null;
      if (u.ms !== 0) startTime(u.ms === undefined ? TOAST_MS : u.ms);
      if (held) letGo(el);
      if (el.isConnected) foldToast(el);
      // One that came back is fitted at once, as a new one is.
      if (back) fitToasts();
      else askFitToasts();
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
  watchPointer(el, standOrGo);
  el.addEventListener('pointerleave', () => tidyToastRooms());
  // The window left or came back: a focus in a window in the background holds nothing.
  el.addEventListener('toast-recheck', standOrGo);
  // Taken off the strip (by newer ones, say), the user is no longer at it.
  el.addEventListener('toast-gone', () => {
    el.classList.remove('pointed', 'focused');
    standOrGo();
  });

  el.toastHandle = handle;
  if (o.spinner) el.appendChild(spinner());
  el.appendChild(textEl);
  const ms = o.ms === undefined ? TOAST_MS : o.ms;
  if (o.undo) {
    const undoBtn = h('button', { class: 'btn undo', type: 'button' }, 'Ångra');
    undoBtn.addEventListener('focus', standOrGo);
    undoBtn.addEventListener('blur', standOrGo);
    watchPointer(undoBtn, standOrGo);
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
  // Fitted at once (folded, the others making room): where it is first drawn is where it
  // stays, not somewhere else for a frame.
  fitToasts();
  return handle;
}

/* Room for one more toast: the oldest leaves, but never one kept for its whole undo window
   (the send toast), nor one the user is at. */
function makeRoomForOne(area) {
  for (let shown = toastsShown(area); shown.length >= TOASTS_MAX; shown = toastsShown(area)) {
    const byAge = shown.sort((a, b) => a.dataset.seq - b.dataset.seq);
    vacate(byAge.find((t) => !t.classList.contains('kept') && !userAt(t)) || byAge[0]);
  }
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

/* A toast after an action done from the keyboard whose control went with it (a mail sent by
   Enter): the focus goes to the toast itself, so that a screen reader reads it and the next
   Tab reaches its "Ångra". The toast's own focus holds nothing on the back end: only "Ångra"
   with the focus does. */
function takeFocusTo(t) {
  if (!t || !t.el.isConnected) return;
  const active = document.activeElement;
  if (active && active !== document.body && active.isConnected && !active.closest('[hidden], [inert]')) return;
  t.el.tabIndex = -1;
  t.el.focus({ preventScroll: true });
}

/* Whether the user is at a toast: it has the pointer, or the focus in the window the user is
   at (a window in the background holds nothing). */
function userAt(el) {
  return el.classList.contains('pointed') || (el.classList.contains('focused') && document.hasFocus());
}

/* Whether the user is at a toast's "Ångra": the pointer came onto the button after the toast
   was there, or the button has the focus in the window the user is at. What holds a mail or
   a move on the back end is this, not a hand resting where the toast came. */
function userAtUndo(el) {
  const undo = $(':scope > .undo', el);
  if (!undo || undo.disabled) return false;
  return undo.classList.contains('pointed') || (document.activeElement === undo && document.hasFocus());
}

/* The pointer on an element counts ("pointed") only when it came onto it: one that came under
   the resting pointer, or under a hand that moved a little, does not, until the pointer has
   left it and come back. */
function watchPointer(target, changed) {
  const onto = (e) => {
    if (target.classList.contains('pointed') || target.dataset.rested) return;
    if (e.type === 'pointermove' && !pointerCameOnto(target)) {
      target.dataset.rested = '1';
      return;
    }
    target.classList.add('pointed');
    changed();
  };
  target.addEventListener('pointermove', onto);
  target.addEventListener('pointerdown', onto);
  target.addEventListener('pointerleave', () => {
    delete target.dataset.rested;
    if (!target.classList.contains('pointed')) return;
    target.classList.remove('pointed');
    changed();
  });
}

/* The window went into the background or came back: every toast asks again whether the user
   is at it. */
let toastWindowWatched = false;

function watchToastWindow() {
  if (toastWindowWatched) return;
  toastWindowWatched = true;
  const recheck = () => {
    for (const t of document.querySelectorAll('#toasts .toast')) t.dispatchEvent(new Event('toast-recheck'));
  };
  window.addEventListener('blur', recheck);
  window.addEventListener('focus', recheck);
  document.addEventListener('visibilitychange', recheck);
}

/* A mail's hold began or ended: the outbox card says whether it waits for the user. */
function heldChanged() {
  requestAnimationFrame(() => renderOutbox());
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

/* A toast's text longer than two lines shows its first two, and the rest behind "Läs mer":
   so a toast fits the band's room for one (style.css: --toast-slot). */
const TOAST_FOLD_LINES = 2;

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
  leaveRoom(area);
}

/* The window's width and the text size a toast's fold was measured for. */
function foldKey() {
  return innerWidth + 'x' + innerHeight + '@' + fontIndex();
}

function foldToast(t) {
  t.dataset.fold = foldKey();
  if (t.classList.contains('open')) return;
  t.classList.remove('folded');
  const text = $(':scope > .text', t);
  const fold = text.offsetHeight > TOAST_FOLD_LINES * parseFloat(getComputedStyle(text).lineHeight) + 1;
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

/* The toasts keep to their band: where they would reach above it, older ones leave (never the
   newest, nor one whose "Ångra" can be pressed, nor one the user is at). */
function leaveRoom(area) {
  const over = () => {
    const shown = toastsShown(area);
    if (!shown.length) return false;
    const top = Math.min(...shown.map((t) => t.getBoundingClientRect().top));
    return top < area.getBoundingClientRect().top + parseFloat(getComputedStyle(area).paddingTop) - 1;
  };
  while (over()) {
    const byAge = toastsShown(area).sort((a, b) => a.dataset.seq - b.dataset.seq);
    const older = byAge.slice(0, -1).filter((t) => !t.classList.contains('held') && !userAt(t));
    if (!older.length) return;
    vacate(older[0], true);
  }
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

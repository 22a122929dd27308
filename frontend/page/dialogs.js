// Dialogs (one at a time, the page behind them inert) and the pop-up menus: a person's
// (write to, copy the address) and the toolbar's.

/* Dialogs: one at a time, the element with the id "modal" at the end of the page. While one
   is open the page behind it is inert, Tab and Shift+Tab go round its own controls, Escape
   closes it, and closing gives the focus back to what had it when the dialog opened. */
let modalKeys = null;
let modalOpener = null;

/* The element that has the focus, also inside a shadow root (a link in the mail body). */
function deepActiveElement() {
  let el = document.activeElement;
  while (el && el.shadowRoot && el.shadowRoot.activeElement) el = el.shadowRoot.activeElement;
  return el;
}

function modalStops(box) {
  return Array.from(box.querySelectorAll('button, input, select, textarea, a[href], [tabindex]'))
    .filter((el) => !el.disabled && el.tabIndex >= 0 && el.getClientRects().length > 0);
}

function openModal(attrs, ...children) {
  closeModal();
  modalOpener = deepActiveElement();
  const box = h('div', Object.assign({ class: 'modal', 'aria-modal': 'true' }, attrs), ...children);
  const backdrop = h('div', { id: 'modal', class: 'modal-backdrop' }, box);
  backdrop.addEventListener('mousedown', (e) => {
    if (e.target === backdrop) closeModal();
  });
  modalKeys = (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      closeModal();
    } else if (e.key === 'Tab') {
      e.preventDefault();
      const stops = modalStops(box);
      if (!stops.length) return;
      const at = stops.indexOf(document.activeElement);
      const step = e.shiftKey ? -1 : 1;
      const to = at < 0 ? (e.shiftKey ? stops.length - 1 : 0) : (at + step + stops.length) % stops.length;
      stops[to].focus();
    }
  };
  document.addEventListener('keydown', modalKeys, true);
  $('#app').inert = true;
  document.body.appendChild(backdrop);
  return box;
}

function closeModal() {
  const el = document.getElementById('modal');
  if (el) el.remove();
  if (modalKeys) document.removeEventListener('keydown', modalKeys, true);
  modalKeys = null;
  const app = $('#app');
  if (app) app.inert = false;
  const opener = modalOpener;
  modalOpener = null;
  // Back to what opened it, unless the dialog's choice has replaced it or moved the focus on.
  if (el && opener && opener.isConnected && (!document.activeElement || document.activeElement === document.body)) {
    opener.focus({ preventScroll: true });
  }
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
  const opener = deepActiveElement();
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
      closePopMenu(true);
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      e.stopPropagation();
      const step = e.key === 'ArrowDown' ? 1 : -1;
      buttons[(at + step + buttons.length) % buttons.length].focus();
    } else if (e.key === 'Tab') {
      // Tab goes on from what opened the menu.
      closePopMenu(true);
    }
  };
  const onPress = (e) => { if (outside(e)) closePopMenu(); };
  const onScroll = (e) => { if (outside(e)) closePopMenu(); };
  const onClose = () => closePopMenu();
  popWatch = { menu, opener, onKey, onPress, onScroll, onClose };
  document.addEventListener('keydown', onKey, true);
  window.addEventListener('mousedown', onPress, true);
  window.addEventListener('scroll', onScroll, true);
  window.addEventListener('resize', onClose);
  window.addEventListener('blur', onClose);
  const first = menu.querySelector('.item');
  if (first) first.focus();
}

/* Closed by a key, the menu gives the focus back to what opened it. */
function closePopMenu(refocus) {
  if (!popWatch) return;
  const w = popWatch;
  popWatch = null;
  const had = w.menu.contains(document.activeElement);
  w.menu.remove();
  if (refocus && had && w.opener && w.opener !== document.body && w.opener.isConnected) w.opener.focus({ preventScroll: true });
  document.removeEventListener('keydown', w.onKey, true);
  window.removeEventListener('mousedown', w.onPress, true);
  window.removeEventListener('scroll', w.onScroll, true);
  window.removeEventListener('resize', w.onClose);
  window.removeEventListener('blur', w.onClose);
}

// The sidebar (accounts, folders, the outbox's cards) and the message list with search.

/* ====================================================================================
 * Sidebar and message list
 *
 * What the start sequence and the events need to show an account's folders, inbox and
 * outbox. Searching and fetching older mail are further down, still empty.
 * ==================================================================================== */

function renderSidebar() {
  // A redraw leaves the column where the user scrolled it, and the focus on the same button.
  const side = $('#sidebar');
  const focused = document.activeElement;
  const focusKey = focused && side.contains(focused) && focused.dataset ? focused.dataset.key : undefined;
  keepSidebarScroll(drawSidebar);
  if (focusKey !== undefined && !side.contains(document.activeElement)) {
    const again = Array.from(side.querySelectorAll('[data-key]')).find((b) => b.dataset.key === focusKey);
    if (again) again.focus({ preventScroll: true });
  }
}

function drawSidebar() {
  const compose = $('#btn-compose');
  compose.replaceChildren(iconEl('pen'), h('span', null, 'Skriv nytt mejl'));
  compose.disabled = S.accounts.length === 0;
  // Without an account the button says, under it, why it cannot be used.
  $('#compose-why').hidden = !compose.disabled;
  if (compose.disabled) compose.setAttribute('aria-describedby', 'compose-why');
  else compose.removeAttribute('aria-describedby');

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
        'data-key': 'account:' + a.id,
      },
      h('span', { class: 'dot', style: 'background:' + cssColor(a.color) }),
      h('span', { class: 'acc-text' }, h('span', { class: 'acc-name' }, a.name), h('span', { class: 'acc-email' }, a.email)),
      S.authProblems.has(a.id) ? h('span', { class: 'acc-warn', title: 'Inloggningen fungerar inte' }, '!') : null,
      count ? h('span', { class: 'badge' }, count) : null));
    }
  }

  const folders = $('#folders');
  folders.replaceChildren();
  $('#sidebar .sidebar-scroll').classList.toggle('with-folders', !!S.account);
  if (S.account) {
    const folderButton = (key, label, iconName) => {
      const count = key === 'inbox' || isUserFolder(key) ? S.folderCounts[key] || 0 : 0;
      // Read out as "Inkorg, 3 olästa": the count is not run into the name.
      return h('button', {
        class: 'folder' + (key === S.folder && S.mode !== 'settings' ? ' active' : ''),
        type: 'button',
        'aria-label': count ? label + ', ' + count + ' olästa' : label,
        onclick: () => selectFolder(key),
        'data-key': 'folder:' + key,
      }, iconEl(iconName), h('span', { class: 'label' }, label),
      count ? h('span', { class: 'badge', 'aria-hidden': 'true' }, count) : null);
    };
    for (const f of FOLDERS) folders.appendChild(folderButton(f.id, f.label, f.icon));
    if (S.userFolders.length) {
      folders.appendChild(h('div', { class: 'folders-heading' }, 'Mina mappar'));
      for (const f of S.userFolders) folders.appendChild(folderButton(f.key, f.label, 'folder'));
    }
  }
  renderOutbox();
}

/* The sidebar's scrolling parts keep their place while their rows are drawn again (emptied,
   a part would scroll back to its top). */
const sidebarPlaces = new WeakMap();

function keepSidebarScroll(draw) {
  const parts = [$('#sidebar'), $('#sidebar .sidebar-scroll'), $('#outbox')];
  /* A place an earlier redraw could not keep (the part was shorter for a moment, as while a
     waiting mail is being sent) is still the one to go back to, unless the user scrolled since. */
  const wanted = parts.map((el) => {
    const kept = sidebarPlaces.get(el);
    return kept && kept.got === el.scrollTop ? kept.wanted : el.scrollTop;
  });
  draw();
  fitSidebar();
  parts.forEach((el, i) => {
    el.scrollTop = wanted[i];
    sidebarPlaces.set(el, { wanted: wanted[i], got: el.scrollTop });
  });
  // Without cards the column needs no place of its own: a place kept from while a card took
  // room would leave "Inkorg" under "Skriv nytt mejl".
  const side = parts[0];
  const inbox = $('#folders .folder');
  if (!$('#outbox').firstElementChild && inbox && side.scrollTop > 0) {
    const hidden = $('.sidebar-top').getBoundingClientRect().bottom - inbox.getBoundingClientRect().top;
    if (hidden > 0) {
      side.scrollTop -= hidden;
      sidebarPlaces.set(side, { wanted: side.scrollTop, got: side.scrollTop });
    }
  }
}

/* A button that gets the focus in the sidebar is brought wholly into sight in the part that
   scrolls (after the engine's own scroll, which may leave it at an edge); one of an outbox
   card with the card's whole choice. */
function keepSidebarFocusInSight(e) {
  const el = e.target;
  if (!el || el.closest('.sidebar-bottom')) return;
  requestAnimationFrame(() => {
    if (document.activeElement !== el) return;
    const card = el.closest('.outbox-item');
    if (card) bringIntoSidebarSight(card);
    bringIntoSidebarSight(el);
  });
}

/* Scrolls the part of the sidebar that holds `el` (the folders or the outbox) so that `el`
   shows whole, its top first when it is taller than the room; then the column, where it
   scrolls too, so that it shows between "Skriv nytt mejl" and the foot block. An outbox card
   that cannot show whole shows its title and choices, or at least its choices whole. */
function bringIntoSidebarSight(el) {
  const part = el.closest('.sidebar-scroll, #outbox');
  const choices = el.classList.contains('outbox-item') ? el.querySelector(':scope > .row') : null;
  const into = (scroller, top, bottom) => {
    const box = el.getBoundingClientRect();
    let from = box.top;
    let to = box.bottom;
    if (choices && to - from > bottom - top) {
      to = choices.getBoundingClientRect().bottom + parseFloat(getComputedStyle(el).paddingBottom);
      if (to - from > bottom - top) from = to - (bottom - top);
    }
    if (to > bottom) scroller.scrollTop += Math.min(to - bottom, from - top);
    else if (from < top) scroller.scrollTop -= top - from;
  };
  if (part) {
    const r = part.getBoundingClientRect();
    into(part, r.top + 4, r.bottom - 4);
  }
  into($('#sidebar'), $('.sidebar-top').getBoundingClientRect().bottom + 4, $('.sidebar-bottom').getBoundingClientRect().top - 4);
}

/* While the outbox shows cards, the folders' part keeps the room for all the standard folders
   where the column has it; where it has not, the first card's title and choices come first,
   and the folders keep the rest (at least the account's line and "Inkorg"; never more than
   about half the column, for many accounts). The cards take the rest and scroll in it; the
   wheel scrolls both parts as one column (sidebarWheel). */
const FOLDERS_SHARE = 0.45;

function fitSidebar() {
  const side = $('#sidebar');
  const part = $('#sidebar .sidebar-scroll');
  const box = $('#outbox');
  const folders = Array.from(document.querySelectorAll('#folders .folder'));
  // The style sheet's rows are read with the room given back for a moment: the folders keep
  // their place.
  const place = part.scrollTop;
  part.style.minHeight = '';
  const first = box.firstElementChild;
  if (first && folders.length) {
    const top = part.getBoundingClientRect().top - part.scrollTop;
    const pad = parseFloat(getComputedStyle(part).paddingBottom);
    const upTo = (el) => el.getBoundingClientRect().bottom - top + pad;
    const inbox = upTo(folders[0]);
    const standard = upTo(folders[Math.min(FOLDERS.length, folders.length) - 1]);
    // The room of the first card's title and choices, and what stands around the two parts.
    const choices = first.querySelector(':scope > .row') || first;
    const card = choices.getBoundingClientRect().bottom - first.getBoundingClientRect().top + parseFloat(getComputedStyle(first).paddingBottom) + 2;
    const around = side.clientHeight - part.offsetHeight - box.offsetHeight;
    const free = side.clientHeight - around - card - 8;
    const rows = lowWindow() ? 0 : parseFloat(getComputedStyle(part).minHeight) || 0;
    const want = Math.max(inbox, Math.min(standard, free), rows);
    part.style.minHeight = Math.ceil(Math.min(want, Math.max(inbox, side.clientHeight * FOLDERS_SHARE, Math.min(standard, free)))) + 'px';
  }
  part.scrollTop = place;
}

/* The wheel over the column moves its two parts as one list: down, the folders to their end
   and then the cards; up, the cards to their top and then the folders. A card never stands
   between the pointer and the folders (the wheel over it reaches them too). */
function sidebarWheel(e) {
  if (e.ctrlKey || !e.deltaY || e.target.closest('.sidebar-top, .sidebar-bottom')) return;
  const parts = [$('#sidebar .sidebar-scroll'), $('#outbox')].filter((el) => el.scrollHeight > el.clientHeight + 1);
  if (!parts.length) return;
  const px = e.deltaMode === 1 ? e.deltaY * 16 : e.deltaMode === 2 ? e.deltaY * innerHeight : e.deltaY;
  const order = px > 0 ? parts : parts.slice().reverse();
  let left = px;
  for (const el of order) {
    const room = px > 0 ? el.scrollHeight - el.clientHeight - el.scrollTop : -el.scrollTop;
    const step = px > 0 ? Math.min(left, room) : Math.max(left, room);
    if (Math.abs(step) >= 1) {
      el.scrollTop += step;
      left -= step;
    }
    if (Math.abs(left) < 1) break;
  }
  if (Math.abs(left) < Math.abs(px)) e.preventDefault();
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

/* Drawn again only when what it shows changed, so that a button keeps the focus. */
const drawnOutbox = new WeakMap();
/* Rows the user must know of (a mail that waits, or waits for the user), brought into sight
   once each: with large text in a small window the column may have to scroll to them. */
const OUTBOX_ASKS = ['error', 'password', 'unsure', 'unfiled', 'waiting', 'editing'];
const revealedOutbox = new Set();

function renderOutbox() {
  const box = $('#outbox');
  /* Every row, whatever its due time: a clock put back would hide a queued one for as long. A
     row taken back with "Ändra" is shown only when the page no longer holds its mail (after a
     restart whose copy was lost). */
  const edited = editedHere();
  const shown = S.outbox.filter((item) => !(item.status === 'editing' && edited.has(item.id)));
  const kept = unsavedShown();
  const held = heldSends();
  const thrown = discardedShown();
  const key = JSON.stringify([offlineText('rowTitle'), shown, kept.map((m) => [m.text, m.why, m.message]), held, thrown]);
  if (drawnOutbox.get(box) === key) return;
  drawnOutbox.set(box, key);
  keepSidebarScroll(() => drawOutbox(box, shown, kept, held, thrown));
}

/* The outbox ids whose undo window the user holds at "Ångra". */
function heldSends() {
  return Array.from(S.sendToasts).filter(([, t]) => t.held && t.held()).map(([id]) => id);
}

/* "Byt lösenord" of a card: the account's password field in the settings. */
function passwordButton(accountId) {
  return btn('Byt lösenord', 'key', () => openSettings(accountId), 'small primary');
}

/* The cards the user must know of are brought into sight once each (the list of them may
   have to scroll): of those new in one drawing, the first that asks the user to choose, else
   the first. */
function revealNew(cards) {
  for (const [key, el] of cards) el.dataset.ask = key;
  const fresh = cards.filter(([key]) => !revealedOutbox.has(key));
  for (const [key] of fresh) revealedOutbox.add(key);
  if (!fresh.length) return;
  const key = (fresh.find(([, el]) => el.querySelector(':scope > .row')) || fresh[0])[0];
  // The card as drawn then: the outbox may be drawn anew before the frame.
  requestAnimationFrame(() => {
    const card = Array.from($('#outbox').children).find((el) => el.dataset.ask === key);
    if (card) bringIntoSidebarSight(card);
  });
}

function drawOutbox(box, shown, kept, held, thrown) {
  box.replaceChildren();
  const asks = [];
  for (const item of shown) {
    const subject = item.subject ? '”' + item.subject + '”' : 'ett mejl';
    if (item.status === 'error') {
      const retry = h('button', { class: 'btn small', type: 'button' }, 'Försök igen');
      retry.addEventListener('click', () => busy(retry, 'Försöker…', () => call('retry_send', { id: item.id }).catch(() => {})));
      box.appendChild(h('div', { class: 'outbox-item error' },
        h('div', null, h('strong', null, 'Kunde inte skickas: '), subject),
        h('div', { class: 'row' }, retry, btn('Ändra', null, () => editQueued(item), 'small')),
        h('div', null, item.error)));
    } else if (item.status === 'password') {
      /* What the user will want here is the new password: that choice comes first. */
      box.appendChild(h('div', { class: 'outbox-item error' },
        h('div', null, h('strong', null, 'Väntar på nytt lösenord: '), subject),
        h('div', { class: 'row' }, passwordButton(item.account), btn('Ändra', null, () => editQueued(item), 'small')),
        h('div', null, 'Skickas automatiskt när lösenordet har bytts.')));
    } else if (item.status === 'waiting') {
      box.appendChild(h('div', { class: 'outbox-item' },
        h('div', null, h('strong', null, offlineText('rowTitle')), subject),
        h('div', { class: 'row' }, btn('Ändra', null, () => editQueued(item), 'small')),
        h('div', null, offlineText('rowText'))));
    } else if (item.status === 'editing') {
      /* Taken back with "Ändra" and not stored since: never sent by itself. */
      const send = h('button', { class: 'btn small', type: 'button' }, 'Skicka');
      send.addEventListener('click', () => busy(send, 'Skickar…', () => call('retry_send', { id: item.id }).catch(() => {})));
      box.appendChild(h('div', { class: 'outbox-item' },
        h('div', null, h('strong', null, 'Ändras: '), subject),
        h('div', { class: 'row' }, btn('Ändra', null, () => editQueued(item), 'small'), send),
        h('div', null, 'Mejlet skickas inte förrän du väljer Skicka.')));
    } else if (item.status === 'unsure') {
      /* The server may have it: only the user sends it again, or settles it as arrived. Each
         choice says what it does, and a word says when it is done. */
      const again = h('button', { class: 'btn small', type: 'button' }, 'Skicka igen ändå');
      again.addEventListener('click', () => busy(again, 'Skickar…', () => call('retry_send', { id: item.id })
        .then(() => toast('Mejlet skickas igen.', { ms: 5000 }), () => {})));
      const arrived = h('button', { class: 'btn small', type: 'button' }, 'Räkna som skickat');
      arrived.addEventListener('click', () => busy(arrived, 'Sparar…', () => call('mark_sent', { id: item.id })
        .then(() => toast('Klart: mejlet räknas som skickat och sparas i Skickat.', { ms: 6000 }), () => {})));
      /* The choices before the reason, so that they come into sight with the title. */
      box.appendChild(h('div', { class: 'outbox-item unsure' },
        h('div', null, h('strong', null, 'Oklart om det kom fram: '), subject),
        h('div', { class: 'row' }, again, arrived),
        h('div', null, item.error)));
    } else if (item.status === 'unfiled') {
      /* Delivered; said until the user has read it. */
      const read = h('button', { class: 'btn small', type: 'button' }, 'OK');
      read.addEventListener('click', () => busy(read, 'OK', () => call('mark_sent', { id: item.id }).catch(() => {})));
      box.appendChild(h('div', { class: 'outbox-item unfiled' },
        h('div', null, h('strong', null, 'Utan kopia i Skickat: '), subject),
        h('div', { class: 'row' }, read),
        h('div', null, item.error)));
    } else if (held.includes(item.id)) {
      /* Its "Ångra" is where the user is: it waits for the user, and is not on its way. */
      /* As short as the row of a mail on its way, which it takes the place of. */
      box.appendChild(h('div', { class: 'outbox-item held' },
        h('div', { class: 'sending' }, h('span', null, 'Väntar på dig vid Ångra: ' + subject))));
    } else {
      box.appendChild(h('div', { class: 'outbox-item' },
        h('div', { class: 'sending' }, spinner(), h('span', null, 'Skickar ' + subject + '…'))));
    }
    if (OUTBOX_ASKS.includes(item.status)) asks.push([item.id + ':' + item.status, box.lastElementChild]);
  }
  for (const mail of kept) {
    box.appendChild(unsavedCard(mail));
    asks.push(['unsaved:' + mail.why + ':' + mail.text, box.lastElementChild]);
  }
  for (const mail of thrown) {
    box.appendChild(discardedCard(mail));
    asks.push(['discarded:' + mail.text, box.lastElementChild]);
  }
  revealNew(asks);
}

/* A mail thrown away with "Släng" that was never saved: here until taken back or removed. */
function discardedCard(mail) {
  const subject = mail.subject ? '”' + mail.subject + '”' : 'ett mejl';
  return h('div', { class: 'outbox-item discarded' },
    h('div', null, h('strong', null, 'Slängt: '), subject),
    h('div', { class: 'row' },
      btn('Ta tillbaka', null, () => takeBackDiscarded(mail.text), 'small'),
      btn('Ta bort för gott', null, () => forgetDiscarded(mail.text), 'small')),
    h('div', null, 'Finns bara kvar här på datorn.'));
}

/* A mail the user closed whose draft the server did not take: it stays here, with what will
   become of it, until it is in Utkast or the user opens it again. It is never sent by itself. */
function unsavedCard(mail) {
  const subject = mail.subject ? '”' + mail.subject + '”' : 'ett mejl';
  const open = btn('Öppna', null, () => openUnsaved(mail.text), 'small');
  let choices;
  let why;
  if (mail.why === 'password') {
    choices = [passwordButton(mail.account), open];
    why = 'Mejlet kunde inte sparas bland Utkast. Det sparas där när lösenordet har bytts. Det skickas inte av sig självt.';
  } else if (mail.why === 'offline') {
    choices = [open];
    why = 'Mejlet kunde inte sparas bland Utkast. Det sparas där när servern går att nå igen. Det skickas inte av sig självt.';
  } else {
    const again = h('button', { class: 'btn small', type: 'button' }, 'Försök igen');
    again.addEventListener('click', () => busy(again, 'Sparar…', () => saveUnsaved(mail.text, true)));
    choices = [open, again];
    why = mail.message || 'Mejlet kunde inte sparas bland Utkast. Det skickas inte av sig självt.';
  }
  return h('div', { class: 'outbox-item unsaved' },
    h('div', null, h('strong', null, 'Sparat på datorn: '), subject),
    h('div', { class: 'row' }, ...choices),
    h('div', null, why));
}

async function refreshOutbox() {
  try {
    S.outbox = (await call('outbox_list')) || [];
  } catch (e) {
    /* the last list stays: a waiting or failed mail must not vanish from sight */
  }
  if (S.outbox.some((item) => item.status === 'waiting')) await checkNetwork();
  // A mail no longer on its way (sent, taken back, failed otherwise) ends its outage.
  for (const id of Array.from(toldWaiting.keys())) {
    const row = S.outbox.find((r) => r.id === id);
    if (!row || !['waiting', 'sending', 'queued', 'delivering'].includes(row.status)) toldWaiting.delete(id);
  }
  renderOfflineBanner();
  fitBanners();
  renderOutbox();
  checkSendToasts();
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
  renderOfflineBanner();
  renderAuthBanner();
  fitBanners();

  let status = '';
  if (S.syncing) status = 'Hämtar nya mejl…';
  else if (S.searchingServer) status = 'Söker även bland äldre mejl…';
  else if (S.searchResults !== null) status = S.searchResults.length + ' träffar för ”' + S.searchQ + '”';
  else if (S.lastSync) status = 'Uppdaterat kl. ' + hhmm(S.lastSync);
  $('#list-status').textContent = status;
  $('#search-clear').hidden = S.searchQ === '';
}

/* The offline banner. A login the server refuses is no outage: while the shown account's
   login is refused and the computer's network is up, the login banner alone explains why no
   mail comes. The server's banner speaks of sending only while mail waits for it. */
function renderOfflineBanner() {
  const banner = $('#offline-banner');
  const account = currentAccount();
  const refused = account && S.authProblems.has(account.id) && S.network;
  banner.hidden = S.online || !!refused;
  if (banner.hidden) {
    banner.classList.remove('open');
    return;
  }
  const [first, ...rest] = offlineText('banner');
  const waits = S.outbox.some((item) => item.status === 'waiting');
  const more = S.network && !waits ? rest.slice(0, -1) : rest;
  const text = first + (more.length ? ' ' + more.join(' ') : '');
  if (banner.dataset.text === text) return;
  banner.dataset.text = text;
  banner.replaceChildren(h('span', null, first), ' ', h('span', { class: 'banner-more' }, more.join(' ')), ' ', moreToggle(banner));
}

/* "Läs mer" on a banner folded to its first line. */
function moreToggle(banner) {
  const b = h('button', { class: 'more-toggle linklike', type: 'button' });
  const show = () => {
    const open = banner.classList.contains('open');
    b.setAttribute('aria-expanded', String(open));
    b.textContent = open ? 'Visa mindre' : 'Läs mer';
  };
  b.addEventListener('click', () => {
    banner.classList.toggle('open');
    show();
    fitBanners();
  });
  show();
  return b;
}

/* A banner takes at most about a third of the list pane: a longer one folds behind
   "Läs mer", unless the user opened it. */
const BANNER_SHARE = 1 / 3;

function fitBanners() {
  const pane = $('#list-pane');
  for (const banner of [$('#offline-banner'), $('#auth-banner')]) {
    banner.classList.remove('folded');
    if (banner.hidden || banner.classList.contains('open') || !banner.querySelector('.banner-more')) continue;
    if (banner.offsetHeight > pane.clientHeight * BANNER_SHARE) banner.classList.add('folded');
  }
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
      askAuthProblems();
      syncNow();
    } catch (e) {
      if (errKind(e) === 'offline') errorToast(e, { kind: 'error', ms: 8000 });
      else toast('Det gick fortfarande inte att logga in. Lösenordet behöver bytas.', { kind: 'error', ms: 8000 });
    }
  }));
  banner.classList.remove('open');
  // Folded, its one line says that the password is what fails, in few words: the bold line
  // with the account's address, an aside and the rest are behind "Läs mer".
  const more = (text) => h('span', { class: 'banner-more' }, text);
  const why = account.app_password
    ? [h('span', { class: 'banner-reason' }, 'Lösenordet fungerar inte längre', more(' (det händer t.ex. när lösenordet för kontot byts)'), '.'),
      more(' Mejl som redan har hämtats går att läsa som vanligt. Be din hjälpare skriva in ett nytt app-lösenord.')]
    : [h('span', { class: 'banner-reason' }, 'Lösenordet har troligen ändrats.'),
      more(' Mejl som redan har hämtats går att läsa som vanligt. Be din hjälpare skriva in det nya lösenordet.')];
  banner.append(
    h('div', { class: 'banner-why' }, h('strong', { class: 'banner-head' }, 'Ormel kan inte logga in på ' + account.email + '.'), ' ', why, ' ', moreToggle(banner)),
    h('div', { class: 'row' }, btn('Byt lösenord', 'key', () => openSettings(account.id), 'small primary'), retry));
}

/* The list is one Tab stop: the row last moved to, else the open one, else the first.
   Up, Down, Home and End move between the rows. */
let listFocus = null;

function rowKey(uid) {
  return listKey() + '|' + uid;
}

function moveListFocus(row, focus) {
  for (const r of row.parentNode.querySelectorAll('.msg-row')) r.tabIndex = r === row ? 0 : -1;
  listFocus = rowKey(row.dataset.uid);
  if (focus) row.focus();
}

/* After a redraw: the same row (by its message) keeps the Tab stop, and the focus when it had
   it, at the same height in the list as before (`anchor`, its distance from the list's top
   edge), so rows arriving above it do not push it out of sight. A focused row that has gone
   passes the focus to the row now in its place (focusedAt), scrolled into sight. */
function placeListFocus(list, focusedAt, anchor) {
  const rows = Array.from(list.querySelectorAll('.msg-row'));
  const same = rows.find((r) => rowKey(r.dataset.uid) === listFocus);
  if (focusedAt >= 0 && rows.length) {
    const row = same || rows[Math.min(focusedAt, rows.length - 1)];
    moveListFocus(row, false);
    row.focus({ preventScroll: true });
    return { row, anchor: same ? anchor : null };
  }
  const stop = same || rows.find((r) => r.classList.contains('selected')) || rows[0];
  for (const r of rows) r.tabIndex = r === stop ? 0 : -1;
  return null;
}

/* Where the focus is in the list before a redraw: the index of the focused row among the
   list's children (-1 for none) and its distance from the list's top edge. The list itself
   holds the focus while it has no rows to give it to. */
function listFocusBefore(list) {
  const active = document.activeElement;
  const at = Array.prototype.indexOf.call(list.children, active);
  if (at >= 0 && active.classList.contains('msg-row')) {
    return { at, anchor: active.getBoundingClientRect().top - list.getBoundingClientRect().top };
  }
  if (active === list) return { at: 0, anchor: null };
  // "Visa äldre mejl": it gives way to "Hämtar äldre mejl…" and comes back after it.
  if (active && active.closest && active.closest('#list > .list-more')) return { at: -1, anchor: null, more: true };
  return { at: -1, anchor: null };
}

/* Gives the list the focus itself (it is not a Tab stop). */
function focusList(list) {
  list.tabIndex = -1;
  list.focus({ preventScroll: true });
}

/* After the redraw: the focused row at its former height, or else scrolled just into sight. */
function keepRowInSight(list, placed, scroll) {
  list.scrollTop = scroll;
  if (!placed) return;
  const top = placed.row.getBoundingClientRect().top - list.getBoundingClientRect().top;
  if (placed.anchor !== null) list.scrollTop += top - placed.anchor;
  const box = placed.row.getBoundingClientRect();
  const view = list.getBoundingClientRect();
  if (box.top < view.top) list.scrollTop -= view.top - box.top;
  else if (box.bottom > view.bottom) list.scrollTop += box.bottom - view.bottom;
}

function onListKey(e) {
  if (e.altKey || e.ctrlKey || e.metaKey) return;
  const row = e.target.closest ? e.target.closest('.msg-row') : null;
  if (!row) return;
  const rows = Array.from(e.currentTarget.querySelectorAll('.msg-row'));
  const at = rows.indexOf(row);
  const to = { arrowdown: at + 1, arrowup: at - 1, home: 0, end: rows.length - 1 }[(e.key || '').toLowerCase()];
  if (to === undefined) return;
  e.preventDefault();
  moveListFocus(rows[Math.max(0, Math.min(rows.length - 1, to))], true);
}

function renderList() {
  renderListHeader();
  const list = $('#list');
  const scroll = list.scrollTop;
  // In the settings the user is not in the list: a redraw gives it no focus.
  const before = S.mode === 'settings' ? { at: -1, anchor: null } : listFocusBefore(list);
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
    // The focus stays in the list until rows come to take it.
    if (before.at >= 0 || before.more) focusList(list);
    list.scrollTop = scroll;
    return;
  }
  const frag = document.createDocumentFragment();
  for (const m of rows) frag.appendChild(rowFor(m));
  list.appendChild(frag);
  const placed = placeListFocus(list, before.at, before.anchor);
  if (S.searchResults === null) {
    if (S.loadingMore) {
      list.appendChild(h('div', { class: 'list-more' }, spinner(), h('span', null, 'Hämtar äldre mejl…')));
    } else if (!S.noMore.has(listKey()) && S.messages.length >= LOAD_MORE_MIN) {
      list.appendChild(h('div', { class: 'list-more' }, btn('Visa äldre mejl', null, () => loadMore())));
    }
  }
  if (before.more) {
    const more = $('.list-more .btn', list);
    if (more) more.focus({ preventScroll: true });
    else focusList(list);
  }
  keepRowInSight(list, placed, scroll);
}

function rowFor(m) {
  const toSide = m.folder === 'sent' || m.folder === 'drafts';
  const name = toSide
    ? 'Till: ' + displayName(m.to_name, m.to_addr === '' ? '(ingen mottagare)' : m.to_addr)
    : displayName(m.from_name, m.from_addr);
  const marker = m.answered && m.seen
    ? h('span', { class: 'marker', title: 'Du har svarat på det här mejlet' }, iconEl('reply'))
    : h('span', { class: 'marker' }, h('span', { class: 'dot' }), m.seen ? null : h('span', { class: 'sr-only' }, 'Oläst, '));
  const selected = m.uid === S.selectedUid && S.mode !== 'compose';
  return h('button', {
    class: 'msg-row' + (m.seen ? '' : ' unread') + (selected ? ' selected' : '') + (m.has_att ? '' : ' no-att'),
    type: 'button',
    role: 'option',
    'aria-selected': selected ? 'true' : 'false',
    tabindex: '-1',
    'data-uid': m.uid,
    onfocus: (e) => moveListFocus(e.currentTarget, false),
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
    S.listLoading = false;
    showAnsweredIfNew();
  } catch (e) {
    if (listKey() !== key) return;
    errorToast(e, { kind: 'error' });
  }
  renderList();
}

/* A sync shows in the header's status line; the rows are drawn again only where the list is
   empty and says "Hämtar dina mejl…" instead (a list of hundreds takes a while to draw). */
function renderSyncState() {
  const rows = S.searchResults !== null ? S.searchResults : S.messages;
  if (rows.length === 0) renderList();
  else renderListHeader();
}

/* When each folder's list was last brought up to date in this session (by list key): a
   refresh that fails, and a folder chosen again, keep that time. */
const syncedAt = new Map();

function noteSynced() {
  S.lastSync = new Date();
  syncedAt.set(listKey(), S.lastSync);
}

async function syncNow(button) {
  if (!S.account) return;
  const key = listKey();
  const account = S.account;
  const folder = S.folder;
  S.syncing = true;
  renderSyncState();
  const work = async () => {
    try {
      await call('refresh', { account, folder });
      if (listKey() === key) noteSynced();
    } catch (e) {
      // A failed refresh leaves "Uppdaterat kl." at the folder's last time.
      const kind = errKind(e);
      if (kind !== 'auth' && !(kind === 'offline' && !button)) errorToast(e, { kind: 'error', ms: 8000 });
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
  S.lastSync = syncedAt.get(listKey()) || null;
  renderSidebar();
  renderList();
  renderMain();
  if (!S.account) return;
  call('set_active', { account: S.account, folder: key }).catch(() => {});
  await reloadList();
  if (S.listLoading) {
    // The list could not be read: no rows, and no "Hämtar dina mejl…" any more.
    S.listLoading = false;
    renderList();
  }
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
    errorToast(e, { kind: 'error' });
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
    if (errKind(e) !== 'offline') errorToast(e, { kind: 'error' });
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

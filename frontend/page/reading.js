// The reading view: opening a message, its states, the toolbar and the actions on it.

/* ====================================================================================
 * Reading view: opening a message, its states, the toolbar and the actions on it
 * ==================================================================================== */

/* Raised by every opening; an answer whose number is no longer the latest is dropped. */
let openCounter = 0;

/* Every shown copy of a message's summary (the folder list and the search results). */
function summariesOf(uid, account, folder) {
  const same = (m) => m.uid === uid && m.account === account && m.folder === folder;
  return S.messages.filter(same).concat((S.searchResults || []).filter(same));
}

async function openMessage(summary) {
  if (S.mode === 'compose') await leaveCompose();
  if (summary.folder === 'drafts') return openDraft(summary);
  const n = ++openCounter;
  S.selectedUid = summary.uid;
  S.view = null;
  S.mode = 'loading';
  S.loadingSummary = summary;
  // Marked read at once; given back when the mail could not be shown (the back end marks it
  // read only when it opens it).
  const marked = summary.seen ? [] : summariesOf(summary.uid, summary.account, summary.folder).concat([summary]);
  if (!summary.seen) {
    for (const m of marked) m.seen = true;
    if (summary.folder === 'inbox' || isUserFolder(summary.folder)) {
      if (S.counts[summary.account] > 0) S.counts[summary.account] -= 1;
      if (summary.account === S.account && S.folderCounts[summary.folder] > 0) S.folderCounts[summary.folder] -= 1;
    }
    renderSidebar();
    updateBadge();
  }
  renderList();
  renderMain();
  let view = null;
  let error = null;
  try {
    view = await call('open_message', { account: summary.account, folder: summary.folder, uid: summary.uid });
  } catch (e) {
    error = e;
    for (const m of marked) m.seen = false;
    if (marked.length) {
      renderList();
      refreshCounts();
    }
    if (errKind(e) === 'offline') await checkNetwork();
  }
  // Only the newest opening may change the pane, and only while the pane still waits for it
  // (a compose or settings view opened meanwhile stays).
  if (n !== openCounter || S.mode !== 'loading') return;
  if (error === null) {
    S.view = view;
    S.mode = 'read';
  } else {
    S.mode = 'error';
    S.error = error;
  }
  renderMain();
}

async function openDraft(summary) {
  const n = ++openCounter;
  S.selectedUid = summary.uid;
  S.view = null;
  S.mode = 'loading';
  S.loadingSummary = summary;
  renderList();
  renderMain();
  const stale = () => n !== openCounter || S.mode !== 'loading';
  try {
    const compose = await call('draft_to_compose', { account: summary.account, uid: summary.uid });
    if (stale()) return;
    const paths = (compose && compose.attachments) || [];
    const files = paths.length ? (await call('files_info', { paths })) || [] : [];
    if (stale()) return;
    const values = Object.assign({}, compose, { attachments: files, forward_atts: [] });
    delete values.forward_attachments;
    openCompose(values, 'Utkast');
  } catch (e) {
    if (stale()) return;
    S.mode = 'error';
    S.error = e;
    renderMain();
  }
}

/* In a low window the header's secondary lines (the sender's address, the recipients, the
   date) fold behind one "Visa detaljer" button, so that the mail itself starts in sight; the
   style sheet decides when. The choice holds from one mail to the next. */
let headerDetails = false;

/* An address that must wrap wraps after "@" or a dot, not inside a word; on paper, where the
   line is long, never inside its domain (style.css). */
function breakableAddr(addr) {
  const pieces = (text) => text.split(/(?<=[@.])/).flatMap((piece, i) => (i ? [h('wbr'), piece] : [piece]));
  const text = String(addr);
  const at = text.lastIndexOf('@');
  if (at < 0) return pieces(text);
  return [...pieces(text.slice(0, at + 1)), h('wbr'), h('span', { class: 'domain' }, pieces(text.slice(at + 1)))];
}

function headerBlock(subject, fromName, fromAddr, recipients, date) {
  const from = fromAddr
    ? [personButton({ name: fromName, addr: fromAddr }, h('strong', null, displayName(fromName, fromAddr))),
      fromName ? [' ', h('span', { class: 'addr detail' }, breakableAddr(fromAddr))] : null]
    : h('strong', null, displayName(fromName, fromAddr));
  const lines = [h('span', { class: 'label' }, 'Från:'), h('span', { class: 'value' }, from)];
  if (recipients && recipients.length) {
    const people = [];
    // A comma stays with the name before it, never starting a line.
    recipients.forEach((r, i) => {
      if (i) people.push(' ');
      people.push(h('span', { class: 'who' }, personButton(r, r.name || breakableAddr(r.addr)), i < recipients.length - 1 ? ',' : null));
    });
    lines.push(h('span', { class: 'label detail' }, 'Till:'), h('span', { class: 'value detail' }, people));
  }
  if (date) lines.push(h('span', { class: 'label detail' }, 'Datum:'), h('span', { class: 'value detail' }, fmtLong(date)));
  const block = h('div', { class: 'header-block' + (headerDetails ? ' open' : '') },
    h('h2', { class: 'subject' }, subject || '(inget ämne)'),
    h('div', { class: 'header' }, lines));
  const hasDetails = (fromAddr && fromName) || (recipients && recipients.length) || date;
  if (hasDetails) {
    const toggle = h('button', { class: 'details-toggle linklike', type: 'button' });
    const show = () => {
      block.classList.toggle('open', headerDetails);
      toggle.setAttribute('aria-expanded', String(headerDetails));
      toggle.textContent = headerDetails ? 'Dölj detaljer' : 'Visa detaljer';
    };
    toggle.addEventListener('click', () => {
      headerDetails = !headerDetails;
      show();
      // Opened, the details push the button down, out of the pane's sight at large text.
      toggle.scrollIntoView({ block: 'nearest' });
    });
    show();
    block.lastChild.appendChild(toggle);
  }
  return block;
}

function renderLoading(pane) {
  const m = S.loadingSummary || {};
  pane.appendChild(h('div', { class: 'reader' },
    headerBlock(m.subject, m.from_name, m.from_addr, null, m.date),
    h('div', { class: 'reader-loading' }, spinner(true),
      h('span', null, m.folder === 'drafts' ? 'Öppnar utkastet…' : 'Hämtar mejlet…'))));
}

function renderError(pane) {
  const m = S.loadingSummary;
  pane.appendChild(h('div', { class: 'reader' },
    h('div', { class: 'error-box', role: 'alert' }, errMsg(S.error)),
    m ? h('div', { class: 'reader-retry' }, btn('Försök igen', 'refresh', () => openMessage(m))) : null));
}

function renderReader(pane) {
  const v = S.view;
  if (!v) return;
  const account = currentAccount();
  const mine = account ? String(account.email).toLowerCase() : '';
  const people = (v.to || []).concat(v.cc || []);
  const others = people.filter((p) => String(p.addr).toLowerCase() !== mine);
  const folder = S.folder;

  // Each but the first action may go into "Mer" when the toolbar has no room for it; the
  // lowest number goes first (fitToolbar).
  const tools = [];
  const tool = (label, iconName, onClick, extra, yieldAt) => {
    const b = btn(label, iconName, onClick, extra);
    b.dataset.icon = iconName;
    if (yieldAt) b.dataset.yield = String(yieldAt);
    tools.push(b);
  };
  if (folder === 'trash') {
    tool('Flytta tillbaka till Inkorgen', 'restore', (e) => moveToInbox(e.currentTarget, 'Mejlet ligger nu i Inkorgen igen.'), 'primary');
  } else if (folder === 'spam') {
    tool('Inte skräppost – flytta till Inkorgen', 'inbox', (e) => moveToInbox(e.currentTarget, 'Mejlet flyttades till Inkorgen.'), 'primary');
  } else if (folder !== 'sent') {
    tool('Svara', 'reply', () => startReply(false), 'primary');
    if (others.length) tool('Svara alla', 'replyAll', () => startReply(true), null, 4);
  }
  if (folder !== 'trash' && folder !== 'spam') tool('Vidarebefordra', 'forward', () => startForward(), null, folder === 'sent' ? null : 3);
  tool('Skriv ut', 'print', (e) => printMail(e.currentTarget), 'print-btn', 1);
  if (moveDestinations().length) tool('Flytta till mapp', 'move', () => chooseMoveFolder(), null, 2);
  tools.push(h('span', { class: 'spacer' }));
  tool(folder === 'trash' ? 'Ta bort för alltid' : 'Ta bort', 'trash', (e) => deleteCurrent(e.currentTarget), 'danger', 5);

  // A Tab stop of its own, which shows the focus: a wide mail scrolls sideways by the arrow keys.
  const body = h('div', { class: 'mail-body', tabindex: '0', role: 'region', 'aria-label': 'Mejlets text' });
  body.addEventListener('keydown', (e) => scrollTablesSideways(body, e));
  const reader = h('article', { class: 'reader' },
    headerBlock(v.subject, v.from_name, v.from_addr, people, v.date),
    v.answered ? answeredNote() : null,
    body);
  renderMailBody(body, v);
  const atts = v.attachments || [];
  if (atts.length) {
    reader.appendChild(h('section', { class: 'attachments', 'aria-label': 'Bilagor' },
      h('h3', null, atts.length === 1 ? 'Bilaga' : 'Bilagor (' + atts.length + ')'),
      atts.map((a) => attachmentCard(v, a))));
  }
  const bar = h('div', { class: 'toolbar', role: 'toolbar', 'aria-label': 'Åtgärder' }, tools);
  pane.append(bar, reader);
  fitToolbar(bar);
}

/* The reading toolbar leaves the room to the mail: one row in a window low for its text size
   (as the header folds, style.css), else at most a quarter of the window. Buttons that would
   take it further go, lowest number first, into a menu "Mer" at the row's end, whose choices
   press them (busy labels and all); the buttons keep the size of the text. Measured by the
   window, not the pane, so that a toast coming changes nothing. */
const TOOLBAR_SHARE = 0.25;
const LOW_PANE_REM = 40;

function lowWindow() {
  return innerHeight < LOW_PANE_REM * parseFloat(getComputedStyle(document.documentElement).fontSize);
}

function fitToolbar(bar) {
  if (!bar || !bar.isConnected) return;
  const focused = bar.contains(document.activeElement) ? document.activeElement : null;
  const old = $('.more-btn', bar);
  if (old) old.remove();
  const yielding = Array.from(bar.querySelectorAll('[data-yield]')).sort((a, b) => a.dataset.yield - b.dataset.yield);
  for (const b of yielding) b.hidden = false;
  const low = lowWindow();
  if (!low && bar.offsetHeight <= innerHeight * TOOLBAR_SHARE) return;
  const more = h('button', { class: 'btn more-btn', type: 'button', 'aria-haspopup': 'menu', 'aria-expanded': 'false' },
    h('span', null, 'Mer'), h('span', { class: 'more-caret', 'aria-hidden': 'true' }, '▾'));
  more.addEventListener('click', () => showMoreMenu(bar, more));
  bar.insertBefore(more, $('.spacer', bar));
  // The least the row can hold: the first action and "Mer". Then back, most wanted first, as
  // long as the room allows.
  for (const b of yielding) b.hidden = true;
  const room = low ? bar.offsetHeight + 1 : innerHeight * TOOLBAR_SHARE;
  for (const b of yielding.slice().reverse()) {
    b.hidden = false;
    if (bar.offsetHeight > room) {
      b.hidden = true;
      break;
    }
  }
  if (yielding.every((b) => !b.hidden)) more.remove();
  if (focused && focused.hidden) more.focus({ preventScroll: true });
}

function showMoreMenu(bar, more) {
  const items = Array.from(bar.querySelectorAll('[data-yield]')).filter((b) => b.hidden).map((b) => ({
    icon: b.dataset.icon,
    label: b.textContent.trim(),
    // A dialog the choice opens gives the focus back to "Mer".
    action: () => {
      more.focus({ preventScroll: true });
      b.click();
    },
  }));
  const r = more.getBoundingClientRect();
  showPopMenu(r.left, r.bottom + 4, 'Fler val för mejlet', items);
  more.setAttribute('aria-expanded', 'true');
  const menu = $('#pop-menu');
  const closed = new MutationObserver(() => {
    if (menu.isConnected) return;
    closed.disconnect();
    more.setAttribute('aria-expanded', 'false');
  });
  closed.observe(document.body, { childList: true });
}

/* The reading toolbar again when the pane changes size or the text size changes. */
function fitReaderToolbar() {
  fitToolbar($('#main-pane .toolbar'));
}

function attachmentCard(v, a) {
  if (a.dangerous) {
    return h('div', { class: 'att-card danger' }, iconEl('spam'),
      h('div', { class: 'att-text' }, h('div', { class: 'name' }, a.name),
        h('div', { class: 'warning' }, 'Den här bilagan är ett program eller liknande som kan skada datorn. Ormel öppnar den inte.')));
  }
  const args = { account: v.account, folder: v.folder, uid: v.uid, index: a.index };
  const buttons = h('div', { class: 'att-buttons' },
    btn('Öppna', 'open', (e) => busy(e.currentTarget, 'Öppnar…', async () => {
      try {
        await call('open_attachment', args);
      } catch (err) {
        errorToast(err, { kind: 'error' });
      }
    }), 'small'),
    btn('Spara', 'save', (e) => busy(e.currentTarget, 'Sparar…', async () => {
      try {
        const name = await call('save_attachment', args);
        toast('Sparad i mappen Hämtade filer som ”' + name + '”.', { kind: 'success', ms: 7000 });
      } catch (err) {
        errorToast(err, { kind: 'error' });
      }
    }), 'small'));
  if (typeof a.image === 'string' && a.image.startsWith('data:image/')) {
    return h('div', { class: 'att-card image-block' },
      h('img', { src: a.image, alt: a.name }),
      h('div', { class: 'att-row' },
        h('span', { class: 'name' }, a.name, h('span', { class: 'size' }, ' · ' + fmtSize(a.size))), buttons));
  }
  return h('div', { class: 'att-card' }, iconEl('file'),
    h('div', { class: 'att-text' }, h('div', { class: 'name' }, a.name), h('div', { class: 'size' }, fmtSize(a.size))),
    buttons);
}

function removeFromLists(uid) {
  S.messages = S.messages.filter((m) => m.uid !== uid);
  if (S.searchResults !== null) S.searchResults = S.searchResults.filter((m) => m.uid !== uid);
}

function shownSummary(uid) {
  const rows = S.searchResults !== null ? S.searchResults : S.messages;
  return rows.find((m) => m.uid === uid) || null;
}

/* After a removal: the pane tells what happened. */
function showDone(text) {
  S.view = null;
  S.selectedUid = null;
  S.mode = 'info';
  S.info = text;
  renderList();
  renderMain();
}

/* While the user is at the undo of a queued move or deletion, it waits. */
function holdOp(id) {
  return (seconds) => call('hold_op', { id, seconds }).catch(() => false);
}

/* Undo of a queued move or deletion. The message opens again only when its list is still
   shown and the user has not gone on to write or change settings. */
async function undoQueued(id, v, summary, backText, lateText) {
  let undone = false;
  try {
    undone = (await call('undo_op', { id })) === true;
  } catch (e) {
    undone = false;
  }
  if (!undone) {
    toast(lateText, { kind: 'info', ms: 6000 });
    return;
  }
  await reloadList();
  refreshCounts();
  toast(backText, { kind: 'success', ms: 3000 });
  if (summary && v.account === S.account && v.folder === S.folder && S.mode !== 'compose' && S.mode !== 'settings') {
    openMessage(shownSummary(summary.uid) || summary);
  }
}

function deleteCurrent(button) {
  const v = S.view;
  if (!v) return undefined;
  const inTrash = v.folder === 'trash';
  return busy(button, 'Tar bort…', async () => {
    let id;
    try {
      id = await call('trash_message', { account: v.account, folder: v.folder, uid: v.uid });
    } catch (e) {
      errorToast(e, { kind: 'error' });
      return;
    }
    const summary = shownSummary(v.uid);
    removeFromLists(v.uid);
    showDone(inTrash ? 'Mejlet togs bort.' : 'Mejlet flyttades till papperskorgen.');
    refreshCounts();
    toast(inTrash ? 'Mejlet togs bort för alltid.' : 'Mejlet flyttades till papperskorgen.', {
      kind: 'info', ms: 10000, progress: true, hold: holdOp(id),
      undo: () => undoQueued(id, v, summary, 'Mejlet är tillbaka.', inTrash
        ? 'Det är för sent att ångra. Mejlet är redan borttaget för alltid.'
        : 'Det är för sent att ångra. Mejlet finns i papperskorgen.'),
    });
  });
}

function moveToInbox(button, doneText) {
  const v = S.view;
  if (!v) return undefined;
  return busy(button, 'Flyttar…', async () => {
    try {
      await call('move_to_inbox', { account: v.account, folder: v.folder, uid: v.uid });
    } catch (e) {
      errorToast(e, { kind: 'error' });
      return;
    }
    removeFromLists(v.uid);
    showDone(doneText);
    toast(doneText, { kind: 'success', ms: 4000 });
  });
}

function moveDestinations() {
  if (S.folder === 'drafts') return [];
  const out = [];
  if (S.folder !== 'inbox') out.push({ key: 'inbox', label: 'Inkorg', icon: 'inbox' });
  for (const f of S.userFolders) if (f.key !== S.folder) out.push({ key: f.key, label: f.label, icon: 'folder' });
  return out;
}

function chooseMoveFolder() {
  const v = S.view;
  if (!v) return;
  const dests = moveDestinations();
  const box = openModal({ role: 'dialog', 'aria-label': 'Flytta mejlet' },
    h('h2', null, 'Flytta mejlet till…'),
    h('div', { class: 'subtitle' }, v.subject || '(inget ämne)'),
    h('div', { class: 'choices' }, dests.map((d) => h('button', {
      class: 'choice', type: 'button',
      onclick: () => {
        closeModal();
        moveCurrent(d);
      },
    }, iconEl(d.icon), h('span', null, d.label)))),
    h('div', { class: 'actions' }, btn('Avbryt', null, () => closeModal())));
  const first = $('.choice', box);
  if (first) first.focus();
}

async function moveCurrent(dest) {
  const v = S.view;
  if (!v) return;
  let id;
  try {
    id = await call('move_message', { account: v.account, folder: v.folder, uid: v.uid, dest: dest.key });
  } catch (e) {
    errorToast(e, { kind: 'error' });
    return;
  }
  const summary = shownSummary(v.uid);
  removeFromLists(v.uid);
  const text = 'Mejlet flyttades till ' + dest.label + '.';
  showDone(text);
  refreshCounts();
  toast(text, {
    kind: 'info', ms: 8000, progress: true, hold: holdOp(id),
    undo: () => undoQueued(id, v, summary, 'Mejlet ligger kvar där det låg.',
      'Det är för sent att ångra. Mejlet finns i ' + dest.label + '.'),
  });
}

function printMail(button) {
  return busy(button, 'Öppnar utskrift…', async () => {
    try {
      await call('print_page');
    } catch (e) {
      errorToast(e, { kind: 'error' });
    }
    await new Promise((r) => setTimeout(r, 600));
  });
}

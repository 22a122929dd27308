// The compose view: a new mail, a reply or a forward, its draft kept in the page and on the
// server, attachments, sending with undo.

/* ====================================================================================
 * Compose view
 *
 * The half-written mail lives in S.compose and is copied to local storage 800 ms after each
 * change. Leaving saves it as a draft on the server; a mail whose draft could not be saved is
 * kept under its own key (UNSAVED_KEY) so that the next compose view's copy never overwrites
 * it, and it opens again (or is saved) at the next start.
 * ==================================================================================== */

const UNSAVED_KEY = 'ormel.compose.unsaved';
/* The mails thrown away with "Släng" that were never saved anywhere: kept on the computer,
   shown in the sidebar, until the user takes them back or removes them for good. */
const DISCARDED_KEY = 'ormel.compose.discarded';
const AUTOSAVE_MS = 800;
const SEND_UNDO_MS = 5000;

let autosaveTimer = null;
let composeFields = [];

function composeStateFrom(v, title) {
  const values = v || {};
  const list = (given, text) => (Array.isArray(given) ? given.map(cleanRecipient) : parseRecipients(text || ''));
  const toList = list(values.toList, values.to);
  const ccList = list(values.ccList, values.cc);
  const ref = (r) => (r && typeof r === 'object' && typeof r.folder === 'string' ? { folder: r.folder, uid: Number(r.uid) } : null);
  return {
    account: typeof values.account === 'string' ? values.account : S.account,
    toList,
    ccList,
    subject: typeof values.subject === 'string' ? values.subject : '',
    body: typeof values.body === 'string' ? values.body : '',
    body_html: typeof values.body_html === 'string' && values.body_html !== '' ? values.body_html : null,
    attachments: (Array.isArray(values.attachments) ? values.attachments : [])
      .filter((a) => a && typeof a.path === 'string')
      .map((a) => ({ path: a.path, name: String(a.name || ''), size: Number(a.size) || 0 })),
    forward_atts: (Array.isArray(values.forward_atts) ? values.forward_atts : [])
      .filter((a) => a && Number.isInteger(a.index))
      .map((a) => ({ index: a.index, name: String(a.name || ''), size: Number(a.size) || 0 })),
    reply_to: ref(values.reply_to),
    forward_of: ref(values.forward_of),
    draft_uid: Number.isInteger(values.draft_uid) ? values.draft_uid : null,
    // The outbox row this mail was taken back from with "Ändra": kept there until the changed
    // mail is stored elsewhere (releaseEdited).
    editing: Number.isInteger(values.editing) ? values.editing : null,
    title: title || (typeof values.title === 'string' && values.title) || 'Nytt mejl',
    showCc: ccList.length > 0 || !!values.showCc,
    dirty: !!values.dirty,
  };
}

function cleanRecipient(r) {
  const addr = String((r && r.addr) || '');
  return { name: String((r && r.name) || ''), addr, valid: r && typeof r.valid === 'boolean' ? r.valid : EMAIL_RE.test(addr) };
}

function openCompose(values, title, focus) {
  // A mail being written is never dropped for another: it is saved as a draft first.
  if (S.compose) leaveCompose();
  S.compose = composeStateFrom(values, title);
  S.composeFocus = focus || (S.compose.toList.length ? 'body' : 'to');
  S.mode = 'compose';
  renderList();
  renderMain();
}

function closedMode() {
  return S.view ? 'read' : 'empty';
}

async function openNewCompose() {
  await leaveCompose();
  if (!S.account) return;
  openCompose({ account: S.account, body: withSignature(S.account) }, 'Nytt mejl', 'to');
}

function withSignature(accountId, rest) {
  const tail = rest || '';
  const account = S.accounts.find((a) => a.id === accountId);
  const sig = account && typeof account.signature === 'string' ? account.signature.trim() : '';
  if (!sig) return tail;
  return '\n\n' + sig + (tail === '' ? '\n' : tail);
}

function myAddress() {
  const account = currentAccount();
  return account ? String(account.email || '').toLowerCase() : '';
}

function prefixSubject(subject, kind) {
  const s = subject || '';
  if (kind === 'forward') return /^\s*(vb|vs|fw|fwd)\s*:/i.test(s) ? s : 'Vb: ' + s;
  return /^\s*(sv|re|svar|aw)\s*:/i.test(s) ? s : 'Sv: ' + s;
}

function quoted(view) {
  const who = displayName(view.from_name, view.from_addr);
  const lines = (view.text || '').replace(/\s+$/, '').split(/\r\n|\n|\r/).map((l) => '> ' + l);
  return '\n\n\nDen ' + fmtLong(view.date) + ' skrev ' + who + ':\n' + lines.join('\n') + '\n';
}

function uniqueAddrs(list) {
  const seen = new Set([myAddress()]);
  const out = [];
  for (const a of list || []) {
    const key = String((a && a.addr) || '').toLowerCase();
    if (!key || seen.has(key)) continue;
    seen.add(key);
    out.push(a);
  }
  return out;
}

function startReply(all) {
  const v = S.view;
  if (!v) return;
  const primary = v.reply_to && v.reply_to.length ? v.reply_to : [{ name: v.from_name, addr: v.from_addr }];
  const to = uniqueAddrs(all ? primary.concat(v.to || []) : primary);
  let cc = [];
  if (all) {
    const inTo = new Set(to.map((a) => a.addr.toLowerCase()));
    cc = uniqueAddrs(v.cc || []).filter((a) => !inTo.has(a.addr.toLowerCase()));
  }
  openCompose({
    account: v.account,
    to: to.map(fmtAddr).join(', '),
    cc: cc.map(fmtAddr).join(', '),
    subject: prefixSubject(v.subject, 'reply'),
    body: withSignature(v.account, quoted(v)),
    reply_to: { folder: v.folder, uid: v.uid },
  }, all ? 'Svara alla' : 'Svara', 'body');
}

function startForward() {
  const v = S.view;
  if (!v) return;
  const from = v.from_name ? v.from_name + ' <' + v.from_addr + '>' : v.from_addr;
  const block = ['', '', '---------- Vidarebefordrat mejl ----------', 'Från: ' + from, 'Datum: ' + fmtLong(v.date),
    'Ämne: ' + (v.subject || ''), 'Till: ' + (v.to || []).map(fmtAddr).join(', '), '', ''].join('\n');
  openCompose({
    account: v.account,
    subject: prefixSubject(v.subject, 'forward'),
    body: withSignature(v.account, block + (v.text || '')),
    forward_of: { folder: v.folder, uid: v.uid },
    forward_atts: (v.attachments || []).map((a) => ({ index: a.index, name: a.name, size: a.size })),
  }, 'Vidarebefordra', 'to');
}

function composeToBackend(c) {
  return {
    account: c.account,
    to: joinRecipients(c.toList),
    cc: joinRecipients(c.ccList),
    subject: c.subject,
    body: c.body,
    body_html: c.body_html ? c.body_html : null,
    attachments: c.attachments.map((a) => a.path),
    reply_to: c.reply_to,
    forward_of: c.forward_of,
    forward_attachments: c.forward_atts.map((a) => a.index),
    draft_uid: c.draft_uid,
  };
}

function composeHasContent(c) {
  if (!c || !c.dirty) return false;
  return c.toList.length > 0 || c.ccList.length > 0 || c.subject.trim() !== '' || c.body.trim() !== '' ||
    c.attachments.length > 0;
}

function cancelAutosave() {
  clearTimeout(autosaveTimer);
  autosaveTimer = null;
}

function markDirty() {
  if (!S.compose) return;
  S.compose.dirty = true;
  cancelAutosave();
  autosaveTimer = setTimeout(() => {
    autosaveTimer = null;
    if (S.compose) storageSet(COMPOSE_KEY, JSON.stringify(S.compose));
  }, AUTOSAVE_MS);
}

function commitRecipientInputs() {
  for (const f of composeFields) f.commit();
}

/* The kept mails whose draft could not be saved (or, by `key`, those thrown away): a list of
   their JSON texts. */
function unsavedList(key = UNSAVED_KEY) {
  try {
    const list = JSON.parse(storageGet(key) || '[]');
    return Array.isArray(list) ? list.filter((t) => typeof t === 'string') : [];
  } catch (e) {
    return [];
  }
}

function setUnsavedList(list, key = UNSAVED_KEY) {
  if (list.length) storageSet(key, JSON.stringify(list));
  else storageRemove(key);
}

function keepUnsaved(text, key = UNSAVED_KEY) {
  const list = unsavedList(key);
  if (!list.includes(text)) setUnsavedList(list.concat([text]), key);
}

function dropUnsaved(text, key = UNSAVED_KEY) {
  const list = unsavedList(key);
  if (list.includes(text)) setUnsavedList(list.filter((t) => t !== text), key);
}

/* The thrown-away mails the sidebar lists, oldest first, with their subjects. */
function discardedShown() {
  const out = [];
  for (const text of unsavedList(DISCARDED_KEY)) {
    const mail = keptMail(text);
    if (mail) out.push({ text, subject: typeof mail.subject === 'string' ? mail.subject.trim() : '' });
  }
  return out;
}

/* "Ta tillbaka" of a thrown-away mail: into the compose view (the mail open there is saved
   first), its copy there before it leaves the list. */
function takeBackDiscarded(text) {
  const mail = keptMail(text);
  if (!mail || !resumeCompose(mail)) return;
  storageSet(COMPOSE_KEY, JSON.stringify(S.compose));
  dropUnsaved(text, DISCARDED_KEY);
  renderOutbox();
}

/* "Ta bort för gott": gone, with a last "Ångra". */
function forgetDiscarded(text) {
  dropUnsaved(text, DISCARDED_KEY);
  renderOutbox();
  toast('Mejlet är borttaget för gott.', {
    ms: 10000,
    progress: true,
    undo: () => {
      keepUnsaved(text, DISCARDED_KEY);
      renderOutbox();
    },
  });
}

/* The open view's slot is cleared only while it still holds this text: a newer mail's copy
   written meanwhile stays. */
function removeCopyIf(text) {
  if (storageGet(COMPOSE_KEY) === text) storageRemove(COMPOSE_KEY);
}

const DRAFT_SAVED_TEXT = 'Mejlet sparades bland Utkast. Du hittar det där när du vill skriva vidare.';

function leaveCompose() {
  const c = S.compose;
  if (!c) return Promise.resolve();
  commitRecipientInputs();
  composeFields = [];
  S.compose = null;
  cancelAutosave();
  if (S.mode === 'compose') S.mode = closedMode();
  if (!composeHasContent(c)) {
    storageRemove(COMPOSE_KEY);
    return Promise.resolve();
  }
  const text = JSON.stringify(c);
  // Kept apart as well until the server has it: the next view's autosave takes the slot.
  keepUnsaved(text);
  storageSet(COMPOSE_KEY, text);
  unsavedState.set(text, { saving: true, first: true });
  const t = toast('Sparar mejlet bland Utkast…', { spinner: true, ms: 0 });
  return call('save_draft', { compose: composeToBackend(c) }).then(() => {
    unsavedState.delete(text);
    dropUnsaved(text);
    removeCopyIf(text);
    releaseEdited(c);
    t.update(DRAFT_SAVED_TEXT, { kind: 'success', ms: 6000 });
  }, (e) => {
    removeCopyIf(text);
    // A draft the server could take but the program could not open again says so itself.
    const why = errKind(e) === 'input' ? errMsg(e)
      : 'Mejlet kunde inte sparas på servern just nu. Det finns kvar på datorn och öppnas nästa gång du startar programmet.';
    t.update(why, { kind: 'error', ms: 9000 });
    unsavedFailed(text, e);
  });
}

/* What became of each kept mail in this session, by its text: `saving` while save_draft runs
   (`first` for the save of leaving, whose toast speaks for it), else the kind and words of
   the last failure. A kept mail of an earlier session has none until it is tried. */
const unsavedState = new Map();

function unsavedFailed(text, e) {
  unsavedState.set(text, { saving: false, kind: errKind(e), message: errKind(e) === 'input' ? errMsg(e) : '' });
  renderOutbox();
}

/* The kept mails the sidebar lists, oldest first: each with its account, subject and why it
   waits ("password", "offline" or "other", with the back end's words when they say more). */
function unsavedShown() {
  const out = [];
  for (const text of unsavedList()) {
    const st = unsavedState.get(text) || {};
    const mail = keptMail(text);
    if (st.first || !mail) continue;
    const why = S.authProblems.has(mail.account) || st.kind === 'auth' ? 'password' : st.kind === 'offline' ? 'offline' : 'other';
    out.push({ text, account: mail.account, subject: typeof mail.subject === 'string' ? mail.subject.trim() : '', why, message: st.message || '' });
  }
  return out;
}

/* One more try to put a kept mail into Utkast; never sends it. `told`: a failure is said too
   (the user asked for the try). */
function saveUnsaved(text, told) {
  const st = unsavedState.get(text);
  const mail = keptMail(text);
  if ((st && st.saving) || !mail || !unsavedList().includes(text)) return Promise.resolve();
  unsavedState.set(text, { ...(st || {}), saving: true });
  return call('save_draft', { compose: composeToBackend(composeStateFrom(mail)) }).then(() => {
    unsavedState.delete(text);
    dropUnsaved(text);
    releaseEdited(mail);
    renderOutbox();
    toast(DRAFT_SAVED_TEXT, { kind: 'success', ms: 6000 });
  }, (e) => {
    unsavedFailed(text, e);
    if (told) errorToast(e, { kind: 'error', ms: 6000 });
  });
}

/* The kept mails of the accounts `ids` (every account when none are given) that waited for a
   login or for the server are tried again: after a login was mended, or when the server can
   be reached again. One the server refused for what it is waits for the user's "Försök igen". */
function retryUnsaved(ids) {
  for (const text of unsavedList()) {
    const mail = keptMail(text);
    const st = unsavedState.get(text);
    if (!mail || S.authProblems.has(mail.account) || (ids && !ids.includes(mail.account))) continue;
    if (st && st.kind && st.kind !== 'auth' && st.kind !== 'offline') continue;
    saveUnsaved(text);
  }
}

/* A kept mail read back: the compose state it was, when its account is still there. */
function keptMail(text) {
  let mail = null;
  try {
    mail = JSON.parse(text);
  } catch (e) {
    return null;
  }
  return mail && typeof mail === 'object' && S.accounts.some((a) => a.id === mail.account) ? mail : null;
}

/* "Öppna" on a kept mail: it goes back into the compose view (the mail open there is saved
   first) and leaves the list once the view's own copy holds it. */
function openUnsaved(text) {
  const st = unsavedState.get(text);
  const mail = keptMail(text);
  if ((st && st.saving) || !mail || !resumeCompose(mail)) return;
  storageSet(COMPOSE_KEY, JSON.stringify(S.compose));
  unsavedState.delete(text);
  dropUnsaved(text);
  renderOutbox();
}

function resumeCompose(saved) {
  if (!saved || typeof saved !== 'object') return false;
  openCompose({ ...saved, dirty: true }, typeof saved.title === 'string' && saved.title ? saved.title : 'Nytt mejl', 'body');
  return true;
}

/* At start, after the open view's copy: the mails whose draft could not be saved. The first
   opens when no view is open yet; the others are saved as drafts now. */
function resumeUnsaved() {
  const current = storageGet(COMPOSE_KEY);
  const list = unsavedList().filter((t) => t !== current);
  const usable = [];
  for (const text of list) {
    const mail = keptMail(text);
    if (mail) usable.push([text, mail]);
  }
  setUnsavedList(usable.map(([text]) => text));
  if (!usable.length || !S.account) return;
  if (!S.compose) {
    const [text, mail] = usable.shift();
    storageSet(COMPOSE_KEY, text);
    dropUnsaved(text);
    if (resumeCompose(mail)) toast('Här är mejlet du höll på att skriva förra gången.', { ms: 6000 });
  }
  for (const [text] of usable) saveUnsaved(text);
  renderOutbox();
}

function discardCompose(button) {
  commitRecipientInputs();
  const c = S.compose;
  if (!c) return undefined;
  return busy(button, 'Slänger…', async () => {
    let opId = null;
    if (c.draft_uid !== null) {
      try {
        opId = await call('trash_message', { account: c.account, folder: 'drafts', uid: c.draft_uid });
      } catch (e) {
        errorToast(e, { kind: 'error', ms: 5000 });
        return;
      }
      if (S.account === c.account && S.folder === 'drafts') removeFromLists(c.draft_uid);
    }
    cancelAutosave();
    // A mail never saved anywhere stays on the computer, in the sidebar, until the user
    // takes it back or removes it for good: one stray click loses nothing.
    const text = opId === null && composeHasContent(c) ? JSON.stringify(c) : null;
    if (text) keepUnsaved(text, DISCARDED_KEY);
    storageRemove(COMPOSE_KEY);
    releaseEdited(c);
    composeFields = [];
    S.compose = null;
    S.selectedUid = null;
    S.mode = closedMode();
    renderList();
    renderMain();
    renderOutbox();
    const moved = opId !== null;
    const said = moved ? 'Utkastet flyttades till papperskorgen.'
      : text ? 'Mejlet slängdes. Det finns kvar under ”Slängt” till vänster.' : 'Mejlet slängdes.';
    toast(said, {
      ms: 10000,
      progress: true,
      hold: moved ? holdOp(opId) : null,
      undo: async () => {
        if (moved) {
          let undone = false;
          try {
            undone = !!(await call('undo_op', { id: opId }));
          } catch (e) {
            undone = false;
          }
          if (!undone) {
            toast('Det är för sent att ångra. Utkastet finns i papperskorgen.', { ms: 6000 });
            return;
          }
          if (S.account === c.account && S.folder === 'drafts') await reloadList();
        }
        if (text) dropUnsaved(text, DISCARDED_KEY);
        openCompose({ ...c, dirty: true }, c.title || 'Nytt mejl', 'body');
        renderOutbox();
      },
    });
  });
}

/* Whether an "input" error of sending speaks of the recipients: "adress" (also inflected and
   in "e-postadress"), "mottagare" and "till" as words of their own, so that "tillsammans" or
   "postadressens" in another sense do not count. */
const RECIPIENT_ERROR_RE = /(?<![\p{L}\p{N}])(?:(?:e-?)?(?:post)?adress\p{L}*|mottagar(?:e|en|na|es|ens|nas)|till)(?![\p{L}\p{N}])/iu;

function isRecipientError(message) {
  return RECIPIENT_ERROR_RE.test(String(message || ''));
}

function showFieldError(fieldEl, message) {
  if (!fieldEl) return;
  fieldEl.classList.add('invalid');
  let err = fieldEl.querySelector(':scope > .field-error');
  if (!err) {
    err = h('div', { class: 'field-error', role: 'alert' });
    fieldEl.appendChild(err);
  }
  err.textContent = message;
  const input = fieldEl.querySelector('input, .editor');
  if (input) {
    input.focus();
    input.addEventListener('input', () => {
      fieldEl.classList.remove('invalid');
      const e = fieldEl.querySelector(':scope > .field-error');
      if (e) e.remove();
    }, { once: true });
  }
}

function sendCompose(button, byKeys) {
  commitRecipientInputs();
  const c = S.compose;
  if (!c) return undefined;
  const toField = composeFields[0] ? composeFields[0].el : null;
  if (!c.toList.length && !c.ccList.length) {
    showFieldError(toField, 'Skriv vem mejlet ska skickas till.');
    return undefined;
  }
  for (const f of composeFields) {
    const bad = c[f.key].find((r) => !r.valid);
    if (bad) {
      showFieldError(f.el, 'Adressen ”' + bad.addr + '” ser inte ut som en riktig e-postadress. Klicka på den röda rutan för att rätta den.');
      return undefined;
    }
  }
  return busy(button, 'Skickar…', async () => {
    let id;
    try {
      id = await call('send_email', { compose: composeToBackend(c) });
    } catch (e) {
      if (errKind(e) === 'input' && isRecipientError(errMsg(e))) {
        showFieldError(composeFields[0] ? composeFields[0].el : null, errMsg(e));
      } else {
        errorToast(e, { kind: 'error', ms: 9000 });
      }
      return;
    }
    releaseEdited(c);
    // The view may have been left while the call was under way; a newer one stays.
    if (S.compose === c) {
      storageRemove(COMPOSE_KEY);
      cancelAutosave();
      composeFields = [];
      S.compose = null;
      S.mode = closedMode();
      renderList();
      renderMain();
    }
    const t = showSendToast(id, c);
    if (byKeys) takeFocusTo(t);
  });
}

function showSendToast(id, c) {
  const handle = toast('Mejlet skickas om några sekunder…', {
    ms: SEND_UNDO_MS,
    progress: true,
    keep: true,
    // While the user is at "Ångra", the mail waits.
    hold: (seconds) => call('hold_send', { id, seconds }).catch(() => false),
    undo: async () => {
      S.sendToasts.delete(id);
      let back = null;
      try {
        back = await call('cancel_send', { id });
      } catch (e) {
        back = null;
      }
      if (back) {
        openCompose({ ...c, dirty: true }, c.title || 'Nytt mejl', 'body');
        toast('Mejlet skickades inte. Du kan fortsätta skriva.', { ms: 5000 });
      } else {
        toast('Det var för sent att ångra – mejlet hann skickas.', { ms: 6000 });
      }
    },
    // The undo window is over (closed with "×", its time runs on all the same).
    done: (t) => {
      if (S.sendToasts.get(id) !== t) return;
      let spinning = t;
      // A toast pushed out by newer ones counts as closed.
      if (!t.closed && t.el.isConnected) t.update('Skickar mejlet…', { spinner: true, ms: 0 });
      else spinning = toast('Skickar mejlet…', { spinner: true, ms: 0 });
      spinning.sending = true;
      S.sendToasts.set(id, spinning);
      // A refused login puts the mail in "password" without a "send-failed": the outbox
      // list tells when the spinner has nothing left to wait for.
      refreshOutbox();
    },
  });
  S.sendToasts.set(id, handle);
  return handle;
}

/* The back end's permanent failures already begin with the sentence. */
const SEND_FAILED_LEAD = 'Mejlet kunde inte skickas.';

function sendFailedText(message) {
  const m = String(message || '');
  return m.startsWith(SEND_FAILED_LEAD) ? m : SEND_FAILED_LEAD + ' ' + m;
}

/* The server may take up to ten minutes to confirm a mail it has whole ('delivering'); after
   about a minute the spinner says plainly that the confirmation has not come yet. */
const SEND_UNCONFIRMED_MS = 60000;

/* Called with every fresh outbox list. */
function checkSendToasts() {
  for (const [id, t] of Array.from(S.sendToasts)) {
    if (!t.sending) continue;
    const row = S.outbox.find((r) => r.id === id);
    if (!row || row.status === 'password' || row.status === 'error' || row.status === 'waiting' ||
        row.status === 'unsure') {
      t.close();
      S.sendToasts.delete(id);
      /* No failure is told for a mail in doubt: the spinner gives way to what is known. */
      if (row && row.status === 'unsure') toast(row.error, { kind: 'info', ms: 12000 });
    } else if (row.status === 'delivering' && !t.unconfirmed) {
      t.unconfirmed = setTimeout(() => {
        const now = S.outbox.find((r) => r.id === id);
        if (S.sendToasts.get(id) !== t || t.closed || !now || now.status !== 'delivering') return;
        t.update('E-postservern har inte bekräftat ännu att den har fått mejlet. Ormel väntar på svar…',
          { spinner: true, ms: 0 });
      }, SEND_UNCONFIRMED_MS);
    }
  }
}

/* The outbox row a mail was taken back from goes once the changed mail is stored elsewhere:
   queued again, in Utkast, or thrown away by the user. Until then the row keeps it, unsent, so
   that an end of the page before its own copy is written loses nothing. */
function releaseEdited(c) {
  if (!c || !Number.isInteger(c.editing)) return;
  const id = c.editing;
  c.editing = null;
  call('cancel_send', { id }).catch(() => {});
}

/* The rows taken back with "Ändra" that the page holds now: open, or kept after a failed
   draft save. */
function editedHere() {
  const ids = new Set();
  if (S.compose && Number.isInteger(S.compose.editing)) ids.add(S.compose.editing);
  for (const text of unsavedList()) {
    const mail = keptMail(text);
    if (mail && Number.isInteger(mail.editing)) ids.add(mail.editing);
  }
  return ids;
}

/* The name of an attachment by its path, for one whose file could not be looked at. */
function pathName(path) {
  const parts = String(path).split(/[\\/]/);
  return parts[parts.length - 1] || String(path);
}

/* The outbox ids whose "Ändra" is under way: a second click on the card meanwhile is the same
   wish, not a second taking back (whose "already being sent" would contradict the first). */
const editing = new Set();

async function editQueued(item) {
  const id = item && typeof item === 'object' ? item.id : item;
  if (editing.has(id)) return;
  editing.add(id);
  try {
    await takeBackQueued(id);
  } finally {
    editing.delete(id);
  }
}

async function takeBackQueued(id) {
  let back = null;
  try {
    back = await call('edit_send', { id });
  } catch (e) {
    back = null;
  }
  if (!back) {
    toast('Mejlet håller redan på att skickas.', { ms: 4000 });
    return;
  }
  const paths = Array.isArray(back.attachments) ? back.attachments : [];
  let files = [];
  const trouble = [];
  if (paths.length) {
    try {
      files = (await call('files_info', { paths })) || [];
    } catch (e) {
      // The files are still the mail's: kept by their paths, and said.
      files = paths.map((path) => ({ path, name: pathName(path), size: 0 }));
      trouble.push('Bilagorna kunde inte läsas in (' + errMsg(e) + '). De finns kvar i mejlet.');
    }
  }
  const forwarded = (Array.isArray(back.forward_atts) ? back.forward_atts : []).map((a) => ({
    index: a.index,
    name: typeof a.name === 'string' && a.name ? a.name : 'Bilaga ' + (a.index + 1) + ' från det vidarebefordrade mejlet',
    size: Number(a.size) || 0,
  }));
  if (typeof back.forward_error === 'string' && back.forward_error) {
    trouble.push('Bilagorna från det vidarebefordrade mejlet följer med, men deras namn kunde inte läsas (' + back.forward_error + ').');
  }
  // Opened at once (the mail open now is saved as a draft first); the row stays in the outbox,
  // unsent, until the changed mail is stored elsewhere.
  openCompose({ ...back, attachments: files, forward_atts: forwarded, editing: id, dirty: true }, 'Nytt mejl');
  storageSet(COMPOSE_KEY, JSON.stringify(S.compose));
  renderOutbox();
  if (trouble.length) toast(trouble.join(' '), { kind: 'error', ms: 12000 });
}

function renderCompose(pane) {
  const c = S.compose;
  if (!c) return;
  const view = h('div', { class: 'compose' }, h('h2', null, c.title));
  const account = S.accounts.find((a) => a.id === c.account);
  if (S.accounts.length > 1 && account) {
    view.appendChild(h('div', { class: 'from-line' }, 'Från: ' + account.name + ' <' + account.email + '>'));
  }

  composeFields = [];
  const to = recipientField(c, 'toList', 'Till', 'Skriv namn eller e-postadress');
  composeFields.push(to);
  if (!c.showCc) {
    const label = to.el.querySelector(':scope > label');
    const ccBtn = h('button', { class: 'fmt-btn', type: 'button' }, iconEl('plus'), h('span', null, 'Lägg till kopia'));
    ccBtn.addEventListener('click', () => {
      commitRecipientInputs();
      if (!S.compose) return;
      S.compose.showCc = true;
      S.composeFocus = 'cc';
      renderMain();
    });
    const row = h('div', { class: 'msg-label-row' });
    label.replaceWith(row);
    row.append(label, ccBtn);
  }
  view.appendChild(to.el);
  if (c.showCc) {
    const cc = recipientField(c, 'ccList', 'Kopia till', 'Skriv namn eller e-postadress');
    composeFields.push(cc);
    view.appendChild(cc.el);
  }

  const subject = h('input', { type: 'text', value: c.subject, placeholder: 'Vad handlar mejlet om?', 'aria-label': 'Ämne' });
  subject.addEventListener('input', () => {
    c.subject = subject.value;
    markDirty();
  });
  view.appendChild(field('Ämne', subject));

  // Tab goes from the subject into the text; the format bar, drawn on the label's row, comes
  // after the text (style.css).
  const editor = messageEditor(c);
  view.appendChild(h('div', { class: 'field message-field' }, h('label', null, 'Meddelande'), editor.el, editor.bar));

  const chips = h('div', { class: 'chips' });
  const drawChips = () => {
    chips.replaceChildren();
    const chip = (a, list) => {
      const x = h('button', { class: 'pill-x', type: 'button', title: 'Ta bort bilagan', 'aria-label': 'Ta bort bilagan' }, '×');
      x.addEventListener('click', () => {
        const i = list.indexOf(a);
        if (i >= 0) list.splice(i, 1);
        markDirty();
        drawChips();
      });
      return h('span', { class: 'chip' }, iconEl('clip'), h('span', { class: 'chip-name', title: a.name }, a.name),
        h('span', { class: 'chip-size' }, fmtSize(a.size)), x);
    };
    for (const a of c.forward_atts) chips.appendChild(chip(a, c.forward_atts));
    for (const a of c.attachments) chips.appendChild(chip(a, c.attachments));
  };
  drawChips();
  const attach = btn('Bifoga bild eller fil', 'clip', null, 'attach-btn');
  attach.addEventListener('click', () => busy(attach, 'Väljer fil…', async () => {
    let files;
    try {
      files = (await call('pick_files')) || [];
    } catch (e) {
      errorToast(e, { kind: 'error', ms: 5000 });
      return;
    }
    for (const f of files) {
      if (!c.attachments.some((a) => a.path === f.path)) c.attachments.push({ path: f.path, name: f.name, size: f.size });
    }
    if (files.length) {
      markDirty();
      drawChips();
    }
  }));
  view.appendChild(h('div', { class: 'field attach-field' }, h('div', { class: 'attach-row' }, attach), chips));

  const send = btn('Skicka', 'send', null, 'primary send');
  // From the keyboard (Enter or Space on the button: a click without a pointer) the send's
  // notice takes the focus, so that the next Tab reaches its "Ångra".
  send.addEventListener('click', (e) => sendCompose(send, e.detail === 0));
  const cancel = btn('Avbryt', null, () => {
    leaveCompose();
    renderList();
    renderMain();
  });
  cancel.title = 'Stäng och spara det du skrivit bland Utkast';
  const discard = btn(c.draft_uid !== null ? 'Släng utkastet' : 'Släng', 'trash', null, 'danger');
  discard.addEventListener('click', () => discardCompose(discard));
  const actions = h('div', { class: 'compose-actions' }, send, cancel, h('span', { class: 'spacer' }), discard);
  view.appendChild(actions);
  keepClearOf(pane, actions);
  editor.el.addEventListener('input', () => keepCaretClearOf(pane, actions));
  // At once, and again after the engine's own scroll to the focus, which shows as little of
  // the box as it can.
  editor.el.addEventListener('focus', () => {
    showWholeEditor(pane, editor.el, actions);
    requestAnimationFrame(() => showWholeEditor(pane, editor.el, actions));
  });

  pane.appendChild(view);
  editor.update();
  const focus = S.composeFocus;
  requestAnimationFrame(() => {
    if (S.compose !== c) return;
    if (focus === 'body') focusStart();
    else if (focus === 'cc' && composeFields[1]) composeFields[1].input.focus();
    else if (composeFields[0]) composeFields[0].input.focus();
  });
}

/* The send buttons stay at the foot of the pane over the fields: a field given the focus (by
   Tab, or a label) is scrolled to above them, not left beneath them. */
function keepClearOf(pane, bar) {
  const watch = new ResizeObserver(() => {
    if (!bar.isConnected) {
      watch.disconnect();
      return;
    }
    pane.style.scrollPaddingBottom = bar.offsetHeight + 'px';
  });
  watch.observe(bar);
}

/* The message box given the focus is shown whole above the send buttons, or from its top
   where the pane is too low for that: the user sees what is being written. */
function showWholeEditor(pane, editor, bar) {
  if (!editor.isConnected || document.activeElement !== editor) return;
  const top = pane.getBoundingClientRect().top;
  const box = editor.getBoundingClientRect();
  const foot = paneClearBottom(pane);
  if (box.top >= top && box.bottom <= foot) return;
  pane.scrollTop += box.height <= foot - top ? box.bottom - foot : box.top - top;
}

/* While typing, the caret's line stays above them too: not every engine counts the padding
   when it follows the caret. */
function keepCaretClearOf(pane, bar) {
  const caret = caretBox();
  if (!caret) return;
  const over = caret.bottom - paneClearBottom(pane);
  if (over > 0) pane.scrollTop += over + 8;
}

/* The caret's box, or null. A collapsed range has no box in every engine: then the character
   before the caret, or the element at it, stands in. */
function caretBox() {
  const sel = getSelection();
  if (!sel.rangeCount) return null;
  const range = sel.getRangeAt(0).cloneRange();
  range.collapse(false);
  let box = range.getBoundingClientRect();
  const node = range.endContainer;
  if (!box.height && node.nodeType === Node.TEXT_NODE && range.endOffset > 0) {
    range.setStart(node, range.endOffset - 1);
    box = range.getBoundingClientRect();
  } else if (!box.height && node.nodeType === Node.ELEMENT_NODE) {
    const at = node.childNodes[range.endOffset] || node.childNodes[range.endOffset - 1] || node;
    if (at.nodeType === Node.ELEMENT_NODE) box = at.getBoundingClientRect();
  }
  return box.height ? box : null;
}

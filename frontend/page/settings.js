// Settings and account setup: the account list, the add and change forms, removal, text
// size and start at login.

/* ====================================================================================
 * Settings and account setup
 *
 * The view is rebuilt on every draw: forms start closed and empty, apart from the account
 * form that S.settingsFocus asks for (the login banner's "Byt lösenord").
 * ==================================================================================== */

const SIGNATURE_MAX = 1000;
const REMOVE_ARM_MS = 4000;
const SAVED_TOAST_MS = 6000;
const GMAIL_APP_PASSWORDS = 'myaccount.google.com/apppasswords';
const SAMPLE_SIGNATURE = 't.ex.\nVänliga hälsningar\nBirgitta\n070-123 45 67';
const SAMPLE_IMAP = 'imap.exempel.se';
const SAMPLE_SMTP = 'smtp.exempel.se';

function openSettings(accountId) {
  S.settingsFocus = typeof accountId === 'string' ? accountId : null;
  Promise.resolve(leaveCompose()).catch(() => {});
  S.mode = 'settings';
  renderSidebar();
  renderList();
  renderMain();
  // The focus goes along into the view (an account's form puts it at its password itself).
  if (!S.settingsFocus) {
    const first = $('#main-pane .settings-back .btn') || $('#main-pane .settings input');
    if (first) first.focus();
  }
}

function backToMail() {
  S.mode = 'empty';
  renderSidebar();
  renderList();
  renderMain();
  const stop = $('#list .msg-row[tabindex="0"]');
  if (stop) stop.focus();
  else if (!$('#btn-refresh').hidden) $('#btn-refresh').focus();
}

function renderSettings(pane) {
  const view = h('div', { class: 'settings' });
  if (S.accounts.length) {
    view.appendChild(h('div', { class: 'settings-back' }, btn('Tillbaka till mejlen', 'back', backToMail)));
  }
  view.appendChild(h('h2', null, 'Inställningar'));
  if (!S.accounts.length) {
    view.appendChild(h('p', { class: 'welcome' },
      'Välkommen! Börja med att lägga till ett e-postkonto. Be gärna någon hjälpa dig med detta första steg.'));
  } else {
    view.appendChild(h('h3', null, 'Konton'));
    for (const account of S.accounts) view.append(...accountCard(account));
  }
  view.appendChild(h('h3', null, 'Lägg till ett e-postkonto'));
  view.appendChild(accountForm());

  const autostart = autostartSetting();
  if (autostart) view.append(h('h3', null, 'När datorn startar'), autostart);

  const version = h('p', { class: 'app-version' });
  view.appendChild(version);
  Promise.resolve(appVersion()).then((v) => {
    if (v) version.textContent = 'Ormel version ' + v + '. Ormel uppdaterar sig själv när det startar.';
  }).catch(() => {});
  pane.appendChild(view);
}

/* The card of one account and the box under it where its form opens. */
function accountCard(account) {
  const formBox = h('div', { class: 'pw-change' });
  const openForm = (focus) => {
    formBox.replaceChildren(accountEditForm(account, () => formBox.replaceChildren(), focus));
  };
  const edit = btn('Ändra', 'pen', () => {
    if (formBox.firstChild) formBox.replaceChildren();
    else openForm('name');
  }, 'small');

  const idleText = 'Ta bort kontot';
  const armedText = 'Klicka igen för att ta bort';
  const removeLabel = h('span', null, idleText);
  // The button is as large as its longer label from the start, so that arming it moves
  // nothing under the pointer.
  const remove = h('button', { class: 'btn danger small', type: 'button' },
    h('span', { class: 'steady-label', 'data-idle': idleText, 'data-armed': armedText },
      h('span', null, iconEl('trash'), removeLabel)));
  let armed = false;
  remove.addEventListener('click', () => {
    if (!armed) {
      armed = true;
      // The click that confirms counts once the double-click time has passed: the second
      // click of the double-click that armed the button is none.
      setTimeout(() => { if (armed) remove.classList.add('ready'); }, doubleClickMs());
      removeLabel.textContent = armedText;
      remove.classList.add('armed');
      setTimeout(() => {
        armed = false;
        remove.classList.remove('armed', 'ready');
        if (remove.isConnected && !remove.classList.contains('busy')) removeLabel.textContent = idleText;
      }, REMOVE_ARM_MS);
      return;
    }
    if (!remove.classList.contains('ready')) return;
    removeAccount(account, remove);
  });

  const card = h('div', { class: 'account-card' },
    h('span', { class: 'dot', style: 'background:' + cssColor(account.color) }),
    h('div', { class: 'info' },
      h('strong', null, account.name),
      h('span', { class: 'small' }, account.label ? account.email + ' · ' + account.label : account.email),
      S.authProblems.has(account.id)
        ? h('span', { class: 'small acc-problem' }, 'Inloggningen fungerar inte – lösenordet behöver bytas.')
        : null),
    edit,
    remove);

  if (S.settingsFocus === account.id) {
    openForm('password');
    // The form in the middle of the pane, then its password field and label whole in sight.
    requestAnimationFrame(() => {
      formBox.scrollIntoView({ block: 'center' });
      const field = document.activeElement && document.activeElement.closest && document.activeElement.closest('.pw-change .field');
      if (field) bringIntoPaneSight(field);
    });
  }
  return [card, formBox];
}

async function removeAccount(account, button) {
  await busy(button, 'Tar bort…', async () => {
    try {
      await call('remove_account', { id: account.id });
      S.accounts = (await call('get_accounts')) || [];
      if (S.account === account.id) {
        S.account = S.accounts.length ? S.accounts[0].id : null;
        S.folder = 'inbox';
        S.messages = [];
        S.lastSync = null;
        S.view = null;
        S.folderCounts = {};
        await loadFolders();
      }
      toast('Kontot togs bort från programmet.', { kind: 'success' });
    } catch (e) {
      errorToast(e, { kind: 'error', ms: 5000 });
    }
  });
  renderSidebar();
  renderList();
  renderMain();
  if (S.account) reloadList();
}

function errorBox() {
  return h('div', { class: 'error-box', role: 'alert' });
}

/* A password input with its "Visa"/"Dölj" button. */
function passwordRow() {
  const input = h('input', { type: 'password', spellcheck: 'false', autocomplete: 'new-password' });
  const toggle = btn('Visa', null, () => {
    const show = input.type === 'password';
    input.type = show ? 'text' : 'password';
    toggle.lastChild.textContent = show ? 'Dölj' : 'Visa';
  }, 'small');
  return { row: h('div', { class: 'pw-row' }, input, toggle), input };
}

function submitButton(label) {
  return h('button', { class: 'btn primary', type: 'submit' }, h('span', null, label));
}

/* Line ends lose their spaces and tabs, the whole loses its leading and trailing line breaks. */
function cleanSignature(text) {
  return text.split('\n').map((line) => line.replace(/[ \t]+$/, '')).join('\n').replace(/^[\r\n]+|[\r\n]+$/g, '');
}

function accountEditForm(account, close, focus) {
  const name = h('input', { type: 'text', value: account.name || '' });
  const signature = h('textarea', { class: 'sig-input', rows: 4, maxlength: SIGNATURE_MAX, placeholder: SAMPLE_SIGNATURE });
  signature.value = account.signature || '';
  const password = passwordRow();
  const servers = account.provider === 'custom' ? serverFields(account, account.email) : null;
  const errors = errorBox();
  const save = submitButton('Spara');
  const cancel = btn('Avbryt', null, () => {
    S.settingsFocus = null;
    close();
  });

  const form = h('form', { class: 'form', autocomplete: 'off', novalidate: true },
    field('Ditt namn (visas för dem som får dina mejl)', name),
    field('Signatur (läggs till sist i nya mejl, kan lämnas tom)', signature),
    field('Nytt lösenord (lämna tomt om lösenordet inte ska bytas)', password.row),
    account.password_help ? h('div', { class: 'info-box' }, account.password_help) : null,
    servers ? servers.el : null,
    errors,
    h('div', { class: 'row' }, save, cancel));

  form.addEventListener('submit', (e) => {
    e.preventDefault();
    if (save.classList.contains('busy')) return;
    errors.textContent = '';
    const newName = name.value.trim();
    const newSignature = cleanSignature(signature.value);
    const nameChanged = newName !== account.name || newSignature !== (account.signature || '');
    const typedPassword = password.input.value;
    const passwordChanged = typedPassword.trim() !== '';
    const serversChanged = !!servers && servers.changed();
    const loginChanged = passwordChanged || serversChanged;

    if (newName === '') {
      errors.textContent = 'Skriv ditt namn.';
      name.focus();
      return;
    }
    if (!nameChanged && !loginChanged) {
      S.settingsFocus = null;
      close();
      return;
    }
    const label = serversChanged ? 'Kontrollerar inställningarna…' : passwordChanged ? 'Kontrollerar lösenordet…' : 'Sparar…';
    busy(save, label, async () => {
      try {
        // The login first: nothing else is saved when it does not work.
        if (serversChanged) {
          await call('change_servers', { id: account.id, servers: servers.value(), password: passwordChanged ? typedPassword : null });
        } else if (passwordChanged) {
          await call('change_password', { id: account.id, password: typedPassword });
        }
        if (nameChanged) await call('update_account', { id: account.id, name: newName, signature: newSignature });
        S.accounts = (await call('get_accounts')) || [];
      } catch (err) {
        errors.textContent = errMsg(err);
        return;
      }
      if (loginChanged) {
        S.authProblems.delete(account.id);
        retryUnsaved([account.id]);
      }
      S.settingsFocus = null;
      toast('Ändringarna för ' + account.email + ' är sparade.' + (loginChanged ? ' Mejlen hämtas nu.' : ''),
        { kind: 'success', ms: SAVED_TOAST_MS });
      renderSidebar();
      renderMain();
      if (loginChanged && account.id === S.account) syncNow();
    });
  });

  requestAnimationFrame(() => (focus === 'password' ? password.input : name).focus());
  return form;
}

/* The number a port text begins with; 0 when it begins with none. */
function portNumber(text) {
  const n = parseInt(text, 10);
  return Number.isNaN(n) ? 0 : n;
}

function serverFields(initial, address) {
  const init = initial || {};
  const text = (v) => (v === null || v === undefined ? '' : String(v));
  const input = (value, attrs) => h('input', Object.assign({
    type: 'text', spellcheck: 'false', autocapitalize: 'off', autocorrect: 'off', value,
  }, attrs));
  const imapHost = input(text(init.imap_host), { class: 'host', placeholder: 't.ex. ' + SAMPLE_IMAP });
  const imapPort = input(String(init.imap_port || 993), { class: 'port', inputmode: 'numeric', 'aria-label': 'Port för inkommande e-post' });
  const smtpHost = input(text(init.smtp_host), { class: 'host', placeholder: 't.ex. ' + SAMPLE_SMTP });
  const smtpPort = input(String(init.smtp_port || 465), { class: 'port', inputmode: 'numeric', 'aria-label': 'Port för utgående e-post' });
  const username = input(text(init.username), {
    placeholder: address ? 'samma som e-postadressen (' + address + ')' : 'samma som e-postadressen',
  });

  const el = h('div', { class: 'server-fields' },
    field('Server för inkommande e-post (IMAP) och port', h('div', { class: 'host-row' }, imapHost, imapPort)),
    field('Server för utgående e-post (SMTP) och port', h('div', { class: 'host-row' }, smtpHost, smtpPort)),
    field('Användarnamn (lämna tomt om det är e-postadressen)', username),
    h('p', { class: 'server-note' },
      'Vanligast är port 993 för inkommande och 465 eller 587 för utgående. Ormel använder alltid en krypterad anslutning.'));

  const value = () => ({
    imap_host: imapHost.value.trim(),
    imap_port: portNumber(imapPort.value),
    smtp_host: smtpHost.value.trim(),
    smtp_port: portNumber(smtpPort.value),
    username: username.value.trim(),
  });
  const snapshot = JSON.stringify(value());
  return {
    el,
    value,
    changed: () => JSON.stringify(value()) !== snapshot,
    focus: () => imapHost.focus(),
  };
}

function gmailHelp() {
  const url = 'https://' + GMAIL_APP_PASSWORDS;
  const link = h('a', { href: url }, GMAIL_APP_PASSWORDS);
  link.addEventListener('click', (e) => {
    e.preventDefault();
    call('open_url', { url }).catch(() => {});
  });
  return h('div', { class: 'info-box gmail-help' },
    h('strong', null, 'Gmail behöver ett app-lösenord'),
    h('ol', null,
      h('li', null, 'Tvåstegsverifiering måste vara påslagen på Google-kontot.'),
      h('li', null, 'Öppna ', link, ' och logga in.'),
      h('li', null, 'Skapa ett app-lösenord och ge det namnet ”Ormel”.'),
      h('li', null, 'Kopiera de 16 bokstäverna och klistra in dem i fältet Lösenord här ovanför.')),
    h('p', null,
      h('strong', null, 'Står det ”Inställningen är inte tillgänglig för ditt konto”?'), ' ',
      'Då är tvåstegsverifieringen inte påslagen än. Slå på den, logga ut och in på Google igen och försök sedan på nytt.', ' ',
      'Om det fortfarande inte fungerar: lägg till ett telefonnummer som andra steg (det räcker inte med bara en nyckel).'));
}

function accountForm() {
  let servers = null;
  let infoSeq = 0;

  const name = h('input', { type: 'text', placeholder: 't.ex. Birgitta Lind' });
  const email = h('input', { type: 'email', spellcheck: 'false', autocapitalize: 'off', placeholder: 't.ex. birgitta.lind@telia.com' });
  const password = passwordRow();
  const helpBox = h('div', { class: 'help-box' });
  const serverBox = h('div', { class: 'server-box', hidden: true });
  const errors = errorBox();
  const submit = submitButton('Lägg till kontot');
  const manual = h('button', { class: 'link-btn', type: 'button' }, 'Ange serverinställningarna själv');

  const domain = () => {
    const t = email.value.trim().toLowerCase();
    const at = t.indexOf('@');
    if (at < 0) return '';
    const rest = t.slice(at + 1);
    const second = rest.indexOf('@');
    return second < 0 ? rest : rest.slice(0, second);
  };
  const serversShown = () => !serverBox.hidden && servers !== null;

  const showServers = (guess, intro) => {
    servers = serverFields(guess, email.value.trim());
    serverBox.replaceChildren(h('div', { class: 'info-box' }, intro), servers.el);
    serverBox.hidden = false;
    manual.hidden = true;
  };

  const updateHelp = async (typed) => {
    // A guess nobody touched belonged to the address as it was.
    if (typed && serversShown() && !servers.changed()) {
      serverBox.hidden = true;
      serverBox.replaceChildren();
      servers = null;
    }
    const seq = ++infoSeq;
    let info = null;
    if (domain().includes('.')) {
      try {
        info = await call('provider_info', { email: email.value });
      } catch (e) {
        info = null;
      }
    }
    if (seq !== infoSeq) return;
    helpBox.replaceChildren();
    if (info) {
      helpBox.appendChild(info.label === 'Gmail'
        ? gmailHelp()
        : h('div', { class: info.unsupported ? 'error-box' : 'info-box' }, info.help));
    }
    manual.hidden = !!info || !serverBox.hidden;
  };

  manual.addEventListener('click', () => {
    const d = domain();
    showServers({ imap_host: d ? 'imap.' + d : '', imap_port: 993, smtp_host: d ? 'smtp.' + d : '', smtp_port: 465, username: '' },
      'Skriv in uppgifterna från e-postleverantören (de brukar finnas på leverantörens webbplats, under t.ex. ”IMAP” eller ”e-postprogram”).');
    servers.focus();
  });
  email.addEventListener('input', () => updateHelp(true));

  const form = h('form', { class: 'form', autocomplete: 'off', novalidate: true },
    field('Ditt namn (visas för dem som får dina mejl)', name),
    field('E-postadress', email),
    field('Lösenord', password.row),
    helpBox,
    serverBox,
    errors,
    h('div', { class: 'row' }, submit, manual));

  form.addEventListener('submit', (e) => {
    e.preventDefault();
    if (submit.classList.contains('busy')) return;
    errors.textContent = '';
    const withServers = serversShown();
    busy(submit, withServers ? 'Kontrollerar uppgifterna…' : 'Letar efter inställningarna… (kan ta en liten stund)', async () => {
      try {
        const answer = await call('add_account', {
          name: name.value,
          email: email.value,
          password: password.input.value,
          servers: withServers ? servers.value() : null,
        });
        if (answer && answer.status === 'need_servers') {
          showServers(answer.guess, [
            h('strong', null, 'Ormel hittade inte inställningarna för den här e-postadressen.'), ' ',
            'Fråga e-postleverantören (eller titta på deras webbplats under t.ex. ”IMAP” eller ”e-postprogram”) och fyll i uppgifterna här nedanför.', ' ',
            'Det Ormel gissade står redan ifyllt.']);
          requestAnimationFrame(() => {
            serverBox.scrollIntoView({ block: 'nearest' });
            if (servers) servers.focus();
          });
          return;
        }
        const added = answer.account;
        S.accounts = (await call('get_accounts')) || [];
        toast('Kontot ' + added.email + ' är tillagt' + (added.label ? ' (' + added.label + ')' : '') + '. Mejlen hämtas nu.',
          { kind: 'success', ms: SAVED_TOAST_MS });
        S.account = added.id;
        storageSet(ACCOUNT_KEY, added.id);
        S.mode = 'empty';
        S.folderCounts = {};
        await loadFolders();
        await selectFolder('inbox', true);
      } catch (err) {
        errors.textContent = errMsg(err);
        // An own domain whose mail Google runs: the lookup could not know it was Gmail.
        if (errKind(err) === 'auth' && errMsg(err).includes('Gmail') && !helpBox.firstChild) helpBox.appendChild(gmailHelp());
        showFormError(errors, fieldOfError(err, { name, email, password: password.input, servers: withServers ? servers : null }));
      }
    });
  });

  updateHelp(false);
  return form;
}

/* The field an add-account error is about, from its kind and its words; null for none. */
function fieldOfError(err, f) {
  const m = errMsg(err).toLowerCase();
  if (errKind(err) === 'auth' || m.includes('lösenord')) return f.password;
  if (m.includes('namn')) return f.name;
  if (f.servers) {
    const inputs = f.servers.el.querySelectorAll('input');
    const [imapHost, imapPort, smtpHost, smtpPort] = inputs;
    const port = m.includes('port');
    if (m.includes('utgående')) return port ? smtpPort : smtpHost;
    if (m.includes('inkommande') || m.includes('server')) return port ? imapPort : imapHost;
  }
  if (m.includes('adress') || m.includes('kontot')) return f.email;
  return null;
}

/* An error shown under a form can lie out of sight, and Enter then seems to do nothing: the
   error and its field are brought into sight together (the error first when both do not
   fit), and the field gets the focus. */
let errorFieldFocus = null;

function showFormError(errorEl, fieldEl) {
  requestAnimationFrame(() => {
    const pane = $('#main-pane');
    // This focus brings the error along: the field alone is not what is to be seen.
    errorFieldFocus = fieldEl;
    if (fieldEl) fieldEl.focus({ preventScroll: true });
    errorFieldFocus = null;
    const view = pane.getBoundingClientRect();
    const e = errorEl.getBoundingClientRect();
    const f = fieldEl ? fieldEl.getBoundingClientRect() : e;
    const top = Math.min(e.top, f.top) - 12;
    const bottom = Math.max(e.bottom, f.bottom) + 12;
    if (bottom - top > view.height) errorEl.scrollIntoView({ block: 'nearest' });
    else if (top < view.top) pane.scrollTop -= view.top - top;
    else if (bottom > view.bottom) pane.scrollTop += bottom - view.bottom;
  });
}

/* A field given the focus (by Tab, a click, or a view that opens at it) is shown whole with
   its label in the main pane, above the compose view's send buttons: the engine's own scroll
   brings only the input to the pane's edge. At once, and again after that scroll. */
function keepFieldInSight(e) {
  const el = e.target;
  if (el === errorFieldFocus || !el.matches || !el.matches('input, textarea, select')) return;
  const box = el.closest('.field');
  if (!box) return;
  const show = () => {
    if (document.activeElement === el && box.isConnected) bringIntoPaneSight(box);
  };
  show();
  requestAnimationFrame(show);
}

/* Scrolls the main pane so that `el` shows whole, with a little room around it (its top first
   when it is taller than the pane). */
function bringIntoPaneSight(el) {
  const pane = $('#main-pane');
  const view = pane.getBoundingClientRect();
  const room = 12;
  const top = view.top + room;
  const bottom = paneClearBottom(pane) - room;
  const box = el.getBoundingClientRect();
  if (box.top < top || box.height > bottom - top) pane.scrollTop -= top - box.top;
  else if (box.bottom > bottom) pane.scrollTop += box.bottom - bottom;
}

/* Start at login: one checkbox, usable once the back end has said how it stands. */
function autostartSetting() {
  const box = h('input', { type: 'checkbox', disabled: true });
  const status = h('div', { class: 'setting-status' });
  const hint = isMac()
    ? 'Ormel startar då i bakgrunden, och antalet olästa mejl syns på ikonen i Dock.'
    : 'Ormel startar då i bakgrunden (minimerat), och antalet olästa mejl syns på ikonen i aktivitetsfältet.';
  const row = h('label', { class: 'setting-row' }, box,
    h('div', null,
      h('div', null, h('strong', null, 'Starta Ormel automatiskt när datorn startar')),
      h('div', { class: 'explain' }, h('small', null, hint)),
      status));

  call('get_autostart').then((on) => {
    box.checked = on === true;
    box.disabled = false;
  }, () => {
    box.disabled = false;
  });

  box.addEventListener('change', async () => {
    const wanted = box.checked;
    box.disabled = true;
    status.textContent = 'Sparar…';
    try {
      await call('set_autostart', { enabled: wanted });
      status.textContent = wanted ? 'På – Ormel startar med datorn.' : 'Av.';
    } catch (e) {
      box.checked = !wanted;
      status.textContent = '';
      errorToast(e, { kind: 'error' });
    }
    box.disabled = false;
  });
  return h('div', { class: 'form' }, row);
}

/* The running version from the shell's script interface; "" when it cannot be read. */
function appVersion() {
  try {
    const v = window.ormelShell.version;
    return typeof v === 'string' ? v : '';
  } catch (e) {
    return '';
  }
}

// The recipient field (chips, suggestions) and the message editor of the compose view.

/* ====================================================================================
 * Recipient field and message editor
 * ==================================================================================== */

/* An address: something, "@", something, ".", two or more; none of the parts may hold white
   space, "@", angle or round brackets, ",", ";", ":", '"' or "\". */
const EMAIL_RE = /^[^\s@<>(),;:"\\]+@[^\s@<>(),;:"\\]+\.[^\s@<>(),;:"\\]{2,}$/;

function splitRecipients(text) {
  const items = [];
  let cur = '';
  let inQuotes = false;
  let inAngle = false;
  for (const ch of String(text || '')) {
    if (ch === '"') inQuotes = !inQuotes;
    else if (ch === '<') inAngle = true;
    else if (ch === '>') inAngle = false;
    if ((ch === ',' || ch === ';' || ch === '\n') && !inQuotes && !inAngle) {
      items.push(cur);
      cur = '';
    } else {
      cur += ch;
    }
  }
  items.push(cur);
  return items.map((s) => s.trim()).filter((s) => s !== '');
}

function parseOne(text) {
  const rest = String(text || '').trim().replace(/[.,;]+$/, '');
  let name = '';
  let addr = rest;
  const m = /^([\s\S]*)<([^<>]+)>$/.exec(rest);
  if (m) {
    name = m[1].trim().replace(/^"/, '').replace(/"$/, '').trim();
    addr = m[2].trim();
  }
  addr = addr.replace(/^mailto:/i, '');
  return { name, addr, valid: EMAIL_RE.test(addr) };
}

function parseRecipients(text) {
  return splitRecipients(text).map(parseOne);
}

function joinRecipients(list) {
  return (list || []).map((r) => (r.valid ? fmtAddr(r) : r.addr)).join(', ');
}

function endsWithSeparator(text) {
  const t = String(text || '').replace(/\s+$/, '');
  if (!/[,;]$/.test(t)) return false;
  if ((t.split('"').length - 1) % 2 !== 0) return false;
  return t.lastIndexOf('<') <= t.lastIndexOf('>');
}

function recipientField(state, key, label, placeholder) {
  const input = h('input', { type: 'text', autocomplete: 'off', spellcheck: 'false', 'aria-label': label });
  const box = h('div', { class: 'recip-box' }, input);
  const el = field(label, box);
  let suggestEl = null;
  let items = [];
  let active = -1;
  let request = 0;
  const list = () => state[key];

  const clearError = () => {
    el.classList.remove('invalid');
    const e = el.querySelector(':scope > .field-error');
    if (e) e.remove();
  };
  const closeSuggest = () => {
    if (suggestEl) suggestEl.remove();
    suggestEl = null;
    items = [];
    active = -1;
    request += 1;
  };
  const add = (r) => {
    const low = r.addr.toLowerCase();
    if (!list().some((x) => x.addr.toLowerCase() === low)) list().push(r);
  };
  const changed = () => {
    markDirty();
    clearError();
    renderPills();
  };
  const commitText = (text) => {
    const found = splitRecipients(text).map(parseOne).filter((r) => r.addr !== '');
    if (!found.length) return;
    for (const r of found) add(r);
    changed();
  };
  const commit = () => {
    const text = input.value.trim();
    input.value = '';
    closeSuggest();
    if (text !== '') commitText(text);
  };
  const editPill = (r) => {
    commit();
    const i = list().indexOf(r);
    if (i >= 0) list().splice(i, 1);
    input.value = r.name ? fmtAddr(r) : r.addr;
    changed();
    input.focus();
    input.setSelectionRange(input.value.length, input.value.length);
  };
  const removePill = (r) => {
    const i = list().indexOf(r);
    if (i >= 0) list().splice(i, 1);
    changed();
    input.focus();
  };
  function renderPills() {
    for (const p of box.querySelectorAll(':scope > .pill')) p.remove();
    for (const r of list()) {
      const shownText = r.name || r.addr;
      const text = h('button', {
        class: 'pill-text', type: 'button',
        title: r.valid ? r.addr + ' – klicka för att ändra' : 'Adressen ser inte rätt ut – klicka för att rätta',
      }, h('span', { class: 'pill-name' }, shownText), r.name ? h('span', { class: 'pill-addr' }, r.addr) : null);
      text.addEventListener('click', () => editPill(r));
      const x = h('button', { class: 'pill-x', type: 'button', title: 'Ta bort ' + shownText, 'aria-label': 'Ta bort ' + shownText }, '×');
      x.addEventListener('click', () => removePill(r));
      box.insertBefore(h('span', { class: 'pill' + (r.valid ? '' : ' invalid') }, text, x), input);
    }
    input.placeholder = list().length ? 'Lägg till fler…' : placeholder;
  }
  const choose = (contact, stay) => {
    input.value = '';
    closeSuggest();
    add({ name: contact.name || '', addr: contact.addr, valid: true });
    changed();
    if (stay !== false) input.focus();
  };
  const renderSuggest = () => {
    if (suggestEl) suggestEl.remove();
    suggestEl = null;
    if (!items.length) return;
    suggestEl = h('div', { class: 'suggest', role: 'listbox' });
    items.forEach((item, i) => {
      const b = h('button', { class: i === active ? 'active' : null, type: 'button', role: 'option', tabindex: '-1' },
        h('span', { class: 's-name' }, item.name || item.addr), item.name ? h('span', { class: 's-addr' }, item.addr) : null);
      b.addEventListener('mousedown', (e) => {
        e.preventDefault();
        choose(item);
      });
      suggestEl.appendChild(b);
    });
    el.appendChild(suggestEl);
  };

  box.addEventListener('mousedown', (e) => {
    if (e.target === box) {
      e.preventDefault();
      input.focus();
    }
  });
  input.addEventListener('input', () => {
    markDirty();
    const v = input.value;
    if (endsWithSeparator(v)) {
      input.value = '';
      commitText(v);
    } else {
      const parts = splitRecipients(v);
      if (parts.length > 1) {
        input.value = parts[parts.length - 1];
        commitText(parts.slice(0, -1).join(', '));
      }
    }
    const token = input.value.trim();
    if (token === '') {
      closeSuggest();
      return;
    }
    request += 1;
    const mine = request;
    call('suggest_contacts', { account: state.account, q: token }).then((answer) => {
      if (mine !== request) return;
      const have = new Set(list().map((r) => r.addr.toLowerCase()));
      items = (answer || []).filter((a) => a && a.addr && !have.has(String(a.addr).toLowerCase())).slice(0, 6);
      active = items.length ? 0 : -1;
      renderSuggest();
    }, () => {
      if (mine === request) closeSuggest();
    });
  });
  input.addEventListener('keydown', (e) => {
    if (suggestEl && items.length) {
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        e.preventDefault();
        active = e.key === 'ArrowDown' ? (active + 1) % items.length : (active - 1 + items.length) % items.length;
        renderSuggest();
        return;
      }
      // Enter takes the suggestion and stays for the next recipient; Tab takes it and goes
      // on to the next field, as its default does.
      if ((e.key === 'Enter' || (e.key === 'Tab' && !e.shiftKey)) && active >= 0) {
        if (e.key === 'Enter') e.preventDefault();
        choose(items[active], e.key === 'Enter');
        return;
      }
    }
    if (e.key === 'Escape') closeSuggest();
    else if (e.key === 'Enter') {
      e.preventDefault();
      commit();
    } else if (e.key === 'Tab' && input.value.trim() !== '') {
      commit();
    }
  });
  input.addEventListener('blur', () => {
    setTimeout(() => {
      if (document.activeElement !== input) commit();
    }, 120);
  });

  renderPills();
  return { el, input, key, commit };
}

function escapeHtml(text) {
  return String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

function isBigNode(node) {
  if (node.tagName === 'FONT') {
    const raw = node.getAttribute('size');
    const n = raw === null ? 3 : parseInt(raw, 10);
    return n >= 5;
  }
  const size = (node.style && node.style.fontSize) || '';
  return size.includes('1.4em') || size.includes('large');
}

function isBoldNode(node) {
  if (node.tagName === 'B' || node.tagName === 'STRONG') return true;
  const weight = String((node.style && node.style.fontWeight) || '');
  return ['bold', '600', '700', '800', '900'].some((w) => weight.includes(w));
}

function serializeEditor(node, mode) {
  let out = '';
  for (const child of Array.from(node.childNodes)) {
    if (child.nodeType === 3) {
      out += escapeHtml(child.nodeValue);
      continue;
    }
    if (child.nodeType !== 1) continue;
    const tag = child.tagName;
    // Their text is code, not part of the message.
    if (tag === 'SCRIPT' || tag === 'STYLE' || tag === 'TEMPLATE' || tag === 'NOSCRIPT') continue;
    const inner = serializeEditor(child, mode);
    if (tag === 'BR') {
      out += '<br>';
    } else if (tag === 'DIV' || tag === 'P') {
      out += '<div>' + (inner === '' ? '<br>' : inner) + '</div>';
    } else if (inner !== '') {
      let s = inner;
      if (isBigNode(child)) s = mode === 'edit' ? '<font size="5">' + s + '</font>' : '<span style="font-size:1.4em">' + s + '</span>';
      if (isBoldNode(child)) s = '<b>' + s + '</b>';
      out += s;
    }
  }
  return out;
}

/* The editor's own nodes for what `node` holds, as serializeEditor reads it in 'edit' mode:
 * text, line breaks, lines, bold and large text; everything else leaves only its text. */
function appendEditorNodes(node, target) {
  for (const child of Array.from(node.childNodes)) {
    if (child.nodeType === 3) {
      if (child.nodeValue !== '') target.appendChild(document.createTextNode(child.nodeValue));
      continue;
    }
    if (child.nodeType !== 1) continue;
    const tag = child.tagName;
    if (tag === 'SCRIPT' || tag === 'STYLE' || tag === 'TEMPLATE' || tag === 'NOSCRIPT') continue;
    const inner = document.createDocumentFragment();
    appendEditorNodes(child, inner);
    if (tag === 'BR') {
      target.appendChild(document.createElement('br'));
    } else if (tag === 'DIV' || tag === 'P') {
      const line = document.createElement('div');
      line.appendChild(inner.childNodes.length ? inner : document.createElement('br'));
      target.appendChild(line);
    } else if (inner.childNodes.length) {
      let piece = inner;
      if (isBigNode(child)) {
        const big = document.createElement('font');
        big.setAttribute('size', '5');
        big.appendChild(piece);
        piece = big;
      }
      if (isBoldNode(child)) {
        const bold = document.createElement('b');
        bold.appendChild(piece);
        piece = bold;
      }
      target.appendChild(piece);
    }
  }
}

/* The editor's first content: the saved formatted text (parsed in an inert document, rebuilt
 * node by node), or the plain text with its line breaks. */
function fillEditor(el, state) {
  if (state.body_html) {
    const doc = new DOMParser().parseFromString('<body>' + state.body_html + '</body>', 'text/html');
    appendEditorNodes(doc.body, el);
    return;
  }
  String(state.body || '').split('\n').forEach((line, i) => {
    if (i > 0) el.appendChild(document.createElement('br'));
    if (line !== '') el.appendChild(document.createTextNode(line));
  });
}

let editorSelectionHandler = null;
let currentEditor = null;

function messageEditor(state) {
  const el = h('div', {
    class: 'editor', contenteditable: 'true', spellcheck: 'true', lang: 'sv', role: 'textbox',
    'aria-multiline': 'true', 'aria-label': 'Meddelande',
  });
  // Built node by node: text, line breaks, bold and large text only.
  fillEditor(el, state);
  const update = () => {
    // The rendered text (line breaks included) exists only once the editor is in the page;
    // the view calls this again right after adding it.
    if (!el.isConnected) return;
    state.body = el.innerText.replace(/\u00a0/g, ' ');
    state.body_html = serializeEditor(el, 'out');
  };
  const fmtButton = (letter, letterClass, label, title, run) => {
    const b = h('button', { class: 'fmt-btn', type: 'button', title, 'aria-pressed': 'false' },
      h('span', { class: letterClass, 'aria-hidden': 'true' }, letter), h('span', null, label));
    b.addEventListener('mousedown', (e) => e.preventDefault());
    b.addEventListener('click', () => {
      el.focus();
      document.execCommand('styleWithCSS', false, false);
      run();
      update();
      markDirty();
      sync();
    });
    return b;
  };
  const bold = fmtButton('F', 'fmt-icon', 'Fet', 'Fet stil – markera text och klicka, eller klicka och skriv',
    () => document.execCommand('bold'));
  // Large text is the editor's own mark, read from the text itself: the engine's font-size
  // value is a size in pixels mapped to its old steps, and plain text at a large text size
  // already counts as step 5 there. A press with the caret alone sets what comes when typing,
  // which the text shows only then: until the caret moves, the button shows that.
  let typing = null;
  const big = fmtButton('A', 'fmt-icon big', 'Större text', 'Större text – markera text och klicka, eller klicka och skriv', () => {
    const larger = !bigAtSelection(el);
    document.execCommand('fontSize', false, larger ? '5' : '3');
    const sel = document.getSelection();
    typing = sel.isCollapsed ? { node: sel.anchorNode, offset: sel.anchorOffset, larger } : null;
  });
  const sync = () => {
    const sel = document.getSelection();
    if (!sel || !sel.rangeCount || !el.contains(sel.anchorNode)) return;
    bold.setAttribute('aria-pressed', String(document.queryCommandState('bold')));
    const pending = typing && sel.isCollapsed && sel.anchorNode === typing.node && sel.anchorOffset === typing.offset;
    if (!pending) typing = null;
    big.setAttribute('aria-pressed', String(pending ? typing.larger : bigAtSelection(el)));
  };
  el.addEventListener('input', () => {
    update();
    markDirty();
  });
  el.addEventListener('paste', (e) => {
    e.preventDefault();
    const text = (e.clipboardData && e.clipboardData.getData('text/plain')) || '';
    document.execCommand('insertText', false, text);
  });
  el.addEventListener('keydown', (e) => {
    if ((e.ctrlKey || e.metaKey) && ['i', 'u'].includes((e.key || '').toLowerCase())) e.preventDefault();
  });
  if (editorSelectionHandler) document.removeEventListener('selectionchange', editorSelectionHandler);
  editorSelectionHandler = sync;
  document.addEventListener('selectionchange', sync);
  currentEditor = el;
  update();
  const bar = h('div', { class: 'fmt-bar', role: 'toolbar', 'aria-label': 'Textformat' }, bold, big);
  rovingToolbar(bar);
  return { el, bar, update };
}

/* A toolbar is one Tab stop, the button last used in it; the left and right arrow keys (round
   the ends), Home and End move between its buttons. */
function rovingToolbar(bar) {
  const buttons = () => Array.from(bar.querySelectorAll('button')).filter((b) => !b.hidden && !b.disabled);
  const stop = (button) => {
    for (const b of bar.querySelectorAll('button')) b.tabIndex = b === button ? 0 : -1;
  };
  stop(buttons()[0]);
  bar.addEventListener('focusin', (e) => {
    if (e.target.closest('button')) stop(e.target.closest('button'));
  });
  bar.addEventListener('keydown', (e) => {
    const all = buttons();
    const at = all.indexOf(document.activeElement);
    if (at < 0 || e.altKey || e.ctrlKey || e.metaKey) return;
    const to = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: all.length - 1 }[e.key];
    if (to === undefined) return;
    e.preventDefault();
    all[(to + all.length) % all.length].focus();
  });
}

/* Whether the selection starts in large text: the nearest sized element around it decides. */
function bigAtSelection(editor) {
  const sel = document.getSelection();
  if (!sel || !sel.rangeCount) return false;
  const range = sel.getRangeAt(0);
  let node = range.startContainer;
  // A selection that starts at the end of a text starts in the next text.
  if (node.nodeType === Node.TEXT_NODE && range.startOffset === node.length && !range.collapsed && node.nextSibling) node = node.nextSibling;
  else if (node.nodeType === Node.ELEMENT_NODE && node.childNodes[range.startOffset]) node = node.childNodes[range.startOffset];
  for (; node && node !== editor; node = node.parentNode) {
    if (node.nodeType !== Node.ELEMENT_NODE) continue;
    if (node.tagName === 'FONT' && node.hasAttribute('size')) return isBigNode(node);
    if (isBigNode(node)) return true;
  }
  return false;
}

function focusStart() {
  const el = currentEditor;
  if (!el || !el.isConnected) return;
  el.focus();
  const sel = document.getSelection();
  const range = document.createRange();
  range.setStart(el, 0);
  range.collapse(true);
  sel.removeAllRanges();
  sel.addRange(range);
  el.scrollTop = 0;
}

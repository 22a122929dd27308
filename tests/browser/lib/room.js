// Checks of the page's room on the screen, run inside the page: by the browser tests (through
// page.evaluate of this file's text) and by the real window's tests (after the page's own
// script). Each gives what it found wrong, so that a failure shows it.
window.ROOM = (() => {
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));

  // The part of an element that can be seen: its box cut by every ancestor that clips.
  const seenBox = (el) => {
    let r = el.getBoundingClientRect();
    let box = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    for (let a = el.parentElement; a; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
      r = a.getBoundingClientRect();
      box = { left: Math.max(box.left, r.left), top: Math.max(box.top, r.top), right: Math.min(box.right, r.right), bottom: Math.min(box.bottom, r.bottom) };
    }
    box = { left: Math.max(box.left, 0), top: Math.max(box.top, 0), right: Math.min(box.right, innerWidth), bottom: Math.min(box.bottom, innerHeight) };
    return box.right - box.left > 1 && box.bottom - box.top > 1 ? box : null;
  };
  const meets = (a, b) => a.left < b.right - 1 && a.right > b.left + 1 && a.top < b.bottom - 1 && a.bottom > b.top + 1;
  const name = (el) => (el.getAttribute('aria-label') || el.textContent || el.placeholder || el.id || el.tagName).trim().replace(/\s+/g, ' ').slice(0, 40);
  // A text's characters as drawn: each with the top of its box, or `space` on the one before
  // where a character has no box.
  const drawnChars = (text, chars = []) => {
    for (let i = 0; i < text.length; i++) {
      const range = document.createRange();
      range.setStart(text, i);
      range.setEnd(text, i + 1);
      // A character at the start of a line can also give an empty box at the end of the line
      // before (WebKit): its own box is the one with a width.
      const r = Array.from(range.getClientRects()).filter((b) => b.width > 0).pop();
      // White space at the end of a line has no box: it counts as a break between words.
      if (r) chars.push({ c: text.data[i], top: r.top });
      else if (chars.length) chars[chars.length - 1].space = true;
    }
    return chars;
  };
  // "word|rest" around each line break between two characters that `parts` does not let part.
  const breaksInside = (chars, parts) => {
    const out = [];
    for (let i = 1; i < chars.length; i++) {
      if (chars[i].top <= chars[i - 1].top + 2 || chars[i - 1].space || parts(chars[i - 1].c, chars[i].c)) continue;
      const text = chars.map((x) => x.c).join('');
      out.push(text.slice(Math.max(0, i - 8), i) + '|' + text.slice(i, i + 8));
    }
    return out;
  };

  return {
    frames,

    // What a toast lies over: every control and banner in sight (wherever its pane is
    // scrolled), and a column itself, its scroll bar with it.
    underToasts() {
      const toasts = Array.from(document.querySelectorAll('#toasts .toast')).map((t) => t.getBoundingClientRect());
      const out = [];
      const controls = 'button, input, textarea, select, [contenteditable="true"], .msg-row, #offline-banner, #auth-banner, a[href]';
      for (const el of document.querySelectorAll(controls)) {
        if (el.closest('#toasts')) continue;
        const box = seenBox(el);
        if (box && toasts.some((t) => meets(t, box))) out.push(name(el));
      }
      for (const pane of document.querySelectorAll('#sidebar, #list-pane, #list, #main-pane')) {
        const box = seenBox(pane);
        if (box && toasts.some((t) => meets(t, box))) out.push('#' + pane.id);
      }
      return out;
    },

    // Where each control in sight is (within the elements of `within`, else all): "name
    // left,top", for a comparison before and after.
    places(within) {
      const out = [];
      const controls = 'button, input, textarea, select, [contenteditable="true"], .msg-row, a[href]';
      for (const el of document.querySelectorAll(controls)) {
        if (el.closest('#toasts') || (within && !el.closest(within)) || !seenBox(el)) continue;
        const r = el.getBoundingClientRect();
        out.push(`${name(el)} ${Math.round(r.left)},${Math.round(r.top)}`);
      }
      return out;
    },

    // Lines of the message box in sight: in the pane, above the send buttons.
    editorLines() {
      const editor = document.querySelector('.compose .editor');
      const bar = document.querySelector('.compose-actions');
      if (!editor || !bar) return 0;
      const box = seenBox(editor);
      if (!box) return 0;
      const inner = editor.getBoundingClientRect();
      const s = getComputedStyle(editor);
      const top = Math.max(box.top, inner.top + parseFloat(s.borderTopWidth) + parseFloat(s.paddingTop));
      const bottom = Math.min(box.bottom, bar.getBoundingClientRect().top, inner.bottom - parseFloat(s.borderBottomWidth) - parseFloat(s.paddingBottom));
      return Math.max(0, bottom - top) / parseFloat(s.lineHeight);
    },

    // The rows the send buttons take.
    sendRows() {
      const mids = Array.from(document.querySelectorAll('.compose-actions .btn')).map((b) => {
        const r = b.getBoundingClientRect();
        return (r.top + r.bottom) / 2;
      });
      return mids.filter((m, i) => !mids.slice(0, i).some((o) => Math.abs(o - m) < 6)).length;
    },

    // Hints of the compose view's empty fields that do not fit their field.
    cutHints() {
      const canvas = document.createElement('canvas').getContext('2d');
      const out = [];
      for (const input of document.querySelectorAll('.compose input[placeholder]')) {
        if (input.value || !input.placeholder) continue;
        const s = getComputedStyle(input);
        canvas.font = `${s.fontStyle} ${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
        const room = input.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
        if (canvas.measureText(input.placeholder).width > room + 0.5) out.push(input.placeholder);
      }
      return out;
    },

    // Folder buttons that, given the focus, are not wholly in sight above the text size
    // block, or are not after a redraw of the sidebar.
    async foldersOutOfSight() {
      const out = [];
      const inSight = (el) => {
        const r = el.getBoundingClientRect();
        const foot = document.querySelector('.sidebar-bottom').getBoundingClientRect().top;
        const side = document.querySelector('#sidebar').getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return r.top >= side.top && r.bottom <= foot && hit && el.contains(hit);
      };
      const count = document.querySelectorAll('#folders .folder').length;
      for (let i = 0; i < count; i++) {
        const button = () => document.querySelectorAll('#folders .folder')[i];
        const key = button().textContent.trim();
        button().focus();
        await frames();
        if (!inSight(button())) out.push(key);
        renderSidebar();
        await frames();
        if (document.activeElement !== button()) out.push(key + ' lost the focus in a redraw');
        else if (!inSight(button())) out.push(key + ' after a redraw');
      }
      return out;
    },

    // What of "Inkorg" and of the outbox card holding `text` can be seen, each part whole:
    // between "Skriv nytt mejl" and the sidebar's foot, inside every part that scrolls it, not
    // under anything. `title` is the card's first line of words, `choices` all its buttons.
    cardInSight(text) {
      const whole = (el, r = el.getBoundingClientRect()) => {
        const top = document.querySelector('.sidebar-top').getBoundingClientRect().bottom;
        const foot = document.querySelector('.sidebar-bottom').getBoundingClientRect().top;
        if (!r.height || r.top < top - 0.5 || r.bottom > foot + 0.5) return false;
        for (let a = el.parentElement; a; a = a.parentElement) {
          if (getComputedStyle(a).overflowY === 'visible') continue;
          const p = a.getBoundingClientRect();
          if (r.top < p.top - 0.5 || r.bottom > p.bottom + 0.5) return false;
        }
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return !!hit && el.contains(hit);
      };
      const item = Array.from(document.querySelectorAll('#outbox .outbox-item')).find((c) => c.textContent.includes(text));
      if (!item) return { card: 'missing' };
      const range = document.createRange();
      range.selectNodeContents(item.firstElementChild);
      const firstLine = Array.from(range.getClientRects()).find((r) => r.width > 0);
      return {
        inbox: whole(document.querySelector('#folders .folder')),
        title: !!firstLine && whole(item.firstElementChild, firstLine),
        choices: Array.from(item.querySelectorAll(':scope > .row .btn')).every((b) => whole(b)),
      };
    },

    // Places where the header's addresses break inside a word: "word|rest" around the break.
    brokenAddresses() {
      const out = [];
      for (const value of document.querySelectorAll('.reader .header .value')) {
        const chars = [];
        const walker = document.createTreeWalker(value, NodeFilter.SHOW_TEXT);
        for (let t = walker.nextNode(); t; t = walker.nextNode()) drawnChars(t, chars);
        out.push(...breaksInside(chars, (before, at) => /[\s@.,\-]/.test(before) || /[\s,]/.test(at)));
      }
      return out;
    },

    // Places where the open mail's text breaks a line inside a word (not after a space, a hyphen
    // or a slash), text by text: "word|rest" around the break.
    brokenWords() {
      const host = document.querySelector('.reader .mail-body');
      const wrap = host && host.shadowRoot && host.shadowRoot.querySelector('.wrap');
      const root = wrap && (wrap.shadowRoot || wrap);
      if (!root) return ['no mail'];
      const out = [];
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let t = walker.nextNode(); t; t = walker.nextNode()) {
        if (t.parentElement && t.parentElement.closest('style')) continue;
        out.push(...breaksInside(drawnChars(t), (before, at) => /[\s\-\u2010-\u2014/]/.test(before) || /\s/.test(at)));
      }
      return out;
    },
  };
})();

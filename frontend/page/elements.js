// Small builders of the page's elements ($, h, icons, buttons, spinners, fields), used by
// every view.

/* ====================================================================================
 * Element builders
 * ==================================================================================== */

function $(selector, root) {
  return (root || document).querySelector(selector);
}

function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs || {})) {
    if (value === null || value === undefined || value === false) continue;
    if (name === 'class') el.className = value;
    else if (name.startsWith('on')) el.addEventListener(name.slice(2), value);
    else if (name === 'value') el.value = value;
    else el.setAttribute(name, value === true ? '' : String(value));
  }
  appendChildren(el, children);
  return el;
}

function appendChildren(el, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) appendChildren(el, child);
    else if (child instanceof Node) el.appendChild(child);
    else el.appendChild(document.createTextNode(String(child)));
  }
}

const SVG_NS = 'http://www.w3.org/2000/svg';

function iconEl(name) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  const attrs = {
    viewBox: '0 0 24 24', fill: 'none', stroke: 'currentColor', 'stroke-width': '2',
    'stroke-linecap': 'round', 'stroke-linejoin': 'round', 'aria-hidden': 'true', focusable: 'false',
  };
  for (const [k, v] of Object.entries(attrs)) svg.setAttribute(k, v);
  for (const s of ICONS[name] || []) {
    const shape = document.createElementNS(SVG_NS, Array.isArray(s) ? 'circle' : 'path');
    if (Array.isArray(s)) {
      shape.setAttribute('cx', String(s[0]));
      shape.setAttribute('cy', String(s[1]));
      shape.setAttribute('r', String(s[2]));
    } else {
      shape.setAttribute('d', s);
    }
    svg.appendChild(shape);
  }
  return svg;
}

function btn(label, iconName, onClick, extra) {
  return h('button', { class: 'btn' + (extra ? ' ' + extra : ''), type: 'button', onclick: onClick },
    iconName ? iconEl(iconName) : null, h('span', null, label));
}

function spinner(big) {
  return h('span', { class: big ? 'spinner big' : 'spinner', 'aria-hidden': 'true' });
}

let fieldSeq = 0;

/* A labelled field: the label names the input (or the first input inside a row). */
function field(label, input, extra) {
  const target = input.matches('input, textarea, select') ? input : input.querySelector('input, textarea, select');
  let labelEl;
  if (target) {
    if (!target.id) target.id = 'field-' + ++fieldSeq;
    labelEl = h('label', { for: target.id }, label);
  } else {
    labelEl = h('label', null, label);
  }
  return h('div', { class: 'field' }, labelEl, input, extra || null);
}

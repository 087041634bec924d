// Small helpers shared by the viewer's modules: element lookup, text and
// HTML escaping. Nothing here touches the page when imported.
import {WIDE_MIN} from './config.js';

export function $(id) {
  return document.getElementById(id);
}

export function text(v) {
  return v === undefined || v === null ? '' : String(v);
}

// HTML escaping for text and attribute values (the single quote is left
// alone: every attribute is written in double quotes).
export function esc(v) {
  return text(v).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

// A CSS attribute selector matching the exact value r.
export function attrSelector(name, r) {
  return '[' + name + '="' + text(r).replace(/["\\]/g, '\\$&') + '"]';
}

// Links are made only to web addresses: the scheme is http or https, in
// any letter case. Anything else (file paths, "~", other schemes) is not
// linked.
export function isWebAddress(v) {
  return typeof v === 'string' && /^https?:/i.test(v);
}

export function link(cls, href, label) {
  return '<a class="' + cls + '" href="' + esc(href) + '" target="_blank" rel="noopener">' + label + '</a>';
}

export function present(v) {
  return v !== undefined && v !== null && v !== '';
}

export function isWide() {
  return window.innerWidth > WIDE_MIN;
}

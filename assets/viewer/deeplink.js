// Deep links, without the page: the address's fragment names the pinned
// part ("#U7") or, in a design, the open sheet by the sheet names on the
// way down and then the pinned part ("#/io_drivers/bank3/U7").
import {chainOf} from './sheets.js';
import {text} from './util.js';

// The fragment form of a reference: letters, digits and the characters a
// fragment allows stay as they are; every other byte of its UTF-8 form
// (the percent sign included) is percent-encoded.
export function hashOf(r) {
  const bytes = new TextEncoder().encode(r);
  let out = '';
  for (let i = 0; i < bytes.length; i++) {
    const ch = String.fromCharCode(bytes[i]);
    if (/[A-Za-z0-9\-._~!$&'()*+,;=:@/?]/.test(ch))
      out += ch;
    else
      out += '%' + (bytes[i] < 16 ? '0' : '') + bytes[i].toString(16).toUpperCase();
  }
  return out;
}

// The reference a fragment ("#..." as location.hash gives it) names, or
// null for none; text that is not valid percent-encoding is taken as
// written.
export function refOfHash(h) {
  if (!h || h === '#') return null;
  try {
    return decodeURIComponent(h.slice(1));
  } catch (e) {
    return h.slice(1);
  }
}

// The fragment form of one sheet name: as hashOf, with "/" encoded too so
// that it cannot be read as a step down.
export function segmentOf(name) {
  return hashOf(name).replace(/\//g, '%2F');
}

// The fragment (without "#") for sheet i of the design with r pinned
// (null or undefined: nothing pinned); null for the root without a pin.
export function designHash(design, i, r) {
  const chain = chainOf(design, i);
  let out = '/';
  for (let k = 1; k < chain.length; k++) out += segmentOf(text(design.sheets[chain[k]].name)) + '/';
  const pinned = r !== null && r !== undefined;
  if (pinned) out += segmentOf(r);
  return chain.length <= 1 && !pinned ? null : out;
}

// The sheet and reference a fragment names: sheet names are followed down
// from the root as far as they match; a last part that is not a sheet is
// the reference. A fragment without a leading "/" is a reference on the
// root. Null when a middle part names no sheet.
export function parseDesignHash(design, h) {
  const raw = h.replace(/^#/, '');
  const decode = (part) => {
    try {
      return decodeURIComponent(part);
    } catch (e) {
      return part;
    }
  };
  if (raw === '') return {sheet: 0, ref: null};
  if (raw.charAt(0) !== '/') return {sheet: 0, ref: decode(raw)};
  const parts = raw.slice(1).split('/');
  let at = 0;
  for (let k = 0; k < parts.length; k++) {
    if (parts[k] === '') continue;
    const name = decode(parts[k]);
    const kids = design.children[at];
    let next = -1;
    for (let j = 0; j < kids.length; j++) {
      if (text(design.sheets[kids[j]].name) === name) {
        next = kids[j];
        break;
      }
    }
    if (next < 0) return k === parts.length - 1 ? {sheet: at, ref: name} : null;
    at = next;
  }
  return {sheet: at, ref: null};
}

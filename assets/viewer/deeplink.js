// Deep links, without the page: the address's fragment names the pinned
// part ("#U7") or, in a design, the open sheet by the sheet names on the
// way down and then the pinned part ("#/io_drivers/bank3/U7"). A lit net
// follows as "?net=NAME" ("#U7?net=/SDA", "#?net=GND",
// "#/io_drivers/?net=/io_drivers/CLK"); its name is percent-encoded as a
// reference is, and "?" too, so the last "?net=" is always the net's.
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
  // A name holding "?net=" would read as the start of a net.
  return out.replace(/\?net=/g, '%3Fnet=');
}

const NET_MARK = '?net=';

// A fragment ("#..." or without "#") split into what comes before the net
// and the net it names: {rest, net}, net null when there is none.
export function splitNetHash(h) {
  const raw = (h || '').replace(/^#/, '');
  const at = raw.lastIndexOf(NET_MARK);
  if (at < 0) return {rest: raw, net: null};
  const part = raw.slice(at + NET_MARK.length);
  let net;
  try {
    net = decodeURIComponent(part);
  } catch (e) {
    net = part;
  }
  return {rest: raw.slice(0, at), net: net === '' ? null : net};
}

// The fragment `frag` (without "#"; null for none) with net `net` after it
// (null: none). A design's fragment without a sheet names the root ("/").
export function withNet(frag, net, design) {
  if (net === null || net === undefined || net === '') return frag;
  const base = frag !== null ? frag : design ? '/' : '';
  return base + NET_MARK + hashOf(net).replace(/\?/g, '%3F');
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

// The sheet name a fragment asks for that the design lacks (a middle part
// naming no sheet, for which parseDesignHash gives null), or null when the
// fragment's sheets all exist.
export function missingSheet(design, h) {
  if (parseDesignHash(design, h) !== null) return null;
  const parts = h.replace(/^#/, '').slice(1).split('/');
  let at = 0;
  for (const part of parts) {
    if (part === '') continue;
    let name;
    try {
      name = decodeURIComponent(part);
    } catch (e) {
      name = part;
    }
    const next = design.children[at].find((k) => text(design.sheets[k].name) === name);
    if (next === undefined) return name;
    at = next;
  }
  return null;
}

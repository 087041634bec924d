// What the page data's "parts" tells about each component (library id,
// unit, DNP / BOM / board flags, the manufacturer part number and maker, and
// every other property), attached to the meta document's components, and
// the questions the list, the card, the search and the parts table ask of
// it. No page access here.
import {text} from './util.js';

// Attaches d.parts[i] to d.meta.components[i] (as its `part`), for a sheet
// and for every sheet of a design.
export function attachParts(d) {
  if (!d || typeof d !== 'object') return;
  const one = (s) => {
    const list = s && s.meta && Array.isArray(s.meta.components) ? s.meta.components : [];
    const parts = s && Array.isArray(s.parts) ? s.parts : [];
    list.forEach((c, i) => {
      if (c && typeof c === 'object' && parts[i] && typeof parts[i] === 'object') c.part = parts[i];
    });
  };
  if (Array.isArray(d.sheets))
    d.sheets.forEach(one);
  else
    one(d);
}

export function partOf(c) {
  return c && c.part && typeof c.part === 'object' ? c.part : {};
}

// The properties beyond the six of the meta document: [{name, value,
// hidden}] in the sheet's order.
export function extraFields(c) {
  const f = partOf(c).f;
  if (!Array.isArray(f)) return [];
  return f.filter((e) => Array.isArray(e)).map((e) => ({name: text(e[0]), value: text(e[1]), hidden: e[2] === 1}));
}

export function isDnp(c) {
  return partOf(c).dnp === 1;
}

export function inBom(c) {
  return partOf(c).bom !== 0;
}

export function onBoard(c) {
  return partOf(c).board !== 0;
}

export function mpnOf(c) {
  return text(partOf(c).mpn);
}

export function makerOf(c) {
  return text(partOf(c).mfr);
}

// What the lookups ask for: the part number field when the symbol has one,
// else its value; and its LCSC number.
export function lookupOf(c) {
  return {mpn: mpnOf(c) || text(c.value), lcsc: text(c.lcsc)};
}

// Power symbols, power flags and logos: KiCad gives their references a
// leading "#".
export function isPowerRef(ref) {
  return text(ref).charAt(0) === '#';
}

// KiCad's name of unit n: A, B, ... Z, AA, AB ...
export function unitName(n) {
  let s = '';
  for (let k = Math.floor(n); k > 0; k = Math.floor((k - 1) / 26)) s = String.fromCharCode(65 + ((k - 1) % 26)) + s;
  return s;
}

// The text of property `name` of c (the six of the meta document by their
// KiCad names, then the others; the names compared without letter case).
export function fieldValue(c, name) {
  const n = text(name).trim().toLowerCase();
  const fixed = {reference: c.reference, value: c.value, footprint: c.footprint, datasheet: c.datasheet,
                 description: c.description, lcsc: c.lcsc, mpn: mpnOf(c) || undefined,
                 manufacturer: makerOf(c) || undefined};
  if (fixed[n] !== undefined) return text(fixed[n]);
  for (const f of extraFields(c)) {
    if (f.name.toLowerCase() === n) return f.value;
  }
  return '';
}

// Every text of c the search looks in, one a line: the six, the library
// id and every other property's value.
export function searchTexts(c) {
  return [c.reference, c.value, c.footprint, c.description, c.lcsc, c.datasheet, partOf(c).lib]
      .concat(extraFields(c).map((f) => f.value))
      .map(text);
}

// The parts among list entries {c, sheet}: the units of one reference
// become one part {ref, c, sheet, sheets, units}, in the entries' order;
// on one sheet only, or with `acrossSheets` over the whole design. A symbol
// whose unit is unknown, or whose reference already has that unit (a
// duplicate reference), stays a part of its own, as do symbols not yet
// annotated ("R?").
export function mergeUnits(entries, acrossSheets) {
  const byKey = new Map();
  const out = [];
  for (const e of entries) {
    const ref = text(e.c.reference);
    const u = Number(partOf(e.c).unit);
    const key = ref + '\n' + (acrossSheets ? '' : e.sheet);
    let p = byKey.get(key);
    if (!p || !(u > 0) || p.units.indexOf(u) >= 0 || /\?$/.test(ref)) {
      p = {ref, c: e.c, sheet: e.sheet, sheets: [], units: []};
      if (u > 0) byKey.set(key, p);
      out.push(p);
    }
    if (p.sheets.indexOf(e.sheet) < 0) p.sheets.push(e.sheet);
    if (u > 0) p.units.push(u);
  }
  for (const p of out) p.units.sort((a, b) => a - b);
  return out;
}

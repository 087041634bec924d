// The design model, without the page: the sheet instances of a design page
// (window.__SCH__.sheets or a served state), their tree and their names.
// A design is {name, sheets, children, current, opening, mounted, allList}
// (mounted: the record of the sheet whose drawing is mounted):
// sheets[i].parent is the index of its parent (-1 for the root) and
// children[i] lists sheet i's children in page order.
import {text} from './util.js';

// The design of the page data d, the open sheet not yet chosen. Records
// that are not objects are dropped; a sheet whose parent is not an earlier
// sheet hangs under the root, in the tree too: so does each further
// top-level sheet of a design that has several (parent -1), with its own
// sub-sheets below it. Children are in the order of their page numbers, as
// KiCad's navigator lists them; sheets without a number keep their order
// after them.
export function makeDesign(d, allList) {
  const sheets = d.sheets.filter((s) => s && typeof s === 'object');
  const design = {
    name: text(d.name) || 'sheet',
    sheets,
    children: [],
    current: -1,
    opening: null,
    mounted: null,
    allList,
  };
  for (let i = 0; i < sheets.length; i++) design.children.push([]);
  for (let k = 1; k < sheets.length; k++) {
    const p = sheets[k].parent;
    if (typeof p === 'number' && p >= 0 && p < k) {
      design.children[p].push(k);
    } else {
      sheets[k].parent = 0;
      design.children[0].push(k);
    }
  }
  if (sheets.length) sheets[0].parent = -1;
  const pageNo = (k) => {
    const n = parseInt(text(sheets[k].page), 10);
    return isFinite(n) ? n : Infinity;
  };
  for (const kids of design.children) kids.sort((a, b) => pageNo(a) - pageNo(b) || a - b);
  return design;
}

// The instances from the root down to sheet i.
export function chainOf(design, i) {
  const chain = [];
  for (let k = i; k >= 0 && k < design.sheets.length; k = design.sheets[k].parent) chain.unshift(k);
  return chain;
}

export function sheetLabel(design, i) {
  const s = design.sheets[i];
  return i === 0 || s.parent < 0 ? design.name : text(s.name);
}

// Where a sheet stands in the design, for the list: the sheet names from
// below the root down to it ("io_drivers/bank3"); the root's own name.
export function sheetPathLabel(design, i) {
  const chain = chainOf(design, i);
  if (chain.length <= 1) return design.name;
  return chain.slice(1).map((k) => sheetLabel(design, k)).join('/');
}

// The index of the sheet with instance path `path`, or -1.
export function sheetByPath(design, path) {
  for (let i = 0; i < design.sheets.length; i++) {
    if (design.sheets[i].path === path) return i;
  }
  return -1;
}

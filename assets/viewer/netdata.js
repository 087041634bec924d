// The page's nets: where they come from, read when first needed, and one
// spatial index per sheet, made when that sheet is first hit-tested.
//
// A single sheet carries its nets document as it is (`nets`); a design
// carries it packed (`netsz`, base64 of gzip, or the element named by
// `netszId`), which is decompressed and parsed on first use or once the
// page is idle, never while it opens.
import {packedText} from './drawing.js';
import {hitTest, indexSheet, readNets} from './nets.js';
import {state} from './state.js';
import {screenToView, unitsPerPixel} from './view.js';

let source = null;   // the page data that carries the nets, or null
let model = null;    // the read nets document ({nets, byName}), or null
let loading = null;  // the promise of the model while it is read
let indexes = new Map();  // sheet path (or '' for a single sheet) -> index
let generation = 0;       // counts sources, so a late read of an old one is dropped

function hasPacked(d) {
  return typeof d.netsz === 'string' || typeof d.netszId === 'string';
}

// Takes the nets of page data d (a single sheet's or a design's), dropping
// the ones read before. A packed document is read once the page is idle.
export function setNetsSource(d) {
  generation++;
  model = null;
  loading = null;
  indexes = new Map();
  source = d && typeof d === 'object' && (d.nets || hasPacked(d)) ? d : null;
  if (source && !source.nets && typeof window.requestIdleCallback === 'function') {
    const gen = generation;
    window.requestIdleCallback(() => {
      if (gen === generation) loadNets();
    });
  }
}

export function hasNets() {
  return source !== null;
}

// The read nets document, or null while it is not read (reading starts).
// A single sheet's is read at once.
export function netsModel() {
  if (model || !source) return model;
  if (source.nets) {
    model = readNets(source.nets);
    if (!model) source = null;
    return model;
  }
  loadNets();
  return null;
}

// The read nets document, once read (null when the page has none or it
// cannot be read).
export function loadNets() {
  if (model || !source) return Promise.resolve(model);
  if (source.nets) return Promise.resolve(netsModel());
  if (loading) return loading;
  const gen = generation;
  const from = source;
  loading = packedText(from, 'netsz', 'netszId')
                .then((t) => readNets(JSON.parse(t)), () => null)
                .catch(() => null)
                .then((m) => {
                  if (gen !== generation) return model;
                  model = m;
                  if (!m) source = null;
                  loading = null;
                  return m;
                });
  return loading;
}

// The instance path of the open sheet: the design's, or null on a single
// sheet (its nets document has that one sheet only).
export function currentPath() {
  const design = state.design;
  if (!design) return null;
  const s = design.sheets[design.current];
  return s ? s.path : null;
}

// The spatial index of the open sheet, or null while the nets are not read.
function currentIndex() {
  const m = netsModel();
  if (!m) return null;
  const path = currentPath();
  const key = path === null ? '' : path;
  let index = indexes.get(key);
  if (!index) {
    index = indexSheet(m, path);
    indexes.set(key, index);
  }
  return index;
}

// The name of the net drawn within `px` CSS pixels of the window point
// (x, y) on the open sheet, or null.
export function netAt(x, y, px) {
  if (!state.svg || !source) return null;
  const index = currentIndex();
  if (!index) return null;
  const p = screenToView(x, y);
  return hitTest(index, p[0], p[1], px * unitsPerPixel()[0]);
}

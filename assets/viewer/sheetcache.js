// The drawings of the sheets of a design opened last, kept detached (the
// svg element with its indexes and extent, see outgoing() in drawing.js)
// so that opening one again mounts it at once. Least recently used first
// out, within KEPT_SHEETS drawings and KEPT_CHARS of their text. Also the
// drawing text of a sheet about to be opened, read ahead.
import {KEPT_CHARS, KEPT_SHEETS} from './config.js';

// Sheet record -> kept drawing, in order of use (the oldest first).
const kept = new Map();
// The drawing text of the one sheet the pointer rests on in the tree or
// the breadcrumb, asked for then (the click that opens it follows soon).
let ahead = {record: null, text: null};

export function keepSheet(record, drawing) {
  if (!record || !drawing) return;
  kept.delete(record);
  if (drawing.chars > KEPT_CHARS) return;
  kept.set(record, drawing);
  let chars = 0;
  for (const d of kept.values()) chars += d.chars;
  for (const [r, d] of kept) {
    if (kept.size <= KEPT_SHEETS && chars <= KEPT_CHARS) break;
    kept.delete(r);
    chars -= d.chars;
  }
}

// The kept drawing of a sheet record, taken out of the cache (it is
// mounted, and kept again when another sheet replaces it), or null.
export function takeSheet(record) {
  const d = kept.get(record);
  if (!d) return null;
  kept.delete(record);
  return d;
}

export function forgetSheets() {
  kept.clear();
  ahead = {record: null, text: null};
}

export function textAhead(record, get) {
  if (ahead.record === record || kept.has(record)) return;
  const text = get(record);
  // A drawing that cannot be read is reported when the sheet is opened.
  text.catch(() => {});
  ahead = {record, text};
}

// The drawing text of a sheet record: the one asked for ahead when it is
// that sheet's, else get(record).
export function sheetText(record, get) {
  const t = ahead.record === record ? ahead.text : get(record);
  ahead = {record: null, text: null};
  return t;
}

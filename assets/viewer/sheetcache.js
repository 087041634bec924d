// The drawings of the sheets of a design opened last, kept detached (the
// svg element with its indexes and extent, see outgoing() in drawing.js)
// so that opening one again mounts it at once. Least recently used first
// out, within KEPT_SHEETS drawings and KEPT_CHARS of their text.
import {KEPT_CHARS, KEPT_SHEETS} from './config.js';

// Sheet record -> kept drawing, in order of use (the oldest first).
const kept = new Map();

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
}

export function keptCount() {
  return kept.size;
}

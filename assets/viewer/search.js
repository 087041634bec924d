// Ordering and searching the component list, without the page.
import {searchTexts} from './parts.js';
import {text} from './util.js';

// List order: references in natural order ("R2" before "R10"), then by
// sheet. Entries are {c: component, sheet: index}.
export function compareEntries(a, b) {
  return text(a.c.reference).localeCompare(text(b.c.reference), undefined, {numeric: true}) || a.sheet - b.sheet;
}

// What the search looks in for component c listed with the sheet label
// `where`: every property (see searchTexts), one a line, so that no match
// runs from one field into the next.
export function haystack(c, where) {
  return searchTexts(c).concat([text(where)]).join('\n').toLowerCase();
}

// The search text as it is matched: trimmed, lower case; '' searches
// nothing.
export function needle(query) {
  return query.trim().toLowerCase();
}

// Whether the needle (see needle()) finds a haystack (see haystack()).
export function matches(hay, q) {
  return q !== '' && hay.indexOf(q) >= 0;
}

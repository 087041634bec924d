// The side panel's component list (#complist), its count (#stat) and the
// search (#search, #searchcount). One delegated listener on the list
// serves every row: hovering a row lights its part, clicking pins it (or
// opens the sheet it sits on, in a design listing every sheet).
import {emit} from './events.js';
import {clearUnlessPinned, compHl} from './highlight.js';
import {setDrawer} from './layout.js';
import {showNetMatches} from './netpanel.js';
import {isDnp, isPowerRef, mergeUnits, unitName} from './parts.js';
import {pinAndShow, unpin} from './pin.js';
import {compareEntries, haystack, matches, needle} from './search.js';
import {sheetPathLabel} from './sheets.js';
import {components, state} from './state.js';
import {$, esc, text} from './util.js';

// The list's entries: the open sheet's components, or in a design with
// "All sheets" on, every sheet's, each with the sheet it sits on (-1 for a
// single sheet).
function listEntries() {
  const design = state.design;
  const out = [];
  const add = (list, sheet) => {
    for (const c of list) {
      if (c) out.push({c, sheet});
    }
  };
  if (design && design.allList) {
    design.sheets.forEach((s, k) => {
      const m = s.meta;
      add(m && Array.isArray(m.components) ? m.components : [], k);
    });
  } else {
    add(components(), design ? design.current : -1);
  }
  return out;
}

export function buildList() {
  const list = $('complist');
  const design = state.design;
  const all = !!(design && design.allList);
  state.listed = [];
  if (list) {
    // Sorted copy: the meta list keeps its own order.
    const sorted = listEntries();
    sorted.sort(compareEntries);
    // One row per part (its units named on it); power symbols, flags and
    // logos in a collapsed group of their own after the parts.
    const parts = mergeUnits(sorted);
    if (parts.length === 0) {
      list.innerHTML = '<div class="muted">no components</div>';
    } else {
      const rowHtml = (p) => {
        const c = p.c;
        const where = all ? sheetPathLabel(design, p.sheet) : '';
        state.listed.push({ref: p.ref, sheet: p.sheet, hay: haystack(c, where)});
        return '<div class="crow' + (isDnp(c) ? ' dnp' : '') + '" tabindex="0" role="button" data-ref="' +
            esc(c.reference) + '"' + (all ? ' data-sheet="' + p.sheet + '"' : '') + '><b>' + esc(c.reference) +
            '</b> ' + esc(c.value) +
            (p.units.length > 1 ? ' <span class="muted units">' + esc(p.units.map(unitName).join(' ')) + '</span>' : '') +
            (isDnp(c) ? ' <span class="badge">DNP</span>' : '') +
            (all ? '<span class="muted where" title="' + esc(where) + '">' + esc(where) + '</span>' : '') + '</div>';
      };
      let html = '';
      for (const p of parts) if (!isPowerRef(p.ref)) html += rowHtml(p);
      const power = parts.filter((p) => isPowerRef(p.ref));
      if (power.length) {
        html += '<details id="powergroup"><summary>power symbols and flags (' + power.length + ')</summary>' +
            power.map(rowHtml).join('') + '</details>';
      }
      list.innerHTML = html;
    }
  }
  const stat = $('stat');
  if (stat) stat.textContent = partCount() + ' parts';
  applySearch();
}

// The open sheet's parts (as the list shows them), power symbols and flags
// left out.
function partCount() {
  const entries = components().filter((c) => c && !isPowerRef(c.reference)).map((c) => ({c, sheet: 0}));
  return mergeUnits(entries).length;
}

// The sheet a row stands for when that is not the open one (a row of
// another sheet of the design opens that sheet), else null.
function elsewhere(rowEl) {
  const sheetAttr = rowEl.getAttribute('data-sheet');
  const design = state.design;
  return sheetAttr !== null && design && Number(sheetAttr) !== design.current ? Number(sheetAttr) : null;
}

function rowOf(node) {
  return node && node.closest ? node.closest('#complist .crow') : null;
}

// Pins a row's part and brings it into view, or opens its sheet.
function pickRow(rowEl) {
  const r = text(rowEl.getAttribute('data-ref'));
  const other = elsewhere(rowEl);
  if (other !== null) {
    setDrawer(false);
    emit('opensheet', other, r);
    return;
  }
  if (r === state.pinned) {
    unpin();
    return;
  }
  // On a narrow window the drawer closes so the part can be seen.
  setDrawer(false);
  pinAndShow(r);
}

// The list's one listener: mouseover and mouseout stand for entering and
// leaving a row (moves between a row's own children are ignored).
function onListEvent(ev) {
  const rowEl = rowOf(ev.target);
  if (!rowEl) return;
  if (ev.type === 'click') {
    pickRow(rowEl);
    return;
  }
  if (rowOf(ev.relatedTarget) === rowEl) return;
  if (ev.type === 'mouseover') {
    if (state.pinned === null && elsewhere(rowEl) === null) compHl(text(rowEl.getAttribute('data-ref')));
  } else if (ev.type === 'mouseout') {
    clearUnlessPinned();
  }
}

export function wireList() {
  const list = $('complist');
  if (!list) return;
  for (const type of ['click', 'mouseover', 'mouseout']) list.addEventListener(type, onListEvent);
}

// Filters the list by the search text (case-insensitive substring of any
// property), shows "M of N" and outlines the matching components' hotspots
// on the drawing. The power group opens while the search finds a row in it.
function applySearch() {
  const q = needle(state.query);
  const listed = state.listed;
  const design = state.design;
  const rows = $('complist') ? $('complist').querySelectorAll('.crow') : [];
  const refs = new Set();
  let m = 0;
  for (let i = 0; i < rows.length && i < listed.length; i++) {
    const hit = matches(listed[i].hay, q);
    rows[i].hidden = q !== '' && !hit;
    if (hit) {
      m++;
      if (!design || listed[i].sheet === design.current) refs.add(listed[i].ref);
    }
  }
  const power = $('powergroup');
  if (power && q !== '') power.open = power.querySelector('.crow:not([hidden])') !== null;
  for (const el of state.marked) el.classList.remove('match');
  state.marked = [];
  refs.forEach((r) => {
    for (const el of state.hotspotIndex.get(r) || []) {
      el.classList.add('match');
      state.marked.push(el);
    }
  });
  if (state.svg) state.svg.classList.toggle('searching', q !== '');
  const count = $('searchcount');
  if (count) count.textContent = q === '' ? '' : m + ' of ' + listed.length;
  showNetMatches(state.query);
}

export function setQuery(q) {
  state.query = q;
  const box = $('search');
  if (box && box.value !== q) box.value = q;
  applySearch();
  emit('query', q);
}

// The first list row the search leaves, or null.
export function firstShownRow() {
  const rows = $('complist') ? $('complist').querySelectorAll('.crow') : [];
  for (const row of Array.from(rows)) {
    if (!row.hidden) return row;
  }
  return null;
}

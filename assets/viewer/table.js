// The parts table (#partsview), a view beside the drawing: the parts of the
// sheet (of every sheet, in a design) grouped into lines, with quantities,
// references, part numbers, live stock and price for a number of boards,
// and a total. Sorting by any column, the search box filters it, a line
// lights its parts on the drawing (opening their sheet in a design), and
// the table downloads as CSV. Lookups are asked for at the relative address
// "enrich" and shared with the card's.
import {COLUMNS, csvOf, DEFAULT_GROUP, groupFields, groupLines, lineFigures, refRanges, sortLines} from './bom.js';
import {FILE_NOTE, POLL_MS, POLL_REPEATS} from './config.js';
import {emit, on} from './events.js';
import {mergeUnits, searchTexts} from './parts.js';
import {matches, needle} from './search.js';
import {sheetPathLabel} from './sheets.js';
import {components, state} from './state.js';
import {$, esc, text} from './util.js';
import {showBox} from './view.js';

const view = {
  open: false,
  group: DEFAULT_GROUP,
  boards: 1,
  sort: {key: 'refs', desc: false},
  lines: [],
  apart: [],
  shown: [],     // the lines in table order (fitted, then apart), as rendered
  marked: [],    // hotspots lit by a line
  pending: null, // the references to light once the sheet being opened is mounted
  queue: [],
  running: 0,
  // Lookups of the table's own: asked (answer still to come) and failed (not
  // asked again while the page lives; the card asks again on its own).
  asked: new Set(),
  failed: new Set(),
};

const fromFile = () => window.location.protocol === 'file:';
const lookupKey = (l) => l.lookup.mpn + '|' + l.lookup.lcsc;
const answerOf = (l) => state.enrichCache.get(lookupKey(l));
const figuresOf = (l) => lineFigures(l, view.boards, answerOf(l));

// Every part of the sheet, or of every sheet of a design.
function allEntries() {
  const design = state.design;
  const out = [];
  if (design) {
    design.sheets.forEach((s, k) => {
      const list = s.meta && Array.isArray(s.meta.components) ? s.meta.components : [];
      for (const c of list) if (c) out.push({c, sheet: k});
    });
  } else {
    for (const c of components()) if (c) out.push({c, sheet: -1});
  }
  return out;
}

function sheetsOf(line) {
  const design = state.design;
  if (!design) return '';
  const names = [];
  for (const p of line.parts) {
    for (const k of p.sheets) {
      const n = sheetPathLabel(design, k);
      if (names.indexOf(n) < 0) names.push(n);
    }
  }
  return names.join(', ');
}

// Whether the search text finds one of the line's parts.
function lineMatches(line, q) {
  if (q === '') return true;
  return line.parts.some((p) => matches(searchTexts(p.c).join('\n').toLowerCase(), q)) ||
      matches(sheetsOf(line).toLowerCase(), q);
}

const money = (v, digits) => (isFinite(v) ? '$' + v.toFixed(digits) : '');

function cells(line) {
  const f = figuresOf(line);
  const answered = answerOf(line) !== undefined || view.failed.has(lookupKey(line));
  const unknown = fromFile() ? '' : answered ? '\u2013' : '\u2026';
  const where = sheetsOf(line);
  const fp = text(line.footprint);
  return '<td class="pt-refs" title="' + esc(line.refs.join(', ')) + '">' + esc(refRanges(line.refs)) +
      (where ? '<div class="muted pt-sheets">' + esc(where) + '</div>' : '') + '</td>' +
      '<td class="num">' + line.qty + '</td><td>' + esc(line.value) + '</td>' +
      '<td class="pt-fp" title="' + esc(fp) + '">' + esc(fp.slice(fp.lastIndexOf(':') + 1)) + '</td>' +
      '<td>' + esc(line.mpn) + '</td><td>' + esc(line.mfr) + '</td><td>' + esc(line.lcsc) + '</td>' +
      '<td class="num">' + (isFinite(f.stock) ? f.stock : unknown) + '</td>' +
      '<td class="num">' + (isFinite(f.unit) ? money(f.unit, 4) : unknown) + '</td>' +
      '<td class="num">' + (isFinite(f.ext) ? money(f.ext, 2) : unknown) + '</td>';
}

// Rebuilds the table from the lines, the sorting, the boards and the search.
function render() {
  const box = $('partsview');
  if (!box || !view.open) return;
  const q = needle(state.query);
  const sorted = sortLines(view.lines, view.sort.key, view.sort.desc, figuresOf).filter((l) => lineMatches(l, q));
  const apart = sortLines(view.apart, view.sort.key, view.sort.desc, figuresOf).filter((l) => lineMatches(l, q));
  view.shown = sorted.concat(apart);
  let head = '';
  for (const col of COLUMNS) {
    const on = view.sort.key === col.key;
    const label = col.key === 'unit' || col.key === 'ext' ? col.head + ' \u00d7' + view.boards : col.head;
    head += '<th aria-sort="' + (on ? (view.sort.desc ? 'descending' : 'ascending') : 'none') + '"' +
        (col.num ? ' class="num"' : '') + '><button type="button" data-col="' + col.key + '">' + esc(label) +
        (on ? (view.sort.desc ? ' \u25be' : ' \u25b4') : '') + '</button></th>';
  }
  let body = '';
  let total = 0;
  let priced = 0;
  let parts = 0;
  sorted.forEach((l, i) => {
    const f = figuresOf(l);
    parts += l.qty;
    if (isFinite(f.ext)) {
      total += f.ext;
      priced++;
    }
    body += '<tr class="pt-line" tabindex="0" data-line="' + i + '">' + cells(l) + '</tr>';
  });
  let rest = '';
  let apartParts = 0;
  apart.forEach((l, i) => {
    apartParts += l.qty;
    rest += '<tr class="pt-line pt-apart" tabindex="0" data-line="' + (sorted.length + i) + '">' + cells(l) +
        '</tr>';
  });
  const n = COLUMNS.length;
  let html = '<table><thead><tr>' + head + '</tr></thead><tbody>' + body + '</tbody>';
  html += '<tbody class="pt-total"><tr><td colspan="' + (n - 1) + '">' + parts + ' parts in ' + sorted.length +
      ' lines' + (fromFile() ? '' : ' \u00b7 priced ' + priced + ' of ' + sorted.length) +
      '</td><td class="num" id="pt-total">' + (priced ? money(total, 2) : '') + '</td></tr></tbody>';
  if (apart.length) {
    html += '<tbody class="pt-apart-sec"><tr><th colspan="' + n + '" class="pt-sec">Not fitted (DNP) or not in the BOM: ' +
        apartParts + ' parts</th></tr>' + rest + '</tbody>';
  }
  html += '</table>';
  if (fromFile()) html += '<p class="muted pt-note" id="pt-note">' + esc(FILE_NOTE) + '</p>';
  const wrap = $('pt-body');
  if (wrap) wrap.innerHTML = html;
  if (!fromFile()) lookUp(sorted.concat(apart));
}

// Reads the parts again (a sheet or design was mounted or reloaded).
function refresh() {
  if (!view.open) return;
  const grouped = groupLines(mergeUnits(allEntries(), true), groupFields(view.group));
  view.lines = grouped.lines;
  view.apart = grouped.apart;
  render();
}

// Asks for the lines' stock and price, two requests at a time; every
// answer renders the table again. Answers go to the card's cache.
function lookUp(lines) {
  if (typeof window.fetch !== 'function') return;
  for (const l of lines) {
    const key = lookupKey(l);
    if (l.lookup.mpn === '' && l.lookup.lcsc === '') continue;
    if (state.enrichCache.has(key) || view.asked.has(key) || view.failed.has(key)) continue;
    view.asked.add(key);
    view.queue.push(l.lookup);
  }
  while (view.running < 2 && view.queue.length) ask(view.queue.shift());
}

function ask(lookup) {
  const key = lookup.mpn + '|' + lookup.lcsc;
  let url;
  try {
    url = 'enrich?mpn=' + encodeURIComponent(lookup.mpn) + (lookup.lcsc ? '&lcsc=' + encodeURIComponent(lookup.lcsc) : '');
  } catch (e) {
    view.asked.delete(key);
    view.failed.add(key);  // a text no URI can carry (a lone surrogate)
    return;
  }
  view.running++;
  const done = (d) => {
    view.running--;
    view.asked.delete(key);
    if (d === null)
      view.failed.add(key);
    else
      state.enrichCache.set(key, d);
    if (view.queue.length) ask(view.queue.shift());
    render();
  };
  const attempt = (repeats) => {
    window.fetch(url).then((res) => res.json()).then(
        (d) => {
          if (d && d.pending && repeats < POLL_REPEATS) {
            setTimeout(() => attempt(repeats + 1), POLL_MS);
            return;
          }
          done(d);
        },
        () => done(null));
  };
  attempt(0);
}

function unmark() {
  for (const el of view.marked) el.classList.remove('lined');
  view.marked = [];
}

// Lights the hotspots of `refs` on the mounted sheet and brings them all
// into view.
function markAndShow(refs) {
  unmark();
  let b = null;
  refs.forEach((r) => {
    for (const el of state.hotspotIndex.get(r) || []) {
      el.classList.add('lined');
      view.marked.push(el);
      const n = (a) => parseFloat(el.getAttribute(a)) || 0;
      const x0 = n('x');
      const y0 = n('y');
      const x1 = x0 + n('width');
      const y1 = y0 + n('height');
      b = b ? [Math.min(b[0], x0), Math.min(b[1], y0), Math.max(b[2], x1), Math.max(b[3], y1)] : [x0, y0, x1, y1];
    }
  });
  if (b) showBox([b[0], b[1], b[2] - b[0], b[3] - b[1]]);
}

// Brings a line's parts into view; in a design whose open sheet holds none
// of them, opens the first sheet that does.
function showLine(line) {
  const refs = new Set(line.refs);
  const design = state.design;
  if (design && !line.parts.some((p) => p.sheets.indexOf(design.current) >= 0)) {
    view.pending = refs;
    emit('opensheet', line.parts[0].sheets[0], null);
    return;
  }
  markAndShow(refs);
}

on('sheet', () => {
  view.marked = [];
  if (view.pending) {
    const refs = view.pending;
    view.pending = null;
    // The opened sheet is fitted after this event; the parts are shown
    // after that.
    setTimeout(() => markAndShow(refs), 0);
  }
  refresh();
});

function download() {
  const csv = csvOf(view.shown.filter((l) => !l.dnp && !l.excluded),
                    view.shown.filter((l) => l.dnp || l.excluded), view.boards, figuresOf);
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob([csv], {type: 'text/csv'}));
  a.download = (text(state.design ? state.design.name : state.name) || 'parts').replace(/[\\/:*?"<>|]+/g, '_') +
      '-parts.csv';
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 0);
}

export function setTableOpen(open) {
  const box = $('partsview');
  const btn = $('tablebtn');
  if (!box) return;
  view.open = open;
  box.hidden = !open;
  if (btn) btn.setAttribute('aria-pressed', open ? 'true' : 'false');
  if (open) refresh();
  else unmark();
}

function onTableClick(ev) {
  const t = ev.target;
  const sortBtn = t.closest && t.closest('button[data-col]');
  if (sortBtn) {
    const key = sortBtn.getAttribute('data-col');
    view.sort = {key, desc: view.sort.key === key ? !view.sort.desc : false};
    render();
    return;
  }
  const row = t.closest && t.closest('tr.pt-line');
  if (!row) return;
  const line = view.shown[Number(row.getAttribute('data-line'))];
  if (!line) return;
  for (const r of Array.from(document.querySelectorAll('#partsview tr.sel'))) r.classList.remove('sel');
  row.classList.add('sel');
  showLine(line);
}

export function wireTable() {
  const box = $('partsview');
  const btn = $('tablebtn');
  if (!box || !btn) return;
  box.innerHTML = '<div class="pt-bar"><b>Parts</b>' +
      '<label>Group by <input id="pt-group" type="text" spellcheck="false" value="' + esc(view.group) + '"></label>' +
      '<label>Boards <input id="pt-boards" type="number" min="1" step="1" value="' + view.boards + '"></label>' +
      '<button id="pt-csv" type="button">CSV</button>' +
      '<button id="pt-close" type="button" aria-label="Close the parts table">\u2715</button></div>' +
      '<div id="pt-body"></div>';
  btn.addEventListener('click', () => setTableOpen(!view.open));
  $('pt-close').addEventListener('click', () => setTableOpen(false));
  $('pt-csv').addEventListener('click', download);
  $('pt-group').addEventListener('change', (ev) => {
    view.group = ev.target.value;
    refresh();
  });
  $('pt-boards').addEventListener('input', (ev) => {
    const n = Math.floor(Number(ev.target.value));
    if (!(n >= 1)) return;
    view.boards = Math.min(n, 1e6);
    render();
  });
  $('pt-body').addEventListener('click', onTableClick);
  $('pt-body').addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && ev.target.matches && ev.target.matches('tr.pt-line')) onTableClick(ev);
  });
}

on('query', render);

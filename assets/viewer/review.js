// Review of two revisions (a page written by `diff --out`, whose data
// window.__DIFF__ sits beside the new revision's design): every change is
// marked on the drawing (added parts outlined green, removed ones drawn from
// the old revision's drawing in red, changed ones amber, changed nets lit
// amber), the side panel lists the changes grouped by sheet, the sheet tree
// carries a badge per changed sheet, and three views show the New drawing,
// the Old one, or Both over each other.
//
// The marks and the old drawing go into the mounted sheet's own svg element
// (groups that take no pointer events), so they pan and zoom with it and
// hovering, cards, search and links work on the new revision as ever.
import {SVG_NS} from './config.js';
import {openSheet} from './design.js';
import {sheetSvgText} from './drawing.js';
import {on} from './events.js';
import {loadNets} from './netdata.js';
import {netDrawing} from './nets.js';
import {showNet} from './netlight.js';
import {pinAndShow} from './pin.js';
import {sheetByPath, sheetLabel} from './sheets.js';
import {state} from './state.js';
import {$, esc} from './util.js';
import {showBox} from './view.js';

const STYLE = `
#diffsec { margin-bottom: 8px; }
#diffviews { display: flex; gap: 3px; margin: 2px 0 6px; }
#diffviews button { font: inherit; font-size: 12px; background: #1c2128; color: var(--txt);
  border: 1px solid var(--line); border-radius: 5px; padding: 1px 8px; cursor: pointer; }
#diffviews button[aria-pressed="true"] { border-color: var(--accent); color: var(--accent); }
#difflist { max-height: 34vh; overflow-y: auto; }
.dgrp { font-size: 11px; color: var(--muted); margin: 5px 0 2px; }
.drow { display: block; width: 100%; text-align: left; font: inherit; font-size: 12px; background: none;
  color: var(--txt); border: 0; border-radius: 5px; padding: 2px 6px; cursor: pointer; }
.drow:hover, .drow:focus-visible { background: #ffffff10; }
.drow .dk { font-weight: 700; margin-right: 4px; }
.drow[data-kind="added"] .dk { color: #3fb950; }
.drow[data-kind="removed"] .dk { color: #f85149; }
.drow[data-kind="changed"] .dk { color: #e3b341; }
.drow .dold { color: #f85149; text-decoration: line-through; }
.drow .dnew { color: #3fb950; }
.diffbadge { font-size: 10px; border-radius: 8px; padding: 0 5px; margin-left: 5px; }
.diffbadge[data-state="added"] { background: #3fb95033; color: #3fb950; }
.diffbadge[data-state="removed"] { background: #f8514933; color: #f85149; }
.diffbadge[data-state="changed"] { background: #e3b34133; color: #e3b341; }
#svgbox svg .quor-diff, #svgbox svg .quor-diff-old { pointer-events: none; }
#svgbox svg .quor-diff rect { fill: none; vector-effect: non-scaling-stroke; stroke-width: 2.5px; }
#svgbox svg .quor-diff .dm-added { stroke: #3fb950; }
#svgbox svg .quor-diff .dm-changed { stroke: #e3b341; }
#svgbox svg .quor-diff .dm-removed { stroke: #f85149; stroke-dasharray: 6 4; }
#svgbox svg .quor-diff .dm-ghost * { stroke: #f85149 !important; fill: none !important;
  stroke-width: 1.5px !important; vector-effect: non-scaling-stroke; }
#svgbox svg .quor-diff .dm-net { fill: none; stroke: #e3b341; stroke-opacity: .55; stroke-width: 6px;
  vector-effect: non-scaling-stroke; stroke-linecap: round; }
#svgbox[data-view="both"] svg .quor-diff-old { opacity: .55; }
#svgbox[data-view="both"] svg .quor-diff-old * { stroke: #f85149 !important; }
#svgbox[data-view="old"] svg .quor-sheet { visibility: hidden; }
#svgbox[data-view="new"] svg .quor-diff-old { display: none; }
`;

let diff = null;
let view = 'new';
let pending = null;  // what to show once the sheet being opened is mounted
let oldCache = {path: null, doc: null};

// The path of an instance below the root: revisions pair their instances by it.
function belowRoot(path) {
  const i = String(path).indexOf('/', 1);
  return i < 0 ? '' : path.slice(i);
}

function oldSheetOf(path) {
  const key = belowRoot(path);
  return diff.old.find((s) => belowRoot(s.path) === key) || null;
}

// The old drawing of the sheet at `path`, parsed (the last one is kept).
function oldDrawing(path) {
  if (oldCache.path === path) return Promise.resolve(oldCache.doc);
  const rec = oldSheetOf(path);
  if (!rec) return Promise.resolve(null);
  return sheetSvgText(rec).then((t) => {
    const doc = t ? new DOMParser().parseFromString(t, 'image/svg+xml') : null;
    oldCache = {path, doc};
    return doc;
  }, () => null);
}

function el(name, attrs) {
  const e = document.createElementNS(SVG_NS, name);
  for (const k of Object.keys(attrs)) e.setAttribute(k, attrs[k]);
  return e;
}

function currentSheetPath() {
  const d = state.design;
  return d && d.current >= 0 ? d.sheets[d.current].path : null;
}

// Marks the changes on the mounted sheet.
function mark(svg) {
  const path = currentSheetPath();
  if (!svg || path === null) return;
  for (const g of Array.from(svg.querySelectorAll('.quor-diff, .quor-diff-old'))) g.remove();
  const marks = el('g', {'class': 'quor-diff', 'aria-hidden': 'true'});
  svg.appendChild(marks);
  const here = diff.parts.filter((p) => p.sheet === path);
  for (const p of here) {
    const b = p.box;
    marks.appendChild(el('rect', {
      'class': 'dm-' + p.kind,
      'data-ref': p.ref,
      'x': b[0] - 1,
      'y': b[1] - 1,
      'width': b[2] + 2,
      'height': b[3] + 2,
    }));
  }
  loadNets().then((model) => {
    if (!model || currentSheetPath() !== path || !marks.isConnected) return;
    for (const n of diff.nets) {
      const net = model.byName.get(n.name);
      if (!net) continue;
      const d = netDrawing(net, path);
      if (d.wires) marks.insertBefore(el('path', {'class': 'dm-net', 'data-net': n.name, 'd': d.wires}), marks.firstChild);
    }
  });
  const removed = here.filter((q) => q.kind === 'removed');
  if (removed.length || view !== 'new') withOld(svg, path, marks, removed);
  // The mount fits the sheet after this event: what was asked for comes
  // after that, in a task of its own.
  if (pending && pending.path === path) {
    const act = pending;
    pending = null;
    window.setTimeout(act.run, 0);
  }
}

// Adds what comes from the old drawing of the sheet at `path` once it is
// read: the removed parts, drawn in red among the marks, and outside the
// New view the whole old drawing (under the marks).
function withOld(svg, path, marks, removed) {
  oldDrawing(path).then((doc) => {
    if (!doc || currentSheetPath() !== path || !marks.isConnected) return;
    const oldGroup = doc.querySelector('.quor-sheet');
    if (!oldGroup) return;
    if (view !== 'new' && !svg.querySelector('.quor-diff-old')) {
      const ghost = el('g', {'class': 'quor-diff-old', 'aria-hidden': 'true'});
      ghost.appendChild(document.importNode(oldGroup, true));
      ghost.firstChild.removeAttribute('class');
      svg.insertBefore(ghost, marks);
    }
    for (const p of removed) {
      if (marks.querySelector('.dm-ghost[data-ref="' + CSS.escape(p.ref) + '"]')) continue;
      const g = el('g', {'class': 'dm-ghost', 'data-ref': p.ref});
      for (const e of Array.from(oldGroup.querySelectorAll('[data-cref]'))) {
        if (e.getAttribute('data-cref') === p.ref) g.appendChild(document.importNode(e, true));
      }
      marks.appendChild(g);
    }
  });
}

function setView(v) {
  view = v;
  const box = $('svgbox');
  if (box) box.setAttribute('data-view', v);
  for (const b of Array.from(document.querySelectorAll('#diffviews button')))
    b.setAttribute('aria-pressed', b.getAttribute('data-view') === v ? 'true' : 'false');
  const marks = state.svg ? state.svg.querySelector('.quor-diff') : null;
  if (v !== 'new' && marks) withOld(state.svg, currentSheetPath(), marks, []);
}

// Opens the sheet at `path` and then runs `run` (at once when it is open).
function onSheet(path, run) {
  const d = state.design;
  const i = d ? sheetByPath(d, path) : -1;
  if (i < 0) return;
  if (d.current === i && state.svg) {
    run();
    return;
  }
  pending = {path, run};
  openSheet(i, null);
}

function showPart(p) {
  const d = state.design;
  const i = d ? sheetByPath(d, p.sheet) : -1;
  if (i < 0) return;
  if (p.kind === 'removed') {
    onSheet(p.sheet, () => showBox(p.box));
  } else if (d.current !== i || !state.svg) {
    openSheet(i, p.ref);
  } else if (state.hotspotIndex.get(p.ref)) {
    pinAndShow(p.ref);
  }
}

function partLine(p) {
  let s = '<span class="dk">' + esc(p.kind) + '</span>' + esc(p.ref);
  if (p.kind !== 'changed') return s + ' <span class="muted">' + esc(p.value) + ' ' + esc(p.footprint) + '</span>';
  const bits = p.fields.map((f) => esc(f[0]) + ' <span class="dold">' + esc(f[1] || '\u2205') +
      '</span> \u2192 <span class="dnew">' + esc(f[2] || '\u2205') + '</span>');
  if (p.moved) bits.push('moved');
  return s + ' ' + bits.join('; ');
}

function netLine(n) {
  let s = '<span class="dk">' + esc(n.kind) + '</span>net ' + esc(n.name);
  const pins = (list) => list.map((m) => esc(m[0] + '.' + m[1])).join(', ');
  if (n.added && n.added.length) s += ' <span class="dnew">+' + pins(n.added) + '</span>';
  if (n.removed && n.removed.length) s += ' <span class="dold">\u2212' + pins(n.removed) + '</span>';
  return s;
}

function buildPanel() {
  const side = $('side');
  if (!side) return;
  const sec = document.createElement('div');
  sec.id = 'diffsec';
  const total = diff.parts.length + diff.nets.length;
  sec.innerHTML = '<div class="sec-h">Changes <span class="muted">' + total + '</span></div>' +
      '<div id="diffviews" role="group" aria-label="Revision shown">' +
      '<button type="button" data-view="new">New</button><button type="button" data-view="old">Old</button>' +
      '<button type="button" data-view="both">Both</button></div><div id="difflist"></div>';
  side.insertBefore(sec, $('sheetsec') || side.firstChild);
  for (const b of Array.from(sec.querySelectorAll('#diffviews button')))
    b.addEventListener('click', () => setView(b.getAttribute('data-view')));
  const list = sec.querySelector('#difflist');
  const design = state.design;
  let html = '';
  const rows = [];
  for (const s of diff.sheets) {
    const parts = diff.parts.filter((p) => p.sheet === s.path);
    if (!parts.length) continue;
    const i = design ? sheetByPath(design, s.path) : -1;
    html += '<div class="dgrp">' + esc(i >= 0 ? sheetLabel(design, i) : s.name || s.path) + '</div>';
    for (const p of parts) {
      html += '<button type="button" class="drow" data-kind="' + esc(p.kind) + '" data-i="' + rows.length + '">' +
          partLine(p) + '</button>';
      rows.push(() => showPart(p));
    }
  }
  if (diff.nets.length) html += '<div class="dgrp">Nets</div>';
  for (const n of diff.nets) {
    html += '<button type="button" class="drow" data-kind="' + esc(n.kind) + '" data-net="' + esc(n.name) +
        '" data-i="' + rows.length + '">' + netLine(n) + '</button>';
    rows.push(() => {
      if (n.kind !== 'removed') showNet(n.name);
    });
  }
  if (!rows.length) html = '<div class="muted">No changes.</div>';
  list.innerHTML = html;
  for (const row of Array.from(list.querySelectorAll('.drow')))
    row.addEventListener('click', () => rows[Number(row.getAttribute('data-i'))]());
}

function badges() {
  const design = state.design;
  if (!design) return;
  for (const s of diff.sheets) {
    if (s.state === 'same') continue;
    const i = sheetByPath(design, s.path);
    const row = i >= 0 ? document.querySelector('#sheettree .srow[data-sheet="' + i + '"]') : null;
    if (!row || row.querySelector('.diffbadge')) continue;
    const b = document.createElement('span');
    b.className = 'diffbadge';
    b.setAttribute('data-state', s.state);
    const n = s.added + s.removed + s.changed;
    b.textContent = s.state === 'changed' ? String(n || '\u2022') : s.state;
    b.title = s.added + ' added, ' + s.removed + ' removed, ' + s.changed + ' changed parts; ' + s.nets + ' nets';
    row.appendChild(b);
  }
}

// Starts the review of page data `d` (window.__DIFF__) over the design shown.
export function startReview(d) {
  if (!d || typeof d !== 'object') return;
  diff = {
    old: Array.isArray(d.old) ? d.old : [],
    sheets: Array.isArray(d.sheets) ? d.sheets : [],
    parts: Array.isArray(d.parts) ? d.parts : [],
    nets: Array.isArray(d.nets) ? d.nets : [],
  };
  const style = document.createElement('style');
  style.textContent = STYLE;
  document.head.appendChild(style);
  buildPanel();
  badges();
  setView('new');
  on('sheet', mark);
  if (state.svg) mark(state.svg);
}

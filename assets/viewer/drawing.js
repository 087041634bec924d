// Mounting a composed sheet into #svgbox: its drawing element, the
// highlight layer above it, the indexes of drawing elements and hotspots,
// and the list. A large drawing goes in piece by piece; a compressed one
// (a design's sheets) is decompressed by the browser first.
import {PIECE_CHARS, PROGRESSIVE_CHARS, TITLE} from './config.js';
import {emit} from './events.js';
import {indexDrawing, makeHlLayer} from './highlight.js';
import {applyWidthRule} from './layout.js';
import {buildList} from './panel.js';
import {fetchDrawing, servedDrawing} from './sheetfetch.js';
import {resetSheet, state} from './state.js';
import {$, esc, text} from './util.js';
import {fit} from './view.js';

// A large composed sheet as its shell (everything but the content of the
// sheet group) and that content cut at top-level element boundaries into
// pieces of about PIECE_CHARS; null for any other text.
function splitSheet(t) {
  const open = '<g class="quor-sheet">';
  const at = t.indexOf(open);
  const end = t.lastIndexOf('</g><g class="quor-overlay">');
  if (at < 0 || end < at) return null;
  const from = at + open.length;
  const pieces = [];
  let start = from;
  let depth = 0;
  const re = /<g\b|<\/g>/g;
  re.lastIndex = from;
  for (let m; (m = re.exec(t)) && m.index < end;) {
    depth += m[0] === '</g>' ? -1 : 1;
    if (depth === 0 && re.lastIndex - start >= PIECE_CHARS) {
      pieces.push(t.slice(start, re.lastIndex));
      start = re.lastIndex;
    }
  }
  if (depth !== 0) return null;
  pieces.push(t.slice(start, end));
  return {shell: t.slice(0, from) + t.slice(end), pieces};
}

// Runs `fn` in a task of its own soon (a message to itself: no timer, so no
// minimum delay, and the browser may draw a frame in between).
function nextTask(fn) {
  const ch = new MessageChannel();
  ch.port1.onmessage = () => {
    ch.port1.close();
    fn();
  };
  ch.port2.postMessage(null);
}

// The text packed in record `data` under `key` (base64 of gzip), or in the
// element named by its `idKey`, decompressed by the browser; '' when there
// is none.
export function packedText(data, key, idKey) {
  let packed = data[key];
  if (typeof packed !== 'string' && typeof data[idKey] === 'string') {
    const el = document.getElementById(data[idKey]);
    packed = el ? el.textContent : '';
  }
  if (typeof packed !== 'string' || packed === '') return Promise.resolve('');
  try {
    const bin = window.atob(packed);
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream('gzip'));
    return new Response(stream).text();
  } catch (e) {
    return Promise.reject(e);
  }
}

// The drawing text of a sheet record: `svg` as it is, `svgz` (inline or
// in the element named by `svgzId`) decompressed, or fetched from the
// address `svgUrl` (a served design, see sheetfetch.js).
export function sheetSvgText(data) {
  if (!data) return Promise.resolve('');
  if (typeof data.svg === 'string') return Promise.resolve(data.svg);
  if (servedDrawing(data)) return fetchDrawing(data);
  return packedText(data, 'svgz', 'svgzId');
}

// The whole sheet as KiCad draws it (frame and title block included): the
// drawing's own extent joined with the view box it came with. The
// background is stretched to it, so the frame stands on the paper colour.
export function sheetExtent(svg, vb) {
  let e = vb.slice();
  const g = svg.querySelector('.quor-sheet');
  let b = null;
  try {
    b = g && g.getBBox();
  } catch (err) {
    b = null;
  }
  if (b && b.width > 0 && b.height > 0 && isFinite(b.x) && isFinite(b.y)) {
    const x0 = Math.min(e[0], b.x);
    const y0 = Math.min(e[1], b.y);
    const x1 = Math.max(e[0] + e[2], b.x + b.width);
    const y1 = Math.max(e[1] + e[3], b.y + b.height);
    e = [x0, y0, x1 - x0, y1 - y0];
  }
  const bg = svg.querySelector('.quor-sheet-bg');
  if (bg) {
    bg.setAttribute('x', e[0]);
    bg.setAttribute('y', e[1]);
    bg.setAttribute('width', e[2]);
    bg.setAttribute('height', e[3]);
  }
  return e;
}

// The drawing mounted by mount() or remount(): its svg element, the view
// box it came with and the length of its text; `complete` once every piece
// is in.
let mounted = null;

// The mounted drawing, complete, as remount() takes it: detached from the
// viewer's marks (highlight, search, dimming, a gesture's transform, the
// view shown) with its indexes and extent; null when there is none or it is
// still being built. Called right before another sheet is mounted.
export function outgoing() {
  const m = mounted;
  if (!m || !m.complete || m.svg !== state.svg || !state.extent) return null;
  const svg = m.svg;
  for (const el of Array.from(svg.querySelectorAll('.symhl, .match, .lined')))
    el.classList.remove('symhl', 'match', 'lined');
  svg.classList.remove('dim', 'searching');
  svg.style.transform = '';
  svg.setAttribute('viewBox', m.vb.join(' '));
  return {
    svg,
    vb: m.vb,
    chars: m.chars,
    crefIndex: state.crefIndex,
    hotspotIndex: state.hotspotIndex,
    extent: state.extent,
  };
}

// The view shown on a newly mounted drawing: its layers, the sheet's event
// and list, and the fit.
function showMounted(svg) {
  state.hlLayer = makeHlLayer(svg);
  state.hlLayer.classList.add('quor-layer');
  emit('sheet', svg);
  buildList();
  applyWidthRule();
  fit();
}

// Shows a drawing kept by outgoing() with its meta document, replacing the
// sheet shown, and fits it.
export function remount(kept, meta) {
  state.meta = meta && typeof meta === 'object' ? meta : {components: []};
  const box = $('svgbox');
  if (!box) return;
  ++state.mountSeq;
  resetSheet();
  box.textContent = '';
  box.appendChild(kept.svg);
  box.removeAttribute('aria-busy');
  state.svg = kept.svg;
  state.vb = kept.vb.slice();
  state.vb0 = kept.vb.slice();
  state.drawnVb = kept.vb.slice();
  state.crefIndex = kept.crefIndex;
  state.hotspotIndex = kept.hotspotIndex;
  state.extent = kept.extent;
  mounted = {svg: kept.svg, vb: kept.vb, chars: kept.chars, complete: true};
  showMounted(kept.svg);
}

// Shows a composed sheet (SVG text) with its meta document, replacing the
// sheet shown, and fits it.
export function mount(svgText, meta) {
  state.meta = meta && typeof meta === 'object' ? meta : {components: []};
  const box = $('svgbox');
  if (!box) return;
  const seq = ++state.mountSeq;
  resetSheet();
  mounted = null;
  const t = text(svgText);
  const split = t.length > PROGRESSIVE_CHARS ? splitSheet(t) : null;
  box.innerHTML = split ? split.shell : t;
  box.removeAttribute('aria-busy');
  const svg = box.querySelector('svg');
  state.svg = svg;
  if (!svg) {
    buildList();
    return;
  }
  svg.removeAttribute('width');
  svg.removeAttribute('height');
  svg.style.width = '100%';
  svg.style.height = '100%';
  svg.classList.add('quor-layer');

  const parts = (svg.getAttribute('viewBox') || '').trim().split(/\s+/).map(Number);
  state.vb = svg.hasAttribute('viewBox') ? parts : [0, 0, 100, 100];
  state.vb0 = state.vb.slice();
  const sheetVb = state.vb.slice();
  state.drawnVb = state.vb.slice();
  mounted = {svg, vb: sheetVb, chars: t.length, complete: !split};

  const group = svg.querySelector('.quor-sheet');
  if (group && !split) indexDrawing(group);
  for (const hot of Array.from(svg.querySelectorAll('.quor-comp'))) {
    const hr = text(hot.getAttribute('data-ref'));
    const list = state.hotspotIndex.get(hr);
    if (list)
      list.push(hot);
    else
      state.hotspotIndex.set(hr, [hot]);
  }
  if (!split || !group) {
    state.extent = sheetExtent(svg, state.vb);
    showMounted(svg);
    return;
  }

  // The pieces go in one per task; hotspots, list and card work meanwhile.
  // The first piece holds the paper and its frame (the sheet's extent but
  // for a drawing beyond the paper), so the sheet is fitted to the extent
  // of the shell and that piece from the start; a view still fitted when
  // the last piece is in is fitted again only when the extent grew.
  const range = document.createRange();
  range.selectNodeContents(group);
  let next = 0;
  const add = () => {
    const piece = range.createContextualFragment(split.pieces[next++]);
    indexDrawing(piece);
    group.appendChild(piece);
  };
  add();
  state.extent = sheetExtent(svg, sheetVb);
  showMounted(svg);
  if (next >= split.pieces.length) {
    mounted.complete = true;
    return;
  }
  box.setAttribute('aria-busy', 'true');
  const step = () => {
    if (seq !== state.mountSeq) return;
    add();
    if (next < split.pieces.length) {
      nextTask(step);
      return;
    }
    const first = state.extent;
    state.extent = sheetExtent(svg, sheetVb);
    if (state.fitted && state.extent.some((v, k) => Math.abs(v - first[k]) > 1e-6 * Math.max(1, Math.abs(v)))) fit();
    mounted.complete = true;
    box.removeAttribute('aria-busy');
  };
  nextTask(step);
}

export function showMessage(msg) {
  const box = $('svgbox');
  if (box) box.innerHTML = '<div class="empty">' + esc(msg) + '</div>';
}

export function setTitle(name) {
  // A sheet posted under its file's name is titled without the extension.
  const shown = typeof name === 'string' ? name.replace(/\.kicad_sch$/i, '') : '';
  state.name = shown !== '' ? shown : null;
  document.title = state.name === null ? TITLE : state.name + ' \u2014 ' + TITLE;
}

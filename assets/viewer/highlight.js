// The highlight of one component: its own drawing elements (data-cref)
// lit, the rest of the sheet dimmed, its list rows selected.
//
// The sheet is drawn by two layers of the same size, each composited on
// its own: the mounted sheet itself, which never changes on hover, and
// above it a small highlight layer that holds copies of the lit elements:
// first a teal halo (each copy's stroke widened by HALO_PX screen pixels
// on each side), then the elements' own look on top of it. Hovering
// therefore repaints only the highlight layer.
import {HALO_PX, SVG_NS} from './config.js';
import {on} from './events.js';
import {state} from './state.js';
import {$, attrSelector, text} from './util.js';
import {sheetRect} from './view.js';
import {placement} from './viewport.js';

// Adds the highlight layer above the sheet's drawing element.
export function makeHlLayer(svg) {
  const layer = document.createElementNS(SVG_NS, 'svg');
  layer.setAttribute('class', 'quor-hl');
  layer.setAttribute('aria-hidden', 'true');
  layer.setAttribute('preserveAspectRatio', svg.getAttribute('preserveAspectRatio') || 'xMidYMid meet');
  layer.setAttribute('viewBox', state.vb.join(' '));
  svg.parentNode.insertBefore(layer, svg.nextSibling);
  return layer;
}

// The copies of one lit element's ancestors inside the sheet group (their
// style and transform), so the copies inherit what the element inherits.
function wrapperFor(el, root, made) {
  const chain = [];
  for (let a = el.parentNode; a && a.nodeType === 1 && !a.classList.contains('quor-sheet'); a = a.parentNode)
    chain.push(a);
  let parent = root;
  for (let i = chain.length - 1; i >= 0; i--) {
    const key = chain[i];
    let g = made.get(key);
    if (!g) {
      g = document.createElementNS(SVG_NS, 'g');
      for (const at of Array.from(key.attributes)) {
        if (at.name !== 'class' && at.name !== 'id' && at.name.lastIndexOf('data-', 0) !== 0)
          g.setAttribute(at.name, at.value);
      }
      parent.appendChild(g);
      made.set(key, g);
    }
    parent = g;
  }
  return parent;
}

function copyOf(el) {
  const c = el.cloneNode(true);
  c.removeAttribute('data-cref');
  c.removeAttribute('class');
  c.removeAttribute('id');
  return c;
}

// Fills the highlight layer with the lit elements.
function drawHighlight() {
  const layer = state.hlLayer;
  if (!layer) return;
  layer.textContent = '';
  state.hlHalos = [];
  if (!state.lit.length) return;
  // The copies are built once; the halo below them is a deep clone of
  // them (one native call), its copies found by their place in the tree.
  const look = document.createElementNS(SVG_NS, 'g');
  const lookWraps = new Map();
  const copies = [];
  const widths = [];
  for (const el of state.lit) {
    const width = parseFloat(getComputedStyle(el).strokeWidth);
    const c = copyOf(el);
    wrapperFor(el, look, lookWraps).appendChild(c);
    copies.push(c);
    widths.push(isFinite(width) ? width : 0);
  }
  const halo = look.cloneNode(true);
  halo.setAttribute('class', 'quor-halo');
  const order = new Map();
  const inLook = look.getElementsByTagName('*');
  for (let k = 0; k < inLook.length; k++) order.set(inLook[k], k);
  const inHalo = halo.getElementsByTagName('*');
  for (let m = 0; m < copies.length; m++) state.hlHalos.push({el: inHalo[order.get(copies[m])], width: widths[m]});
  layer.appendChild(halo);
  layer.appendChild(look);
  sizeHalos();
}

// The halo's width depends on the zoom: set again whenever the layers are
// redrawn for a new view box.
export function sizeHalos() {
  if (!state.hlHalos.length || !state.svg) return;
  const p = placement(state.drawnVb || state.vb, sheetRect());
  const pad = p.k > 0 ? (2 * HALO_PX) / p.k : 0;
  for (const h of state.hlHalos) h.el.style.setProperty('stroke-width', String(h.width + pad), 'important');
}

on('settled', sizeHalos);

// Adds the drawing elements under `root` to the index; elements of the lit
// component (a piece of a drawing still being built) are lit at once.
export function indexDrawing(root) {
  const drawn = root.querySelectorAll('[data-cref]');
  let more = false;
  for (const el of Array.from(drawn)) {
    const ref = el.getAttribute('data-cref');
    const els = state.crefIndex.get(ref);
    if (els)
      els.push(el);
    else
      state.crefIndex.set(ref, [el]);
    if (ref === state.litRef) {
      el.classList.add('symhl');
      state.lit.push(el);
      more = true;
    }
  }
  if (more) drawHighlight();
}

export function clearHl() {
  if (state.svg) state.svg.classList.remove('dim');
  for (const el of state.lit) el.classList.remove('symhl');
  state.lit = [];
  state.litRef = null;
  drawHighlight();
  const rows = document.querySelectorAll('#complist .crow.sel');
  for (const row of Array.from(rows)) row.classList.remove('sel');
}

export function clearUnlessPinned() {
  if (state.pinned === null) clearHl();
}

// The list rows whose data-ref equals r (in a design listing every sheet,
// those of the open sheet).
function rowsFor(r) {
  const list = $('complist');
  if (!list) return [];
  const design = state.design;
  try {
    let sel = '.crow' + attrSelector('data-ref', r);
    if (design && design.allList) sel += attrSelector('data-sheet', String(design.current));
    return list.querySelectorAll(sel);
  } catch (e) {
    // A reference holding a line break cannot be written as a CSS
    // string; compare the attribute directly instead.
    return Array.prototype.filter.call(list.querySelectorAll('.crow'), (row) => row.getAttribute('data-ref') === r);
  }
}

// Lights component r.
export function compHl(r) {
  r = text(r);
  // Already lit (pinning what is hovered, moving within a hotspot): the
  // highlight stands as it is.
  if (state.svg && state.litRef === r) {
    for (const row of Array.from(rowsFor(r))) row.classList.add('sel');
    return;
  }
  clearHl();
  if (state.svg) {
    state.svg.classList.add('dim');
    state.litRef = r;
    const els = state.crefIndex.get(r);
    if (els) {
      for (const el of els) el.classList.add('symhl');
      state.lit = els.slice();
    }
    drawHighlight();
  }
  for (const row of Array.from(rowsFor(r))) row.classList.add('sel');
}

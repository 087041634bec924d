// Pan and zoom of the mounted sheet.
//
// state.vb is the view shown. setView(vb, true) shows it at once by moving
// the layers as images (a CSS transform, cheap for the compositor) and
// redraws them for it SETTLE_MS later; setView(vb) and settleView() redraw
// at once by writing the view box to the layers.
import {FIT_PAD, SETTLE_MS} from './config.js';
import {emit} from './events.js';
import {state} from './state.js';
import {$, isWide} from './util.js';
import * as vp from './viewport.js';

function layers() {
  const out = [];
  if (state.svg) out.push(state.svg);
  if (state.netLayer) out.push(state.netLayer);
  if (state.hlLayer) out.push(state.hlLayer);
  return out;
}

// The sheet's box on screen (window coordinates) as laid out, without the
// transform of a gesture in progress.
export function sheetRect() {
  if (!state.baseRect && state.svg) {
    let r = state.svg.getBoundingClientRect();
    const t = state.svg.style.transform;
    if (t) {
      state.svg.style.transform = '';
      r = state.svg.getBoundingClientRect();
      state.svg.style.transform = t;
    }
    state.baseRect = {left: r.left, top: r.top, width: r.width, height: r.height};
  }
  return state.baseRect || {left: 0, top: 0, width: 0, height: 0};
}

// The drawing point (view units) at a window point, for the view shown.
export function screenToView(x, y) {
  return vp.pointAt(state.vb, sheetRect(), x, y);
}

// View units per CSS pixel, horizontally and vertically.
export function unitsPerPixel() {
  return vp.unitsPerPixel(state.vb, sheetRect());
}

// vb zoomed by f about the drawing point m, within the zoom bounds.
export function zoomedAbout(vb, m, f) {
  return vp.zoomedAbout(vb, m, f, state.vb0);
}

function showTransform() {
  const t = vp.transformBetween(state.drawnVb, state.vb, sheetRect());
  for (const l of layers()) l.style.transform = t;
}

// Redraws the layers for the view shown.
export function settleView() {
  clearTimeout(state.settleTimer);
  state.settleTimer = 0;
  const ls = layers();
  if (!ls.length) return;
  const v = state.vb.join(' ');
  for (const l of ls) {
    l.setAttribute('viewBox', v);
    l.style.transform = '';
  }
  state.drawnVb = state.vb.slice();
  emit('settled');
}

// Any view but the fitted one is the person's own (fit() marks its own).
export function setView(vb, live) {
  state.vb = vb.slice();
  state.fitted = false;
  if (!state.svg) return;
  if (!live || !state.drawnVb) {
    settleView();
    return;
  }
  showTransform();
  clearTimeout(state.settleTimer);
  state.settleTimer = setTimeout(settleView, SETTLE_MS);
}

// Zooms by `f` (the new width over the old) about a window point, keeping
// the drawing point under it in place, within the zoom bounds.
export function zoomAt(clientX, clientY, f, live) {
  setView(zoomedAbout(state.vb, screenToView(clientX, clientY), f), live);
}

// Zooms about the centre of the free part of the window.
export function zoomCentre(f) {
  const a = freeArea(false);
  setView(zoomedAbout(state.vb, screenToView((a.left + a.right) / 2, (a.top + a.bottom) / 2), f));
}

export function panBy(fx, fy) {
  setView(vp.pannedBy(state.vb, fx, fy));
}

// The part of the window the drawing can use without anything over it:
// left of the side panel and above the count on wide windows, below the
// toolbar on narrow ones, and above a bottom-sheet card when `card` is set.
function freeArea(card) {
  let area = {left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight};
  const cut = (id, edge) => {
    const el = $(id);
    if (!el || getComputedStyle(el).display === 'none') return;
    const b = el.getBoundingClientRect();
    if (b.width === 0 || b.height === 0) return;
    if (edge === 'right') area.right = Math.min(area.right, b.left);
    if (edge === 'left') area.left = Math.max(area.left, b.right);
    if (edge === 'bottom') area.bottom = Math.min(area.bottom, b.top);
    if (edge === 'top') area.top = Math.max(area.top, b.bottom);
  };
  // A design's breadcrumb stands above the sheet.
  cut('crumbs', 'top');
  if (isWide()) {
    cut('side', 'right');
    cut('stat', 'bottom');
    cut('partsview', 'left');
  } else {
    cut('toolbar', 'top');
    const c = $('card');
    if (card && c && c.classList.contains('sheet')) cut('card', 'bottom');
  }
  area.left += FIT_PAD;
  area.top += FIT_PAD;
  area.right -= FIT_PAD;
  area.bottom -= FIT_PAD;
  if (area.right - area.left < 40 || area.bottom - area.top < 40) {
    area = {left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight};
  }
  return area;
}

// Fit: the whole sheet, frame and title block included, in the free part
// of the window.
export function fit() {
  if (!state.svg) return;
  const e = state.extent || state.vb0;
  const box = sheetRect();
  if (box.width > 0 && box.height > 0 && e[2] > 0 && e[3] > 0) {
    const a = freeArea(false);
    state.vb0 = vp.viewShowing(e, a, vp.fitScale(e, a), box);
  }
  setView(state.vb0);
  state.fitted = true;
}

// The box (view units) of r's first hotspot, or null.
function hotspotBox(r) {
  const els = state.hotspotIndex.get(r);
  if (!els || !els.length) return null;
  const el = els[0];
  const n = (a) => {
    const v = parseFloat(el.getAttribute(a));
    return isFinite(v) ? v : 0;
  };
  return [n('x'), n('y'), n('width'), n('height')];
}

// Brings r into view: the whole part centred in the free part of the
// window, zoomed in until it is readable and out just enough when it is
// larger than that part (see jumpScale).
export function bringIntoView(r) {
  const b = hotspotBox(r);
  if (!b || !state.svg) return;
  state.baseRect = null;
  const box = sheetRect();
  if (box.width === 0 || box.height === 0) return;
  const a = freeArea(true);
  setView(vp.viewShowing(b, a, vp.jumpScale(b, a, 1 / unitsPerPixel()[0], box, state.vb0), box));
}

// Centres the box b (view units) in the free part of the window, zooming
// out just enough when it does not fit at the present zoom.
export function showBox(b) {
  if (!b || !state.svg) return;
  const box = sheetRect();
  if (box.width === 0 || box.height === 0) return;
  const a = freeArea(true);
  const scale = vp.scaleToShow(b, a, 1 / unitsPerPixel()[0], box, state.vb0);
  setView(vp.viewShowing(b, a, scale, box));
}

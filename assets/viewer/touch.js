// Fingers on the sheet: one pans, two pinch-zoom about their midpoint, a
// tap picks a net under it or the nearest part within reach (or opens a
// sheet box), a double tap zooms in. As with the mouse, a tap inside a
// part's hotspot takes a net only right under the finger. Fingers on the sheet are kept in state.touches by pointer
// id, a pinch in state.pinch.
import {DOUBLE_TAP_MS, DOUBLE_TAP_PX, DOUBLE_TAP_ZOOM, NET_TAP_IN_PART_PX, NET_TAP_PX, TAP_REACH_PX} from './config.js';
import {openSheetBox, sheetBoxOf} from './design.js';
import {off, on} from './events.js';
import {dragPress, refOf, startPress} from './gesture.js';
import {drawerOpen, setDrawer} from './layout.js';
import {loadNets, netAt} from './netdata.js';
import {clearNet, clickNet, lightNet} from './netlight.js';
import {clickOn, pin, unpin} from './pin.js';
import {state} from './state.js';
import {screenToView, settleView, setView, unitsPerPixel, zoomedAbout} from './view.js';
import {pinchView} from './viewport.js';

// The midpoint of the first two fingers and the distance between them.
function twoFingers() {
  const pts = Array.from(state.touches.values()).slice(0, 2);
  return {
    mid: {x: (pts[0].x + pts[1].x) / 2, y: (pts[0].y + pts[1].y) / 2},
    dist: Math.max(1, Math.hypot(pts[0].x - pts[1].x, pts[0].y - pts[1].y)),
  };
}

// Two fingers: the drawing point under their midpoint follows the
// midpoint, and the view scales with the distance between them.
function startPinch() {
  const f = twoFingers();
  const u = unitsPerPixel();
  state.pinch = {
    vb: state.vb.slice(),
    mid: f.mid,
    dist: f.dist,
    at: screenToView(f.mid.x, f.mid.y),
    ux: u[0],
    uy: u[1],
  };
}

// The reference of the hotspot nearest to a window point, within `reach`
// CSS pixels; a point inside several hotspots takes the smallest.
function nearestHotspot(x, y, reach) {
  let best = null;
  let bestD = Infinity;
  let bestArea = Infinity;
  state.hotspotIndex.forEach((els) => {
    for (const el of els) {
      const b = el.getBoundingClientRect();
      const dx = Math.max(b.left - x, 0, x - b.right);
      const dy = Math.max(b.top - y, 0, y - b.bottom);
      const d = Math.sqrt(dx * dx + dy * dy);
      const area = b.width * b.height;
      if (d < bestD || (d === bestD && area < bestArea)) {
        best = el;
        bestD = d;
        bestArea = area;
      }
    }
  });
  return best && bestD <= reach ? refOf(best) : null;
}

// Puts the pin and the lit net back as they were before a tap.
function undoTap(last) {
  if (state.pinned !== last.pinned) {
    if (last.pinned === null)
      unpin();
    else
      pin(last.pinned);
  }
  if (state.net !== last.net) {
    if (last.net === null)
      clearNet();
    else
      lightNet(last.net);
  }
}

// A tap picks the nearest component within reach; a second tap soon after
// at the same place zooms in about it instead, and the pin and net stay as
// they were before the first.
function onTap(x, y) {
  const now = Date.now();
  const last = state.lastTap;
  if (last && now - last.t <= DOUBLE_TAP_MS && Math.hypot(x - last.x, y - last.y) <= DOUBLE_TAP_PX) {
    state.lastTap = null;
    undoTap(last);
    setView(zoomedAbout(state.vb, screenToView(x, y), DOUBLE_TAP_ZOOM));
    return;
  }
  state.lastTap = {t: now, x, y, pinned: state.pinned, net: state.net};
  if (drawerOpen()) {
    setDrawer(false);
    return;
  }
  const under = document.elementFromPoint(x, y);
  const inPart = under && under.closest && under.closest('.quor-comp, .quor-sheet-box');
  const net = netAt(x, y, inPart ? NET_TAP_IN_PART_PX : NET_TAP_PX);
  if (net !== null) {
    clickNet(net);
    return;
  }
  const r = nearestHotspot(x, y, TAP_REACH_PX);
  const box = r === null ? sheetBoxOf(under) : null;
  if (box) {
    openSheetBox(box);
    return;
  }
  if (r === null) clearNet();
  clickOn(r, {clientX: x, clientY: y});
}

function onDown(ev) {
  if (!state.svg || ev.pointerType !== 'touch') return;
  state.touches.set(ev.pointerId, {x: ev.clientX, y: ev.clientY});
  loadNets();
  if (state.touches.size === 1) {
    startPress(ev, 'touch');
  } else if (state.touches.size === 2) {
    if (state.press) state.press.moved = true;  // a second finger: no tap
    startPinch();
  }
}

function onMove(ev) {
  if (ev.pointerType !== 'touch') return;
  if (state.touches.has(ev.pointerId)) {
    state.touches.set(ev.pointerId, {x: ev.clientX, y: ev.clientY});
    if (state.pinch && state.touches.size >= 2) {
      const f = twoFingers();
      setView(pinchView(state.pinch, f.mid, f.dist, state.vb0), true);
      return;
    }
  }
  dragPress(ev);
}

function onUp(ev) {
  if (ev.pointerType !== 'touch') return;
  const id = ev.pointerId;
  // A gesture's last step is drawn as soon as it ends.
  if (state.settleTimer && (state.touches.has(id) || (state.press && state.press.id === id))) settleView();
  if (!state.touches.has(id)) return;
  state.touches.delete(id);
  if (state.pinch) {
    state.pinch = null;
    state.press = null;
    // The finger still down carries on panning from where it is.
    if (state.touches.size === 1) {
      const [rest, p] = state.touches.entries().next().value;
      startPress({pointerId: rest, button: 0, clientX: p.x, clientY: p.y}, 'touch');
      state.press.moved = true;
    }
    return;
  }
  const tapped = state.press && state.press.id === id && !state.press.moved;
  state.press = null;
  if (tapped) onTap(ev.clientX, ev.clientY);
}

function onCancel(ev) {
  if (ev.pointerType !== 'touch') return;
  state.touches.delete(ev.pointerId);
  if (state.touches.size < 2) state.pinch = null;
  if (state.press && state.press.id === ev.pointerId) state.press = null;
}

function attach(svg) {
  svg.addEventListener('pointerdown', onDown);
}

export function enable() {
  on('sheet', attach);
  if (state.svg) attach(state.svg);
  window.addEventListener('pointermove', onMove);
  window.addEventListener('pointerup', onUp);
  window.addEventListener('pointercancel', onCancel);
}

export function disable() {
  off('sheet', attach);
  if (state.svg) state.svg.removeEventListener('pointerdown', onDown);
  window.removeEventListener('pointermove', onMove);
  window.removeEventListener('pointerup', onUp);
  window.removeEventListener('pointercancel', onCancel);
}

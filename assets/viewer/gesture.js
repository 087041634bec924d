// What the pointer and touch inputs share: the press in progress
// (state.press) and the pan it drags, and finding the hotspot under an
// event.
import {DRAG_PX, TAP_SLOP_PX} from './config.js';
import {state} from './state.js';
import {text} from './util.js';
import {setView, unitsPerPixel} from './view.js';

export function hotspotOf(ev) {
  const t = ev.target;
  return t && t.closest ? t.closest('.quor-comp') : null;
}

export function refOf(hot) {
  return hot ? text(hot.getAttribute('data-ref')) : null;
}

// Starts a press of `kind` ('mouse' or 'touch') at the event's place.
export function startPress(ev, kind) {
  const u = unitsPerPixel();
  state.press = {
    id: ev.pointerId,
    kind,
    button: ev.button,
    x: ev.clientX,
    y: ev.clientY,
    vb: state.vb.slice(),
    ux: u[0],
    uy: u[1],
    moved: false,
  };
}

// Pans with the press when the event is its pointer's: the grabbed drawing
// point stays under the pointer from the first pixel; past the slop the
// press is a pan, no longer a click or tap.
export function dragPress(ev) {
  const press = state.press;
  if (!press || press.id !== ev.pointerId || !state.svg) return;
  const dx = ev.clientX - press.x;
  const dy = ev.clientY - press.y;
  const slop = press.kind === 'touch' ? TAP_SLOP_PX : DRAG_PX;
  if (!press.moved && Math.hypot(dx, dy) > slop) press.moved = true;
  const s = press.vb;
  setView([s[0] - dx * press.ux, s[1] - dy * press.uy, s[2], s[3]], true);
}

// Mouse and pen on the sheet: hover shows a part's highlight and card (and
// the name of a net under the pointer), a click pins (or opens a sheet box,
// or lights a net), a drag pans, the wheel zooms about the pointer. Touch
// is left to touch.js.
//
// A click on a part's hotspot pins the part, unless a net is drawn right
// under the pointer (within NET_HIT_IN_PART_PX: a pin end, a wire running
// across): that lights the net. Off the parts a net within NET_HIT_PX is
// picked. A click on nothing unpins and clears the net.
import {hideCard, positionCard, showCard} from './card.js';
import {NET_HIT_IN_PART_PX, NET_HIT_PX, ZOOM_IN, ZOOM_OUT} from './config.js';
import {openSheetBox, sheetBoxOf} from './design.js';
import {off, on} from './events.js';
import {dragPress, hotspotOf, refOf, startPress} from './gesture.js';
import {clearHl, clearUnlessPinned, compHl} from './highlight.js';
import {loadNets, netAt} from './netdata.js';
import {clearNet, clickNet, netTip} from './netlight.js';
import {clickOn} from './pin.js';
import {state} from './state.js';
import {$} from './util.js';
import {settleView, zoomAt} from './view.js';

// The net a mouse event points at (see above), or null.
function netOf(ev, hot) {
  return netAt(ev.clientX, ev.clientY, hot || sheetBoxOf(ev.target) ? NET_HIT_IN_PART_PX : NET_HIT_PX);
}

// Hover (fingers do not hover).
function onHover(ev) {
  if (ev.pointerType === 'touch') return;
  state.mouse = ev;
  const panning = state.press && state.press.moved;
  const hot = hotspotOf(ev);
  netTip(panning ? null : netOf(ev, hot), ev);
  if (state.pinned !== null) return;
  if (panning) return;  // panning: the card stays as it was
  if (hot) {
    const r = refOf(hot);
    // Within the hotspot already shown only the card follows the pointer.
    if (r === state.litRef && r === state.cardRef && $('card')) {
      positionCard($('card'), ev);
      return;
    }
    compHl(r);
    showCard(r, ev);
  } else {
    clearUnlessPinned();
    hideCard();
  }
}

function onLeave(ev) {
  if (ev && ev.pointerType === 'touch') return;
  netTip(null);
  if (state.pinned !== null) return;
  clearHl();
  hideCard();
}

function onDown(ev) {
  if (!state.svg || ev.pointerType === 'touch') return;
  loadNets();
  startPress(ev, 'mouse');
}

function onMove(ev) {
  if (ev.pointerType !== 'touch') dragPress(ev);
}

function onUp(ev) {
  if (ev.pointerType === 'touch') return;
  const press = state.press;
  if (!press || press.id !== ev.pointerId) return;
  // A drag's last step is drawn as soon as it ends.
  if (state.settleTimer) settleView();
  const clicked = !press.moved && press.button === 0;
  state.press = null;
  if (!clicked) return;
  const hot = hotspotOf(ev);
  const net = netOf(ev, hot);
  if (net !== null) {
    clickNet(net);
    return;
  }
  const box = hot ? null : sheetBoxOf(ev.target);
  if (box) {
    openSheetBox(box);
    return;
  }
  if (!hot) clearNet();
  clickOn(refOf(hot), ev);
}

function onCancel(ev) {
  if (ev.pointerType === 'touch') return;
  if (state.press && state.press.id === ev.pointerId) state.press = null;
}

function onWheel(ev) {
  ev.preventDefault();
  zoomAt(ev.clientX, ev.clientY, ev.deltaY > 0 ? ZOOM_OUT : ZOOM_IN, true);
}

function attach(svg) {
  svg.addEventListener('pointermove', onHover);
  svg.addEventListener('pointerleave', onLeave);
  svg.addEventListener('pointerdown', onDown);
  svg.addEventListener('wheel', onWheel, {passive: false});
}

function detach(svg) {
  svg.removeEventListener('pointermove', onHover);
  svg.removeEventListener('pointerleave', onLeave);
  svg.removeEventListener('pointerdown', onDown);
  svg.removeEventListener('wheel', onWheel, {passive: false});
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
  if (state.svg) detach(state.svg);
  window.removeEventListener('pointermove', onMove);
  window.removeEventListener('pointerup', onUp);
  window.removeEventListener('pointercancel', onCancel);
}

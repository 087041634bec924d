// Mouse and pen on the sheet: hover shows a part's highlight and card, a
// click pins (or opens a sheet box), a drag pans, the wheel zooms about the
// pointer. Touch is left to touch.js.
import {hideCard, positionCard, showCard} from './card.js';
import {ZOOM_IN, ZOOM_OUT} from './config.js';
import {openSheetBox, sheetBoxOf} from './design.js';
import {off, on} from './events.js';
import {dragPress, hotspotOf, refOf, startPress} from './gesture.js';
import {clearHl, clearUnlessPinned, compHl} from './highlight.js';
import {clickOn} from './pin.js';
import {state} from './state.js';
import {$} from './util.js';
import {settleView, zoomAt} from './view.js';

// Hover (fingers do not hover).
function onHover(ev) {
  if (ev.pointerType === 'touch') return;
  state.mouse = ev;
  if (state.pinned !== null) return;
  if (state.press && state.press.moved) return;  // panning: the card stays as it was
  const hot = hotspotOf(ev);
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
  if (state.pinned !== null) return;
  clearHl();
  hideCard();
}

function onDown(ev) {
  if (!state.svg || ev.pointerType === 'touch') return;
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
  const box = hot ? null : sheetBoxOf(ev.target);
  if (box)
    openSheetBox(box);
  else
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

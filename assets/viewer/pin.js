// Pinning a component: its highlight and card stay, and the address's
// fragment names it (no new history entry).
import {hideCard, showCard} from './card.js';
import {designHash, hashOf, withNet} from './deeplink.js';
import {clearHl, compHl} from './highlight.js';
import {revealRow} from './listnav.js';
import {state} from './state.js';
import {bringIntoView} from './view.js';

export function pin(r, ev) {
  state.pinned = r;
  compHl(r);
  showCard(r, ev);
  revealRow(r);
  writeHash(r);
}

export function unpin() {
  state.pinned = null;
  clearHl();
  hideCard();
  writeHash(null);
}

// Pins r unless it is pinned already, and brings it into view.
export function pinAndShow(r) {
  if (state.pinned !== r) pin(r);
  bringIntoView(r);
}

// A click (a press released without panning) on r, or on no component.
export function clickOn(r, ev) {
  if (r === null || r === state.pinned)
    unpin();
  else
    pin(r, ev);
}

// Whether the next writeHash adds a history entry (a sheet was opened).
let pushNext = false;

// Makes the next writeHash add a history entry instead of replacing the
// present one, so Back returns to the sheet shown before.
export function pushNextHash() {
  pushNext = true;
}

// Replaces the address's fragment (no new history entry): the pinned
// reference, or none; in a design, the open sheet and the pinned reference;
// then the lit net, if any.
export function writeHash(r) {
  const push = pushNext;
  pushNext = false;
  if (!window.history || typeof window.history.replaceState !== 'function') return;
  const base = window.location.href.replace(/#.*$/, '');
  const design = state.design;
  try {
    const frag = withNet(
        design ? designHash(design, design.current, r) : r !== null && r !== undefined ? hashOf(r) : null, state.net,
        !!design);
    const url = frag !== null ? base + '#' + frag : base;
    if (push && url !== window.location.href)
      window.history.pushState(null, '', url);
    else if (frag !== null)
      window.history.replaceState(window.history.state, '', base + '#' + frag);
    else if (window.location.hash !== '' || /#$/.test(window.location.href))
      window.history.replaceState(window.history.state, '', base);
  } catch (e) {
    // Some hosts forbid changing the address (sandboxed frames): the pin
    // still works, the address stays.
  }
}

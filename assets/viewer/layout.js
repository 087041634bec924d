// The width rule and the drawer. Wide windows show the side panel and the
// count; narrow ones a toolbar whose List button opens the side panel as a
// drawer, and the pinned card as a bottom sheet.
import {cardWidthRule} from './card.js';
import {state} from './state.js';
import {$, isWide} from './util.js';
import {fit} from './view.js';

export function setDrawer(open) {
  document.documentElement.classList.toggle('drawer', open);
  const btn = $('tblist');
  if (btn) btn.setAttribute('aria-expanded', open ? 'true' : 'false');
}

export function drawerOpen() {
  return document.documentElement.classList.contains('drawer');
}

export function applyWidthRule() {
  const narrow = !isWide();
  document.documentElement.classList.toggle('narrow', narrow);
  if (!narrow) setDrawer(false);
  cardWidthRule(narrow);
  if (state.fitted) fit();
}

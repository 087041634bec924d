// The keyboard: "/" goes to the search, Esc unpins, clears it and clears
// the lit net, arrows pan, + and - zoom about the centre, 0 fits; on list,
// net and tree rows Enter or Space picks the row and the arrows move
// between rows. Ctrl, Cmd and Alt combinations stay the browser's.
import {KEY_PAN, KEY_ZOOM} from './config.js';
import {openSheet} from './design.js';
import {setDrawer} from './layout.js';
import {clearNet} from './netlight.js';
import {firstNetRow} from './netpanel.js';
import {firstShownRow, setQuery} from './panel.js';
import {pinAndShow, unpin} from './pin.js';
import {state} from './state.js';
import {$, isWide, text} from './util.js';
import {fit, panBy, zoomCentre} from './view.js';

// Enter in the search: the first part it leaves is pinned and shown, or
// when it leaves no part, the first net it finds is lit.
function pickFirstMatch() {
  if (state.query.trim() === '') return;
  const first = firstShownRow();
  if (!first) {
    const net = firstNetRow();
    if (net) net.click();
    return;
  }
  setDrawer(false);
  const r = text(first.getAttribute('data-ref'));
  const sheet = first.getAttribute('data-sheet');
  if (sheet !== null && state.design && Number(sheet) !== state.design.current)
    openSheet(Number(sheet), r);
  else
    pinAndShow(r);
}

function onKey(ev) {
  if (ev.defaultPrevented || ev.ctrlKey || ev.metaKey || ev.altKey) return;
  const t = ev.target;
  const inSearch = t && t.id === 'search';
  const editable = t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName || ''));
  if (ev.key === 'Escape' || ev.key === 'Esc') {
    setQuery('');
    if (state.pinned !== null) unpin();
    clearNet();
    setDrawer(false);
    return;
  }
  if (inSearch) {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      pickFirstMatch();
    }
    return;
  }
  if (editable) return;
  const rowEl = t && t.closest ? t.closest('.crow, .srow, .nrow') : null;
  if (rowEl && (ev.key === 'Enter' || ev.key === ' ')) {
    ev.preventDefault();
    rowEl.click();
    return;
  }
  if (rowEl && (ev.key === 'ArrowDown' || ev.key === 'ArrowUp')) {
    ev.preventDefault();
    let next = rowEl;
    do {
      next = ev.key === 'ArrowDown' ? next.nextElementSibling : next.previousElementSibling;
    } while (next && next.hidden);
    if (next) next.focus();
    return;
  }
  // Buttons keep Enter and Space for themselves.
  if (t && t.tagName === 'BUTTON' && (ev.key === 'Enter' || ev.key === ' ')) return;
  let handled = true;
  switch (ev.key) {
    case '/':
      if (!isWide()) setDrawer(true);
      if ($('search')) $('search').focus();
      break;
    case '+':
    case '=':
      if (state.svg) zoomCentre(1 / KEY_ZOOM);
      break;
    case '-':
    case '_':
      if (state.svg) zoomCentre(KEY_ZOOM);
      break;
    case '0':
      fit();
      break;
    case 'ArrowLeft':
      if (state.svg) panBy(-KEY_PAN, 0);
      break;
    case 'ArrowRight':
      if (state.svg) panBy(KEY_PAN, 0);
      break;
    case 'ArrowUp':
      if (state.svg) panBy(0, -KEY_PAN);
      break;
    case 'ArrowDown':
      if (state.svg) panBy(0, KEY_PAN);
      break;
    default:
      handled = false;
  }
  if (handled) ev.preventDefault();
}

export function enable() {
  document.addEventListener('keydown', onKey);
}

export function disable() {
  document.removeEventListener('keydown', onKey);
}

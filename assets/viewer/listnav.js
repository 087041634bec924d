// The component list for the keyboard and the pin: the list is one Tab
// stop (a roving tab index: the row last focused, else the pinned one,
// else the first shown, takes Tab; the arrows move between rows), a
// focused row lights its part as hovering does, and the pinned part's row
// is scrolled into view.
import {clearUnlessPinned, compHl} from './highlight.js';
import {state} from './state.js';
import {$, text} from './util.js';

// The row that holds the list's Tab stop, or null.
function stopRow(list) {
  const rows = Array.from(list.querySelectorAll('.crow'));
  // A row in the collapsed group of power symbols cannot take the focus.
  const shown = (row) => row && !row.hidden && row.isConnected && !row.closest('details:not([open])');
  const focused = document.activeElement;
  if (focused && focused.classList && focused.classList.contains('crow') && shown(focused)) return focused;
  return rows.find((r) => shown(r) && r.classList.contains('sel')) || rows.find(shown) || null;
}

// Gives the Tab stop to one row and takes it from the rest.
export function settleTabStop(keep) {
  const list = $('complist');
  if (!list) return;
  const stop = keep || stopRow(list);
  for (const row of Array.from(list.querySelectorAll('.crow'))) row.tabIndex = row === stop ? 0 : -1;
}

// Scrolls the list so that the first row of r shows (the list alone, never
// the page around it).
export function revealRow(r) {
  const list = $('complist');
  if (!list) return;
  const row = Array.from(list.querySelectorAll('.crow.sel')).find((el) => text(el.getAttribute('data-ref')) === r);
  if (!row || row.hidden) return;
  // A pinned power symbol or flag opens its collapsed group.
  const group = row.closest('details');
  if (group && !group.open) group.open = true;
  const top = row.getBoundingClientRect().top - list.getBoundingClientRect().top + list.scrollTop;
  if (top < list.scrollTop)
    list.scrollTop = top;
  else if (top + row.offsetHeight > list.scrollTop + list.clientHeight)
    list.scrollTop = top + row.offsetHeight - list.clientHeight;
  settleTabStop(document.activeElement && list.contains(document.activeElement) ? null : row);
}

// A row of the open sheet (not one of another sheet in an "All sheets"
// list).
function hereRow(row) {
  const sheet = row.getAttribute('data-sheet');
  return sheet === null || !state.design || Number(sheet) === state.design.current;
}

export function wireListNav() {
  const list = $('complist');
  if (!list) return;
  list.addEventListener('focusin', (ev) => {
    const row = ev.target.closest ? ev.target.closest('.crow') : null;
    if (!row) return;
    settleTabStop(row);
    if (state.pinned === null && hereRow(row)) compHl(text(row.getAttribute('data-ref')));
  });
  list.addEventListener('focusout', (ev) => {
    const next = ev.relatedTarget;
    if (!(next && next.closest && next.closest('#complist .crow'))) clearUnlessPinned();
  });
  // Rows are made anew with the list and hidden by the search: the Tab stop
  // follows.
  new MutationObserver(() => settleTabStop(null))
      .observe(list, {childList: true, subtree: true, attributes: true, attributeFilter: ['hidden']});
}

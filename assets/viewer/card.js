// The information card (#card): a component's properties and live stock
// and price. A hover card follows the pointer (brief on narrow windows); a
// pinned card keeps its place, or is a sheet along the bottom edge on
// narrow windows.
import {moreHtml} from './cardfields.js';
import {startEnrich} from './enrich.js';
import {lookupOf} from './parts.js';
import {findComponent, state} from './state.js';
import {$, esc, isWebAddress, isWide, link, present, text} from './util.js';

function briefHtml(c, enrich) {
  return (
      '<div class="ci-h"><span class="ci-ref">' + esc(c.reference) + '</span></div>' +
      '<div class="ci-mfr" id="ci-mpn">' + esc(c.value) + '</div>' +
      '<div class="ci-enrich" id="ci-enrich">' + (enrich ? '<span class="muted">stock\u2026</span>' : '') + '</div>');
}

function row(k, v) {
  return '<div class="ci-row"><span class="ci-k">' + esc(k) + '</span><span class="ci-v">' + esc(v) + '</span></div>';
}

function fullHtml(c, enrich) {
  const footprint = text(c.footprint);
  let html = '<div class="ci-h"><span class="ci-ref">' + esc(c.reference) + '</span><span class="ci-val">' +
      esc(c.value) + '</span></div>';
  if (present(c.description)) html += '<div class="ci-desc">' + esc(c.description) + '</div>';
  // The footprint is shown without its library name ("Lib:Name" -> "Name").
  if (footprint !== '') html += row('footprint', footprint.slice(footprint.lastIndexOf(':') + 1));
  if (present(c.lcsc)) html += row('lcsc', c.lcsc);
  html += '<div class="ci-enrich" id="ci-enrich">' +
      (enrich ? '<span class="muted">loading stock \u00b7 price\u2026</span>' : '') + '</div>';
  const ds = text(c.datasheet);
  if (ds !== '' && ds !== '~' && isWebAddress(ds)) html += link('ci-ds', ds, 'datasheet \u2197');
  return html + moreHtml(c);
}

// Hides the card unless it is pinned.
export function hideCard() {
  if (state.pinned !== null) return;
  const card = $('card');
  if (!card) return;
  card.style.display = 'none';
  card.classList.remove('pinned', 'brief', 'sheet');
  state.cardRef = null;
}

// The card's rendered size. It is measured at the window's top left: a
// fixed box left of the right edge shrinks to the room it has there, which
// would understate its width.
function cardSize(card) {
  card.style.left = '0px';
  card.style.top = '0px';
  return {w: card.offsetWidth, h: card.offsetHeight};
}

// Places the card near the pointer, flipping it to the pointer's other
// side where it would leave the window.
function placeNear(card, ev) {
  if (!ev) {
    // The top left corner, below a design's breadcrumb.
    const crumbs = $('crumbs');
    const below = crumbs && !crumbs.hidden ? crumbs.getBoundingClientRect().bottom : 0;
    card.style.left = '12px';
    card.style.top = Math.max(12, below + 8) + 'px';
    return;
  }
  const size = cardSize(card);
  let x = ev.clientX + 14;
  let y = ev.clientY + 14;
  if (x + size.w > window.innerWidth) x = ev.clientX - size.w - 14;
  if (y + size.h > window.innerHeight) y = ev.clientY - size.h - 14;
  card.style.left = Math.max(4, x) + 'px';
  card.style.top = Math.max(4, y) + 'px';
}

// Keeps the card where it stands, pulled back inside the window.
function pullInside(card) {
  const left = parseFloat(card.style.left) || 0;
  const top = parseFloat(card.style.top) || 0;
  const size = cardSize(card);
  card.style.left = Math.max(4, Math.min(left, window.innerWidth - size.w - 4)) + 'px';
  card.style.top = Math.max(4, Math.min(top, window.innerHeight - size.h - 4)) + 'px';
}

// Positions the card on screen for its current content. A bottom sheet is
// placed by the style sheet alone.
export function positionCard(card, ev) {
  if (card.classList.contains('sheet')) {
    card.style.left = '';
    card.style.top = '';
  } else if (card.classList.contains('pinned')) {
    pullInside(card);
    clearOfPanels(card);
  } else {
    placeNear(card, ev || state.mouse);
  }
}

// Moves a pinned card off the parts table (to its right) and off the side
// panel (to its left), so that their rows stay clickable; the side panel
// wins where there is no room for both.
function clearOfPanels(card) {
  let left = parseFloat(card.style.left) || 0;
  const top = parseFloat(card.style.top) || 0;
  const size = cardSize(card);
  for (const id of ['partsview', 'side']) {
    const el = $(id);
    if (!el || el.hidden || getComputedStyle(el).display === 'none') continue;
    const b = el.getBoundingClientRect();
    if (b.width === 0 || left >= b.right || left + size.w <= b.left || top >= b.bottom || top + size.h <= b.top) continue;
    left = id === 'side' ? b.left - size.w - 8 : b.right + 8;
  }
  card.style.left = Math.max(4, left) + 'px';
  card.style.top = top + 'px';
}

// Positions the card again when it is shown (its content changed size).
function repositionCard() {
  const card = $('card');
  if (card && card.style.display !== 'none') positionCard(card, null);
}

// Follows the window's width: a pinned card is a bottom sheet on narrow
// windows.
export function cardWidthRule(narrow) {
  const card = $('card');
  if (card && card.style.display !== 'none') {
    card.classList.toggle('sheet', narrow && card.classList.contains('pinned'));
    positionCard(card, null);
  }
}

// Shows the card for r. A pinned card keeps its place; one pinned while
// hidden (a tap) starts next to `ev` when there is one.
export function showCard(r, ev) {
  const c = findComponent(r);
  const card = $('card');
  if (!c || !card) return;
  const pinned = r === state.pinned;
  const brief = !pinned && !isWide();
  const wasHidden = card.style.display === 'none' || card.style.display === '';
  const lookup = lookupOf(c);
  const enrich = present(lookup.lcsc) || present(lookup.mpn);
  card.innerHTML = brief ? briefHtml(c, enrich) : fullHtml(c, enrich);
  card.classList.toggle('brief', brief);
  card.style.display = 'block';
  card.classList.toggle('pinned', pinned);
  card.classList.toggle('sheet', pinned && !isWide());
  // In a design the breadcrumb holds the top left corner a card pinned
  // without a pointer would otherwise take.
  if (pinned && wasHidden && (ev || state.design) && !card.classList.contains('sheet')) {
    placeNear(card, ev);
    clearOfPanels(card);
  } else {
    positionCard(card, ev);
  }
  state.briefMode = brief;
  state.cardRef = r;
  if (enrich) startEnrich(lookup.mpn, lookup.lcsc, repositionCard);
}

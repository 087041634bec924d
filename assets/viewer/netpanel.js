// The nets in the side panel: the lit net's card (#netsec: name, class,
// its pins as buttons that pin their part, the first NET_CARD_PINS of them
// until asked for all, and in a design the sheets it
// reaches) and the nets the search finds (#netlist). Choosing a net or
// clearing it is told to netlight.js by the events "picknet" and
// "clearnet".
import {NET_CARD_PINS, NET_LIST_MAX} from './config.js';
import {emit} from './events.js';
import {setDrawer} from './layout.js';
import {hasNets, loadNets, netsModel} from './netdata.js';
import {findNets, pinLabel, reach, sheetOfPin} from './nets.js';
import {pinAndShow} from './pin.js';
import {needle} from './search.js';
import {sheetByPath, sheetPathLabel} from './sheets.js';
import {findComponent, state} from './state.js';
import {$, esc} from './util.js';

let shown = null;  // the net the card shows

function plural(n, one) {
  return n + ' ' + one + (n === 1 ? '' : 's');
}

function pinButtons(pins) {
  let html = '';
  for (const p of pins) html += '<button type="button" class="npin" data-ref="' + esc(p.ref) + '">' + esc(pinLabel(p)) + '</button>';
  return html;
}

export function showNetCard(net) {
  const sec = $('netsec');
  const card = $('netcard');
  if (!sec || !card || (net === shown && !sec.hidden)) return;
  shown = net;
  let html = '<div class="nc-name">' + esc(net.name) + '</div><div class="nc-meta muted">' +
      (net.cls !== '' ? esc(net.cls) + ' \u00b7 ' : '') + plural(net.pins.length, 'pin') + '</div>';
  if (net.pins.length) {
    html += '<div class="nc-pins">' + pinButtons(net.pins.slice(0, NET_CARD_PINS));
    if (net.pins.length > NET_CARD_PINS) html += '<button type="button" class="nmore">all ' + net.pins.length + ' pins</button>';
    html += '</div>';
  }
  const design = state.design;
  if (design) {
    html += '<div class="nc-sheets">';
    for (const r of reach(net)) {
      const i = sheetByPath(design, r.path);
      if (i < 0) continue;
      html += '<button type="button" class="nsheet" data-sheet="' + i + '">' + esc(sheetPathLabel(design, i)) +
          ' <span class="muted">' + plural(r.pins, 'pin') + '</span></button>';
    }
    html += '</div>';
  }
  card.innerHTML = html;
  sec.hidden = false;
}

export function hideNetCard() {
  shown = null;
  const sec = $('netsec');
  if (sec) sec.hidden = true;
}

// A pin of the card: pins its part and brings it into view, opening the
// sheet that holds the pin end in a design.
function pickPin(ref) {
  const design = state.design;
  setDrawer(false);
  if (design && shown) {
    const i = sheetByPath(design, sheetOfPin(shown, ref));
    if (i >= 0 && i !== design.current) {
      emit('opensheet', i, ref);
      return;
    }
  }
  if (findComponent(ref)) pinAndShow(ref);
}

function onCardClick(ev) {
  const t = ev.target;
  if (!t || !t.closest) return;
  const pinEl = t.closest('.npin');
  if (pinEl) {
    pickPin(pinEl.getAttribute('data-ref'));
    return;
  }
  const more = t.closest('.nmore');
  if (more && shown) {
    more.insertAdjacentHTML('beforebegin', pinButtons(shown.pins.slice(NET_CARD_PINS)));
    more.remove();
    return;
  }
  const sheetEl = t.closest('.nsheet');
  if (sheetEl) {
    setDrawer(false);
    emit('opensheet', Number(sheetEl.getAttribute('data-sheet')), null);
    return;
  }
  if (t.closest('#netclose')) emit('clearnet');
}

// The nets the search text finds, listed above the parts (at most
// NET_LIST_MAX rows). The nets are read first when they are not yet.
export function showNetMatches(query) {
  const list = $('netlist');
  if (!list) return;
  const q = needle(query);
  const m = q !== '' && hasNets() ? netsModel() : null;
  if (q !== '' && hasNets() && !m) {
    loadNets().then(() => {
      if (needle(state.query) === q && netsModel()) showNetMatches(state.query);
    });
  }
  const found = m ? findNets(m, q) : [];
  if (!found.length) {
    list.hidden = true;
    list.innerHTML = '';
    return;
  }
  let html = '<div class="sec-h">Nets <span class="muted">' + found.length + '</span></div>';
  for (const net of found.slice(0, NET_LIST_MAX)) {
    html += '<div class="nrow" tabindex="0" role="button" data-net="' + esc(net.name) + '">' + esc(net.name) +
        ' <span class="muted">' + plural(net.pins.length, 'pin') + '</span></div>';
  }
  if (found.length > NET_LIST_MAX) html += '<div class="muted">+' + (found.length - NET_LIST_MAX) + ' more</div>';
  list.innerHTML = html;
  list.hidden = false;
}

// The first net the search lists, or null.
export function firstNetRow() {
  const list = $('netlist');
  return list && !list.hidden ? list.querySelector('.nrow') : null;
}

function onListClick(ev) {
  const row = ev.target && ev.target.closest ? ev.target.closest('.nrow') : null;
  if (!row) return;
  setDrawer(false);
  emit('picknet', row.getAttribute('data-net'));
}

export function wireNetPanel() {
  const sec = $('netsec');
  if (sec) sec.addEventListener('click', onCardClick);
  const list = $('netlist');
  if (list) list.addEventListener('click', onListClick);
}

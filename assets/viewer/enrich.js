// Live stock and price in the card, asked for at the relative address
// "enrich" and kept per value and LCSC number for the page's life. The
// card's slot for them is the element #ci-enrich.
import {FILE_NOTE, POLL_MS, POLL_REPEATS} from './config.js';
import {state} from './state.js';
import {$, esc, isWebAddress, link, present, text} from './util.js';

// A count in the reader's own number format ("1,520,400", "1.520.400").
function count(n) {
  try {
    return n.toLocaleString();
  } catch (e) {
    return String(n);
  }
}

function stockPill(stock) {
  const n = Number(stock);
  return n > 0 ? '<span class="pill ok">' + esc(count(n)) + ' in stock</span>' : '<span class="pill no">no stock</span>';
}

// A page opened from a file asks nobody for stock and price: the side
// panel says once where they come from.
export function showFileNote() {
  const note = $('filenote');
  if (!note || window.location.protocol !== 'file:') return;
  note.textContent = FILE_NOTE;
  note.hidden = false;
}

function fillEnrich(slot, d) {
  const ok = d !== null && typeof d === 'object' && !d.error;
  if (state.briefMode) {
    if (d && typeof d === 'object' && present(d.mpn)) {
      const mpn = $('ci-mpn');
      if (mpn) mpn.textContent = text(d.mpn);
    }
    slot.innerHTML = ok && present(d.stock) ? '<div class="pills">' + stockPill(d.stock) + '</div>' :
                                              '<span class="muted">no stock data</span>';
    return;
  }
  if (!ok) {
    slot.innerHTML = '<span class="muted">no stock/price found</span>';
    return;
  }
  let html = '';
  if (present(d.mpn)) html += '<div class="ci-mfr">' + esc(d.mpn) + '</div>';
  if (present(d.mfr)) html += '<div class="ci-mfr muted">' + esc(d.mfr) + '</div>';
  html += '<div class="pills">';
  if (present(d.stock)) html += stockPill(d.stock);
  if (present(d.price)) html += '<span class="pill">' + esc(d.price) + '</span>';
  if (present(d.tier)) html += '<span class="pill tier">' + esc(d.tier) + '</span>';
  if (present(d.popularity)) html += '<span class="pill pop">\u2605 ' + Number(d.popularity) + '</span>';
  html += '</div>';
  let links = '';
  if (isWebAddress(d.jlc_url)) links += link('ci-lnk', d.jlc_url, 'JLCPCB \u2197');
  if (isWebAddress(d.wiki_url)) links += link('ci-lnk', d.wiki_url, 'wiki page \u2197');
  if (links) html += '<div class="ci-links">' + links + '</div>';
  slot.innerHTML = html;
}

// Fills the card's slot for stock and price of (value, lcsc): from the
// cache, or once the server answers (asking again while it says
// "pending"). `resized` is called whenever the slot's content changed, as
// the card's size changes with it.
export function startEnrich(value, lcsc, resized) {
  const key = value + '|' + lcsc;
  state.enrichKey = key;
  // Shows an answer (or its absence) if the card still shows this key.
  const render = (d) => {
    const slot = $('ci-enrich');
    if (!slot || state.enrichKey !== key) return;
    fillEnrich(slot, d);
    resized();
  };
  if (window.location.protocol === 'file:') {
    // Nothing can answer a file: address; the side panel says once where
    // the figures come from (see showFileNote).
    const slot = $('ci-enrich');
    if (slot) {
      slot.textContent = '';
      slot.hidden = true;
    }
    resized();
    return;
  }
  if (state.enrichCache.has(key)) {
    render(state.enrichCache.get(key));
    return;
  }
  if (typeof window.fetch !== 'function') {
    render(null);
    return;
  }
  // The answer of the request already under way is rendered when it
  // arrives, if the card still shows this key then.
  if (state.inFlight.has(key)) return;
  let url;
  try {
    url = 'enrich?mpn=' + encodeURIComponent(value) + (lcsc ? '&lcsc=' + encodeURIComponent(lcsc) : '');
  } catch (e) {
    render(null);  // a text no URI can carry (a lone surrogate)
    return;
  }
  state.inFlight.add(key);
  const attempt = (repeats) => {
    window.fetch(url)
        .then((res) => res.json())
        .then(
            (d) => {
              if (d && d.pending && repeats < POLL_REPEATS) {
                setTimeout(() => attempt(repeats + 1), POLL_MS);
                return;
              }
              state.inFlight.delete(key);
              state.enrichCache.set(key, d);
              render(d);
            },
            () => {
              // Nothing is cached: the next showing of the card asks again.
              state.inFlight.delete(key);
              render(null);
            },
        );
  };
  attempt(0);
}

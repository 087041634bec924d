// Stock and price ahead of the pointer: a page served by `serve` asks for
// the open sheet's parts in the background, so that the card has its
// figures when the pointer arrives. The server's page says how many it may
// ask (data-lookahead on <html>, a share of the server's lookup queue);
// the page asks each part once, LOOKAHEAD_PARALLEL at a time, at the
// lowest fetch priority, and never asks again for a pending one (the
// server's workers finish it; the card asks when it is shown). A new sheet
// ends the asking for the one before.
import {LOOKAHEAD_PARALLEL} from './config.js';
import {on} from './events.js';
import {components, state} from './state.js';
import {present, text} from './util.js';

// How many parts a sheet may ask for ahead: 0 unless the server said so.
function allowance() {
  const n = parseInt(document.documentElement.getAttribute('data-lookahead') || '', 10);
  return isFinite(n) && n > 0 ? n : 0;
}

// The enrichment requests of the mounted sheet's parts, each (value, part
// number) once, not yet answered; at most `max`.
function wanted(max) {
  const seen = new Set();
  const out = [];
  for (const c of components()) {
    if (out.length >= max) break;
    if (!c || !(present(c.lcsc) || present(c.value))) continue;
    const value = text(c.value);
    const lcsc = text(c.lcsc);
    const key = value + '|' + lcsc;
    if (seen.has(key) || state.enrichCache.has(key) || state.inFlight.has(key)) continue;
    seen.add(key);
    let url;
    try {
      url = 'enrich?mpn=' + encodeURIComponent(value) + (lcsc ? '&lcsc=' + encodeURIComponent(lcsc) : '');
    } catch (e) {
      continue;  // a text no URI can carry
    }
    out.push({key, url});
  }
  return out;
}

function askAhead() {
  const max = allowance();
  if (!max || window.__EMBED__ || typeof window.fetch !== 'function') return;
  const seq = state.mountSeq;
  const queue = wanted(max);
  const next = () => {
    if (seq !== state.mountSeq || document.hidden) return;
    const job = queue.shift();
    if (!job) return;
    window.fetch(job.url, {priority: 'low'})
        .then((res) => res.json())
        .then(
            (d) => {
              // A finished answer is kept as the card's own would be.
              if (d && typeof d === 'object' && !d.pending && !state.enrichCache.has(job.key))
                state.enrichCache.set(job.key, d);
            },
            () => {})
        .then(next);
  };
  for (let i = 0; i < LOOKAHEAD_PARALLEL; i++) next();
}

export function enable() {
  // After the sheet is in place, so the first paint does not wait.
  on('sheet', () => setTimeout(askAhead, 0));
}

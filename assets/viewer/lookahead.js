// Stock and price ahead of the pointer: a page served by `serve` asks for
// the open sheet's parts in the background, so that the card has its
// figures when the pointer arrives. The server's page says how many it may
// ask (data-lookahead on <html>, a share of the server's lookup queue).
// The page keeps at most LOOKAHEAD_PARALLEL of its own lookups in the
// server's queue at a time, asking at the lowest fetch priority: a part
// answered "pending" is asked again every POLL_MS until its answer is in
// before the next part is asked, so the lookups of the parts pointed at
// always find workers free. A new sheet ends the asking for the one before.
import {LOOKAHEAD_PARALLEL, POLL_MS, POLL_REPEATS} from './config.js';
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
  const gone = () => seq !== state.mountSeq;
  const ask = (job, repeats) => {
    if (gone()) return;
    // A hidden page asks nothing more; the card asks for what it shows.
    if (document.hidden) return;
    window.fetch(job.url, {priority: 'low'})
        .then((res) => res.json())
        .then(
            (d) => {
              if (d && typeof d === 'object' && d.pending) {
                if (repeats < POLL_REPEATS) {
                  setTimeout(() => ask(job, repeats + 1), POLL_MS);
                  return;
                }
              } else if (d && typeof d === 'object' && !state.enrichCache.has(job.key)) {
                // A finished answer is kept as the card's own would be.
                state.enrichCache.set(job.key, d);
              }
              next();
            },
            () => next());
  };
  const next = () => {
    if (gone()) return;
    const job = queue.shift();
    if (job) ask(job, 0);
  };
  for (let i = 0; i < LOOKAHEAD_PARALLEL; i++) next();
}

export function enable() {
  // After the sheet is in place, so the first paint does not wait.
  on('sheet', () => setTimeout(askAhead, 0));
}

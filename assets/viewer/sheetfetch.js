// The drawings of a served design. The server's state names each sheet's
// drawing by an address ("svgUrl", relative to the page) that changes with
// its content, so the browser keeps a drawing once fetched and the state
// stays small. A drawing is fetched when its sheet is opened; once the page
// is idle, the drawings of the sheets next to the open one (its parent and
// its first sub-sheets) are fetched ahead of a click, one at a time.
import {state} from './state.js';

// Sheets whose drawings are fetched ahead after a sheet is opened.
const AHEAD = 3;
// Drawings kept in the page (fetched ahead or opened lately), by address;
// older ones come from the browser's cache again.
const KEPT = 8;

const texts = new Map();  // address -> promise of the drawing text
let ahead = [];           // addresses still to fetch ahead
let idleAsked = false;

function fetchText(url, low) {
  const options = low ? {priority: 'low'} : {};
  return window.fetch(url, options).then((res) => {
    if (!res.ok) throw new Error('sheet ' + res.status);
    return res.text();
  });
}

// The drawing at `url`: the one kept or in flight, else a new fetch. A
// failed fetch is not kept, so opening the sheet again asks again.
function drawingAt(url, low) {
  let got = texts.get(url);
  if (got) {
    texts.delete(url);
  } else {
    got = fetchText(url, low);
    got.catch(() => {
      if (texts.get(url) === got) texts.delete(url);
    });
  }
  texts.set(url, got);
  while (texts.size > KEPT) texts.delete(texts.keys().next().value);
  return got;
}

function whenIdle(fn) {
  if (typeof window.requestIdleCallback === 'function')
    window.requestIdleCallback(fn);
  else
    setTimeout(fn, 50);
}

// Fetches the next drawing ahead in an idle moment, then the one after it.
function fetchAhead() {
  if (idleAsked || !ahead.length) return;
  idleAsked = true;
  whenIdle(() => {
    idleAsked = false;
    const url = ahead.shift();
    if (url === undefined) return;
    if (texts.has(url)) {
      fetchAhead();
      return;
    }
    drawingAt(url, true).then(fetchAhead, fetchAhead);
  });
}

// The sheets likely opened after `data`: its parent, then its sub-sheets
// in the design's order.
function neighbours(data) {
  const sheets = state.design && Array.isArray(state.design.sheets) ? state.design.sheets : [];
  const i = sheets.indexOf(data);
  if (i < 0) return [];
  const out = [];
  const parent = sheets[data.parent];
  if (parent) out.push(parent);
  for (const s of sheets)
    if (s && s.parent === i) out.push(s);
  return out;
}

// True when record `data` names its drawing by an address.
export function servedDrawing(data) {
  return !!data && typeof data.svgUrl === 'string' && data.svgUrl !== '';
}

// The drawing text of record `data` (servedDrawing(data) is true); the
// drawings of its neighbours are then fetched ahead.
export function fetchDrawing(data) {
  const got = drawingAt(data.svgUrl, false);
  ahead = neighbours(data)
              .filter(servedDrawing)
              .map((s) => s.svgUrl)
              .filter((u) => u !== data.svgUrl && !texts.has(u))
              .slice(0, AHEAD);
  got.then(fetchAhead, () => {});
  return got;
}

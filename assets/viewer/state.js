// The viewer's state: one object, shared by every module. Fields that
// belong to the mounted sheet are set back by resetSheet() when a sheet is
// mounted; the rest live as long as the page (the pin, the search, the
// design, the enrichment cache, the following of the server).
import {text} from './util.js';

export const state = {
  // The page.
  meta: {components: []},
  pinned: null,            // reference of the pinned component, or null
  enrichCache: new Map(),  // enrichment key -> answer
  // Enrichment keys whose request (or polling chain) is still outstanding;
  // showing the card again for such a key waits for that answer instead of
  // asking again.
  inFlight: new Set(),
  enrichKey: null,
  briefMode: false,
  cardRef: null,  // the reference the card shows, null while it is hidden
  mouse: null,    // last pointer-move event over the sheet
  fitted: false,  // the view is the fitted one (refitted when the window resizes)
  query: '',      // the search text as typed
  name: null,     // the sheet's name, when known
  listed: [],     // the sorted list rows' entries, in row order
  lastTap: null,  // the last tap that was not part of a double tap: time and place
  mountSeq: 0,    // counts mounts, so a progressive build stops when another starts
  design: null,   // the design shown: {name, sheets, children, current, opening, allList}
  follow: {etag: null, timer: 0, asleep: false},  // following a server
  net: null,      // the name of the lit net, null when none is lit

  // The mounted sheet (see resetSheet).
  svg: null,
  vb: [0, 0, 100, 100],     // the view shown
  vb0: [0, 0, 100, 100],    // the fitted view; zoom bounds are relative to it
  extent: null,             // the whole drawing (frame and title block included), view units
  crefIndex: new Map(),     // drawing elements by their data-cref
  hotspotIndex: new Map(),  // hotspot elements by reference, in sheet order
  lit: [],                  // elements that carry symhl
  litRef: null,             // the reference they belong to, null when nothing is lit
  marked: [],               // hotspots marked as search matches
  hlLayer: null,            // the highlight layer's svg element
  netLayer: null,           // the lit net's layer (svg element), made when first needed
  hlHalos: [],              // halo copies with their own stroke width, in user units
  drawnVb: null,            // the view box the layers were last drawn for
  baseRect: null,           // the sheet's box on screen without a gesture's transform
  settleTimer: 0,
  // The press in progress (mouse, pen or one finger): where it started, the
  // view box then, and whether it has become a pan.
  press: null,
  touches: new Map(),  // fingers on the sheet by pointer id
  pinch: null,         // the pinch of two of them
};

// Forgets everything about the previously mounted sheet. The view box is
// set by the mount itself, from the new drawing.
export function resetSheet() {
  clearTimeout(state.settleTimer);
  state.settleTimer = 0;
  state.press = null;
  state.pinch = null;
  state.touches.clear();
  state.hlLayer = null;
  state.netLayer = null;
  state.hlHalos = [];
  state.drawnVb = null;
  state.baseRect = null;
  state.lit = [];
  state.litRef = null;
  state.marked = [];
  state.crefIndex = new Map();
  state.hotspotIndex = new Map();
  state.extent = null;
  state.svg = null;
}

export function components() {
  const list = state.meta && state.meta.components;
  return Array.isArray(list) ? list : [];
}

export function findComponent(r) {
  const list = components();
  for (let i = 0; i < list.length; i++) {
    if (list[i] && text(list[i].reference) === r) return list[i];
  }
  return null;
}

// Settings of the viewer: sizes, delays and limits. Plain values only, so
// the pure modules that use them also run outside a browser.

// Narrow windows (inner width up to this) hide the panels and get brief
// hover cards.
export const WIDE_MIN = 620;
// A pending enrichment answer is asked for again this often, this many
// times at most (so one attempt makes at most 26 requests).
export const POLL_MS = 1500;
export const POLL_REPEATS = 25;
// Zoom factors per wheel step and the zoom bounds relative to the view box
// at mount time.
export const ZOOM_OUT = 1.12;
export const ZOOM_IN = 0.893;
export const MIN_WIDTH_DIV = 200;
export const MAX_WIDTH_MUL = 8;
// A view changed by a gesture is shown by moving the drawing's layers as
// images; the drawing itself is redrawn for it once no step has come for
// this long (a drag settles when the button is released).
export const SETTLE_MS = 150;
// Width of the highlight's halo beyond the symbol's own strokes, in screen
// pixels on each side, whatever the zoom.
export const HALO_PX = 3.5;
export const SVG_NS = 'http://www.w3.org/2000/svg';
// A mouse or pen press that moves further than this (CSS pixels) before its
// release is a pan, not a click; a finger gets more room, as fingers wobble.
export const DRAG_PX = 4;
export const TAP_SLOP_PX = 10;
// A tap picks the nearest hotspot within this reach (CSS pixels).
export const TAP_REACH_PX = 20;
// Two taps this close in time and place are a double tap (zoom in 2x).
export const DOUBLE_TAP_MS = 300;
export const DOUBLE_TAP_PX = 30;
export const DOUBLE_TAP_ZOOM = 0.5;
// Keyboard: arrows pan by this share of the view, +/- zoom by this factor.
export const KEY_PAN = 0.1;
export const KEY_ZOOM = 1.25;
// Room kept free around the sheet at Fit and around a part brought into
// view (CSS pixels).
export const FIT_PAD = 12;
// A jump to a part (a deep link, search Enter, a list row) zooms in until
// the part spans at least this share of the smaller side of the free area.
export const JUMP_SHARE = 0.25;
// A served page asks whether the sheet changed this often; after a failed
// request it waits longer.
export const FOLLOW_MS = 500;
// A served page asks for this many of the open sheet's parts at a time
// ahead of the pointer (see lookahead.js).
export const LOOKAHEAD_PARALLEL = 2;
export const FOLLOW_RETRY_MS = 2000;
export const TITLE = 'quor-schematic-viewer';
export const FILE_NOTE = 'Live stock and price appear when the sheet is opened through serve.';
// A drawing longer than this is put into the page in pieces of about
// PIECE_CHARS, one per task, so the page stays responsive and shows the
// sheet as it is built; the sheet area is marked aria-busy meanwhile.
export const PROGRESSIVE_CHARS = 1 << 20;
export const PIECE_CHARS = 256 * 1024;
// A click picks the net drawn within this many CSS pixels of the pointer;
// on a part's hotspot only a net right under the pointer (a pin end, a
// wire across it) is picked, the part otherwise. Fingers get more room.
export const NET_HIT_PX = 5;
export const NET_HIT_IN_PART_PX = 2;
export const NET_TAP_PX = 10;
export const NET_TAP_IN_PART_PX = 4;
// The net card lists this many pins at first; a button shows the rest (a
// ground net may have hundreds, costly to lay out on every click).
export const NET_CARD_PINS = 100;
// The search lists at most this many nets.
export const NET_LIST_MAX = 30;
// The drawings of recently opened sheets of a design are kept, mounted
// again when opened again instead of decompressed and parsed anew: at most
// this many, holding at most this much drawing text together.
export const KEPT_SHEETS = 8;
export const KEPT_CHARS = 8 << 20;

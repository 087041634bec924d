// Viewer script for the page in assets/index.html.
//
// Shows one composed sheet: every hotspot (class quor-comp, attribute
// data-ref) is hoverable and pinnable, the hovered symbol's own drawing
// elements (attribute data-cref inside the group quor-sheet) get a halo, the
// side panel lists the components, an information card shows a component's
// properties and live stock and price, and the sheet pans and zooms.
//
// The sheet comes either from window.__SCH__ (a self-contained page) or from
// the relative address "state". A self-contained page may hold a whole
// hierarchical design instead (window.__SCH__.sheets): then a sheet tree,
// a breadcrumb and the sheet boxes on the drawing open its sheets, one
// mounted at a time; stock and price come from the relative
// address "enrich". The script adds only window.QuorSch to the page and sets
// window.__EMBED__ when it shows an inlined sheet.
(function() {
'use strict';

// Narrow windows (inner width up to this) hide the panels and get brief
// hover cards.
var WIDE_MIN = 620;
// A pending enrichment answer is asked for again this often, this many
// times at most (so one attempt makes at most 26 requests).
var POLL_MS = 1500;
var POLL_REPEATS = 25;
// Zoom factors per wheel step and the zoom bounds relative to the view box
// at mount time.
var ZOOM_OUT = 1.12;
var ZOOM_IN = 0.893;
var MIN_WIDTH_DIV = 200;
var MAX_WIDTH_MUL = 8;
// A view changed by a gesture is shown by moving the drawing's layers as
// images; the drawing itself is redrawn for it once no step has come for
// this long (a drag settles when the button is released).
var SETTLE_MS = 150;
// Width of the highlight's halo beyond the symbol's own strokes, in screen
// pixels on each side, whatever the zoom.
var HALO_PX = 3.5;
var SVG_NS = 'http://www.w3.org/2000/svg';
// A mouse or pen press that moves further than this (CSS pixels) before its
// release is a pan, not a click; a finger gets more room, as fingers wobble.
var DRAG_PX = 4;
var TAP_SLOP_PX = 10;
// A tap picks the nearest hotspot within this reach (CSS pixels).
var TAP_REACH_PX = 20;
// Two taps this close in time and place are a double tap (zoom in 2x).
var DOUBLE_TAP_MS = 300;
var DOUBLE_TAP_PX = 30;
var DOUBLE_TAP_ZOOM = 0.5;
// Keyboard: arrows pan by this share of the view, +/- zoom by this factor.
var KEY_PAN = 0.1;
var KEY_ZOOM = 1.25;
// Room kept free around the sheet at Fit and around a part brought into
// view (CSS pixels).
var FIT_PAD = 12;
// A served page asks whether the sheet changed this often; after a failed
// request it waits longer.
var FOLLOW_MS = 500;
var FOLLOW_RETRY_MS = 2000;
var TITLE = 'quor-schematic-viewer';
// A page opened from the file system has nobody to answer enrichment.
var FILE_PAGE = window.location.protocol === 'file:';
var FILE_NOTE = 'Live stock and price appear when the sheet is opened through serve.';
// A drawing longer than this is put into the page in pieces of about
// PIECE_CHARS, one per task, so the page stays responsive and shows the
// sheet as it is built; the sheet area is marked aria-busy meanwhile.
var PROGRESSIVE_CHARS = 1 << 20;
var PIECE_CHARS = 256 * 1024;

var state = {
  meta: {components: []},
  pinned: null,            // reference of the pinned component, or null
  enrichCache: new Map(),  // enrichment key -> answer
  svg: null,
  vb: [0, 0, 100, 100],
  vb0: [0, 0, 100, 100],
  mouse: null,  // last pointer-move event over the sheet
  enrichKey: null,
  briefMode: false,
  extent: null,    // the whole drawing (frame and title block included), view units
  fitted: false,   // the view is the fitted one (refitted when the window resizes)
  query: '',       // the search text as typed
  name: null,      // the sheet's name, when known
};

// Drawing elements of the mounted sheet by their data-cref, built once at
// mount so a highlight touches only the elements it concerns.
var crefIndex = new Map();
// Elements that currently carry symhl, so clearing touches only those,
// and the reference they belong to (null when nothing is lit).
var lit = [];
var litRef = null;
// Enrichment keys whose request (or polling chain) is still outstanding;
// showing the card again for such a key waits for that answer instead of
// asking again.
var inFlight = new Set();
// The press in progress (mouse, pen or one finger): where it started, the
// view box then, and whether it has become a pan.
var press = null;
// Fingers on the sheet by pointer id, and the pinch of two of them.
var touches = new Map();
var pinch = null;
// The last tap that was not part of a double tap: time and place.
var lastTap = null;
// The sorted list rows' components, in row order.
var listed = [];
// Hotspot elements by reference, in sheet order.
var hotspotIndex = new Map();

function $(id) {
  return document.getElementById(id);
}

function components() {
  var list = state.meta && state.meta.components;
  return Array.isArray(list) ? list : [];
}

function text(v) {
  return v === undefined || v === null ? '' : String(v);
}

// HTML escaping for text and attribute values (the single quote is left
// alone: every attribute is written in double quotes).
function esc(v) {
  return text(v).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

// A CSS attribute selector matching the exact value r.
function attrSelector(name, r) {
  return '[' + name + '="' + text(r).replace(/["\\]/g, '\\$&') + '"]';
}

// Links are made only to web addresses: the scheme is http or https, in
// any letter case. Anything else (file paths, "~", other schemes) is not
// linked.
function isWebAddress(v) {
  return typeof v === 'string' && /^https?:/i.test(v);
}

function link(cls, href, label) {
  return '<a class="' + cls + '" href="' + esc(href) + '" target="_blank" rel="noopener">' + label + '</a>';
}

function present(v) {
  return v !== undefined && v !== null && v !== '';
}

function isWide() {
  return window.innerWidth > WIDE_MIN;
}

// ---- Width rule -------------------------------------------------------

// Wide windows show the side panel and the count; narrow ones a toolbar
// whose List button opens the side panel as a drawer, and the pinned card
// as a bottom sheet.
function applyWidthRule() {
  var narrow = !isWide();
  var root = document.documentElement;
  root.classList.toggle('narrow', narrow);
  if (!narrow) setDrawer(false);
  var card = $('card');
  if (card && card.style.display !== 'none') {
    card.classList.toggle('sheet', narrow && card.classList.contains('pinned'));
    positionCard(card, null);
  }
  if (state.fitted) fit();
}

function setDrawer(open) {
  document.documentElement.classList.toggle('drawer', open);
  var btn = $('tblist');
  if (btn) btn.setAttribute('aria-expanded', open ? 'true' : 'false');
}

function drawerOpen() {
  return document.documentElement.classList.contains('drawer');
}

// ---- Highlight --------------------------------------------------------

function clearHl() {
  if (state.svg) state.svg.classList.remove('dim');
  for (var i = 0; i < lit.length; i++) lit[i].classList.remove('symhl');
  lit = [];
  litRef = null;
  drawHighlight();
  var rows = document.querySelectorAll('#complist .crow.sel');
  for (var j = 0; j < rows.length; j++) rows[j].classList.remove('sel');
}

function clearUnlessPinned() {
  if (state.pinned === null) clearHl();
}

// The list rows whose data-ref equals r.
function rowsFor(r) {
  var list = $('complist');
  if (!list) return [];
  try {
    var sel = '.crow' + attrSelector('data-ref', r);
    if (design && design.allList) sel += attrSelector('data-sheet', String(design.current));
    return list.querySelectorAll(sel);
  } catch (e) {
    // A reference holding a line break cannot be written as a CSS
    // string; compare the attribute directly instead.
    return Array.prototype.filter.call(list.querySelectorAll('.crow'), function(row) {
      return row.getAttribute('data-ref') === r;
    });
  }
}

function compHl(r) {
  r = text(r);
  // Already lit (pinning what is hovered, moving within a hotspot): the
  // highlight stands as it is.
  if (state.svg && litRef === r) {
    var sel = rowsFor(r);
    for (var s = 0; s < sel.length; s++) sel[s].classList.add('sel');
    return;
  }
  clearHl();
  if (state.svg) {
    state.svg.classList.add('dim');
    litRef = r;
    var els = crefIndex.get(r);
    if (els) {
      for (var i = 0; i < els.length; i++) els[i].classList.add('symhl');
      lit = els.slice();
    }
    drawHighlight();
  }
  var rows = rowsFor(r);
  for (var j = 0; j < rows.length; j++) rows[j].classList.add('sel');
}

// ---- Card -------------------------------------------------------------

function findComponent(r) {
  var list = components();
  for (var i = 0; i < list.length; i++) {
    if (list[i] && text(list[i].reference) === r) return list[i];
  }
  return null;
}

function briefHtml(c, enrich) {
  return (
      '<div class="ci-h"><span class="ci-ref">' + esc(c.reference) + '</span></div>' +
      '<div class="ci-mfr" id="ci-mpn">' + esc(c.value) + '</div>' +
      '<div class="ci-enrich" id="ci-enrich">' + (enrich ? '<span class="muted">stock\u2026</span>' : '') +
      '</div>');
}

function row(k, v) {
  return '<div class="ci-row"><span class="ci-k">' + esc(k) + '</span><span class="ci-v">' + esc(v) +
      '</span></div>';
}

function fullHtml(c, enrich) {
  var footprint = text(c.footprint);
  var html = '<div class="ci-h"><span class="ci-ref">' + esc(c.reference) + '</span><span class="ci-val">' +
      esc(c.value) + '</span></div>';
  if (present(c.description)) html += '<div class="ci-desc">' + esc(c.description) + '</div>';
  // The footprint is shown without its library name ("Lib:Name" -> "Name").
  if (footprint !== '') html += row('footprint', footprint.slice(footprint.lastIndexOf(':') + 1));
  if (present(c.lcsc)) html += row('lcsc', c.lcsc);
  html += '<div class="ci-enrich" id="ci-enrich">' +
      (enrich ? '<span class="muted">loading stock \u00b7 price\u2026</span>' : '') + '</div>';
  var ds = text(c.datasheet);
  if (ds !== '' && ds !== '~' && isWebAddress(ds)) html += link('ci-ds', ds, 'datasheet \u2197');
  return html;
}

// The reference the card shows, null while it is hidden.
var cardRef = null;

function hideCard() {
  if (state.pinned !== null) return;
  var card = $('card');
  if (!card) return;
  card.style.display = 'none';
  card.classList.remove('pinned', 'brief', 'sheet');
  cardRef = null;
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
    var crumbs = $('crumbs');
    var below = crumbs && !crumbs.hidden ? crumbs.getBoundingClientRect().bottom : 0;
    card.style.left = '12px';
    card.style.top = Math.max(12, below + 8) + 'px';
    return;
  }
  var size = cardSize(card);
  var x = ev.clientX + 14;
  var y = ev.clientY + 14;
  if (x + size.w > window.innerWidth) x = ev.clientX - size.w - 14;
  if (y + size.h > window.innerHeight) y = ev.clientY - size.h - 14;
  card.style.left = Math.max(4, x) + 'px';
  card.style.top = Math.max(4, y) + 'px';
}

// Keeps the card where it stands, pulled back inside the window.
function pullInside(card) {
  var left = parseFloat(card.style.left) || 0;
  var top = parseFloat(card.style.top) || 0;
  var size = cardSize(card);
  card.style.left = Math.max(4, Math.min(left, window.innerWidth - size.w - 4)) + 'px';
  card.style.top = Math.max(4, Math.min(top, window.innerHeight - size.h - 4)) + 'px';
}

// Positions the card on screen for its current content. A bottom sheet is
// placed by the style sheet alone.
function positionCard(card, ev) {
  if (card.classList.contains('sheet')) {
    card.style.left = '';
    card.style.top = '';
  } else if (card.classList.contains('pinned')) {
    pullInside(card);
  } else {
    placeNear(card, ev || state.mouse);
  }
}

// Shows the card for r. A pinned card keeps its place; one pinned while
// hidden (a tap) starts next to `ev` when there is one.
function showCard(r, ev) {
  var c = findComponent(r);
  var card = $('card');
  if (!c || !card) return;
  var pinned = r === state.pinned;
  var brief = !pinned && !isWide();
  var wasHidden = card.style.display === 'none' || card.style.display === '';
  var enrich = present(c.lcsc) || present(c.value);
  card.innerHTML = brief ? briefHtml(c, enrich) : fullHtml(c, enrich);
  card.classList.toggle('brief', brief);
  card.style.display = 'block';
  card.classList.toggle('pinned', pinned);
  card.classList.toggle('sheet', pinned && !isWide());
  // In a design the breadcrumb holds the top left corner a card pinned
  // without a pointer would otherwise take.
  if (pinned && wasHidden && (ev || design) && !card.classList.contains('sheet'))
    placeNear(card, ev);
  else
    positionCard(card, ev);
  state.briefMode = brief;
  cardRef = r;
  if (enrich) startEnrich(text(c.value), text(c.lcsc));
}

// ---- Enrichment -------------------------------------------------------

function stockPill(stock) {
  var n = Number(stock);
  return n > 0 ? '<span class="pill ok">' + n + ' in stock</span>' : '<span class="pill no">no stock</span>';
}

// Shows an enrichment answer (or its absence) in the card's slot; the
// card is then positioned again, since its size has changed.
function renderEnrich(key, d) {
  var slot = $('ci-enrich');
  if (!slot || state.enrichKey !== key) return;
  fillEnrich(slot, d);
  var card = $('card');
  if (card && card.style.display !== 'none') positionCard(card, null);
}

function fillEnrich(slot, d) {
  var ok = d !== null && typeof d === 'object' && !d.error;
  if (state.briefMode) {
    if (d && typeof d === 'object' && present(d.mpn)) {
      var mpn = $('ci-mpn');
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
  var html = '';
  if (present(d.mpn)) html += '<div class="ci-mfr">' + esc(d.mpn) + '</div>';
  if (present(d.mfr)) html += '<div class="ci-mfr muted">' + esc(d.mfr) + '</div>';
  html += '<div class="pills">';
  if (present(d.stock)) html += stockPill(d.stock);
  if (present(d.price)) html += '<span class="pill">' + esc(d.price) + '</span>';
  if (present(d.tier)) html += '<span class="pill tier">' + esc(d.tier) + '</span>';
  if (present(d.popularity)) html += '<span class="pill pop">\u2605 ' + Number(d.popularity) + '</span>';
  html += '</div>';
  var links = '';
  if (isWebAddress(d.jlc_url)) links += link('ci-lnk', d.jlc_url, 'JLCPCB \u2197');
  if (isWebAddress(d.wiki_url)) links += link('ci-lnk', d.wiki_url, 'wiki page \u2197');
  if (links) html += '<div class="ci-links">' + links + '</div>';
  slot.innerHTML = html;
}

function startEnrich(value, lcsc) {
  var key = value + '|' + lcsc;
  state.enrichKey = key;
  if (FILE_PAGE) {
    // Nothing can answer a file: address; say where the figures come from.
    var slot = $('ci-enrich');
    if (slot) slot.innerHTML = '<span class="muted">' + esc(FILE_NOTE) + '</span>';
    var card = $('card');
    if (card && card.style.display !== 'none') positionCard(card, null);
    return;
  }
  if (state.enrichCache.has(key)) {
    renderEnrich(key, state.enrichCache.get(key));
    return;
  }
  if (typeof window.fetch !== 'function') {
    renderEnrich(key, null);
    return;
  }
  // The answer of the request already under way is rendered when it
  // arrives, if the card still shows this key then.
  if (inFlight.has(key)) return;
  var url;
  try {
    url = 'enrich?mpn=' + encodeURIComponent(value) + (lcsc ? '&lcsc=' + encodeURIComponent(lcsc) : '');
  } catch (e) {
    renderEnrich(key, null);  // a text no URI can carry (a lone surrogate)
    return;
  }
  inFlight.add(key);
  var attempt = function(repeats) {
    window.fetch(url)
        .then(function(res) {
          return res.json();
        })
        .then(
            function(d) {
              if (d && d.pending && repeats < POLL_REPEATS) {
                setTimeout(function() {
                  attempt(repeats + 1);
                }, POLL_MS);
                return;
              }
              inFlight.delete(key);
              state.enrichCache.set(key, d);
              renderEnrich(key, d);
            },
            function() {
              // Nothing is cached: the next showing of the card asks again.
              inFlight.delete(key);
              renderEnrich(key, null);
            },
        );
  };
  attempt(0);
}

// ---- Pinning and deep links -------------------------------------------

function pin(r, ev) {
  state.pinned = r;
  compHl(r);
  showCard(r, ev);
  writeHash(r);
}

function unpin() {
  state.pinned = null;
  clearHl();
  hideCard();
  writeHash(null);
}

// Pins r unless it is pinned already, and brings it into view.
function pinAndShow(r) {
  if (state.pinned !== r) pin(r);
  bringIntoView(r);
}

// The fragment form of a reference: letters, digits and the characters a
// fragment allows stay as they are; every other byte of its UTF-8 form
// (the percent sign included) is percent-encoded.
function hashOf(r) {
  var bytes = new TextEncoder().encode(r);
  var out = '';
  for (var i = 0; i < bytes.length; i++) {
    var ch = String.fromCharCode(bytes[i]);
    if (/[A-Za-z0-9\-._~!$&'()*+,;=:@/?]/.test(ch))
      out += ch;
    else
      out += '%' + (bytes[i] < 16 ? '0' : '') + bytes[i].toString(16).toUpperCase();
  }
  return out;
}

// The reference named by the address's fragment, or null.
function hashRef() {
  var h = window.location.hash;
  if (!h || h === '#') return null;
  try {
    return decodeURIComponent(h.slice(1));
  } catch (e) {
    return h.slice(1);  // not valid percent-encoding: taken as written
  }
}

// Replaces the address's fragment (no new history entry): the pinned
// reference, or none; in a design, the open sheet and the pinned reference.
function writeHash(r) {
  if (!window.history || typeof window.history.replaceState !== 'function') return;
  var base = window.location.href.replace(/#.*$/, '');
  try {
    var frag = design ? designHash(design.current, r) : r !== null && r !== undefined ? hashOf(r) : null;
    if (frag !== null)
      window.history.replaceState(window.history.state, '', base + '#' + frag);
    else if (window.location.hash !== '' || /#$/.test(window.location.href))
      window.history.replaceState(window.history.state, '', base);
  } catch (e) {
    // Some hosts forbid changing the address (sandboxed frames): the pin
    // still works, the address stays.
  }
}

// Pins and shows the component the fragment names; an unknown reference
// leaves the sheet as it is.
function followHash() {
  if (design) {
    followDesignHash();
    return;
  }
  var r = hashRef();
  if (r === null) {
    if (state.pinned !== null) unpin();
    return;
  }
  if (findComponent(r)) pinAndShow(r);
}

// ---- Pointer on the sheet ---------------------------------------------

function hotspotOf(ev) {
  var t = ev.target;
  return t && t.closest ? t.closest('.quor-comp') : null;
}

function refOf(hot) {
  return hot ? text(hot.getAttribute('data-ref')) : null;
}

// Hover (mouse and pen; fingers do not hover).
function onMove(ev) {
  if (ev.pointerType === 'touch') return;
  state.mouse = ev;
  if (state.pinned !== null) return;
  if (press && press.moved) return;  // panning: the card stays as it was
  var hot = hotspotOf(ev);
  if (hot) {
    var r = refOf(hot);
    // Within the hotspot already shown only the card follows the pointer.
    if (r === litRef && r === cardRef && $('card')) {
      positionCard($('card'), ev);
      return;
    }
    compHl(r);
    showCard(r, ev);
  } else {
    clearUnlessPinned();
    hideCard();
  }
}

function onLeave(ev) {
  if (ev && ev.pointerType === 'touch') return;
  if (state.pinned !== null) return;
  clearHl();
  hideCard();
}

// A click (a press released without panning) on r, or on no component.
function clickOn(r, ev) {
  if (r === null || r === state.pinned)
    unpin();
  else
    pin(r, ev);
}

// The reference of the hotspot nearest to a window point, within `reach`
// CSS pixels; a point inside several hotspots takes the smallest.
function nearestHotspot(x, y, reach) {
  var best = null;
  var bestD = Infinity;
  var bestArea = Infinity;
  hotspotIndex.forEach(function(els) {
    for (var i = 0; i < els.length; i++) {
      var b = els[i].getBoundingClientRect();
      var dx = Math.max(b.left - x, 0, x - b.right);
      var dy = Math.max(b.top - y, 0, y - b.bottom);
      var d = Math.sqrt(dx * dx + dy * dy);
      var area = b.width * b.height;
      if (d < bestD || (d === bestD && area < bestArea)) {
        best = els[i];
        bestD = d;
        bestArea = area;
      }
    }
  });
  return best && bestD <= reach ? refOf(best) : null;
}

function startPress(ev, kind) {
  var u = unitsPerPixel();
  press = {
    id: ev.pointerId,
    kind: kind,
    button: ev.button,
    x: ev.clientX,
    y: ev.clientY,
    vb: state.vb.slice(),
    ux: u[0],
    uy: u[1],
    moved: false,
  };
}

function onPointerDown(ev) {
  if (!state.svg) return;
  if (ev.pointerType === 'touch') {
    touches.set(ev.pointerId, {x: ev.clientX, y: ev.clientY});
    if (touches.size === 1) {
      startPress(ev, 'touch');
    } else if (touches.size === 2) {
      if (press) press.moved = true;  // a second finger: no tap
      startPinch();
    }
    return;
  }
  startPress(ev, 'mouse');
}

// Two fingers: the drawing point under their midpoint follows the
// midpoint, and the view scales with the distance between them.
function startPinch() {
  var pts = Array.from(touches.values()).slice(0, 2);
  var mid = {x: (pts[0].x + pts[1].x) / 2, y: (pts[0].y + pts[1].y) / 2};
  var u = unitsPerPixel();
  pinch = {
    vb: state.vb.slice(),
    mid: mid,
    dist: Math.max(1, Math.hypot(pts[0].x - pts[1].x, pts[0].y - pts[1].y)),
    at: screenToView(mid.x, mid.y),
    ux: u[0],
    uy: u[1],
  };
}

function movePinch() {
  var pts = Array.from(touches.values()).slice(0, 2);
  var mid = {x: (pts[0].x + pts[1].x) / 2, y: (pts[0].y + pts[1].y) / 2};
  var dist = Math.max(1, Math.hypot(pts[0].x - pts[1].x, pts[0].y - pts[1].y));
  var vb = zoomedAbout(pinch.vb, pinch.at, pinch.dist / dist);
  var k = vb[2] / pinch.vb[2];
  vb[0] -= (mid.x - pinch.mid.x) * pinch.ux * k;
  vb[1] -= (mid.y - pinch.mid.y) * pinch.uy * k;
  setView(vb, true);
}

function onPointerMove(ev) {
  if (ev.pointerType === 'touch' && touches.has(ev.pointerId)) {
    touches.set(ev.pointerId, {x: ev.clientX, y: ev.clientY});
    if (pinch && touches.size >= 2) {
      movePinch();
      return;
    }
  }
  if (!press || press.id !== ev.pointerId || !state.svg) return;
  var dx = ev.clientX - press.x;
  var dy = ev.clientY - press.y;
  var slop = press.kind === 'touch' ? TAP_SLOP_PX : DRAG_PX;
  if (!press.moved && Math.hypot(dx, dy) > slop) press.moved = true;
  // The grabbed drawing point stays under the pointer from the first pixel.
  var s = press.vb;
  setView([s[0] - dx * press.ux, s[1] - dy * press.uy, s[2], s[3]], true);
}

function onPointerUp(ev) {
  // A gesture's last step is drawn as soon as it ends.
  if (settleTimer && (touches.has(ev.pointerId) || (press && press.id === ev.pointerId))) settleView();
  if (ev.pointerType === 'touch') {
    if (!touches.has(ev.pointerId)) return;
    touches.delete(ev.pointerId);
    if (pinch) {
      pinch = null;
      press = null;
      // The finger still down carries on panning from where it is.
      if (touches.size === 1) {
        var id = touches.keys().next().value;
        var p = touches.get(id);
        startPress({pointerId: id, button: 0, clientX: p.x, clientY: p.y}, 'touch');
        press.moved = true;
      }
      return;
    }
    var tapped = press && press.id === ev.pointerId && !press.moved;
    press = null;
    if (tapped) onTap(ev.clientX, ev.clientY);
    return;
  }
  if (!press || press.id !== ev.pointerId) return;
  var clicked = !press.moved && press.button === 0;
  press = null;
  if (!clicked) return;
  var hot = hotspotOf(ev);
  var box = hot ? null : sheetBoxOf(ev.target);
  if (box)
    openSheetBox(box);
  else
    clickOn(refOf(hot), ev);
}

function onPointerCancel(ev) {
  touches.delete(ev.pointerId);
  if (touches.size < 2) pinch = null;
  if (press && press.id === ev.pointerId) press = null;
}

// A tap picks the nearest component within reach; a second tap soon after
// at the same place zooms in about it instead.
function onTap(x, y) {
  var now = Date.now();
  if (lastTap && now - lastTap.t <= DOUBLE_TAP_MS && Math.hypot(x - lastTap.x, y - lastTap.y) <= DOUBLE_TAP_PX) {
    lastTap = null;
    setView(zoomedAbout(state.vb, screenToView(x, y), DOUBLE_TAP_ZOOM));
    return;
  }
  lastTap = {t: now, x: x, y: y};
  if (drawerOpen()) {
    setDrawer(false);
    return;
  }
  var r = nearestHotspot(x, y, TAP_REACH_PX);
  var box = r === null ? sheetBoxOf(document.elementFromPoint(x, y)) : null;
  if (box)
    openSheetBox(box);
  else
    clickOn(r, {clientX: x, clientY: y});
}

// ---- Drawing layers ---------------------------------------------------
//
// The sheet is drawn by two layers of the same size, each composited on
// its own: the mounted sheet itself, which never changes on hover, and
// above it a small highlight layer that holds copies of the lit elements:
// first a teal halo (each copy's stroke widened by HALO_PX screen pixels
// on each side), then the elements' own look on top of it. Hovering
// therefore repaints only the highlight layer.

var hlLayer = null;    // the highlight layer's svg element
var hlHalos = [];      // halo copies with their own stroke width, in user units
var drawnVb = null;    // the view box the layers were last drawn for
var baseRect = null;   // the sheet's box on screen without a gesture's transform
var settleTimer = 0;

function makeHlLayer(svg) {
  var layer = document.createElementNS(SVG_NS, 'svg');
  layer.setAttribute('class', 'quor-hl');
  layer.setAttribute('aria-hidden', 'true');
  layer.setAttribute('preserveAspectRatio', svg.getAttribute('preserveAspectRatio') || 'xMidYMid meet');
  layer.setAttribute('viewBox', state.vb.join(' '));
  svg.parentNode.insertBefore(layer, svg.nextSibling);
  return layer;
}

// The copies of one lit element's ancestors inside the sheet group (their
// style and transform), so the copies inherit what the element inherits.
function wrapperFor(el, root, made) {
  var chain = [];
  for (var a = el.parentNode; a && a.nodeType === 1 && !a.classList.contains('quor-sheet'); a = a.parentNode)
    chain.push(a);
  var parent = root;
  for (var i = chain.length - 1; i >= 0; i--) {
    var key = chain[i];
    var g = made.get(key);
    if (!g) {
      g = document.createElementNS(SVG_NS, 'g');
      for (var j = 0; j < key.attributes.length; j++) {
        var at = key.attributes[j];
        if (at.name !== 'class' && at.name !== 'id' && at.name.lastIndexOf('data-', 0) !== 0)
          g.setAttribute(at.name, at.value);
      }
      parent.appendChild(g);
      made.set(key, g);
    }
    parent = g;
  }
  return parent;
}

function copyOf(el) {
  var c = el.cloneNode(true);
  c.removeAttribute('data-cref');
  c.removeAttribute('class');
  c.removeAttribute('id');
  return c;
}

// Fills the highlight layer with the lit elements.
function drawHighlight() {
  if (!hlLayer) return;
  hlLayer.textContent = '';
  hlHalos = [];
  if (!lit.length) return;
  // The copies are built once; the halo below them is a deep clone of
  // them (one native call), its copies found by their place in the tree.
  var look = document.createElementNS(SVG_NS, 'g');
  var lookWraps = new Map();
  var copies = [];
  var widths = [];
  for (var i = 0; i < lit.length; i++) {
    var el = lit[i];
    var width = parseFloat(getComputedStyle(el).strokeWidth);
    var c = copyOf(el);
    wrapperFor(el, look, lookWraps).appendChild(c);
    copies.push(c);
    widths.push(isFinite(width) ? width : 0);
  }
  var halo = look.cloneNode(true);
  halo.setAttribute('class', 'quor-halo');
  var order = new Map();
  var inLook = look.getElementsByTagName('*');
  for (var k = 0; k < inLook.length; k++) order.set(inLook[k], k);
  var inHalo = halo.getElementsByTagName('*');
  for (var m = 0; m < copies.length; m++) hlHalos.push({el: inHalo[order.get(copies[m])], width: widths[m]});
  hlLayer.appendChild(halo);
  hlLayer.appendChild(look);
  sizeHalos();
}

// The halo's width depends on the zoom: set again whenever the layers are
// redrawn for a new view box.
function sizeHalos() {
  if (!hlHalos.length || !state.svg) return;
  var p = placement(drawnVb || state.vb, sheetRect());
  var pad = p.k > 0 ? (2 * HALO_PX) / p.k : 0;
  for (var i = 0; i < hlHalos.length; i++)
    hlHalos[i].el.style.setProperty('stroke-width', String(hlHalos[i].width + pad), 'important');
}

// ---- View: pan and zoom -------------------------------------------------
//
// state.vb is the view shown. setView(vb, true) shows it at once by moving
// the layers as images (a CSS transform, cheap for the compositor) and
// redraws them for it SETTLE_MS later; setView(vb) and settleView() redraw
// at once by writing the view box to the layers.

function layers() {
  var out = [];
  if (state.svg) out.push(state.svg);
  if (hlLayer) out.push(hlLayer);
  return out;
}

// The sheet's box on screen (window coordinates) as laid out, without the
// transform of a gesture in progress.
function sheetRect() {
  if (!baseRect && state.svg) {
    var r = state.svg.getBoundingClientRect();
    var t = state.svg.style.transform;
    if (t) {
      state.svg.style.transform = '';
      r = state.svg.getBoundingClientRect();
      state.svg.style.transform = t;
    }
    baseRect = {left: r.left, top: r.top, width: r.width, height: r.height};
  }
  return baseRect || {left: 0, top: 0, width: 0, height: 0};
}

// Where a view box puts the drawing in a box of the given size (uniform
// scale k, offsets ox and oy, letterboxed and centred as
// preserveAspectRatio xMidYMid meet does).
function placement(vb, rect) {
  var k = Math.min(rect.width / vb[2], rect.height / vb[3]);
  if (!isFinite(k) || k <= 0) k = 0;
  return {k: k, ox: (rect.width - vb[2] * k) / 2 - vb[0] * k, oy: (rect.height - vb[3] * k) / 2 - vb[1] * k};
}

// The drawing point (view units) under a window point, for the view shown.
function viewPoint(clientX, clientY) {
  var rect = sheetRect();
  var p = placement(state.vb, rect);
  if (!p.k) {
    var vb = state.vb;
    return [vb[0] + ((clientX - rect.left) / rect.width) * vb[2], vb[1] + ((clientY - rect.top) / rect.height) * vb[3]];
  }
  return [(clientX - rect.left - p.ox) / p.k, (clientY - rect.top - p.oy) / p.k];
}

// Screen pixels per view unit for the view shown.
function viewScale() {
  return placement(state.vb, sheetRect()).k;
}

function showTransform() {
  var rect = sheetRect();
  var a = placement(drawnVb, rect);
  var b = placement(state.vb, rect);
  var t = '';
  if (a.k > 0 && b.k > 0) {
    var s = b.k / a.k;
    t = 'translate(' + (b.ox - s * a.ox) + 'px,' + (b.oy - s * a.oy) + 'px) scale(' + s + ')';
  }
  var ls = layers();
  for (var i = 0; i < ls.length; i++) ls[i].style.transform = t;
}

// Redraws the layers for the view shown.
function settleView() {
  clearTimeout(settleTimer);
  settleTimer = 0;
  var ls = layers();
  if (!ls.length) return;
  var v = state.vb.join(' ');
  for (var i = 0; i < ls.length; i++) {
    ls[i].setAttribute('viewBox', v);
    ls[i].style.transform = '';
  }
  drawnVb = state.vb.slice();
  sizeHalos();
}

// Any view but the fitted one is the person's own (fit() marks its own).
function setView(vb, live) {
  state.vb = vb.slice();
  state.fitted = false;
  if (!state.svg) return;
  if (!live || !drawnVb) {
    settleView();
    return;
  }
  showTransform();
  clearTimeout(settleTimer);
  settleTimer = setTimeout(settleView, SETTLE_MS);
}

// Zooms by `f` (the new width over the old) about a window point, keeping
// the drawing point under it in place, within the zoom bounds.
function zoomAt(clientX, clientY, f, live) {
  var vb = state.vb;
  var x = vb[0];
  var y = vb[1];
  var w = vb[2];
  var h = vb[3];
  var m = viewPoint(clientX, clientY);
  var nw = Math.min(Math.max(w * f, state.vb0[2] / MIN_WIDTH_DIV), state.vb0[2] * MAX_WIDTH_MUL);
  var nh = (nw * h) / w;
  setView([m[0] - ((m[0] - x) * nw) / w, m[1] - ((m[1] - y) * nh) / h, nw, nh], live);
}

// The drawing point (view units) at a window point, for the view shown.
function screenToView(x, y) {
  return viewPoint(x, y);
}

// View units per CSS pixel, horizontally and vertically.
function unitsPerPixel() {
  var k = viewScale();
  if (k) return [1 / k, 1 / k];
  var rect = sheetRect();
  return [state.vb[2] / (rect.width || 1), state.vb[3] / (rect.height || 1)];
}

// vb zoomed by the factor f (new width / old width) about the drawing point
// m, which stays where it is on screen; the width stays within the bounds
// relative to the fitted view.
function zoomedAbout(vb, m, f) {
  var w = vb[2];
  var h = vb[3];
  var nw = Math.min(Math.max(w * f, state.vb0[2] / MIN_WIDTH_DIV), state.vb0[2] * MAX_WIDTH_MUL);
  var nh = (nw * h) / w;
  return [m[0] - ((m[0] - vb[0]) * nw) / w, m[1] - ((m[1] - vb[1]) * nh) / h, nw, nh];
}

function onWheel(ev) {
  ev.preventDefault();
  zoomAt(ev.clientX, ev.clientY, ev.deltaY > 0 ? ZOOM_OUT : ZOOM_IN, true);
}

// Zooms about the centre of the free part of the window.
function zoomCentre(f) {
  var a = freeArea(false);
  setView(zoomedAbout(state.vb, screenToView((a.left + a.right) / 2, (a.top + a.bottom) / 2), f));
}

function panBy(fx, fy) {
  var vb = state.vb;
  setView([vb[0] + fx * vb[2], vb[1] + fy * vb[3], vb[2], vb[3]]);
}

// The part of the window the drawing can use without anything over it:
// left of the side panel and above the count on wide windows, below the
// toolbar on narrow ones, and above a bottom-sheet card when `card` is set.
function freeArea(card) {
  var area = {left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight};
  var cut = function(id, edge) {
    var el = $(id);
    if (!el || getComputedStyle(el).display === 'none') return;
    var b = el.getBoundingClientRect();
    if (b.width === 0 || b.height === 0) return;
    if (edge === 'right') area.right = Math.min(area.right, b.left);
    if (edge === 'bottom') area.bottom = Math.min(area.bottom, b.top);
    if (edge === 'top') area.top = Math.max(area.top, b.bottom);
  };
  // A design's breadcrumb stands above the sheet.
  cut('crumbs', 'top');
  if (isWide()) {
    cut('side', 'right');
    cut('stat', 'bottom');
  } else {
    cut('toolbar', 'top');
    var c = $('card');
    if (card && c && c.classList.contains('sheet')) cut('card', 'bottom');
  }
  area.left += FIT_PAD;
  area.top += FIT_PAD;
  area.right -= FIT_PAD;
  area.bottom -= FIT_PAD;
  if (area.right - area.left < 40 || area.bottom - area.top < 40) {
    area = {left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight};
  }
  return area;
}

// The view box that shows the box b (x, y, w, h in view units) centred in
// the window's area `a` at `scale` pixels per unit; it has the sheet
// element's own shape, so nothing is letterboxed.
function viewShowing(b, a, scale) {
  var box = sheetRect();
  var cx = b[0] + b[2] / 2;
  var cy = b[1] + b[3] / 2;
  var ax = (a.left + a.right) / 2 - box.left;
  var ay = (a.top + a.bottom) / 2 - box.top;
  return [cx - ax / scale, cy - ay / scale, box.width / scale, box.height / scale];
}

// Fit: the whole sheet, frame and title block included, in the free part
// of the window.
function fit() {
  if (!state.svg) return;
  var e = state.extent || state.vb0;
  var box = sheetRect();
  if (box.width > 0 && box.height > 0 && e[2] > 0 && e[3] > 0) {
    var a = freeArea(false);
    var scale = Math.min((a.right - a.left) / e[2], (a.bottom - a.top) / e[3]);
    state.vb0 = viewShowing(e, a, scale);
  }
  setView(state.vb0);
  state.fitted = true;
}

// The box (view units) of r's first hotspot, or null.
function hotspotBox(r) {
  var els = hotspotIndex.get(r);
  if (!els || !els.length) return null;
  var el = els[0];
  var n = function(a) {
    var v = parseFloat(el.getAttribute(a));
    return isFinite(v) ? v : 0;
  };
  return [n('x'), n('y'), n('width'), n('height')];
}

// Centres r in the free part of the window, zooming out just enough when
// its box does not fit at the present zoom.
function bringIntoView(r) {
  var b = hotspotBox(r);
  if (!b || !state.svg) return;
  var box = sheetRect();
  if (box.width === 0 || box.height === 0) return;
  var a = freeArea(true);
  var scale = 1 / unitsPerPixel()[0];
  var need = Math.min((a.right - a.left) / Math.max(b[2], 1e-9), (a.bottom - a.top) / Math.max(b[3], 1e-9));
  scale = Math.max(Math.min(scale, need), box.width / (state.vb0[2] * MAX_WIDTH_MUL));
  setView(viewShowing(b, a, scale));
}

// ---- Component list, count and search ---------------------------------

// The list's entries: the open sheet's components, or in a design with
// "All sheets" on, every sheet's, each with the sheet it sits on (-1 for a
// single sheet).
function listEntries() {
  var out = [];
  var add = function(list, sheet) {
    for (var i = 0; i < list.length; i++) {
      if (list[i]) out.push({c: list[i], sheet: sheet});
    }
  };
  if (design && design.allList) {
    for (var k = 0; k < design.sheets.length; k++) {
      var m = design.sheets[k].meta;
      add(m && Array.isArray(m.components) ? m.components : [], k);
    }
  } else {
    add(components(), design ? design.current : -1);
  }
  return out;
}

function buildList() {
  var list = $('complist');
  var comps = components();
  var all = !!(design && design.allList);
  listed = [];
  if (list) {
    // Sorted copy: the meta list keeps its own order.
    var sorted = listEntries();
    sorted.sort(function(a, b) {
      return text(a.c.reference).localeCompare(text(b.c.reference), undefined, {numeric: true}) ||
          a.sheet - b.sheet;
    });
    if (sorted.length === 0) {
      list.innerHTML = '<div class="muted">no components</div>';
    } else {
      var html = '';
      for (var i = 0; i < sorted.length; i++) {
        var c = sorted[i].c;
        var where = all ? sheetPathLabel(sorted[i].sheet) : '';
        html += '<div class="crow" tabindex="0" role="button" data-ref="' + esc(c.reference) + '"' +
            (all ? ' data-sheet="' + sorted[i].sheet + '"' : '') + '><b>' + esc(c.reference) + '</b> ' +
            esc(c.value) + (all ? ' <span class="muted">\u00b7 ' + esc(where) + '</span>' : '') + '</div>';
        listed.push({
          ref: text(c.reference),
          sheet: sorted[i].sheet,
          // What the search looks in, one field a line so that no match
          // runs from one field into the next.
          hay: [c.reference, c.value, c.footprint, c.description, c.lcsc, where].map(text).join('\n').toLowerCase(),
        });
      }
      list.innerHTML = html;
      var rows = list.querySelectorAll('.crow');
      for (var j = 0; j < rows.length; j++) wireRow(rows[j]);
    }
  }
  var stat = $('stat');
  if (stat) stat.textContent = comps.length + ' components';
  applySearch();
}

function wireRow(rowEl) {
  var r = text(rowEl.getAttribute('data-ref'));
  // A row of another sheet of the design opens that sheet.
  var sheetAttr = rowEl.getAttribute('data-sheet');
  var elsewhere = function() {
    return sheetAttr !== null && design && Number(sheetAttr) !== design.current;
  };
  rowEl.addEventListener('mouseenter', function() {
    if (state.pinned === null && !elsewhere()) compHl(r);
  });
  rowEl.addEventListener('mouseleave', clearUnlessPinned);
  rowEl.addEventListener('click', function() {
    if (elsewhere()) {
      setDrawer(false);
      openSheet(Number(sheetAttr), r);
      return;
    }
    if (r === state.pinned) {
      unpin();
      return;
    }
    // On a narrow window the drawer closes so the part can be seen.
    setDrawer(false);
    pinAndShow(r);
  });
}

// Hotspots marked as search matches.
var marked = [];

// Filters the list by the search text (case-insensitive substring of
// reference, value, footprint, description or LCSC number), shows "M of N"
// and outlines the matching components' hotspots on the drawing.
function applySearch() {
  var q = state.query.trim().toLowerCase();
  var rows = $('complist') ? $('complist').querySelectorAll('.crow') : [];
  var refs = new Set();
  var m = 0;
  for (var i = 0; i < rows.length && i < listed.length; i++) {
    var hit = q !== '' && listed[i].hay.indexOf(q) >= 0;
    rows[i].hidden = q !== '' && !hit;
    if (hit) {
      m++;
      if (!design || listed[i].sheet === design.current) refs.add(listed[i].ref);
    }
  }
  for (var j = 0; j < marked.length; j++) marked[j].classList.remove('match');
  marked = [];
  refs.forEach(function(r) {
    var els = hotspotIndex.get(r) || [];
    for (var k = 0; k < els.length; k++) {
      els[k].classList.add('match');
      marked.push(els[k]);
    }
  });
  if (state.svg) state.svg.classList.toggle('searching', q !== '');
  var count = $('searchcount');
  if (count) count.textContent = q === '' ? '' : m + ' of ' + listed.length;
}

function setQuery(q) {
  state.query = q;
  var box = $('search');
  if (box && box.value !== q) box.value = q;
  applySearch();
}

// The first list row the search leaves, or null.
function firstShownRow() {
  var rows = $('complist') ? $('complist').querySelectorAll('.crow') : [];
  for (var i = 0; i < rows.length; i++) {
    if (!rows[i].hidden) return rows[i];
  }
  return null;
}

// ---- Keyboard ---------------------------------------------------------

function onKey(ev) {
  // Combinations with Ctrl, Cmd or Alt stay the browser's.
  if (ev.defaultPrevented || ev.ctrlKey || ev.metaKey || ev.altKey) return;
  var t = ev.target;
  var inSearch = t && t.id === 'search';
  var editable = t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName || ''));
  if (ev.key === 'Escape' || ev.key === 'Esc') {
    setQuery('');
    if (state.pinned !== null) unpin();
    setDrawer(false);
    return;
  }
  if (inSearch) {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      var first = firstShownRow();
      if (first && state.query.trim() !== '') {
        setDrawer(false);
        var fr = text(first.getAttribute('data-ref'));
        var fs = first.getAttribute('data-sheet');
        if (fs !== null && design && Number(fs) !== design.current)
          openSheet(Number(fs), fr);
        else
          pinAndShow(fr);
      }
    }
    return;
  }
  if (editable) return;
  var rowEl = t && t.closest ? t.closest('.crow, .srow') : null;
  if (rowEl && (ev.key === 'Enter' || ev.key === ' ')) {
    ev.preventDefault();
    rowEl.click();
    return;
  }
  if (rowEl && (ev.key === 'ArrowDown' || ev.key === 'ArrowUp')) {
    ev.preventDefault();
    var next = rowEl;
    do {
      next = ev.key === 'ArrowDown' ? next.nextElementSibling : next.previousElementSibling;
    } while (next && next.hidden);
    if (next) next.focus();
    return;
  }
  // Buttons keep Enter and Space for themselves.
  if (t && t.tagName === 'BUTTON' && (ev.key === 'Enter' || ev.key === ' ')) return;
  var handled = true;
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

// ---- Mount ------------------------------------------------------------

// Adds the drawing elements under `root` to the index; elements of the lit
// component (a piece of a drawing still being built) are lit at once.
function indexDrawing(root) {
  var drawn = root.querySelectorAll('[data-cref]');
  var more = false;
  for (var i = 0; i < drawn.length; i++) {
    var ref = drawn[i].getAttribute('data-cref');
    var els = crefIndex.get(ref);
    if (els)
      els.push(drawn[i]);
    else
      crefIndex.set(ref, [drawn[i]]);
    if (ref === litRef) {
      drawn[i].classList.add('symhl');
      lit.push(drawn[i]);
      more = true;
    }
  }
  if (more) drawHighlight();
}

// A large composed sheet as its shell (everything but the content of the
// sheet group) and that content cut at top-level element boundaries into
// pieces of about PIECE_CHARS; null for any other text.
function splitSheet(t) {
  var open = '<g class="quor-sheet">';
  var at = t.indexOf(open);
  var end = t.lastIndexOf('</g><g class="quor-overlay">');
  if (at < 0 || end < at) return null;
  var from = at + open.length;
  var pieces = [];
  var start = from;
  var depth = 0;
  var re = /<g\b|<\/g>/g;
  re.lastIndex = from;
  for (var m; (m = re.exec(t)) && m.index < end;) {
    depth += m[0] === '</g>' ? -1 : 1;
    if (depth === 0 && re.lastIndex - start >= PIECE_CHARS) {
      pieces.push(t.slice(start, re.lastIndex));
      start = re.lastIndex;
    }
  }
  if (depth !== 0) return null;
  pieces.push(t.slice(start, end));
  return {shell: t.slice(0, from) + t.slice(end), pieces: pieces};
}

var mountSeq = 0;

// Runs `fn` in a task of its own soon (a message to itself: no timer, so no
// minimum delay, and the browser may draw a frame in between).
function nextTask(fn) {
  var ch = new MessageChannel();
  ch.port1.onmessage = function() {
    ch.port1.close();
    fn();
  };
  ch.port2.postMessage(null);
}

// The drawing text of a sheet record: `svg` as it is, or `svgz` (base64 of
// gzip, inline or in the element named by `svgzId`) decompressed by the
// browser.
function sheetSvgText(data) {
  if (!data) return Promise.resolve('');
  if (typeof data.svg === 'string') return Promise.resolve(data.svg);
  var packed = data.svgz;
  if (typeof packed !== 'string' && typeof data.svgzId === 'string') {
    var el = document.getElementById(data.svgzId);
    packed = el ? el.textContent : '';
  }
  if (typeof packed !== 'string' || packed === '') return Promise.resolve('');
  try {
    var bin = window.atob(packed);
    var bytes = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    var stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream('gzip'));
    return new Response(stream).text();
  } catch (e) {
    return Promise.reject(e);
  }
}

function mount(svgText, meta) {
  state.meta = meta && typeof meta === 'object' ? meta : {components: []};
  var box = $('svgbox');
  if (!box) return;
  var seq = ++mountSeq;
  clearTimeout(settleTimer);
  settleTimer = 0;
  press = null;
  pinch = null;
  touches.clear();
  hlLayer = null;
  hlHalos = [];
  drawnVb = null;
  baseRect = null;
  lit = [];
  litRef = null;
  marked = [];
  crefIndex = new Map();
  hotspotIndex = new Map();
  state.extent = null;
  var t = text(svgText);
  var split = t.length > PROGRESSIVE_CHARS ? splitSheet(t) : null;
  box.innerHTML = split ? split.shell : t;
  box.removeAttribute('aria-busy');
  var svg = box.querySelector('svg');
  state.svg = svg;
  if (!svg) {
    buildList();
    return;
  }
  svg.removeAttribute('width');
  svg.removeAttribute('height');
  svg.style.width = '100%';
  svg.style.height = '100%';
  svg.classList.add('quor-layer');

  var parts = (svg.getAttribute('viewBox') || '').trim().split(/\s+/).map(Number);
  state.vb = svg.hasAttribute('viewBox') ? parts : [0, 0, 100, 100];
  state.vb0 = state.vb.slice();
  var sheetVb = state.vb.slice();
  drawnVb = state.vb.slice();
  hlLayer = makeHlLayer(svg);
  hlLayer.classList.add('quor-layer');

  var group = svg.querySelector('.quor-sheet');
  if (group && !split) indexDrawing(group);
  var hots = svg.querySelectorAll('.quor-comp');
  for (var h = 0; h < hots.length; h++) {
    var hr = text(hots[h].getAttribute('data-ref'));
    var list = hotspotIndex.get(hr);
    if (list)
      list.push(hots[h]);
    else
      hotspotIndex.set(hr, [hots[h]]);
  }
  if (!split || !group) state.extent = sheetExtent(svg, state.vb);

  svg.addEventListener('pointermove', onMove);
  svg.addEventListener('pointerleave', onLeave);
  svg.addEventListener('pointerdown', onPointerDown);
  svg.addEventListener('wheel', onWheel, {passive: false});

  buildList();
  applyWidthRule();
  fit();
  if (!split || !group) return;

  // The pieces go in one per task; hotspots, list and card work meanwhile.
  // The sheet's extent is known once the last piece is in; a view still
  // fitted then is fitted again to it.
  box.setAttribute('aria-busy', 'true');
  var range = document.createRange();
  range.selectNodeContents(group);
  var next = 0;
  var step = function() {
    if (seq !== mountSeq) return;
    var piece = range.createContextualFragment(split.pieces[next++]);
    indexDrawing(piece);
    group.appendChild(piece);
    if (next < split.pieces.length) {
      nextTask(step);
      return;
    }
    state.extent = sheetExtent(svg, sheetVb);
    if (state.fitted) fit();
    box.removeAttribute('aria-busy');
  };
  nextTask(step);
}

// The whole sheet as KiCad draws it (frame and title block included): the
// drawing's own extent joined with the view box it came with. The
// background is stretched to it, so the frame stands on the paper colour.
function sheetExtent(svg, vb) {
  var e = vb.slice();
  var g = svg.querySelector('.quor-sheet');
  var b = null;
  try {
    b = g && g.getBBox();
  } catch (err) {
    b = null;
  }
  if (b && b.width > 0 && b.height > 0 && isFinite(b.x) && isFinite(b.y)) {
    var x0 = Math.min(e[0], b.x);
    var y0 = Math.min(e[1], b.y);
    var x1 = Math.max(e[0] + e[2], b.x + b.width);
    var y1 = Math.max(e[1] + e[3], b.y + b.height);
    e = [x0, y0, x1 - x0, y1 - y0];
  }
  var bg = svg.querySelector('.quor-sheet-bg');
  if (bg) {
    bg.setAttribute('x', e[0]);
    bg.setAttribute('y', e[1]);
    bg.setAttribute('width', e[2]);
    bg.setAttribute('height', e[3]);
  }
  return e;
}

// ---- Hierarchical designs ---------------------------------------------
//
// A design page holds every sheet instance: its place in the tree, its
// meta document and its drawing (gzip-compressed, base64-encoded). One
// sheet is mounted at a time; a sheet's drawing is decompressed when it is
// opened. The fragment names the open sheet by the sheet names on the way
// down and, after them, the pinned reference: "#/io_drivers/bank3/U7".

var design = null;  // {name, sheets, children, current, opening}


// The fragment form of one sheet name: as hashOf, with "/" encoded too so
// that it cannot be read as a step down.
function segmentOf(name) {
  return hashOf(name).replace(/\//g, '%2F');
}

// The instances from the root down to sheet i.
function chainOf(i) {
  var chain = [];
  for (var k = i; k >= 0 && k < design.sheets.length; k = design.sheets[k].parent) chain.unshift(k);
  return chain;
}

function designHash(i, r) {
  var chain = chainOf(i);
  var out = '/';
  for (var k = 1; k < chain.length; k++) out += segmentOf(text(design.sheets[chain[k]].name)) + '/';
  var pinned = r !== null && r !== undefined;
  if (pinned) out += segmentOf(r);
  // The root without a pin needs no fragment.
  return chain.length <= 1 && !pinned ? null : out;
}

// The sheet and reference a fragment names: sheet names are followed down
// from the root as far as they match; a last part that is not a sheet is
// the reference. A fragment without a leading "/" is a reference on the
// root. Null when a middle part names no sheet.
function parseDesignHash(h) {
  var raw = h.replace(/^#/, '');
  var decode = function(part) {
    try {
      return decodeURIComponent(part);
    } catch (e) {
      return part;
    }
  };
  if (raw === '') return {sheet: 0, ref: null};
  if (raw.charAt(0) !== '/') return {sheet: 0, ref: decode(raw)};
  var parts = raw.slice(1).split('/');
  var at = 0;
  for (var k = 0; k < parts.length; k++) {
    if (parts[k] === '') continue;
    var name = decode(parts[k]);
    var kids = design.children[at];
    var next = -1;
    for (var j = 0; j < kids.length; j++) {
      if (text(design.sheets[kids[j]].name) === name) {
        next = kids[j];
        break;
      }
    }
    if (next < 0) return k === parts.length - 1 ? {sheet: at, ref: name} : null;
    at = next;
  }
  return {sheet: at, ref: null};
}

function followDesignHash() {
  var want = parseDesignHash(window.location.hash || '');
  if (!want) return;
  if (want.sheet !== design.current) {
    openSheet(want.sheet, want.ref);
  } else if (want.ref === null) {
    if (state.pinned !== null) unpin();
  } else if (findComponent(want.ref)) {
    pinAndShow(want.ref);
  }
}

function sheetLabel(i) {
  var s = design.sheets[i];
  return i === 0 || s.parent < 0 ? design.name : text(s.name);
}

// Where a sheet stands in the design, for the list: the sheet names from
// below the root down to it ("io_drivers/bank3"); the root's own name.
function sheetPathLabel(i) {
  var chain = chainOf(i);
  if (chain.length <= 1) return design.name;
  return chain.slice(1).map(sheetLabel).join('/');
}

function setAllList(on) {
  design.allList = on;
  var btn = $('allbtn');
  if (btn) btn.setAttribute('aria-pressed', on ? 'true' : 'false');
  buildList();
  if (state.pinned !== null) compHl(state.pinned);
}

function sheetBoxOf(el) {
  return el && el.closest ? el.closest('.quor-sheet-box') : null;
}

function sheetByPath(path) {
  for (var i = 0; i < design.sheets.length; i++) {
    if (design.sheets[i].path === path) return i;
  }
  return -1;
}

function openSheetBox(box) {
  if (!design) return;
  var i = sheetByPath(box.getAttribute('data-sheet'));
  if (i >= 0) openSheet(i, null);
}

// The sheet tree in the side panel: one row per instance, indented by its
// depth, with its page number.
function buildTree() {
  var tree = $('sheettree');
  if (!tree) return;
  var html = '';
  var walk = function(i, depth) {
    var s = design.sheets[i];
    html += '<div class="srow" role="treeitem" tabindex="0" data-sheet="' + i + '" style="padding-left:' +
        (7 + depth * 12) + 'px">' + esc(sheetLabel(i)) +
        (present(s.page) ? ' <span class="muted">' + esc(s.page) + '</span>' : '') + '</div>';
    design.children[i].forEach(function(k) {
      walk(k, depth + 1);
    });
  };
  walk(0, 0);
  tree.innerHTML = html;
  var rows = tree.querySelectorAll('.srow');
  for (var j = 0; j < rows.length; j++) {
    rows[j].addEventListener('click', function(ev) {
      setDrawer(false);
      openSheet(Number(ev.currentTarget.getAttribute('data-sheet')), null);
    });
  }
  var sec = $('sheetsec');
  if (sec) sec.hidden = false;
}

// The breadcrumb: the sheets from the root down to the open one, every
// one but the last a button that opens it.
function showCrumbs(i) {
  var nav = $('crumbs');
  if (!nav) return;
  var chain = chainOf(i);
  nav.innerHTML = '';
  chain.forEach(function(k, n) {
    if (n > 0) nav.appendChild(document.createTextNode(' \u203a '));
    var el = document.createElement(n === chain.length - 1 ? 'span' : 'button');
    el.textContent = sheetLabel(k);
    el.setAttribute('data-sheet', String(k));
    if (n === chain.length - 1) {
      el.setAttribute('aria-current', 'page');
    } else {
      el.addEventListener('click', function() {
        openSheet(k, null);
      });
    }
    nav.appendChild(el);
  });
  nav.hidden = false;
  var rows = document.querySelectorAll('#sheettree .srow');
  for (var r = 0; r < rows.length; r++) {
    var cur = Number(rows[r].getAttribute('data-sheet')) === i;
    rows[r].classList.toggle('cur', cur);
    if (cur) {
      rows[r].setAttribute('aria-current', 'page');
      rows[r].scrollIntoView({block: 'nearest'});
    } else {
      rows[r].removeAttribute('aria-current');
    }
  }
}

// Opens sheet i (pinning `ref` on it when given): the tree, breadcrumb and
// address follow at once; the drawing is mounted once it is decompressed.
function openSheet(i, ref) {
  if (!design || !(i >= 0 && i < design.sheets.length)) return;
  var token = {};
  design.opening = token;
  design.current = i;
  var s = design.sheets[i];
  showCrumbs(i);
  var names = chainOf(i).map(sheetLabel);
  setTitle(names.join(' / '));
  if (state.pinned !== null) {
    state.pinned = null;
    hideCard();
  }
  var box = $('svgbox');
  if (box) box.setAttribute('aria-busy', 'true');
  sheetSvgText(s).then(
      function(svgText) {
        if (design.opening !== token) return;
        mount(svgText, s.meta);
        if (present(s.problem) && $('svgbox')) {
          var note = document.createElement('div');
          note.className = 'empty';
          note.textContent = s.problem;
          $('svgbox').appendChild(note);
        }
        if (ref !== null && ref !== undefined && findComponent(ref))
          pinAndShow(ref);
        else
          writeHash(null);
        $('svgbox').setAttribute('data-sheet', String(i));
      },
      function() {
        if (design.opening !== token) return;
        showMessage('This sheet cannot be opened: its drawing is damaged.');
      });
}

// Shows design d: the sheet at instance path `keepPath` when it still
// exists (a served design loaded again), else the sheet the address names,
// else the root; `keepRef` stays pinned when that sheet still has it.
function startDesign(d, keepPath, keepRef) {
  var sheets = d.sheets.filter(function(s) {
    return s && typeof s === 'object';
  });
  design = {
    name: text(d.name) || 'sheet',
    sheets: sheets,
    children: [],
    current: -1,
    opening: null,
    allList: design ? design.allList : false,
  };
  for (var i = 0; i < sheets.length; i++) design.children.push([]);
  for (var k = 1; k < sheets.length; k++) {
    var p = sheets[k].parent;
    if (typeof p === 'number' && p >= 0 && p < k) design.children[p].push(k);
    else sheets[k].parent = 0;
  }
  if (sheets.length) sheets[0].parent = -1;
  // Children in the order of their page numbers, as KiCad's navigator
  // lists them; sheets without a number keep their order after them.
  var pageNo = function(k) {
    var n = parseInt(text(sheets[k].page), 10);
    return isFinite(n) ? n : Infinity;
  };
  design.children.forEach(function(kids) {
    kids.sort(function(a, b) {
      return pageNo(a) - pageNo(b) || a - b;
    });
  });
  if (!sheets.length) {
    showMessage('This design has no sheets.');
    return;
  }
  buildTree();
  var all = $('allbtn');
  if (all) {
    all.hidden = false;
    if (!all.wired) {
      all.wired = true;
      all.addEventListener('click', function() {
        if (design) setAllList(!design.allList);
      });
    }
  }
  var kept = keepPath ? sheetByPath(keepPath) : -1;
  var want = kept >= 0 ? {sheet: kept, ref: keepRef} :
                         parseDesignHash(window.location.hash || '') || {sheet: 0, ref: null};
  openSheet(want.sheet, want.ref);
}

// Back to showing single sheets (a served design replaced by a sheet).
function leaveDesign() {
  design = null;
  ['sheetsec', 'crumbs', 'allbtn'].forEach(function(id) {
    if ($(id)) $(id).hidden = true;
  });
  if ($('svgbox')) $('svgbox').removeAttribute('data-sheet');
}

// ---- Start-up and following the server ---------------------------------

function showMessage(msg) {
  var box = $('svgbox');
  if (box) box.innerHTML = '<div class="empty">' + esc(msg) + '</div>';
}

function setTitle(name) {
  state.name = typeof name === 'string' && name !== '' ? name : null;
  document.title = state.name === null ? TITLE : state.name + ' \u2014 ' + TITLE;
}

// Shows a state answer. A page that already shows a sheet keeps its zoom
// when the new sheet has the same name, and its pin when the reference
// still exists.
function applyState(d, first) {
  if (d && Array.isArray(d.sheets) && d.sheets.length) {
    var at = design && design.current >= 0 ? design.sheets[design.current].path : null;
    var ref = state.pinned;
    startDesign(d, first ? null : at, first ? null : ref);
    return;
  }
  if (design) leaveDesign();
  var has = d && typeof d.svg === 'string' && d.svg !== '';
  var sameName = d && d.name === state.name;
  setTitle(has ? d.name : null);
  if (!has) {
    if (state.pinned !== null) unpin();
    state.svg = null;
    showMessage('No schematic loaded. POST a .kicad_sch to /load.');
    return;
  }
  if (first || !state.svg) {
    mount(d.svg, d.meta || {});
    if (first) followHash();
    return;
  }
  var keep = sameName && !state.fitted ? state.vb.slice() : null;
  var pinned = state.pinned;
  state.pinned = null;
  hideCard();
  mount(d.svg, d.meta || {});
  if (keep) setView(keep);
  if (pinned !== null && findComponent(pinned))
    pin(pinned);
  else if (pinned !== null)
    writeHash(null);
}

var follow = {etag: null, timer: 0, asleep: false};

function requestState(etag) {
  var options = {cache: 'no-store'};
  if (etag) options.headers = {'If-None-Match': etag};
  try {
    return window.fetch('state', options);
  } catch (e) {
    return Promise.reject(e);
  }
}

function setUnreachable(down) {
  var el = $('banner');
  if (!el) return;
  el.textContent = down ? 'server unreachable' : '';
  el.hidden = !down;
}

// A served page follows the server: it asks for the state again with the
// version it shows (If-None-Match), which the server answers with a bodiless
// 304 while nothing changed. Hidden pages do not ask.
function scheduleFollow(ms) {
  clearTimeout(follow.timer);
  follow.timer = setTimeout(pollState, ms);
}

function pollState() {
  if (!follow.etag) return;
  if (document.hidden) {
    follow.asleep = true;
    return;
  }
  requestState(follow.etag)
      .then(function(res) {
        if (res.status === 304) return null;
        if (!res.ok) throw new Error('state ' + res.status);
        var etag = res.headers.get('ETag');
        return res.json().then(function(d) {
          follow.etag = etag;
          applyState(d, false);
        });
      })
      .then(
          function() {
            setUnreachable(false);
            if (follow.etag) scheduleFollow(FOLLOW_MS);
          },
          function() {
            setUnreachable(true);
            scheduleFollow(FOLLOW_RETRY_MS);
          },
      );
}

document.addEventListener('visibilitychange', function() {
  if (!document.hidden && follow.asleep) {
    follow.asleep = false;
    pollState();
  }
});

function start() {
  var on = function(id, type, fn) {
    var el = $(id);
    if (el) el.addEventListener(type, fn);
  };
  on('fitbtn', 'click', fit);
  on('tbfit', 'click', fit);
  on('tblist', 'click', function() {
    setDrawer(!drawerOpen());
  });
  on('search', 'input', function(ev) {
    setQuery(ev.target.value);
  });
  document.addEventListener('keydown', onKey);
  window.addEventListener('hashchange', function() {
    if (state.svg || design) followHash();
  });
  applyWidthRule();
  if (window.__SCH__) {
    window.__EMBED__ = true;
    if (Array.isArray(window.__SCH__.sheets)) {
      startDesign(window.__SCH__);
      return;
    }
    var data = window.__SCH__;
    setTitle(data.name);
    // A compressed drawing is opened first; the sheet area is busy meanwhile.
    var box = $('svgbox');
    if (box) box.setAttribute('aria-busy', 'true');
    sheetSvgText(data).then(
        function(svgText) {
          mount(svgText, data.meta);
          followHash();
        },
        function() {
          // The list and cards still work without the drawing.
          mount('', data.meta);
          showMessage('the drawing could not be opened');
        },
    );
    return;
  }
  requestState(null)
      .then(function(res) {
        var etag = res.headers.get('ETag');
        return res.json().then(function(d) {
          return {d: d, etag: etag};
        });
      })
      .then(
          function(got) {
            applyState(got.d, true);
            // Only a server that versions its state is followed: asking a
            // host that does not would fetch the whole sheet every time.
            follow.etag = got.etag;
            if (follow.etag) scheduleFollow(FOLLOW_MS);
          },
          function() {
            showMessage('server unreachable');
          },
      );
}

window.addEventListener('resize', function() {
  baseRect = null;
  applyWidthRule();
  sizeHalos();
});
window.addEventListener('pointermove', onPointerMove);
window.addEventListener('pointerup', onPointerUp);
window.addEventListener('pointercancel', onPointerCancel);

window.QuorSch = {
  mount: mount,
  fit: fit,
  compHl: compHl,
  openSheet: function(i) {
    openSheet(i, null);
  },
};

if (document.readyState === 'loading')
  document.addEventListener('DOMContentLoaded', start);
else
  start();
})();

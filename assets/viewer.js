// Viewer script for the page in assets/index.html.
//
// Shows one composed sheet: every hotspot (class quor-comp, attribute
// data-ref) is hoverable and pinnable, the hovered symbol's own drawing
// elements (attribute data-cref inside the group quor-sheet) get a halo, the
// side panel lists the components, an information card shows a component's
// properties and live stock and price, and the sheet pans and zooms.
//
// The sheet comes either from window.__SCH__ (a self-contained page) or from
// the relative address "state"; stock and price come from the relative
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
};

// Drawing elements of the mounted sheet by their data-cref, built once at
// mount so a highlight touches only the elements it concerns.
var crefIndex = new Map();
// Elements that currently carry symhl, so clearing touches only those.
var lit = [];
// Enrichment keys whose request (or polling chain) is still outstanding;
// showing the card again for such a key waits for that answer instead of
// asking again.
var inFlight = new Set();
// The drag in progress: pointer position and view box at the press.
var drag = null;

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

function applyWidthRule() {
  var show = isWide() ? '' : 'none';
  var side = $('side');
  var stat = $('stat');
  if (side) side.style.display = show;
  if (stat) stat.style.display = show;
}

// ---- Highlight --------------------------------------------------------

function clearHl() {
  if (state.svg) state.svg.classList.remove('dim');
  for (var i = 0; i < lit.length; i++) lit[i].classList.remove('symhl');
  lit = [];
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
    return list.querySelectorAll('.crow' + attrSelector('data-ref', r));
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
  clearHl();
  if (state.svg) {
    state.svg.classList.add('dim');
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

function hideCard() {
  if (state.pinned !== null) return;
  var card = $('card');
  if (!card) return;
  card.style.display = 'none';
  card.classList.remove('pinned', 'brief');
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
    card.style.left = '12px';
    card.style.top = '12px';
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

// Positions the card on screen for its current content.
function positionCard(card, ev) {
  if (card.classList.contains('pinned'))
    pullInside(card);
  else
    placeNear(card, ev || state.mouse);
}

function showCard(r, ev) {
  var c = findComponent(r);
  var card = $('card');
  if (!c || !card) return;
  var pinned = r === state.pinned;
  var brief = !pinned && !isWide();
  var enrich = present(c.lcsc) || present(c.value);
  card.innerHTML = brief ? briefHtml(c, enrich) : fullHtml(c, enrich);
  card.classList.toggle('brief', brief);
  card.style.display = 'block';
  card.classList.toggle('pinned', pinned);
  positionCard(card, ev);
  state.briefMode = brief;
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

// ---- Pointer on the sheet ---------------------------------------------

function hotspotOf(ev) {
  var t = ev.target;
  return t && t.closest ? t.closest('.quor-comp') : null;
}

function pin(r) {
  state.pinned = r;
  compHl(r);
  showCard(r);
}

function unpin() {
  state.pinned = null;
  clearHl();
  hideCard();
}

function onMove(ev) {
  state.mouse = ev;
  if (state.pinned !== null) return;
  var hot = hotspotOf(ev);
  if (hot) {
    var r = text(hot.getAttribute('data-ref'));
    compHl(r);
    showCard(r, ev);
  } else {
    clearUnlessPinned();
    hideCard();
  }
}

function onLeave() {
  if (state.pinned !== null) return;
  clearHl();
  hideCard();
}

function onClick(ev) {
  var hot = hotspotOf(ev);
  var r = hot ? text(hot.getAttribute('data-ref')) : null;
  if (r === null || r === state.pinned)
    unpin();
  else
    pin(r);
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
  var halo = document.createElementNS(SVG_NS, 'g');
  halo.setAttribute('class', 'quor-halo');
  var look = document.createElementNS(SVG_NS, 'g');
  var haloWraps = new Map();
  var lookWraps = new Map();
  for (var i = 0; i < lit.length; i++) {
    var el = lit[i];
    var width = parseFloat(getComputedStyle(el).strokeWidth);
    var h = copyOf(el);
    wrapperFor(el, halo, haloWraps).appendChild(h);
    hlHalos.push({el: h, width: isFinite(width) ? width : 0});
    wrapperFor(el, look, lookWraps).appendChild(copyOf(el));
  }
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

function setView(vb, live) {
  state.vb = vb.slice();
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

function fit() {
  setView(state.vb0);
}

function onWheel(ev) {
  ev.preventDefault();
  zoomAt(ev.clientX, ev.clientY, ev.deltaY > 0 ? ZOOM_OUT : ZOOM_IN, true);
}

// The drag keeps the grabbed drawing point under the pointer: the pointer's
// movement is converted to view units with the sheet's screen scale
// (letterboxing included).
function onPress(ev) {
  var k = viewScale();
  var rect = sheetRect();
  drag = {
    x: ev.clientX,
    y: ev.clientY,
    vb: state.vb.slice(),
    ux: k ? 1 / k : state.vb[2] / rect.width,
    uy: k ? 1 / k : state.vb[3] / rect.height,
  };
}

function onDragMove(ev) {
  if (!drag || !state.svg) return;
  var s = drag.vb;
  var dx = ev.clientX - drag.x;
  var dy = ev.clientY - drag.y;
  setView([s[0] - dx * drag.ux, s[1] - dy * drag.uy, s[2], s[3]], true);
}

function onRelease() {
  if (!drag) return;
  drag = null;
  if (settleTimer) settleView();
}

// ---- Component list and count -----------------------------------------

function buildList() {
  var list = $('complist');
  var comps = components();
  if (list) {
    // Sorted copy: the meta list keeps its own order.
    var sorted = comps.filter(Boolean).slice();
    sorted.sort(function(a, b) {
      return text(a.reference).localeCompare(text(b.reference), undefined, {numeric: true});
    });
    if (sorted.length === 0) {
      list.innerHTML = '<div class="muted">no components</div>';
    } else {
      var html = '';
      for (var i = 0; i < sorted.length; i++) {
        var c = sorted[i];
        html += '<div class="crow" data-ref="' + esc(c.reference) + '"><b>' + esc(c.reference) + '</b> ' +
            esc(c.value) + '</div>';
      }
      list.innerHTML = html;
      var rows = list.querySelectorAll('.crow');
      for (var j = 0; j < rows.length; j++) wireRow(rows[j]);
    }
  }
  var stat = $('stat');
  if (stat) stat.textContent = comps.length + ' components';
}

function wireRow(rowEl) {
  var r = text(rowEl.getAttribute('data-ref'));
  rowEl.addEventListener('mouseenter', function() {
    if (state.pinned === null) compHl(r);
  });
  rowEl.addEventListener('mouseleave', clearUnlessPinned);
  rowEl.addEventListener('click', function() {
    if (r === state.pinned)
      unpin();
    else
      pin(r);
  });
}

// ---- Mount ------------------------------------------------------------

function mount(svgText, meta) {
  state.meta = meta && typeof meta === 'object' ? meta : {components: []};
  var box = $('svgbox');
  if (!box) return;
  clearTimeout(settleTimer);
  settleTimer = 0;
  drag = null;
  hlLayer = null;
  hlHalos = [];
  drawnVb = null;
  baseRect = null;
  box.innerHTML = text(svgText);
  var svg = box.querySelector('svg');
  lit = [];
  crefIndex = new Map();
  state.svg = svg;
  if (!svg) return;
  svg.removeAttribute('width');
  svg.removeAttribute('height');
  svg.style.width = '100%';
  svg.style.height = '100%';
  svg.classList.add('quor-layer');

  var parts = (svg.getAttribute('viewBox') || '').trim().split(/\s+/).map(Number);
  state.vb = svg.hasAttribute('viewBox') ? parts : [0, 0, 100, 100];
  state.vb0 = state.vb.slice();
  drawnVb = state.vb.slice();
  hlLayer = makeHlLayer(svg);
  hlLayer.classList.add('quor-layer');

  var drawn = svg.querySelectorAll('.quor-sheet [data-cref]');
  for (var i = 0; i < drawn.length; i++) {
    var ref = drawn[i].getAttribute('data-cref');
    var els = crefIndex.get(ref);
    if (els)
      els.push(drawn[i]);
    else
      crefIndex.set(ref, [drawn[i]]);
  }

  svg.addEventListener('mousemove', onMove);
  svg.addEventListener('mouseleave', onLeave);
  svg.addEventListener('click', onClick);
  svg.addEventListener('wheel', onWheel, {passive: false});
  svg.addEventListener('mousedown', onPress);

  buildList();
  applyWidthRule();
}

// ---- Start-up ---------------------------------------------------------

function showMessage(msg) {
  var box = $('svgbox');
  if (box) box.innerHTML = '<div class="empty">' + esc(msg) + '</div>';
}

function start() {
  var fitBtn = $('fitbtn');
  if (fitBtn) fitBtn.addEventListener('click', fit);
  if (window.__SCH__) {
    window.__EMBED__ = true;
    mount(window.__SCH__.svg, window.__SCH__.meta);
    return;
  }
  // The state is asked for once; a sheet loaded later shows on reload.
  var request;
  try {
    request = window.fetch('state');
  } catch (e) {
    request = Promise.reject(e);
  }
  request
      .then(function(res) {
        return res.json();
      })
      .then(
          function(d) {
            if (d && typeof d.svg === 'string' && d.svg !== '')
              mount(d.svg, d.meta || {});
            else
              showMessage('No schematic loaded. POST a .kicad_sch to /load.');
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
window.addEventListener('mousemove', onDragMove);
window.addEventListener('mouseup', onRelease);

window.QuorSch = {
  mount: mount,
  fit: fit,
  compHl: compHl
};

if (document.readyState === 'loading')
  document.addEventListener('DOMContentLoaded', start);
else
  start();
})();

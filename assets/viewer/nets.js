// The nets of a sheet or design, without the page: the nets document read
// into a model, a spatial index of one sheet's net geometry with its hit
// test, the net search and the texts of the net card.
//
// The nets document is {nets: [{name, class, pins: [{ref, pin, function,
// type}], sheets: [{path, segments: [[x1, y1, x2, y2]], junctions: [[x,
// y]], labels: [[x, y]], pins: [{ref, pin, x, y}]}]}]}, coordinates in
// sheet millimetres (the drawing's own user units).
import {text} from './util.js';

// The grid cell of the spatial index, in sheet units (two grid steps of
// 2.54 mm): a hit test looks at the cells within its tolerance only.
export const CELL = 5.08;
// The most grid cells one item is filed under (see indexSheet).
const MAX_ITEM_CELLS = 4096;

function num(v) {
  return typeof v === 'number' && isFinite(v);
}

function points(list) {
  const out = [];
  if (!Array.isArray(list)) return out;
  for (const p of list) {
    if (Array.isArray(p) && num(p[0]) && num(p[1])) out.push([p[0], p[1]]);
  }
  return out;
}

function sheetOf(s) {
  const segments = [];
  for (const g of Array.isArray(s.segments) ? s.segments : []) {
    if (Array.isArray(g) && num(g[0]) && num(g[1]) && num(g[2]) && num(g[3])) segments.push([g[0], g[1], g[2], g[3]]);
  }
  const pins = [];
  for (const p of Array.isArray(s.pins) ? s.pins : []) {
    if (p && typeof p === 'object' && num(p.x) && num(p.y)) pins.push({ref: text(p.ref), pin: text(p.pin), x: p.x, y: p.y});
  }
  return {path: text(s.path), segments, junctions: points(s.junctions), labels: points(s.labels), pins};
}

// The model of a nets document: {nets, byName}. Records that are not
// objects or have no name are dropped, as are coordinates that are not
// numbers; a later net of the same name as an earlier one is dropped too.
// Null when doc holds no list of nets.
export function readNets(doc) {
  if (!doc || typeof doc !== 'object' || !Array.isArray(doc.nets)) return null;
  const nets = [];
  const byName = new Map();
  for (const n of doc.nets) {
    if (!n || typeof n !== 'object' || typeof n.name !== 'string' || n.name === '' || byName.has(n.name)) continue;
    const pins = [];
    for (const p of Array.isArray(n.pins) ? n.pins : []) {
      if (p && typeof p === 'object')
        pins.push({ref: text(p.ref), pin: text(p.pin), fn: text(p.function), type: text(p.type)});
    }
    const sheets = [];
    for (const s of Array.isArray(n.sheets) ? n.sheets : []) {
      if (s && typeof s === 'object') sheets.push(sheetOf(s));
    }
    const net = {name: n.name, cls: text(n.class), pins, sheets};
    nets.push(net);
    byName.set(net.name, net);
  }
  return {nets, byName};
}

// The parts of net on the sheet with instance path `path`; every sheet's
// for a null path (a single sheet has one path).
export function onSheet(net, path) {
  return net.sheets.filter((s) => path === null || s.path === path);
}

function cellKey(cx, cy) {
  return (cx + 32768) * 65536 + (cy + 32768);
}

// The spatial index of the sheet `path` (null: every sheet entry): segments
// and points (junctions, label anchors, pin ends) of every net there, in
// flat arrays, and a grid of cells holding the items that reach each.
// Item ids: 2i for segment i, 2i+1 for point i.
export function indexSheet(model, path) {
  const names = [];
  const seg = [];
  const segNet = [];
  const pt = [];
  const ptNet = [];
  for (const net of model.nets) {
    const parts = onSheet(net, path);
    if (!parts.length) continue;
    const k = names.length;
    names.push(net.name);
    for (const s of parts) {
      for (const g of s.segments) {
        seg.push(g[0], g[1], g[2], g[3]);
        segNet.push(k);
      }
      for (const p of s.junctions.concat(s.labels)) {
        pt.push(p[0], p[1]);
        ptNet.push(k);
      }
      for (const p of s.pins) {
        pt.push(p.x, p.y);
        ptNet.push(k);
      }
    }
  }
  const grid = new Map();
  // Items that would fill more than MAX_ITEM_CELLS cells (a wire drawn
  // across a huge or malformed sheet) are kept apart and tried on every
  // hit test instead, so no item can make the index unbounded.
  const wide = [];
  const put = (x0, y0, x1, y1, id) => {
    const cx0 = Math.floor(Math.min(x0, x1) / CELL);
    const cx1 = Math.floor(Math.max(x0, x1) / CELL);
    const cy0 = Math.floor(Math.min(y0, y1) / CELL);
    const cy1 = Math.floor(Math.max(y0, y1) / CELL);
    if (!((cx1 - cx0 + 1) * (cy1 - cy0 + 1) <= MAX_ITEM_CELLS) || Math.abs(cx0) > 32767 || Math.abs(cx1) > 32767 ||
        Math.abs(cy0) > 32767 || Math.abs(cy1) > 32767) {
      wide.push(id);
      return;
    }
    for (let cx = cx0; cx <= cx1; cx++) {
      for (let cy = cy0; cy <= cy1; cy++) {
        const key = cellKey(cx, cy);
        const list = grid.get(key);
        if (list)
          list.push(id);
        else
          grid.set(key, [id]);
      }
    }
  };
  for (let i = 0; i < segNet.length; i++) put(seg[4 * i], seg[4 * i + 1], seg[4 * i + 2], seg[4 * i + 3], 2 * i);
  for (let i = 0; i < ptNet.length; i++) put(pt[2 * i], pt[2 * i + 1], pt[2 * i], pt[2 * i + 1], 2 * i + 1);
  return {names, seg: Float64Array.from(seg), segNet, pt: Float64Array.from(pt), ptNet, grid, wide};
}

// Distance from (x, y) to the segment (x1, y1)-(x2, y2).
export function segmentDistance(x, y, x1, y1, x2, y2) {
  const dx = x2 - x1;
  const dy = y2 - y1;
  const len2 = dx * dx + dy * dy;
  let t = len2 > 0 ? ((x - x1) * dx + (y - y1) * dy) / len2 : 0;
  t = Math.max(0, Math.min(1, t));
  return Math.hypot(x - (x1 + t * dx), y - (y1 + t * dy));
}

// The name of the net whose geometry is nearest to (x, y) within `tol`
// (sheet units), or null. Among items at the same distance the earlier net
// of the document wins.
export function hitTest(index, x, y, tol) {
  if (!index || !(tol >= 0)) return null;
  let best = -1;
  let bestD = Infinity;
  const cx0 = Math.floor((x - tol) / CELL);
  const cx1 = Math.floor((x + tol) / CELL);
  const cy0 = Math.floor((y - tol) / CELL);
  const cy1 = Math.floor((y + tol) / CELL);
  const consider = (id) => {
    const i = id >> 1;
    let d;
    let k;
    if (id & 1) {
      d = Math.hypot(x - index.pt[2 * i], y - index.pt[2 * i + 1]);
      k = index.ptNet[i];
    } else {
      const s = index.seg;
      d = segmentDistance(x, y, s[4 * i], s[4 * i + 1], s[4 * i + 2], s[4 * i + 3]);
      k = index.segNet[i];
    }
    if (d < bestD || (d === bestD && k < best)) {
      bestD = d;
      best = k;
    }
  };
  for (let cx = cx0; cx <= cx1; cx++) {
    for (let cy = cy0; cy <= cy1; cy++) {
      const list = index.grid.get(cellKey(cx, cy));
      if (list) list.forEach(consider);
    }
  }
  (index.wide || []).forEach(consider);
  return best >= 0 && bestD <= tol ? index.names[best] : null;
}

// The drawing of net on sheet `path` as path data: `wires` the segments,
// `dots` the junctions and label anchors, `pins` the pin ends (zero-length
// subpaths, drawn as dots by round caps), and the box around all of it
// ([x, y, width, height], null when the net has nothing there).
export function netDrawing(net, path) {
  let wires = '';
  let dots = '';
  let pins = '';
  let x0 = Infinity;
  let y0 = Infinity;
  let x1 = -Infinity;
  let y1 = -Infinity;
  const grow = (x, y) => {
    if (x < x0) x0 = x;
    if (y < y0) y0 = y;
    if (x > x1) x1 = x;
    if (y > y1) y1 = y;
  };
  for (const s of onSheet(net, path)) {
    for (const g of s.segments) {
      wires += 'M' + g[0] + ' ' + g[1] + 'L' + g[2] + ' ' + g[3];
      grow(g[0], g[1]);
      grow(g[2], g[3]);
    }
    for (const p of s.junctions.concat(s.labels)) {
      dots += 'M' + p[0] + ' ' + p[1] + 'h0';
      grow(p[0], p[1]);
    }
    for (const p of s.pins) {
      pins += 'M' + p.x + ' ' + p.y + 'h0';
      grow(p.x, p.y);
    }
  }
  const box = x0 <= x1 ? [x0, y0, x1 - x0, y1 - y0] : null;
  return {wires, dots, pins, box};
}

// A pin as the card lists it: "REF.PIN (function)", the function left out
// when empty.
export function pinLabel(p) {
  return p.ref + '.' + p.pin + (p.fn !== '' ? ' (' + p.fn + ')' : '');
}

// The instance path of the sheet that holds the pin end of reference `ref`
// in net, or null.
export function sheetOfPin(net, ref) {
  for (const s of net.sheets) {
    for (const p of s.pins) {
      if (p.ref === ref) return s.path;
    }
  }
  return null;
}

// The sheets net reaches, each once in document order: {path, pins} with
// the number of pin ends the net has there.
export function reach(net) {
  const out = [];
  const at = new Map();
  for (const s of net.sheets) {
    let e = at.get(s.path);
    if (!e) {
      e = {path: s.path, pins: 0};
      at.set(s.path, e);
      out.push(e);
    }
    e.pins += s.pins.length;
  }
  return out;
}

// The nets whose name holds the search text (any letter case): a name that
// is the text itself first, then names whose last part ("SDA" of "/i2c/SDA")
// starts with it, then the rest, each group in natural order.
export function findNets(model, query) {
  const q = query.trim().toLowerCase();
  if (!model || q === '') return [];
  const rank = (name) => {
    const low = name.toLowerCase();
    if (low === q || low.slice(low.lastIndexOf('/') + 1) === q) return 0;
    return low.slice(low.lastIndexOf('/') + 1).indexOf(q) === 0 ? 1 : 2;
  };
  const hits = [];
  for (const net of model.nets) {
    if (net.name.toLowerCase().indexOf(q) >= 0) hits.push({net, rank: rank(net.name)});
  }
  hits.sort((a, b) => a.rank - b.rank || a.net.name.localeCompare(b.net.name, undefined, {numeric: true}));
  return hits.map((h) => h.net);
}

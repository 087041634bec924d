// View box arithmetic, without the page: a view box is [x, y, width,
// height] in drawing units; a rect is a box on screen in CSS pixels
// ({left, top, width, height}); an area is {left, top, right, bottom}.
import {JUMP_SHARE, MAX_WIDTH_MUL, MIN_WIDTH_DIV} from './config.js';

// Where a view box puts the drawing in a box of the given size (uniform
// scale k, offsets ox and oy, letterboxed and centred as
// preserveAspectRatio xMidYMid meet does). k is 0 for an empty box.
export function placement(vb, rect) {
  let k = Math.min(rect.width / vb[2], rect.height / vb[3]);
  if (!isFinite(k) || k <= 0) k = 0;
  return {k, ox: (rect.width - vb[2] * k) / 2 - vb[0] * k, oy: (rect.height - vb[3] * k) / 2 - vb[1] * k};
}

// The drawing point under a window point, for view box vb shown in rect.
export function pointAt(vb, rect, clientX, clientY) {
  const p = placement(vb, rect);
  if (!p.k) {
    return [vb[0] + ((clientX - rect.left) / rect.width) * vb[2], vb[1] + ((clientY - rect.top) / rect.height) * vb[3]];
  }
  return [(clientX - rect.left - p.ox) / p.k, (clientY - rect.top - p.oy) / p.k];
}

// Drawing units per CSS pixel, horizontally and vertically.
export function unitsPerPixel(vb, rect) {
  const k = placement(vb, rect).k;
  if (k) return [1 / k, 1 / k];
  return [vb[2] / (rect.width || 1), vb[3] / (rect.height || 1)];
}

// vb zoomed by the factor f (new width / old width) about the drawing point
// m, which stays where it is on screen; the width stays between
// vb0's width / MIN_WIDTH_DIV and vb0's width * MAX_WIDTH_MUL.
export function zoomedAbout(vb, m, f, vb0) {
  const w = vb[2];
  const h = vb[3];
  const nw = Math.min(Math.max(w * f, vb0[2] / MIN_WIDTH_DIV), vb0[2] * MAX_WIDTH_MUL);
  const nh = (nw * h) / w;
  return [m[0] - ((m[0] - vb[0]) * nw) / w, m[1] - ((m[1] - vb[1]) * nh) / h, nw, nh];
}

// vb moved by the share fx of its width and fy of its height.
export function pannedBy(vb, fx, fy) {
  return [vb[0] + fx * vb[2], vb[1] + fy * vb[3], vb[2], vb[3]];
}

// The view of a pinch: the drawing point that was under the fingers'
// midpoint at the start follows the midpoint, and the view scales with the
// distance between the fingers. `start` holds the view box, midpoint,
// distance, drawing point and units per pixel at the start.
export function pinchView(start, mid, dist, vb0) {
  const vb = zoomedAbout(start.vb, start.at, start.dist / dist, vb0);
  const k = vb[2] / start.vb[2];
  vb[0] -= (mid.x - start.mid.x) * start.ux * k;
  vb[1] -= (mid.y - start.mid.y) * start.uy * k;
  return vb;
}

// The view box that shows the box b (drawing units) centred in the window's
// area a at `scale` pixels per unit, for a sheet element at rect; it has the
// element's own shape, so nothing is letterboxed.
export function viewShowing(b, a, scale, rect) {
  const cx = b[0] + b[2] / 2;
  const cy = b[1] + b[3] / 2;
  const ax = (a.left + a.right) / 2 - rect.left;
  const ay = (a.top + a.bottom) / 2 - rect.top;
  return [cx - ax / scale, cy - ay / scale, rect.width / scale, rect.height / scale];
}

// The scale (pixels per unit) at which the box b just fills the area a.
export function fitScale(b, a) {
  return Math.min((a.right - a.left) / b[2], (a.bottom - a.top) / b[3]);
}

// The scale at which to show the box b in the area a: the present one,
// smaller when b does not fit at it, but not below the smallest zoom
// (vb0's width * MAX_WIDTH_MUL across the sheet element's width).
export function scaleToShow(b, a, scale, rect, vb0) {
  const need = Math.min((a.right - a.left) / Math.max(b[2], 1e-9), (a.bottom - a.top) / Math.max(b[3], 1e-9));
  return Math.max(Math.min(scale, need), rect.width / (vb0[2] * MAX_WIDTH_MUL));
}

// The scale at which a jump shows the box b in the area a: the whole box
// inside the area (zoomed out just enough when it does not fit), and zoomed
// in from the present scale until the box spans at least JUMP_SHARE of the
// area's smaller side; within the zoom bounds relative to vb0 for a sheet
// element at rect (the smallest zoom wins over showing the whole box).
export function jumpScale(b, a, scale, rect, vb0) {
  const aw = a.right - a.left;
  const ah = a.bottom - a.top;
  const bw = Math.max(b[2], 1e-9);
  const bh = Math.max(b[3], 1e-9);
  const whole = Math.min(aw / bw, ah / bh);
  const readable = (JUMP_SHARE * Math.min(aw, ah)) / Math.max(bw, bh);
  const want = Math.min(Math.max(scale, readable), whole);
  const most = (rect.width * MIN_WIDTH_DIV) / vb0[2];
  const least = rect.width / (vb0[2] * MAX_WIDTH_MUL);
  return Math.max(Math.min(want, most), least);
}

// The CSS transform that makes layers drawn for view box `drawn` show view
// box vb, both in a box of rect's size; '' when either has no scale.
export function transformBetween(drawn, vb, rect) {
  const a = placement(drawn, rect);
  const b = placement(vb, rect);
  if (!(a.k > 0 && b.k > 0)) return '';
  const s = b.k / a.k;
  return 'translate(' + (b.ox - s * a.ox) + 'px,' + (b.oy - s * a.oy) + 'px) scale(' + s + ')';
}

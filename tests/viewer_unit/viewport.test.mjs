// The view box arithmetic of the viewer (assets/viewer/viewport.js), run
// under Node without a browser.
import assert from 'node:assert/strict';
import test from 'node:test';

import {JUMP_SHARE, MAX_WIDTH_MUL, MIN_WIDTH_DIV} from '../../assets/viewer/config.js';
import {fitScale, jumpScale, pannedBy, pinchView, placement, pointAt, scaleToShow, transformBetween, unitsPerPixel, viewShowing, zoomedAbout,} from '../../assets/viewer/viewport.js';

const close = (a, b, what) => assert.ok(Math.abs(a - b) < 1e-9 * Math.max(1, Math.abs(b)), `${what}: ${a} != ${b}`);
const closeAll = (a, b, what) => {
  assert.equal(a.length, b.length, what);
  a.forEach((v, i) => close(v, b[i], `${what}[${i}]`));
};

// Where a drawing point lands in the window for view box vb in rect.
function screenOf(vb, rect, pt) {
  const p = placement(vb, rect);
  return [rect.left + p.ox + pt[0] * p.k, rect.top + p.oy + pt[1] * p.k];
}

test('placement letterboxes and centres the view box like xMidYMid meet', () => {
  const cases = [
    // vb, rect size, expected {k, ox, oy}
    {vb: [0, 0, 100, 50], w: 200, h: 200, want: {k: 2, ox: 0, oy: 50}},       // bars above and below
    {vb: [0, 0, 100, 50], w: 400, h: 100, want: {k: 2, ox: 100, oy: 0}},      // bars left and right
    {vb: [10, 20, 100, 100], w: 50, h: 50, want: {k: 0.5, ox: -5, oy: -10}},  // origin moved
    {vb: [0, 0, 100, 100], w: 0, h: 0, want: {k: 0, ox: 0, oy: 0}},           // not laid out
  ];
  for (const c of cases) {
    const p = placement(c.vb, {left: 0, top: 0, width: c.w, height: c.h});
    assert.deepEqual(p, c.want, JSON.stringify(c));
  }
});

test('pointAt is the inverse of placement; units per pixel follow the scale', () => {
  const rect = {left: 30, top: 40, width: 800, height: 500};
  for (const vb of [[0, 0, 100, 100], [-50, 20, 300, 90], [1e4, -3e4, 2.5, 7]]) {
    for (const pt of [[vb[0], vb[1]], [vb[0] + vb[2] / 3, vb[1] + vb[3] / 2]]) {
      const s = screenOf(vb, rect, pt);
      closeAll(pointAt(vb, rect, s[0], s[1]), pt, `vb ${vb}`);
    }
  }
  closeAll(unitsPerPixel([0, 0, 200, 100], {left: 0, top: 0, width: 100, height: 100}), [2, 2], 'units');
  // A sheet not laid out yet has no scale: the view box's size stands for
  // one pixel, so nothing divides by zero.
  closeAll(unitsPerPixel([0, 0, 200, 100], {left: 0, top: 0, width: 0, height: 0}), [200, 100], 'no layout');
});

test('zooming keeps the drawing point under the pointer and stays within the bounds', () => {
  const rect = {left: 0, top: 0, width: 1000, height: 600};
  const vb0 = [0, 0, 1000, 600];
  const vb = [100, 50, 400, 240];
  const m = [220, 130];
  const before = screenOf(vb, rect, m);
  for (const f of [0.5, 0.893, 1.12, 2]) {
    const z = zoomedAbout(vb, m, f, vb0);
    close(z[2], vb[2] * f, `width at ${f}`);
    close(z[2] / z[3], vb[2] / vb[3], `shape at ${f}`);
    closeAll(screenOf(z, rect, m), before, `pointer at ${f}`);
  }
  assert.equal(zoomedAbout(vb, m, 1e-6, vb0)[2], vb0[2] / MIN_WIDTH_DIV);
  assert.equal(zoomedAbout(vb, m, 1e6, vb0)[2], vb0[2] * MAX_WIDTH_MUL);
});

test('panning moves by shares of the view box', () => {
  assert.deepEqual(pannedBy([10, 20, 100, 50], 0.1, -0.2), [20, 10, 100, 50]);
});

test('a pinch scales with the fingers and carries the drawing with their midpoint', () => {
  const vb0 = [0, 0, 1000, 1000];
  const start = {vb: [0, 0, 400, 400], mid: {x: 200, y: 200}, dist: 100, at: [200, 200], ux: 1, uy: 1};
  // Fingers twice as far apart about the same midpoint: half the width,
  // the drawing point under the midpoint kept.
  const z = pinchView(start, {x: 200, y: 200}, 200, vb0);
  closeAll(z, [100, 100, 200, 200], 'zoom');
  // The same spread with the midpoint moved 40 px right: the drawing
  // follows it (20 units at the new scale of 0.5 units a pixel).
  closeAll(pinchView(start, {x: 240, y: 200}, 200, vb0), [80, 100, 200, 200], 'zoom and pan');
  // The start record is not changed.
  assert.deepEqual(start.vb, [0, 0, 400, 400]);
});

test('viewShowing centres a box in a window area at the asked scale', () => {
  const rect = {left: 0, top: 50, width: 1000, height: 700};
  const area = {left: 20, top: 80, right: 700, bottom: 720};
  const b = [300, 200, 40, 20];
  for (const scale of [0.5, 2, fitScale(b, area)]) {
    const v = viewShowing(b, area, scale, rect);
    close(placement(v, rect).k, scale, 'scale');
    closeAll(
        screenOf(v, rect, [b[0] + b[2] / 2, b[1] + b[3] / 2]),
        [(area.left + area.right) / 2, (area.top + area.bottom) / 2], `centre at ${scale}`);
  }
  close(fitScale(b, area), Math.min(680 / 40, 640 / 20), 'fit scale');
});

test('scaleToShow keeps the zoom when the box fits, zooms out when not, and not past the bound', () => {
  const rect = {left: 0, top: 0, width: 800, height: 600};
  const area = {left: 0, top: 0, right: 800, bottom: 600};
  const vb0 = [0, 0, 1000, 750];
  assert.equal(scaleToShow([0, 0, 10, 10], area, 3, rect, vb0), 3);
  assert.equal(scaleToShow([0, 0, 400, 100], area, 3, rect, vb0), 2);
  assert.equal(scaleToShow([0, 0, 1e6, 1e6], area, 3, rect, vb0), 800 / (1000 * MAX_WIDTH_MUL));
});

test('jumpScale zooms in until the part is readable, out until it fits, within the zoom bounds', () => {
  const rect = {left: 0, top: 0, width: 800, height: 600};
  const area = {left: 0, top: 0, right: 800, bottom: 600};
  const vb0 = [0, 0, 1000, 750];
  const readable = (b) => (JUMP_SHARE * 600) / Math.max(b[2], b[3]);
  const cases = [
    // box, present scale, scale wanted
    [[0, 0, 20, 10], 0.8, readable([0, 0, 20, 10])],  // small part far off: zoomed in
    [[0, 0, 20, 10], 20, 20],                          // already large enough: kept
    [[0, 0, 20, 10], 50, 40],                          // larger than the area: just fits
    [[0, 0, 1600, 300], 3, 0.5],                       // wider than the area: zoomed out to fit
    [[0, 0, 1e6, 10], 3, 800 / (1000 * MAX_WIDTH_MUL)],  // not past the smallest zoom
    [[0, 0, 0.001, 0.001], 1, (800 * MIN_WIDTH_DIV) / 1000],  // nor the largest
  ];
  for (const [b, scale, want] of cases) close(jumpScale(b, area, scale, rect, vb0), want, JSON.stringify([b, scale]));
  // The part then lies inside the area.
  for (const b of [[100, 100, 20, 10], [-300, 50, 1600, 300]]) {
    const k = jumpScale(b, area, 1, rect, vb0);
    const vb = viewShowing(b, area, k, rect);
    const tl = screenOf(vb, rect, [b[0], b[1]]);
    const br = screenOf(vb, rect, [b[0] + b[2], b[1] + b[3]]);
    assert.ok(tl[0] >= -1e-9 && tl[1] >= -1e-9 && br[0] <= 800 + 1e-9 && br[1] <= 600 + 1e-9, JSON.stringify({tl, br}));
  }
});

test('the gesture transform shows the new view with the layers drawn for the old', () => {
  const rect = {left: 0, top: 0, width: 900, height: 600};
  const drawn = [0, 0, 300, 200];
  const vb = [50, 20, 150, 100];
  const t = transformBetween(drawn, vb, rect);
  const m = /^translate\((.+)px,(.+)px\) scale\((.+)\)$/.exec(t);
  assert.ok(m, t);
  const [tx, ty, s] = m.slice(1).map(Number);
  // A drawing point placed for `drawn` and then transformed lands where
  // the new view box puts it.
  for (const pt of [[0, 0], [120, 80], [300, 200]]) {
    const a = screenOf(drawn, rect, pt);
    closeAll([tx + s * a[0], ty + s * a[1]], screenOf(vb, rect, pt), `point ${pt}`);
  }
  assert.equal(transformBetween(drawn, vb, {left: 0, top: 0, width: 0, height: 0}), '');
});

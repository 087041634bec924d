// The viewer on a phone: touch emulation in Chromium (a 390x844 mobile
// viewport with touch), fingers through the DevTools protocol's touch
// events. One-finger pan, pinch about the fingers' midpoint, double tap,
// tap on the nearest part, the toolbar, the list drawer and the card as a
// bottom sheet; screenshots for people to look at.
import assert from 'node:assert/strict';
import {mkdir, rm} from 'node:fs/promises';
import path from 'node:path';
import {after, before, test} from 'node:test';
import {pathToFileURL} from 'node:url';

import {BUILD_DIR, DEMOS, embedPage, launch, startExportService, viewState, workDir} from './support.mjs';

const PHONE = {width: 390, height: 844};

let browser;
let dir;
let file;

before(async () => {
  const service = await startExportService();
  try {
    dir = await workDir();
    file = await embedPage(service, path.join(DEMOS, 'tiny_tapeout', 'tinytapeout-demo.kicad_sch'),
                           path.join(dir, 'tiny.html'));
  } finally {
    await service.stop();
  }
  browser = await launch({viewport: PHONE, isMobile: true, hasTouch: true, deviceScaleFactor: 2});
  // The page's clock stands still unless a test moves it, so a busy machine
  // cannot pull two taps apart into two single taps.
  await browser.context.clock.install({time: new Date('2026-01-01T00:00:00Z')});
  await browser.context.clock.pauseAt(new Date('2026-01-01T00:00:01Z'));
});

after(async () => {
  await browser?.close();
  if (dir) await rm(dir, {recursive: true, force: true});
});

async function open(hash = '') {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.goto(pathToFileURL(file).href + hash);
  await page.waitForFunction(() => document.querySelector('#svgbox svg') && window.__EMBED__ === true &&
                             !document.querySelector('#svgbox[aria-busy]'));
  page.errors = errors;
  page.cdp = await page.context().newCDPSession(page);
  return page;
}

// One touch event with the given fingers ({x, y} each, ids in order).
function touch(page, type, fingers) {
  return page.cdp.send('Input.dispatchTouchEvent', {
    type,
    touchPoints: fingers.map((f, i) => ({x: f.x, y: f.y, id: i + 1, radiusX: 1, radiusY: 1, force: 1})),
  });
}

// Fingers moving together from `from` to `to` in `steps` steps.
async function gesture(page, from, to, steps = 6) {
  await touch(page, 'touchStart', from);
  for (let s = 1; s <= steps; s++) {
    await touch(page, 'touchMove',
                from.map((f, i) => ({x: f.x + ((to[i].x - f.x) * s) / steps, y: f.y + ((to[i].y - f.y) * s) / steps})));
  }
  await touch(page, 'touchEnd', []);
}

async function tap(page, p) {
  await touch(page, 'touchStart', [p]);
  await touch(page, 'touchEnd', []);
}

// The view box once the view has settled (a gesture's steps are shown at
// once and written to the view box when it ends).
async function viewBox(page) {
  await page.waitForFunction(() => !document.querySelector('#svgbox svg').style.transform);
  return page.evaluate(
      () => document.querySelector('#svgbox svg').getAttribute('viewBox').split(' ').map(Number));
}

function drawingPointAt(page, p) {
  return page.evaluate(({x, y}) => {
    const q = new DOMPoint(x, y).matrixTransform(document.querySelector('#svgbox svg').getScreenCTM().inverse());
    return [q.x, q.y];
  }, p);
}

function screenPointOf(page, pt) {
  return page.evaluate(([x, y]) => {
    const q = new DOMPoint(x, y).matrixTransform(document.querySelector('#svgbox svg').getScreenCTM());
    return {x: q.x, y: q.y};
  }, pt);
}

function near(actual, expected, tolerance, what) {
  assert.ok(
      Math.abs(actual - expected) <= tolerance,
      `${what}: ${actual} is not within ${tolerance} of ${expected}`);
}

test('one finger pans, two fingers zoom about their midpoint, the page itself never zooms', async () => {
  const page = await open();
  const vb0 = await viewBox(page);
  const from = {x: 200, y: 400};
  const grabbed = await drawingPointAt(page, from);
  await gesture(page, [from], [{x: 260, y: 470}]);
  const shown = await screenPointOf(page, grabbed);
  near(shown.x, 260, 1, 'panned x');
  near(shown.y, 470, 1, 'panned y');
  assert.equal((await viewState(page)).card.visible, false, 'a pan pins nothing');

  const before = await viewBox(page);
  const a = [{x: 150, y: 400}, {x: 250, y: 400}];
  const b = [{x: 120, y: 380}, {x: 320, y: 380}];  // twice as far apart, midpoint moved
  const anchor = await drawingPointAt(page, {x: 200, y: 400});
  await gesture(page, a, b);
  const after = await viewBox(page);
  near(after[2], before[2] / 2, 1e-6 * vb0[2], 'width halved');
  const now = await screenPointOf(page, anchor);
  near(now.x, 220, 1, 'the drawing point follows the midpoint x');
  near(now.y, 380, 1, 'the drawing point follows the midpoint y');
  const zoom = await page.evaluate(() => ({scale: visualViewport.scale, width: innerWidth}));
  assert.deepEqual(zoom, {scale: 1, width: PHONE.width});

  // A double tap zooms in two times about the tapped point.
  const p = {x: 180, y: 300};
  const at = await drawingPointAt(page, p);
  const w = (await viewBox(page))[2];
  await tap(page, p);
  await tap(page, p);
  near((await viewBox(page))[2], w / 2, 1e-6 * vb0[2], 'double tap');
  const still = await screenPointOf(page, at);
  near(still.x, p.x, 1, 'double tap keeps the point x');
  near(still.y, p.y, 1, 'double tap keeps the point y');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a tap picks the nearest part within 20 px; the card is a bottom sheet', async () => {
  const page = await open();
  // A part whose hotspot has free room around it: the tap lands 12 px to
  // its right (or left), on nothing.
  const target = await page.evaluate(() => {
    const hots = [...document.querySelectorAll('.quor-comp')].map((el) => ({
      ref: el.getAttribute('data-ref'),
      b: el.getBoundingClientRect()
    }));
    const dist = (x, y, b) => Math.hypot(Math.max(b.left - x, 0, x - b.right), Math.max(b.top - y, 0, y - b.bottom));
    for (const h of hots) {
      for (const side of [1, -1]) {
        const x = side > 0 ? h.b.right + 12 : h.b.left - 12;
        const y = (h.b.top + h.b.bottom) / 2;
        if (x < 10 || x > innerWidth - 10 || y < 80 || y > innerHeight * 0.55) continue;
        const others = hots.filter((o) => o !== h && dist(x, y, o.b) < 30);
        if (others.length === 0) return {ref: h.ref, x, y};
      }
    }
    return null;
  });
  assert.ok(target, 'a part with room around it');
  await tap(page, target);
  const s = await viewState(page);
  assert.deepEqual([s.card.pinned, s.highlighted], [true, [target.ref]]);
  // Bottom sheet: full width, at the bottom, at most 40% of the height.
  near(s.card.left, 0, 0.5, 'left');
  near(s.card.width, PHONE.width, 0.5, 'width');
  near(s.card.top + s.card.height, PHONE.height, 0.5, 'bottom');
  assert.ok(s.card.height <= 0.4 * PHONE.height + 0.5, `height ${s.card.height}`);
  assert.equal(await page.evaluate(() => location.hash), '#' + encodeURIComponent(target.ref));

  // 40 px from anything: the pin goes.
  await page.clock.runFor(400);  // not a double tap
  const far = await page.evaluate(() => {
    const rects = [...document.querySelectorAll('.quor-comp')].map((el) => el.getBoundingClientRect());
    for (let y = 100; y < innerHeight * 0.5; y += 10)
      for (let x = 10; x < innerWidth - 10; x += 10)
        if (rects.every((b) => Math.hypot(Math.max(b.left - x, 0, x - b.right), Math.max(b.top - y, 0, y - b.bottom)) > 40))
          return {x, y};
    return null;
  });
  assert.ok(far, 'a place far from every part');
  await tap(page, far);
  assert.equal((await viewState(page)).card.visible, false);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the toolbar gives Fit and the list drawer with the search; a row pins and shows its part', async () => {
  const shots = path.join(BUILD_DIR, 'screenshots');
  await mkdir(shots, {recursive: true});
  const page = await open();
  const vb0 = await viewBox(page);
  const shown = await page.evaluate(() => ['toolbar', 'side', 'stat'].map(
                                        (id) => getComputedStyle(document.getElementById(id)).display !== 'none'));
  assert.deepEqual(shown, [true, false, false]);
  // Every part is visible at the first view, below the toolbar.
  const tb = await page.locator('#toolbar').boundingBox();
  const rects = await page.evaluate(() => [...document.querySelectorAll('.quor-comp')].map((el) => {
    const b = el.getBoundingClientRect();
    return [b.left, b.top, b.right, b.bottom];
  }));
  for (const [l, t, r, b] of rects) assert.ok(l >= 0 && t >= tb.y + tb.height && r <= PHONE.width && b <= PHONE.height);

  await page.tap('#tblist');
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('side')).display), 'flex');
  await page.fill('#search', 'usb');
  await page.waitForTimeout(100);
  await page.screenshot({path: path.join(shots, 'phone-drawer.png')});
  const row = page.locator('#complist .crow:not([hidden])').first();
  const ref = await row.getAttribute('data-ref');
  await row.tap();
  const s = await viewState(page);
  assert.deepEqual([s.card.pinned, s.highlighted], [true, [ref]]);
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('side')).display), 'none');
  // The part stands between the toolbar and the bottom sheet.
  const hot = await page.evaluate((r) => {
    const el = [...document.querySelectorAll('.quor-comp')].find((h) => h.getAttribute('data-ref') === r);
    const b = el.getBoundingClientRect();
    return {top: b.top, bottom: b.bottom, left: b.left, right: b.right};
  }, ref);
  assert.ok(hot.top >= tb.y + tb.height && hot.bottom <= s.card.top, JSON.stringify({hot, card: s.card}));
  assert.ok(hot.left >= 0 && hot.right <= PHONE.width);
  await page.waitForTimeout(100);
  await page.screenshot({path: path.join(shots, 'phone-card.png')});

  await page.tap('#tbfit');
  assert.deepEqual(await viewBox(page), vb0);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a double tap only zooms: the pin stays as it was before the first tap', async () => {
  const page = await open();
  const centre = (r) => page.evaluate((ref) => {
    const el = [...document.querySelectorAll('.quor-comp')].find((h) => h.getAttribute('data-ref') === ref);
    const b = el.getBoundingClientRect();
    return {x: (b.left + b.right) / 2, y: (b.top + b.bottom) / 2};
  }, r);
  // Parts clear of the toolbar and of the card's bottom sheet.
  const refs = await page.evaluate(() => [...document.querySelectorAll('.quor-comp')]
                                              .filter((el) => {
                                                const b = el.getBoundingClientRect();
                                                const y = (b.top + b.bottom) / 2;
                                                return y > 80 && y < innerHeight * 0.55 && b.left > 10 &&
                                                    b.right < innerWidth - 10;
                                              })
                                              .map((el) => el.getAttribute('data-ref')));
  assert.ok(refs.length >= 2, refs.join());
  const pinned = async () => (await viewState(page)).card.pinned ? (await viewState(page)).highlighted : null;
  // Nothing pinned: a double tap on a part leaves nothing pinned or lit.
  let w = (await viewBox(page))[2];
  await tap(page, await centre(refs[0]));
  await tap(page, await centre(refs[0]));
  near((await viewBox(page))[2], w / 2, 1e-6 * w, 'zoomed');
  assert.equal(await pinned(), null);
  assert.equal(await page.evaluate(() => location.hash), '');
  // A part pinned (from the list): a double tap on another keeps it
  // pinned, and lights no net.
  await page.clock.runFor(400);
  await page.tap('#tblist');
  await page.locator(`#complist .crow[data-ref="${refs[0]}"]`).tap();
  await page.tap('#tbfit');
  assert.deepEqual(await pinned(), [refs[0]]);
  const other = refs.find((r) => r !== refs[0]);
  w = (await viewBox(page))[2];
  const at = await centre(other);
  await tap(page, at);
  await tap(page, at);
  near((await viewBox(page))[2], w / 2, 1e-6 * w, 'zoomed again');
  assert.deepEqual(await pinned(), [refs[0]]);
  assert.equal(await page.evaluate(() => decodeURIComponent(location.hash)), '#' + refs[0]);
  assert.deepEqual(page.errors, []);
  await page.close();
});

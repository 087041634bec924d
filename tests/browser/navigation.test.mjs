// Getting around a sheet and a design: jumps to a part that zoom so the
// whole part lies readable in the drawing area beside the panel, sheets as
// history entries, notices for links naming what is not there, the list
// following the pin and reached as one Tab stop, and the phone drawer.
// Pages are written by the real `embed`, flat and as a whole design.
import assert from 'node:assert/strict';
import path from 'node:path';
import {test} from 'node:test';
import {pathToFileURL} from 'node:url';

import {DEMOS, DESKTOP, embedDesign, embedPage, pagesSuite} from './support.mjs';

const PHONE = {width: 390, height: 844};
// The share of the drawing area's smaller side a part spans at least after
// a jump (JUMP_SHARE in assets/viewer/config.js).
const JUMP_SHARE = 0.25;

const pages = {};

const suite = pagesSuite(async (service, dir) => {
  pages.pic = pathToFileURL(await embedPage(service, path.join(DEMOS, 'pic_programmer', 'pic_programmer.kicad_sch'),
                                            path.join(dir, 'pic.html'))).href;
  pages.complex = pathToFileURL(await embedDesign(
      service, path.join(DEMOS, 'complex_hierarchy', 'complex_hierarchy.kicad_sch'), path.join(dir, 'complex.html'))).href;
}, {offline: true});

async function open(url, {hash = '', viewport = DESKTOP} = {}) {
  const page = await suite.browser.context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  await page.setViewportSize(viewport);
  await page.goto(url + hash);
  await settled(page);
  return page;
}

// Waits until a sheet is mounted whole and its view is drawn.
async function settled(page) {
  await page.waitForFunction(() => document.querySelector('#svgbox svg .quor-overlay') &&
                             !document.querySelector('#svgbox[aria-busy]') &&
                             !document.querySelector('#svgbox svg').style.transform);
}

// Where the part `ref` lies on screen and the drawing area it must lie in:
// left of the side panel and above the count on wide windows, below the
// toolbar (and a design's breadcrumb) and above a bottom-sheet card on
// narrow ones.
function jumpGeometry(page, ref) {
  return page.evaluate((r) => {
    const shown = (id) => {
      const el = document.getElementById(id);
      if (!el || el.hidden || getComputedStyle(el).display === 'none') return null;
      const b = el.getBoundingClientRect();
      return b.width && b.height ? b : null;
    };
    const area = {left: 0, top: 0, right: innerWidth, bottom: innerHeight};
    const side = shown('side');
    if (innerWidth > 620 && side) area.right = side.left;
    for (const id of ['toolbar', 'crumbs']) {
      const b = shown(id);
      if (b) area.top = Math.max(area.top, b.bottom);
    }
    const card = document.getElementById('card');
    if (card.classList.contains('sheet')) area.bottom = card.getBoundingClientRect().top;
    const el = [...document.querySelectorAll('#svgbox .quor-comp')].find((e) => e.getAttribute('data-ref') === r);
    const b = el.getBoundingClientRect();
    return {area, part: {left: b.left, top: b.top, right: b.right, bottom: b.bottom, width: b.width, height: b.height},
            pinned: card.classList.contains('pinned') ? card.querySelector('.ci-ref')?.textContent : null};
  }, ref);
}

// The part lies inside the drawing area and is readable: it spans at least
// JUMP_SHARE of the area's smaller side, or fills the area along one side.
function assertJumped(g, what) {
  const {area, part} = g;
  const inside = part.left >= area.left - 0.5 && part.top >= area.top - 0.5 && part.right <= area.right + 0.5 &&
      part.bottom <= area.bottom + 0.5;
  assert.ok(inside, `${what}: part ${JSON.stringify(part)} outside ${JSON.stringify(area)}`);
  const aw = area.right - area.left;
  const ah = area.bottom - area.top;
  const readable = Math.max(part.width, part.height) >= JUMP_SHARE * Math.min(aw, ah) * 0.7;
  const fills = part.width >= (aw - 24) * 0.98 || part.height >= (ah - 24) * 0.98;
  assert.ok(readable || fills, `${what}: part ${part.width}x${part.height} in an area ${aw}x${ah}`);
}

test('every way of jumping to a part zooms it into the drawing area, on a desktop and a phone', async () => {
  for (const viewport of [DESKTOP, PHONE]) {
    const size = viewport.width + 'x' + viewport.height;
    // A deep link.
    let page = await open(pages.pic, {hash: '#U3', viewport});
    let g = await jumpGeometry(page, 'U3');
    assert.equal(g.pinned, 'U3', size);
    assertJumped(g, `link #U3 at ${size}`);
    // Search and Enter.
    await page.keyboard.press('Escape');
    await page.keyboard.press('/');
    await page.keyboard.type('74hc125');
    await page.keyboard.press('Enter');
    const first = await page.evaluate(() => document.getElementById('card').querySelector('.ci-ref')?.textContent);
    await settled(page);
    assertJumped(await jumpGeometry(page, first), `search Enter at ${size}`);
    // A list row (through the drawer on the phone).
    await page.keyboard.press('Escape');
    if (viewport === PHONE) await page.locator('#tblist').click();
    await page.locator('#complist .crow[data-ref="C1"]').click();
    await settled(page);
    assertJumped(await jumpGeometry(page, 'C1'), `list row at ${size}`);
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

test('an "All sheets" pick opens the part\'s sheet and zooms the part into the drawing area', async () => {
  for (const viewport of [DESKTOP, PHONE]) {
    const page = await open(pages.complex, {viewport});
    if (viewport === PHONE) await page.locator('#tblist').click();
    await page.locator('#allbtn').click();
    const row = page.locator('#complist .crow[data-sheet="2"]:not([data-ref^="#"])').first();
    const ref = await row.getAttribute('data-ref');
    await row.click();
    await page.waitForSelector('#svgbox[data-sheet="2"]:not([aria-busy])');
    await settled(page);
    const g = await jumpGeometry(page, ref);
    assert.equal(g.pinned, ref);
    assertJumped(g, `${ref} at ${viewport.width}x${viewport.height}`);
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

test('a list row of a part larger than the window zooms out until the whole part shows', async () => {
  const viewport = {width: 480, height: 300};
  const page = await open(pages.pic, {viewport});
  // The largest part of the sheet, zoomed in far beyond it.
  const big = await page.evaluate(() => {
    let best = null;
    for (const el of document.querySelectorAll('#svgbox .quor-comp')) {
      const a = el.width.baseVal.value * el.height.baseVal.value;
      if (!best || a > best.a) best = {a, ref: el.getAttribute('data-ref')};
    }
    return best.ref;
  });
  for (let run = 0; run < 3; run++) {
    await page.keyboard.press('0');
    for (let i = 0; i < 14; i++) await page.keyboard.press('+');
    await settled(page);
    const before = await jumpGeometry(page, big);
    assert.ok(before.part.width > viewport.width || before.part.height > viewport.height, JSON.stringify(before.part));
    await page.locator('#tblist').click();
    await page.locator(`#complist .crow[data-ref="${big}"]`).click();
    await settled(page);
    assertJumped(await jumpGeometry(page, big), `run ${run}: ${big}`);
    await page.keyboard.press('Escape');
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('opening a sheet adds a history entry; Back and Forward move between sheets, pins replace', async () => {
  const page = await open(pages.complex);
  const sheet = () => page.evaluate(() => document.getElementById('svgbox').getAttribute('data-sheet'));
  const length = () => page.evaluate(() => history.length);
  const start = await length();
  await page.locator('#sheettree .srow[data-sheet="1"]').click();
  await page.waitForSelector('#svgbox[data-sheet="1"]:not([aria-busy])');
  assert.equal(await length(), start + 1);
  const hash1 = await page.evaluate(() => location.hash);
  // A pin inside the sheet replaces the entry.
  const ref = await page.evaluate(() => document.querySelector('#complist .crow').getAttribute('data-ref'));
  await page.locator(`#complist .crow[data-ref="${ref}"]`).click();
  assert.equal(await length(), start + 1);
  assert.equal(await page.evaluate(() => decodeURIComponent(location.hash)), decodeURIComponent(hash1) + ref);
  // The breadcrumb back to the root is another entry.
  await page.locator('#crumbs button[data-sheet="0"]').click();
  await page.waitForSelector('#svgbox[data-sheet="0"]:not([aria-busy])');
  assert.equal(await length(), start + 2);
  await page.goBack();
  await page.waitForSelector('#svgbox[data-sheet="1"]:not([aria-busy])');
  assert.equal(await page.evaluate(() => document.querySelector('#card.pinned .ci-ref')?.textContent), ref);
  await page.goBack();
  await page.waitForSelector('#svgbox[data-sheet="0"]:not([aria-busy])');
  assert.equal(await page.evaluate(() => location.hash), '');
  await page.goForward();
  await page.waitForSelector('#svgbox[data-sheet="1"]:not([aria-busy])');
  assert.equal(await sheet(), '1');
  // Following an address adds nothing of its own.
  assert.equal(await length(), start + 2);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('links naming a part or sheet that is not there say so; references match in any letter case', async () => {
  const notice = async (page) => {
    await page.waitForSelector('#notice:not([hidden])');
    return page.locator('#notice').textContent();
  };
  const cases = [
    // page, fragment, notice (null: none), sheet shown, part pinned
    [pages.complex, '#/ampli_ht_vertical/XYZ9', 'no part XYZ9 on ampli_ht_vertical', '1', null],
    [pages.complex, '#/nosuch/U201', 'no sheet nosuch', '0', null],
    [pages.complex, '#/ampli_ht_vertical/u201', null, '1', 'U201'],
    [pages.pic, '#xyz9', 'no part xyz9 on pic_programmer', null, null],
    [pages.pic, '#u3', null, null, 'U3'],
  ];
  for (const [url, hash, want, sheet, pinned] of cases) {
    const page = await open(url, {hash});
    if (want !== null) assert.equal(await notice(page), want, hash);
    const got = await page.evaluate(() => ({
      sheet: document.getElementById('svgbox').getAttribute('data-sheet'),
      pinned: document.querySelector('#card.pinned .ci-ref')?.textContent ?? null,
      notice: document.getElementById('notice')?.hidden === false,
    }));
    assert.deepEqual(got, {sheet, pinned, notice: want !== null}, hash);
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

test('the list follows the pin, is one Tab stop, and a focused row lights its part', async () => {
  const page = await open(pages.pic);
  // Pinning a part on the drawing scrolls its row into the list's view.
  // A power symbol's row, in its collapsed group, opens the group.
  const power = await page.evaluate(() => document.querySelector('#powergroup .crow').getAttribute('data-ref'));
  await page.evaluate((r) => window.location.hash = '#' + encodeURIComponent(r), power);
  await page.waitForSelector(`#complist .crow.sel[data-ref="${power}"]`, {state: 'visible'});
  assert.equal(await page.evaluate(() => document.getElementById('powergroup').open), true);
  await page.keyboard.press('Escape');
  await page.evaluate(() => document.getElementById('powergroup').open = false);
  const last = await page.evaluate(() => [...document.querySelectorAll('#complist > .crow')].at(-1).getAttribute('data-ref'));
  await page.evaluate((r) => window.location.hash = '#' + r, last);
  await page.waitForSelector(`#complist .crow.sel[data-ref="${last}"]`);
  const seen = () => page.evaluate(() => {
    const row = document.querySelector('#complist .crow.sel');
    const list = document.getElementById('complist').getBoundingClientRect();
    const b = row.getBoundingClientRect();
    return b.top >= list.top - 0.5 && b.bottom <= list.bottom + 0.5;
  });
  assert.ok(await seen(), 'the last row is scrolled into view');
  await page.keyboard.press('Escape');
  // One Tab from the search reaches the list, the next leaves it.
  await page.locator('#search').focus();
  await page.keyboard.press('Tab');
  const focused = () => page.evaluate(() => ({
    id: document.activeElement.id,
    ref: document.activeElement.getAttribute('data-ref'),
    lit: document.querySelectorAll('#svgbox .symhl').length > 0,
    litRef: document.querySelector('#svgbox .symhl')?.getAttribute('data-cref') ?? null,
  }));
  const a = await focused();
  // The Tab stop stayed with the row of the part pinned last.
  assert.equal(a.ref, last);
  assert.deepEqual({lit: a.lit, litRef: a.litRef}, {lit: true, litRef: a.ref});
  await page.keyboard.press('ArrowUp');
  const b = await focused();
  assert.notEqual(b.ref, a.ref);
  assert.equal(b.litRef, b.ref);
  const stops = await page.evaluate(() => [...document.querySelectorAll('#complist .crow')].filter((r) => r.tabIndex === 0)
                                              .map((r) => r.getAttribute('data-ref')));
  assert.deepEqual(stops, [b.ref]);
  // The next Tab leaves the rows: to the power symbols' group heading (a
  // stop of its own, to open the group), then to Fit.
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.closest('#powergroup > summary') !== null), true);
  assert.equal((await focused()).lit, false);
  await page.keyboard.press('Tab');
  assert.equal((await focused()).id, 'fitbtn');
  // Shift+Tab twice comes back to the row last focused.
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Shift+Tab');
  assert.equal((await focused()).ref, b.ref);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('on a phone a design\'s drawer gives the list the room the tree leaves, on an opaque panel', async () => {
  const page = await open(pages.complex, {viewport: PHONE});
  await page.locator('#tblist').click();
  const got = await page.evaluate(() => {
    const side = document.getElementById('side').getBoundingClientRect();
    const list = document.getElementById('complist').getBoundingClientRect();
    const below = document.getElementById('fitbtn').getBoundingClientRect();
    const bg = getComputedStyle(document.getElementById('side')).backgroundColor;
    const alpha = /rgba\(.*,\s*([\d.]+)\)/.exec(bg);
    return {gap: below.top - list.bottom, listHeight: list.height, side: side.height, alpha: alpha ? Number(alpha[1]) : 1};
  });
  assert.ok(got.gap < 20, JSON.stringify(got));
  assert.ok(got.listHeight > got.side * 0.4, JSON.stringify(got));
  assert.ok(got.alpha >= 0.95, JSON.stringify(got));
  assert.deepEqual(page.errors, []);
  await page.close();
});

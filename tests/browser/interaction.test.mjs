// Finding, sharing and touching: search, deep links, keyboard, clicks that
// mean what the person did, Fit, the tab title and enrichment on pages
// opened from the file system. Pages are written by the real `embed`.
import assert from 'node:assert/strict';
import {mkdir} from 'node:fs/promises';
import path from 'node:path';
import {test} from 'node:test';
import {pathToFileURL} from 'node:url';

import {BUILD_DIR, DEMOS, DESKTOP, embedPage, FIXTURES, hotspotCentre, pagesSuite, viewState} from './support.mjs';

const pages = {};

const suite = pagesSuite(async (service, dir) => {
  const sheets = {
    resistors: path.join(FIXTURES, 'resistors.kicad_sch'),
    scriptTag: path.join(FIXTURES, 'script-tag.kicad_sch'),
    pic: path.join(DEMOS, 'pic_programmer', 'pic_programmer.kicad_sch'),
    tiny: path.join(DEMOS, 'tiny_tapeout', 'tinytapeout-demo.kicad_sch'),
  };
  for (const [name, sheet] of Object.entries(sheets)) {
    pages[name] = await embedPage(service, sheet, path.join(dir, name + '.html'));
  }
});

// Opens an embedded page (with an optional fragment) and waits for the sheet.
async function open(name, {hash = '', viewport = DESKTOP} = {}) {
  const page = await suite.browser.context.newPage();
  const errors = [];
  const requests = [];
  page.on('pageerror', (e) => errors.push(e));
  page.on('request', (r) => requests.push(r.url()));
  await page.setViewportSize(viewport);
  await page.goto(pathToFileURL(pages[name]).href + hash);
  await page.waitForFunction(() => document.querySelector('#svgbox svg') && window.__EMBED__ === true &&
                             !document.querySelector('#svgbox[aria-busy]'));
  page.errors = errors;
  page.requests = requests;
  return page;
}

// The view box once the view has settled (a gesture's steps are shown at
// once and written to the view box when it ends).
async function viewBox(page) {
  await page.waitForFunction(() => !document.querySelector('#svgbox svg').style.transform);
  return page.evaluate(
      () => document.querySelector('#svgbox svg').getAttribute('viewBox').split(' ').map(Number));
}

// Window rectangles of the hotspots of `ref` (all of them when ref is null).
function hotspotRects(page, ref = null) {
  return page.evaluate((r) => [...document.querySelectorAll('.quor-comp')]
                                  .filter((el) => r === null || el.getAttribute('data-ref') === r)
                                  .map((el) => {
                                    const b = el.getBoundingClientRect();
                                    return {ref: el.getAttribute('data-ref'), left: b.left, top: b.top,
                                            right: b.right, bottom: b.bottom};
                                  }),
                       ref);
}

// The part of the window that no panel covers, as the test sees it: left
// of the side panel and above the count.
function uncovered(page) {
  return page.evaluate(() => {
    const side = document.getElementById('side').getBoundingClientRect();
    const stat = document.getElementById('stat').getBoundingClientRect();
    return {left: 0, top: 0, right: side.left, bottom: stat.top};
  });
}

function inside(r, area, what) {
  assert.ok(
      r.left >= area.left - 0.5 && r.top >= area.top - 0.5 && r.right <= area.right + 0.5 &&
          r.bottom <= area.bottom + 0.5,
      `${what}: ${JSON.stringify(r)} is not inside ${JSON.stringify(area)}`);
}

function near(actual, expected, tolerance, what) {
  assert.ok(
      Math.abs(actual - expected) <= tolerance,
      `${what}: ${actual} is not within ${tolerance} of ${expected}`);
}

// What the search shows: rows left, the count, the marked hotspots.
function searchState(page) {
  return page.evaluate(() => ({
                         rows: [...document.querySelectorAll('#complist .crow')]
                                   .filter((r) => !r.hidden && getComputedStyle(r).display !== 'none')
                                   .map((r) => r.getAttribute('data-ref')),
                         count: document.getElementById('searchcount').textContent,
                         marked: [...document.querySelectorAll('.quor-comp.match')].map(
                             (h) => h.getAttribute('data-ref')),
                       }));
}

// An empty place of the sheet (no hotspot under it), away from the panels.
async function emptyPoint(page) {
  const p = await page.evaluate(() => {
    for (let y = 60; y < innerHeight - 60; y += 13) {
      for (let x = 60; x < innerWidth - 300; x += 13) {
        const el = document.elementFromPoint(x, y);
        if (el && el.closest('svg') && !el.closest('.quor-comp')) return {x, y};
      }
    }
    return null;
  });
  assert.ok(p, 'an empty place on the sheet');
  return p;
}

test('search filters the list over every field, counts "M of N" and marks the matches', async () => {
  const page = await open('resistors');
  const cases = [
    {q: 'r1', rows: ['R1', 'R10'], count: '2 of 6'},   // references
    {q: '4K7', rows: ['R10'], count: '1 of 6'},        // value, any letter case
    {q: '0805', rows: ['R2'], count: '1 of 6'},        // footprint
    {q: '<friends>', rows: ['R1'], count: '1 of 6'},   // description, as written
    {q: 'c21190', rows: ['R5', 'R5'], count: '2 of 6'},  // LCSC number, two units
    {q: 'zzz', rows: [], count: '0 of 6'},
    {q: '', rows: ['R1', 'R2', 'R3', 'R5', 'R5', 'R10'], count: ''},
  ];
  for (const c of cases) {
    await page.fill('#search', c.q);
    const s = await searchState(page);
    assert.deepEqual(s.rows, c.rows, c.q);
    assert.equal(s.count, c.count, c.q);
    assert.deepEqual([...new Set(s.marked)].sort(), [...new Set(c.q ? c.rows : [])].sort(), c.q);
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('"/" focuses the search, Enter pins and shows the first match, Esc clears', async () => {
  const page = await open('pic');
  await page.mouse.wheel(0, -2000);  // zoomed far in: most parts are off screen
  await page.keyboard.press('/');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'search');
  await page.keyboard.type('u4');
  const s = await searchState(page);
  assert.ok(s.rows.length >= 1 && s.rows[0] === 'U4', JSON.stringify(s.rows));
  await page.keyboard.press('Enter');
  const pinned = await viewState(page);
  assert.deepEqual([pinned.card.pinned, pinned.highlighted], [true, ['U4']]);
  const [u4] = await hotspotRects(page, 'U4');
  inside(u4, await uncovered(page), 'U4 brought into view');
  assert.equal(await page.evaluate(() => location.hash), '#U4');

  await page.keyboard.press('Escape');
  const cleared = await searchState(page);
  assert.deepEqual([cleared.count, cleared.marked], ['', []]);
  assert.equal(await page.inputValue('#search'), '');
  const after = await viewState(page);
  assert.deepEqual([after.card.visible, after.highlightedCount], [false, 0]);
  assert.equal(await page.evaluate(() => location.hash), '');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('deep links: #REF pins and shows the part; pinning writes it, unpinning clears it', async () => {
  const scriptRef = 'Q</script><script>alert(1)</script>';
  const cases = [
    {page: 'pic', hash: '#U4', pinned: 'U4'},
    {page: 'resistors', hash: '#R10', pinned: 'R10'},
    {page: 'resistors', hash: '#NOPE', pinned: null},
    {page: 'resistors', hash: '#%ZZ', pinned: null},  // not valid percent-encoding
    {page: 'scriptTag', hash: '#Q%3C/script%3E%3Cscript%3Ealert(1)%3C/script%3E', pinned: scriptRef},
  ];
  for (const c of cases) {
    const page = await open(c.page, {hash: c.hash});
    const s = await viewState(page);
    if (c.pinned === null) {
      assert.deepEqual([s.card.visible, s.highlightedCount], [false, 0], c.hash);
      continue;
    }
    assert.deepEqual([s.card.pinned, s.highlighted], [true, [c.pinned]], c.hash);
    inside((await hotspotRects(page, c.pinned))[0], await uncovered(page), c.hash);
    await page.close();
  }

  // Pinning replaces the fragment without adding history entries.
  const page = await open('scriptTag');
  const length = await page.evaluate(() => history.length);
  const at = await hotspotCentre(page, scriptRef);
  await page.mouse.click(at.x, at.y);
  assert.equal(await page.evaluate(() => location.hash), '#Q%3C/script%3E%3Cscript%3Ealert(1)%3C/script%3E');
  await page.mouse.click(at.x, at.y);
  assert.equal(await page.evaluate(() => location.href.includes('#')), false);
  assert.equal(await page.evaluate(() => history.length), length);
  // Editing the fragment in the address pins that part.
  await page.evaluate(() => (location.hash = '#Q%3C/script%3E%3Cscript%3Ealert(1)%3C/script%3E'));
  await page.waitForFunction(() => document.getElementById('card').classList.contains('pinned'));
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('keyboard: Tab reaches rows, Enter pins, arrows pan, +/- zoom, 0 fits; Ctrl stays the browser\'s', async () => {
  const page = await open('resistors');
  const vb0 = await viewBox(page);
  await page.keyboard.press('Tab');  // the search box
  await page.keyboard.press('Tab');  // the first row
  const focused = await page.evaluate(() => ({
                                        ref: document.activeElement.getAttribute('data-ref'),
                                        outline: getComputedStyle(document.activeElement).outlineStyle,
                                      }));
  assert.deepEqual(focused, {ref: 'R1', outline: 'solid'});
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-ref')), 'R2');
  await page.keyboard.press('Enter');
  assert.deepEqual((await viewState(page)).highlighted, ['R2']);
  assert.equal((await viewState(page)).card.pinned, true);
  await page.keyboard.press('Escape');
  assert.equal((await viewState(page)).card.visible, false);

  await page.evaluate(() => document.activeElement.blur());
  const cases = [
    {key: 'ArrowRight', want: (v) => [v[0] + 0.1 * v[2], v[1], v[2], v[3]]},
    {key: 'ArrowDown', want: (v) => [v[0], v[1] + 0.1 * v[3], v[2], v[3]]},
    {key: 'ArrowLeft', want: (v) => [v[0] - 0.1 * v[2], v[1], v[2], v[3]]},
    {key: 'ArrowUp', want: (v) => [v[0], v[1] - 0.1 * v[3], v[2], v[3]]},
  ];
  for (const c of cases) {
    const before = await viewBox(page);
    await page.keyboard.press(c.key);
    const got = await viewBox(page);
    c.want(before).forEach((w, i) => near(got[i], w, 1e-9 * vb0[2], c.key));
  }
  // + and - zoom about the centre of the uncovered area.
  const area = await uncovered(page);
  const centre = {x: (area.left + area.right) / 2, y: (area.top + area.bottom) / 2};
  for (const [key, factor] of [['+', 0.8], ['-', 1.25], ['=', 0.8]]) {
    const before = await viewBox(page);
    const anchor = await page.evaluate(({x, y}) => {
      const svg = document.querySelector('#svgbox svg');
      const p = new DOMPoint(x, y).matrixTransform(svg.getScreenCTM().inverse());
      return [p.x, p.y];
    }, centre);
    await page.keyboard.press(key);
    const got = await viewBox(page);
    near(got[2], before[2] * factor, 1e-9 * vb0[2], key + ' width');
    const shown = await page.evaluate(([x, y]) => {
      const p = new DOMPoint(x, y).matrixTransform(document.querySelector('#svgbox svg').getScreenCTM());
      return {x: p.x, y: p.y};
    }, anchor);
    near(shown.x, centre.x, 13, key + ' centre x');  // the uncovered area's centre, within the padding
    near(shown.y, centre.y, 13, key + ' centre y');
  }
  await page.keyboard.press('0');
  assert.deepEqual(await viewBox(page), vb0);

  // Ctrl combinations are left alone: nothing here handles or cancels them.
  await page.evaluate(() => {
    window.__seen = [];
    window.addEventListener('keydown', (e) => window.__seen.push([e.key, e.defaultPrevented]));
  });
  await page.keyboard.press('Control+0');
  await page.keyboard.press('Control+ArrowRight');
  assert.deepEqual(await page.evaluate(() => window.__seen.filter((s) => s[0] !== 'Control')),
                   [['0', false], ['ArrowRight', false]]);
  assert.deepEqual(await viewBox(page), vb0);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a press that moves more than 4 px is a pan: it neither pins nor unpins', async () => {
  const page = await open('resistors');
  const r1 = await hotspotCentre(page, 'R1');
  const press = async (from, dx) => {
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(from.x + dx, from.y, {steps: 2});
    await page.mouse.up();
    return viewState(page);
  };
  let s = await press(r1, 5);
  assert.equal(s.card.pinned, false, 'a 5 px drag from a part does not pin');
  s = await press(await hotspotCentre(page, 'R1'), 3);
  assert.deepEqual([s.card.pinned, s.highlighted], [true, ['R1']], 'a 3 px wobble is still a click');
  s = await press(await emptyPoint(page), 40);
  assert.deepEqual([s.card.pinned, s.highlighted], [true, ['R1']], 'panning the sheet keeps the pin');
  s = await press(await emptyPoint(page), 0);
  assert.equal(s.card.visible, false, 'a click on the empty sheet unpins');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a list row brings its part into view: centred, readable, zoomed out only when it does not fit', async () => {
  const page = await open('pic');
  const vb0 = await viewBox(page);
  const area = await uncovered(page);
  // The room a part is shown in: the uncovered area less 12 px on each side.
  const room = Math.min(area.right - area.left - 24, area.bottom - area.top - 24);
  // Zoomed in near the top-left corner: R12 is off screen, and small.
  for (let i = 0; i < 12; i++) await page.mouse.wheel(0, -100);
  await page.mouse.move(20, 20);
  for (let i = 0; i < 3; i++) await page.mouse.wheel(0, -100);
  await page.locator('#complist .crow[data-ref="R12"]').click();
  const [r12] = await hotspotRects(page, 'R12');
  const mid = {x: (r12.left + r12.right) / 2, y: (r12.top + r12.bottom) / 2};
  near(mid.x, (area.left + area.right) / 2, 1, 'centred x');
  near(mid.y, (area.top + area.bottom) / 2, 1, 'centred y');
  // Zoomed in until it spans a quarter of the room's smaller side.
  near(Math.max(r12.right - r12.left, r12.bottom - r12.top), room / 4, 0.5, 'R12 is readable');
  assert.equal((await viewState(page)).card.pinned, true);
  // A part readable at the present zoom keeps it.
  await page.mouse.move(400, 400);
  for (let i = 0; i < 2; i++) await page.mouse.wheel(0, -100);
  const zoomed = await viewBox(page);
  await page.locator('#complist .crow[data-ref="R11"]').click();
  near((await viewBox(page))[2], zoomed[2], 1e-9 * vb0[2], 'the zoom is kept');
  inside((await hotspotRects(page, 'R11'))[0], area, 'R11');

  // At the deepest zoom U4's box does not fit: just enough zoom out.
  await page.mouse.move(400, 400);
  for (let i = 0; i < 70; i++) await page.mouse.wheel(0, -100);
  await page.locator('#complist .crow[data-ref="U4"]').click();
  const [u4] = await hotspotRects(page, 'U4');
  inside(u4, area, 'U4');
  const fill = Math.max((u4.right - u4.left) / (area.right - area.left - 24),
                        (u4.bottom - u4.top) / (area.bottom - area.top - 24));
  near(fill, 1, 0.01, 'U4 fills the uncovered area in one direction');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('Fit shows the whole sheet, frame and title block included, and nothing under the panels', async () => {
  for (const name of ['tiny', 'pic']) {
    const page = await open(name);
    const area = await uncovered(page);
    const check = async (what) => {
      for (const r of await hotspotRects(page)) inside(r, area, `${name} ${what} ${r.ref}`);
      const drawing = await page.evaluate(() => {
        const b = document.querySelector('.quor-sheet').getBoundingClientRect();
        return {left: b.left, top: b.top, right: b.right, bottom: b.bottom};
      });
      inside(drawing, area, `${name} ${what}: the whole drawing`);
    };
    await check('first view');
    const first = await viewBox(page);
    await page.mouse.wheel(0, -500);
    await page.click('#fitbtn');
    assert.deepEqual(await viewBox(page), first);
    await check('after Fit');
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

test('the tab title names the sheet', async () => {
  const page = await open('tiny');
  assert.equal(await page.title(), 'tinytapeout-demo \u2014 quor-schematic-viewer');
  await page.close();
});

test('a page from the file system asks for no stock and says where it comes from', async () => {
  for (const viewport of [DESKTOP, {width: 600, height: 800}]) {
    const page = await open('resistors', {viewport});
    for (const ref of ['R1', 'R2', 'R10']) {
      const at = await hotspotCentre(page, ref);
      for (let i = 0; i < 5; i++) await page.mouse.move(at.x + i, at.y);
    }
    // Said once, in the side panel (in the drawer on a narrow window), not on
    // every card.
    const said = await page.evaluate(() => {
      const el = document.getElementById('filenote');
      const slot = document.getElementById('ci-enrich');
      return {text: el.textContent, muted: el.classList.contains('muted'), slot: slot.textContent, slotShown: !slot.hidden};
    });
    assert.deepEqual(said, {
      text: 'Live stock and price appear when the sheet is opened through serve.',
      muted: true,
      slot: '',
      slotShown: false,
    });
    assert.deepEqual(page.requests.filter((u) => /enrich/.test(u)), []);
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

test('screenshot of a search with its matches marked on the drawing', async () => {
  const shots = path.join(BUILD_DIR, 'screenshots');
  await mkdir(shots, {recursive: true});
  const page = await open('pic', {viewport: {width: 1100, height: 680}});
  await page.keyboard.press('/');
  await page.keyboard.type('10k');
  const s = await searchState(page);
  assert.ok(s.rows.length > 1 && s.marked.length === s.rows.length, JSON.stringify(s));
  await page.screenshot({path: path.join(shots, 'search-marks.png')});
  await page.close();
});

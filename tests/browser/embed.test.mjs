// The viewer in self-contained pages written by `embed`, opened from the file
// system: hover, card, pinning, list, pan and zoom, hostile texts, and the
// page with the network off. Sheets go through the real kicad-cli.
import assert from 'node:assert/strict';
import {mkdir, readFile, writeFile} from 'node:fs/promises';
import path from 'node:path';
import {test} from 'node:test';
import {pathToFileURL} from 'node:url';
import {gzipSync} from 'node:zlib';

import {BUILD_DIR, crefCounts, DEMOS, DESKTOP, embedPage, FIXTURES, hotspotCentre, NARROW, pagesSuite, viewState} from './support.mjs';

const pages = {};

const suite = pagesSuite(async (service, dir) => {
  const sheets = {
    resistors: path.join(FIXTURES, 'resistors.kicad_sch'),
    empty: path.join(FIXTURES, 'empty.kicad_sch'),
    scriptTag: path.join(FIXTURES, 'script-tag.kicad_sch'),
    pic: path.join(DEMOS, 'pic_programmer', 'pic_programmer.kicad_sch'),
  };
  for (const [name, sheet] of Object.entries(sheets)) {
    pages[name] = await embedPage(service, sheet, path.join(dir, name + '.html'));
  }
});

// Opens a page written by embed and waits until the viewer has mounted it.
async function open(name, viewport = DESKTOP) {
  const page = await suite.browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  page.on('dialog', (d) => {
    errors.push(new Error('dialog opened: ' + d.message()));
    d.dismiss();
  });
  await page.setViewportSize(viewport);
  await page.goto(pathToFileURL(pages[name]).href);
  await page.waitForFunction(() => document.querySelector('#svgbox svg') && window.__EMBED__ === true &&
                             !document.querySelector('#svgbox[aria-busy]'));
  page.errors = errors;
  return page;
}

async function hover(page, ref) {
  const c = await hotspotCentre(page, ref);
  assert.ok(c, 'no hotspot for ' + ref);
  await page.mouse.move(c.x, c.y);
  return c;
}

// A window point over the sheet with no hotspot under it; with `shift`, one
// that stays inside the window when moved by it.
async function emptyPoint(page, shift = {
  x: 0,
  y: 0
}) {
  const p = await page.evaluate((d) => {
    for (let y = 20; y < innerHeight; y += 17) {
      for (let x = 20; x < innerWidth; x += 17) {
        const to = {x: x + d.x, y: y + d.y};
        if (to.x < 5 || to.y < 5 || to.x > innerWidth - 5 || to.y > innerHeight - 5) continue;
        const el = document.elementFromPoint(x, y);
        if (el && el.closest('svg') && !el.closest('.quor-comp')) return {x, y};
      }
    }
    return null;
  }, shift);
  assert.ok(p, 'an empty place on the sheet');
  return p;
}

// The view box once the view has settled (a gesture's steps are shown at
// once and written to the view box when it ends).
async function viewBox(page) {
  await page.waitForFunction(() => !document.querySelector('#svgbox svg').style.transform);
  return page.evaluate(
      () => document.querySelector('#svgbox svg').getAttribute('viewBox').split(' ').map(Number));
}

// The drawing point (view units) under a window point, through the real
// screen transform of the sheet.
function drawingPointAt(page, p) {
  return page.evaluate(({x, y}) => {
    const svg = document.querySelector('#svgbox svg');
    const pt = new DOMPoint(x, y).matrixTransform(svg.getScreenCTM().inverse());
    return [pt.x, pt.y];
  }, p);
}

// Waits until the card's enrichment slot shows its final text (`want`, or
// anything but a "…" placeholder).
function settled(page, want) {
  return page.waitForFunction(
      (w) => {
        const t = document.getElementById('ci-enrich')?.textContent;
        return t !== undefined && (w === undefined ? !/\u2026/.test(t) : t === w);
      },
      want,
      {polling: 20, timeout: 10000},
  );
}

// Where a drawing point (view units) appears in the window.
function screenPointOf(page, pt) {
  return page.evaluate(([x, y]) => {
    const svg = document.querySelector('#svgbox svg');
    const p = new DOMPoint(x, y).matrixTransform(svg.getScreenCTM());
    return {x: p.x, y: p.y};
  }, pt);
}

// Drags the sheet from an empty place so that the hotspot of `ref` comes to
// `target`; gives the hotspot's new centre.
async function panHotspotTo(page, ref, target) {
  const c = await hotspotCentre(page, ref);
  const from = await emptyPoint(page, {x: target.x - c.x, y: target.y - c.y});
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(from.x + target.x - c.x, from.y + target.y - c.y);
  await page.mouse.up();
  const now = await hotspotCentre(page, ref);
  near(now.x, target.x, 1, 'panned x');
  near(now.y, target.y, 1, 'panned y');
  return now;
}

const FILE_NOTE = 'Live stock and price appear when the sheet is opened through serve.';

function near(actual, expected, tolerance, what) {
  assert.ok(
      Math.abs(actual - expected) <= tolerance,
      `${what}: ${actual} is not within ${tolerance} of ${expected}`);
}

test('hovering a hotspot highlights exactly its drawing elements and selects its rows', async () => {
  const cases = [
    {page: 'resistors', ref: 'R1', rows: ['R1']},
    {page: 'resistors', ref: 'R10', rows: ['R10']},
    {page: 'resistors', ref: 'R5', rows: ['R5', 'R5']},  // two units, one row each
    {page: 'pic', ref: 'U4', rows: ['U4']},
    {page: 'pic', ref: 'R12', rows: ['R12']},
  ];
  const opened = {};
  for (const c of cases) {
    const page = (opened[c.page] ??= await open(c.page));
    const counts = await crefCounts(page);
    assert.ok(counts[c.ref] > 0, `${c.ref} owns drawing elements`);
    await hover(page, c.ref);
    const s = await viewState(page);
    assert.deepEqual(s.highlighted, [c.ref], c.ref);
    assert.equal(s.highlightedCount, counts[c.ref], c.ref);
    assert.equal(s.dim, true);
    assert.deepEqual(s.selectedRows, c.rows, c.ref);
    assert.equal(s.card.visible, true);
    assert.equal(s.card.pinned, false);
    assert.ok(s.card.text.startsWith(c.ref), s.card.text);

    // Off every hotspot: nothing stays highlighted and the card goes.
    const off = await emptyPoint(page);
    await page.mouse.move(off.x, off.y);
    const cleared = await viewState(page);
    assert.deepEqual([cleared.highlightedCount, cleared.dim, cleared.selectedRows], [0, false, []]);
    assert.equal(cleared.card.visible, false);
  }
  for (const page of Object.values(opened)) {
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

test('the full card shows the properties, the short footprint and only web datasheet links', async () => {
  const page = await open('resistors');
  const cases = [
    {
      ref: 'R1',
      want: {
        ref: 'R1',
        val: '10k',
        desc: 'Thick film resistor & <friends>',
        rows: [
          ['footprint', 'R_0603_1608Metric'],
          ['lcsc', 'C25804'],
        ],
        ds: 'https://example.com/r1.pdf',
      },
    },
    // Upper-case scheme still links; an empty value with a part number still looks up.
    {
      ref: 'R2',
      want: {
        ref: 'R2',
        val: '',
        desc: 'Value left empty, part number only',
        rows: [
          ['footprint', 'R_0805_2012Metric'],
          ['lcsc', 'C17414'],
        ],
        ds: 'HTTP://EXAMPLE.COM/R2.PDF',
      },
    },
    {ref: 'R10', want: {ref: 'R10', val: '4k7', desc: null, rows: [], ds: null}},
    // A file path is no link; neither value nor part number: empty slot.
    {
      ref: 'R3',
      want: {ref: 'R3', val: '', desc: 'No value, no part number', rows: [['footprint', 'R_THT']], ds: null},
      enrich: '',
    },
    // Two units: the first one's card; ftp is no link.
    {ref: 'R5', want: {ref: 'R5', val: '1k', desc: null, rows: [['lcsc', 'C21190']], ds: null}},
  ];
  for (const c of cases) {
    await hover(page, c.ref);
    const got = await page.evaluate(() => {
      const card = document.getElementById('card');
      const ds = card.querySelector('a.ci-ds');
      return {
        ref: card.querySelector('.ci-h .ci-ref').textContent,
        val: card.querySelector('.ci-h .ci-val').textContent,
        desc: card.querySelector('.ci-desc')?.textContent ?? null,
        // The card's own fields (the lines after them are the parts tests').
        rows: [...card.querySelectorAll(':scope > .ci-row')].map(
            (r) =>
                [r.querySelector('.ci-k').textContent,
                 r.querySelector('.ci-v').textContent,
      ]),
        ds: ds ? ds.getAttribute('href') : null,
        dsTarget: ds ? [ds.target, ds.rel, ds.textContent] : null,
        links: card.querySelectorAll('a').length,
      };
    });
    assert.deepEqual(
        {ref: got.ref, val: got.val, desc: got.desc, rows: got.rows, ds: got.ds},
        c.want,
        c.ref,
    );
    if (got.ds) assert.deepEqual(got.dsTarget, ['_blank', 'noopener', 'datasheet \u2197']);
    assert.equal(got.links, got.ds ? 1 : 0);
    // From the file system nothing is asked: the card has no stock slot
    // (the side panel says once where stock and price come from).
    assert.equal(await page.locator('#ci-enrich').textContent(), '');
  }
  assert.equal(await page.locator('#filenote').textContent(), FILE_NOTE);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test(
    '620 pixels is narrow: brief hover card, no panels; 621 is wide; pinning shows the full card',
    async () => {
      const cases = [
        {width: 620, brief: true, panels: false, text: 'R1\n10k'},  // no stock slot from a file
        {width: 621, brief: false, panels: true, text: null},
      ];
      for (const c of cases) {
        const page = await open('resistors', {width: c.width, height: 800});
        const panels = await page.evaluate(
            () => ['side', 'stat'].map(
                (id) => getComputedStyle(document.getElementById(id)).display !== 'none'),
        );
        assert.deepEqual(panels, [c.panels, c.panels], `width ${c.width}`);
        await hover(page, 'R1');
        await settled(page);
        const s = await viewState(page);
        assert.equal(s.card.brief, c.brief, `width ${c.width}`);
        if (c.text)
          assert.equal(s.card.text, c.text);
        else
          assert.match(s.card.text, /^R1\s+10k\nThick film resistor/);
        await page.mouse.down();
        await page.mouse.up();
        const pinned = await viewState(page);
        assert.deepEqual([pinned.card.pinned, pinned.card.brief], [true, false], `width ${c.width}`);
        assert.match(pinned.card.text, /footprint\s+R_0603_1608Metric/);
        await page.close();
      }
      // The rule follows resizes.
      const page = await open('resistors');
      for (const [width, display] of [[620, 'none'], [621, 'flex'], ]) {
        await page.setViewportSize({width, height: 800});
        await page.waitForFunction(
            (d) => ['side', 'stat'].every(
                (id) => (getComputedStyle(document.getElementById(id)).display === 'none') === !d),
            display !== 'none',
            {timeout: 5000},
        );
      }
      await page.close();
    });

test('the card follows the pointer and flips at the right and bottom edges', async () => {
  const page = await open('resistors');
  const W = DESKTOP.width;
  const H = DESKTOP.height;
  const cases = [
    {at: {x: 200, y: 150}, flipX: false, flipY: false},
    {at: {x: W - 15, y: 600}, flipX: true, flipY: false},
    {at: {x: 300, y: H - 15}, flipX: false, flipY: true},
    {at: {x: W - 15, y: H - 15}, flipX: true, flipY: true},
  ];
  for (const c of cases) {
    const p = await panHotspotTo(page, 'R1', c.at);
    await page.mouse.move(p.x, p.y);
    // The slot's final text changes the card's size; wait for it.
    await settled(page);
    const s = await viewState(page);
    assert.deepEqual(s.highlighted, ['R1'], `R1 under (${p.x}, ${p.y})`);
    const {left, top, width, height} = s.card;
    near(left, c.flipX ? p.x - width - 14 : p.x + 14, 1, `left at (${p.x}, ${p.y})`);
    near(top, c.flipY ? p.y - height - 14 : p.y + 14, 1, `top at (${p.x}, ${p.y})`);
    assert.ok(left >= 4 && left + width <= W && top >= 4 && top + height <= H, 'inside the window');
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

test(
    'pinning from the sheet and the list: the card stays, the pin moves, a second click unpins', async () => {
      const page = await open('resistors');
      const r1 = await hover(page, 'R1');
      await page.mouse.click(r1.x, r1.y);
      await settled(page);
      const pinned = await viewState(page);
      assert.equal(pinned.card.pinned, true);
      assert.deepEqual(pinned.highlighted, ['R1']);
      assert.equal(
          await page.evaluate(() => getComputedStyle(document.getElementById('card')).pointerEvents), 'auto');

      // While pinned, hovering changes nothing.
      await hover(page, 'R10');
      const still = await viewState(page);
      assert.deepEqual([still.highlighted, still.card.text, still.card.left, still.card.top], [
        ['R1'],
        pinned.card.text,
        pinned.card.left,
        pinned.card.top,
      ]);

      // A click on another hotspot moves the pin; the card keeps its place.
      const r10 = await hotspotCentre(page, 'R10');
      await page.mouse.click(r10.x, r10.y);
      await settled(page);
      const moved = await viewState(page);
      assert.deepEqual([moved.highlighted, moved.selectedRows, moved.card.pinned], [['R10'], ['R10'], true]);
      assert.match(moved.card.text, /^R10/);
      assert.deepEqual([moved.card.left, moved.card.top], [pinned.card.left, pinned.card.top]);

      // The pinned component again: unpinned, cleared, hidden.
      await page.mouse.click(r10.x, r10.y);
      const unpinned = await viewState(page);
      assert.deepEqual(
          [unpinned.card.visible, unpinned.card.pinned, unpinned.highlightedCount], [false, false, 0]);

      // Pin, then click an empty place of the sheet.
      await page.mouse.click(r1.x, r1.y);
      const off = await emptyPoint(page);
      await page.mouse.click(off.x, off.y);
      assert.equal((await viewState(page)).card.visible, false);

      // List rows: hover highlights without a card; a click pins; hovering
      // another row while pinned changes nothing; a second click unpins.
      const row = (ref) => page.locator(`#complist .crow[data-ref="${ref}"]`);
      await row('R2').hover();
      const rowHover = await viewState(page);
      assert.deepEqual(
          [rowHover.highlighted, rowHover.selectedRows, rowHover.card.visible], [['R2'], ['R2'], false]);
      await row('R3').hover();
      assert.deepEqual((await viewState(page)).highlighted, ['R3']);
      await row('R2').click();
      const rowPinned = await viewState(page);
      assert.deepEqual(
          [rowPinned.highlighted, rowPinned.card.pinned, rowPinned.card.brief], [['R2'], true, false]);
      assert.ok(
          rowPinned.card.left >= 4 && rowPinned.card.left + rowPinned.card.width <= DESKTOP.width - 4 + 0.5);
      assert.ok(
          rowPinned.card.top >= 4 && rowPinned.card.top + rowPinned.card.height <= DESKTOP.height - 4 + 0.5);
      await row('R10').hover();
      assert.deepEqual((await viewState(page)).highlighted, ['R2']);
      await row('R2').click();
      const rowUnpinned = await viewState(page);
      assert.deepEqual([rowUnpinned.card.visible, rowUnpinned.card.pinned], [false, false]);
      // The pointer still rests on the R2 row; leaving it clears.
      await page.mouse.move(off.x, off.y);
      assert.equal((await viewState(page)).highlightedCount, 0);
      assert.deepEqual(page.errors, []);
      await page.close();
    });

test('on a narrow window the brief hover card becomes a bottom sheet when pinned', async () => {
  const page = await open('resistors', NARROW);
  const p = await panHotspotTo(page, 'R1', {x: NARROW.width - 12, y: 200});
  await page.mouse.move(p.x, p.y);
  const brief = await viewState(page);
  assert.deepEqual([brief.card.brief, brief.highlighted], [true, ['R1']]);
  await page.mouse.down();
  await page.mouse.up();
  await settled(page);
  const s = await viewState(page);
  assert.deepEqual([s.card.pinned, s.card.brief], [true, false]);
  near(s.card.left, 0, 0.5, 'left');
  near(s.card.width, NARROW.width, 0.5, 'width');
  near(s.card.top + s.card.height, NARROW.height, 0.5, 'bottom');
  assert.ok(s.card.height <= NARROW.height * 0.4 + 0.5, 'at most 40% of the height');
  await page.close();
});

test('the list is sorted naturally without reordering the meta list, with its count', async () => {
  const cases = [
    {
      page: 'resistors',
      rows: ['R1 10k', 'R2 ', 'R3 ', 'R5 1k', 'R5 1k', 'R10 4k7'],
      meta: ['R2', 'R10', 'R1', 'R3', 'R5', 'R5'],
      stat: '6 parts',
    },
    {page: 'empty', rows: [], empty: 'no components', meta: [], stat: '0 parts'},
  ];
  for (const c of cases) {
    const page = await open(c.page);
    const got = await page.evaluate(
        () => ({
          rows: [...document.querySelectorAll('#complist .crow')].map((r) => r.textContent),
          list: document.getElementById('complist').textContent,
          muted: !!document.querySelector('#complist > .muted'),
          meta: window.__SCH__.meta.components.map((m) => m.reference),
          stat: document.getElementById('stat').textContent,
          sheet: !!document.querySelector('#svgbox svg .quor-sheet'),
        }));
    assert.deepEqual(got.rows, c.rows, c.page);
    assert.deepEqual(got.meta, c.meta, c.page);
    assert.equal(got.stat, c.stat, c.page);
    assert.equal(got.sheet, true, c.page);
    if (c.empty) assert.deepEqual([got.list, got.muted], [c.empty, true]);
    await page.close();
  }
});

test('wheel zoom keeps the drawing point under the pointer and stops at 8x and 1/200', async () => {
  // The fixture is taller than the window's shape, so the sheet is
  // letterboxed and the pointer's point is not the box's linear share.
  const page = await open('resistors');
  const vb0 = await viewBox(page);
  const p = await emptyPoint(page);
  await page.mouse.move(p.x, p.y);
  const anchor = await drawingPointAt(page, p);
  const cases = [
    {deltaY: -100, steps: 1, width: vb0[2] * 0.893}, {deltaY: 100, steps: 1, width: vb0[2] * 0.893 * 1.12},
    {deltaY: 100, steps: 25, width: vb0[2] * 8},     // zoom out stops at 8x
    {deltaY: -100, steps: 70, width: vb0[2] / 200},  // zoom in stops at 1/200
  ];
  for (const c of cases) {
    for (let i = 0; i < c.steps; i++) await page.mouse.wheel(0, c.deltaY);
    const vb = await viewBox(page);
    const what = `${c.steps} steps of ${c.deltaY}`;
    near(vb[2], c.width, 1e-9 * vb0[2], 'width after ' + what);
    near(vb[3] / vb[2], vb0[3] / vb0[2], 1e-9, 'aspect after ' + what);
    const shown = await screenPointOf(page, anchor);
    near(shown.x, p.x, 0.5, 'anchor x after ' + what);
    near(shown.y, p.y, 0.5, 'anchor y after ' + what);
  }
  // The page itself never scrolls.
  assert.deepEqual(await page.evaluate(() => [scrollX, scrollY]), [0, 0]);
  await page.close();
});

test('dragging keeps the grabbed point under the pointer, Fit restores the first view box', async () => {
  const page = await open('resistors');
  const vb0 = await viewBox(page);
  const start = await emptyPoint(page);
  const grabbed = await drawingPointAt(page, start);
  await page.mouse.move(start.x, start.y);
  await page.mouse.down();
  for (const m of [{dx: 120, dy: -40}, {dx: -30, dy: 75}, ]) {
    const to = {x: start.x + m.dx, y: start.y + m.dy};
    await page.mouse.move(to.x, to.y);
    const shown = await screenPointOf(page, grabbed);
    near(shown.x, to.x, 0.5, 'grabbed x');
    near(shown.y, to.y, 0.5, 'grabbed y');
    assert.deepEqual((await viewBox(page)).slice(2), vb0.slice(2));
  }
  await page.mouse.up();
  const released = await viewBox(page);
  await page.mouse.move(start.x + 300, start.y + 200);
  assert.deepEqual(await viewBox(page), released, 'moves after the release do not pan');

  await page.mouse.wheel(0, -300);
  await page.click('#fitbtn');
  assert.deepEqual(await viewBox(page), vb0);
  await page.close();
});

test('a reference holding a closing script tag stays text, in a page with two inline scripts', async () => {
  const html = await readFile(pages.scriptTag, 'utf8');
  const page = await open('scriptTag');
  const got =
      await page.evaluate(() => ({
                            scripts: [...document.scripts].map((s) => (s.src ? 'src' : 'inline')),
                            row: document.querySelector('#complist .crow')?.textContent,
                            rowRef: document.querySelector('#complist .crow')?.getAttribute('data-ref'),
                            hotspot: document.querySelector('.quor-comp')?.getAttribute('data-ref'),
                          }));
  const ref = 'Q</script><script>alert(1)</script>';
  assert.deepEqual(got, {
    scripts: ['inline', 'inline'],
    row: ref + ' v<!-- x -->',
    rowRef: ref,
    hotspot: ref,
  });
  assert.equal(html.split('</script>').length - 1, 2, 'two closing script tags in the file');

  await hover(page, ref);
  const card = await page.evaluate(
      () => ({
        ref: document.querySelector('#card .ci-ref').textContent,
        val: document.querySelector('#card .ci-val').textContent,
        desc: document.querySelector('#card .ci-desc').textContent,
        elements: document.querySelectorAll('#card script, #complist script, #card b, #complist b').length,
      }));
  assert.deepEqual(card, {
    ref,
    val: 'v<!-- x -->',
    desc: '</script><script>alert(2)</script> & \'single\'',
    elements: 1,  // the bold reference of the list row
  });
  const s = await viewState(page);
  assert.deepEqual([s.highlighted, s.selectedRows], [[ref], [ref]]);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a page carrying its drawing gzip-compressed in base64 (svgz) shows the same sheet; a damaged one keeps the list',
     async () => {
       const plain = await open('resistors');
       const drawing = await plain.evaluate(() => window.__SCH__.svg);
       const shown = () => ({
         elements: document.querySelectorAll('#svgbox svg *').length,
         hotspots: [...document.querySelectorAll('.quor-comp')].map((e) => e.getAttribute('data-ref')),
         rows: document.querySelectorAll('#complist .crow').length,
         message: document.querySelector('#svgbox .empty')?.textContent ?? null,
       });
       const want = await plain.evaluate(shown);
       await plain.close();
       assert.ok(want.elements > 10 && want.hotspots.length > 0, JSON.stringify(want));
       const html = await readFile(pages.resistors, 'utf8');
       const head = '<script>window.__SCH__={svg:';
       assert.ok(html.includes(head));
       // The same page with the drawing moved to svgz (the plain text kept
       // under another name, which the viewer does not read).
       const cases = [
         {name: 'svgz', svgz: gzipSync(Buffer.from(drawing)).toString('base64'), drawn: true},
         {name: 'svgz-not-base64', svgz: '*not base64*', drawn: false},
         {name: 'svgz-not-gzip', svgz: Buffer.from(drawing.slice(0, 300)).toString('base64'), drawn: false},
       ];
       for (const c of cases) {
         pages[c.name] = path.join(suite.dir, c.name + '.html');
         await writeFile(pages[c.name], html.replace(head, `<script>window.__SCH__={svgz:"${c.svgz}",unread:`));
         const page = await suite.browser.context.newPage();
         const errors = [];
         page.on('pageerror', (e) => errors.push(e));
         await page.goto(pathToFileURL(pages[c.name]).href);
         await page.waitForFunction(() => window.__EMBED__ === true && !document.querySelector('#svgbox[aria-busy]') &&
                                    document.querySelectorAll('#complist .crow').length > 0);
         const got = await page.evaluate(shown);
         if (c.drawn) {
           assert.deepEqual(got, want, c.name);
           await hover(page, want.hotspots[0]);
           assert.deepEqual((await viewState(page)).highlighted, [want.hotspots[0]], c.name);
         } else {
           assert.deepEqual(got, {elements: 0, hotspots: [], rows: want.rows, message: 'the drawing could not be opened'},
                            c.name);
         }
         assert.deepEqual(errors, [], c.name);
         await page.close();
       }
     });

test(
    'the embedded page opened from the file system with the network off shows the sheet and list',
    async () => {
      await suite.browser.context.setOffline(true);
      try {
        const page = await open('pic');
        const got = await page.evaluate(() => ({
                                          rows: document.querySelectorAll('#complist .crow').length,
                                          hotspots: document.querySelectorAll('.quor-comp').length,
                                          stat: document.getElementById('stat').textContent,
                                        }));
        // U2's four units share a row; 46 power symbols and flags are not counted.
        assert.deepEqual(got, {rows: 102, hotspots: 105, stat: '56 parts'});
        await hover(page, 'U4');
        assert.deepEqual((await viewState(page)).highlighted, ['U4']);
        assert.deepEqual(page.errors, []);
        await page.close();
      } finally {
        await suite.browser.context.setOffline(false);
      }
    });

test('screenshots of a hovered and a pinned demo sheet', async () => {
  const shots = path.join(BUILD_DIR, 'screenshots');
  await mkdir(shots, {recursive: true});
  for (const [name, viewport] of [['desktop', DESKTOP], ['narrow', NARROW], ]) {
    const page = await open('pic', viewport);
    const u = await hover(page, 'U4');
    await settled(page);
    await page.screenshot({path: path.join(shots, `pic-${name}-hover.png`)});
    const clip = {x: Math.max(0, u.x - 200), y: Math.max(0, u.y - 150), width: 400, height: 300};
    await page.screenshot({path: path.join(shots, `pic-${name}-hover-detail.png`), clip});
    await page.mouse.click(u.x, u.y);
    await settled(page);
    await page.screenshot({path: path.join(shots, `pic-${name}-pinned.png`)});
    const s = await viewState(page);
    assert.equal(s.card.pinned, true);
    // The pinned card stays inside the window (on a narrow one, as a sheet
    // along the bottom edge).
    const margin = viewport === NARROW ? 0 : 4;
    assert.ok(s.card.left >= margin && s.card.left + s.card.width <= viewport.width - margin + 0.5);
    assert.ok(s.card.top >= margin && s.card.top + s.card.height <= viewport.height - margin + 0.5);
    await page.close();
  }
});

// How the viewer draws a sheet: the drawing prepared for the screen looks
// like the composed SVG, the highlight is a layer of its own with a halo of
// fixed screen width around exactly the lit symbol's strokes, and pan and
// zoom show at once and settle on the view box. Real KiCad demo sheets
// through kicad-cli; screenshots of highlighted symbols at the fitted zoom go
// to $QUOR_BUILD_DIR/screenshots/.
import assert from 'node:assert/strict';
import {mkdir} from 'node:fs/promises';
import path from 'node:path';
import {test} from 'node:test';
import {pathToFileURL} from 'node:url';

import {BUILD_DIR, crefCounts, DEMOS, DESKTOP, embedPage, hotspotCentre, pagesSuite, renderSheet, viewState} from './support.mjs';

const SHEETS = {
  ecc83: {file: path.join(DEMOS, 'ecc83', 'ecc83-pp.kicad_sch'), ref: 'U1'},
  tinytapeout: {file: path.join(DEMOS, 'tiny_tapeout', 'tinytapeout-demo.kicad_sch'), ref: 'J4'},
};

const pages = {};
const composed = {};

const suite = pagesSuite(async (service, dir) => {
  for (const [name, s] of Object.entries(SHEETS)) {
    pages[name] = await embedPage(service, s.file, path.join(dir, name + '.html'));
    composed[name] = await renderSheet(service, s.file, dir);
  }
});

async function open(name) {
  const page = await suite.browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.setViewportSize(DESKTOP);
  await page.goto(pathToFileURL(pages[name]).href);
  await page.waitForFunction(() => document.querySelector('#svgbox svg') && window.__EMBED__ === true &&
                             !document.querySelector('#svgbox[aria-busy]'));
  page.errors = errors;
  return page;
}

const settled = (page) => page.waitForFunction(() => !document.querySelector('#svgbox svg').style.transform);

test('the page\'s drawing looks like the composed SVG in far fewer elements', async () => {
  for (const name of Object.keys(SHEETS)) {
    const page = await open(name);
    // Both drawings rasterised by the browser at the same size, compared
    // block by block (the browser does not decode the largest sheet as an
    // image; its strokes are compared by the unit tests).
    const got = name === 'tinytapeout' ? null : await page.evaluate(async ([a, b]) => {
      const raster = async (svgText) => {
        const url = URL.createObjectURL(new Blob([svgText], {type: 'image/svg+xml'}));
        const img = new Image();
        img.src = url;
        await img.decode();
        const c = document.createElement('canvas');
        c.width = 2000;
        c.height = Math.round((2000 * img.naturalHeight) / img.naturalWidth) || 1400;
        const g = c.getContext('2d');
        g.drawImage(img, 0, 0, c.width, c.height);
        URL.revokeObjectURL(url);
        return g.getImageData(0, 0, c.width, c.height).data;
      };
      const sized = (s) => s.replace('<svg ', '<svg width="2000" ');
      const [x, y] = [await raster(sized(a)), await raster(sized(b))];
      // Ink (darkness) per block of 8 by 8 pixels: strokes merged into one
      // path differ from separate ones only in the anti-aliasing of their
      // joints, a missing or moved stroke changes its block's ink.
      const W = 2000;
      const H = x.length / 4 / W;
      const ink = (px) => {
        const out = new Float64Array(Math.ceil(W / 8) * Math.ceil(H / 8));
        for (let i = 0; i < px.length; i += 4) {
          const p = i / 4;
          out[Math.floor(p / W / 8) * Math.ceil(W / 8) + Math.floor((p % W) / 8)] +=
              765 - px[i] - px[i + 1] - px[i + 2];
        }
        return out;
      };
      const [ia, ib] = [ink(x), ink(y)];
      let differ = 0;
      let inked = 0;
      for (let i = 0; i < ia.length; i++) {
        const m = Math.max(ia[i], ib[i]);
        if (m < 2000) continue;
        inked++;
        if (Math.abs(ia[i] - ib[i]) > 0.25 * m) differ++;
      }
      return {differ, inked};
    }, [composed[name].svg, await page.evaluate(() => window.__SCH__.svg)]);
    const count = (s) => (s.match(/<(path|rect|circle|text|g)\b/g) || []).length;
    const before = count(composed[name].svg);
    const now = count(await page.evaluate(() => window.__SCH__.svg));
    console.log(`${name}: ${before} elements composed, ${now} on the page` +
                (got ? `; ${got.differ} of ${got.inked} inked blocks differ` : ''));
    if (got) {
      assert.ok(got.inked > 1000, 'the drawing has ink');
      // Small text, where joints are much of the ink, may differ in a few
      // blocks; the strokes themselves are checked exactly by the unit tests.
      assert.ok(got.differ <= got.inked / 1000, `${got.differ} blocks differ`);
    }
    assert.ok(now < before / 3, `${now} elements on the page`);
    // Every owner keeps its elements in the page's drawing.
    const owners = new Set(Object.keys(await crefCounts(page)));
    const want = new Set([...composed[name].svg.matchAll(/data-cref="([^"]*)"/g)].map((m) => m[1]));
    assert.equal(owners.size, want.size);
    await page.close();
  }
});

test('the highlight is a layer above the sheet: a fixed-width halo around exactly the lit strokes', async () => {
  const shots = path.join(BUILD_DIR, 'screenshots');
  await mkdir(shots, {recursive: true});
  for (const [name, s] of Object.entries(SHEETS)) {
    const page = await open(name);
    const counts = await crefCounts(page);
    const c = await hotspotCentre(page, s.ref);
    await page.mouse.move(c.x, c.y);
    const st = await viewState(page);
    assert.deepEqual([st.highlighted, st.highlightedCount], [[s.ref], counts[s.ref]]);
    // The layer holds one halo copy and one plain copy of each lit element,
    // and nothing in it is a drawing element or hit target of the sheet.
    const layer = await page.evaluate(() => {
      const hl = document.querySelector('#svgbox svg.quor-hl');
      const shapes = (sel) => hl.querySelectorAll(sel + ' :is(path, rect, circle, polyline, polygon, line)').length;
      return {
        halo: shapes('.quor-halo'),
        all: shapes(''),
        tagged: hl.querySelectorAll('[data-cref], .symhl, .quor-comp').length,
        events: getComputedStyle(hl).pointerEvents,
        after: hl.previousElementSibling === document.querySelector('#svgbox svg'),
      };
    });
    assert.deepEqual(layer, {
      halo: counts[s.ref],
      all: 2 * counts[s.ref],
      tagged: 0,
      events: 'none',
      after: true,
    });
    await page.screenshot({path: path.join(shots, `${name}-fit-highlight.png`)});

    // The halo's width beyond the stroke is the same on screen at the fitted
    // zoom and zoomed in.
    const haloPx = () => page.evaluate(() => {
      const svg = document.querySelector('#svgbox svg');
      const k = svg.getScreenCTM().a;
      const h = document.querySelector('.quor-halo :is(path, rect, circle)');
      const original = parseFloat(getComputedStyle(document.querySelector('.symhl')).strokeWidth);
      return (parseFloat(getComputedStyle(h).strokeWidth) - original) * k;
    });
    const atFit = await haloPx();
    for (let i = 0; i < 12; i++) await page.mouse.wheel(0, -100);
    await settled(page);
    const zoomed = await haloPx();
    assert.ok(atFit > 5 && atFit < 10, `halo ${atFit} px at the fitted zoom`);
    assert.ok(Math.abs(zoomed - atFit) < 0.01, `halo ${zoomed} px zoomed in, ${atFit} px fitted`);

    // Moving off clears the layer.
    await page.mouse.move(3, DESKTOP.height - 3);
    assert.equal(await page.evaluate(() => document.querySelector('#svgbox svg.quor-hl').childElementCount), 0);
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

test('a wheel step shows at once as a moved layer and settles on the view box', async () => {
  const page = await open('ecc83');
  const vb0 = await page.evaluate(() => document.querySelector('#svgbox svg').getAttribute('viewBox'));
  const p = {x: 500, y: 400};
  await page.mouse.move(p.x, p.y);
  const anchor = await page.evaluate(({x, y}) => {
    const svg = document.querySelector('#svgbox svg');
    const pt = new DOMPoint(x, y).matrixTransform(svg.getScreenCTM().inverse());
    return [pt.x, pt.y];
  }, p);
  // One wheel step, and what is shown right after its handler.
  const during = await page.evaluate(({x, y}) => {
    const svg = document.querySelector('#svgbox svg');
    svg.dispatchEvent(new WheelEvent('wheel', {deltaY: -100, clientX: x, clientY: y, bubbles: true, cancelable: true}));
    return {
      vb: svg.getAttribute('viewBox'),
      sheet: svg.style.transform,
      layer: document.querySelector('#svgbox svg.quor-hl').style.transform,
    };
  }, p);
  assert.equal(during.vb, vb0, 'the view box is written when the gesture settles');
  assert.match(during.sheet, /scale\(1\.1198/);
  assert.equal(during.layer, during.sheet);
  await settled(page);
  const shown = await page.evaluate(([x, y]) => {
    const svg = document.querySelector('#svgbox svg');
    const q = new DOMPoint(x, y).matrixTransform(svg.getScreenCTM());
    return {x: q.x, y: q.y, w: Number(svg.getAttribute('viewBox').split(' ')[2])};
  }, anchor);
  assert.ok(Math.abs(shown.x - p.x) < 0.5 && Math.abs(shown.y - p.y) < 0.5, JSON.stringify(shown));
  assert.ok(Math.abs(shown.w - Number(vb0.split(' ')[2]) * 0.893) < 1e-6);
  await page.close();
});

test('a large sheet is built in pieces: busy meanwhile, a highlight asked for early gets every piece', async () => {
  const page = await open('tinytapeout');
  const early = await page.evaluate(() => {
    window.QuorSch.mount(window.__SCH__.svg, window.__SCH__.meta);
    window.QuorSch.compHl('J4');
    return {
      busy: document.getElementById('svgbox').getAttribute('aria-busy'),
      hotspots: document.querySelectorAll('.quor-comp').length,
      rows: document.querySelectorAll('#complist .crow').length,
    };
  });
  // J4's three units and U4's five share a row each.
  assert.deepEqual(early, {busy: 'true', hotspots: 250, rows: 244});
  await page.waitForFunction(() => !document.querySelector('#svgbox[aria-busy]'));
  const counts = await crefCounts(page);
  const inPage = await page.evaluate(() => (window.__SCH__.svg.match(/data-cref=/g) || []).length);
  assert.equal(Object.values(counts).reduce((a, b) => a + b, 0), inPage);
  const s = await viewState(page);
  assert.deepEqual([s.highlighted, s.highlightedCount], [['J4'], counts.J4]);
  assert.equal(await page.evaluate(() => document.querySelectorAll('.quor-halo :is(path, rect, circle)').length),
               counts.J4);
  assert.deepEqual(page.errors, []);
  await page.close();
});

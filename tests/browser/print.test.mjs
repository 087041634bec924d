// Printing and saving the drawing, through Chromium's own PDF output: the
// open sheet alone on one page in its paper's orientation, every sheet of a
// design with "Print all", no panels; "Download SVG" saves the open sheet.
// Pages are written by the real `embed`. With QUOR_SHOTS set, the PDF of a
// design goes there as print-all.pdf.
import assert from 'node:assert/strict';
import {readFile, writeFile} from 'node:fs/promises';
import path from 'node:path';
import {test} from 'node:test';
import {pathToFileURL} from 'node:url';

import {DEMOS, embedDesign, embedPage, pagesSuite} from './support.mjs';

const pages = {};

const suite = pagesSuite(async (service, dir) => {
  pages.pic = pathToFileURL(await embedPage(service, path.join(DEMOS, 'pic_programmer', 'pic_programmer.kicad_sch'),
                                            path.join(dir, 'pic.html'))).href;
  pages.complex = pathToFileURL(await embedDesign(
      service, path.join(DEMOS, 'complex_hierarchy', 'complex_hierarchy.kicad_sch'), path.join(dir, 'complex.html'))).href;
}, {offline: true});

async function open(url) {
  const page = await suite.browser.context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  await page.goto(url);
  await page.waitForFunction(() => document.querySelector('#svgbox svg .quor-overlay') &&
                             !document.querySelector('#svgbox[aria-busy]'));
  return page;
}

// The pages of a PDF as Chromium writes it: each page's size in points.
function pdfPages(pdf) {
  const text = pdf.toString('latin1');
  const out = [];
  for (const m of text.matchAll(/\/Type\s*\/Page\b(?!s)[\s\S]*?\/MediaBox\s*\[\s*([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s*\]/g)) {
    out.push({width: Number(m[3]) - Number(m[1]), height: Number(m[4]) - Number(m[2])});
  }
  return out;
}

// What print media shows of the page: the panels that are not hidden and
// the printed sheets with their view boxes.
function printed(page) {
  return page.evaluate(() => {
    const panels = ['side', 'stat', 'card', 'toolbar', 'crumbs', 'svgbox', 'banner']
                       .filter((id) => {
                         const el = document.getElementById(id);
                         return el && getComputedStyle(el).display !== 'none';
                       });
    const sheets = [...document.querySelectorAll('#printbox .printpage')].map((p) => ({
      cls: p.className,
      viewBox: p.querySelector('svg').getAttribute('viewBox'),
      hotspots: p.querySelectorAll('.quor-comp').length,
    }));
    return {panels, sheets};
  });
}

test('printing a sheet gives the whole sheet alone on one landscape page', async () => {
  const page = await open(pages.pic);
  // Zoomed and panned first: the print still shows the whole sheet.
  for (let i = 0; i < 4; i++) await page.keyboard.press('+');
  await page.keyboard.press('ArrowLeft');
  await page.emulateMedia({media: 'print'});
  await page.waitForSelector('#printbox .printpage');
  const got = await printed(page);
  const extent = await page.evaluate(() => {
    const bg = document.querySelector('#svgbox .quor-sheet-bg');
    return ['x', 'y', 'width', 'height'].map((a) => Number(bg.getAttribute(a)));
  });
  assert.deepEqual(got.panels, []);
  assert.equal(got.sheets.length, 1);
  assert.deepEqual(got.sheets[0].viewBox.split(' ').map(Number), extent);
  assert.equal(got.sheets[0].cls, 'printpage land');
  assert.equal(got.sheets[0].hotspots, 0);
  const sizes = pdfPages(await page.pdf({preferCSSPageSize: true}));
  assert.equal(sizes.length, 1, JSON.stringify(sizes));
  assert.ok(sizes[0].width > sizes[0].height, JSON.stringify(sizes));
  // Back on screen, the print copy is gone.
  await page.emulateMedia({media: 'screen'});
  await page.waitForFunction(() => !document.querySelector('#printbox .printpage'));
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('Print all prints every sheet of a design, one page each', async () => {
  const page = await open(pages.complex);
  assert.equal(await page.locator('#printallbtn').isVisible(), true);
  // The print dialog cannot open headless: the page's print call is noted
  // instead, and the PDF is Chromium's print output of the prepared page.
  await page.evaluate(() => {
    window.printed = 0;
    window.print = () => window.printed++;
  });
  await page.locator('#printallbtn').click();
  await page.waitForFunction(() => window.printed === 1);
  const count = await page.evaluate(() => window.__SCH__.sheets.length);
  await page.emulateMedia({media: 'print'});
  const got = await printed(page);
  assert.deepEqual(got.panels, []);
  assert.equal(got.sheets.length, count);
  // Each sheet whole, frame and title block included: the root's page shows
  // what its mounted drawing spans.
  const extent = await page.evaluate(() => ['x', 'y', 'width', 'height'].map(
                                         (a) => document.querySelector('#svgbox .quor-sheet-bg').getAttribute(a)).join(' '));
  assert.equal(got.sheets[0].viewBox, extent);
  const pdf = await page.pdf({preferCSSPageSize: true});
  if (process.env.QUOR_SHOTS) await writeFile(path.join(process.env.QUOR_SHOTS, 'print-all.pdf'), pdf);
  const sizes = pdfPages(pdf);
  assert.equal(sizes.length, count, JSON.stringify(sizes));
  assert.ok(sizes.every((s) => s.width > s.height), JSON.stringify(sizes));
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('Download SVG saves the open sheet whole, without the viewer\'s layers', async () => {
  const page = await open(pages.complex);
  await page.locator('#sheettree .srow[data-sheet="1"]').click();
  await page.waitForSelector('#svgbox[data-sheet="1"]:not([aria-busy])');
  for (let i = 0; i < 3; i++) await page.keyboard.press('+');
  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#svgbtn').click()]);
  const file = await download.path();
  const text = await readFile(file, 'utf8');
  const want = await page.evaluate(() => ({
    crefs: document.querySelectorAll('#svgbox svg .quor-sheet [data-cref]').length,
    bg: ['x', 'y', 'width', 'height'].map((a) => document.querySelector('#svgbox .quor-sheet-bg').getAttribute(a)).join(' '),
  }));
  assert.match(download.suggestedFilename(), /^complex_hierarchy-.+\.svg$/);
  const doc = await page.evaluate((t) => {
    const svg = new DOMParser().parseFromString(t, 'image/svg+xml').documentElement;
    return {
      name: svg.nodeName,
      viewBox: svg.getAttribute('viewBox'),
      crefs: svg.querySelectorAll('.quor-sheet [data-cref]').length,
      overlay: svg.querySelectorAll('.quor-overlay, .quor-comp').length,
    };
  }, text);
  assert.deepEqual(doc, {name: 'svg', viewBox: want.bg, crefs: want.crefs, overlay: 0});
  assert.ok(want.crefs > 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});

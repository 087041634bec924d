// The review page of `diff --out`: two revisions of the complex_hierarchy
// demo (the new one edited by hand: a value changed, a part added, a part
// removed from the sheet used twice, a label renamed), the marks on the
// drawing, the change list, the Old / New / Both views and the badges in
// the sheet tree. The page is written by the real program. A screenshot of
// the marks goes to $QUOR_BUILD_DIR/screenshots/review.png.
import assert from 'node:assert/strict';
import {cp, mkdir, readFile, writeFile} from 'node:fs/promises';
import path from 'node:path';
import {test} from 'node:test';
import {pathToFileURL} from 'node:url';

import {BUILD_DIR, DEMOS, diffPage, pagesSuite} from './support.mjs';

const pages = {};
const ROOT_FILE = 'complex_hierarchy.kicad_sch';

// The top-level symbol block whose Reference is `ref`: [begin, end).
function block(text, ref) {
  const at = text.indexOf('(property "Reference" "' + ref + '"');
  assert.ok(at > 0, ref);
  return [text.lastIndexOf('\n\t(symbol\n', at) + 1, text.indexOf('\n\t)\n', at) + 4];
}

const suite = pagesSuite(async (service, dir) => {
  const oldDir = path.join(dir, 'old');
  const newDir = path.join(dir, 'new');
  for (const d of [oldDir, newDir]) await cp(path.join(DEMOS, 'complex_hierarchy'), d, {recursive: true});
  let root = await readFile(path.join(newDir, ROOT_FILE), 'utf8');
  let [b, e] = block(root, 'D101');
  root = root.slice(0, b) + root.slice(b, e).replace('"1N4007"', '"1N4148"') + root.slice(e);
  [b, e] = block(root, 'P102');
  const added = root.slice(b, e).replace('(at 41.91 66.04 0)', '(at 30.48 180.34 0)')
                    .replace('00000000-0000-0000-0000-00004ad71b06', '11111111-2222-3333-4444-555555555555')
                    .replaceAll('"P102"', '"P103"');
  root = root.slice(0, e) + added + root.slice(e);
  root = root.replace('(label "12Vext"', '(label "12Vin"');
  await writeFile(path.join(newDir, ROOT_FILE), root);
  let ampli = await readFile(path.join(newDir, 'ampli_ht.kicad_sch'), 'utf8');
  [b, e] = block(ampli, 'R203');
  ampli = ampli.slice(0, b) + ampli.slice(e);
  await writeFile(path.join(newDir, 'ampli_ht.kicad_sch'), ampli);
  pages.review = pathToFileURL(await diffPage(service, path.join(oldDir, ROOT_FILE), path.join(newDir, ROOT_FILE),
                                              path.join(dir, 'review.html'))).href;
}, {offline: true});

async function open(url) {
  const page = await suite.browser.context.newPage();
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(err.message));
  await page.goto(url);
  await shown(page, 0);
  return page;
}

async function shown(page, sheet) {
  await page.waitForSelector(`#svgbox[data-sheet="${sheet}"]:not([aria-busy]) svg .quor-diff`, {timeout: 30000});
}

// The index of the sheet named `name` in the tree.
function sheetIndex(page, name) {
  return page.evaluate((n) => {
    for (const row of document.querySelectorAll('#sheettree .srow')) {
      if (row.firstChild.textContent.trim() === n) return Number(row.getAttribute('data-sheet'));
    }
    return -1;
  }, name);
}

function marks(page) {
  return page.evaluate(() => [...document.querySelectorAll('#svgbox svg .quor-diff > rect')]
                                  .map((r) => r.getAttribute('class') + ':' + r.getAttribute('data-ref')).sort());
}

test('changes are marked on the drawing: added green, changed amber, removed drawn from the old drawing, nets lit',
     async () => {
       const page = await open(pages.review);
       assert.deepEqual(await marks(page), ['dm-added:P103', 'dm-changed:D101']);
       await page.waitForSelector('#svgbox svg .quor-diff .dm-net[data-net="/12Vin"]', {state: 'attached'});
       const colours = await page.evaluate(() => {
         const stroke = (sel) => getComputedStyle(document.querySelector(sel)).stroke;
         return [stroke('.quor-diff .dm-added'), stroke('.quor-diff .dm-changed')];
       });
       assert.deepEqual(colours, ['rgb(63, 185, 80)', 'rgb(227, 179, 65)']);
       const shots = path.join(BUILD_DIR, 'screenshots');
       await mkdir(shots, {recursive: true});
       await page.screenshot({path: path.join(shots, 'review.png')});
       const vertical = await sheetIndex(page, 'ampli_ht_vertical');
       assert.ok(vertical > 0);
       await page.evaluate((i) => window.QuorSch.openSheet(i), vertical);
       await shown(page, vertical);
       assert.deepEqual(await marks(page), ['dm-removed:R203']);
       // The removed resistor is drawn from the old drawing, in red.
       await page.waitForSelector('#svgbox svg .quor-diff .dm-ghost[data-ref="R203"] [data-cref="R203"]',
                                  {state: 'attached'});
       const ghost = await page.evaluate(() => {
         const el = document.querySelector('.dm-ghost[data-ref="R203"] path, .dm-ghost[data-ref="R203"] [data-cref]');
         return getComputedStyle(el).stroke;
       });
       assert.equal(ghost, 'rgb(248, 81, 73)');
       // The new drawing itself has no R203.
       assert.equal(await page.evaluate(() => document.querySelectorAll('.quor-sheet [data-cref="R203"]').length), 0);
       assert.deepEqual(page.errors, []);
       await page.close();
     });

test('the change list is grouped by sheet and each entry brings its part or net into view', async () => {
  const page = await open(pages.review);
  const list = await page.evaluate(() => [...document.querySelectorAll('#difflist > *')].map((e) => e.textContent));
  const resistor = '22K Resistor_THT:R_Axial_DIN0204_L3.6mm_D1.6mm_P7.62mm_Horizontal';
  assert.deepEqual(list, [
    'complex_hierarchy',
    'addedP103 CONN_2 TerminalBlock_Altech:Altech_AK300_1x02_P5.00mm_45-Degree',
    'changedD101 Value 1N4007 \u2192 1N4148',
    'ampli_ht_vertical',
    'removedR203 ' + resistor,
    'ampli_ht_horizontal',
    'removedR303 ' + resistor,
    'Nets',
    'addednet /12Vin',
    'addednet unconnected-(P103-P1-Pad1)',
    'addednet unconnected-(P103-PM-Pad2)',
    'removednet /12Vext',
    'changednet Net-(C201-Pad2) \u2212R203.2',
    'changednet Net-(C301-Pad2) \u2212R303.2',
    'changednet Net-(U201B-+) \u2212R203.1',
    'changednet Net-(U301B-+) \u2212R303.1',
  ]);
  // A removed part on another sheet: the sheet opens.
  const horizontal = await sheetIndex(page, 'ampli_ht_horizontal');
  await page.click('#difflist .drow:has-text("R303")');
  await shown(page, horizontal);
  // A changed part: its sheet opens and it is pinned.
  await page.click('#difflist .drow:has-text("D101")');
  await shown(page, 0);
  await page.waitForFunction(() => decodeURIComponent(location.hash).includes('D101'));
  // A net: it is lit.
  await page.click('#difflist .drow[data-net="/12Vin"]');
  await page.waitForSelector('#svgbox .quor-net-hl[data-net="/12Vin"]', {state: 'attached'});
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('views New, Old and Both, and badges in the sheet tree', async () => {
  const page = await open(pages.review);
  const badges = await page.evaluate(() => [...document.querySelectorAll('#sheettree .srow')].map((r) => {
    const b = r.querySelector('.diffbadge');
    return r.firstChild.textContent.trim() + '=' + (b ? b.getAttribute('data-state') + ':' + b.textContent : '');
  }));
  assert.deepEqual(badges, ['complex_hierarchy=changed:2', 'ampli_ht_vertical=changed:1', 'ampli_ht_horizontal=changed:1']);
  // The old drawing is read only when a view shows it.
  assert.equal(await page.evaluate(() => document.querySelectorAll('#svgbox svg .quor-diff-old').length), 0);
  const look = () => page.evaluate(() => ({
    view: document.getElementById('svgbox').getAttribute('data-view'),
    pressed: document.querySelector('#diffviews [aria-pressed="true"]').textContent,
    newShown: getComputedStyle(document.querySelector('#svgbox svg .quor-sheet')).visibility,
    oldShown: getComputedStyle(document.querySelector('#svgbox svg .quor-diff-old')).display,
    oldOpacity: getComputedStyle(document.querySelector('#svgbox svg .quor-diff-old')).opacity,
  }));
  await page.click('#diffviews button[data-view="old"]');
  await page.waitForSelector('#svgbox svg .quor-diff-old');
  assert.deepEqual(await look(), {view: 'old', pressed: 'Old', newShown: 'hidden', oldShown: 'inline', oldOpacity: '1'});
  await page.click('#diffviews button[data-view="both"]');
  assert.deepEqual(await look(), {view: 'both', pressed: 'Both', newShown: 'visible', oldShown: 'inline', oldOpacity: '0.55'});
  await page.click('#diffviews button[data-view="new"]');
  assert.deepEqual(await look(), {view: 'new', pressed: 'New', newShown: 'visible', oldShown: 'none', oldOpacity: '1'});
  // The old drawing has the removed label text the new one lacks.
  const texts = await page.evaluate(() => ({
    old: [...document.querySelectorAll('.quor-diff-old desc')].map((d) => d.textContent).includes('12Vext'),
    now: [...document.querySelectorAll('.quor-sheet desc')].map((d) => d.textContent).includes('12Vext'),
  }));
  assert.deepEqual(texts, {old: true, now: false});
  // Hover and the card still work: the changed part's hotspot is there.
  assert.equal(await page.evaluate(() => document.querySelectorAll('#svgbox .quor-comp[data-ref="D101"]').length), 1);
  assert.deepEqual(page.errors, []);
  await page.close();
});

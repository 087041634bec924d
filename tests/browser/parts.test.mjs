// Every property of a part, the component list one row per part, and the
// parts table, on pages the real program wrote from tests/browser/fixtures/
// parts.kicad_sch (resistors with part number fields, one DNP, one left out
// of the BOM, a part with two units, two power symbols) and from KiCad's
// vme-wren demo design; the served page with its lookups answered by the
// test.
import assert from 'node:assert/strict';
import {readFile} from 'node:fs/promises';
import path from 'node:path';
import {test} from 'node:test';
import {pathToFileURL} from 'node:url';

import {DEMOS, DESKTOP, embedDesign, embedPage, FIXTURES, hotspotCentre, json, ORIGIN, pagesSuite, servePage, until} from './support.mjs';

const pages = {};
const suite = pagesSuite(async (service, dir) => {
  pages.parts = pathToFileURL(
      await embedPage(service, path.join(FIXTURES, 'parts.kicad_sch'), path.join(dir, 'parts.html'))).href;
  pages.vme = pathToFileURL(await embedDesign(
      service, path.join(DEMOS, 'vme-wren', 'vme-wren.kicad_sch'), path.join(dir, 'vme.html'))).href;
});

async function openFile(url) {
  const page = await suite.browser.context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  await page.goto(url);
  await page.waitForSelector('#svgbox:not([aria-busy]) svg .quor-comp');
  return page;
}

// The served page with the fixture's page data as its state; lookups are
// answered from `answers` (by the mpn asked for) and recorded.
async function openServed(state, answers) {
  const page = await suite.browser.context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  const asked = [];
  await servePage(page, {
    state: (route) => json(route, state),
    enrich: (route, url) => {
      asked.push(url.search);
      return json(route, answers[url.searchParams.get('mpn')] ?? {error: 'no data'});
    },
  });
  await page.goto(ORIGIN + '/');
  await page.waitForSelector('#svgbox svg .quor-comp');
  return {page, asked};
}

const rowTexts = (page, sel) => page.$$eval(sel, (els) => els.map((e) => e.textContent.replace(/\s+/g, ' ').trim()));

test('the card lists every other property in the sheet\'s order, the library id and the flags', async () => {
  const page = await openFile(pages.parts);
  const card = async (ref) => {
    await page.locator(`#complist .crow[data-ref="${ref}"]`).click();
    await page.waitForSelector('#card.pinned #ci-more');
    return page.evaluate(() => ({
      rows: [...document.querySelectorAll('#ci-more .ci-row')].map(
          (r) => [r.querySelector('.ci-k').textContent, r.querySelector('.ci-v').textContent, r.classList.contains('ci-hidden')]),
      links: [...document.querySelectorAll('#ci-more a')].map((a) => [a.getAttribute('href'), a.textContent]),
      flags: [...document.querySelectorAll('#ci-more .ci-flags .pill')].map((p) => p.textContent),
      markup: document.querySelectorAll('#ci-more b, #ci-more script, #ci-more img').length,
      note: document.getElementById('filenote').textContent,
    }));
  };
  const r1 = await card('R1');
  assert.deepEqual(r1.rows, [
    ['MPN', 'RC0402FR-0710KL', true],
    ['Manufacturer', 'Yageo', true],
    ['Tolerance', '1%', false],
    ['Supplier Link', 'https://example.com/p?a=1&b=<2>', true],
    ['Note', 'javascript:alert(1)', true],
    ['symbol', 'Device:R', false],
  ]);
  // Only the web address is a link, its text and address exactly the field's.
  assert.deepEqual(r1.links, [['https://example.com/p?a=1&b=<2>', 'https://example.com/p?a=1&b=<2>']]);
  assert.deepEqual(r1.flags, ['in BOM', 'on board']);
  assert.equal(r1.markup, 0);
  assert.match(r1.note, /serve/);  // a page from a file says once, in the panel, where live figures come from
  assert.deepEqual((await card('R3')).flags, ['DNP', 'in BOM', 'on board']);
  assert.deepEqual((await card('R4')).flags, ['not in BOM', 'on board']);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the list: one row per part with its units, DNP dimmed, power symbols apart; the count says parts', async () => {
  const page = await openFile(pages.parts);
  assert.deepEqual(await rowTexts(page, '#complist > .crow'),
                   ['R1 10k', 'R2 10k', 'R3 10k DNP', 'R4 4k7', 'R5 1k', 'R11 10k', 'U1 LM358 A B']);
  assert.equal(await page.locator('#complist > .crow.dnp').getAttribute('data-ref'), 'R3');
  // KiCad's drawing crosses the DNP part out in its DNP colour; the page keeps
  // that cross, over R3 and nothing else.
  const crossed = await page.evaluate(() => {
    const hot = [...document.querySelectorAll('#svgbox .quor-comp')].map(
        (e) => [e.getAttribute('data-ref'), e.getBoundingClientRect()]);
    const marks = [...document.querySelectorAll('#svgbox .quor-sheet *')].filter(
        (e) => e.getBBox && getComputedStyle(e).stroke === 'rgb(220, 9, 13)');
    return {
      marks: marks.length,
      over: [...new Set(marks.map((m) => {
        const b = m.getBoundingClientRect();
        const x = b.left + b.width / 2;
        const y = b.top + b.height / 2;
        const h = hot.find(([, r]) => x >= r.left && x <= r.right && y >= r.top && y <= r.bottom);
        return h ? h[0] : null;
      }))],
    };
  });
  assert.ok(crossed.marks >= 2, 'the DNP cross is drawn');
  assert.deepEqual(crossed.over, ['R3']);
  assert.equal(await page.locator('#powergroup').evaluate((d) => d.open), false);
  assert.deepEqual(await rowTexts(page, '#powergroup summary'), ['power symbols and flags (2)']);
  assert.deepEqual(await rowTexts(page, '#powergroup .crow'), ['#PWR01 GND', '#PWR02 GND']);
  assert.equal(await page.locator('#stat').textContent(), '7 parts');
  // A search that finds a power symbol opens its group.
  await page.fill('#search', 'pwr02');
  assert.equal(await page.locator('#powergroup').evaluate((d) => d.open), true);
  assert.equal(await page.locator('#searchcount').textContent(), '1 of 9');
  // The search reaches every property: a hidden custom field's value.
  await page.fill('#search', 'example.com/p?a=1');
  assert.deepEqual(await rowTexts(page, '#complist .crow:not([hidden])'), ['R1 10k']);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a pinned card stays clear of the side panel', async () => {
  const page = await openFile(pages.parts);
  const side = await page.locator('#side').boundingBox();
  // Drags the sheet so that R5 stands just left of the side panel, then pins it.
  const c = await hotspotCentre(page, 'R5');
  await page.mouse.move(c.x, c.y + 40);
  await page.mouse.down();
  await page.mouse.move((c.x + side.x - 30) / 2, c.y + 40, {steps: 4});
  await page.mouse.move(side.x - 30, c.y + 40, {steps: 4});
  await page.mouse.up();
  const at = await hotspotCentre(page, 'R5');
  assert.ok(at.x > side.x - 80 && at.x < side.x, 'R5 stands beside the panel');
  await page.mouse.click(at.x, at.y);
  await page.waitForSelector('#card.pinned');
  const card = await page.locator('#card').boundingBox();
  assert.ok(card.x + card.width <= side.x, `card ${card.x}+${card.width} covers the panel at ${side.x}`);
  // The rows under where the card would have stood still take clicks.
  await page.locator('#complist .crow[data-ref="R1"]').click();
  assert.equal(await page.locator('#card .ci-ref').textContent(), 'R1');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the parts table from a file: lines, sections, sorting, a line brought into view, the price note', async () => {
  const page = await openFile(pages.parts);
  await page.locator('#tablebtn').click();
  await page.waitForSelector('#partsview .pt-line');
  const lines = () => page.$$eval('#partsview tr.pt-line', (trs) => trs.map(
      (tr) => [...tr.children].slice(0, 7).map((td) => td.textContent)));
  assert.deepEqual(await lines(), [
    ['R1, R2, R11', '3', '10k', 'R_0402_1005Metric', 'RC0402FR-0710KL', 'Yageo', ''],
    ['R5', '1', '1k', 'R_0603_1608Metric', '', '', 'C21190'],
    ['U1', '1', 'LM358', 'SOIC-8', 'LM358DR', '', ''],
    ['R3', '1', '10k', 'R_0402_1005Metric', 'RC0402FR-0710KL', 'Yageo', ''],
    ['R4', '1', '4k7', 'R_0603_1608Metric', '', '', ''],
  ]);
  assert.match(await page.locator('#partsview .pt-sec').textContent(), /DNP.*: 2 parts/);
  assert.match(await page.locator('#pt-note').textContent(), /serve/);
  // Sorting by value, then the other way.
  const firstCells = async () => (await lines()).slice(0, 3).map((l) => l[2]);
  await page.locator('#partsview th button[data-col="value"]').click();
  assert.deepEqual(await firstCells(), ['1k', '10k', 'LM358']);
  await page.locator('#partsview th button[data-col="value"]').click();
  assert.deepEqual(await firstCells(), ['LM358', '10k', '1k']);
  // Grouping by value alone merges nothing more here; by reference, one line a part.
  await page.fill('#pt-group', 'Reference');
  await page.locator('#pt-group').press('Enter');
  await page.locator('#pt-group').blur();
  assert.equal((await lines()).length, 7);
  // A line lights its parts and brings them into the free part of the window.
  await page.fill('#pt-group', 'Value, Footprint');
  await page.locator('#pt-group').blur();
  await page.locator('#partsview tr.pt-line', {hasText: 'R1, R2, R11'}).click();
  const lit = await page.$$eval('#svgbox .quor-comp.lined', (els) => els.map((e) => {
    const b = e.getBoundingClientRect();
    return [e.getAttribute('data-ref'), b.left, b.right];
  }));
  assert.deepEqual(lit.map((l) => l[0]).sort(), ['R1', 'R11', 'R2']);
  const table = await page.locator('#partsview').boundingBox();
  const side = await page.locator('#side').boundingBox();
  for (const [ref, left, right] of lit) assert.ok(left >= table.x + table.width && right <= side.x, ref);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the parts table served: lookups by part number, prices for N boards, total, CSV', async () => {
  const file = await openFile(pages.parts);
  const state = await file.evaluate(() => window.__SCH__);
  await file.close();
  const answers = {
    'RC0402FR-0710KL': {stock: 1000, price: '$0.0100'},
    'LM358DR': {stock: 5, price: '$0.2000'},
    '1k': {stock: 50, price: '$0.0500'},
  };
  const {page, asked} = await openServed(state, answers);
  // The card asks by the part number field, the value when there is none.
  await page.locator('#complist .crow[data-ref="R1"]').click();
  await until(() => asked.includes('?mpn=RC0402FR-0710KL'), 'the card\'s lookup');
  await page.locator('#complist .crow[data-ref="R5"]').click();
  await until(() => asked.includes('?mpn=1k&lcsc=C21190'), 'the lookup by value');
  await page.locator('#tablebtn').click();
  await page.fill('#pt-boards', '10');
  await page.waitForFunction(() => document.getElementById('pt-total')?.textContent === '$2.80');
  assert.ok(asked.includes('?mpn=LM358DR'));
  assert.ok(!asked.some((q) => /mpn=10k/.test(q)), asked.join(' '));
  const cells = await page.$$eval('#partsview tr.pt-line', (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
  assert.deepEqual(cells.slice(0, 3).map((c) => [c[0], c[7], c[8], c[9]]), [
    ['R1, R2, R11', '1000', '$0.0100', '$0.30'],
    ['R5', '50', '$0.0500', '$0.50'],
    ['U1', '5', '$0.2000', '$2.00'],
  ]);
  await page.locator('#partsview th button[data-col="ext"]').click();
  await page.locator('#partsview th button[data-col="ext"]').click();
  assert.deepEqual((await page.$$eval('#partsview tr.pt-line td:first-child', (tds) => tds.map((t) => t.textContent))).slice(0, 3),
                   ['U1', 'R5', 'R1, R2, R11']);
  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#pt-csv').click()]);
  const csv = (await readFile(await download.path(), 'utf8')).split('\r\n');
  assert.equal(csv[0].split(',')[0], 'References');
  assert.deepEqual(csv.slice(1, 4), [
    'U1,1,10,LM358,Package_SO:SOIC-8,LM358DR,,,5,0.2000,2.00,',
    'R5,1,10,1k,Resistor_SMD:R_0603_1608Metric,,,C21190,50,0.0500,0.50,',
    '"R1,R2,R11",3,30,10k,Resistor_SMD:R_0402_1005Metric,RC0402FR-0710KL,Yageo,,1000,0.0100,0.30,',
  ]);
  assert.match(csv[4], /^R3,1,10,.*,DNP$/);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('vme-wren: the search finds a part number; the table opens the sheet of a line\'s parts', async () => {
  const page = await suite.browser.context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  await page.setViewportSize(DESKTOP);
  await page.goto(pages.vme);
  await page.waitForSelector('#svgbox[data-sheet="0"]:not([aria-busy]) svg .quor-overlay', {timeout: 30000});
  await page.locator('#allbtn').click();
  await page.fill('#search', 'GRM155R71C104KA88D');
  const found = await page.$$eval('#complist .crow:not([hidden])', (rows) => rows.map((r) => {
    const where = r.querySelector('.where');
    return {ref: r.getAttribute('data-ref'), where: where.textContent, title: where.title,
            whole: where.scrollWidth <= where.clientWidth + 1};
  }));
  assert.ok(found.length > 0);
  for (const f of found) {
    assert.match(f.ref, /^C\d+/);
    assert.equal(f.title, f.where);
    assert.ok(f.whole, f.where + ' is cut off');
  }
  await page.locator('#tablebtn').click();
  await page.waitForSelector('#partsview tr.pt-line');
  // The search filters the table too; each line names the sheets of its parts.
  const line = page.locator('#partsview tr.pt-line').first();
  const refs = (await line.locator('.pt-refs').getAttribute('title')).split(', ');
  const sheets = (await line.locator('.pt-sheets').textContent()).split(', ');
  await line.click();
  await page.waitForFunction(() => document.querySelector('#svgbox:not([aria-busy]) .quor-comp.lined'), null,
                             {timeout: 30000});
  const shown = await page.evaluate(() => ({
    crumb: [...document.querySelectorAll('#crumbs > *')].map((e) => e.textContent).slice(1).join('/'),
    lit: [...document.querySelectorAll('#svgbox .quor-comp.lined')].map((e) => e.getAttribute('data-ref')),
  }));
  assert.ok(sheets.includes(shown.crumb), shown.crumb + ' not among ' + sheets.join(', '));
  assert.ok(shown.lit.length > 0);
  for (const r of shown.lit) assert.ok(refs.includes(r), r + ' is not one of ' + refs.join(', '));
  assert.deepEqual(page.errors, []);
  await page.close();
});

// Nets in the viewer: a click on a wire lights its net with a card in the
// panel, the card's pins pin their parts, Esc clears, the search finds nets,
// deep links and QuorSch.showNet name them, hovering a wire names its net,
// a design keeps the net lit from sheet to sheet, a served page keeps it
// across new states. Pages are written by the real program; their nets are
// put into the page data by withNets() below, from small nets documents
// whose geometry is the fixture's own wires (tests/browser/fixtures/
// wired.kicad_sch) or the demo design's.
// A screenshot of a lit net goes to $QUOR_BUILD_DIR/screenshots/nets-lit.png.
import assert from 'node:assert/strict';
import {mkdir, readFile, writeFile} from 'node:fs/promises';
import path from 'node:path';
import {test} from 'node:test';
import {pathToFileURL} from 'node:url';
import {gzipSync} from 'node:zlib';

import {BUILD_DIR, DEMOS, embedDesign, embedPage, FIXTURES, json, ORIGIN, pagesSuite, renderSheet, servePage, until,
        viewState} from './support.mjs';

// Gives a page the program wrote a hand-made nets document in place of its
// own (KiCad's): a single sheet's data gets it as `nets`, a design's packed
// as `netsz`. The field goes last in the data object, so it is the one the
// viewer reads. Used where a test needs a net the fixture's sheet does not
// have (one of many pins, one across chosen sheets of a design).
function withNets(html, doc, {packed = false} = {}) {
  const head = html.indexOf('window.__SCH__={');
  assert.ok(head >= 0, 'no page data');
  const end = html.indexOf('};</script>', head);
  assert.ok(end > head, 'page data not closed');
  const field = packed ? ',netsz:"' + gzipSync(JSON.stringify(doc)).toString('base64') + '"' :
                         ',nets:' + JSON.stringify(doc);
  return html.slice(0, end) + field + html.slice(end);
}

// The same page without nets, as a service without the netlist route
// leaves it: the data's `nets` field (the last one) taken out.
function withoutNets(html) {
  const head = html.indexOf('window.__SCH__={');
  const end = html.indexOf('};</script>', head);
  const field = html.lastIndexOf(',nets:{', end);
  assert.ok(head >= 0 && field > head, 'the page carries no nets');
  return html.slice(0, field) + html.slice(end);
}

const ROOT = '/9b2f7a4e-0c61-4d1e-a7b3-5f3c2d1e0a02';

// The nets of tests/browser/fixtures/wired.kicad_sch, as KiCad names them.
const WIRED = {
  nets: [
    {
      name: '/TOP',
      class: 'Default',
      pins: [{ref: 'R10', pin: '1', function: '', type: 'passive'}, {ref: 'R2', pin: '1', function: 'IN', type: 'passive'}],
      sheets: [{
        path: ROOT,
        segments: [[50.8, 46.99, 50.8, 40.64], [50.8, 40.64, 76.2, 40.64], [76.2, 40.64, 76.2, 46.99]],
        labels: [[63.5, 40.64]],
        pins: [{ref: 'R2', pin: '1', x: 50.8, y: 46.99}, {ref: 'R10', pin: '1', x: 76.2, y: 46.99}],
      }],
    },
    {
      name: 'Net-(R1-Pad1)',
      class: 'Default',
      pins: [['R1', '1'], ['R10', '2'], ['R2', '2'], ['R3', '1']].map(([ref, pin]) => ({ref, pin, function: '', type: 'passive'})),
      sheets: [{
        path: ROOT,
        segments: [
          [50.8, 54.61, 50.8, 63.5], [76.2, 54.61, 76.2, 63.5], [50.8, 63.5, 50.8, 72.39], [76.2, 63.5, 76.2, 72.39],
          [50.8, 63.5, 76.2, 63.5],
        ],
        junctions: [[50.8, 63.5], [76.2, 63.5]],
        pins: [{ref: 'R2', pin: '2', x: 50.8, y: 54.61}, {ref: 'R10', pin: '2', x: 76.2, y: 54.61},
               {ref: 'R1', pin: '1', x: 50.8, y: 72.39}, {ref: 'R3', pin: '1', x: 76.2, y: 72.39}],
      }],
    },
    {
      name: '/GND',
      class: 'Power',
      pins: [{ref: 'R1', pin: '2', function: '', type: 'passive'}, {ref: 'R3', pin: '2', function: '', type: 'passive'}],
      sheets: [{
        path: ROOT,
        segments: [[50.8, 80.01, 50.8, 88.9], [50.8, 88.9, 76.2, 88.9], [76.2, 88.9, 76.2, 80.01]],
        labels: [[63.5, 88.9]],
        pins: [{ref: 'R1', pin: '2', x: 50.8, y: 80.01}, {ref: 'R3', pin: '2', x: 76.2, y: 80.01}],
      }],
    },
    // A net of many pins drawn on no sheet of this page.
    {name: '/BUS', pins: Array.from({length: 120}, (_, i) => ({ref: 'U' + (i + 1), pin: '1', function: ''})), sheets: []},
  ],
};

const pages = {};
let rendered;  // the fixture's composed drawing and meta, for served pages

const suite = pagesSuite(async (service, dir) => {
  const plain = await embedPage(service, path.join(FIXTURES, 'wired.kicad_sch'), path.join(dir, 'plain.html'));
  pages.plain = pathToFileURL(plain).href;
  pages.bare = pathToFileURL(path.join(dir, 'bare.html')).href;
  await writeFile(path.join(dir, 'bare.html'), withoutNets(await readFile(plain, 'utf8')));
  pages.wired = pathToFileURL(path.join(dir, 'wired.html')).href;
  await writeFile(path.join(dir, 'wired.html'), withNets(await readFile(plain, 'utf8'), WIRED));
  pages.designFile = await embedDesign(
      service, path.join(DEMOS, 'complex_hierarchy', 'complex_hierarchy.kicad_sch'), path.join(dir, 'design.html'));
  rendered = await renderSheet(service, path.join(FIXTURES, 'wired.kicad_sch'), dir);
});

async function open(url, {hash = ''} = {}) {
  const page = await suite.browser.context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  await page.goto(url + hash);
  await page.waitForFunction(() => document.querySelector('#svgbox svg .quor-overlay') &&
                             !document.querySelector('#svgbox[aria-busy]'));
  return page;
}

// The window point of sheet point (x, y) on the open sheet.
function at(page, x, y) {
  return page.evaluate(([px, py]) => {
    const m = document.querySelector('#svgbox svg').getScreenCTM();
    return {x: m.a * px + m.c * py + m.e, y: m.b * px + m.d * py + m.f};
  }, [x, y]);
}

// What the page shows of nets: the names on lit elements, the net card, the
// address and the tooltip.
function nets(page) {
  return page.evaluate(() => ({
    lit: [...new Set([...document.querySelectorAll('#svgbox [data-net]')].map((e) => e.getAttribute('data-net')))],
    litCount: document.querySelectorAll('#svgbox [data-net]').length,
    card: document.getElementById('netsec').hidden ? null : document.getElementById('netcard').innerText,
    pins: [...document.querySelectorAll('#netcard .npin')].map((b) => b.textContent),
    hash: decodeURIComponent(location.hash),
    tip: document.getElementById('nettip').hidden ? null : document.getElementById('nettip').textContent,
    marked: [...document.querySelectorAll('#sheettree .srow.netmark')].map((r) => Number(r.dataset.sheet)),
  }));
}

async function clickAt(page, x, y) {
  const p = await at(page, x, y);
  await page.mouse.click(p.x, p.y);
  return p;
}

test('a click on a wire lights its whole net and opens its card; again or on nothing clears it', async () => {
  const page = await open(pages.wired);
  const p = await clickAt(page, 57, 40.64);  // the top wire between R2 and R10
  let n = await nets(page);
  assert.deepEqual(n.lit, ['/TOP']);
  assert.ok(n.litCount >= 2 && n.litCount <= 5, 'one group and a few paths, not one element per segment');
  assert.match(n.card, /\/TOP/);
  assert.match(n.card, /Default · 2 pins/);
  assert.deepEqual(n.pins, ['R10.1', 'R2.1 (IN)']);
  assert.equal(n.hash, '#?net=/TOP');
  // The overlay covers all three wires, the click point included.
  const box = await page.evaluate(() => document.querySelector('.quor-net-hl').getBoundingClientRect().toJSON());
  const wire = [await at(page, 50.8, 46.99), await at(page, 76.2, 46.99)];
  const e = 0.5;  // pixels of rounding
  assert.ok(box.left <= wire[0].x + e && box.right >= wire[1].x - e && box.top <= p.y + e && box.bottom >= wire[0].y - e,
            JSON.stringify({box, wire, p}));
  const shots = path.join(BUILD_DIR, 'screenshots');
  await mkdir(shots, {recursive: true});
  await page.screenshot({path: path.join(shots, 'nets-lit.png')});

  // A click on the lit net clears it; a click on another lights that one;
  // a click on nothing clears it.
  await clickAt(page, 63.5, 40.64);  // the label anchor
  assert.deepEqual((await nets(page)).lit, []);
  await clickAt(page, 63.5, 63.5);  // the crossbar between the junctions
  assert.deepEqual((await nets(page)).lit, ['Net-(R1-Pad1)']);
  await clickAt(page, 30, 30);
  n = await nets(page);
  assert.deepEqual([n.lit, n.card, n.hash], [[], null, '']);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('on a part, a click right on a pin end lights the net, elsewhere it pins the part', async () => {
  const page = await open(pages.wired);
  await clickAt(page, 50.8, 54.61);  // R2's lower pin end, inside R2's hotspot
  assert.deepEqual((await nets(page)).lit, ['Net-(R1-Pad1)']);
  assert.equal((await viewState(page)).card.pinned, false);
  await clickAt(page, 50.8, 50.8);  // R2's body
  const v = await viewState(page);
  assert.deepEqual([v.card.pinned, v.highlighted], [true, ['R2']]);
  assert.deepEqual((await nets(page)).lit, ['Net-(R1-Pad1)'], 'pinning a part keeps the net');
  assert.equal((await nets(page)).hash, '#R2?net=Net-(R1-Pad1)');
  await page.close();
});

test('a pin of the net card pins its part; Esc clears the net, the pin and the search', async () => {
  const page = await open(pages.wired);
  await clickAt(page, 50.8, 85);
  assert.deepEqual((await nets(page)).lit, ['/GND']);
  await page.click('#netcard .npin:has-text("R3.2")');
  let v = await viewState(page);
  assert.deepEqual([v.card.pinned, v.highlighted, (await nets(page)).hash], [true, ['R3'], '#R3?net=/GND']);
  await page.fill('#search', 'r1');
  await page.keyboard.press('Escape');
  v = await viewState(page);
  const n = await nets(page);
  assert.deepEqual([n.lit, n.card, n.hash, v.card.visible, await page.inputValue('#search')], [[], null, '', false, '']);
  // The card's close button clears the net too (the sheet fitted again: the
  // pin's jump zoomed in on R3).
  await page.click('#fitbtn');
  await clickAt(page, 57, 40.64);
  await page.click('#netclose');
  assert.deepEqual((await nets(page)).lit, []);
  await page.close();
});

test('the search lists nets beside parts; choosing one lights it', async () => {
  const page = await open(pages.wired);
  await page.fill('#search', 'gnd');
  await page.waitForSelector('#netlist:not([hidden]) .nrow');
  const rows = await page.$$eval('#netlist .nrow', (rs) => rs.map((r) => r.dataset.net));
  assert.deepEqual(rows, ['/GND']);
  await page.keyboard.press('Enter');  // no part matches: the first net is lit
  assert.deepEqual((await nets(page)).lit, ['/GND']);
  await page.fill('#search', 'net-(');
  await page.click('#netlist .nrow');
  const n = await nets(page);
  assert.deepEqual([n.lit, n.hash], [['Net-(R1-Pad1)'], '#?net=Net-(R1-Pad1)']);
  // Parts still match as before; no net is named so.
  await page.fill('#search', 'r10');
  assert.deepEqual(await page.$$eval('#complist .crow:not([hidden])', (rs) => rs.map((r) => r.dataset.ref)), ['R10']);
  assert.equal(await page.isHidden('#netlist'), true);
  await page.close();
});

test('a deep link names a net beside the pinned part; a new fragment follows', async () => {
  const page = await open(pages.wired, {hash: '#R3?net=' + encodeURIComponent('Net-(R1-Pad1)')});
  await page.waitForSelector('#svgbox [data-net]', {state: 'attached'});
  let n = await nets(page);
  const v = await viewState(page);
  assert.deepEqual([n.lit, v.highlighted, v.card.pinned], [['Net-(R1-Pad1)'], ['R3'], true]);
  await page.evaluate(() => (location.hash = '#?net=/GND'));
  await page.waitForFunction(() => document.querySelector('[data-net="/GND"]'));
  n = await nets(page);
  assert.deepEqual([n.lit, (await viewState(page)).card.visible], [['/GND'], false]);
  await page.evaluate(() => (location.hash = '#?net=nosuch'));  // unknown: stays as it is
  await page.evaluate(() => (location.hash = '#R1'));
  await page.waitForFunction(() => !document.querySelector('#svgbox [data-net]'));
  assert.deepEqual((await viewState(page)).highlighted, ['R1']);
  await page.close();
});

test('QuorSch.showNet lights a net it knows and says whether it did', async () => {
  const page = await open(pages.wired);
  const cases = [
    // name, result, lit after
    ['/GND', true, ['/GND']],
    ['nosuch', false, []],
    ['/GND', true, ['/GND']],
    ['', false, []],
    ['/TOP', true, ['/TOP']],
    [null, false, []],
    ['nosuch', false, []],
  ];
  for (const [name, want, lit] of cases) {
    assert.equal(await page.evaluate((x) => window.QuorSch.showNet(x), name), want, String(name));
    assert.deepEqual((await nets(page)).lit, lit, String(name));
  }
  // A net of many pins: its card lists the first hundred until asked for all.
  assert.equal(await page.evaluate(() => window.QuorSch.showNet('/BUS')), true);
  let n = await nets(page);
  assert.deepEqual([n.lit, n.pins.length, n.pins[99]], [[], 100, 'U100.1']);
  assert.match(n.card, /120 pins/);
  await page.click('#netcard .nmore');
  n = await nets(page);
  assert.deepEqual([n.pins.length, n.pins[119]], [120, 'U120.1']);
  await page.close();
});

test('hovering a wire names its net', async () => {
  const page = await open(pages.wired);
  const p = await at(page, 76.2, 85);
  await page.mouse.move(p.x, p.y);
  await page.waitForSelector('#nettip:not([hidden])');
  assert.equal((await nets(page)).tip, '/GND');
  await page.mouse.move(p.x + 40, p.y);
  await page.waitForSelector('#nettip[hidden]', {state: 'attached'});
  await page.close();
});

test('a page without nets behaves as before: a click on a wire lights nothing', async () => {
  const page = await open(pages.bare);
  await clickAt(page, 57, 40.64);
  assert.deepEqual(await nets(page), {lit: [], litCount: 0, card: null, pins: [], hash: '', tip: null, marked: []});
  assert.equal(await page.evaluate(() => window.QuorSch.showNet('/TOP')), false);
  const v = await viewState(page);
  assert.deepEqual([v.highlighted, v.card.visible], [[], false]);
  assert.deepEqual(page.errors, []);
  await page.close();
});

// The program's own pages carry KiCad's nets: a wire of the fixture lights
// the net kicad-cli gives it, with KiCad's members in the card.
test('a page the program wrote lights the net KiCad gives a wire', async () => {
  const page = await open(pages.plain);
  const kicad = await page.evaluate(() => window.__SCH__.nets.nets.find((n) => n.name === '/TOP'));
  assert.ok(kicad, 'KiCad names the top wire /TOP');
  await clickAt(page, 57, 40.64);
  const n = await nets(page);
  assert.deepEqual(n.lit, ['/TOP']);
  assert.deepEqual(n.pins.sort(), kicad.pins.map((p) => p.ref + '.' + p.pin).sort());
  assert.deepEqual(page.errors, []);
  await page.close();
});

// The demo design's page: KiCad's nets reach the sheets they are drawn on.
test('a design the program wrote: the nets of KiCad light on the sheets they reach', async () => {
  const page = await open(pathToFileURL(pages.designFile).href);
  const names = await page.evaluate(() => window.__SCH__.sheets.map((s) => s.name));
  const vertical = names.indexOf('ampli_ht_vertical');
  assert.ok(vertical > 0, names.join());
  assert.equal(await page.evaluate(() => window.QuorSch.showNet('/ampli_ht_vertical/PIEZO_OUT')), true);
  let n = await nets(page);
  assert.deepEqual(n.marked, [vertical]);
  assert.deepEqual(n.pins.sort(), ['P202.1 (P1)', 'R206.1', 'R207.1']);
  assert.equal(await page.evaluate(() => window.QuorSch.showNet('GND')), true);
  n = await nets(page);
  assert.deepEqual(n.marked.sort(), [0, 1, 2]);
  await page.click(`#sheettree .srow[data-sheet="${vertical}"]`);
  await page.waitForSelector(`#svgbox[data-sheet="${vertical}"]:not([aria-busy]) [data-net="GND"]`,
                             {state: 'attached'});
  assert.deepEqual(page.errors, []);
  // The picture of the README: an amplifier sheet with its ground lit.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const shots = path.join(BUILD_DIR, 'screenshots');
  await mkdir(shots, {recursive: true});
  await page.screenshot({path: path.join(shots, 'nets-design.png')});
  await page.close();
});

test('a tap on a wire lights its net', async () => {
  const page = await open(pages.wired);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Emulation.setTouchEmulationEnabled', {enabled: true, maxTouchPoints: 2});
  const p = await at(page, 63.5, 88.9 + 0.5);  // beside the bottom wire, off every part
  await cdp.send('Input.dispatchTouchEvent',
                 {type: 'touchStart', touchPoints: [{x: p.x, y: p.y, id: 1, radiusX: 1, radiusY: 1, force: 1}]});
  await cdp.send('Input.dispatchTouchEvent', {type: 'touchEnd', touchPoints: []});
  await page.waitForSelector('[data-net="/GND"]', {state: 'attached'});
  await page.close();
});

// The demo design with a hand-made net over its root and two instances of
// its amplifier sheet, on the wires those sheets draw.
async function designWithNets() {
  const html = await readFile(pages.designFile, 'utf8');
  const page = await open(pathToFileURL(pages.designFile).href);
  const sheets = await page.evaluate(() => window.__SCH__.sheets.map((s) => ({
    path: s.path, file: s.file, refs: (s.meta.components || []).map((c) => c.reference).filter((r) => !r.startsWith('#')),
  })));
  await page.close();
  const firstWire = async (file) => {
    const t = await readFile(path.join(DEMOS, 'complex_hierarchy', file), 'utf8');
    const m = /\(wire\s*\(pts\s*\(xy ([-\d.]+) ([-\d.]+)\)\s*\(xy ([-\d.]+) ([-\d.]+)\)/.exec(t);
    return m.slice(1, 5).map(Number);
  };
  const reached = [0, 1, 2].filter((i) => i < sheets.length);
  const net = {name: '/SHARED', class: 'Default', pins: [], sheets: []};
  for (const i of reached) {
    const w = await firstWire(sheets[i].file);
    const ref = sheets[i].refs[0];
    net.pins.push({ref, pin: '1', function: '', type: 'passive'});
    net.sheets.push({path: sheets[i].path, segments: [w], pins: [{ref, pin: '1', x: w[0], y: w[1]}]});
  }
  const only = {name: '/ONLY_SUB', class: 'Default', pins: [], sheets: [net.sheets[reached.length - 1]]};
  const file = pages.designFile.replace(/\.html$/, '-nets.html');
  await writeFile(file, withNets(html, {nets: [net, only]}, {packed: true}));
  return {url: pathToFileURL(file).href, sheets, reached, net};
}

test('a design: the net stays lit from sheet to sheet, the tree marks its sheets, pins open their sheet', async () => {
  const d = await designWithNets();
  assert.ok(d.reached.length === 3, 'the demo design has a root and two sub-sheets');
  const page = await open(d.url);
  assert.equal(await page.evaluate(() => window.QuorSch.showNet('/SHARED')), true);
  await page.waitForSelector('#svgbox [data-net="/SHARED"]', {state: 'attached'});
  let n = await nets(page);
  assert.deepEqual(n.marked.sort(), d.reached);
  assert.match(n.card, /3 pins/);
  assert.deepEqual(await page.$$eval('#netcard .nsheet', (bs) => bs.map((b) => Number(b.dataset.sheet))), d.reached);
  // Another sheet the net reaches, opened from the tree: lit there too.
  await page.click('#sheettree .srow[data-sheet="2"]');
  await page.waitForSelector('#svgbox[data-sheet="2"]:not([aria-busy]) [data-net="/SHARED"]', {state: 'attached'});
  // A pin on another sheet opens it and pins the part there.
  const ref = d.net.pins[1].ref;
  await page.click(`#netcard .npin[data-ref="${ref}"]`);
  await page.waitForSelector('#svgbox[data-sheet="1"]:not([aria-busy]) [data-net="/SHARED"]', {state: 'attached'});
  await page.waitForFunction((r) => document.querySelector('#card.pinned .ci-ref')?.textContent === r, ref);
  n = await nets(page);
  assert.ok(n.hash.endsWith('/' + ref + '?net=/SHARED'), n.hash);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a design: a deep link naming a net and no sheet opens a sheet the net reaches', async () => {
  const d = await designWithNets();
  const page = await open(d.url, {hash: '#?net=/ONLY_SUB'});
  const last = d.reached[d.reached.length - 1];
  await page.waitForSelector(`#svgbox[data-sheet="${last}"]:not([aria-busy]) [data-net="/ONLY_SUB"]`, {state: 'attached'});
  const n = await nets(page);
  assert.deepEqual(n.marked, [last]);
  assert.match(n.hash, /\?net=\/ONLY_SUB$/);
  await page.close();
});

test('a served page: new states replace the nets; a lit net still there stays lit', async () => {
  const page = await suite.browser.context.newPage();
  let current = {body: {name: 'board', ...rendered, nets: WIRED}, etag: '"v1"'};
  await servePage(page, {
    state: (route) => {
      const asked = route.request().headers()['if-none-match'];
      if (asked === current.etag) return route.fulfill({status: 304, headers: {ETag: current.etag}});
      return route.fulfill({status: 200, contentType: 'application/json', headers: {ETag: current.etag},
                            body: JSON.stringify(current.body)});
    },
  });
  await page.goto(ORIGIN + '/');
  await page.waitForFunction(() => document.querySelector('#svgbox svg .quor-overlay'));
  await clickAt(page, 57, 40.64);
  assert.deepEqual((await nets(page)).lit, ['/TOP']);
  // The same net with another pin list: still lit, the card follows.
  const next = structuredClone(WIRED);
  next.nets[0].pins.push({ref: 'R5', pin: '1', function: '', type: 'passive'});
  current = {body: {...current.body, nets: next}, etag: '"v2"'};
  await page.waitForFunction(() => document.querySelectorAll('#netcard .npin').length === 3);
  assert.deepEqual((await nets(page)).lit, ['/TOP']);
  // Nets without it: cleared.
  current = {body: {...current.body, nets: {nets: WIRED.nets.slice(1)}}, etag: '"v3"'};
  await page.waitForFunction(() => !document.querySelector('#svgbox [data-net]'));
  assert.equal((await nets(page)).card, null);
  await until(() => page.evaluate(() => window.QuorSch.showNet('/GND')), 'the new nets');
  await page.close();
});

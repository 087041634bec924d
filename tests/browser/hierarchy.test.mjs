// Whole hierarchical designs in one self-contained page, written by the real
// program through quor-sheet-export and kicad-cli and opened from the file
// system: every sheet opens from the tree with its own components, sheet
// boxes open their sheets, the breadcrumb leads back, deep links name the
// sheet and the component, and the list can span the whole design. The live
// server shows a design given on its command line or posted to /load, and
// sends each sheet's drawing when its sheet is opened.
// Screenshots of the tree and a sub-sheet go to $QUOR_BUILD_DIR/screenshots/.
import assert from 'node:assert/strict';
import {mkdir, readFile} from 'node:fs/promises';
import path from 'node:path';
import {pathToFileURL} from 'node:url';
import {gzipSync} from 'node:zlib';
import {test} from 'node:test';

import {BUILD_DIR, DEMOS, KICAD10_DEMOS, embedDesign, pagesSuite, startServe} from './support.mjs';

const pages = {};

const suite = pagesSuite(async (service, dir) => {
  pages.complex = pathToFileURL(await embedDesign(
      service, path.join(DEMOS, 'complex_hierarchy', 'complex_hierarchy.kicad_sch'), path.join(dir, 'complex.html'))).href;
  pages.vme = pathToFileURL(await embedDesign(
      service, path.join(DEMOS, 'vme-wren', 'vme-wren.kicad_sch'), path.join(dir, 'vme.html'))).href;
}, {keepService: true, offline: true});

// Opens a page and waits until sheet `sheet` is mounted.
async function open(url, sheet = 0) {
  const page = await suite.browser.context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  await page.goto(url);
  await shown(page, sheet);
  return page;
}

async function shown(page, sheet) {
  await page.waitForSelector(`#svgbox[data-sheet="${sheet}"]:not([aria-busy]) svg .quor-overlay`, {timeout: 30000});
}

// What the page shows of the open sheet.
async function showing(page) {
  return page.evaluate(() => ({
    sheet: Number(document.getElementById('svgbox').getAttribute('data-sheet')),
    hotspots: [...document.querySelectorAll('#svgbox .quor-comp')].map((e) => e.getAttribute('data-ref')).sort(),
    boxes: [...document.querySelectorAll('#svgbox .quor-sheet-box')].map((e) => e.getAttribute('data-sheet')).sort(),
    crumbs: [...document.querySelectorAll('#crumbs > *')].map((e) => e.textContent),
    current: document.querySelector('#sheettree .srow.cur')?.getAttribute('data-sheet') ?? null,
    hash: decodeURIComponent(location.hash),
    title: document.title,
  }));
}

// The design as the page holds it: per sheet its references, the paths of
// its children, and the names from the root down.
async function designOf(page) {
  return page.evaluate(() => {
    const sheets = window.__SCH__.sheets;
    return sheets.map((s, i) => {
      const names = [];
      for (let k = i; k > 0; k = sheets[k].parent) names.unshift(sheets[k].name);
      return {
        refs: s.meta.components.map((c) => c.reference).sort(),
        children: sheets.filter((c) => c.parent === i).map((c) => c.path).sort(),
        names,
        file: s.file,
      };
    });
  });
}

// The hierarchical KiCad demo designs besides vme-wren (whose page the
// other tests share) with the number of sheet instances KiCad 9.0.8 exports.
const OTHER_DESIGNS = [
  ['complex_hierarchy/complex_hierarchy.kicad_sch', 3],
  ['multichannel/multichannel_mixer.kicad_sch', 5],
  ['video/video.kicad_sch', 8],
  ['flat_hierarchy/flat_hierarchy.kicad_sch', 3],
  ['royalblue54L_feather/RoyalBlue54L-Feather.kicad_sch', 5],
  ['kit-dev-coldfire-xilinx_5213/kit-dev-coldfire-xilinx_5213.kicad_sch', 3],
  ['tiny_tapeout/tinytapeout-demo.kicad_sch', 2],
  ['simulation/subsheets/mainsheet.kicad_sch', 3],
  ['pic_programmer/pic_programmer.kicad_sch', 2],
];

// Opens every sheet of the page at `url` from the tree and checks that it
// shows that instance's own components, its sheet boxes, the breadcrumb,
// the tree's mark and the address. Gives the design as the page holds it.
async function openEverySheet(url, rootName) {
  const page = await open(url);
  const design = await designOf(page);
  assert.equal(await page.locator('#sheettree .srow').count(), design.length);
  for (let i = 0; i < design.length; i++) {
    await page.locator(`#sheettree .srow[data-sheet="${i}"]`).click();
    await shown(page, i);
    const got = await showing(page);
    const where = `${rootName} sheet ${i} (${design[i].names.join('/')})`;
    assert.deepEqual(got.hotspots, design[i].refs, where);
    assert.deepEqual(got.boxes, design[i].children, where);
    assert.equal(got.current, String(i), where);
    assert.deepEqual(got.crumbs, [rootName, ...design[i].names], where);
    assert.equal(got.hash, i === 0 ? '' : '#/' + design[i].names.join('/') + '/', where);
    // The list shows the sheet's own components, one row per part.
    const rows = await page.$$eval('#complist .crow', (els) => els.map((e) => e.getAttribute('data-ref')).sort());
    assert.deepEqual(rows, [...new Set(design[i].refs)], where);
  }
  assert.deepEqual(page.errors, []);
  await page.close();
  return design;
}

test('every sheet of vme-wren opens from the tree with its own components', async () => {
  const design = await openEverySheet(pages.vme, 'vme-wren');
  assert.equal(design.length, 73);
  // A file placed many times shows other references on each instance.
  const byFile = new Map();
  design.forEach((s) => byFile.set(s.file, [...(byFile.get(s.file) || []), s]));
  const repeated = [...byFile.values()].find((list) => list.length >= 8 && list[0].refs.length > 0);
  assert.ok(repeated, 'vme-wren places one driver sheet many times');
  assert.equal(new Set(repeated.map((s) => s.refs.join())).size, repeated.length);
});

test('every sheet of the other hierarchical demo designs opens with its own components', async () => {
  for (const [root, instances] of OTHER_DESIGNS) {
    const name = path.basename(root, '.kicad_sch');
    const file = await embedDesign(suite.service, path.join(DEMOS, root), path.join(suite.dir, name + '.html'));
    const design = await openEverySheet(pathToFileURL(file).href, name);
    assert.equal(design.length, instances, root);
  }
});

test('KiCad 10\'s own designs open sheet by sheet with their own components', async () => {
  const designs = [
    ['pic_programmer/pic_programmer.kicad_sch', 2],
    ['stickhub/StickHub.kicad_sch', 1],
    ['cm5_minima/CM5_MINIMA_3.kicad_sch', 8],
  ];
  for (const [root, instances] of designs) {
    const name = path.basename(root, '.kicad_sch');
    const file = await embedDesign(suite.service, path.join(KICAD10_DEMOS, root), path.join(suite.dir, name + '-10.html'));
    const design = await openEverySheet(pathToFileURL(file).href, name);
    assert.equal(design.length, instances, root);
  }
});

test('a sheet box opens its sheet and the breadcrumb leads back to the root', async () => {
  const page = await open(pages.complex);
  const design = await designOf(page);
  const before = await showing(page);
  assert.deepEqual(before.crumbs, ['complex_hierarchy']);
  assert.equal(before.boxes.length, 2);
  // Click the middle of the first sheet box on the drawing.
  const box = page.locator('#svgbox .quor-sheet-box').first();
  const target = await box.getAttribute('data-sheet');
  const b = await box.boundingBox();
  await page.mouse.click(b.x + b.width / 2, b.y + b.height / 2);
  const child = (await page.evaluate(() => window.__SCH__.sheets.map((s) => s.path))).indexOf(target);
  await shown(page, child);
  const inside = await showing(page);
  assert.deepEqual(inside.crumbs, ['complex_hierarchy', ...design[child].names]);
  assert.deepEqual(inside.hotspots, design[child].refs);
  assert.match(inside.title, /^complex_hierarchy \/ /);
  await page.screenshot({path: path.join(await shots(), 'hierarchy-complex-sub-sheet.png')});
  // Back to the root through the breadcrumb's first step.
  await page.locator('#crumbs button').first().click();
  await shown(page, 0);
  const back = await showing(page);
  assert.deepEqual(back.hotspots, design[0].refs);
  assert.equal(back.hash, '');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a deep link opens its sheet with the component pinned', async () => {
  const page = await open(pages.vme);
  const design = await designOf(page);
  // The deepest sheet with components; its last component by reference.
  let deep = 0;
  design.forEach((s, i) => {
    if (s.refs.length && s.names.length > design[deep].names.length) deep = i;
  });
  assert.ok(design[deep].names.length >= 3);
  const ref = design[deep].refs.find((r) => !r.startsWith('#'));
  await page.close();

  const link = pages.vme + '#/' + design[deep].names.map(encodeURIComponent).join('/') + '/' + encodeURIComponent(ref);
  const linked = await open(link, deep);
  await linked.waitForSelector('#card.pinned');
  const got = await showing(linked);
  assert.deepEqual(got.crumbs, ['vme-wren', ...design[deep].names]);
  assert.equal(await linked.locator('#card .ci-ref').first().textContent(), ref);
  assert.deepEqual(await linked.$$eval('#complist .crow.sel', (els) => els.map((e) => e.getAttribute('data-ref'))), [ref]);
  await linked.screenshot({path: path.join(await shots(), 'hierarchy-vme-wren-deep-link.png')});

  // Changing the fragment by hand moves to the sheet it names.
  await linked.evaluate(() => {
    location.hash = '#/';
  });
  await shown(linked, 0);
  // A part that names no sheet on the way leaves the page where it is.
  await linked.evaluate(() => {
    location.hash = '#/no-such-sheet/nor-this/U1';
  });
  await linked.waitForTimeout(200);
  assert.equal((await showing(linked)).sheet, 0);
  assert.deepEqual(linked.errors, []);
  await linked.close();
});

test('the list spans the whole design and opens the sheet a component sits on', async () => {
  const page = await open(pages.vme);
  const design = await designOf(page);
  await page.locator('#allbtn').click();
  // One row per part and sheet: the units of a part on one sheet share a row.
  const total = design.reduce((n, s) => n + new Set(s.refs).size, 0);
  assert.equal(await page.locator('#complist .crow').count(), total);
  // A component of a sheet far down the tree, found by search.
  const i = design.findIndex((s) => s.names.length >= 2 && s.refs.some((r) => !r.startsWith('#')));
  const ref = design[i].refs.find((r) => !r.startsWith('#'));
  await page.fill('#search', ref);
  const row = page.locator(`#complist .crow[data-ref="${ref}"][data-sheet="${i}"]`);
  await row.click();
  await shown(page, i);
  await page.waitForSelector('#card.pinned');
  assert.equal(await page.locator('#card .ci-ref').first().textContent(), ref);
  assert.match((await showing(page)).hash, new RegExp('/' + ref.replace(/[^A-Za-z0-9]/g, '.') + '$'));
  await page.screenshot({path: path.join(await shots(), 'hierarchy-vme-wren-tree.png')});
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the live server shows a design from its command line and one posted to /load', async () => {
  const server = await startServe(
      ['--hierarchy', '--file', path.join(DEMOS, 'complex_hierarchy', 'complex_hierarchy.kicad_sch')],
      {...process.env, KICAD_SERVICE_API: suite.service.base, QUOR_CONTAINER_HOST: '127.0.0.1'});
  try {
    assert.match(server.stderr, /loaded .*complex_hierarchy\.kicad_sch \(3 sheets\)/);
    // Pages from files stay offline; the test's own server is reached.
    await suite.browser.context.setOffline(false);
    await suite.browser.context.route(server.base + '**', (route) => route.continue());
    const page = await suite.browser.context.newPage();
    page.errors = [];
    page.on('pageerror', (e) => page.errors.push(e.message));
    await page.goto(server.base + '#/ampli_ht_vertical/');
    await shown(page, 1);
    const design = await page.evaluate(async () => (await (await fetch('state')).json()).sheets.map((s) => s.name));
    assert.deepEqual(design, ['', 'ampli_ht_vertical', 'ampli_ht_horizontal']);
    assert.deepEqual((await showing(page)).crumbs, ['complex_hierarchy', 'ampli_ht_vertical']);

    const folder = path.join(DEMOS, 'multichannel');
    const names = ['multichannel_mixer.kicad_sch', 'channel_strip.kicad_sch', 'multichannel_mixer.kicad_pro'];
    const files = {};
    for (const name of names) files[name] = await readFile(path.join(folder, name), 'utf8');
    // Another design posted as the export route's project object, gzip-encoded,
    // reaches the open page, which keeps following the server.
    const res = await fetch(server.base + 'load', {
      method: 'POST',
      headers: {'Content-Type': 'application/json', 'Content-Encoding': 'gzip'},
      body: gzipSync(JSON.stringify({root: 'multichannel_mixer.kicad_sch', files})),
    });
    assert.equal(res.status, 200, await res.text());
    await page.waitForFunction(() => document.title.startsWith('multichannel_mixer'), null, {timeout: 30000});
    await shown(page, 0);
    assert.equal(await page.locator('#sheettree .srow').count(), 5);

    // A project whose sub-sheet is missing is refused with the reason; the
    // design stays.
    const broken = await fetch(server.base + 'load', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({root: 'multichannel_mixer.kicad_sch', files: {'multichannel_mixer.kicad_sch': files['multichannel_mixer.kicad_sch']}}),
    });
    assert.equal(broken.status, 422);
    assert.match((await broken.json()).error, /cannot read channel_strip\.kicad_sch/);
    assert.equal(await page.locator('#sheettree .srow').count(), 5);
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally {
    server.child.kill('SIGKILL');
    await suite.browser.context.setOffline(true);
  }
});

test('the same design posted to /load again keeps the open sheet, its zoom and the pin', async () => {
  const folder = path.join(DEMOS, 'complex_hierarchy');
  const server = await startServe(['--hierarchy', '--file', path.join(folder, 'complex_hierarchy.kicad_sch')],
                                  {...process.env, KICAD_SERVICE_API: suite.service.base, QUOR_CONTAINER_HOST: '127.0.0.1'});
  try {
    await suite.browser.context.setOffline(false);
    await suite.browser.context.route(server.base + '**', (route) => route.continue());
    const page = await suite.browser.context.newPage();
    page.errors = [];
    page.on('pageerror', (e) => page.errors.push(e.message));
    await page.goto(server.base + '#/ampli_ht_vertical/U201');
    await shown(page, 1);
    for (let i = 0; i < 3; i++) await page.keyboard.press('-');
    await page.keyboard.press('ArrowRight');
    const view = () => page.evaluate(() => ({
      viewBox: document.querySelector('#svgbox svg').getAttribute('viewBox'),
      pinned: document.querySelector('#card.pinned .ci-ref')?.textContent ?? null,
      hash: location.hash,
      sheet: document.getElementById('svgbox').getAttribute('data-sheet'),
    }));
    const before = await view();
    assert.equal(before.pinned, 'U201');
    // The drawing shown now is marked, to see it replaced.
    await page.evaluate(() => document.querySelector('#svgbox svg').setAttribute('data-old', ''));
    const files = {};
    for (const name of ['complex_hierarchy.kicad_sch', 'ampli_ht.kicad_sch', 'complex_hierarchy.kicad_pro'])
      files[name] = await readFile(path.join(folder, name), 'utf8');
    files['complex_hierarchy.kicad_sch'] =
        files['complex_hierarchy.kicad_sch'].replace('(title "Complex hierarchy: demo")', '(title "Complex hierarchy: changed")');
    const res = await fetch(server.base + 'load', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({root: 'complex_hierarchy.kicad_sch', files}),
    });
    assert.equal(res.status, 200, await res.text());
    await page.waitForSelector('#svgbox[data-sheet="1"]:not([aria-busy]) svg.quor-layer:not([data-old]) .quor-overlay',
                               {timeout: 30000});
    assert.deepEqual(await view(), before);
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally {
    server.child.kill('SIGKILL');
    await suite.browser.context.setOffline(true);
  }
});

test('a served design sends a sheet\'s drawing when the sheet is opened, not in its state', async () => {
  const server = await startServe(['--hierarchy', '--file', path.join(DEMOS, 'vme-wren', 'vme-wren.kicad_sch')],
                                  {...process.env, KICAD_SERVICE_API: suite.service.base, QUOR_CONTAINER_HOST: '127.0.0.1'});
  try {
    await suite.browser.context.setOffline(false);
    await suite.browser.context.route(server.base + '**', (route) => route.continue());
    const page = await suite.browser.context.newPage();
    page.errors = [];
    page.on('pageerror', (e) => page.errors.push(e.message));
    const fetched = [];  // the drawings' addresses, in the order asked
    page.on('request', (req) => {
      const url = new URL(req.url());
      if (url.pathname.startsWith('/sheet/')) fetched.push(url.pathname.slice(1));
    });
    await page.goto(server.base);
    await shown(page, 0);

    // The state holds every sheet's data but no drawing: each sheet names
    // its own by an address.
    const text = await page.evaluate(async () => (await fetch('state')).text());
    assert.equal(text.indexOf('<svg'), -1);
    const sheets = JSON.parse(text).sheets;
    assert.equal(sheets.length, 73);
    for (const s of sheets) {
      assert.equal(s.svgz, undefined);
      assert.match(s.svgUrl, /^sheet\/[0-9a-f]{32}\.svg$/);
    }
    const urls = sheets.map((s) => s.svgUrl);
    // Opened with the root: its drawing, and at most a few of its
    // neighbours' fetched ahead, never the whole design.
    const near = (i) => new Set([i, sheets[i].parent, ...sheets.flatMap((s, k) => (s.parent === i ? [k] : []))]);
    assert.ok(fetched.includes(urls[0]), fetched.join());
    assert.ok(new Set(fetched).size <= 4, fetched.join());
    for (const u of fetched) assert.ok([...near(0)].some((k) => urls[k] === u), u);

    // Sheets opened from the tree, down two levels and across: each shows
    // its own parts from the drawing at its own address.
    const child = sheets.findIndex((s, k) => k > 0 && s.parent === 0 && sheets.some((c) => c.parent === k));
    const grandchild = sheets.findIndex((s) => s.parent === child);
    const far = sheets.findIndex((s, k) => k > 0 && !near(child).has(k) && !near(grandchild).has(k) &&
                                          s.meta.components.some((c) => !c.reference.startsWith('#')));
    for (const i of [child, grandchild, far]) {
      await page.locator(`#sheettree .srow[data-sheet="${i}"]`).click();
      await shown(page, i);
      assert.ok(fetched.includes(urls[i]), `sheet ${i}`);
      const refs = [...new Set(sheets[i].meta.components.map((c) => c.reference))].sort();
      assert.deepEqual(await page.$$eval('#complist .crow', (els) => els.map((e) => e.getAttribute('data-ref')).sort()),
                       refs, `sheet ${i}`);
      const hotspots = await page.$$eval('#svgbox .quor-comp', (els) => els.map((e) => e.getAttribute('data-ref')));
      assert.deepEqual([...new Set(hotspots)].sort(), refs, `sheet ${i}`);
    }
    assert.ok(new Set(fetched).size < sheets.length / 2, fetched.join());
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally {
    server.child.kill('SIGKILL');
    await suite.browser.context.setOffline(true);
  }
});

// What the open sheet shows of the viewer's marks: lit drawing elements,
// dimming, search matches, the lit net, the highlight layer, the list.
async function marks(page) {
  return page.evaluate(() => {
    const box = document.getElementById('svgbox');
    const refs = (sel) => [...box.querySelectorAll(sel)].map((e) => e.getAttribute('data-ref') ?? e.getAttribute('data-cref')).sort();
    return {
      lit: refs('.symhl'),
      dim: box.querySelector('svg.quor-layer').classList.contains('dim'),
      matches: refs('.quor-comp.match'),
      net: [...new Set([...box.querySelectorAll('.quor-netl [data-net]')].map((e) => e.getAttribute('data-net')))],
      halo: box.querySelectorAll('.quor-hl .quor-halo *').length > 0,
      rows: [...document.querySelectorAll('#complist .crow')].map((e) => e.getAttribute('data-ref')).sort(),
      selected: [...document.querySelectorAll('#complist .crow.sel')].map((e) => e.getAttribute('data-ref')),
    };
  });
}

test('a sheet opened again is mounted as it was kept and shows the marks of the moment', async () => {
  const page = await open(pages.complex);
  const design = await designOf(page);
  const ref = design[0].refs.find((r) => !r.startsWith('#'));
  await page.fill('#search', ref.replace(/[0-9]+$/, ''));
  assert.equal(await page.evaluate(() => window.QuorSch.showNet('GND')), true);
  await page.hover(`#complist .crow[data-ref="${ref}"]`);
  const first = await marks(page);
  assert.ok(first.lit.length > 0 && first.lit.every((r) => r === ref), first.lit.join());
  assert.ok(first.matches.length > 0 && first.dim && first.halo);
  assert.deepEqual(first.net, ['GND']);
  await page.locator(`#complist .crow[data-ref="${ref}"]`).click();
  await page.waitForSelector('#card.pinned');
  await page.evaluate(() => {
    document.querySelector('#svgbox svg.quor-layer').keptProbe = true;
  });

  // Away to a sheet and back: the root's drawing element is mounted again,
  // without the pin, the hover or the search marks it had, but with the
  // lit net and the matches of the search still typed.
  for (const [to, back] of [[1, 0], [2, 0], [1, 0]]) {
    await page.locator(`#sheettree .srow[data-sheet="${to}"]`).click();
    await shown(page, to);
    const away = await marks(page);
    assert.deepEqual(away.lit, []);
    assert.deepEqual(away.rows, [...new Set(design[to].refs)].sort());
    assert.ok(away.matches.every((r) => design[to].refs.includes(r)));
    await page.locator(`#sheettree .srow[data-sheet="${back}"]`).click();
    await shown(page, back);
    assert.equal(await page.evaluate(() => document.querySelector('#svgbox svg.quor-layer').keptProbe), true);
    assert.deepEqual(await page.locator('#svgbox svg').count(), 3, 'the drawing, the net and the highlight layer');
    const again = await marks(page);
    assert.deepEqual(again, {...first, lit: [], dim: false, halo: false, selected: []});
    assert.deepEqual((await showing(page)).hotspots, design[0].refs);
  }
  // Hover and pin work on the drawing mounted again.
  await page.hover(`#complist .crow[data-ref="${ref}"]`);
  assert.deepEqual(await marks(page), first);
  await page.locator(`#complist .crow[data-ref="${ref}"]`).click();
  await page.waitForSelector('#card.pinned');
  assert.equal(await page.locator('#card .ci-ref').first().textContent(), ref);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a sheet built in pieces stays where it is first shown', async () => {
  const page = await open(pages.vme);
  const i = await page.evaluate(() => window.__SCH__.sheets.findIndex((s) => s.name === 'ddr4-ps'));
  assert.ok(i > 0);
  const seen = await page.evaluate((k) => new Promise((resolve) => {
    const box = document.getElementById('svgbox');
    const old = box.querySelector('svg.quor-layer');
    const busy = [];
    new MutationObserver((_, obs) => {
      const svg = box.querySelector('svg.quor-layer');
      if (!svg || svg === old) return;
      if (box.hasAttribute('aria-busy')) {
        busy.push(svg.getAttribute('viewBox'));
      } else {
        obs.disconnect();
        resolve({busy, done: svg.getAttribute('viewBox')});
      }
    }).observe(box, {attributes: true, attributeFilter: ['aria-busy'], childList: true});
    document.querySelector(`#sheettree .srow[data-sheet="${k}"]`).click();
  }), i);
  assert.ok(seen.busy.length > 0, 'the sheet is built in pieces');
  for (const vb of seen.busy) assert.equal(vb, seen.done);
  await shown(page, i);
  assert.deepEqual(page.errors, []);
  await page.close();
});

async function shots() {
  const folder = path.join(BUILD_DIR, 'screenshots');
  await mkdir(folder, {recursive: true});
  return folder;
}

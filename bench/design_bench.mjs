// Whole-design benchmark: the largest hierarchical KiCad demo design
// (vme-wren, 73 sheet instances) as one self-contained page written by
// `embed --hierarchy` through the local quor-sheet-export and kicad-cli,
// opened from the file system in Debian's headless Chromium. It prints
//   - the `embed --hierarchy` command as the user runs it: wall time of the
//     whole process, first with a cold export service, then with the
//     service's cache holding the export;
//   - the page's size on disk;
//   - load: navigation start to the first sheet drawn and interactive (the
//     component list filled, the drawing complete, and a frame presented
//     after it), and the longest main-thread task after the first paint;
//   - switching sheets: a click on a row of the sheet tree to the frame
//     presented after the sheet is drawn, over the sheets in a shuffled
//     order, and the slowest sheet; then going back and forth between the
//     four sheets opened last (sheets opened lately are kept drawn); then
//     the shuffled order again with a net lit (--net, GND by default),
//     which stays lit on every sheet it reaches;
//   - the share of the page that the nets take.
// Figures only; nothing is asserted.
//
//   QUOR_BUILD_DIR=build node bench/design_bench.mjs [--root FILE] [--runs N] [--switches N] [--net NAME]
import {spawn} from 'node:child_process';
import {readFile, rm, stat} from 'node:fs/promises';
import path from 'node:path';
import {pathToFileURL} from 'node:url';
import {parseArgs} from 'node:util';

import {BUILD_DIR, DEMOS, DESKTOP, launch, startExportService, workDir} from '../tests/browser/support.mjs';
import {stats} from './figures.mjs';

const {values: opts} = parseArgs({
  options: {
    root: {type: 'string', default: path.join(DEMOS, 'vme-wren', 'vme-wren.kicad_sch')},
    runs: {type: 'string', default: '5'},
    switches: {type: 'string', default: '73'},
    net: {type: 'string', default: 'GND'},
  },
});
const RUNS = Number(opts.runs);
const SWITCHES = Number(opts.switches);
const BIN = path.join(BUILD_DIR, 'src', 'main', 'quor-schematic-viewer');

// Installed before the page's scripts: first paint, long tasks, and the
// time the first sheet is drawn (list filled, sheet area not busy, a frame
// after that).
const probe = () => {
  const b = (window.__bench = {longtasks: [], paint: null});
  new PerformanceObserver((l) => b.longtasks.push(...l.getEntries().map((e) => [e.startTime, e.duration])))
      .observe({type: 'longtask', buffered: true});
  new PerformanceObserver((l) => {
    for (const e of l.getEntries())
      if (e.name === 'first-paint') b.paint = e.startTime;
  }).observe({type: 'paint', buffered: true});
  document.addEventListener('DOMContentLoaded', () => {
    const list = document.getElementById('complist');
    const whenDrawn = () => {
      if (document.querySelector('#svgbox[aria-busy]') || !document.querySelector('#svgbox[data-sheet]'))
        return setTimeout(whenDrawn, 2);
      requestAnimationFrame(() => requestAnimationFrame(() => (b.drawn = performance.now())));
    };
    new MutationObserver((_, obs) => {
      obs.disconnect();
      whenDrawn();
    }).observe(list, {childList: true});
  });
};

async function timedEmbed(service, out) {
  const start = process.hrtime.bigint();
  await new Promise((resolve, reject) => {
    const child = spawn(BIN, ['embed', '--hierarchy', '--file', opts.root, '--out', out], {
      stdio: 'ignore',
      env: {...process.env, KICAD_SERVICE_API: service.base},
    });
    child.once('exit', (code) => (code === 0 ? resolve() : reject(new Error(`embed ended with ${code}`))));
  });
  return Number(process.hrtime.bigint() - start) / 1e6;
}

const service = await startExportService();
const dir = await workDir();
const browser = await launch();
try {
  const out = path.join(dir, 'design.html');
  const cold = await timedEmbed(service, out);
  const warm = [];
  for (let i = 0; i < Math.max(1, RUNS - 1); i++) warm.push(await timedEmbed(service, out));
  const size = (await stat(out)).size;
  console.log(`design ${path.relative(DEMOS, opts.root)}`);
  console.log(`  embed --hierarchy, whole process: cold export ${cold.toFixed(0)} ms; export cached: ${stats(warm)}`);
  console.log(`  page size: ${(size / 1048576).toFixed(1)} MiB (${size} bytes)`);
  const blob = /<script type="application\/octet-stream" id="quor-nets">([^<]*)<\/script>/.exec(await readFile(out, 'utf8'));
  const netBytes = blob ? blob[0].length : 0;
  console.log(`  nets in the page: ${netBytes} bytes, the page without them ${size - netBytes} bytes ` +
              `(+${(100 * netBytes / (size - netBytes)).toFixed(1)}%)`);

  await browser.context.setOffline(true);
  await browser.context.addInitScript(probe);
  const url = pathToFileURL(out).href;
  const loads = [];
  const longest = [];
  let page;
  for (let run = 0; run < RUNS; run++) {
    if (page) await page.close();
    page = await browser.context.newPage();
    await page.setViewportSize(DESKTOP);
    await page.goto(url, {waitUntil: 'load', timeout: 120000});
    await page.waitForFunction(() => window.__bench.drawn !== undefined, null, {timeout: 120000});
    await page.waitForTimeout(300);
    const t = await page.evaluate(() => {
      const b = window.__bench;
      const after = b.longtasks.filter(([s]) => s >= (b.paint ?? 0)).map(([, d]) => d);
      return {drawn: b.drawn, longest: Math.max(0, ...after)};
    });
    loads.push(t.drawn);
    longest.push(t.longest);
  }
  console.log(`  load to the root sheet drawn and interactive: ${stats(loads)}`);
  console.log(`  longest main-thread task after the first paint: ${stats(longest)}`);

  // Switching: every sheet in a shuffled order (a fixed seed, so runs
  // compare), starting from the root.
  const count = await page.evaluate(() => window.__SCH__.sheets.length);
  const order = [];
  let seed = 12345;
  const rand = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  const all = [...Array(count).keys()].filter((i) => i !== 0);
  while (all.length) order.push(all.splice(Math.floor(rand() * all.length), 1)[0]);
  // One pass of switches over `order`; with `net`, the net must be lit on
  // every sheet it reaches once that sheet is drawn.
  const pass = async (net, sheets = order.slice(0, SWITCHES)) => {
    const times = [];
    let slowest = {ms: 0};
    for (const i of sheets) {
      const ms = await page.evaluate(([k, name]) => new Promise((resolve) => {
        const box = document.getElementById('svgbox');
        const row = document.querySelector(`#sheettree .srow[data-sheet="${k}"]`);
        const lit = name !== null && row.classList.contains('netmark');
        const t0 = performance.now();
        row.click();
        const check = () => {
          if (box.getAttribute('data-sheet') !== String(k) || box.hasAttribute('aria-busy') ||
              (lit && !box.querySelector(`[data-net="${CSS.escape(name)}"]`)))
            return setTimeout(check, 1);
          requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - t0)));
        };
        check();
      }), [i, net]);
      times.push(ms);
      if (ms > slowest.ms) slowest = {ms, name: await page.evaluate(() => document.title)};
    }
    return {times, slowest};
  };
  let r = await pass(null);
  console.log(`  switch sheets (tree click to the sheet drawn on screen): ${stats(r.times)}`);
  console.log(`  slowest switch: ${r.slowest.ms.toFixed(1)} ms (${r.slowest.name})`);
  const last = order.slice(Math.max(0, SWITCHES - 4), SWITCHES);
  r = await pass(null, [...Array(4 * last.length).keys()].map((k) => last[k % last.length]));
  console.log(`  back and forth between the ${last.length} sheets opened last: ${stats(r.times)}`);
  await page.click('#sheettree .srow[data-sheet="0"]');
  if (await page.evaluate((name) => window.QuorSch.showNet(name), opts.net)) {
    const marked = await page.evaluate(() => document.querySelectorAll('#sheettree .srow.netmark').length);
    r = await pass(opts.net);
    console.log(`  switch sheets with net ${opts.net} lit (it reaches ${marked} sheets): ${stats(r.times)}`);
    console.log(`  slowest switch with the net lit: ${r.slowest.ms.toFixed(1)} ms (${r.slowest.name})`);
  } else {
    console.log(`  the page has no net ${opts.net}`);
  }
} finally {
  await browser.close();
  await service.stop();
  await rm(dir, {recursive: true, force: true});
}

// Net lighting benchmark: a click on a wire to the frame presented with its
// net lit, in Debian's headless Chromium. Each run clears the net (Esc),
// clicks a point of the net's longest wire on the open sheet that no part
// covers, and measures
//   - click to paint: the pointerup's time stamp to a task run after the
//     next frame (a message posted from requestAnimationFrame), and
//   - the Event Timing entry of that pointerup (duration to the next paint,
//     in steps of 8 ms).
// The first click (nets read and the sheet's index built then) is printed
// apart. Figures only; nothing is asserted.
//
//   QUOR_BUILD_DIR=build node bench/nets_bench.mjs [--url URL] [--net NAME] [--runs N]
//
// --url names any page with nets (a self-contained page, a served page or
// one sheet of a design, fragment included); without it the program writes
// the self-contained page of the largest KiCad demo sheet (tiny_tapeout),
// with KiCad's own nets. --net names the net to light; without it two are
// measured: the one with the most wire segments on the open sheet (GND on
// tiny_tapeout) and a typical one (the median by wire segments).
import {rm} from 'node:fs/promises';
import path from 'node:path';
import {pathToFileURL} from 'node:url';
import {parseArgs} from 'node:util';

import {DEMOS, embedPage, launch, startExportService, workDir} from '../tests/browser/support.mjs';
import {stats} from './figures.mjs';

const {values: opts} = parseArgs({
  options: {
    url: {type: 'string'},
    net: {type: 'string'},
    runs: {type: 'string', default: '30'},
  },
});
const RUNS = Number(opts.runs);
const SHEET = path.join(DEMOS, 'tiny_tapeout', 'tinytapeout-demo.kicad_sch');

async function defaultPage(dir) {
  const service = await startExportService();
  try {
    const out = await embedPage(service, SHEET, path.join(dir, 'tiny.html'));
    console.log(`page: ${path.basename(SHEET)} with KiCad's nets`);
    return pathToFileURL(out).href;
  } finally {
    await service.stop();
  }
}

// In the page: the nets document as the page got it, the open sheet's path
// (null on a single sheet), the chosen net and a window point on its
// longest wire that no part covers.
const target = async (want) => {
  const d = window.__SCH__;
  let doc = null;
  if (d && d.nets) {
    doc = d.nets;
  } else if (d && (d.netsz || d.netszId)) {
    const packed = d.netsz || document.getElementById(d.netszId).textContent;
    const bytes = Uint8Array.from(atob(packed), (c) => c.charCodeAt(0));
    const t = await new Response(new Blob([bytes]).stream().pipeThrough(new DecompressionStream('gzip'))).text();
    doc = JSON.parse(t);
  } else {
    doc = (await (await fetch('state')).json()).nets;
  }
  if (!doc) return {error: 'the page has no nets'};
  const box = document.getElementById('svgbox');
  const i = box.getAttribute('data-sheet');
  const here = i !== null && d && d.sheets ? d.sheets[Number(i)].path : null;
  const onSheet = (n) => n.sheets.filter((s) => here === null || s.path === here);
  const count = (n) => onSheet(n).reduce((a, s) => a + s.segments.length, 0);
  const drawn = doc.nets.filter((n) => count(n) > 0).sort((a, b) => count(a) - count(b));
  const net = want === '<largest>' ? drawn[drawn.length - 1] :
      want === '<median>'          ? drawn[Math.floor(drawn.length / 2)] :
                                     doc.nets.find((n) => n.name === want);
  if (!net || !count(net)) return {error: 'no such net with wires on the open sheet'};
  const m = document.querySelector('#svgbox svg').getScreenCTM();
  const segs = onSheet(net).flatMap((s) => s.segments);
  segs.sort((a, b) => Math.hypot(b[2] - b[0], b[3] - b[1]) - Math.hypot(a[2] - a[0], a[3] - a[1]));
  for (const g of segs) {
    for (const f of [0.5, 0.3, 0.7]) {
      const x = g[0] + (g[2] - g[0]) * f;
      const y = g[1] + (g[3] - g[1]) * f;
      const p = {x: m.a * x + m.c * y + m.e, y: m.b * x + m.d * y + m.f};
      const el = document.elementFromPoint(p.x, p.y);
      if (p.x > 0 && p.y > 0 && p.x < innerWidth && p.y < innerHeight && el && el.closest('#svgbox') &&
          !el.closest('.quor-comp, .quor-sheet-box'))
        return {name: net.name, segments: count(net), pins: net.pins.length, x: p.x, y: p.y};
    }
  }
  return {error: 'no wire of the net is free of parts on screen'};
};

// Installed before the click: the pointerup's time stamp and a task after
// the next frame; Event Timing entries of pointerup.
const arm = () => {
  const b = window.__netbench || (window.__netbench = {events: []});
  if (!b.observer) {
    b.observer = new PerformanceObserver((l) => {
      for (const e of l.getEntries())
        if (e.name === 'pointerup') b.events.push(e.duration);
    });
    b.observer.observe({type: 'event', durationThreshold: 16, buffered: false});
  }
  b.done = new Promise((resolve) => {
    window.addEventListener('pointerup', (ev) => {
      const t0 = ev.timeStamp;
      requestAnimationFrame(() => {
        const ch = new MessageChannel();
        ch.port1.onmessage = () => resolve(performance.now() - t0);
        ch.port2.postMessage(null);
      });
    }, {capture: true, once: true});
  });
};

// Measures one net of the open page: the first click apart, then RUNS more.
async function measure(page, want) {
  const t = await page.evaluate(target, want);
  if (t.error) throw new Error(t.error);
  console.log(`net ${t.name}: ${t.segments} segments on the open sheet, ${t.pins} pins`);
  const times = [];
  let first = null;
  await page.evaluate(() => window.__netbench && (window.__netbench.events = []));
  for (let r = 0; r <= RUNS; r++) {
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('#svgbox [data-net]'));
    await page.evaluate(arm);
    await page.mouse.click(t.x, t.y);
    const ms = await page.evaluate(() => window.__netbench.done);
    const lit = await page.evaluate(() => document.querySelector('#svgbox .quor-net-hl')?.getAttribute('data-net'));
    if (lit !== t.name) throw new Error(`the click lit ${lit}, not ${t.name}`);
    if (r === 0)
      first = ms;
    else
      times.push(ms);
  }
  const events = await page.evaluate(() => window.__netbench.events);
  console.log(`  first click: ${first.toFixed(1)} ms`);
  console.log(`  click to paint: ${stats(times)}`);
  console.log(`  Event Timing pointerup (>= 16 ms only): ${events.length ? stats(events) : 'none over 16 ms'}`);
}

async function main() {
  const dir = opts.url ? null : await workDir();
  const url = opts.url || await defaultPage(dir);
  const browser = await launch();
  try {
    const page = await browser.context.newPage();
    await page.goto(url);
    await page.waitForFunction(() => document.querySelector('#svgbox svg .quor-overlay') &&
                               !document.querySelector('#svgbox[aria-busy]'), null, {timeout: 60000});
    for (const want of opts.net ? [opts.net] : ['<largest>', '<median>']) await measure(page, want);
  } finally {
    await browser.close();
    if (dir) await rm(dir, {recursive: true, force: true});
  }
}

await main();

// Viewer benchmark: KiCad demo sheets in Debian's headless Chromium, as the
// self-contained page of `embed` opened from the file system and as served
// by `serve` (the /state path). For each sheet and way it prints, over fresh
// page loads and many interactions, median, 95th percentile and spread of
//   - load: navigation start to the sheet drawn and interactive (the
//     component list filled, the drawing complete and a frame presented
//     after it), the first
//     paint, and the longest main-thread task after the first paint;
//   - hover to highlight on screen: the browser's Event Timing duration of
//     the pointer entering a hotspot (its start to the next frame presented
//     after its handlers), and a paint-based figure (the event's time stamp
//     to the second animation frame after it, which waits for the frame that
//     shows it);
//   - click (pin and unpin) on screen: Event Timing of the click;
//   - wheel zoom steps and drag pan steps on screen: the event's time stamp
//     to the second animation frame after it (Event Timing does not cover
//     wheel and move events), and the redraw once the gesture settles.
// Figures only; nothing is asserted.
//
//   QUOR_BUILD_DIR=build node bench/viewer_bench.mjs [--sheet FILE]... [--way embedded|served|both]
//     [--runs N] [--moves N] [--steps N] [--bin PROGRAM]...
//   --moves 0: page loads only.
//   --bin: the quor-schematic-viewer builds to compare (default: the one in QUOR_BUILD_DIR),
//   each used for `embed` and `serve` with the page and script it has built in; given more
//   than once (for example the build before a change and after it), every sheet is measured
//   with each in the same run, page loads interleaved.
import {spawn} from 'node:child_process';
import {rm} from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';
import {pathToFileURL} from 'node:url';
import {parseArgs} from 'node:util';

import {BUILD_DIR, DEMOS, DESKTOP, launch, startExportService, workDir} from '../tests/browser/support.mjs';

const {values: opts} = parseArgs({
  options: {
    sheet: {type: 'string', multiple: true},
    way: {type: 'string', default: 'both'},
    runs: {type: 'string', default: '5'},
    moves: {type: 'string', default: '60'},
    steps: {type: 'string', default: '20'},
    bin: {type: 'string', multiple: true},
  },
});
const SHEETS = opts.sheet ?? [
  path.join(DEMOS, 'tiny_tapeout', 'tinytapeout-demo.kicad_sch'),
  path.join(DEMOS, 'ecc83', 'ecc83-pp.kicad_sch'),
];
const BINS = opts.bin ?? [path.join(BUILD_DIR, 'src', 'main', 'quor-schematic-viewer')];
const RUNS = Number(opts.runs);
const MOVES = Number(opts.moves);
const STEPS = Number(opts.steps);

function quantile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
}

function stats(xs) {
  if (!xs.length) return 'no samples';
  const s = [...xs].sort((a, b) => a - b);
  const f = (v) => v.toFixed(1);
  return `median ${f(quantile(s, 0.5))} ms, p95 ${f(quantile(s, 0.95))} ms, ` +
      `min ${f(s[0])}, max ${f(s[s.length - 1])} (n=${s.length})`;
}

// Installed in every page before its scripts: first paint, long tasks,
// Event Timing entries, the time the list is filled, and a paint-based
// time for chosen input events.
const probe = () => {
  const b = (window.__bench = {events: [], longtasks: [], frames: [], paint: null});
  new PerformanceObserver((l) => b.longtasks.push(...l.getEntries().map((e) => [e.startTime, e.duration])))
      .observe({type: 'longtask', buffered: true});
  new PerformanceObserver((l) => {
    for (const e of l.getEntries()) b.events.push({name: e.name, start: e.startTime, duration: e.duration});
  }).observe({type: 'event', durationThreshold: 16, buffered: true});
  new PerformanceObserver((l) => {
    for (const e of l.getEntries())
      if (e.name === 'first-paint') b.paint = e.startTime;
  }).observe({type: 'paint', buffered: true});
  document.addEventListener('DOMContentLoaded', () => {
    const list = document.getElementById('complist');
    // Drawn: the list filled, the drawing complete (a viewer that builds
    // it in pieces marks the sheet area aria-busy until then) and a frame
    // presented after that.
    const whenDrawn = () => {
      if (document.querySelector('#svgbox[aria-busy]')) return setTimeout(whenDrawn, 4);
      requestAnimationFrame(() => requestAnimationFrame(() => (b.drawn = performance.now())));
    };
    new MutationObserver((_, obs) => {
      obs.disconnect();
      whenDrawn();
    }).observe(list, {childList: true});
  });
  // Paint-based timing of the events the bench marks: the time stamp to the
  // second animation frame after its dispatch.
  for (const type of ['wheel', 'mousemove', 'mouseup']) {
    window.addEventListener(type, (e) => {
      if (!b.mark) return;
      const f = {type, start: e.timeStamp};
      b.frames.push(f);
      requestAnimationFrame(() => requestAnimationFrame(() => (f.shown = performance.now())));
    }, true);
  }
};

async function freePort() {
  const srv = net.createServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const {port} = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

async function startServe(bin, sheet, service) {
  const port = await freePort();
  const child = spawn(bin, ['serve', '--file', sheet, '--port', String(port)], {
    stdio: ['ignore', 'ignore', 'pipe'],
    env: {...process.env, KICAD_SERVICE_API: service.base, QUOR_CONTAINER_HOST: '127.0.0.1', PATH: '/usr/bin:/bin'},
  });
  let seen = '';
  child.stderr.setEncoding('utf8');
  await new Promise((resolve, reject) => {
    child.stderr.on('data', (c) => {
      seen += c;
      if (/serving on/.test(seen)) resolve();
    });
    child.once('exit', (code) => reject(new Error(`serve ended (${code}): ${seen}`)));
  });
  return {
    url: `http://127.0.0.1:${port}/`,
    async stop() {
      if (child.exitCode !== null) return;
      const gone = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      await gone;
    },
  };
}

const frames2 = (page) =>
    page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

async function loadOnce(context, url) {
  const page = await context.newPage();
  await page.setViewportSize(DESKTOP);
  await page.goto(url, {waitUntil: 'load', timeout: 120000});
  await page.waitForFunction(() => window.__bench.drawn !== undefined, null, {timeout: 120000});
  await page.waitForTimeout(300);
  const t = await page.evaluate(() => {
    const b = window.__bench;
    const after = b.longtasks.filter(([s]) => s >= (b.paint ?? 0)).map(([, d]) => d);
    return {drawn: b.drawn, paint: b.paint, longest: Math.max(0, ...after)};
  });
  return {page, t};
}

// Fresh loads of every page in turn (interleaved, so that a busy spell of
// the machine falls on all of them alike); returns the last page of each.
async function measureLoads(context, urls) {
  const figures = urls.map(() => ({loads: [], firstPaints: [], longest: []}));
  const pages = urls.map(() => null);
  for (let run = 0; run < RUNS; run++) {
    for (let i = 0; i < urls.length; i++) {
      if (pages[i]) await pages[i].close();
      const {page, t} = await loadOnce(context, urls[i]);
      pages[i] = page;
      figures[i].loads.push(t.drawn);
      figures[i].firstPaints.push(t.paint ?? NaN);
      figures[i].longest.push(t.longest);
    }
  }
  return {pages, figures};
}

function printLoad(f) {
  console.log(`  load to drawn and interactive: ${stats(f.loads)}`);
  console.log(`  first paint: ${stats(f.firstPaints)}`);
  console.log(`  longest main-thread task after the first paint: ${stats(f.longest)}`);
}

// Hotspot centres that are on top, and one empty place of the sheet.
async function targets(page) {
  return page.evaluate(() => {
    const out = [];
    for (const el of document.querySelectorAll('.quor-comp')) {
      const b = el.getBoundingClientRect();
      const x = b.left + b.width / 2;
      const y = b.top + b.height / 2;
      if (document.elementFromPoint(x, y) === el) out.push({ref: el.getAttribute('data-ref'), x, y});
    }
    let off = null;
    for (let y = 10; y < innerHeight && !off; y += 7)
      for (let x = 10; x < innerWidth && !off; x += 7) {
        const el = document.elementFromPoint(x, y);
        if (el && el.closest('svg') && !el.closest('.quor-comp')) off = {x, y};
      }
    return {hot: out, off};
  });
}

// The Event Timing duration of the interaction that started at or after
// `since` (the longest of its entries of the given names); an interaction
// the browser did not report took less than its 16 ms threshold and counts
// as 16 ms.
async function eventDuration(page, since, names) {
  await frames2(page);
  await page.waitForTimeout(40);
  return page.evaluate(([s, n]) => {
    const d = window.__bench.events.filter((e) => e.start >= s && n.includes(e.name)).map((e) => e.duration);
    return d.length ? Math.max(...d) : 16;
  }, [since, names]);
}

async function markedFrames(page) {
  await page.waitForFunction(() => window.__bench.frames.every((f) => f.shown !== undefined));
  return page.evaluate(() => {
    const out = window.__bench.frames.map((f) => ({type: f.type, ms: f.shown - f.start}));
    window.__bench.frames = [];
    return out;
  });
}

async function measureInteraction(page) {
  const {hot, off} = await targets(page);
  const facts = await page.evaluate(() => ({
                                      elements: document.querySelectorAll('#svgbox svg *').length,
                                      paths: document.querySelectorAll('#svgbox svg path').length,
                                    }));
  console.log(`  sheet: ${facts.elements} elements (${facts.paths} paths), ${hot.length} hotspots on top`);
  const hoverEt = [];
  const hoverPaint = [];
  for (let i = 0; i < MOVES; i++) {
    const t = hot[(i * 7) % hot.length];
    await page.mouse.move(off.x, off.y);
    await frames2(page);
    await page.waitForTimeout(30);
    const since = await page.evaluate(() => performance.now());
    await page.evaluate(() => (window.__bench.mark = true));
    await page.mouse.move(t.x, t.y);
    const frames = await markedFrames(page);
    await page.evaluate(() => (window.__bench.mark = false));
    hoverPaint.push(frames.at(-1).ms);
    hoverEt.push(await eventDuration(page, since, ['pointerover', 'mouseover', 'pointerenter', 'mouseenter']));
  }
  console.log(`  hover to highlight on screen (Event Timing): ${stats(hoverEt)}`);
  console.log(`  hover to highlight on screen (second frame after the move): ${stats(hoverPaint)}`);

  const clicks = [];
  for (let i = 0; i < Math.min(MOVES, 30); i++) {
    const t = hot[(i * 11) % hot.length];
    for (let k = 0; k < 2; k++) {  // pin, then unpin
      const since = await page.evaluate(() => performance.now());
      await page.mouse.click(t.x, t.y);
      clicks.push(await eventDuration(page, since, ['pointerdown', 'mousedown', 'pointerup', 'mouseup', 'click']));
    }
  }
  console.log(`  click (pin, unpin) on screen (Event Timing): ${stats(clicks)}`);
  await page.mouse.move(off.x, off.y);

  // Wheel steps in bursts (zoom in, then out about one point), then the
  // redraw when the view settles.
  const wheel = [];
  const settle = [];
  const centre = {x: DESKTOP.width / 2 - 100, y: DESKTOP.height / 2};
  await page.mouse.move(centre.x, centre.y);
  for (let burst = 0; burst < 4; burst++) {
    await page.evaluate(() => (window.__bench.mark = true));
    for (let i = 0; i < STEPS / 2; i++) {
      await page.mouse.wheel(0, burst % 2 ? 100 : -100);
      await frames2(page);
    }
    wheel.push(...(await markedFrames(page)).map((f) => f.ms));
    await page.evaluate(() => (window.__bench.mark = false));
    const t0 = await page.evaluate(() => performance.now());
    settle.push(await page.evaluate(async (start) => {
      const svg = document.querySelector('#svgbox svg');
      const vb = svg.getAttribute('viewBox');
      const end = performance.now() + 2000;
      // Waits for the view box to change (a settling viewer) or for 2 s.
      while (svg.getAttribute('viewBox') === vb && svg.style.transform && performance.now() < end)
        await new Promise((r) => setTimeout(r, 5));
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return performance.now() - start;
    }, t0));
  }
  console.log(`  wheel zoom step on screen (second frame after the event): ${stats(wheel)}`);
  console.log(`  wheel gesture settled and redrawn, from its last step: ${stats(settle)}`);

  // Drag pans from an empty place: moves of 15 px, then the release.
  const pan = [];
  const release = [];
  for (let d = 0; d < 3; d++) {
    const {off: from} = await targets(page);
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.evaluate(() => (window.__bench.mark = true));
    for (let i = 1; i <= STEPS; i++) {
      await page.mouse.move(from.x + i * 15 * (d % 2 ? -1 : 1), from.y + i * 5);
      await frames2(page);
    }
    pan.push(...(await markedFrames(page)).map((f) => f.ms));
    await page.mouse.up();
    release.push(...(await markedFrames(page)).filter((f) => f.type === 'mouseup').map((f) => f.ms));
    await page.evaluate(() => (window.__bench.mark = false));
  }
  console.log(`  drag pan step on screen (second frame after the move): ${stats(pan)}`);
  console.log(`  drag released and redrawn (second frame after the release): ${stats(release)}`);
}

const dir = await workDir();
const service = await startExportService();
const browser = await launch();
try {
  // The served pages reach their own loopback server.
  await browser.context.unrouteAll();
  await browser.context.addInitScript(probe);
  for (const sheet of SHEETS) {
    const ways = opts.way === 'both' ? ['embedded', 'served'] : [opts.way];
    for (const way of ways) {
      const urls = [];
      const servers = [];
      try {
        for (const [i, bin] of BINS.entries()) {
          if (way === 'embedded') {
            const out = path.join(dir, `${path.basename(sheet, '.kicad_sch')}-${i}.html`);
            await embedWith(bin, service, sheet, out);
            urls.push(pathToFileURL(out).href);
          } else {
            const server = await startServe(bin, sheet, service);
            servers.push(server);
            urls.push(server.url);
          }
        }
        const {pages, figures} = await measureLoads(browser.context, urls);
        // The interactions, one build after the other on its last loaded page.
        for (const [i, bin] of BINS.entries()) {
          console.log(`${path.basename(sheet)}, ${way}, ${bin}:`);
          printLoad(figures[i]);
          // A page in the background gets no animation frames.
          await pages[i].bringToFront();
          if (MOVES > 0) await measureInteraction(pages[i]);
          await pages[i].close();
        }
      } finally {
        for (const server of servers) await server.stop();
      }
    }
  }
} finally {
  await browser.close();
  await service.stop();
  await rm(dir, {recursive: true, force: true});
}

// Writes the page with the given program.
async function embedWith(bin, service, sheet, out) {
  await new Promise((resolve, reject) => {
    const child = spawn(bin, ['embed', '--file', sheet, '--out', out], {
      stdio: 'ignore',
      env: {...process.env, KICAD_SERVICE_API: service.base},
    });
    child.once('exit', (code) => (code === 0 ? resolve() : reject(new Error(`embed ended with ${code}`))));
  });
}

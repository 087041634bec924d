// Viewer benchmark: the largest KiCad demo sheet as a self-contained page in
// Debian's headless Chromium. Prints
//   - the time from the start of navigation to a mounted, wired sheet (the
//     component list filled), with the page's own DOMContentLoaded and load
//     times for comparison;
//   - the time from a pointer move onto a component to its highlight being
//     applied (the move event's time stamp to the end of its dispatch), and
//     to the next frame, as median and worst over many moves.
// Figures only; nothing is asserted.
//
//   QUOR_BUILD_DIR=build node bench/viewer_bench.mjs [--sheet FILE] [--moves N] [--runs N]
//     [--viewer FILE]   (another viewer script put into the page in place of the built-in one)
import {readFile, rm, writeFile} from 'node:fs/promises';
import path from 'node:path';
import {pathToFileURL} from 'node:url';
import {parseArgs} from 'node:util';

import {DEMOS, DESKTOP, embedPage, launch, startExportService, workDir} from '../tests/browser/support.mjs';

const {values: opts} = parseArgs({
  options: {
    sheet: {type: 'string', default: path.join(DEMOS, 'tiny_tapeout', 'tinytapeout-demo.kicad_sch')},
    moves: {type: 'string', default: '200'},
    runs: {type: 'string', default: '5'},
    viewer: {type: 'string'},
  },
});

function stats(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return `median ${q(0.5).toFixed(2)} ms, p90 ${q(0.9).toFixed(2)} ms, worst ${
      s[s.length - 1].toFixed(2)} ms (n=${s.length})`;
}

// Puts another viewer script into a page written by embed: the page's
// second inline script is the viewer.
function swapViewer(html, js) {
  const marker = '};</script>\n<script>';
  const at = html.indexOf(marker);
  const end = html.lastIndexOf('</script>');
  if (at < 0 || end < at) throw new Error('not a page written by embed');
  return html.slice(0, at + marker.length) + js + html.slice(end);
}

// Records, in the page, when the component list gets filled (the last step
// of mounting) and the timings of every pointer move.
const probe = () => {
  window.__bench = {moves: []};
  document.addEventListener('DOMContentLoaded', () => {
    window.__bench.dclStart = performance.now();
    const list = document.getElementById('complist');
    new MutationObserver((_, obs) => {
      window.__bench.mountedAt = performance.now();
      obs.disconnect();
    }).observe(list, {childList: true});
  });
  // First listener of every move (capture on the window) and last (bubble on
  // the window, after the sheet's own handler).
  let current = null;
  window.addEventListener(
      'mousemove',
      (e) => {
        current = {start: e.timeStamp, dispatched: performance.now()};
      },
      true,
  );
  window.addEventListener('mousemove', () => {
    const m = current;
    m.handled = performance.now();
    requestAnimationFrame(() => requestAnimationFrame(() => (m.frame = performance.now())));
    window.__bench.moves.push(m);
  });
};

const dir = await workDir();
const service = await startExportService();
let pagePath;
try {
  pagePath = await embedPage(service, opts.sheet, path.join(dir, 'bench.html'));
} finally {
  await service.stop();
}
if (opts.viewer) {
  const html = await readFile(pagePath, 'utf8');
  await writeFile(pagePath, swapViewer(html, await readFile(opts.viewer, 'utf8')));
}
const html = await readFile(pagePath, 'utf8');

const browser = await launch();
try {
  await browser.context.addInitScript(probe);
  console.log(`sheet ${opts.sheet}`);
  console.log(`page ${(html.length / 1048576).toFixed(2)} MiB`);

  const mounts = [];
  const mountSteps = [];
  let page;
  for (let run = 0; run < Number(opts.runs); run++) {
    if (page) await page.close();
    page = await browser.context.newPage();
    await page.setViewportSize(DESKTOP);
    await page.goto(pathToFileURL(pagePath).href, {waitUntil: 'load'});
    await page.waitForFunction(() => window.__bench.mountedAt !== undefined, null, {timeout: 60000});
    const t = await page.evaluate(() => {
      const nav = performance.getEntriesByType('navigation')[0];
      return {
        mounted: window.__bench.mountedAt,
        received: nav.responseEnd,
        parsed: nav.domInteractive,
        mount: window.__bench.mountedAt - window.__bench.dclStart,
        load: nav.loadEventEnd,
      };
    });
    mounts.push(t.mounted);
    mountSteps.push(t.mount);
    console.log(
        `run ${run + 1}: mounted and wired at ${t.mounted.toFixed(1)} ms: file read by ` +
        `${t.received.toFixed(1)} ms, page parsed and inline scripts run by ${t.parsed.toFixed(1)} ms, ` +
        `mount ${t.mount.toFixed(1)} ms; load event end ${t.load.toFixed(1)} ms`);
  }
  console.log(`load to mounted and wired: ${stats(mounts)}`);
  console.log(`mount alone (svg put in, index, list, handlers): ${stats(mountSteps)}`);

  const facts = await page.evaluate(() => ({
                                      paths: document.querySelectorAll('#svgbox svg path').length,
                                      tagged: document.querySelectorAll('.quor-sheet [data-cref]').length,
                                      hotspots: document.querySelectorAll('.quor-comp').length,
                                    }));
  console.log(
      `sheet: ${facts.paths} paths, ${facts.tagged} tagged drawing elements, ${facts.hotspots} hotspots`);

  // Hotspot centres that are really on top (not under a panel), and one
  // empty place of the sheet to move through between components.
  const targets = await page.evaluate(() => {
    const out = [];
    for (const el of document.querySelectorAll('.quor-comp')) {
      const b = el.getBoundingClientRect();
      const x = b.left + b.width / 2;
      const y = b.top + b.height / 2;
      if (document.elementFromPoint(x, y) === el) out.push({ref: el.getAttribute('data-ref'), x, y});
    }
    return out;
  });
  const off = await page.evaluate(() => {
    for (let y = 10; y < innerHeight; y += 7)
      for (let x = 10; x < innerWidth; x += 7) {
        const el = document.elementFromPoint(x, y);
        if (el && el.closest('svg') && !el.closest('.quor-comp')) return {x, y};
      }
    return null;
  });
  const n = Number(opts.moves);
  const highlighted = [];
  const framed = [];
  const waited = [];        // event time stamp to the first listener
  const handling = [];      // first listener to the end of the dispatch (the viewer's work)
  const unlit = new Set();  // components that own no tagged drawing element
  for (let i = 0; i < n; i++) {
    const t = targets[i % targets.length];
    await page.mouse.move(off.x, off.y);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.evaluate(() => (window.__bench.moves.length = 0));
    await page.mouse.move(t.x, t.y);
    const m = await page.waitForFunction(() => {
      const mv = window.__bench.moves.at(-1);
      return mv && mv.frame !== undefined && mv;
    });
    const {start, dispatched, handled, frame} = await m.jsonValue();
    waited.push(dispatched - start);
    handling.push(handled - dispatched);
    if (await page.evaluate(() => document.querySelectorAll('.symhl').length === 0)) unlit.add(t.ref);
    highlighted.push(handled - start);
    framed.push(frame - start);
  }
  console.log(`hover to highlight applied: ${stats(highlighted)}`);
  if (unlit.size)
    console.log(`components hovered without a drawing element to light: ${[...unlit].join(' ')}`);
  console.log(`  of which the browser before the first listener (input queue, hit test): ${stats(waited)}`);
  console.log(`  of which the dispatch to the viewer's handlers: ${stats(handling)}`);
  console.log(`hover to the second frame after it: ${stats(framed)}`);
} finally {
  await browser.close();
  await rm(dir, {recursive: true, force: true});
}

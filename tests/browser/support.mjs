// Shared pieces of the browser tests: Debian's Chromium through
// playwright-core, pages written by the real program (embed, render through
// a local quor-sheet-export and kicad-cli), and pages served from a made-up
// origin through request interception.
//
// Run on their own (CTest runs the same as the test "browser"):
//   QUOR_BUILD_DIR=build node --test tests/browser/
// Screenshots of a demo sheet go to $QUOR_BUILD_DIR/screenshots/.
import {execFile, spawn} from 'node:child_process';
import {mkdir, mkdtemp, readFile, rm} from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import {after, before} from 'node:test';
import {fileURLToPath} from 'node:url';
import {promisify} from 'node:util';
import {chromium} from 'playwright-core';

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const FIXTURES = path.join(REPO, 'tests', 'browser', 'fixtures');
export const DEMOS = '/usr/share/kicad/demos';
// KiCad 10's demos, in the root file system the set-up makes for KiCad 10.
export const KICAD10_DEMOS = '/var/lib/quor-kicad/10/usr/share/kicad/demos';

export const BUILD_DIR = process.env.QUOR_BUILD_DIR;
if (!BUILD_DIR) throw new Error('QUOR_BUILD_DIR must name the build directory with the built programs');
const VIEWER_BIN = path.join(BUILD_DIR, 'src', 'main', 'quor-schematic-viewer');
const EXPORT_BIN = path.join(BUILD_DIR, 'src', 'export_service', 'quor-sheet-export');

export const CHROMIUM = process.env.QUOR_CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export const DESKTOP = {
  width: 1400,
  height: 900
};
export const NARROW = {
  width: 600,
  height: 800
};

const execFileP = promisify(execFile);

// Starts Debian's Chromium with a fresh profile folder. Returns the browser
// context and a function that closes it and removes the profile.
export async function launch(options = {}) {
  const profile = await mkdtemp(path.join(os.tmpdir(), 'quor-browser-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: DESKTOP,
    ...options,
  });
  // Nothing outside the test's own routes and files may be reached.
  await context.route(/^(?!file:|data:|about:|http:\/\/viewer\.test\/)/, (route) => route.abort());
  return {
    context,
    async close() {
      await context.close();
      await rm(profile, {recursive: true, force: true});
    },
  };
}

// Runs the local export service on a free loopback port until stop().
export async function startExportService() {
  // The service a whole test run shares (scripts/test.sh), whose disk cache
  // holds every drawing another test already asked for.
  const shared = process.env.QUOR_EXPORT_SERVICE;
  if (shared) return {base: shared, async stop() {}};
  const child = spawn(EXPORT_BIN, ['--port', '0', '--no-disk-cache'], {stdio: ['ignore', 'ignore', 'pipe']});
  const base = await new Promise((resolve, reject) => {
    let seen = '';
    const onData = (chunk) => {
      seen += chunk;
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(seen);
      if (m) {
        child.stderr.off('data', onData);
        child.stderr.resume();
        resolve(m[1]);
      }
    };
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', onData);
    child.once('exit', (code) => reject(new Error(`quor-sheet-export ended early (${code}): ${seen}`)));
    child.once('error', reject);
  });
  return {
    base,
    async stop() {
      if (child.exitCode !== null) return;
      const gone = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await gone;
    },
  };
}

// A scratch folder for the pages of one test file, removed by the caller.
export async function workDir() {
  const dir = path.join(BUILD_DIR, 'browser-tests');
  await mkdir(dir, {recursive: true});
  return mkdtemp(path.join(dir, 'run-'));
}

// The set-up of a test file over pages the program wrote: before its tests, a
// local export service, a work folder, `write(service, dir)` to write the
// pages, then a fresh browser (offline with `offline`: it reaches nothing but
// files); after them, all of it closed and removed. The service is stopped
// once the pages are written, or with `keepService` kept for the tests and
// stopped at the end. The returned object's browser, dir and service are
// set when the set-up has run.
export function pagesSuite(write, {keepService = false, offline = false} = {}) {
  const suite = {browser: undefined, dir: undefined, service: undefined};
  before(async () => {
    const service = await startExportService();
    if (keepService) suite.service = service;
    try {
      suite.dir = await workDir();
      await write(service, suite.dir);
    } finally {
      if (!keepService) await service.stop();
    }
    suite.browser = await launch();
    if (offline) await suite.browser.context.setOffline(true);
  });
  after(async () => {
    await suite.browser?.close();
    await suite.service?.stop();
    if (suite.dir) await rm(suite.dir, {recursive: true, force: true});
  });
  return suite;
}

// Writes the self-contained page of `sheet` with the real program.
export async function embedPage(service, sheet, out) {
  await execFileP(VIEWER_BIN, ['embed', '--file', sheet, '--out', out], {
    env: {...process.env, KICAD_SERVICE_API: service.base},
  });
  return out;
}

// Writes the self-contained page of the whole design whose root is `root`.
export async function embedDesign(service, root, out) {
  await execFileP(VIEWER_BIN, ['embed', '--hierarchy', '--file', root, '--out', out], {
    env: {...process.env, KICAD_SERVICE_API: service.base},
    maxBuffer: 1 << 20,
  });
  return out;
}

// Writes the review page of two revisions of a design (folders or root
// sheets) with the real program.
export async function diffPage(service, oldRoot, newRoot, out) {
  await execFileP(VIEWER_BIN, ['diff', '--hierarchy', '--old', oldRoot, '--new', newRoot, '--out', out], {
    env: {...process.env, KICAD_SERVICE_API: service.base},
    maxBuffer: 1 << 20,
  });
  return out;
}

// Renders `sheet` with the real program; gives the composed SVG text and the
// meta document as an object, as the live server's state answer holds them.
export async function renderSheet(service, sheet, dir) {
  const out = path.join(dir, path.basename(sheet, '.kicad_sch') + '.svg');
  await execFileP(VIEWER_BIN, ['render', '--file', sheet, '--out', out, '--meta'], {
    env: {...process.env, KICAD_SERVICE_API: service.base},
  });
  const svg = await readFile(out, 'utf8');
  const meta = JSON.parse(await readFile(out.replace(/\.svg$/, '.meta.json'), 'utf8'));
  return {svg, meta};
}

// Starts `quor-schematic-viewer serve --port 0 ARGS...` with `env` and reads
// the bound address from its serving line. The state has the child, its
// origin and base address, its standard error so far and a promise of its
// exit ({code, signal}).
export async function startServe(args, env) {
  const child = spawn(VIEWER_BIN, ['serve', '--port', '0', ...args], {stdio: ['ignore', 'ignore', 'pipe'], env});
  const state = {child, stderr: ''};
  state.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({code, signal})));
  child.stderr.setEncoding('utf8');
  state.origin = await new Promise((resolve, reject) => {
    child.stderr.on('data', (chunk) => {
      state.stderr += chunk;
      const m = /serving on (http:\/\/127\.0\.0\.1:\d+)\n/.exec(state.stderr);
      if (m) resolve(m[1]);
    });
    state.exited.then(({code}) => reject(new Error(`serve ended early (${code}): ${state.stderr}`)));
  });
  state.base = state.origin + '/';
  return state;
}

export const ORIGIN = 'http://viewer.test';

// The viewer script as the build bundles it from assets/viewer/.
export const VIEWER_JS = path.join(BUILD_DIR, 'assets', 'viewer.js');

// Serves the viewer page from the repository and the built viewer script at
// `base` (a folder address on the made-up origin) and hands "state" and
// "enrich" to the given handlers, which receive the Playwright route and the
// request's URL.
export async function servePage(page, {base = ORIGIN + '/', state, enrich} = {}) {
  const [html, js] = await Promise.all([
    readFile(path.join(REPO, 'assets', 'index.html'), 'utf8'),
    readFile(VIEWER_JS, 'utf8'),
  ]);
  await page.route(ORIGIN + '/**', async (route) => {
    const url = new URL(route.request().url());
    const rel = url.pathname.startsWith(new URL(base).pathname) ?
        url.pathname.slice(new URL(base).pathname.length) :
        null;
    if (rel === '' || rel === 'index.html') {
      return route.fulfill({contentType: 'text/html; charset=utf-8', body: html});
    }
    if (rel === 'viewer.js') return route.fulfill({contentType: 'text/javascript; charset=utf-8', body: js});
    if (rel === 'state' && state) return state(route, url);
    if (rel === 'enrich' && enrich) return enrich(route, url);
    return route.fulfill({status: 404, body: 'not found'});
  });
}

export function json(route, body, status = 200) {
  return route.fulfill({status, contentType: 'application/json', body: JSON.stringify(body)});
}

// Waits (in Node's own time) until `check` returns a truthy value.
export async function until(check, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(20);
  }
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Page-side helpers, evaluated in the viewer page.

// The centre of the hotspot of `ref` in window coordinates.
export async function hotspotCentre(page, ref) {
  return page.evaluate((r) => {
    for (const el of document.querySelectorAll('.quor-comp')) {
      if (el.getAttribute('data-ref') === r) {
        const b = el.getBoundingClientRect();
        return {x: b.left + b.width / 2, y: b.top + b.height / 2};
      }
    }
    return null;
  }, ref);
}

// What the viewer shows: highlighted references, selected rows, the card.
export async function viewState(page) {
  return page.evaluate(() => {
    const card = document.getElementById('card');
    const hl = new Set();
    for (const el of document.querySelectorAll('.symhl')) hl.add(el.getAttribute('data-cref'));
    const cs = getComputedStyle(card);
    const box = card.getBoundingClientRect();
    return {
      highlighted: [...hl].sort(),
      highlightedCount: document.querySelectorAll('.symhl').length,
      dim: !!document.querySelector('#svgbox svg.dim'),
      selectedRows: [...document.querySelectorAll('.crow.sel')].map((r) => r.getAttribute('data-ref')),
      card: {
        visible: cs.display !== 'none',
        brief: card.classList.contains('brief'),
        pinned: card.classList.contains('pinned'),
        text: card.innerText,
        left: box.left,
        top: box.top,
        width: box.width,
        height: box.height,
      },
    };
  });
}

// The number of drawing elements per data-cref inside the sheet group.
export async function crefCounts(page) {
  return page.evaluate(() => {
    const counts = {};
    for (const el of document.querySelectorAll('.quor-sheet [data-cref]')) {
      const r = el.getAttribute('data-cref');
      counts[r] = (counts[r] || 0) + 1;
    }
    return counts;
  });
}

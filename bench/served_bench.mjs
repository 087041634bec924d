// Served-design benchmark: `serve --file ROOT --hierarchy` on loopback with
// the largest hierarchical KiCad demo design (vme-wren, 73 sheet instances,
// copied to a scratch folder), through the local quor-sheet-export and
// kicad-cli, opened in Debian's headless Chromium. It prints
//   - serve's start: process start to its serving line, with the export
//     service's cache holding the design (a first start warms it);
//   - the bytes the page downloads as sent (compressed where the server
//     compresses, headers included): when it opens, until the root sheet is
//     drawn, by kind (page, script, state, drawings, part lookups); then
//     once the page has been quiet for a while (drawings fetched ahead);
//     then after opening N other sheets from the tree;
//   - for comparison, the state as a whole (every drawing inline, gzip as the
//     server sends it): the form whose drawings the served state leaves out,
//     rebuilt from the state and the drawings as served. A build whose state
//     still carries the drawings is measured as it is (QUOR_BUILD_DIR).
// Figures only; nothing is asserted.
//
//   QUOR_BUILD_DIR=build node bench/served_bench.mjs [--root FILE] [--starts N] [--opens N]
import {spawn} from 'node:child_process';
import {cp, rm} from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import {parseArgs} from 'node:util';
import {gzipSync} from 'node:zlib';

import {BUILD_DIR, DEMOS, DESKTOP, launch, sleep, startExportService, workDir} from '../tests/browser/support.mjs';
import {stats} from './figures.mjs';

const {values: opts} = parseArgs({
  options: {
    root: {type: 'string', default: path.join(DEMOS, 'vme-wren', 'vme-wren.kicad_sch')},
    starts: {type: 'string', default: '3'},
    opens: {type: 'string', default: '10'},
  },
});
const STARTS = Math.max(1, Number(opts.starts));
const OPENS = Number(opts.opens);
const BIN = path.join(BUILD_DIR, 'src', 'main', 'quor-schematic-viewer');

// Starts serve on ROOT; resolves once it prints its serving line, with the
// time that took.
function startServe(root, env) {
  const t0 = process.hrtime.bigint();
  const child = spawn(BIN, ['serve', '--port', '0', '--bind', '127.0.0.1', '--hierarchy', '--file', root],
                      {stdio: ['ignore', 'ignore', 'pipe'], env});
  let stderr = '';
  child.stderr.setEncoding('utf8');
  return new Promise((resolve, reject) => {
    child.stderr.on('data', (c) => {
      stderr += c;
      const m = /serving on (http:\/\/127\.0\.0\.1:\d+)\n/.exec(stderr);
      if (m) resolve({child, base: m[1] + '/', ms: Number(process.hrtime.bigint() - t0) / 1e6});
    });
    child.once('exit', (code) => reject(new Error(`serve ended early (${code}): ${stderr}`)));
  });
}

async function stop(server) {
  if (server.child.exitCode !== null) return;
  const gone = new Promise((resolve) => server.child.once('exit', resolve));
  server.child.kill('SIGTERM');
  await gone;
}

// GET `url` without decompressing: the body as sent.
function rawGet(url, gzip) {
  return new Promise((resolve, reject) => {
    http.get(url, {headers: gzip ? {'Accept-Encoding': 'gzip'} : {}}, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks)}));
    }).on('error', reject);
  });
}

function kindOf(url) {
  const p = new URL(url).pathname;
  if (p === '/' || p === '/index.html') return 'page';
  if (p === '/viewer.js') return 'script';
  if (p === '/state') return 'state';
  if (p.startsWith('/sheet/')) return 'drawings';
  if (p === '/enrich') return 'lookups';
  return 'other';
}

const kib = (n) => `${(n / 1024).toFixed(0)} KiB`;
const mb = (n) => `${(n / 1e6).toFixed(2)} MB`;

// Bytes by kind, from the network events of the browser (encoded lengths:
// as sent, headers included).
function meter(cdp) {
  const kinds = new Map();
  const counts = {drawings: 0};
  const byId = new Map();
  cdp.on('Network.requestWillBeSent', (e) => byId.set(e.requestId, kindOf(e.request.url)));
  cdp.on('Network.loadingFinished', (e) => {
    const kind = byId.get(e.requestId) || 'other';
    kinds.set(kind, (kinds.get(kind) || 0) + e.encodedDataLength);
    if (kind === 'drawings') counts.drawings++;
  });
  return {
    snapshot() {
      const out = Object.fromEntries(kinds);
      out.total = [...kinds.values()].reduce((a, b) => a + b, 0);
      out.fetchedDrawings = counts.drawings;
      return out;
    },
  };
}

function show(label, s) {
  const parts = ['page', 'script', 'state', 'drawings', 'lookups', 'other'].filter((k) => s[k])
                    .map((k) => `${k} ${kib(s[k])}`);
  console.log(`  ${label}: ${mb(s.total)} (${parts.join(', ')}; ${s.fetchedDrawings} drawings)`);
}

const service = await startExportService();
const dir = await workDir();
const browser = await launch();
let server;
try {
  // A copy of the design's folder, so that nothing is written beside the
  // installed demo.
  const folder = path.join(dir, 'design');
  await cp(path.dirname(opts.root), folder, {recursive: true});
  const root = path.join(folder, path.basename(opts.root));
  const env = {...process.env, KICAD_SERVICE_API: service.base, QUOR_CONTAINER_HOST: '127.0.0.1'};

  console.log(`design ${path.relative(DEMOS, opts.root)} (${BUILD_DIR})`);
  const cold = await startServe(root, env);
  await stop(cold);
  const starts = [];
  for (let i = 0; i < STARTS; i++) {
    server = await startServe(root, env);
    starts.push(server.ms);
    if (i + 1 < STARTS) await stop(server);
  }
  console.log(`  serve start to its serving line: cold export ${cold.ms.toFixed(0)} ms; export cached: ${stats(starts)}`);

  // The state as sent, and the whole-state form.
  const state = await rawGet(server.base + 'state', true);
  const text = (await rawGet(server.base + 'state', false)).body.toString('utf8');
  const sheets = JSON.parse(text).sheets;
  let whole = text;
  let drawingBytes = 0;
  if (sheets.some((s) => typeof s.svgUrl === 'string')) {
    const packed = new Map();
    for (const s of sheets) {
      if (packed.has(s.svgUrl)) continue;
      const got = await rawGet(server.base + s.svgUrl, true);
      drawingBytes += got.body.length;
      packed.set(s.svgUrl, got.body.toString('base64'));
    }
    whole = text.replace(/"svgUrl":"(sheet\/[0-9a-f]+\.svg)"/g, (_, url) => `"svgz":"${packed.get(url)}"`);
  }
  const wholeGzip = gzipSync(whole, {level: 1}).length;
  console.log(`  state as served: ${mb(text.length)}, ${mb(state.body.length)} ${state.headers['content-encoding'] || 'plain'}` +
              `; ${sheets.length} sheets`);
  console.log(`  drawings on their own (gzip, all sheets): ${mb(drawingBytes)}`);
  console.log(`  the whole-state form (every drawing inline): ${mb(whole.length)}, ${mb(wholeGzip)} gzip`);

  await browser.context.route(server.base + '**', (route) => route.continue());
  const page = await browser.context.newPage();
  await page.setViewportSize(DESKTOP);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.setCacheDisabled', {cacheDisabled: false});
  const bytes = meter(cdp);
  const drawn = (i) => page.waitForSelector(`#svgbox[data-sheet="${i}"]:not([aria-busy]) svg .quor-overlay`,
                                            {timeout: 120000});
  await page.goto(server.base);
  await drawn(0);
  show('page opened, root sheet drawn', bytes.snapshot());
  // Quiet: drawings fetched ahead in idle time have arrived.
  await sleep(3000);
  show('then 3 s idle', bytes.snapshot());

  // Sheets opened from the tree in a shuffled order (a fixed seed, so runs
  // compare).
  let seed = 12345;
  const rand = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  const all = [...Array(sheets.length).keys()].filter((i) => i !== 0);
  const order = [];
  while (all.length) order.push(all.splice(Math.floor(rand() * all.length), 1)[0]);
  for (const i of order.slice(0, OPENS)) {
    await page.click(`#sheettree .srow[data-sheet="${i}"]`);
    await drawn(i);
  }
  show(`then ${Math.min(OPENS, order.length)} other sheets opened`, bytes.snapshot());
  await page.close();
} finally {
  if (server) await stop(server);
  await browser.close();
  await service.stop();
  await rm(dir, {recursive: true, force: true});
}

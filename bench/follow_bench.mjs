// Live-follow benchmark: `serve` on loopback with several open pages in
// Debian's headless Chromium. Prints
//   - the time from a /load's answer to each open page showing the new
//     sheet (its title changed), over several loads of two sheets in turn;
//   - what the idle open pages cost the server: its CPU time and the number
//     of /state requests over a quiet period.
// Figures only; nothing is asserted.
//
//   QUOR_BUILD_DIR=build node bench/follow_bench.mjs [--pages N] [--loads N] [--idle SECONDS]
import {spawn} from 'node:child_process';
import {readFile} from 'node:fs/promises';
import path from 'node:path';
import {parseArgs} from 'node:util';

import {BUILD_DIR, DEMOS, FIXTURES, launch, sleep, startExportService} from '../tests/browser/support.mjs';

const {values: opts} = parseArgs({
  options: {
    pages: {type: 'string', default: '4'},
    loads: {type: 'string', default: '6'},
    idle: {type: 'string', default: '10'},
  },
});

function stats(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return `median ${q(0.5).toFixed(0)} ms, p90 ${q(0.9).toFixed(0)} ms, best ${s[0].toFixed(0)} ms, worst ${
      s[s.length - 1].toFixed(0)} ms (n=${s.length})`;
}

// CPU time (user + system) of a process in milliseconds, from /proc.
async function cpuMs(pid) {
  const stat = await readFile(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / 100;  // utime, stime in clock ticks (100 Hz)
}

const sheets = [
  {name: 'resistors', text: await readFile(path.join(FIXTURES, 'resistors.kicad_sch'), 'utf8')},
  {name: 'ecc83', text: await readFile(path.join(DEMOS, 'ecc83', 'ecc83-pp.kicad_sch'), 'utf8').catch(() => null)},
].filter((s) => s.text !== null);

const service = await startExportService();
const child = spawn(path.join(BUILD_DIR, 'src', 'main', 'quor-schematic-viewer'), ['serve', '--port', '0'], {
  stdio: ['ignore', 'ignore', 'pipe'],
  env: {...process.env, KICAD_SERVICE_API: service.base, QUOR_CONTAINER_HOST: '127.0.0.1'},
});
let stderr = '';
child.stderr.setEncoding('utf8');
const base = await new Promise((resolve, reject) => {
  child.stderr.on('data', (c) => {
    stderr += c;
    const m = /serving on (http:\/\/127\.0\.0\.1:\d+)\n/.exec(stderr);
    if (m) resolve(m[1] + '/');
  });
  child.once('exit', (code) => reject(new Error(`serve ended early (${code}): ${stderr}`)));
});
const browser = await launch();
await browser.context.route(base + '**', (route) => route.continue());
try {
  const load = (s) => fetch(base + 'load', {
    method: 'POST',
    headers: {'Content-Type': 'application/json'},
    body: JSON.stringify({kicadSch: s.text, name: s.name}),
  });
  await load(sheets[0]);
  const pages = [];
  let stateRequests = 0;
  let notModified = 0;
  for (let i = 0; i < Number(opts.pages); i++) {
    const page = await browser.context.newPage();
    page.on('response', (r) => {
      if (new URL(r.url()).pathname !== '/state') return;
      stateRequests++;
      if (r.status() === 304) notModified++;
    });
    await page.goto(base);
    await page.waitForSelector('#svgbox svg');
    pages.push(page);
  }

  const delays = [];
  for (let n = 1; n <= Number(opts.loads); n++) {
    const s = sheets[n % sheets.length];
    const watching = pages.map((p) => p.evaluate((title) => new Promise((resolve) => {
      const check = () => document.title.startsWith(title + ' ') ? resolve(performance.now() + performance.timeOrigin) :
                                                                   requestAnimationFrame(check);
      check();
    }), s.name));
    const res = await load(s);
    const answered = Date.now();
    if (res.status !== 200) throw new Error('load failed: ' + (await res.text()));
    for (const shown of await Promise.all(watching)) delays.push(Math.max(0, shown - answered));
  }
  console.log(`live follow: /load answered to the sheet shown in ${pages.length} open pages: ${stats(delays)}`);

  await sleep(1000);
  const requestsBefore = stateRequests;
  const notModifiedBefore = notModified;
  const cpuBefore = await cpuMs(child.pid);
  await sleep(Number(opts.idle) * 1000);
  const cpu = (await cpuMs(child.pid)) - cpuBefore;
  const polls = stateRequests - requestsBefore;
  console.log(`idle: ${pages.length} open pages over ${opts.idle} s: ${polls} /state requests, ` +
              `${notModified - notModifiedBefore} of them answered 304; ` +
              `server CPU ${cpu.toFixed(0)} ms (${(cpu / Number(opts.idle) / 10).toFixed(2)}% of one core)`);
} finally {
  await browser.close();
  await fetch(base + 'shutdown', {method: 'POST', body: ''}).catch(() => {});
  await service.stop();
}

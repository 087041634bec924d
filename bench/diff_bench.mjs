// `diff --hierarchy` of two revisions of vme-wren (the second with one
// value changed) against one `embed --hierarchy` of the design, every run
// with the export service's cache warm for both revisions: wall time of the
// program from start to exit. Measured: diff writing only CHANGES.json
// (netlists), diff writing the review page too (netlists and drawings), and
// embed. Figures only; nothing is asserted.
//
//   QUOR_BUILD_DIR=build node bench/diff_bench.mjs [--runs N]
import {execFile} from 'node:child_process';
import {cp, readFile, rm, writeFile} from 'node:fs/promises';
import path from 'node:path';
import {parseArgs} from 'node:util';
import {promisify} from 'node:util';

import {BUILD_DIR, DEMOS, startExportService, workDir} from '../tests/browser/support.mjs';
import {stats} from './figures.mjs';

const {values: opts} = parseArgs({options: {runs: {type: 'string', default: '5'}}});
const RUNS = Number(opts.runs);
const BIN = path.join(BUILD_DIR, 'src', 'main', 'quor-schematic-viewer');
const run = promisify(execFile);

const dir = await workDir();
const service = await startExportService();
try {
  const oldDir = path.join(dir, 'old');
  const newDir = path.join(dir, 'new');
  for (const d of [oldDir, newDir]) await cp(path.join(DEMOS, 'vme-wren'), d, {recursive: true});
  const root = path.join(newDir, 'vme-wren.kicad_sch');
  const text = await readFile(root, 'utf8');
  const at = text.indexOf('(property "Value" "', text.indexOf('\n\t(symbol\n'));
  await writeFile(root, text.slice(0, at) + text.slice(at).replace(/\(property "Value" "[^"]*"/, '(property "Value" "BENCH"'));
  const env = {...process.env, KICAD_SERVICE_API: service.base};
  const time = async (args) => {
    const t0 = process.hrtime.bigint();
    await run(BIN, args, {env, maxBuffer: 1 << 24});
    return Number(process.hrtime.bigint() - t0) / 1e6;
  };
  const jobs = {
    'diff --json': ['diff', '--hierarchy', '--old', oldDir, '--new', newDir, '--json', path.join(dir, 'c.json')],
    'diff --out': ['diff', '--hierarchy', '--old', oldDir, '--new', newDir, '--out', path.join(dir, 'r.html')],
    'embed': ['embed', '--hierarchy', '--file', root, '--out', path.join(dir, 'e.html')],
  };
  // Warm: every export both revisions need, once.
  await time(jobs['diff --out']);
  await time(jobs['embed']);
  const samples = Object.fromEntries(Object.keys(jobs).map((k) => [k, []]));
  for (let i = 0; i < RUNS; i++) {
    for (const [k, args] of Object.entries(jobs)) samples[k].push(await time(args));
  }
  for (const [k, xs] of Object.entries(samples)) console.log(`${k.padEnd(12)} ${stats(xs)}`);
  const med = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  console.log(`diff --out / embed: ${(med(samples['diff --out']) / med(samples['embed'])).toFixed(2)}, ` +
              `diff --json / embed: ${(med(samples['diff --json']) / med(samples['embed'])).toFixed(2)}`);
} finally {
  await service.stop();
  await rm(dir, {recursive: true, force: true});
}

// Every KiCad demo sheet as a self-contained page written by the real
// program, opened from the file system with the network off: the sheet
// mounts, every component has its hotspot and its list row, the count is
// right, and the page raises no error.
import assert from 'node:assert/strict';
import {readdir, rm} from 'node:fs/promises';
import path from 'node:path';
import {pathToFileURL} from 'node:url';
import {test} from 'node:test';

import {DEMOS, embedPage, pagesSuite} from './support.mjs';

async function demoSheets(folder) {
  const out = [];
  for (const entry of await readdir(folder, {withFileTypes: true})) {
    const p = path.join(folder, entry.name);
    if (entry.isDirectory()) out.push(...await demoSheets(p));
    else if (entry.name.endsWith('.kicad_sch')) out.push(p);
  }
  return out.sort();
}

const suite = pagesSuite(async () => {}, {keepService: true, offline: true});

test('every demo sheet\'s embedded page works from the file system', async () => {
  const sheets = await demoSheets(DEMOS);
  assert.ok(sheets.length > 0, `no .kicad_sch under ${DEMOS}: install kicad-demos (scripts/setup.sh)`);
  const failures = [];
  for (const [i, sheet] of sheets.entries()) {
    const file = await embedPage(suite.service, sheet, path.join(suite.dir, `demo-${i}.html`));
    const page = await suite.browser.context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(pathToFileURL(file).href);
    await page.waitForFunction(() => window.__EMBED__ === true && document.getElementById('stat').textContent !== '');
    const got = await page.evaluate(() => {
      const comps = window.__SCH__.meta.components;
      const units = window.__SCH__.parts || [];
      // A part is a reference with its units; a unit placed twice under one
      // reference (a duplicate), a symbol of unknown unit or one not yet
      // annotated ("R?") is a part of its own: per reference, those symbols
      // plus as many parts as its most repeated unit.
      const byRef = new Map();
      comps.forEach((c, i) => {
        const u = Number(units[i] && units[i].unit) || 0;
        if (!byRef.has(c.reference)) byRef.set(c.reference, {own: 0, units: new Map()});
        const r = byRef.get(c.reference);
        if (c.reference.endsWith('?') || !(u > 0)) r.own++;
        else r.units.set(u, (r.units.get(u) || 0) + 1);
      });
      let parts = 0;
      let notPower = 0;
      for (const [ref, r] of byRef) {
        const n = r.own + Math.max(0, ...r.units.values());
        parts += n;
        if (!ref.startsWith('#')) notPower += n;
      }
      return {
        parts,
        notPower,
        svg: !!document.querySelector('#svgbox svg .quor-sheet'),
        hotspots: document.querySelectorAll('#svgbox .quor-comp').length,
        rows: document.querySelectorAll('#complist .crow').length,
        empty: document.querySelector('#complist > .muted')?.textContent ?? null,
        stat: document.getElementById('stat').textContent,
        comps: comps.length,
        count: window.__SCH__.meta.comp_count,
      };
    });
    // One row per part (the units of a part share one), and the count
    // leaves power symbols and flags out.
    const want = {
      parts: got.parts,
      notPower: got.notPower,
      svg: true,
      hotspots: got.count,
      rows: got.parts,
      empty: got.comps === 0 ? 'no components' : null,
      stat: `${got.notPower} parts`,
      comps: got.count,
      count: got.count,
    };
    try {
      assert.deepEqual(got, want);
      assert.deepEqual(errors, []);
    } catch (e) {
      failures.push(`${path.relative(DEMOS, sheet)}: ${e.message}`);
    }
    await page.close();
    await rm(file);
  }
  assert.deepEqual(failures, []);
});

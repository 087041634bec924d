// The live application end to end: `serve --file` on a KiCad demo sheet with
// LCSC numbers, rendered through the local quor-sheet-export and kicad-cli,
// enrichment answered by the stand-in catalogue and wiki tools; the page,
// script, state and enrichment all come from the real server.
import assert from 'node:assert/strict';
import {mkdir, readFile} from 'node:fs/promises';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {BUILD_DIR, DEMOS, hotspotCentre, launch, REPO, startExportService, startServe, until, viewState} from './support.mjs';

const SHEET = path.join(DEMOS, 'royalblue54L_feather', 'sch', 'nRF54L15.kicad_sch');

let service;
let server;  // {child, base, stderr, exited}
let browser;

before(async () => {
  service = await startExportService();
  server = await startServe(['--file', SHEET], {
    ...process.env,
    KICAD_SERVICE_API: service.base,
    // The stand-ins answer sample figures from tools/stand-ins/parts.json; a
    // delay keeps the first answer pending so the page has to poll.
    PATH: path.join(REPO, 'tools', 'stand-ins') + ':' + process.env.PATH,
    QUOR_STANDIN_DELAY_MS: '800',
    // Registration goes to a closed loopback port and fails at once.
    QUOR_CONTAINER_HOST: '127.0.0.1',
  });
  browser = await launch({locale: 'en-US'});
  // The test's own server is the one origin besides files the page may reach.
  await browser.context.route(server.base + '**', (route) => route.continue());
});

after(async () => {
  await browser?.close();
  if (server && server.child.exitCode === null) server.child.kill('SIGKILL');
  await service?.stop();
});

test('a card on the live sheet shows stock, price, tier and links after polling', async () => {
  const page = await browser.context.newPage();
  const enrich = [];
  page.on('response', async (res) => {
    if (new URL(res.url()).pathname === '/enrich') enrich.push({url: res.url(), body: await res.text()});
  });
  await page.goto(server.base);
  await page.waitForSelector('#svgbox svg .quor-comp');
  assert.match(await page.locator('#stat').innerText(), /^\d+ parts$/);

  // C12 is a 100nF capacitor with LCSC number C307331, which the sample
  // catalogue and wiki both know. It comes late in the sheet, so the
  // server's prefetch (one part after another) has not reached it yet.
  const at = await hotspotCentre(page, 'C12');
  assert.ok(at, 'C12 has a hotspot');
  await page.mouse.move(at.x, at.y);
  const card = await until(async () => {
    const s = await viewState(page);
    return s.card.text.includes('in stock') ? s.card : null;
  }, 'the enrichment answer in the card', 30000);

  assert.ok(card.visible && !card.brief);
  assert.match(card.text, /CL05B104KO5NNNC/);
  assert.match(card.text, /Samsung Electro-Mechanics/);
  assert.match(card.text, /412,000 in stock/);
  assert.match(card.text, /\$0\.0011/);
  assert.match(card.text, /Basic/);
  assert.match(card.text, /★ 96/);
  const links = await page.$$eval('#card .ci-lnk', (as) => as.map((a) => [a.textContent, a.href, a.target]));
  assert.deepEqual(links, [
    ['JLCPCB ↗', 'https://jlcpcb.com/partdetail/C307331', '_blank'],
    ['wiki page ↗', 'https://parts-wiki.example/passives/cl05b104-100nf-0402', '_blank'],
  ]);

  // A picture of the card for people to look at.
  const shots = path.join(BUILD_DIR, 'screenshots');
  await mkdir(shots, {recursive: true});
  const clip = {x: Math.max(0, card.left - 150), y: Math.max(0, card.top - 100), width: card.width + 300,
                height: card.height + 200};
  await page.screenshot({path: path.join(shots, 'live-card.png'), clip});

  // The server answered pending first, then the stored result.
  const mine = enrich.filter((e) => e.url.endsWith('enrich?mpn=100nF&lcsc=C307331'));
  assert.equal(mine[0].body, '{"pending":true}');
  assert.ok(mine.at(-1).body.startsWith('{"jlc_url":"https://jlcpcb.com/partdetail/C307331"'), mine.at(-1).body);
  await page.close();
});

test('a served page asks ahead for its sheet\'s parts, two at a time, each until its answer is in', async () => {
  const page = await browser.context.newPage();
  const asked = [];  // [url, body] of every finished request for stock
  let open = 0;
  let most = 0;
  page.on('request', (req) => {
    if (new URL(req.url()).pathname === '/enrich') most = Math.max(most, ++open);
  });
  page.on('requestfailed', (req) => {
    if (new URL(req.url()).pathname === '/enrich') open--;
  });
  page.on('requestfinished', async (req) => {
    if (new URL(req.url()).pathname !== '/enrich') return;
    open--;
    asked.push([req.url(), await (await req.response()).text()]);
  });
  await page.goto(server.base);
  await page.waitForSelector('#svgbox svg .quor-comp');
  const allowance = Number(await page.evaluate(() => document.documentElement.dataset.lookahead));
  assert.equal(allowance, 64);  // a quarter of the server's queue of 256
  // The sheet's parts with a value or part number, one lookup each.
  const components = await page.evaluate(() => fetch('state').then((r) => r.json()).then((d) => d.meta.components));
  const want = new Set();
  for (const c of components) {
    if (!c.value && !c.lcsc) continue;
    want.add(server.base + 'enrich?mpn=' + encodeURIComponent(c.value || '') +
             (c.lcsc ? '&lcsc=' + encodeURIComponent(c.lcsc) : ''));
  }
  assert.ok(want.size > 2 && want.size <= allowance, String(want.size));
  // No pointer moved: every request is the page's own asking ahead, and
  // every part is asked until the server has its answer.
  const answered = () => new Set(asked.filter(([, body]) => body !== '{"pending":true}').map(([u]) => u));
  await until(() => answered().size >= want.size, 'every answer ahead', 120000);
  assert.deepEqual([...answered()].sort(), [...want].sort());
  assert.deepEqual([...new Set(asked.map(([u]) => u))].sort(), [...want].sort());
  assert.ok(most <= 2, `at most two at a time, saw ${most}`);
  // The card of any of them shows its answer without asking again.
  const before = asked.length;
  const at = await hotspotCentre(page, 'C12');
  await page.mouse.move(at.x, at.y);
  await page.waitForFunction(() => /in stock/.test(document.getElementById('ci-enrich')?.textContent ?? ''));
  assert.equal(asked.length, before);
  await page.close();
});

test('a sheet posted to /load reaches an open page without a reload; idle polls are answered 304', async () => {
  const page = await browser.context.newPage();
  const polls = [];
  page.on('response', (res) => {
    if (new URL(res.url()).pathname === '/state') polls.push(res.status());
  });
  await page.goto(server.base);
  await page.waitForSelector('#svgbox svg .quor-comp');
  assert.equal(await page.title(), 'nRF54L15 \u2014 quor-schematic-viewer');
  await until(() => polls.filter((s) => s === 304).length >= 2, 'two idle polls answered 304');
  const kicadSch = await readFile(path.join(REPO, 'tests', 'browser', 'fixtures', 'resistors.kicad_sch'), 'utf8');
  const res = await fetch(server.base + 'load', {
    method: 'POST',
    headers: {'Content-Type': 'application/json'},
    body: JSON.stringify({kicadSch, name: 'resistors'}),
  });
  assert.equal(res.status, 200);
  await page.waitForFunction(() => document.title === 'resistors \u2014 quor-schematic-viewer', null, {timeout: 10000});
  assert.equal(await page.locator('#stat').innerText(), '6 parts');
  await page.close();
});

test('POST /shutdown is answered and ends the server with status 0', async () => {
  const res = await fetch(server.base + 'shutdown', {method: 'POST', body: ''});
  assert.equal(res.status, 200);
  assert.equal(await res.text(), '{"ok":true}');
  assert.deepEqual(await server.exited, {code: 0, signal: null});
  assert.match(server.stderr, /^\[quor-schematic-viewer\] loaded .*nRF54L15\.kicad_sch\n/);
});

// Pages of other origins cannot drive `serve`: a page served from another
// loopback address, and one from another port of the server's own address,
// post sheets to /load and ask for /shutdown by fetch without CORS and by
// auto-submitted forms, and ask /enrich for lookups through pictures. The real
// server answers them all 403; its sheet stays, it keeps running, and no
// lookup tool runs for the pictures' parts. Its own page, opened directly or
// through a link from the other page, still shows the sheet.
import assert from 'node:assert/strict';
import {chmod, mkdir, readFile, rm, writeFile} from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {FIXTURES, launch, REPO, sleep, startExportService, startServe, until, workDir} from './support.mjs';

const SHEET = path.join(FIXTURES, 'resistors.kicad_sch');
// The sheet's LCSC numbers, which the server looks up ahead on loading.
const SHEET_PARTS = ['C17414', 'C21190', 'C25804'];

let service;
let server;  // {child, base, origin, stderr, exited}
const attackers = [];  // {origin, close}
let browser;
let dir;
let toolLog;

// Lookup tools that write each call's arguments to a log, then run the
// stand-in of the same name.
async function recordingTools(bin, log) {
  await mkdir(bin, {recursive: true});
  for (const name of ['quor-jlcpcb', 'quor-wiki']) {
    const real = path.join(REPO, 'tools', 'stand-ins', name);
    const file = path.join(bin, name);
    await writeFile(file, `#!/bin/sh\nprintf '%s\\n' "${name} $*" >> '${log}'\nexec '${real}' "$@"\n`);
    await chmod(file, 0o755);
  }
}

// Distinct parts the attacking page asks lookups for, one picture each.
const PICTURE_PARTS = [1, 2, 3, 4].map((i) => ({mpn: `XO-PART-${i}`, lcsc: `C99000${i}`}));

// The attacking page. It posts `attack` (a sheet as JSON) to /load and asks
// for /shutdown, each by a fetch without CORS and by a form whose text/plain
// body is shaped as JSON, and loads one picture per part from /enrich.
function attackPage(target, attack) {
  const data = JSON.stringify({target, attack, parts: PICTURE_PARTS}).replace(/</g, '\\u003c');
  return `<!doctype html><meta charset="utf-8"><title>other site</title>
<iframe name="f-load"></iframe><iframe name="f-shutdown"></iframe>
<script>
const {target, attack, parts} = ${data};
// A text/plain form sends "name=value": the name holds the JSON up to an
// open string that swallows the "=".
function formPost(path, json) {
  const f = document.createElement('form');
  f.method = 'POST';
  f.enctype = 'text/plain';
  f.action = target + path;
  f.target = 'f-' + path.slice(1);
  const i = document.createElement('input');
  i.type = 'hidden';
  i.name = json.slice(0, -1) + ',"pad":"';
  i.value = '"}';
  f.append(i);
  document.body.append(f);
  f.submit();
}
const noCors = (path, body) => fetch(target + path, {method: 'POST', mode: 'no-cors', body}).catch(() => {});
(async () => {
  await noCors('/load', JSON.stringify(attack));
  formPost('/load', JSON.stringify({...attack, name: attack.name + '-form'}));
  await Promise.all(parts.map((p) => new Promise((done) => {
    const img = new Image();
    img.onload = img.onerror = done;
    img.src = target + '/enrich?mpn=' + encodeURIComponent(p.mpn) + '&lcsc=' + encodeURIComponent(p.lcsc);
    document.body.append(img);
  })));
  formPost('/shutdown', '{"ok":true}');
  await noCors('/shutdown', '{}');
})();
</script>
`;
}

// A page of the other site with nothing but a link to the server's page.
function linkPage(target) {
  return `<!doctype html><meta charset="utf-8"><title>other site</title><a id="open" href="${target}/">open the viewer</a>`;
}

// A tiny HTTP server on `host` that serves the given pages.
async function startAttacker(host, pages) {
  const srv = http.createServer((req, res) => {
    if (Object.hasOwn(pages, req.url)) {
      res.writeHead(200, {'Content-Type': 'text/html; charset=utf-8'});
      res.end(pages[req.url]);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve, reject) => {
    srv.once('error', reject);
    srv.listen(0, host, resolve);
  });
  return {
    origin: `http://${host}:${srv.address().port}`,
    close: () => new Promise((resolve) => srv.close(resolve)),
  };
}

// The requests the page sent to `origin` with the headers the browser sent
// and the status it received, as the browser's own network log reports them
// (pictures whose answer the browser blocks as no image included).
async function networkLog(page, origin) {
  const cdp = await page.context().newCDPSession(page);
  const byId = new Map();
  const entry = (id) => byId.get(id) ?? byId.set(id, {}).get(id);
  cdp.on('Network.requestWillBeSent', (e) => {
    if (new URL(e.request.url).origin !== origin) return;
    Object.assign(entry(e.requestId), {method: e.request.method, path: new URL(e.request.url).pathname});
  });
  cdp.on('Network.requestWillBeSentExtraInfo', (e) => {
    const h = Object.fromEntries(Object.entries(e.headers).map(([k, v]) => [k.toLowerCase(), v]));
    Object.assign(entry(e.requestId), {origin: h['origin'] ?? null, site: h['sec-fetch-site'] ?? null});
  });
  cdp.on('Network.responseReceivedExtraInfo', (e) => (entry(e.requestId).status = e.statusCode));
  await cdp.send('Network.enable');
  return {
    // Requests to `origin` whose status has arrived.
    answered: () => [...byId.values()].filter((a) => a.path && a.status),
  };
}

// What the server holds, asked by the test without an Origin header.
async function served() {
  const res = await fetch(server.base + 'state');
  assert.equal(res.status, 200);
  const s = await res.json();
  return {name: s.name, components: s.meta?.components?.length};
}

before(async () => {
  dir = await workDir();
  toolLog = path.join(dir, 'tools.log');
  await writeFile(toolLog, '');
  await recordingTools(path.join(dir, 'bin'), toolLog);
  service = await startExportService();
  server = await startServe(['--file', SHEET], {
    ...process.env,
    KICAD_SERVICE_API: service.base,
    PATH: path.join(dir, 'bin') + ':' + process.env.PATH,
    // Registration goes to a closed loopback port and fails at once.
    QUOR_CONTAINER_HOST: '127.0.0.1',
  });
  const attack = {kicadSch: await readFile(path.join(FIXTURES, 'empty.kicad_sch'), 'utf8'), name: 'attacker'};
  const pages = {'/': attackPage(server.origin, attack), '/link': linkPage(server.origin)};
  // Another loopback address is another site; another port of the server's
  // own address is the same site but another origin.
  for (const host of ['127.0.0.2', '127.0.0.1']) attackers.push(await startAttacker(host, pages));
  browser = await launch();
  for (const origin of [server.origin, ...attackers.map((a) => a.origin)]) {
    await browser.context.route(origin + '/**', (route) => route.continue());
  }
});

after(async () => {
  await browser?.close();
  for (const a of attackers) await a.close();
  if (server && server.child.exitCode === null) server.child.kill('SIGKILL');
  await service?.stop();
  if (dir) await rm(dir, {recursive: true, force: true});
});

test('the server holds its sheet and has looked up the sheet\'s parts', async () => {
  assert.deepEqual(await served(), {name: 'resistors', components: 6});
  // The recording tools work: the lookups ahead of time are in the log.
  await until(async () => {
    const log = await readFile(toolLog, 'utf8');
    return SHEET_PARTS.every((p) => log.includes(p));
  }, 'the lookups of the sheet\'s parts', 30000);
});

test('pages of other origins get 403 for load, shutdown and lookups; nothing changes', async () => {
  for (const attacker of attackers) {
    const page = await browser.context.newPage();
    const answers = await networkLog(page, server.origin);
    await page.goto(attacker.origin + '/');
    const expected = 4 + PICTURE_PARTS.length;
    await until(() => answers.answered().length >= expected, `${expected} answers to ${attacker.origin}`);
    await sleep(300);
    const got = answers.answered();

    const site = attacker.origin.startsWith('http://127.0.0.1:') ? 'same-site' : 'cross-site';
    const requests = got.map((a) => `${a.method} ${a.path}`).sort();
    assert.deepEqual(requests, [
      ...PICTURE_PARTS.map(() => 'GET /enrich'),
      'POST /load',
      'POST /load',
      'POST /shutdown',
      'POST /shutdown',
    ]);
    for (const a of got) {
      assert.equal(a.status, 403, JSON.stringify(a));
      assert.equal(a.site, site, JSON.stringify(a));
      // Browsers send Origin with every POST, none with a picture.
      assert.equal(a.origin, a.method === 'POST' ? attacker.origin : null, JSON.stringify(a));
    }
    // The form's answer, shown in its frame, is the refusal.
    const frameText = await page.frame({name: 'f-load'}).locator('body').innerText();
    assert.equal(frameText, '{"error":"forbidden"}');
    await page.close();

    // A lookup started for a picture would have written its call by now.
    await sleep(1500);
    assert.equal(server.child.exitCode, null, 'the server is still running');
    assert.deepEqual(await served(), {name: 'resistors', components: 6});
    const log = await readFile(toolLog, 'utf8');
    for (const p of PICTURE_PARTS) {
      assert.ok(!log.includes(p.lcsc) && !log.includes(p.mpn), `no lookup ran for ${p.mpn}:\n${log}`);
    }
  }
});

test('the server\'s own page shows the sheet, opened directly and through a link from another site', async () => {
  const page = await browser.context.newPage();
  await page.goto(server.base);
  await page.waitForSelector('#svgbox svg .quor-comp');
  assert.equal(await page.locator('#stat').innerText(), '6 parts');
  assert.equal(await page.title(), 'resistors \u2014 quor-schematic-viewer');

  // Opened from another site: the page itself is a navigation, allowed from
  // anywhere; its state request is the server's own origin's.
  await page.goto(attackers[0].origin + '/link');
  const requests = await networkLog(page, server.origin);
  await page.click('#open');
  await page.waitForSelector('#svgbox svg .quor-comp');
  assert.equal(page.url(), server.base);
  assert.equal(await page.locator('#stat').innerText(), '6 parts');
  const first = requests.answered().filter((a) => a.path === '/' || a.path === '/state').slice(0, 2);
  assert.deepEqual(first, [
    {method: 'GET', path: '/', origin: null, site: 'cross-site', status: 200},
    {method: 'GET', path: '/state', origin: null, site: 'same-origin', status: 200},
  ]);
  await page.close();
});

test('the server still ends on a shutdown request from the host', async () => {
  const res = await fetch(server.base + 'shutdown', {method: 'POST', body: ''});
  assert.equal(res.status, 200);
  assert.deepEqual(await server.exited, {code: 0, signal: null});
});

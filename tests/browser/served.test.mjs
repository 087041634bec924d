// The viewer served as the live application serves it: the page and script
// from the repository on a made-up origin, "state" and "enrich" answered by
// the test. The sheet is the real program's render of a fixture.
import assert from 'node:assert/strict';
import {rm} from 'node:fs/promises';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {DESKTOP, FIXTURES, hotspotCentre, json, launch, ORIGIN, renderSheet, servePage, sleep, startExportService, until, viewState, workDir,} from './support.mjs';

// The page stands under a folder of its own, as a host application may serve
// it; its requests must stay relative to it.
const BASE = ORIGIN + '/host/view/';

let browser;
let dir;
let sheet;  // { svg, meta } of the resistor fixture

before(async () => {
  const service = await startExportService();
  try {
    dir = await workDir();
    sheet = await renderSheet(service, path.join(FIXTURES, 'resistors.kicad_sch'), dir);
  } finally {
    await service.stop();
  }
  // Counts are written in the reader's number format: the browser's
  // language is fixed so the expected texts are.
  browser = await launch({locale: 'en-US'});
});

after(async () => {
  await browser?.close();
  if (dir) await rm(dir, {recursive: true, force: true});
});

// Opens the served page. `enrich` answers enrichment requests (default: the
// no-data answer); every request's URL is recorded in `requests`.
async function open({context = browser.context, viewport = DESKTOP, state, enrich} = {}) {
  const page = await context.newPage();
  const requests = {state: [], enrich: []};
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  page.on('dialog', (d) => {
    errors.push(new Error('dialog opened: ' + d.message()));
    d.dismiss();
  });
  await page.setViewportSize(viewport);
  await servePage(page, {
    base: BASE,
    state: (route, url) => {
      requests.state.push(url.href);
      return (state ?? ((r) => json(r, sheet)))(route, url);
    },
    enrich: (route, url) => {
      requests.enrich.push(url.href);
      return (enrich ?? ((r) => json(r, {error: 'no data'})))(route, url);
    },
  });
  await page.goto(BASE);
  return {page, requests, errors};
}

async function mounted(page) {
  await page.waitForFunction(() => document.querySelector('#svgbox svg'), null, {timeout: 10000});
}

async function hover(page, ref) {
  const c = await hotspotCentre(page, ref);
  assert.ok(c, 'no hotspot for ' + ref);
  await page.mouse.move(c.x, c.y);
  return c;
}

// Moves the pointer to the sheet's top-left corner, off every hotspot.
async function moveOff(page) {
  await page.mouse.move(3, 3);
}

// The card's enrichment slot once it no longer shows a placeholder.
async function slot(page) {
  await page.waitForFunction(
      () => {
        const t = document.getElementById('ci-enrich')?.textContent;
        return t !== undefined && !/\u2026/.test(t);
      },
      null,
      {polling: 20, timeout: 10000},
  );
  return page.evaluate(() => {
    const el = document.getElementById('ci-enrich');
    return {
      text: el.innerText,
      mfr: [...el.querySelectorAll('.ci-mfr')].map((m) => [m.className, m.textContent]),
      pills: [...el.querySelectorAll('.pills .pill')].map((p) => [p.className, p.textContent]),
      links: [...el.querySelectorAll('a')].map(
          (a) => [a.className, a.getAttribute('href'), a.target, a.rel, a.textContent]),
      mpnLine: document.getElementById('ci-mpn')?.textContent ?? null,
      markup: el.querySelectorAll('img, b, script').length,
    };
  });
}

test(
    'the state answer decides what the sheet area shows; it is asked for once, relative to the page',
    async () => {
      const cases = [
        {name: 'sheet', state: (r) => json(r, sheet), rows: 6, stat: '6 parts'},
        {name: 'sheet without meta', state: (r) => json(r, {svg: sheet.svg}), rows: 0, stat: '0 parts'},
        {
          name: 'empty object',
          state: (r) => json(r, {}),
          message: 'No schematic loaded. POST a .kicad_sch to /load.'
        },
        {
          name: 'empty svg',
          state: (r) => json(r, {svg: '', meta: sheet.meta}),
          message: 'No schematic loaded. POST a .kicad_sch to /load.'
        },
        {
          name: 'not JSON',
          state: (r) => r.fulfill({body: '<html>busy</html>'}),
          message: 'server unreachable'
        },
        {name: 'refused', state: (r) => r.abort('connectionrefused'), message: 'server unreachable'},
      ];
      for (const c of cases) {
        const {page, requests, errors} = await open({state: c.state});
        if (c.message) {
          await page.waitForFunction(
              (m) => document.querySelector('#svgbox .empty')?.textContent === m, c.message, {
                timeout: 10000,
              });
        } else {
          await mounted(page);
          const got = await page.evaluate(() => ({
                                            rows: document.querySelectorAll('#complist .crow').length,
                                            stat: document.getElementById('stat').textContent,
                                            embed: window.__EMBED__,
                                          }));
          assert.deepEqual(got, {rows: c.rows, stat: c.stat, embed: undefined}, c.name);
        }
        await sleep(300);
        assert.deepEqual(requests.state, [BASE + 'state'], c.name);
        assert.deepEqual(errors, [], c.name);
        await page.close();
      }
    });

test('before the state answer arrives the sheet area reads "loading…" and the card is hidden', async () => {
  let release;
  const held = new Promise((resolve) => (release = resolve));
  const {page} = await open({
    state: async (r) => {
      await held;
      return json(r, sheet);
    },
  });
  await page.waitForFunction(() => document.readyState === 'complete');
  const before = await page.evaluate(() => ({
                                       text: document.getElementById('svgbox').textContent,
                                       card: getComputedStyle(document.getElementById('card')).display,
                                     }));
  assert.deepEqual(before, {text: 'loading\u2026', card: 'none'});
  release();
  await mounted(page);
  await page.close();
});

test('the full card shows the enrichment answer; links only to web addresses', async () => {
  const cases = [
    {
      name: 'full answer, popularity 0',
      answer: {
        jlc_url: 'https://jlcpcb.com/partdetail/C25804',
        mfr: 'UNI-ROYAL',
        mpn: '0603WAF1002T5E',
        popularity: 0,
        price: '$0.0005',
        stock: 12345,
        tier: 'Basic',
        wiki_url: 'HTTP://wiki.example/0603WAF1002T5E',
      },
      want: {
        mfr: [
          ['ci-mfr', '0603WAF1002T5E'],
          ['ci-mfr muted', 'UNI-ROYAL'],
        ],
        pills: [
          ['pill ok', '12,345 in stock'],
          ['pill', '$0.0005'],
          ['pill tier', 'Basic'],
          ['pill pop', '\u2605 0'],
        ],
        links: [
          ['ci-lnk', 'https://jlcpcb.com/partdetail/C25804', '_blank', 'noopener', 'JLCPCB \u2197'],
          ['ci-lnk', 'HTTP://wiki.example/0603WAF1002T5E', '_blank', 'noopener', 'wiki page \u2197'],
        ],
      },
    },
    {
      name: 'stock 0, links that are no web addresses',
      answer: {stock: 0, price: '', tier: '', jlc_url: 'javascript:alert(1)', wiki_url: '//wiki.example/x'},
      want: {mfr: [], pills: [['pill no', 'no stock']], links: []},
    },
    {
      name: 'texts are escaped',
      answer: {mpn: '<img src=x onerror=alert(1)>', mfr: 'A & "B"', price: '<b>1</b>', stock: 3},
      want: {
        mfr: [
          ['ci-mfr', '<img src=x onerror=alert(1)>'],
          ['ci-mfr muted', 'A & "B"'],
        ],
        pills: [
          ['pill ok', '3 in stock'],
          ['pill', '<b>1</b>'],
        ],
        links: [],
      },
    },
    {name: 'error answer', answer: {error: 'no data'}, want: {text: 'no stock/price found'}},
    {name: 'failed request', fail: true, want: {text: 'no stock/price found'}},
  ];
  for (const c of cases) {
    const {page, requests, errors} = await open({
      enrich: (r) => (c.fail ? r.abort('connectionreset') : json(r, c.answer)),
    });
    await mounted(page);
    await hover(page, 'R1');
    const got = await slot(page);
    if (c.want.text)
      assert.equal(got.text, c.want.text, c.name);
    else
      assert.deepEqual({mfr: got.mfr, pills: got.pills, links: got.links}, c.want, c.name);
    assert.equal(got.markup, 0, c.name);
    assert.deepEqual(requests.enrich, [BASE + 'enrich?mpn=10k&lcsc=C25804'], c.name);
    assert.deepEqual(errors, [], c.name);
    await page.close();
  }
});

test('stock counts are written in the reader\'s number format', async () => {
  const german = await launch({locale: 'de-DE'});
  try {
    for (const [context, want] of [[browser.context, '1,520,400 in stock'], [german.context, '1.520.400 in stock']]) {
      const {page, errors} = await open({context, enrich: (r) => json(r, {stock: 1520400})});
      await mounted(page);
      await hover(page, 'R1');
      assert.deepEqual((await slot(page)).pills, [['pill ok', want]]);
      assert.deepEqual(errors, []);
      await page.close();
    }
  } finally {
    await german.close();
  }
});

test('the brief card shows the part number and one stock pill', async () => {
  const narrow = {width: 620, height: 800};
  const cases = [
    {answer: {mpn: 'RC0603', stock: 7}, want: {mpnLine: 'RC0603', text: '7 in stock'}},
    {answer: {mpn: 'RC0603', stock: 0}, want: {mpnLine: 'RC0603', text: 'no stock'}},
    {answer: {mpn: 'RC0603'}, want: {mpnLine: 'RC0603', text: 'no stock data'}},
    {answer: {error: 'no data'}, want: {mpnLine: '10k', text: 'no stock data'}},
    {fail: true, want: {mpnLine: '10k', text: 'no stock data'}},
  ];
  for (const c of cases) {
    const {page} = await open({
      viewport: narrow,
      enrich: (r) => (c.fail ? r.abort('connectionreset') : json(r, c.answer)),
    });
    await mounted(page);
    await hover(page, 'R1');
    const got = await slot(page);
    assert.deepEqual({mpnLine: got.mpnLine, text: got.text}, c.want, JSON.stringify(c.answer ?? 'failed'));
    assert.equal((await viewState(page)).card.brief, true);
    await page.close();
  }
});

test('enrichment requests carry the percent-encoded value and part number', async () => {
  const cases = [
    {ref: 'R1', url: 'enrich?mpn=10k&lcsc=C25804'},
    {ref: 'R2', url: 'enrich?mpn=&lcsc=C17414'},  // empty value, part number only
    {ref: 'R10', url: 'enrich?mpn=4k7'},          // no part number: no lcsc parameter
    {ref: 'R3', url: null},                       // neither: no request, empty slot
    // The apostrophe stays as it is in the script's text; the browser's
    // address parser writes it as %27 in a query.
    {
      ref: 'R5',
      value: '1k 1% \u00b5&x=(a)*\'!~',
      url: 'enrich?mpn=1k%201%25%20%C2%B5%26x%3D(a)*%27!~&lcsc=C21190'
    },
  ];
  const {page, requests} = await open();
  await mounted(page);
  // Values the fixture cannot hold are given through the host interface.
  await page.evaluate(
      ([svg, meta, value]) => {
        const m = structuredClone(meta);
        for (const c of m.components)
          if (c.reference === 'R5') c.value = value;
        window.QuorSch.mount(svg, m);
      },
      [sheet.svg, sheet.meta, cases.at(-1).value],
  );
  for (const c of cases) {
    requests.enrich.length = 0;
    await moveOff(page);
    await hover(page, c.ref);
    if (c.url) {
      await until(() => requests.enrich.length > 0, 'the request for ' + c.ref);
      assert.equal(requests.enrich[0], BASE + c.url);
    } else {
      await sleep(300);
      assert.deepEqual(requests.enrich, [], c.ref);
      assert.equal(await page.locator('#ci-enrich').textContent(), '');
    }
  }
  await page.close();
});

test('a cached answer is shown without a new request; a failed one is asked for again', async () => {
  let fail = true;
  const {page, requests} = await open({
    enrich: (r, url) => url.search.includes('C25804') && fail ? r.abort('connectionreset') :
                                                                json(r, {stock: 42, mpn: url.search}),
  });
  await mounted(page);
  await hover(page, 'R1');
  assert.equal((await slot(page)).text, 'no stock/price found');
  fail = false;
  await moveOff(page);
  await hover(page, 'R1');
  assert.match((await slot(page)).text, /42 in stock/);
  const asked = requests.enrich.length;
  assert.equal(asked, 2, 'the failed answer was not cached');

  // Away and back, and pinned: the cached answer at once, no request.
  await moveOff(page);
  const c = await hover(page, 'R1');
  assert.match(await page.locator('#ci-enrich').innerText(), /42 in stock/);
  await page.mouse.click(c.x, c.y);
  assert.match(await page.locator('#ci-enrich').innerText(), /42 in stock/);
  await sleep(300);
  assert.equal(requests.enrich.length, asked);
  await page.close();
});

test('a late answer for a component no longer shown is not displayed but is cached', async () => {
  let releaseR1;
  const r1Held = new Promise((resolve) => (releaseR1 = resolve));
  const {page, requests} = await open({
    enrich: async (r, url) => {
      if (url.search.includes('C25804')) {
        await r1Held;
        return json(r, {stock: 111, mpn: 'LATE-R1'});
      }
      return json(r, {stock: 222, mpn: 'R10-PART'});
    },
  });
  await mounted(page);
  await hover(page, 'R1');
  await until(() => requests.enrich.length === 1, 'the R1 request');
  await hover(page, 'R10');
  assert.match((await slot(page)).text, /R10-PART/);
  releaseR1();
  await sleep(300);
  const shown = await page.locator('#card').innerText();
  assert.match(shown, /^R10/);
  assert.doesNotMatch(shown, /LATE-R1/);
  // R1's answer was kept: showing R1 again uses it without asking.
  const before = requests.enrich.length;
  await hover(page, 'R1');
  assert.match(await page.locator('#ci-enrich').innerText(), /LATE-R1/);
  assert.equal(requests.enrich.length, before);
  await page.close();
});

test('a pending answer is asked for again every 1.5 s, 26 requests at most', async () => {
  // The clock belongs to the whole browser context: this test has its own.
  const own = await launch();
  try {
    await own.context.clock.install({time: new Date('2026-01-01T00:00:00Z')});
    await own.context.clock.pauseAt(new Date('2026-01-01T00:00:01Z'));
    const {page, requests} = await open({context: own.context, enrich: (r) => json(r, {pending: true})});
    await mounted(page);
    await hover(page, 'R1');
    const answered = async (n) => {
      await until(() => requests.enrich.length >= n, `request ${n}`);
      // Let the page read the answer and arm its timer.
      await sleep(150);
    };
    await answered(1);
    // Exactly 1.5 s apart: nothing a moment before, the next one at 1.5 s.
    for (let n = 2; n <= 26; n++) {
      if (n <= 4) {
        await page.clock.runFor(1499);
        await sleep(150);
        assert.equal(requests.enrich.length, n - 1, `no request ${n} before 1.5 s`);
        await page.clock.runFor(1);
      } else {
        await page.clock.runFor(1500);
      }
      await answered(n);
      assert.equal(requests.enrich.length, n);
    }
    // The 26th pending answer is final: no 27th request, ever.
    await page.clock.runFor(60000);
    await sleep(300);
    assert.equal(requests.enrich.length, 26);
    assert.ok(requests.enrich.every((u) => u === BASE + 'enrich?mpn=10k&lcsc=C25804'));
    // Kept like an answer without data: showing the card again asks nothing.
    await moveOff(page);
    await hover(page, 'R1');
    await sleep(300);
    assert.equal(requests.enrich.length, 26);
    await page.close();
  } finally {
    await own.close();
  }
});

test('a pending answer followed by data shows the data', async () => {
  let n = 0;
  const own = await launch();
  try {
    await own.context.clock.install({time: new Date('2026-01-01T00:00:00Z')});
    await own.context.clock.pauseAt(new Date('2026-01-01T00:00:01Z'));
    const {page, requests} = await open({
      context: own.context,
      enrich: (r) => json(r, ++n < 3 ? {pending: true} : {stock: 9, price: '$1'}),
    });
    await mounted(page);
    await hover(page, 'R1');
    for (let i = 1; i <= 3; i++) {
      await until(() => requests.enrich.length >= i, `request ${i}`);
      await sleep(150);
      if (i < 3) {
        assert.match(await page.locator('#ci-enrich').innerText(), /loading stock/);
        await page.clock.runFor(1500);
      }
    }
    assert.deepEqual((await slot(page)).pills, [
      ['pill ok', '9 in stock'],
      ['pill', '$1'],
    ]);
    await page.close();
  } finally {
    await own.close();
  }
});

test('highlighting matches references exactly, quotes, backslashes and line breaks included', async () => {
  const refs = ['a"b', 'c\\d', 'c', 'a', 'l\nm'];
  const attr = (r) => r.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/\n/g, '&#10;');
  const svg = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 50 10"><g class="quor-sheet">' +
      refs.map((r, i) => `<path d="M${i * 10} 1L${i * 10 + 5} 5" data-cref="${attr(r)}"/>`).join('') +
      '</g><g class="quor-overlay">' +
      refs.map(
              (r, i) =>
                  `<rect class="quor-comp" x="${i * 10}" y="0" width="8" height="8" data-ref="${attr(r)}"/>`)
          .join('') +
      '</g></svg>';
  const meta = {components: refs.map((reference) => ({reference, value: ''}))};
  const {page, errors} = await open();
  await mounted(page);
  await page.evaluate(([s, m]) => window.QuorSch.mount(s, m), [svg, meta]);
  for (const r of [...refs, 'none of them']) {
    await page.evaluate((ref) => window.QuorSch.compHl(ref), r);
    const s = await viewState(page);
    const want = refs.includes(r) ? [r] : [];
    assert.deepEqual(
        [s.highlighted, s.highlightedCount, s.selectedRows, s.dim], [want, want.length, want, true],
        JSON.stringify(r));
  }
  // A text without an svg element is shown as it is, with nothing wired.
  await page.evaluate(() => window.QuorSch.mount('<p>not a sheet</p>', {components: []}));
  assert.equal(await page.locator('#svgbox').innerText(), 'not a sheet');
  await page.evaluate(() => window.QuorSch.fit());
  assert.deepEqual(errors, []);
  await page.close();
});

test('a pinned card is pulled back inside the window when its content grows', async () => {
  let release;
  const held = new Promise((resolve) => (release = resolve));
  const answer = {
    mpn: 'A-VERY-LONG-MANUFACTURER-PART-NUMBER-0603WAF1002T5E', mfr: 'UNI-ROYAL (Uniroyal Elec)', stock: 1,
    price: '$0.0005', tier: 'Basic', popularity: 12, jlc_url: 'https://jlcpcb.com/x', wiki_url: 'https://wiki.example/x',
  };
  const {page} = await open({
    enrich: async (r) => {
      await held;
      return json(r, answer);
    },
  });
  await mounted(page);
  // Pinned while its answer is held, then moved close to the window's
  // bottom-right corner, where a pinned card stays.
  const c = await hotspotCentre(page, 'R1');
  await page.mouse.move(c.x, c.y);
  await page.mouse.click(c.x, c.y);
  const small = await viewState(page);
  await page.evaluate(([x, y]) => {
    const card = document.getElementById('card');
    card.style.left = x + 'px';
    card.style.top = y + 'px';
  }, [DESKTOP.width - small.card.width - 4, DESKTOP.height - small.card.height - 4]);
  release();
  await page.waitForFunction(() => /in stock/.test(document.getElementById('ci-enrich').textContent));
  const s = await viewState(page);
  assert.ok(s.card.height > small.card.height, 'the card grew');
  assert.ok(s.card.top + s.card.height <= DESKTOP.height - 4 + 0.5, 'pulled inside at the bottom');
  assert.ok(s.card.left + s.card.width <= DESKTOP.width - 4 + 0.5, 'pulled inside at the right');
  await page.close();
});

test('the tab title names the served sheet', async () => {
  const cases = [
    {state: {...sheet, name: 'main board'}, title: 'main board \u2014 quor-schematic-viewer'},
    {state: {...sheet, name: 'main.kicad_sch'}, title: 'main \u2014 quor-schematic-viewer'},  // a file's name
    {state: sheet, title: 'quor-schematic-viewer'},  // no name given
    {state: {}, title: 'quor-schematic-viewer'},
  ];
  for (const c of cases) {
    const {page} = await open({state: (r) => json(r, c.state)});
    await page.waitForFunction(() => document.querySelector('#svgbox svg, #svgbox .empty:not(:empty)'));
    await sleep(100);
    assert.equal(await page.title(), c.title);
    await page.close();
  }
});

test('a served page asks for no stock from a page that is no file', async () => {
  // Enrichment still goes to a host that serves the page over http.
  const {page, requests} = await open();
  await mounted(page);
  await hover(page, 'R1');
  await until(() => requests.enrich.length > 0, 'the enrichment request');
  await page.close();
});

// A state answer with a version; a request carrying that version gets an
// empty 304.
function versioned(route, body, etag) {
  const asked = route.request().headers()['if-none-match'];
  if (asked === etag) return route.fulfill({status: 304, headers: {ETag: etag}});
  return route.fulfill(
      {status: 200, contentType: 'application/json', headers: {ETag: etag}, body: JSON.stringify(body)});
}

test('a served page follows the server: new sheets without a reload, zoom and pin kept, 304 while idle', async () => {
  let current = {body: {...sheet, name: 'board'}, etag: '"v1"'};
  let down = false;
  const seen = [];
  const {page, requests, errors} = await open({
    state: (route) => {
      seen.push(route.request().headers()['if-none-match'] ?? null);
      return down ? route.abort('connectionrefused') : versioned(route, current.body, current.etag);
    },
  });
  await mounted(page);
  // Idle: conditional requests answered 304, nothing remounted.
  await page.evaluate(() => (document.querySelector('#svgbox svg').dataset.first = '1'));
  await until(() => seen.length >= 3, 'two conditional requests');
  assert.equal(seen[0], null);
  assert.deepEqual(seen.slice(1), seen.slice(1).map(() => '"v1"'));
  assert.equal(await page.evaluate(() => document.querySelector('#svgbox svg').dataset.first), '1');

  // Zoomed in with R1 pinned; the same sheet comes again without R10.
  await page.mouse.move(500, 400);
  await page.mouse.wheel(0, -300);
  const r1 = await hotspotCentre(page, 'R1');
  await page.mouse.click(r1.x, r1.y);
  await page.waitForFunction(() => !document.querySelector('#svgbox svg').style.transform);
  const vb = await page.evaluate(() => document.querySelector('#svgbox svg').getAttribute('viewBox'));
  const meta = structuredClone(sheet.meta);
  meta.components = meta.components.filter((c) => c.reference !== 'R10');
  current = {body: {svg: sheet.svg, meta, name: 'board'}, etag: '"v2"'};
  await page.waitForFunction(() => document.querySelectorAll('#complist .crow').length === 5, null, {timeout: 5000});
  const s = await viewState(page);
  assert.deepEqual([s.card.pinned, s.highlighted], [true, ['R1']]);
  assert.equal(await page.evaluate(() => document.querySelector('#svgbox svg').getAttribute('viewBox')), vb);

  // Another sheet: fitted anew; a pin whose reference is gone is dropped.
  await page.locator('#complist .crow[data-ref="R2"]').click();
  await page.mouse.move(3, 3);  // off the list, whose rows the new sheet replaces
  const other = structuredClone(sheet.meta);
  other.components = other.components.filter((c) => c.reference !== 'R2');
  current = {body: {svg: sheet.svg, meta: other, name: 'other'}, etag: '"v3"'};
  await page.waitForFunction(() => document.title.startsWith('other'), null, {timeout: 5000});
  const gone = await viewState(page);
  assert.deepEqual([gone.card.visible, gone.highlightedCount], [false, 0]);
  assert.equal(await page.evaluate(() => location.hash), '');

  // The server goes away: the sheet stays, with a notice; it comes back.
  down = true;
  await page.waitForFunction(() => !document.getElementById('banner').hidden, null, {timeout: 5000});
  assert.equal(await page.locator('#banner').innerText(), 'server unreachable');
  assert.ok(await page.evaluate(() => !!document.querySelector('#svgbox svg .quor-comp')));
  down = false;
  await page.waitForFunction(() => document.getElementById('banner').hidden, null, {timeout: 5000});
  assert.deepEqual(requests.state.filter((u) => u !== BASE + 'state'), []);
  assert.deepEqual(errors, []);
  await page.close();
});

// Deep links and the design model (assets/viewer/deeplink.js, sheets.js),
// run under Node without a browser.
import assert from 'node:assert/strict';
import test from 'node:test';

import {designHash, hashOf, missingSheet, parseDesignHash, refOfHash, segmentOf, splitNetHash, withNet} from
    '../../assets/viewer/deeplink.js';
import {chainOf, makeDesign, sheetByPath, sheetPathLabel} from '../../assets/viewer/sheets.js';

test('a reference is percent-encoded where a fragment needs it, and read back as itself', () => {
  const cases = [
    ['U7', 'U7'],
    ['R 1', 'R%201'],
    ['50%', '50%25'],
    ['#PWR01', '%23PWR01'],
    ['Ω1', '%CE%A91'],
    ['a/b?c=d', 'a/b?c=d'],
    ['"x"<y>', '%22x%22%3Cy%3E'],
    ['line\nbreak', 'line%0Abreak'],
  ];
  for (const [ref, frag] of cases) {
    assert.equal(hashOf(ref), frag, ref);
    assert.equal(refOfHash('#' + frag), ref, frag);
  }
  assert.equal(segmentOf('a/b'), 'a%2Fb');
});

test('a fragment names no reference when empty, and is taken as written when not valid encoding', () => {
  assert.equal(refOfHash(''), null);
  assert.equal(refOfHash('#'), null);
  assert.equal(refOfHash('#R%E0%A4'), 'R%E0%A4');
  assert.equal(refOfHash('#U%7'), 'U%7');
});

// root
// +- io (page 3)
// |  +- bank/0 (page 4)
// +- power (page 2)
// +- 50% (no page)
// and a sheet whose parent is not an earlier sheet.
function sampleDesign() {
  return makeDesign(
      {
        name: 'board',
        sheets: [
          {name: '', path: '/'},
          {name: 'io', path: '/a/', parent: 0, page: '3'},
          {name: 'bank/0', path: '/a/b/', parent: 1, page: '4'},
          null,
          {name: 'power', path: '/c/', parent: 0, page: '2'},
          {name: '50%', path: '/d/', parent: 0},
          {name: 'stray', path: '/e/', parent: 9},
        ],
      },
      false);
}

test('a design lists children in page order; a sheet with a bad parent stands under the root', () => {
  const d = sampleDesign();
  assert.equal(d.sheets.length, 6);  // the record that is not an object is dropped
  assert.deepEqual(d.children.slice(0, 5), [[3, 1, 4, 5], [2], [], [], []]);
  assert.equal(d.sheets[0].parent, -1);
  assert.equal(d.sheets[5].parent, 0);  // a parent that is not an earlier sheet, listed under the root
  assert.deepEqual(chainOf(d, 5), [0, 5]);
  assert.deepEqual(chainOf(d, 2), [0, 1, 2]);
  assert.equal(sheetPathLabel(d, 2), 'io/bank/0');
  assert.equal(sheetPathLabel(d, 0), 'board');
  assert.equal(sheetByPath(d, '/c/'), 3);
  assert.equal(sheetByPath(d, '/x/'), -1);
});

test('each further top-level sheet of a design stands in the tree under the first, with its sub-sheets', () => {
  const d = makeDesign({
    name: 'multi',
    sheets: [
      {name: 'multi', path: '/a/', parent: -1},
      {name: 'Second', path: '/b/', parent: -1},
      {name: 'child', path: '/b/c/', parent: 1},
    ],
  }, false);
  assert.deepEqual(d.children, [[1], [2], []]);
  assert.deepEqual(chainOf(d, 2), [0, 1, 2]);
  assert.equal(sheetPathLabel(d, 2), 'Second/child');
});

test('a design fragment names the sheet on the way down and the pinned part', () => {
  const d = sampleDesign();
  const cases = [
    // sheet, pinned, fragment
    [0, null, null],
    [0, 'U1', '/U1'],
    [1, null, '/io/'],
    [2, 'R 5', '/io/bank%2F0/R%205'],
    [4, null, '/50%25/'],
    [4, 'io', '/50%25/io'],
  ];
  for (const [sheet, ref, frag] of cases) {
    assert.equal(designHash(d, sheet, ref), frag, `${sheet} ${ref}`);
    assert.deepEqual(parseDesignHash(d, '#' + (frag ?? '')), {sheet, ref}, String(frag));
  }
});

test('a design fragment is read as far as its sheet names match', () => {
  const d = sampleDesign();
  const cases = [
    ['', {sheet: 0, ref: null}],
    ['#U7', {sheet: 0, ref: 'U7'}],  // no leading "/": a part on the root
    ['#io', {sheet: 0, ref: 'io'}],
    ['#/io', {sheet: 1, ref: null}],
    ['#/io//bank%2F0', {sheet: 2, ref: null}],
    ['#/io/U7', {sheet: 1, ref: 'U7'}],  // a last part that is not a sheet is the part
    ['#/nosuch/U7', null],               // a middle part that is not a sheet
    ['#/io/bank/0', null],               // "/" inside a name must be encoded
    ['#/%E0%A4', {sheet: 0, ref: '%E0%A4'}],
  ];
  for (const [h, want] of cases) assert.deepEqual(parseDesignHash(d, h), want, h);
});

test('missingSheet names the first sheet a fragment asks for that the design lacks', () => {
  const d = sampleDesign();
  const cases = [
    ['#/nosuch/U7', 'nosuch'],
    ['#/io/nope/U7', 'nope'],
    ['#/io/bank/0', 'bank'],
    ['#/n%20o/x', 'n o'],
    ['#/io/U7', null],  // every sheet exists; U7 is a part
    ['#U7', null],
    ['', null],
  ];
  for (const [h, want] of cases) assert.equal(missingSheet(d, h), want, h);
});

test('a lit net follows the fragment as ?net=NAME and is read back from the last such mark', () => {
  const d = sampleDesign();
  const cases = [
    // fragment before the net, in a design, net, whole fragment
    ['U7', false, '/SDA', 'U7?net=/SDA'],
    [null, false, 'GND', '?net=GND'],
    [null, true, 'GND', '/?net=GND'],  // a design's root without a pin
    ['/io/', true, '/io/CLK', '/io/?net=/io/CLK'],
    ['/io/R1', true, 'Net-(R1-Pad2)', '/io/R1?net=Net-(R1-Pad2)'],
    ['R?', false, 'a?net=b', 'R??net=a%3Fnet=b'],  // a "?" in the name is encoded
    [null, false, 'x #1 50%', '?net=x%20%231%2050%25'],
    ['U7', false, null, 'U7'],
    [null, false, '', null],
  ];
  for (const [frag, design, net, whole] of cases) {
    assert.equal(withNet(frag, net, design), whole, `${frag} ${net}`);
    if (whole === null) continue;
    assert.deepEqual(splitNetHash('#' + whole), {rest: frag ?? (design ? '/' : ''), net: net || null}, whole);
  }
  // A reference or sheet name that holds the mark is encoded, so it never reads as a net.
  assert.equal(hashOf('A?net=B'), 'A%3Fnet=B');
  assert.deepEqual(splitNetHash('#' + hashOf('A?net=B')), {rest: 'A%3Fnet=B', net: null});
  assert.equal(refOfHash('#A%3Fnet=B'), 'A?net=B');
  assert.deepEqual(splitNetHash(''), {rest: '', net: null});
  assert.deepEqual(splitNetHash('#U1?net='), {rest: 'U1', net: null});
  assert.deepEqual(splitNetHash('#?net=%E0%A4'), {rest: '', net: '%E0%A4'});  // not valid encoding: as written
  // What precedes the net is read as before.
  assert.deepEqual(parseDesignHash(d, splitNetHash('#/io/R1?net=GND').rest), {sheet: 1, ref: 'R1'});
});

// The nets model, its spatial index and hit test, the net drawing, the net
// search and the card's texts (assets/viewer/nets.js), run under Node.
import assert from 'node:assert/strict';
import test from 'node:test';

import {CELL, findNets, hitTest, indexSheet, netDrawing, pinLabel, reach, readNets, sheetOfPin} from
    '../../assets/viewer/nets.js';

const ROOT = '/r';
const SUB = '/r/s';

// Two sheets: /SDA runs over both, GND has a long wire and a junction on
// the root, CLK crosses SDA's wire on the root without joining it.
function sampleDoc() {
  return {
    nets: [
      {
        name: '/SDA',
        class: 'Default',
        pins: [{ref: 'U1', pin: '5', function: 'SDA', type: 'bidirectional'}, {ref: 'U2', pin: '3', function: ''}],
        sheets: [
          {path: ROOT, segments: [[10, 10, 30, 10]], labels: [[30, 10]], pins: [{ref: 'U1', pin: '5', x: 10, y: 10}]},
          {path: SUB, segments: [[0, 0, 0, 20]], pins: [{ref: 'U2', pin: '3', x: 0, y: 20}]},
        ],
      },
      {
        name: 'GND',
        class: 'Power',
        pins: [{ref: 'C1', pin: '2', function: '', type: 'passive'}],
        sheets: [{path: ROOT, segments: [[0, 50, 200, 50], [100, 50, 100, 80]], junctions: [[100, 50]],
                  pins: [{ref: 'C1', pin: '2', x: 100, y: 80}]}],
      },
      {name: 'CLK', pins: [], sheets: [{path: ROOT, segments: [[20, 0, 20, 20]]}]},
      // Dropped: no name, a name already seen, not an object.
      {pins: []},
      {name: 'GND', sheets: [{path: SUB, segments: [[1, 1, 2, 2]]}]},
      7,
    ],
  };
}

test('a nets document is read into named nets; damaged records and coordinates are dropped', () => {
  const m = readNets(sampleDoc());
  assert.deepEqual(m.nets.map((n) => n.name), ['/SDA', 'GND', 'CLK']);
  assert.equal(m.byName.get('GND').sheets.length, 1);
  assert.equal(m.byName.get('CLK').cls, '');
  const odd = readNets({nets: [{name: 'X', sheets: [{path: ROOT, segments: [[0, 0, 1, 'a'], [0, 0, 1, 1]],
                                                      junctions: [[1], [2, 3]], pins: [{x: 1}, {ref: 'R1', x: 1, y: 2}]}]}]});
  const s = odd.byName.get('X').sheets[0];
  assert.deepEqual(s.segments, [[0, 0, 1, 1]]);
  assert.deepEqual(s.junctions, [[2, 3]]);
  assert.deepEqual(s.pins, [{ref: 'R1', pin: '', x: 1, y: 2}]);
  for (const bad of [null, {}, {nets: 'x'}, 'nets']) assert.equal(readNets(bad), null, JSON.stringify(bad));
});

test('the hit test finds the nearest net within the tolerance, on the asked sheet only', () => {
  const m = readNets(sampleDoc());
  const root = indexSheet(m, ROOT);
  const sub = indexSheet(m, SUB);
  const all = indexSheet(m, null);
  const cases = [
    // [index, x, y, tolerance, net]
    [root, 15, 10.5, 1, '/SDA'],     // beside a wire
    [root, 15, 12, 1, null],         // too far from it
    [root, 150, 50, 0.1, 'GND'],     // on a long wire far from its ends
    [root, 100, 81, 1.5, 'GND'],     // near a pin end past the wire's end
    [root, 20.9, 10.2, 1, '/SDA'],   // near where CLK crosses SDA, SDA is nearer
    [root, 20.1, 10.5, 1, 'CLK'],    // and here CLK
    [root, -2, 50, 1.9, null],       // beyond the wire's end
    [root, 30, 10, 0, '/SDA'],       // exactly on a label anchor
    [sub, 0, 10, 0.5, '/SDA'],
    [sub, 150, 50, 5, null],         // GND is not on this sheet
    [all, 0.2, 10, 0.5, '/SDA'],     // no path: every sheet
    [root, 15, 10, -1, null],
  ];
  for (const [index, x, y, tol, want] of cases) assert.equal(hitTest(index, x, y, tol), want, `${x},${y} ±${tol}`);
  assert.equal(hitTest(null, 0, 0, 1), null);
});

test('the hit test looks at neighbouring cells when the tolerance crosses a cell edge', () => {
  // A point just inside one cell, a wire just inside the next.
  const m = readNets({nets: [{name: 'N', sheets: [{path: ROOT, segments: [[CELL + 0.01, 0, CELL + 0.01, 3]]}]}]});
  const index = indexSheet(m, ROOT);
  assert.equal(hitTest(index, CELL - 0.01, 1, 0.05), 'N');
  assert.equal(hitTest(index, CELL - 0.01, 1, 0.01), null);
  // Negative coordinates fall in cells of their own.
  const neg = indexSheet(readNets({nets: [{name: 'M', sheets: [{path: ROOT, junctions: [[-12.7, -25.4]]}]}]}), ROOT);
  assert.equal(hitTest(neg, -12.6, -25.4, 0.2), 'M');
});

test('a wire across a huge sheet is indexed apart and still found', () => {
  // Filed cell by cell, this wire would take billions of cells.
  const far = 1e9;
  const m = readNets({nets: [
    {name: 'LONG', sheets: [{path: ROOT, segments: [[0, 10, far, 10]]}]},
    {name: 'NEAR', sheets: [{path: ROOT, junctions: [[500, 20]]}]},
  ]});
  const index = indexSheet(m, ROOT);
  assert.equal(hitTest(index, 123456, 10.5, 1), 'LONG');
  assert.equal(hitTest(index, 500, 19.5, 1), 'NEAR');
  assert.equal(hitTest(index, 500, 15, 1), null);
});

test('a net is drawn as one path per kind, with the box of all of it', () => {
  const m = readNets(sampleDoc());
  const gnd = netDrawing(m.byName.get('GND'), ROOT);
  assert.equal(gnd.wires, 'M0 50L200 50M100 50L100 80');
  assert.equal(gnd.dots, 'M100 50h0');
  assert.equal(gnd.pins, 'M100 80h0');
  assert.deepEqual(gnd.box, [0, 50, 200, 30]);
  assert.deepEqual(netDrawing(m.byName.get('GND'), SUB), {wires: '', dots: '', pins: '', box: null});
  assert.deepEqual(netDrawing(m.byName.get('/SDA'), null).box, [0, 0, 30, 20]);
});

test('the card lists pins as REF.PIN (function) and the sheets the net reaches with their pin ends', () => {
  const m = readNets(sampleDoc());
  const sda = m.byName.get('/SDA');
  assert.deepEqual(sda.pins.map(pinLabel), ['U1.5 (SDA)', 'U2.3']);
  assert.deepEqual(reach(sda), [{path: ROOT, pins: 1}, {path: SUB, pins: 1}]);
  assert.equal(sheetOfPin(sda, 'U2'), SUB);
  assert.equal(sheetOfPin(sda, 'U9'), null);
  assert.deepEqual(reach(m.byName.get('CLK')), [{path: ROOT, pins: 0}]);
});

test('the net search finds names in any letter case, the exact name and name starts first', () => {
  const m = readNets({nets: ['/bus/SDA2', '/SDA', 'Net-(U1-SDA)', '/i2c/sda', 'GND', '/bus/SDA10'].map((name) => ({name}))});
  const cases = [
    ['sda', ['/i2c/sda', '/SDA', '/bus/SDA2', '/bus/SDA10', 'Net-(U1-SDA)']],
    ['  GnD ', ['GND']],
    ['/bus/', ['/bus/SDA2', '/bus/SDA10']],
    ['', []],
    ['vcc', []],
  ];
  for (const [q, want] of cases) assert.deepEqual(findNets(m, q).map((n) => n.name), want, q);
  assert.deepEqual(findNets(null, 'x'), []);
});

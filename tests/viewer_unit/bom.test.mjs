// The parts table's model (assets/viewer/bom.js) and the part data it reads
// (assets/viewer/parts.js), run under Node without a browser.
import assert from 'node:assert/strict';
import test from 'node:test';

import {csvOf, groupFields, groupLines, lineFigures, refRanges, sortLines, unitPriceAt} from '../../assets/viewer/bom.js';
import {attachParts, fieldValue, lookupOf, mergeUnits, searchTexts, unitName} from '../../assets/viewer/parts.js';

// A sheet's page data: meta components and their parts, as the program writes them.
function sheet() {
  const c = (reference, value, footprint, part) => ({reference, value, footprint, lcsc: part.lcsc ?? '', part});
  const comps = [
    c('R10', '10k', 'R_0402', {lib: 'Device:R', mpn: 'RC0402', mfr: 'Yageo', f: [['Tolerance', '1%', 0]]}),
    c('R2', '10k', 'R_0402', {lib: 'Device:R', f: [['Tolerance', '5%', 1]]}),
    c('R1', '10k', 'R_0402', {lib: 'Device:R'}),
    c('R3', '10k', 'R_0402', {lib: 'Device:R', dnp: 1}),
    c('R4', '4k7', 'R_0603', {lib: 'Device:R', bom: 0}),
    c('U1', 'LM358', 'SOIC-8', {lib: 'X:Dual', unit: 2, mpn: 'LM358DR'}),
    c('U1', 'LM358', 'SOIC-8', {lib: 'X:Dual', unit: 1, mpn: 'LM358DR'}),
    c('#PWR01', 'GND', '', {lib: 'power:GND'}),
    c('R5', '1k', 'R_0603', {lcsc: 'C21190'}),
  ];
  const parts = comps.map((x) => x.part);
  for (const x of comps) delete x.part;
  return {meta: {components: comps}, parts};
}

test('parts attach to their components; lookups use the part number field, else the value', () => {
  const d = sheet();
  attachParts(d);
  const [r10, r2, , , , u1] = d.meta.components;
  assert.deepEqual(lookupOf(r10), {mpn: 'RC0402', lcsc: ''});
  assert.deepEqual(lookupOf(r2), {mpn: '10k', lcsc: ''});
  assert.deepEqual(lookupOf(d.meta.components[8]), {mpn: '1k', lcsc: 'C21190'});
  assert.equal(fieldValue(r10, 'tolerance'), '1%');
  assert.equal(fieldValue(r10, 'Value'), '10k');
  assert.equal(fieldValue(u1, 'MPN'), 'LM358DR');
  assert.ok(searchTexts(r10).includes('1%'));
  assert.ok(searchTexts(r10).includes('Device:R'));
  // A design's sheets each get theirs.
  const design = {sheets: [sheet(), sheet()]};
  attachParts(design);
  assert.equal(lookupOf(design.sheets[1].meta.components[0]).mpn, 'RC0402');
});

test('units of one reference are one part; unit names follow KiCad', () => {
  const d = sheet();
  attachParts(d);
  const parts = mergeUnits(d.meta.components.map((c) => ({c, sheet: 0})));
  assert.deepEqual(parts.map((p) => p.ref), ['R10', 'R2', 'R1', 'R3', 'R4', 'U1', '#PWR01', 'R5']);
  assert.deepEqual(parts.find((p) => p.ref === 'U1').units, [1, 2]);
  assert.deepEqual([1, 2, 26, 27, 28, 52, 53].map(unitName), ['A', 'B', 'Z', 'AA', 'AB', 'AZ', 'BA']);
  // Unannotated symbols, duplicate references and symbols of unknown unit
  // stay apart; units on two sheets are two parts unless merged across.
  const e = (reference, unit, sheet) => ({c: {reference, part: unit ? {unit} : {}}, sheet});
  const cases = [
    [[e('R?', 1, 0), e('R?', 2, 0)], false, [['R?', [1]], ['R?', [2]]]],
    [[e('R5', 1, 0), e('R5', 1, 0)], false, [['R5', [1]], ['R5', [1]]]],
    [[e('R6', 0, 0), e('R6', 0, 0)], false, [['R6', []], ['R6', []]]],
    [[e('U2', 1, 0), e('U2', 2, 1), e('U2', 3, 1)], false, [['U2', [1]], ['U2', [2, 3]]]],
    [[e('U2', 1, 0), e('U2', 2, 1), e('U2', 3, 1)], true, [['U2', [1, 2, 3]]]],
  ];
  for (const [entries, across, want] of cases) {
    assert.deepEqual(mergeUnits(entries, across).map((p) => [p.ref, p.units]), want);
  }
});

test('references in natural order with ranges', () => {
  const cases = [
    [['R3', 'R1', 'R2', 'R10', 'R5'], 'R1-R3, R5, R10'],
    [['C1', 'C2'], 'C1, C2'],
    [['R1', 'C1', 'C2', 'C3', 'R2'], 'C1-C3, R1, R2'],
    [['J1A', 'J1B', 'X'], 'J1A, J1B, X'],
    [['R01', 'R02'], 'R01, R02'],
    [[], ''],
  ];
  for (const [refs, want] of cases) assert.equal(refRanges(refs), want, refs.join(' '));
});

test('lines group by the chosen fields; DNP and BOM-excluded parts apart; power symbols never', () => {
  const d = sheet();
  attachParts(d);
  const parts = mergeUnits(d.meta.components.map((c) => ({c, sheet: 0})));
  const byDefault = groupLines(parts, groupFields('Value, Footprint'));
  assert.deepEqual(byDefault.lines.map((l) => [l.refs.join(' '), l.qty, l.mpn]),
                   [['R1 R2 R10', 3, 'RC0402'], ['R5', 1, ''], ['U1', 1, 'LM358DR']]);
  assert.deepEqual(byDefault.apart.map((l) => [l.refs.join(' '), l.dnp, l.excluded]),
                   [['R3', true, false], ['R4', false, true]]);
  const byTolerance = groupLines(parts, groupFields(' Value ,Tolerance,'));
  assert.deepEqual(byTolerance.lines.map((l) => l.refs.join(' ')), ['R1', 'R2', 'R5', 'R10', 'U1']);
  assert.deepEqual(groupLines(parts, []).lines.length, 5);
});

test('prices for N boards, sorting with unknown figures last, and CSV', () => {
  const d = sheet();
  attachParts(d);
  const {lines, apart} = groupLines(mergeUnits(d.meta.components.map((c) => ({c, sheet: 0}))), ['Value', 'Footprint']);
  const answers = new Map([['RC0402', {stock: 500, price: '$0.0100'}], ['1k', {stock: 7, price: '$0.2500'}]]);
  const figures = (boards) => (l) => lineFigures(l, boards, answers.get(l.lookup.mpn));
  assert.deepEqual(lineFigures(lines[0], 10, answers.get('RC0402')), {need: 30, stock: 500, unit: 0.01, ext: 0.3});
  assert.ok(Number.isNaN(lineFigures(lines[2], 10, undefined).unit));
  assert.equal(unitPriceAt({price: '$1.0000', breaks: [{qty: 1, price: '$1.0000'}, {qty: 100, price: '$0.5000'}]}, 150), 0.5);
  assert.equal(unitPriceAt({price: '$1.0000', breaks: [{qty: 10, price: '$0.9'}]}, 5), 1);
  assert.ok(Number.isNaN(unitPriceAt({error: 'no data'}, 1)));

  const order = (key, desc) => sortLines(lines, key, desc, figures(1)).map((l) => l.refs[0]);
  assert.deepEqual(order('ext', false), ['R1', 'R5', 'U1']);
  assert.deepEqual(order('ext', true), ['R5', 'R1', 'U1']);
  assert.deepEqual(order('qty', true), ['R1', 'R5', 'U1']);
  assert.deepEqual(order('value', false), ['R5', 'R1', 'U1']);
  assert.deepEqual(order('mpn', true), ['R1', 'U1', 'R5']);

  const csv = csvOf(lines, apart, 2, figures(2)).split('\r\n');
  assert.equal(csv[0], 'References,Qty,Qty for 2 boards,Value,Footprint,MPN,Manufacturer,LCSC,Stock,Unit price,Ext. price,Status');
  assert.equal(csv[1], '"R1,R2,R10",3,6,10k,R_0402,RC0402,Yageo,,500,0.0100,0.06,');
  assert.equal(csv[4], 'R3,1,2,10k,R_0402,,,,,,,DNP');
  assert.equal(csv[5], 'R4,1,2,4k7,R_0603,,,,,,,not in BOM');
  assert.equal(csv.length, 7);  // and the final line break
  // Quotes, commas and formula-like texts are made safe.
  const odd = {refs: ['R1'], qty: 1, value: '=1+2', footprint: 'a "b", c', mpn: '', mfr: '', lcsc: ''};
  assert.equal(csvOf([odd], [], 1, () => ({}))
                   .split('\r\n')[1], 'R1,1,1,\'=1+2,"a ""b"", c",,,,,,,');
});

// Ordering and searching the component list (assets/viewer/search.js),
// run under Node without a browser.
import assert from 'node:assert/strict';
import test from 'node:test';

import {compareEntries, haystack, matches, needle} from '../../assets/viewer/search.js';

test('the list is in natural order of references, then by sheet', () => {
  const entries = [
    ['R10', 0],
    ['R2', 1],
    ['C1', 0],
    ['R2', 0],
    ['U9', 0],
    ['R1', 2],
    ['U10', 0],
    ['#PWR01', 0],
    [undefined, 0],
  ].map(([reference, sheet]) => ({c: {reference}, sheet}));
  const order = entries.sort(compareEntries).map((e) => `${e.c.reference ?? ''}@${e.sheet}`);
  assert.deepEqual(order, ['@0', '#PWR01@0', 'C1@0', 'R1@2', 'R2@0', 'R2@1', 'R10@0', 'U9@0', 'U10@0']);
});

test('the search finds any field in any letter case, never across two fields', () => {
  const c =
      {reference: 'R7', value: '10k', footprint: 'Resistor_SMD:R_0603', description: 'Thick film', lcsc: 'C25804'};
  const hay = haystack(c, 'power/ldo');
  const cases = [
    ['r7', true],
    ['  10K ', true],
    ['r_0603', true],
    ['THICK', true],
    ['c25804', true],
    ['power/ldo', true],  // the sheet the row sits on
    ['10kresistor', false],
    ['10k\nresistor', true],  // a line break is the field separator; typed text holds none
    ['', false],
    ['   ', false],
    ['r8', false],
  ];
  for (const [query, want] of cases) assert.equal(matches(hay, needle(query)), want, JSON.stringify(query));
  // Missing fields are empty, not "undefined".
  assert.equal(matches(haystack({reference: 'J1'}, ''), needle('undefined')), false);
});

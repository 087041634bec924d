// The kept drawings of recently opened sheets and the drawing read ahead.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {KEPT_CHARS, KEPT_SHEETS} from '../../assets/viewer/config.js';
import {forgetSheets, keepSheet, sheetText, takeSheet, textAhead} from '../../assets/viewer/sheetcache.js';

// Keeps drawings of the given sizes (in order) under records 0..n-1 and
// gives which records are still kept.
function keptAfter(sizes) {
  forgetSheets();
  const records = sizes.map((_, i) => ({i}));
  sizes.forEach((chars, i) => keepSheet(records[i], {chars}));
  return records.filter((r) => takeSheet(r) !== null).map((r) => r.i);
}

test('the drawings opened last are kept within the count and the text bounds', () => {
  const many = Array(KEPT_SHEETS + 3).fill(100);
  const half = KEPT_CHARS / 2;
  const cases = [
    [[100, 200], [0, 1]],
    [many, many.map((_, i) => i).slice(3)],
    [[half, half, 1], [1, 2]],
    [[half, half], [0, 1]],
    [[10, KEPT_CHARS + 1, 20], [0, 2]],
  ];
  for (const [sizes, want] of cases) assert.deepEqual(keptAfter(sizes), want, sizes.join());
});

test('a drawing kept again is the newest, and one taken is no longer kept', () => {
  forgetSheets();
  const records = Array.from({length: KEPT_SHEETS}, (_, i) => ({i}));
  for (const r of records) keepSheet(r, {chars: 1, r});
  keepSheet(records[0], {chars: 1, r: records[0]});
  keepSheet({i: 'new'}, {chars: 1});
  assert.equal(takeSheet(records[1]), null, 'the oldest goes');
  assert.equal(takeSheet(records[0]).r, records[0]);
  assert.equal(takeSheet(records[0]), null);
});

test('the drawing read ahead serves the opening of its own sheet once', async () => {
  forgetSheets();
  const asked = [];
  const get = (r) => {
    asked.push(r.i);
    return r.bad ? Promise.reject(new Error('damaged')) : Promise.resolve('drawing ' + r.i);
  };
  const [a, b, bad] = [{i: 'a'}, {i: 'b'}, {i: 'bad', bad: true}];
  textAhead(a, get);
  textAhead(a, get);
  assert.equal(await sheetText(a, get), 'drawing a');
  assert.equal(await sheetText(a, get), 'drawing a');
  assert.deepEqual(asked, ['a', 'a']);
  textAhead(a, get);
  assert.equal(await sheetText(b, get), 'drawing b');
  // A kept sheet is not read ahead; a damaged drawing read ahead fails its opening.
  keepSheet(b, {chars: 1});
  textAhead(b, get);
  textAhead(bad, get);
  await assert.rejects(sheetText(bad, get), /damaged/);
  assert.deepEqual(asked, ['a', 'a', 'a', 'b', 'bad']);
  forgetSheets();
});

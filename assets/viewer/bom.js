// The parts table's model, without the page: parts (see mergeUnits in
// parts.js) grouped into lines by chosen fields, references as ranges,
// prices for a number of boards, sorting and CSV.
import {fieldValue, inBom, isDnp, isPowerRef, makerOf, mpnOf} from './parts.js';
import {text} from './util.js';

export const DEFAULT_GROUP = 'Value, Footprint';

// The field names of a "Group by" text: comma-separated, blanks dropped.
export function groupFields(list) {
  return text(list).split(',').map((s) => s.trim()).filter((s) => s !== '');
}

const natural = (a, b) => text(a).localeCompare(text(b), undefined, {numeric: true});

// The references in natural order, runs of consecutive numbers with the
// same prefix written as ranges: R1, R2, R3, R5 -> "R1-R3, R5".
export function refRanges(refs) {
  const sorted = refs.slice().sort(natural);
  const out = [];
  let run = null;
  const flush = () => {
    if (!run) return;
    if (run.to === run.from)
      out.push(run.prefix + run.from);
    else
      out.push(run.prefix + run.from + (run.to === run.from + 1 ? ', ' : '-') + run.prefix + run.to);
    run = null;
  };
  for (const r of sorted) {
    const m = /^(.*?)(\d+)$/.exec(r);
    const n = m && !/^0\d/.test(m[2]) ? Number(m[2]) : NaN;
    if (m && run && run.prefix === m[1] && n === run.to + 1) {
      run.to = n;
      continue;
    }
    flush();
    if (m && isFinite(n))
      run = {prefix: m[1], from: n, to: n};
    else
      out.push(r);
  }
  flush();
  return out.join(', ');
}

// The table's lines: parts that are not power symbols or flags, grouped by
// the values of `fields`; lines of parts to be fitted and in the BOM, and
// apart the lines of DNP or excluded parts. Each line: {key, parts, refs
// (natural order), qty, value, footprint, mpn, mfr, lcsc, dnp, excluded}.
export function groupLines(parts, fields) {
  const fitted = new Map();
  const apart = new Map();
  for (const p of parts) {
    if (isPowerRef(p.ref)) continue;
    const out = isDnp(p.c) || !inBom(p.c);
    const groups = out ? apart : fitted;
    const key = (out ? (isDnp(p.c) ? 'dnp' : 'x') : '') + '\n' +
        (fields.length ? fields.map((f) => fieldValue(p.c, f)).join('\n') : p.ref);
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(p);
  }
  const line = ([key, ps]) => {
    ps.sort((a, b) => natural(a.ref, b.ref));
    const c = ps[0].c;
    const first = (f) => {
      for (const p of ps) {
        if (f(p.c) !== '') return f(p.c);
      }
      return '';
    };
    const mpn = first(mpnOf);
    const lcsc = first((x) => text(x.lcsc));
    return {
      key,
      parts: ps,
      refs: ps.map((p) => p.ref),
      qty: ps.length,
      value: text(c.value),
      footprint: text(c.footprint),
      mpn,
      mfr: first(makerOf),
      lcsc,
      // Looked up as one of its parts would be (see lookupOf).
      lookup: {mpn: mpn || text(c.value), lcsc},
      dnp: isDnp(c),
      excluded: !inBom(c),
    };
  };
  const order = (a, b) => natural(a.refs[0], b.refs[0]);
  return {lines: Array.from(fitted).map(line).sort(order), apart: Array.from(apart).map(line).sort(order)};
}

// A price text of the lookups ("$0.1342") as a number, or NaN.
export function priceNumber(price) {
  const m = /^\$?\s*(-?\d+(?:\.\d+)?)$/.exec(text(price).trim());
  return m ? Number(m[1]) : NaN;
}

// The unit price of an answer of the lookups at quantity q: the price of
// the largest break not above q when the answer has breaks ([{qty,
// price}]), else its one price; NaN when there is none.
export function unitPriceAt(answer, q) {
  if (!answer || typeof answer !== 'object' || answer.error) return NaN;
  if (Array.isArray(answer.breaks) && answer.breaks.length) {
    let best = NaN;
    let at = -1;
    for (const b of answer.breaks) {
      const bq = Number(b && b.qty);
      const bp = priceNumber(b && b.price);
      if (isFinite(bq) && isFinite(bp) && bq <= q && bq > at) {
        at = bq;
        best = bp;
      }
    }
    if (isFinite(best)) return best;
  }
  return priceNumber(answer.price);
}

// The columns of the table and of its CSV: key, heading, and the cell's
// value for a line (a number where the column sorts by number).
export const COLUMNS = [
  {key: 'refs', head: 'References'},
  {key: 'qty', head: 'Qty', num: true},
  {key: 'value', head: 'Value'},
  {key: 'footprint', head: 'Footprint'},
  {key: 'mpn', head: 'MPN'},
  {key: 'mfr', head: 'Manufacturer'},
  {key: 'lcsc', head: 'LCSC'},
  {key: 'stock', head: 'Stock', num: true},
  {key: 'unit', head: 'Unit price', num: true},
  {key: 'ext', head: 'Ext. price', num: true},
];

// The figures of a line for `boards` boards with the lookups' answer (or
// undefined): {need, stock, unit, ext}, NaN where unknown.
export function lineFigures(line, boards, answer) {
  const need = line.qty * boards;
  const ok = answer && typeof answer === 'object' && !answer.error;
  const stock = ok && answer.stock !== undefined ? Number(answer.stock) : NaN;
  const unit = unitPriceAt(answer, need);
  return {need, stock, unit, ext: isFinite(unit) ? unit * need : NaN};
}

// The value of column `key` of a line, as it sorts.
export function cellValue(line, key, figures) {
  if (key === 'refs') return line.refs[0] || '';
  if (key === 'qty') return line.qty;
  if (key === 'stock' || key === 'unit' || key === 'ext') return figures ? figures[key] : NaN;
  return text(line[key]);
}

// Sorts lines by a column (unknown figures last), then by first reference.
export function sortLines(lines, key, descending, figuresOf) {
  const col = COLUMNS.find((c) => c.key === key) || COLUMNS[0];
  const sign = descending ? -1 : 1;
  return lines.slice().sort((a, b) => {
    const fa = figuresOf(a);
    const fb = figuresOf(b);
    const va = cellValue(a, col.key, fa);
    const vb = cellValue(b, col.key, fb);
    let d;
    if (col.num) {
      const na = isFinite(va);
      const nb = isFinite(vb);
      d = na && nb ? sign * (va - vb) : na ? -1 : nb ? 1 : 0;
    } else {
      d = sign * natural(va, vb);
    }
    return d || natural(a.refs[0], b.refs[0]);
  });
}

// One CSV field: quoted when it holds a comma, quote or line break; a text
// a spreadsheet would read as a formula gets a leading apostrophe.
function csvField(v) {
  let s = text(v);
  if (/^[=+\-@\t\r]/.test(s) && !/^-?\d+(\.\d+)?$/.test(s)) s = "'" + s;
  return /[",\r\n]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s;
}

// The CSV text of the lines (and the apart lines, marked in a "Status"
// column): references joined by commas first, then the other columns.
export function csvOf(lines, apart, boards, figuresOf) {
  const rows = [['References', 'Qty', 'Qty for ' + boards + ' boards', 'Value', 'Footprint', 'MPN', 'Manufacturer',
                 'LCSC', 'Stock', 'Unit price', 'Ext. price', 'Status']];
  const num = (v, digits) => (isFinite(v) ? (digits === undefined ? String(v) : v.toFixed(digits)) : '');
  const add = (l) => {
    const f = figuresOf(l);
    rows.push([l.refs.join(','), String(l.qty), String(l.qty * boards), l.value, l.footprint, l.mpn, l.mfr, l.lcsc, num(f.stock),
               num(f.unit, 4), num(f.ext, 2), l.dnp ? 'DNP' : l.excluded ? 'not in BOM' : '']);
  };
  lines.forEach(add);
  apart.forEach(add);
  return rows.map((r) => r.map(csvField).join(',')).join('\r\n') + '\r\n';
}

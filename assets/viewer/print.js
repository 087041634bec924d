// Printing and saving the drawing. Printing shows the sheet alone (the
// style sheet hides everything but #printbox): the open sheet, or with
// "Print all" every sheet of a design, each on a page of its own in the
// orientation of its paper, the whole sheet fitted to it. "Download SVG"
// saves the open sheet's drawing as shown, without the viewer's layers.
import {sheetExtent, sheetSvgText} from './drawing.js';
import {on} from './events.js';
import {state} from './state.js';
import {$} from './util.js';

// A copy of a mounted or parsed drawing that shows the box vb, without the
// hotspots and the viewer's marks.
function drawingCopy(svg, vb) {
  const copy = svg.cloneNode(true);
  for (const el of Array.from(copy.querySelectorAll('.quor-overlay'))) el.remove();
  copy.classList.remove('quor-layer', 'dim', 'searching');
  if (copy.getAttribute('class') === '') copy.removeAttribute('class');
  copy.removeAttribute('style');
  copy.removeAttribute('width');
  copy.removeAttribute('height');
  if (vb) copy.setAttribute('viewBox', vb.join(' '));
  return copy;
}

function viewBoxOf(svg) {
  const v = (svg.getAttribute('viewBox') || '').trim().split(/\s+/).map(Number);
  return v.length === 4 && v.every(isFinite) && v[2] > 0 && v[3] > 0 ? v : null;
}

// One printed page holding `svg` (a drawing copy).
function printPage(svg) {
  const vb = viewBoxOf(svg);
  const page = document.createElement('div');
  page.className = 'printpage ' + (vb && vb[3] > vb[2] ? 'port' : 'land');
  page.appendChild(svg);
  return page;
}

function printBox() {
  let box = $('printbox');
  if (!box) {
    box = document.createElement('div');
    box.id = 'printbox';
    document.body.appendChild(box);
  }
  return box;
}

// The open sheet's drawing, whole: the extent the viewer fits to.
function openDrawing() {
  return state.svg ? drawingCopy(state.svg, state.extent || state.vb0) : null;
}

// Fills the print box with the open sheet, unless "Print all" filled it.
function prepareOpen() {
  const box = printBox();
  if (box.dataset.all === 'true') return;
  box.innerHTML = '';
  const d = openDrawing();
  if (d) box.appendChild(printPage(d));
}

function clearPrint() {
  const box = $('printbox');
  if (!box) return;
  box.innerHTML = '';
  delete box.dataset.all;
}

// Fills the print box with every sheet of the design, in the tree's order
// (a sheet that cannot be opened is left out); resolves when it is done.
export function prepareAll() {
  const design = state.design;
  if (!design) {
    prepareOpen();
    return Promise.resolve();
  }
  const order = [];
  const walk = (i) => {
    order.push(i);
    design.children[i].forEach(walk);
  };
  walk(0);
  return Promise.all(order.map((i) => sheetSvgText(design.sheets[i]).catch(() => ''))).then((texts) => {
    const box = printBox();
    box.innerHTML = '';
    box.dataset.all = 'true';
    // Each drawing is measured laid out (out of sight) for its whole
    // extent, frame and title block included, as a mounted sheet is.
    const holder = document.createElement('div');
    holder.style.cssText = 'position:fixed;left:-100000px;top:0;width:400px;height:300px;visibility:hidden';
    document.body.appendChild(holder);
    for (const t of texts) {
      holder.innerHTML = t;
      const svg = holder.querySelector('svg');
      const vb = svg && viewBoxOf(svg);
      if (vb) box.appendChild(printPage(drawingCopy(svg, sheetExtent(svg, vb))));
      holder.innerHTML = '';
    }
    holder.remove();
  });
}

// Saves the open sheet's drawing as a file named after the sheet.
export function downloadSvg() {
  const d = openDrawing();
  if (!d) return;
  if (!d.getAttribute('xmlns')) d.setAttribute('xmlns', 'http://www.w3.org/2000/svg');
  const text = new XMLSerializer().serializeToString(d);
  const url = URL.createObjectURL(new Blob([text], {type: 'image/svg+xml'}));
  const a = document.createElement('a');
  a.href = url;
  a.download = (state.name || 'sheet').replace(/\s*\/\s*/g, '-').replace(/[\\:*?"<>|]/g, '_') + '.svg';
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

export function wirePrint() {
  const click = (id, fn) => {
    const el = $(id);
    if (el) el.addEventListener('click', fn);
  };
  click('printbtn', () => {
    clearPrint();
    window.print();
  });
  click('printallbtn', () => prepareAll().then(() => window.print()));
  click('svgbtn', downloadSvg);
  // The browser's own Print (Ctrl+P) and print previews: the open sheet.
  window.addEventListener('beforeprint', prepareOpen);
  window.addEventListener('afterprint', clearPrint);
  if (window.matchMedia) {
    const mq = window.matchMedia('print');
    const follow = (ev) => (ev.matches ? prepareOpen() : clearPrint());
    if (mq.addEventListener) mq.addEventListener('change', follow);
  }
  on('sheet', () => {
    const all = $('printallbtn');
    if (all) all.hidden = !state.design;
  });
}

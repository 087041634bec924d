// The lit net: its drawing on the open sheet, the sheets it reaches marked
// in the tree, its card in the panel, its name in the address, and the
// name of the net under the pointer as a tooltip.
//
// The net is drawn on a layer of its own between the sheet and the part
// highlight (an svg element like the highlight layer, taking no pointer
// events): one group (class quor-net-hl, attribute data-net) with one path
// for the halo and one for the wires, one for junctions and label anchors
// and one for pin ends, whatever the size of the net. Strokes keep their
// screen width at any zoom (non-scaling-stroke). The net stays lit when
// another sheet is opened, and is drawn there if it reaches it.
import {SVG_NS} from './config.js';
import {emit, on} from './events.js';
import {currentPath, loadNets, netsModel} from './netdata.js';
import {hideNetCard, showNetCard} from './netpanel.js';
import {netDrawing, reach} from './nets.js';
import {writeHash} from './pin.js';
import {sheetByPath} from './sheets.js';
import {state} from './state.js';
import {$} from './util.js';
import {showBox} from './view.js';

function makeNetLayer() {
  const svg = state.svg;
  const layer = document.createElementNS(SVG_NS, 'svg');
  layer.setAttribute('class', 'quor-netl quor-layer');
  layer.setAttribute('aria-hidden', 'true');
  layer.setAttribute('preserveAspectRatio', svg.getAttribute('preserveAspectRatio') || 'xMidYMid meet');
  layer.setAttribute('viewBox', (state.drawnVb || state.vb).join(' '));
  const t = svg.style.transform;
  if (t) layer.style.transform = t;
  svg.parentNode.insertBefore(layer, state.hlLayer || svg.nextSibling);
  return layer;
}

function pathOf(cls, d, name) {
  const p = document.createElementNS(SVG_NS, 'path');
  p.setAttribute('class', cls);
  p.setAttribute('d', d);
  p.setAttribute('data-net', name);
  return p;
}

// The sheets of the design the lit net reaches, marked in the tree.
function markTree(net) {
  const design = state.design;
  const rows = document.querySelectorAll('#sheettree .srow');
  const reached = new Set();
  if (design && net) {
    for (const r of reach(net)) reached.add(sheetByPath(design, r.path));
  }
  for (const row of Array.from(rows)) row.classList.toggle('netmark', reached.has(Number(row.getAttribute('data-sheet'))));
}

function litNet() {
  const m = state.net !== null ? netsModel() : null;
  return m ? m.byName.get(state.net) || null : null;
}

// Draws the lit net on the open sheet (or nothing), and marks the tree.
// Gives the box of what it drew, or null.
export function drawNet() {
  const net = litNet();
  markTree(net);
  if (!state.svg) return null;
  if (!net && !state.netLayer) return null;
  if (!state.netLayer) state.netLayer = makeNetLayer();
  const layer = state.netLayer;
  layer.textContent = '';
  if (!net) return null;
  const d = netDrawing(net, currentPath());
  if (!d.box) return null;
  const g = document.createElementNS(SVG_NS, 'g');
  g.setAttribute('class', 'quor-net-hl');
  g.setAttribute('data-net', net.name);
  // The halo goes around the wires only (dots stand out by themselves): a
  // wide translucent stroke is the costly part of painting a large net.
  g.appendChild(pathOf('quor-net-halo', d.wires || d.dots + d.pins, net.name));
  if (d.wires) g.appendChild(pathOf('quor-net-wire', d.wires, net.name));
  if (d.dots) g.appendChild(pathOf('quor-net-dot', d.dots, net.name));
  if (d.pins) g.appendChild(pathOf('quor-net-pin', d.pins, net.name));
  layer.appendChild(g);
  return d.box;
}

// A newly mounted sheet shows the lit net; a net not known any more (the
// nets were replaced) is cleared once the nets are read.
function refresh() {
  if (state.net === null) return;
  const net = litNet();
  if (!net) {
    clearNet();
    return;
  }
  showNetCard(net);
  drawNet();
}

on('sheet', () => {
  if (state.net === null) return;
  if (netsModel())
    refresh();
  else
    loadNets().then(refresh);
});

// Lights net `name` when the nets are read and it is one of them; gives
// whether it is lit. With `open`, a design whose open sheet the net does
// not reach opens the first sheet it reaches; with `show`, what it draws
// on the open sheet is brought into view.
export function lightNet(name, {open = false, show = false} = {}) {
  const m = netsModel();
  const net = m && typeof name === 'string' ? m.byName.get(name) : null;
  if (!net) return false;
  state.net = name;
  showNetCard(net);
  const design = state.design;
  const here = currentPath();
  const sheets = reach(net);
  if (open && design && sheets.length && !sheets.some((s) => s.path === here)) {
    const i = sheetByPath(design, sheets[0].path);
    if (i >= 0 && i !== design.current) {
      markTree(net);
      emit('opensheet', i, null, {push: false});
      return true;
    }
  }
  const box = drawNet();
  if (show && box) showBox(box);
  writeHash(state.pinned);
  return true;
}

export function clearNet() {
  if (state.net === null) return;
  state.net = null;
  drawNet();
  hideNetCard();
  writeHash(state.pinned);
}

// A click on net `name`: lights it, or clears it when it is lit already.
export function clickNet(name) {
  if (name === state.net)
    clearNet();
  else
    lightNet(name);
}

// The net a fragment names (null: none). A net the nets do not know leaves
// what is lit as it is; with `open`, a design opens a sheet it reaches.
export function followNet(name, open) {
  if (name === null) {
    clearNet();
    return;
  }
  if (name === state.net) return;
  loadNets().then(() => lightNet(name, {open, show: true}));
}

// window.QuorSch.showNet: lights the net and brings it into view (opening
// a sheet it reaches in a design); null, '' or a name the nets do not know
// clears. Resolves to whether the net is lit.
export function showNet(name) {
  if (name === null || name === undefined || name === '') {
    clearNet();
    return Promise.resolve(false);
  }
  return loadNets().then(() => {
    const lit = lightNet(String(name), {open: true, show: true});
    if (!lit) clearNet();
    return lit;
  });
}

// The tooltip naming the net under the pointer, or hidden for null.
export function netTip(name, ev) {
  const tip = $('nettip');
  const box = $('svgbox');
  if (box) box.classList.toggle('onnet', name !== null);
  if (!tip) return;
  if (name === null) {
    if (!tip.hidden) tip.hidden = true;
    return;
  }
  if (tip.textContent !== name) tip.textContent = name;
  tip.hidden = false;
  tip.style.left = ev.clientX + 12 + 'px';
  tip.style.top = ev.clientY - 28 + 'px';
}

on('picknet', (name) => lightNet(name, {open: true, show: true}));
on('clearnet', clearNet);

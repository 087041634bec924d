// Viewer script for the page in assets/index.html (bundled into one script
// at build time).
//
// Shows one composed sheet: every hotspot (class quor-comp, attribute
// data-ref) is hoverable and pinnable, the hovered symbol's own drawing
// elements (attribute data-cref inside the group quor-sheet) get a halo, the
// side panel lists the components, an information card shows a component's
// properties and live stock and price, and the sheet pans and zooms.
//
// The sheet comes either from window.__SCH__ (a self-contained page) or from
// the relative address "state". A self-contained page may hold a whole
// hierarchical design instead (window.__SCH__.sheets): then a sheet tree,
// a breadcrumb and the sheet boxes on the drawing open its sheets, one
// mounted at a time; stock and price come from the relative
// address "enrich". The script adds only window.QuorSch to the page and sets
// window.__EMBED__ when it shows an inlined sheet.
//
// Page data may carry the nets (`nets`, or a design's packed `netsz` /
// `netszId`): then a click on a wire lights its net (see netlight.js).

// The bundle is a classic script: the bundler puts this directive at its top,
// so it runs in strict mode as the modules do.
'use strict';

import {followHash, openSheet, startDesign} from './design.js';
import {showFileNote} from './enrich.js';
import {mount, setTitle, sheetSvgText, showMessage} from './drawing.js';
import {compHl, sizeHalos} from './highlight.js';
import * as keys from './keys.js';
import {applyWidthRule, drawerOpen, setDrawer} from './layout.js';
import {wireListNav} from './listnav.js';
import {startServed, watchVisibility} from './live.js';
import * as lookahead from './lookahead.js';
import {setNetsSource} from './netdata.js';
import {attachParts} from './parts.js';
import {showNet} from './netlight.js';
import {wireNetPanel} from './netpanel.js';
import {setQuery, wireList} from './panel.js';
import {startReview} from './review.js';
import * as pointer from './pointer.js';
import {wirePrint} from './print.js';
import {state} from './state.js';
import {wireTable} from './table.js';
import * as touch from './touch.js';
import {$} from './util.js';
import {fit} from './view.js';

// An inlined sheet: a compressed drawing is opened first; the sheet area is
// busy meanwhile.
function startEmbedded(data) {
  window.__EMBED__ = true;
  showFileNote();
  setNetsSource(data);
  attachParts(data);
  if (Array.isArray(data.sheets)) {
    startDesign(data);
    return;
  }
  setTitle(data.name);
  const box = $('svgbox');
  if (box) box.setAttribute('aria-busy', 'true');
  sheetSvgText(data).then(
      (svgText) => {
        mount(svgText, data.meta);
        followHash();
      },
      () => {
        // The list and cards still work without the drawing.
        mount('', data.meta);
        showMessage('the drawing could not be opened');
      },
  );
}

function start() {
  const on = (id, type, fn) => {
    const el = $(id);
    if (el) el.addEventListener(type, fn);
  };
  on('fitbtn', 'click', fit);
  on('tbfit', 'click', fit);
  on('tblist', 'click', () => setDrawer(!drawerOpen()));
  on('search', 'input', (ev) => setQuery(ev.target.value));
  wireList();
  wireListNav();
  wirePrint();
  wireNetPanel();
  wireTable();
  keys.enable();
  window.addEventListener('hashchange', () => {
    if (state.svg || state.design) followHash();
  });
  applyWidthRule();
  if (window.__SCH__) {
    startEmbedded(window.__SCH__);
    if (window.__DIFF__) startReview(window.__DIFF__);
  } else
    startServed();
}

watchVisibility();
window.addEventListener('resize', () => {
  state.baseRect = null;
  applyWidthRule();
  sizeHalos();
});
pointer.enable();
touch.enable();
lookahead.enable();

window.QuorSch = {
  mount,
  fit,
  compHl,
  openSheet: (i) => openSheet(i, null),
  showNet,
};

if (document.readyState === 'loading')
  document.addEventListener('DOMContentLoaded', start);
else
  start();

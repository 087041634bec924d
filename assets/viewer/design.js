// Hierarchical designs. A design page holds every sheet instance: its place
// in the tree, its meta document and its drawing (gzip-compressed,
// base64-encoded). One sheet is mounted at a time; a sheet's drawing is
// decompressed when it is opened. The side panel shows the sheet tree, a
// breadcrumb the way down to the open sheet, and the fragment names the
// open sheet and the pinned part (see deeplink.js).
import {hideCard} from './card.js';
import {missingSheet, parseDesignHash, refOfHash, splitNetHash} from './deeplink.js';
import {mount, outgoing, remount, setTitle, sheetSvgText, showMessage} from './drawing.js';
import {on} from './events.js';
import {compHl} from './highlight.js';
import {setDrawer} from './layout.js';
import {followNet} from './netlight.js';
import {buildList} from './panel.js';
import {followLinkedRef, showNotice} from './notice.js';
import {pin, pinAndShow, pushNextHash, unpin, writeHash} from './pin.js';
import {forgetSheets, keepSheet, sheetText, takeSheet, textAhead} from './sheetcache.js';
import {chainOf, makeDesign, sheetByPath, sheetLabel} from './sheets.js';
import {findComponent, state} from './state.js';
import {$, esc, present} from './util.js';
import {setView} from './view.js';

function setAllList(on) {
  state.design.allList = on;
  const btn = $('allbtn');
  if (btn) btn.setAttribute('aria-pressed', on ? 'true' : 'false');
  buildList();
  if (state.pinned !== null) compHl(state.pinned);
}

// The sheet box element at or around el, or null.
export function sheetBoxOf(el) {
  return el && el.closest ? el.closest('.quor-sheet-box') : null;
}

// Opens the sheet a sheet box on the drawing stands for.
export function openSheetBox(box) {
  const design = state.design;
  if (!design) return;
  const i = sheetByPath(design, box.getAttribute('data-sheet'));
  if (i >= 0) openSheet(i, null);
}

// The pointer on a row of the tree or a step of the breadcrumb: the
// drawing of the sheet it opens is read meanwhile.
function readAhead(ev) {
  const design = state.design;
  const k = Number(ev.currentTarget.getAttribute('data-sheet'));
  if (design && k !== design.current && design.sheets[k]) textAhead(design.sheets[k], sheetSvgText);
}

// The sheet tree in the side panel: one row per instance, indented by its
// depth, with its page number.
function buildTree() {
  const design = state.design;
  const tree = $('sheettree');
  if (!tree) return;
  let html = '';
  const walk = (i, depth) => {
    const s = design.sheets[i];
    html += '<div class="srow" role="treeitem" tabindex="0" data-sheet="' + i +
        '" style="padding-left:' + (7 + depth * 12) + 'px">' + esc(sheetLabel(design, i)) +
        (present(s.page) ? ' <span class="muted">' + esc(s.page) + '</span>' : '') + '</div>';
    design.children[i].forEach((k) => walk(k, depth + 1));
  };
  walk(0, 0);
  tree.innerHTML = html;
  for (const row of Array.from(tree.querySelectorAll('.srow'))) {
    row.addEventListener('pointerenter', readAhead);
    row.addEventListener('click', (ev) => {
      setDrawer(false);
      openSheet(Number(ev.currentTarget.getAttribute('data-sheet')), null);
    });
  }
  const sec = $('sheetsec');
  if (sec) sec.hidden = false;
}

// The breadcrumb: the sheets from the root down to the open one, every
// one but the last a button that opens it.
function showCrumbs(i) {
  const design = state.design;
  const nav = $('crumbs');
  if (!nav) return;
  const chain = chainOf(design, i);
  nav.innerHTML = '';
  chain.forEach((k, n) => {
    if (n > 0) nav.appendChild(document.createTextNode(' \u203a '));
    const el = document.createElement(n === chain.length - 1 ? 'span' : 'button');
    el.textContent = sheetLabel(design, k);
    el.setAttribute('data-sheet', String(k));
    if (n === chain.length - 1) {
      el.setAttribute('aria-current', 'page');
    } else {
      el.addEventListener('pointerenter', readAhead);
      el.addEventListener('click', () => openSheet(k, null));
    }
    nav.appendChild(el);
  });
  nav.hidden = false;
  for (const row of Array.from(document.querySelectorAll('#sheettree .srow'))) {
    const cur = Number(row.getAttribute('data-sheet')) === i;
    row.classList.toggle('cur', cur);
    if (cur) {
      row.setAttribute('aria-current', 'page');
      row.scrollIntoView({block: 'nearest'});
    } else {
      row.removeAttribute('aria-current');
    }
  }
}

// Opens sheet i (pinning `ref` on it when given): the tree, breadcrumb and
// address follow at once; the drawing is mounted once it is decompressed.
// The address gets a history entry of its own unless `push` is false (an
// address followed, a design shown anew). With `link`, `ref` came from an
// address: it matches in any letter case when one part does, and a part
// the sheet lacks is named in a notice. With `keep` (a view box), the view
// stays as it was and the part is pinned without moving it.
export function openSheet(i, ref, {push = true, link = false, keep = null} = {}) {
  const design = state.design;
  if (!design || !(i >= 0 && i < design.sheets.length)) return;
  const token = {};
  design.opening = token;
  design.current = i;
  const s = design.sheets[i];
  showCrumbs(i);
  setTitle(chainOf(design, i).map((k) => sheetLabel(design, k)).join(' / '));
  if (state.pinned !== null) {
    state.pinned = null;
    hideCard();
  }
  const box = $('svgbox');
  if (box) box.setAttribute('aria-busy', 'true');
  // A sheet opened lately is mounted again as it was kept; the sheet it
  // replaces is kept in turn.
  const kept = takeSheet(s);
  (kept ? Promise.resolve('') : sheetText(s, sheetSvgText)).then(
      (svgText) => {
        if (design.opening !== token) {
          if (kept) keepSheet(s, kept);
          return;
        }
        const leaving = design.mounted;
        const old = outgoing();
        if (kept)
          remount(kept, s.meta);
        else
          mount(svgText, s.meta);
        design.mounted = s;
        if (old && leaving && leaving !== s) keepSheet(leaving, old);
        if (present(s.problem) && $('svgbox')) {
          const note = document.createElement('div');
          note.className = 'empty';
          note.textContent = s.problem;
          $('svgbox').appendChild(note);
        }
        if (keep) setView(keep);
        if (push) pushNextHash();
        let pinned = false;
        if (ref === null || ref === undefined) {
          pinned = false;
        } else if (keep) {
          pinned = !!findComponent(ref);
          if (pinned) pin(ref);
        } else if (link) {
          pinned = followLinkedRef(ref, sheetLabel(design, i), pinAndShow);
        } else {
          pinned = !!findComponent(ref);
          if (pinned) pinAndShow(ref);
        }
        if (!pinned) writeHash(null);
        $('svgbox').setAttribute('data-sheet', String(i));
      },
      () => {
        if (design.opening !== token) return;
        showMessage('This sheet cannot be opened: its drawing is damaged.');
      });
}

on('opensheet', openSheet);

// Shows design d: the sheet at instance path `keepPath` when it still
// exists (a served design loaded again), else the sheet the address names,
// else the root; `keepRef` stays pinned when that sheet still has it, and
// the view `keepView` (a view box, null for Fit) stays.
export function startDesign(d, keepPath, keepRef, keepView) {
  const design = makeDesign(d, state.design ? state.design.allList : false);
  state.design = design;
  forgetSheets();
  if (!design.sheets.length) {
    showMessage('This design has no sheets.');
    return;
  }
  buildTree();
  const all = $('allbtn');
  if (all) {
    all.hidden = false;
    if (!all.wired) {
      all.wired = true;
      all.addEventListener('click', () => {
        if (state.design) setAllList(!state.design.allList);
      });
    }
  }
  const kept = keepPath ? sheetByPath(design, keepPath) : -1;
  const link = splitNetHash(window.location.hash);
  if (kept >= 0) {
    openSheet(kept, keepRef, {push: false, keep: keepView || null});
  } else {
    const want = parseDesignHash(design, link.rest);
    if (!want) showNotice('no sheet ' + missingSheet(design, link.rest));
    openSheet(want ? want.sheet : 0, want ? want.ref : null, {push: false, link: true});
  }
  // A link's net is lit once the nets are read; a link that names no
  // sheet opens one the net reaches.
  if (kept < 0 && link.net !== null) followNet(link.net, link.rest === '');
}

// Back to showing single sheets (a served design replaced by a sheet).
export function leaveDesign() {
  state.design = null;
  forgetSheets();
  for (const id of ['sheetsec', 'crumbs', 'allbtn']) {
    if ($(id)) $(id).hidden = true;
  }
  if ($('svgbox')) $('svgbox').removeAttribute('data-sheet');
}

// Pins and shows the component the fragment names (opening its sheet in a
// design) and lights the net it names; an unknown reference or sheet
// leaves the sheet as it is and is named in a notice, an unknown net
// leaves the net; no fragment unpins, no net clears the net.
export function followHash() {
  const design = state.design;
  const link = splitNetHash(window.location.hash);
  followNet(link.net, link.rest === '');
  // A design's link naming a net and no sheet leaves the sheet to the net.
  if (design && link.rest === '' && link.net !== null) return;
  const want = design ? parseDesignHash(design, link.rest) : {sheet: -1, ref: refOfHash('#' + link.rest)};
  if (!want) {
    showNotice('no sheet ' + missingSheet(design, link.rest));
    return;
  }
  if (design && want.sheet !== design.current) {
    openSheet(want.sheet, want.ref, {push: false, link: true});
  } else if (want.ref === null) {
    if (state.pinned !== null) unpin();
  } else {
    followLinkedRef(want.ref, design ? sheetLabel(design, design.current) : state.name, pinAndShow);
  }
}

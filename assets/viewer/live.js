// A served page: the sheet comes from the relative address "state", and
// the page follows the server. It asks again with the version it shows
// (If-None-Match), which the server answers with a bodiless 304 while
// nothing changed; hidden pages do not ask. Only a server that versions
// its state (sends an ETag) is followed.
import {hideCard} from './card.js';
import {FOLLOW_MS, FOLLOW_RETRY_MS} from './config.js';
import {followHash, leaveDesign, startDesign} from './design.js';
import {mount, setTitle, showMessage} from './drawing.js';
import {setNetsSource} from './netdata.js';
import {attachParts} from './parts.js';
import {pin, unpin, writeHash} from './pin.js';
import {findComponent, state} from './state.js';
import {$} from './util.js';
import {setView} from './view.js';

// Shows a state answer. A page that already shows a sheet keeps its zoom
// when the new sheet has the same name, and its pin when the reference
// still exists. The nets are replaced with the sheet; a lit net stays lit
// when its name is still one of them.
function applyState(d, first) {
  const design = state.design;
  setNetsSource(d);
  attachParts(d);
  if (d && Array.isArray(d.sheets) && d.sheets.length) {
    const at = design && design.current >= 0 ? design.sheets[design.current].path : null;
    const ref = state.pinned;
    // The same design loaded again keeps the open sheet's zoom too.
    const same = !first && design && design.name === (typeof d.name === 'string' && d.name ? d.name : 'sheet');
    startDesign(d, first ? null : at, first ? null : ref, same && !state.fitted ? state.vb.slice() : null);
    return;
  }
  if (design) leaveDesign();
  const has = d && typeof d.svg === 'string' && d.svg !== '';
  const sameName = d && typeof d.name === 'string' && d.name.replace(/\.kicad_sch$/i, '') === state.name;
  setTitle(has ? d.name : null);
  if (!has) {
    if (state.pinned !== null) unpin();
    state.svg = null;
    showMessage('No schematic loaded. POST a .kicad_sch to /load.');
    return;
  }
  if (first || !state.svg) {
    mount(d.svg, d.meta || {});
    if (first) followHash();
    return;
  }
  const keep = sameName && !state.fitted ? state.vb.slice() : null;
  const pinned = state.pinned;
  state.pinned = null;
  hideCard();
  mount(d.svg, d.meta || {});
  if (keep) setView(keep);
  if (pinned !== null && findComponent(pinned))
    pin(pinned);
  else if (pinned !== null)
    writeHash(null);
}

function requestState(etag) {
  const options = {cache: 'no-store'};
  if (etag) options.headers = {'If-None-Match': etag};
  try {
    return window.fetch('state', options);
  } catch (e) {
    return Promise.reject(e);
  }
}

function setUnreachable(down) {
  const el = $('banner');
  if (!el) return;
  el.textContent = down ? 'server unreachable' : '';
  el.hidden = !down;
}

function scheduleFollow(ms) {
  clearTimeout(state.follow.timer);
  state.follow.timer = setTimeout(pollState, ms);
}

function pollState() {
  const follow = state.follow;
  if (!follow.etag) return;
  if (document.hidden) {
    follow.asleep = true;
    return;
  }
  requestState(follow.etag)
      .then((res) => {
        if (res.status === 304) return null;
        if (!res.ok) throw new Error('state ' + res.status);
        const etag = res.headers.get('ETag');
        return res.json().then((d) => {
          follow.etag = etag;
          applyState(d, false);
        });
      })
      .then(
          () => {
            setUnreachable(false);
            if (follow.etag) scheduleFollow(FOLLOW_MS);
          },
          () => {
            setUnreachable(true);
            scheduleFollow(FOLLOW_RETRY_MS);
          },
      );
}

function onVisibility() {
  if (!document.hidden && state.follow.asleep) {
    state.follow.asleep = false;
    pollState();
  }
}

// Wakes a page that stopped asking while hidden once it is shown again.
export function watchVisibility() {
  document.addEventListener('visibilitychange', onVisibility);
}

// Shows the server's sheet and follows it from then on.
export function startServed() {
  requestState(null)
      .then((res) => {
        const etag = res.headers.get('ETag');
        return res.json().then((d) => ({d, etag}));
      })
      .then(
          (got) => {
            applyState(got.d, true);
            // Asking a host that does not version its state would fetch the
            // whole sheet every time.
            state.follow.etag = got.etag;
            if (state.follow.etag) scheduleFollow(FOLLOW_MS);
          },
          () => {
            showMessage('server unreachable');
          },
      );
}

// Short notices about what an address asked for and the page lacks ("no
// part XYZ9 on amp", "no sheet nosuch"), and the letter-case-blind match of
// a linked reference.
import {components, findComponent} from './state.js';
import {text} from './util.js';

// A notice stays this long unless the person acts on the page sooner.
const NOTICE_MS = 8000;

let timer = 0;

function hide() {
  const el = document.getElementById('notice');
  if (el) el.hidden = true;
  clearTimeout(timer);
}

// Shows `msg` in the notice box over the sheet, until the next press or key
// or NOTICE_MS.
export function showNotice(msg) {
  let el = document.getElementById('notice');
  if (!el) {
    el = document.createElement('div');
    el.id = 'notice';
    el.className = 'panel';
    el.setAttribute('role', 'status');
    document.body.appendChild(el);
    for (const type of ['pointerdown', 'keydown']) document.addEventListener(type, hide, true);
  }
  el.textContent = msg;
  el.hidden = false;
  clearTimeout(timer);
  timer = setTimeout(hide, NOTICE_MS);
}

// The reference of the mounted sheet that a link's `r` names: r itself when
// a part has it, else the one part whose reference equals it in another
// letter case; null when none or several do.
export function linkedRef(r) {
  if (r === null || r === undefined) return null;
  if (findComponent(r)) return r;
  const low = text(r).toLowerCase();
  const found = new Set();
  for (const c of components()) {
    if (c && text(c.reference).toLowerCase() === low) found.add(text(c.reference));
  }
  return found.size === 1 ? found.values().next().value : null;
}

// Pins the part a link names (see linkedRef) with `pinIt`, or says that
// the sheet `where` has none.
export function followLinkedRef(r, where, pinIt) {
  const got = linkedRef(r);
  if (got !== null) {
    pinIt(got);
    return true;
  }
  showNotice('no part ' + r + (where ? ' on ' + where : ''));
  return false;
}

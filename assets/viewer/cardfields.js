// The card's lines beyond its six fields: every other property of the
// symbol in the sheet's order (hidden ones marked, web addresses linked),
// its library id, and its DNP, BOM and board flags.
import {extraFields, inBom, isDnp, onBoard, partOf} from './parts.js';
import {esc, isWebAddress, link, present, text} from './util.js';

export function moreHtml(c) {
  const part = partOf(c);
  let rows = '';
  for (const f of extraFields(c)) {
    const v = isWebAddress(f.value) ? link('ci-lnk', f.value, esc(f.value)) : esc(f.value);
    rows += '<div class="ci-row' + (f.hidden ? ' ci-hidden' : '') + '"' +
        (f.hidden ? ' title="hidden on the sheet"' : '') + '><span class="ci-k">' + esc(f.name) +
        '</span><span class="ci-v">' + v + '</span></div>';
  }
  if (present(part.lib))
    rows += '<div class="ci-row"><span class="ci-k">symbol</span><span class="ci-v">' + esc(text(part.lib)) +
        '</span></div>';
  const flags = (isDnp(c) ? '<span class="pill dnp">DNP</span>' : '') +
      '<span class="pill">' + (inBom(c) ? 'in BOM' : 'not in BOM') + '</span>' +
      '<span class="pill">' + (onBoard(c) ? 'on board' : 'not on board') + '</span>';
  return '<div class="ci-more" id="ci-more">' + rows + '<div class="pills ci-flags">' + flags + '</div></div>';
}

// A small event hub, so that a module can tell others that something
// happened without importing them: the inputs learn of a newly mounted
// sheet, the highlight of a redrawn view, the design of a sheet asked for
// from the list, the lit net of a net chosen in the panel.
//
//   sheet     (svg)          a sheet's drawing element was mounted
//   settled   ()             the layers were redrawn for the view shown
//   opensheet (index, ref)   open a sheet of the design, pinning ref there
//   picknet   (name)         light a net chosen in the panel and show it
//   clearnet  ()             clear the lit net
const handlers = new Map();

export function on(type, fn) {
  if (!handlers.has(type)) handlers.set(type, new Set());
  handlers.get(type).add(fn);
}

export function off(type, fn) {
  const set = handlers.get(type);
  if (set) set.delete(fn);
}

export function emit(type, ...args) {
  const set = handlers.get(type);
  if (!set) return;
  for (const fn of Array.from(set)) fn(...args);
}

// Where a menu that drops from its button opens: below it, as drawn, where the page shows
// it whole there; else above it, where there is more room. The page scrolls inside its
// sheet, so a menu past the sheet's edge would be cut off there, and past the window's
// it would hide its last entries.

/** @typedef {{ top: number, bottom: number }} Span */

// Room kept between a menu and the edge it would touch, px.
const EDGE = 8;

/**
 * Whether a menu `height` px high, hung from `anchor` (the box it is placed against),
 * opens upward within `shown` (the part of the page on screen).
 * @param {Span} anchor
 * @param {number} height
 * @param {Span} shown
 */
export function opensUp(anchor, height, shown) {
  const below = shown.bottom - anchor.bottom;
  const above = anchor.top - shown.top;
  return height + EDGE > below && above > below;
}

const CLIPS = new Set(['auto', 'scroll', 'hidden', 'clip']);

/** The part of the window that shows `node`: the window, cut by every ancestor that clips. */
export function shownSpan(/** @type {Element} */ node) {
  let top = 0;
  let bottom = window.innerHeight;
  for (let e = node.parentElement; e; e = e.parentElement) {
    if (!CLIPS.has(getComputedStyle(e).overflowY)) continue;
    const r = e.getBoundingClientRect();
    top = Math.max(top, r.top);
    bottom = Math.min(bottom, r.bottom);
  }
  return { top, bottom };
}

/**
 * Svelte action for a menu positioned against its containing box: marks it `data-up`
 * when it is to open upward (the menu's style then hangs it above), again whenever its
 * height changes.
 * @param {HTMLElement} node
 */
export function dropMenu(node) {
  const place = () => {
    const anchor = /** @type {Element} */ (node.offsetParent ?? node.parentElement).getBoundingClientRect();
    node.toggleAttribute('data-up', opensUp(anchor, node.offsetHeight, shownSpan(node)));
  };
  place();
  const sized = typeof ResizeObserver === 'function' ? new ResizeObserver(place) : null;
  sized?.observe(node);
  return { destroy: () => sized?.disconnect() };
}

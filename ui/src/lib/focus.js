// Where the keyboard's focus goes when the control that held it goes away (removed,
// disabled or hidden by the page's next state) or the step changes: into the step or the
// dialog the user is in, never to the page's body, where a screen reader loses its place
// and the next Tab starts over from the top.
//
// The page and each open dialog are scopes; the last opened is on top and alone keeps
// the focus. A scope remembers the control the user put the focus on. When that control
// goes away the focus goes back to it once it is there again (a card moved in a sorted
// list), else to the control that took its place (one with the same data-focus-key:
// the card's Connect where its Pair was, Install where Check was), else to the place it
// stood in (an element of the same key that Tab does not reach: its row, its card, its
// group of tiles), else to the own place of the nearest part of the view it stood in that
// is still shown (an element marked data-focus-section: its card or group of rows, or that
// part's heading), else to the scope's first sensible place: a view's own aim where it
// marks one, else its first control. While the user's control is only disabled or hidden
// (a button that waits for the call it started) the place that took the focus stands in
// for it, and is left again for it as soon as it can take the focus once more; a stand-in
// the user acts on (a key, a press) is theirs from then on.
//
// A place the focus goes to that the user did not choose is never a control whose Enter
// or Space (or arrow, on a slider) changes the headset or the dongle: a preset row, a
// switch, a tile, a slider, a mode or transport choice, a play that leaves a broadcast.
// Such a control carries data-changes-device where it is made, and every step of the
// chain above passes over it (only the user's own control itself is given back): one more
// Enter after a dialog or a change took the focus away must not apply a preset, turn a
// switch or change the dongle's mode. The own places and aims are places where an Enter
// does nothing: a heading, a card, a row, a group.
//
// A navigation may name the page's next place itself (the tab chosen by its shortcut, the
// row that opened the page Back returns from): that place wins over the step's first one
// as soon as it shows and no dialog is over the page. A dialog that opens over it meanwhile
// (a notice that comes up at once) leaves it standing: once the dialog closes the focus goes
// where the navigation sent it.
//
// A dialog gives the focus back to what held it when it opened; where that is gone (the
// view changed under the dialog) or was the page's body (a prompt at start), the page takes
// it back as from a control gone.
//
// A page of its own opened from a step or a tab remembers the control that opened it; Back
// names that control as the page's next place.
//
// Wherever the focus is put it is brought into view, scrolled as little as it takes, and
// shows the keyboard's ring (app.css): a heading the focus went to above the sheet's scrolled
// top is a place nobody sees.

import { get } from 'svelte/store';
import { step, labView, dongleView, backTarget, headset, dongleAttached, headsetUpdateRunning, feedbackPreset } from './nav.js';

const FOCUSABLE = 'a[href], button, input:not([type="hidden"]), select, textarea, summary, [tabindex]';

/**
 * `sections`: the parts of the view the user's control stood in (data-focus-section), the
 * nearest first, remembered while it was shown.
 * @typedef {{ root: Element, entry: () => HTMLElement | null, modal: boolean, current: HTMLElement | null, origin: HTMLElement | null, sections: Element[], placed: HTMLElement | null, entering: boolean, moved: boolean }} Scope
 */

/** @type {Scope[]} */
const scopes = [];
/**
 * The page's next place named by a navigation: `find` answers it once it shows; `landed` is
 * where the focus was put for it. It holds until the user presses a key or the pointer on
 * the page, or the focus, once landed, moves on within the page (what the user does in a
 * dialog over it ends it not).
 * @type {{ find: () => HTMLElement | null | undefined, landed: HTMLElement | null } | null}
 */
let aim = null;
/** @type {MutationObserver | null} */
let watch = null;
let frame = 0;
/** @type {ReturnType<typeof setTimeout> | undefined} */
let timer;

/**
 * Puts the focus on `el` and brings it into view as little as it takes (the nearest edge of
 * each scrolling box it lies in): a place the focus falls to, a heading above the sheet's
 * scrolled top or a row below its foot, is where the user can see it, its ring drawn,
 * without the view jumping when it is shown already.
 */
export function focusInView(/** @type {HTMLElement} */ el) {
  el.focus({ preventScroll: true });
  // One in sight already is left where it is: a scroll asked for anyway would stop one under
  // way (a failure's line gliding into view below the list).
  if (!inSight(el)) el.scrollIntoView?.({ block: 'nearest', inline: 'nearest' });
}

/** How far the keyboard's ring reaches outside its element (its width and its distance). */
const RING = 4;

/** Whether `el` and its ring lie within the window and every box it scrolls in. */
function inSight(/** @type {HTMLElement} */ el) {
  const r = el.getBoundingClientRect();
  let [left, top, right, bottom] = [0, 0, innerWidth, innerHeight];
  for (let box = el.parentElement; box && box !== document.documentElement; box = box.parentElement) {
    const style = getComputedStyle(box);
    if (!/auto|scroll|hidden|clip/.test(style.overflowX + style.overflowY)) continue;
    const b = box.getBoundingClientRect();
    [left, top, right, bottom] = [Math.max(left, b.left), Math.max(top, b.top), Math.min(right, b.right), Math.min(bottom, b.bottom)];
  }
  return r.left - RING >= left && r.top - RING >= top && r.right + RING <= right && r.bottom + RING <= bottom;
}

/** Whether the element can take the focus now: in the page, shown, enabled and focusable. */
export function usable(/** @type {Element | null | undefined} */ el) {
  if (!el || !el.isConnected || !(el instanceof HTMLElement) || !el.matches(FOCUSABLE)) return false;
  if (el.matches(':disabled') || el.closest('fieldset[disabled], [hidden], [inert]')) return false;
  return typeof el.checkVisibility !== 'function' || el.checkVisibility();
}

/**
 * Whether the page may put the focus on `el` when the user did not choose it: it can take
 * the focus, and its Enter or Space changes nothing on the headset or the dongle.
 */
export function fallbackPlace(/** @type {Element | null | undefined} */ el) {
  return usable(el) && !(/** @type {HTMLElement} */ (el).matches('[data-changes-device]'));
}

/** The controls of `root` that Tab reaches, in their order. */
export function tabbables(/** @type {Element} */ root) {
  return /** @type {HTMLElement[]} */ ([...root.querySelectorAll(FOCUSABLE)]).filter((el) => el.tabIndex >= 0 && usable(el));
}

/**
 * Of a place that stands in for a view's own aim while that waits (the row of a search
 * under way): the aim it waits for.
 * @type {WeakMap<HTMLElement, HTMLElement>}
 */
const waitingAims = new WeakMap();

/**
 * The elements of `root` with the focus key `key` that the focus may fall to, those Tab
 * reaches first: never one that changes the device (a tile of the same row of tiles, the
 * slider beside a reset).
 */
function sameKey(/** @type {Element} */ root, /** @type {string} */ key, /** @type {HTMLElement | null} */ except = null) {
  const same = /** @type {HTMLElement[]} */ ([...root.querySelectorAll('[data-focus-key]')])
    .filter((el) => el.dataset.focusKey === key && el !== except && fallbackPlace(el));
  return same.find((el) => el.tabIndex >= 0) ?? same[0] ?? null;
}

/**
 * The first sensible place of a step: its own aim, the element marked data-autofocus (a
 * status where the only control would cancel what runs, a place where an Enter changes
 * nothing); while that aim waits (disabled), the place it stands in (an element of its focus
 * key), which hands the focus to it once it can take it; else the first control that
 * changes nothing on the device, else the step's heading, made focusable for it.
 */
export function stepEntry(/** @type {Element | null | undefined} */ root) {
  if (!root) return null;
  const marked = /** @type {HTMLElement[]} */ ([...root.querySelectorAll('[data-autofocus]')]);
  const ready = marked.find(fallbackPlace);
  if (ready) return ready;
  for (const aim of marked) {
    const place = aim.dataset.focusKey ? sameKey(root, aim.dataset.focusKey) : null;
    if (place) {
      waitingAims.set(place, aim);
      return place;
    }
  }
  const first = tabbables(root).find(fallbackPlace);
  if (first) return first;
  return focusable(/** @type {HTMLElement | null} */ (root.querySelector('h1')));
}

/** `el`, made focusable (out of the tab order) where it is not. */
function focusable(/** @type {HTMLElement | null} */ el) {
  if (el && !el.hasAttribute('tabindex')) el.tabIndex = -1;
  return el;
}

/** The parts of the view that `el` stands in, the nearest first. */
function sectionsOf(/** @type {Element} */ el) {
  const found = [];
  for (let at = el.closest('[data-focus-section]'); at; at = at.parentElement?.closest('[data-focus-section]') ?? null) found.push(at);
  return found;
}

/**
 * The own place of the nearest part of the view the user's control stood in that is still
 * shown: the part itself where it takes the focus (a card or a group of rows with
 * tabindex -1), else its heading, made focusable for it.
 */
function sectionPlace(/** @type {Scope} */ s) {
  for (const section of s.sections) {
    if (!section.isConnected || !s.root.contains(section)) continue;
    const own = section.hasAttribute('tabindex') ? section : section.querySelector('h1, h2, h3, h4');
    const el = focusable(/** @type {HTMLElement | null} */ (own));
    if (fallbackPlace(el)) return /** @type {HTMLElement} */ (el);
  }
  return null;
}

/** The focus has fallen to the page: nothing, the page's body, or what left the page or was disabled holds it. */
function fallen() {
  const active = document.activeElement;
  return !active || active === document.body || active === document.documentElement || !active.isConnected || active.matches(':disabled');
}

const top = () => scopes[scopes.length - 1];

/**
 * Whether the focus is where the user put it: neither fallen to the page nor on a control
 * this rule stood in with. A view that hands the focus on itself, later than the rule
 * (once a call has been answered), takes it from a stand-in but never from the user.
 */
export function heldByUser() {
  if (fallen()) return false;
  const s = top();
  return !s || document.activeElement !== s.placed;
}

/**
 * The user's own control of the scope when it can take the focus, else the control now in
 * its place, else the place it stood in (its row, its card), each of the same focus key.
 */
function returnTarget(/** @type {Scope} */ s) {
  const origin = s.origin;
  if (!origin) return null;
  if (usable(origin)) return origin;
  const key = origin.dataset.focusKey;
  return key ? sameKey(s.root, key, s.placed) : null;
}

function place(/** @type {Scope} */ s, /** @type {HTMLElement} */ el, /** @type {boolean} */ standIn) {
  s.placed = standIn ? el : null;
  focusInView(el);
}

/** Puts the focus back on `back`, which stands in while the user's control is still in the page. */
function placeBack(/** @type {Scope} */ s, /** @type {HTMLElement} */ back) {
  place(s, back, back !== s.origin && !!s.origin?.isConnected);
}

/** The place a navigation named, when it can take the focus now. */
function aimed() {
  const el = aim?.find();
  return el && usable(el) ? /** @type {HTMLElement} */ (el) : null;
}

function land(/** @type {Scope} */ s, /** @type {HTMLElement} */ el) {
  if (aim) aim.landed = el;
  s.placed = null;
  s.entering = false;
  s.moved = false;
  focusInView(el);
}

/** Puts the focus on the scope's first sensible place; one that waits in for the aim has the aim follow. */
function enter(/** @type {Scope} */ s) {
  const entry = s.entry();
  if (!entry) return;
  const waiting = waitingAims.get(entry);
  if (waiting) {
    s.origin = waiting;
    s.sections = sectionsOf(waiting);
  }
  place(s, entry, true);
}

function regain(/** @type {Scope} */ s) {
  s.entering = false;
  s.moved = false;
  const back = returnTarget(s);
  if (back) return placeBack(s, back);
  // Nearer than the step's first place: a found update's Install is where Check was, and
  // with no control in its place the update's card holds the focus, not the settings' top.
  const own = sectionPlace(s);
  if (own) return place(s, own, true);
  enter(s);
}

function settle() {
  const s = top();
  if (!s) return;
  if (!s.modal && aim) {
    // Until it has landed the named place wins over any other; after, only where the focus
    // fell or waits on a stand-in.
    const el = aimed();
    if (el && document.activeElement !== el && (aim.landed === null || fallen() || document.activeElement === s.placed)) return land(s, el);
  }
  if (fallen()) {
    // A dialog keeps the focus whatever took it away; the page only when what held it went
    // away (a press on the page's background lets go of it on purpose).
    if (s.modal || s.entering || s.moved || (s.current !== null && !usable(s.current))) regain(s);
    return;
  }
  if (document.activeElement === s.current) s.moved = false;
  if (s.placed !== null && document.activeElement === s.placed) {
    // A stand-in is left for the user's own control, or, where it is a place Tab does not
    // reach, for a control that took the user's one's place: never for another stand-in,
    // which would hand it back in turn, on and on.
    const back = returnTarget(s);
    if (back && (back === s.origin || (back.tabIndex >= 0 && s.placed.tabIndex < 0))) placeBack(s, back);
  }
}

// A control that goes away takes the focus with it at once; one that is disabled lets go
// of it when the engine next brings the page's style up to date. Both are looked at after
// the change, and once more after the next frame. (Never at the focus's leaving itself: a
// move between two controls passes through the page between its two halves.)
function later() {
  clearTimeout(timer);
  timer = setTimeout(settle);
  if (frame === 0) {
    frame = requestAnimationFrame(() => {
      frame = 0;
      setTimeout(settle);
    });
  }
}

function changed(/** @type {MutationRecord[]} */ records) {
  // What held the focus may have been taken out and put back (a card moved in a sorted
  // list): the focus fell with it, and goes back.
  for (const s of scopes) {
    const held = s.current;
    if (held && records.some((r) => [...r.removedNodes].some((n) => n === held || n.contains(held)))) s.moved = true;
  }
  // Inside a dialog at once; on the page a moment later, so that a view that hands the
  // focus on itself (the row after a deleted one) does so first.
  if (top()?.modal) settle();
  later();
}

/** Whether a dialog is over the page. */
const covered = () => top()?.modal === true;

function focusin(/** @type {FocusEvent} */ e) {
  const target = /** @type {HTMLElement} */ (e.target);
  if (aim?.landed && target !== aim.landed && !covered()) aim = null;
  const s = [...scopes].reverse().find((x) => x.root.contains(target));
  if (!s) return;
  s.current = target;
  s.entering = false;
  s.moved = false;
  if (target !== s.placed) {
    s.origin = target;
    s.sections = sectionsOf(target);
    s.placed = null;
  }
}

// A key or a press on a stand-in makes it the user's own: a slider that stands in for its
// reset and is then moved keeps the focus when the reset can take it again.
function acted(/** @type {Event} */ e) {
  const target = /** @type {Node} */ (e.target);
  if (!covered()) aim = null;
  for (const s of scopes) {
    if (s.placed !== null && s.placed.contains(target)) {
      s.origin = s.placed;
      s.sections = sectionsOf(s.placed);
      s.placed = null;
    }
  }
}

function add(/** @type {Scope} */ s) {
  // The page lies below every dialog, also below one opened before it.
  if (s.modal) scopes.push(s);
  else scopes.unshift(s);
  if (watch) return;
  watch = new MutationObserver(changed);
  watch.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['disabled', 'hidden', 'inert'] });
  document.addEventListener('focusin', focusin, true);
  document.addEventListener('focusout', later, true);
  document.addEventListener('keydown', acted, true);
  document.addEventListener('pointerdown', acted, true);
}

function remove(/** @type {Scope} */ s) {
  const at = scopes.indexOf(s);
  if (at >= 0) scopes.splice(at, 1);
  if (scopes.length > 0 || !watch) return;
  aim = null;
  watch.disconnect();
  watch = null;
  document.removeEventListener('focusin', focusin, true);
  document.removeEventListener('focusout', later, true);
  document.removeEventListener('keydown', acted, true);
  document.removeEventListener('pointerdown', acted, true);
  cancelAnimationFrame(frame);
  frame = 0;
  clearTimeout(timer);
}

/** Keeps the page's focus on its steps; `entry` finds the shown step's first sensible place. Returns the release. */
export function keepPageFocus(/** @type {() => HTMLElement | null} */ entry) {
  const s = /** @type {Scope} */ ({ root: document.body, entry, modal: false, current: null, origin: null, sections: [], placed: null, entering: false, moved: false });
  add(s);
  return () => remove(s);
}

/**
 * The step changed: the focus goes to the place the navigation named, else to the step's
 * first sensible place, or there once the dialog over it closes.
 */
export function enterStep() {
  const page = scopes.find((x) => !x.modal);
  if (!page) return;
  page.origin = null;
  page.sections = [];
  page.placed = null;
  if (top() !== page) {
    page.entering = true;
    return;
  }
  const el = aimed();
  if (el) return land(page, el);
  enter(page);
}

/**
 * The navigation under way names the page's next place: what `find` answers, once that
 * shows and can take the focus, with no dialog over the page (the tab chosen by its
 * shortcut, the row that opened the page Back returns from). Until then, and while nothing
 * else is chosen, the page's own rule holds.
 */
export function aimPageFocus(/** @type {() => HTMLElement | null | undefined} */ find) {
  if (!scopes.some((x) => !x.modal)) return;
  aim = { find, landed: null };
  later();
}

/**
 * The focus key of the control that opened each page of its own, by where it was opened
 * from (a step, or the tab "lab" or "dongle").
 * @type {Map<string, string>}
 */
const openers = new Map();
/** @type {() => Element | null | undefined} The element the steps are drawn in. */
let sheet = () => null;

/** A page of its own is opened from `from`: the control on the sheet that holds the focus opened it. */
function opening(/** @type {string} */ from) {
  const held = document.activeElement;
  const key = held instanceof HTMLElement && sheet()?.contains(held) ? held.dataset.focusKey : undefined;
  if (key) openers.set(from, key);
  else openers.delete(from);
}

/**
 * Back to `to` from the page opened there: the focus goes to the control that opened the
 * page, or to the one now in its place (of the same focus key), rather than to the first
 * control, whatever was pressed to go back.
 */
export function returnToOpener(/** @type {string} */ to) {
  const key = openers.get(to);
  openers.delete(to);
  if (!key) return;
  aimPageFocus(() => {
    const root = sheet();
    return root ? sameKey(root, key) : null;
  });
}

/** The step whose own page `s` is: where its back arrow leads. */
const parentStep = (/** @type {import('./nav.js').Step} */ s) =>
  backTarget(s, { headset: get(headset) !== null, dongle: get(dongleAttached), updateRunning: get(headsetUpdateRunning), feedbackReturn: get(feedbackPreset).returnStep });

/**
 * Follows the pages of their own opened from a step (a document of the settings, the
 * feedback form) or from a tab (the Auracast view, the dongle's update), drawn on `sheetOf()`:
 * each remembers the control that opened it, and the step it leads back to gets the focus
 * back there. A tab's page is left by Back alone, which calls returnToOpener itself (a tab
 * chosen anew starts on its own first place). Returns the stop.
 */
export function followPageOpeners(/** @type {() => Element | null | undefined} */ sheetOf) {
  sheet = sheetOf;
  let now = get(step);
  const stops = [step.subscribe((next) => {
    const from = now;
    if (next === from) return;
    now = next;
    if (parentStep(next) === from) opening(from);
    else if (parentStep(from) === next) returnToOpener(next);
  })];
  for (const [view, tab] of /** @type {const} */ ([[labView, 'lab'], [dongleView, 'dongle']])) {
    let shown = get(view);
    stops.push(view.subscribe((next) => {
      if (shown === 'main' && next !== 'main') opening(tab);
      shown = next;
    }));
  }
  return () => {
    stops.forEach((stop) => stop());
    openers.clear();
    sheet = () => null;
  };
}

/**
 * A dialog takes the focus (to `entry()`) and keeps it while it is on top. Returns its
 * release, which gives the focus back to `before` when that can take it, else to the
 * scope below, as after its own control went away: to the place a navigation named, else
 * to the one in the place of `before`, else to the view's own aim (the page's body held it
 * when the dialog opened, or the view it was on has gone).
 */
export function holdFocus(/** @type {HTMLElement} */ surface, /** @type {() => HTMLElement} */ entry) {
  const s = /** @type {Scope} */ ({ root: surface, entry, modal: true, current: null, origin: null, sections: [], placed: null, entering: false, moved: false });
  add(s);
  place(s, entry(), true);
  return (/** @type {HTMLElement | null} */ before) => {
    const wasTop = top() === s;
    remove(s);
    // Over a step that changed meanwhile, the new step's first place wins over `before`, and
    // so does a place the navigation named.
    const below = top();
    if (wasTop && !below?.entering && !(below && !below.modal && aimed()) && usable(before)) return focusInView(/** @type {HTMLElement} */ (before));
    if (!below) return;
    // The focus the dialog held goes with it: the page takes it back as from a control gone.
    if (wasTop) below.moved = true;
    later();
  };
}

/** Whether the dialog `surface` is the top scope. */
export function onTop(/** @type {Element} */ surface) {
  return top()?.root === surface;
}

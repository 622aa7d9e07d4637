// A group of radio buttons that the keyboard moves through as one control: Tab enters it at
// the checked choice (that choice alone is a Tab stop, see `radioTabIndex`), and the arrow
// keys move to the next or previous choice, wrapping, and choose it.

/** The tab index of a choice in a group: the checked one is the group's one Tab stop. */
export function radioTabIndex(/** @type {boolean} */ checked) {
  return checked ? 0 : -1;
}

const STEPS = /** @type {Record<string, number>} */ ({ ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 });

/**
 * The arrow keys on a group whose choices are its elements with the role "radio"; a
 * choice is made by clicking it, as a pointer does.
 * @param {HTMLElement} node
 */
export function radioGroup(node) {
  function keydown(/** @type {KeyboardEvent} */ e) {
    const step = STEPS[e.key];
    if (!step || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
    const choices = /** @type {HTMLElement[]} */ ([...node.querySelectorAll('[role=radio]')]).filter((el) => !(/** @type {any} */ (el).disabled));
    if (choices.length === 0) return;
    e.preventDefault();
    const focused = choices.indexOf(/** @type {HTMLElement} */ (document.activeElement));
    const from = focused >= 0 ? focused : Math.max(0, choices.findIndex((el) => el.getAttribute('aria-checked') === 'true'));
    const next = choices[(from + step + choices.length) % choices.length];
    next.focus();
    next.click();
  }
  node.addEventListener('keydown', keydown);
  return { destroy: () => node.removeEventListener('keydown', keydown) };
}

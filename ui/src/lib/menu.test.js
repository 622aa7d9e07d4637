// @vitest-environment happy-dom
// Where a dropping menu opens: below its button while it fits, else above it.
import { afterEach, describe, expect, it } from 'vitest';
import { dropMenu, opensUp } from './menu.js';

describe('opensUp', () => {
  it.each([
    ['room below', { top: 300, bottom: 340 }, 100, { top: 60, bottom: 720 }, false],
    ['no room below, more above (the window\'s last preset)', { top: 630, bottom: 670 }, 100, { top: 60, bottom: 720 }, true],
    ['the last 8 px kept free below', { top: 573, bottom: 613 }, 100, { top: 60, bottom: 720 }, true],
    ['no room either way, less above', { top: 100, bottom: 140 }, 200, { top: 60, bottom: 300 }, false],
  ])('%s', (_, anchor, height, shown, up) => {
    expect(opensUp(anchor, height, shown)).toBe(up);
  });
});

describe('dropMenu', () => {
  afterEach(() => document.body.replaceChildren());

  // A scrolling sheet from 60 to 600 px, a row in it at `top`, and a menu 100 px high on it.
  function menuOnRow(/** @type {number} */ top) {
    const sheet = document.createElement('main');
    sheet.style.overflowY = 'auto';
    const row = document.createElement('li');
    const menu = document.createElement('div');
    row.append(menu);
    sheet.append(row);
    document.body.append(sheet);
    const box = (/** @type {number} */ t, /** @type {number} */ b) => () => /** @type {DOMRect} */ ({ top: t, bottom: b });
    sheet.getBoundingClientRect = box(60, 600);
    row.getBoundingClientRect = box(top, top + 40);
    Object.defineProperty(menu, 'offsetHeight', { value: 100 });
    dropMenu(menu);
    return menu;
  }

  it('opens a menu upward where the sheet that scrolls it cuts it off below, and downward elsewhere', () => {
    expect(menuOnRow(540).hasAttribute('data-up')).toBe(true);
    expect(menuOnRow(200).hasAttribute('data-up')).toBe(false);
  });
});

// @vitest-environment happy-dom
// The page's one rule for the keyboard's focus, on a small page of its own.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { aimPageFocus, enterStep, followPageOpeners, holdFocus, keepPageFocus, returnToOpener, stepEntry } from './focus.js';
import { labView, step as shownStep } from './nav.js';

/** @type {(() => void)[]} */
let releases = [];
/** @type {HTMLElement} */
let main;

// The page acts a moment after a change (after the next frame at the latest).
const looked = () => new Promise((r) => requestAnimationFrame(() => setTimeout(() => setTimeout(r))));
const $ = (/** @type {string} */ s) => /** @type {HTMLElement} */ (document.querySelector(s));
const focusedId = () => document.activeElement?.id || document.activeElement?.tagName;

beforeEach(() => {
  document.body.innerHTML = '<header><button id="gear">gear</button></header><main></main><div id="toasts"></div>';
  main = $('main');
  releases.push(keepPageFocus(() => stepEntry(main)));
});
afterEach(() => {
  releases.forEach((r) => r());
  releases = [];
  document.body.innerHTML = '';
});

function step(/** @type {string} */ html) {
  main.innerHTML = html;
}

describe('the focus when its control goes away', () => {
  it.each([
    ['the control now in its place', '<h1>t</h1><button id="search">s</button><button id="pair" data-focus-key="card:1">p</button>',
      (/** @type {HTMLElement} */ b) => (b.outerHTML = '<button id="connect" data-focus-key="card:1">c</button>'), 'connect'],
    ['else the step\'s first control', '<h1>t</h1><button id="search">s</button><button id="pair">p</button>',
      (/** @type {HTMLElement} */ b) => b.remove(), 'search'],
    ['else a status marked for it', '<h1>t</h1><button id="search" disabled>s</button><p id="status" tabindex="-1" data-autofocus>…</p><button id="pair">p</button>',
      (/** @type {HTMLElement} */ b) => b.remove(), 'status'],
    ['else the step\'s heading', '<h1 id="title">t</h1><button id="search" disabled>s</button><button id="pair">p</button>',
      (/** @type {HTMLElement} */ b) => b.remove(), 'title'],
  ])('goes to %s, never to the page', async (_, html, change, wanted) => {
    step(html);
    $('#pair').focus();
    change($('#pair'));
    await looked();
    expect(focusedId()).toBe(wanted);
  });

  it('waits on a stand-in while its control is disabled and goes back to it once enabled', async () => {
    step('<h1>t</h1><button id="search">s</button><button id="open">o</button>');
    $('#open').focus();
    $('#open').setAttribute('disabled', '');
    await looked();
    expect(focusedId()).toBe('search');
    $('#open').removeAttribute('disabled');
    await looked();
    expect(focusedId()).toBe('open');
  });

  it('waits on the row it stood in while its control is disabled, not on the step\'s first control, and goes back once enabled', async () => {
    step('<h1>t</h1><button id="search">s</button><div id="row" tabindex="-1" data-focus-key="reset"><input id="slider" type="range">'
      + '<button id="reset" data-focus-key="reset">r</button></div>');
    $('#reset').focus();
    $('#reset').setAttribute('disabled', '');
    await looked();
    expect(focusedId()).toBe('row');
    $('#reset').removeAttribute('disabled');
    await looked();
    expect(focusedId()).toBe('reset');
  });

  it('stays on one stand-in while its control waits, not handed between two of its key', async () => {
    step('<h1>t</h1><div id="row" tabindex="-1" data-focus-key="k"><button id="other" data-focus-key="k">o</button>'
      + '<button id="user" data-focus-key="k">u</button></div>');
    $('#user').focus();
    $('#user').setAttribute('disabled', '');
    await looked();
    let moves = 0;
    const count = () => moves++;
    document.addEventListener('focusin', count);
    try {
      for (let i = 0; i < 3; i++) await looked();
      expect([focusedId(), moves]).toEqual(['other', 0]);
    } finally {
      document.removeEventListener('focusin', count);
    }
  });

  it('keeps the focus on a stand-in the user acted on when the control it stood in for is enabled again', async () => {
    step('<h1>t</h1><button id="search">s</button><input id="slider" type="range" data-focus-key="reset"><button id="reset" data-focus-key="reset">r</button>');
    $('#reset').focus();
    $('#reset').setAttribute('disabled', '');
    await looked();
    expect(focusedId()).toBe('slider');
    $('#slider').dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight', bubbles: true }));
    $('#reset').removeAttribute('disabled');
    await looked();
    expect(focusedId()).toBe('slider');
  });

  it('goes to the control that took the place of one gone rather than to the row they share', async () => {
    step('<h1>t</h1><button id="search">s</button><div id="card" tabindex="-1" data-focus-key="card:1">'
      + '<button id="pair" data-focus-key="card:1">p</button></div>');
    $('#pair').focus();
    $('#pair').setAttribute('disabled', '');
    await looked();
    expect(focusedId()).toBe('card');
    $('#pair').outerHTML = '<button id="connect" data-focus-key="card:1">c</button>';
    await looked();
    expect(focusedId()).toBe('connect');
  });

  it('goes back to a control taken out and put back in its list (a card moved in a sorted list)', async () => {
    step('<h1>t</h1><button id="search">s</button><ul><li id="a" tabindex="-1">a</li><li id="b">b</li></ul>');
    $('#a').focus();
    $('ul').append($('#a'));
    await looked();
    expect(focusedId()).toBe('a');
  });

  it('moves on with the notices: a closed one hands the focus to the next, the last to the step', async () => {
    step('<h1>t</h1><button id="first">f</button>');
    const toasts = $('#toasts');
    toasts.innerHTML = '<button id="t1" data-focus-key="toast">x</button><button id="t2" data-focus-key="toast">x</button>';
    $('#t1').focus();
    $('#t1').remove();
    await looked();
    expect(focusedId()).toBe('t2');
    $('#t2').remove();
    await looked();
    expect(focusedId()).toBe('first');
  });

  // The heading's box above the top of the window (the sheet scrolled down), or within it.
  it.each([['above the sheet\'s scrolled top', -185, true], ['in sight', 100, false]])(
    'brings the place it falls to into view, scrolled as little as it takes: a heading %s', async (_, top, scrolls) => {
      step('<div data-focus-section><h2 id="mine">My presets</h2><ul><li><button id="more">⋮</button></li></ul></div>');
      $('#mine').getBoundingClientRect = () => /** @type {DOMRect} */ ({ left: 40, top, right: 400, bottom: top + 30, width: 360, height: 30 });
      /** @type {[Element, any][]} */
      const scrolled = [];
      const spy = vi.spyOn(HTMLElement.prototype, 'scrollIntoView').mockImplementation(function (/** @type {any} */ how) {
        scrolled.push([this, how]);
      });
      const focusing = vi.spyOn(HTMLElement.prototype, 'focus');
      try {
        $('#more').focus();
        focusing.mockClear();
        $('#more').closest('li')?.remove();
        await looked();
        expect(focusedId()).toBe('mine');
        // Focused where it stands (the engine's own scroll would centre it), then brought to the
        // nearest edge where it is out of sight, and left where it is when it is in sight (a
        // scroll under way goes on).
        expect(focusing.mock.calls).toEqual([[{ preventScroll: true }]]);
        expect(scrolled).toEqual(scrolls ? [[$('#mine'), { block: 'nearest', inline: 'nearest' }]] : []);
      } finally {
        spy.mockRestore();
        focusing.mockRestore();
      }
    });

  it('stays where the user let go of it: a press beside every control leaves it on the page', async () => {
    step('<h1>t</h1><button id="first">f</button><button id="other">o</button>');
    $('#other').focus();
    $('#other').blur();
    main.append(document.createElement('p'));
    await looked();
    expect(focusedId()).toBe('BODY');
  });
});

// Every place the chain chooses passes over a control whose Enter changes the headset or
// the dongle (data-changes-device): a preset row, a switch, a tile, a slider.
describe('the focus never falls to a control that changes the device', () => {
  const gone = (/** @type {HTMLElement} */ el) => el.remove();
  const row = (/** @type {HTMLElement} */ el) => /** @type {HTMLElement} */ (el.closest('li')).remove();
  const disabled = (/** @type {HTMLElement} */ el) => el.setAttribute('disabled', '');
  const presets = (/** @type {number} */ n) => '<div data-focus-section><h2 id="mine">My presets</h2><ul>'
    + ['bass', 'voice'].slice(0, n).map((p) => `<li><button id="${p}" data-changes-device>${p}</button><button id="more-${p}">⋮</button></li>`).join('')
    + '</ul></div>';
  it.each([
    ['a deleted preset\'s menu: the list\'s heading, not the next preset', `<h1 id="title" tabindex="-1" data-autofocus>Custom</h1>
      <button id="switch" data-changes-device>s</button>${presets(2)}`, 'more-bass', row, 'mine'],
    ['the last preset\'s menu: the view\'s aim, not the switch first in the view', `<h1 id="title" tabindex="-1" data-autofocus>Custom</h1>
      <button id="switch" data-changes-device>s</button>${presets(1)}`, 'more-bass', (/** @type {HTMLElement} */ b) => b.closest('[data-focus-section]')?.remove(), 'title'],
    ['a control of its key that changes the device: the place it stood in', '<h1>t</h1><button id="first">f</button>'
      + '<div id="level" tabindex="-1" data-focus-key="k"><input id="slider" type="range" data-focus-key="k" data-changes-device><button id="reset" data-focus-key="k">r</button></div>',
      'reset', disabled, 'level'],
    ['a row of tiles: its group, not another tile', '<h1>t</h1><div id="modes" role="group" tabindex="-1" data-focus-key="mode">'
      + '<button id="hq" data-focus-key="mode" data-changes-device>h</button><button id="gaming" data-focus-key="mode" data-changes-device>g</button></div>',
      'gaming', disabled, 'modes'],
    ['no aim: the first control that changes nothing, past a tile', '<h1 id="title">t</h1><button id="tile" data-changes-device>t</button>'
      + '<button id="help">h</button><button id="gone">g</button>', 'gone', gone, 'help'],
    ['no aim and every control changes the device: the heading', '<h1 id="title">t</h1><button id="tile" data-changes-device>t</button>'
      + '<button id="gone">g</button>', 'gone', gone, 'title'],
    ['an aim marked as changing the device is none', '<h1 id="title">t</h1><button id="current" data-autofocus data-changes-device>c</button>'
      + '<button id="help">h</button><button id="gone">g</button>', 'gone', gone, 'help'],
    ['a control of no key in a part of the view: that part, not the step\'s first control', '<h1>Settings</h1><button id="language">l</button>'
      + '<div id="card" role="group" aria-label="u" tabindex="-1" data-focus-section><p>up to date</p><button id="check">c</button></div>',
      'check', gone, 'card'],
    ['a part whose place is its heading', '<h1>t</h1><button id="first">f</button><div data-focus-section><h2 id="nearby">Nearby</h2>'
      + '<button id="source" data-changes-device>s</button><button id="other">o</button></div>', 'other', gone, 'nearby'],
    ['the nearest part still shown', '<h1>t</h1><button id="first">f</button><div id="outer" tabindex="-1" data-focus-section>'
      + '<div id="inner" data-focus-section><h3>i</h3><button id="b">b</button></div></div>', 'b', (/** @type {HTMLElement} */ b) => b.parentElement?.remove(), 'outer'],
  ])('%s', async (_, html, from, change, wanted) => {
    step(html);
    $(`#${from}`).focus();
    change($(`#${from}`));
    await looked();
    expect(focusedId()).toBe(wanted);
  });

  it('gives the focus to the control that takes the place of one gone in its part: Install where Check was', async () => {
    step('<h1>Settings</h1><button id="language">l</button><div id="card" role="group" aria-label="u" tabindex="-1" data-focus-section>'
      + '<button id="check" data-focus-key="update">c</button></div>');
    $('#check').focus();
    $('#check').outerHTML = '<button id="install" data-focus-key="update">i</button>';
    await looked();
    expect(focusedId()).toBe('install');
  });

  it('stands in on the part\'s own place while the user\'s control waits, and gives it back', async () => {
    step('<h1>t</h1><button id="first">f</button><div id="rows" role="group" aria-label="r" tabindex="-1" data-focus-section>'
      + '<button id="reset" data-changes-device>r</button></div>');
    $('#reset').focus();
    disabled($('#reset'));
    await looked();
    expect(focusedId()).toBe('rows');
    $('#reset').removeAttribute('disabled');
    await looked();
    expect(focusedId()).toBe('reset');
  });

  it('is kept off a dialog\'s control that changes the device when its button goes', async () => {
    step('<h1>t</h1><button id="first">f</button>');
    const surface = document.createElement('div');
    surface.innerHTML = '<button id="switch" data-changes-device>s</button><button id="close">c</button><button id="start">s</button>';
    document.body.append(surface);
    releases.push(() => release(null));
    // As a dialog holds it (Dialog.svelte).
    const release = holdFocus(surface, () => stepEntry(surface) ?? surface);
    $('#start').focus();
    $('#start').remove();
    await vi.waitFor(() => expect(focusedId()).toBe('close'));
  });
});

describe('the focus when the step changes', () => {
  it('goes to the new step\'s first control, also from the header', async () => {
    $('#gear').focus();
    step('<h1>Settings</h1><button id="language">l</button>');
    enterStep();
    expect(focusedId()).toBe('language');
  });

  it('goes there once a dialog over the new step closes, when what opened the dialog is gone', async () => {
    step('<h1>Discovery</h1><button id="open">o</button>');
    $('#open').focus();
    const surface = document.createElement('div');
    surface.tabIndex = -1;
    surface.innerHTML = '<button id="later">later</button>';
    document.body.append(surface);
    const release = holdFocus(surface, () => $('#later'));
    expect(focusedId()).toBe('later');
    step('<h1>Lab</h1><button id="codec">c</button>');
    enterStep();
    expect(focusedId()).toBe('later');
    surface.remove();
    release($('#open'));
    await looked();
    expect(focusedId()).toBe('codec');
  });

  it('goes to the step\'s own aim, not its first control, and while the aim waits to the place it stands in, then to the aim', async () => {
    $('#gear').focus();
    step('<h1>Discovery</h1><div id="row" tabindex="-1" data-focus-key="search"><button id="search" disabled data-autofocus data-focus-key="search">s</button></div>'
      + '<button id="connect">c</button>');
    enterStep();
    expect(focusedId()).toBe('row');
    $('#search').removeAttribute('disabled');
    await looked();
    expect(focusedId()).toBe('search');
  });

  // A notice that comes up as a connect opens the Lab, before or after its view is in: the
  // view's aim, never the noise tile first in the tab order, where an Enter changes the mode.
  it.each([['before', true], ['after', false]])('goes to the view\'s aim once a notice closes that opened %s the view came', async (_, before) => {
    const lab = '<h1>Lab</h1><button id="anc">anc</button><div id="card" tabindex="-1" data-autofocus>card</div>';
    step('<h1>Discovery</h1><button id="open">o</button>');
    $('#open').focus();
    if (!before) {
      step(lab);
      enterStep();
    }
    const surface = document.createElement('div');
    surface.innerHTML = '<button id="later">later</button>';
    document.body.append(surface);
    const release = holdFocus(surface, () => $('#later'));
    const held = /** @type {HTMLElement} */ (document.activeElement === $('#later') ? (before ? $('#open') : $('#card')) : null);
    // The view drawn anew under the notice: what held the focus when it opened is gone.
    step(lab);
    if (before) enterStep();
    await looked();
    expect(focusedId()).toBe('later');
    surface.remove();
    release(held);
    await looked();
    expect(focusedId()).toBe('card');
  });

  it('goes to the step\'s aim when a prompt closes that opened while the page\'s body held the focus', async () => {
    step('<h1>Discovery</h1><button id="search" data-autofocus>s</button><button id="connect">c</button>');
    const surface = document.createElement('div');
    surface.innerHTML = '<button id="later">later</button>';
    document.body.append(surface);
    const before = /** @type {HTMLElement} */ (document.activeElement);
    const release = holdFocus(surface, () => $('#later'));
    surface.remove();
    release(before);
    await looked();
    expect(focusedId()).toBe('search');
  });

  it('is kept inside a dialog on top, whose removed button hands it to the dialog\'s first', async () => {
    step('<h1>t</h1><button id="first">f</button>');
    const surface = document.createElement('div');
    surface.innerHTML = '<button id="cancel">c</button><button id="start">s</button>';
    document.body.append(surface);
    releases.push(() => release(null));
    const release = holdFocus(surface, () => /** @type {HTMLElement} */ (surface.querySelector('button')));
    $('#start').focus();
    $('#start').remove();
    await vi.waitFor(() => expect(focusedId()).toBe('cancel'));
  });
});

describe('the focus on a place the navigation named', () => {
  it('lands there once it shows, over the first control of the view that replaced the focused one', async () => {
    step('<h1>Lab</h1><button id="codec">c</button>');
    $('#codec').focus();
    aimPageFocus(() => document.querySelector('#tone'));
    // The old view goes, the new one comes with its row a moment later.
    step('<h1>Sound</h1><button id="prev">p</button><ul></ul>');
    await looked();
    expect(focusedId()).toBe('prev');
    $('ul').innerHTML = '<li id="sea" tabindex="-1">Sea</li><li id="tone" tabindex="-1">Tone</li>';
    await looked();
    expect(focusedId()).toBe('tone');
  });

  it('takes the focus from the header, and wins over the first control of a new step', async () => {
    $('#gear').focus();
    aimPageFocus(() => document.querySelector('#terms'));
    step('<h1>Settings</h1><button id="language">l</button><button id="terms">t</button>');
    enterStep();
    expect(focusedId()).toBe('terms');
    await looked();
    expect(focusedId()).toBe('terms');
  });

  it('waits under a dialog, and wins over the control the dialog would give the focus back to', async () => {
    step('<h1>Game</h1><button id="tile">t</button>');
    $('#tile').focus();
    const surface = document.createElement('div');
    surface.innerHTML = '<button id="stay">s</button><button id="leave">l</button>';
    document.body.append(surface);
    const release = holdFocus(surface, () => $('#stay'));
    aimPageFocus(() => document.querySelector('#gear'));
    await looked();
    expect(focusedId()).toBe('stay');
    surface.remove();
    release($('#tile'));
    await looked();
    expect(focusedId()).toBe('gear');
  });

  it('is kept by a notice that opens over it at once: closed with Escape, the focus goes to the place named', async () => {
    step('<h1>Lab</h1><button id="codec">c</button>');
    $('#codec').focus();
    aimPageFocus(() => document.querySelector('#tone'));
    const surface = document.createElement('div');
    surface.innerHTML = '<button id="later">l</button>';
    document.body.append(surface);
    const release = holdFocus(surface, () => $('#later'));
    step('<h1>Sound</h1><input id="position" type="range"><ul><li id="tone" tabindex="-1">Tone</li></ul>');
    await looked();
    expect(focusedId()).toBe('later');
    $('#later').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    surface.remove();
    release($('#codec'));
    await looked();
    expect(focusedId()).toBe('tone');
  });

  it('ends with the user\'s next key, and once landed, when the focus moves on', async () => {
    step('<h1>Sound</h1><button id="prev">p</button><ul><li id="tone" tabindex="-1">Tone</li></ul><button id="other">o</button>');
    $('#prev').focus();
    aimPageFocus(() => document.querySelector('#tone'));
    $('#prev').dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', bubbles: true }));
    await looked();
    expect(focusedId()).toBe('prev');

    aimPageFocus(() => document.querySelector('#tone'));
    await looked();
    expect(focusedId()).toBe('tone');
    $('#other').focus();
    $('#tone').outerHTML = '<li id="tone" tabindex="-1">Tone</li>';
    await looked();
    expect(focusedId()).toBe('other');
  });
});

describe('the focus back from a page of its own', () => {
  afterEach(() => {
    shownStep.set('discovery');
    labView.set('main');
  });

  const settings = '<h1>Settings</h1><button id="language">l</button><button id="privacy" data-focus-key="privacy">p</button>';
  const lab = '<h1>Lab</h1><button id="noise">n</button><button id="auracast" data-focus-key="lab-auracast">a</button>';

  it('goes back to the control that opened a page of a step when the step shows again', async () => {
    shownStep.set('settings');
    step(settings);
    releases.push(followPageOpeners(() => main));
    $('#privacy').focus();
    shownStep.set('privacy');
    step('<h1>Privacy</h1><button id="contents">c</button>');
    enterStep();
    expect(focusedId()).toBe('contents');
    shownStep.set('settings');
    step(settings);
    enterStep();
    await looked();
    expect(focusedId()).toBe('privacy');
  });

  it('goes back to the control that opened a tab\'s page on Back, not when the tab is chosen anew', async () => {
    shownStep.set('app');
    step(lab);
    releases.push(followPageOpeners(() => main));
    for (const back of [true, false]) {
      $('#auracast').focus();
      labView.set('auracast');
      step('<h1>Auracast</h1><button id="scan">s</button>');
      $('#scan').focus();
      labView.set('main');
      if (back) returnToOpener('lab');
      step(lab);
      await looked();
      expect(focusedId()).toBe(back ? 'auracast' : 'noise');
    }
  });
});

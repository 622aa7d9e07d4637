import { describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { arrowTab, autoNotice, backTarget, claimNotice, detectPlatform, firstStep, pushRecent, releaseNotice, screenName, shortcutTab, tabFallback, visibleTabs } from './nav.js';

describe('recent screens', () => {
  it('never holds two equal neighbours and keeps the last 8', () => {
    let list = [];
    for (const s of ['a', 'a', 'b', 'b', 'a', 'c', 'd', 'e', 'f', 'g', 'h', 'h', 'i']) list = pushRecent(list, s);
    expect(list).toEqual(['b', 'a', 'c', 'd', 'e', 'f', 'g', 'h', 'i'].slice(-8));
    expect(list).toHaveLength(8);
  });

  it.each([
    ['discovery', 'lab', 'main', 'discovery'],
    ['app', 'lab', 'main', 'app/lab'],
    ['app', 'lab', 'auracast', 'app/lab/auracast'],
    ['app', 'eq', 'auracast', 'app/eq'],
  ])('screen of %s/%s/%s is %s', (step, tab, lab, wanted) => {
    expect(screenName(step, tab, lab)).toBe(wanted);
  });
});

describe('first step', () => {
  it.each([
    [true, true, 'discovery'],
    [true, false, 'language'],
    [false, true, 'language'],
    [false, false, 'language'],
  ])('stored locale %s, accepted %s: %s', (stored, accepted, wanted) => {
    expect(firstStep(stored, accepted)).toBe(wanted);
  });
});

describe('tabs', () => {
  const key = (k, mods = {}) => ({ key: k, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...mods });
  const headsetOnly = visibleTabs({ headset: true, switching: false, dongle: false });

  it('shows the headset tabs, the dongle tab, or both in order', () => {
    expect(headsetOnly).toEqual(['lab', 'eq', 'sound', 'mine']);
    expect(visibleTabs({ headset: false, switching: false, dongle: true })).toEqual(['dongle']);
    expect(visibleTabs({ headset: false, switching: true, dongle: true })).toEqual(['lab', 'eq', 'sound', 'mine', 'dongle']);
  });

  it.each([
    ['Ctrl+3 selects the third visible tab', key('3', { ctrlKey: true }), 0, false, 'sound'],
    ['Ctrl+5 beyond the visible tabs', key('5', { ctrlKey: true }), 0, false, null],
    ['with a dialog open', key('3', { ctrlKey: true }), 1, false, null],
    ['with Alt', key('3', { ctrlKey: true, altKey: true }), 0, false, null],
    ['with Shift', key('3', { ctrlKey: true, shiftKey: true }), 0, false, null],
    ['without Ctrl', key('3'), 0, false, null],
    ['Cmd on a Mac', key('2', { metaKey: true }), 0, true, 'eq'],
    ['Ctrl on a Mac', key('2', { ctrlKey: true }), 0, true, null],
    ['Ctrl with a letter', key('a', { ctrlKey: true }), 0, false, null],
  ])('%s', (_, e, dialogs, mac, wanted) => {
    expect(shortcutTab(e, headsetOnly, dialogs, mac)).toBe(wanted);
  });

  it.each([
    ['ArrowRight', 'mine', 'lab'],
    ['ArrowLeft', 'lab', 'mine'],
    ['Home', 'sound', 'lab'],
    ['End', 'eq', 'mine'],
    ['Enter', 'eq', null],
  ])('%s from %s selects %s', (k, from, wanted) => {
    expect(arrowTab(k, headsetOnly, from)).toBe(wanted);
  });

  it.each([
    ['dongle', { headset: false, dongle: false }, { step: 'discovery' }],
    ['dongle', { headset: true, dongle: false }, { tab: 'lab' }],
    ['dongle', { headset: false, dongle: true }, null],
    ['eq', { headset: false, dongle: true }, { tab: 'dongle' }],
    ['eq', { headset: false, dongle: false }, { step: 'discovery' }],
    ['eq', { headset: true, dongle: false }, null],
  ])('tab %s with %o goes to %o', (tab, c, wanted) => {
    expect(tabFallback(tab, c)).toEqual(wanted);
  });
});

describe('back targets', () => {
  const none = { headset: false, dongle: false, updateRunning: false, feedbackReturn: 'settings' };
  it.each([
    ['language', none, null],
    ['discovery', none, null],
    ['eula', none, 'language'],
    ['notices', none, 'settings'],
    ['language-settings', none, 'settings'],
    ['settings', none, 'discovery'],
    ['settings', { ...none, dongle: true }, 'app'],
    ['settings', { ...none, headset: true, updateRunning: true }, 'updating'],
    ['failure', { ...none, headset: true }, 'app'],
    ['updating', none, 'discovery'],
    ['feedback', { ...none, feedbackReturn: 'app' }, 'app'],
  ])('%s', (step, c, wanted) => {
    expect(backTarget(step, c)).toBe(wanted);
  });
});

describe('platform', () => {
  it.each([
    ['?platform=mac', 'X11; Linux', 'mac'],
    ['?platform=bsd', 'X11; Linux x86_64', 'linux'],
    ['', 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15)', 'mac'],
    ['', 'Mozilla/5.0 (Windows NT 10.0)', 'win'],
    ['', 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit', 'linux'],
    ['', 'Something', 'other'],
  ])('%s %s', (search, ua, wanted) => {
    expect(detectPlatform(search, ua)).toBe(wanted);
  });
});

describe('automatic notices', () => {
  it('show one at a time: the second waits until the first is released', () => {
    expect(claimNotice('sound')).toBe(true);
    expect(claimNotice('firmware')).toBe(false);
    expect(claimNotice('sound')).toBe(true);
    releaseNotice('firmware');
    expect(get(autoNotice)).toBe('sound');
    releaseNotice('sound');
    expect(claimNotice('firmware')).toBe(true);
    releaseNotice('firmware');
    expect(get(autoNotice)).toBe(null);
  });
});

// Which screen is shown: the steps, the tabs of the app step with their sub-views, the
// navigation guard, open dialogs, and what the page reports about its screen.
import { derived, get, writable } from 'svelte/store';
import { readStored, writeStored, KEYS } from './storage.js';
import { hasStoredLocale } from './i18n/index.js';

/** @typedef {'language' | 'language-settings' | 'eula' | 'terms' | 'privacy' | 'manual' | 'notices' | 'discovery' | 'app' | 'updating' | 'complete' | 'cancelled' | 'failure' | 'settings' | 'feedback'} Step */
/** @typedef {'lab' | 'eq' | 'sound' | 'mine' | 'dongle'} Tab */

export const TABS = /** @type {const} */ (['lab', 'eq', 'sound', 'mine', 'dongle']);
export const TAB_LABELS = { lab: 'nav_lab', eq: 'nav_eq', sound: 'nav_sound', mine: 'nav_mine', dongle: 'nav_dongle' };

// Steps on which an unexpected disconnect does not move the page.
export const STAYS_ON_DISCONNECT = new Set(['language', 'language-settings', 'eula', 'terms', 'privacy', 'manual', 'notices', 'discovery', 'settings', 'feedback']);

export const eulaAccepted = writable(readStored(KEYS.eulaAccepted) === '1');
let acceptedRead = false;
eulaAccepted.subscribe((v) => {
  if (acceptedRead) writeStored(KEYS.eulaAccepted, v ? '1' : '0');
  acceptedRead = true;
});

/** The first step of a page load. */
export function firstStep(storedLocale = hasStoredLocale(), accepted = get(eulaAccepted)) {
  return /** @type {Step} */ (storedLocale && accepted ? 'discovery' : 'language');
}

export const step = writable(firstStep());
export const tab = writable(/** @type {Tab} */ ('lab'));
export const labView = writable(/** @type {'main' | 'auracast'} */ ('main'));
export const dongleView = writable(/** @type {'main' | 'update'} */ ('main'));
export const dialogCount = writable(0);

// What the device views publish for the frame. The headset, dongle and update views
// set these; until then nothing is connected, attached or running.
/** @type {import('svelte/store').Writable<{ btName: string, firmware: string | null, gateBlocked?: boolean } | null>} */
export const headset = writable(null);
export const headsetSwitching = writable(false);
export const dongleAttached = writable(false);
/** The headset update's state: "idle", "checking", "running", "awaiting-confirm", "completed", "error". */
export const headsetUpdate = writable({ state: 'idle', reason: /** @type {string | null} */ (null), cancelling: false });
export const dongleUpdateRunning = writable(false);
/** A disconnect notice of the headset session: {name, dongle: the dongle under it was pulled out} while the dialog is due. */
export const disconnectNotice = writable(/** @type {{ name: string } | null} */ (null));
export const soundHasUnseen = writable(false);
export const headsetFirmwareOffered = writable(false);

/**
 * The automatic notice shown ("firmware" or "sound"), or null: the two never show at
 * once, whichever claims it first waits for nothing, the other waits for it to close.
 */
export const autoNotice = writable(/** @type {'firmware' | 'sound' | null} */ (null));
export function claimNotice(/** @type {'firmware' | 'sound'} */ which) {
  const held = get(autoNotice);
  if (held !== null && held !== which) return false;
  autoNotice.set(which);
  return true;
}
export function releaseNotice(/** @type {'firmware' | 'sound'} */ which) {
  if (get(autoNotice) === which) autoNotice.set(null);
}

export const headsetUpdateRunning = derived(headsetUpdate, (u) => u.state === 'running' || u.state === 'awaiting-confirm');

/** The tabs shown, always in the order lab, eq, sound, mine, dongle. */
export function visibleTabs(/** @type {{ headset: boolean, switching: boolean, dongle: boolean }} */ c) {
  /** @type {Tab[]} */
  const out = [];
  if (c.headset || c.switching) out.push('lab', 'eq', 'sound', 'mine');
  if (c.dongle) out.push('dongle');
  return out;
}

/**
 * Where the page goes when the shown tab lost its reason to be: a tab, a step, or null
 * to stay.
 * @returns {{ tab: Tab } | { step: Step } | null}
 */
export function tabFallback(/** @type {Tab} */ current, /** @type {{ headset: boolean, dongle: boolean }} */ c) {
  if (current === 'dongle') {
    if (c.dongle) return null;
    return c.headset ? { tab: 'lab' } : { step: 'discovery' };
  }
  if (c.headset) return null;
  return c.dongle ? { tab: 'dongle' } : { step: 'discovery' };
}

/** The back target of a step (null: none); "app" has its own back action. */
export function backTarget(/** @type {Step} */ s, /** @type {{ headset: boolean, dongle: boolean, updateRunning: boolean, feedbackReturn: Step }} */ c) {
  switch (s) {
    case 'language-settings': case 'terms': case 'privacy': case 'manual': case 'notices':
      return 'settings';
    case 'eula':
      return 'language';
    case 'updating': case 'complete': case 'cancelled': case 'failure':
      return c.headset ? 'app' : 'discovery';
    case 'settings':
      return c.updateRunning ? 'updating' : c.headset || c.dongle ? 'app' : 'discovery';
    case 'feedback':
      return c.feedbackReturn;
    default:
      return null;
  }
}

/** The screen name reported for crash reports. */
export function screenName(/** @type {Step} */ s, /** @type {Tab} */ t, /** @type {string} */ lab) {
  if (s !== 'app') return s;
  return t === 'lab' && lab !== 'main' ? `app/${t}/${lab}` : `app/${t}`;
}

/** Appends a screen unless it repeats the last one; keeps the last 8. */
export function pushRecent(/** @type {string[]} */ list, /** @type {string} */ name) {
  if (list.length > 0 && list[list.length - 1] === name) return list;
  return [...list, name].slice(-8);
}

/**
 * The tab a key press selects, or null: Ctrl (Cmd on a Mac) with a digit 1 to n,
 * never with Alt or Shift, never while a dialog is open.
 * @param {{ key: string, ctrlKey: boolean, metaKey: boolean, altKey: boolean, shiftKey: boolean }} e
 * @param {Tab[]} tabs
 */
export function shortcutTab(e, tabs, /** @type {number} */ dialogs, /** @type {boolean} */ mac) {
  if (dialogs > 0 || e.altKey || e.shiftKey) return null;
  if (mac ? !e.metaKey : !e.ctrlKey) return null;
  if (!/^[1-9]$/.test(e.key)) return null;
  return tabs[Number(e.key) - 1] ?? null;
}

/** The tab an arrow, Home or End key selects within the tab bar, or null. */
export function arrowTab(/** @type {string} */ key, /** @type {Tab[]} */ tabs, /** @type {Tab} */ current) {
  if (tabs.length === 0) return null;
  const i = Math.max(0, tabs.indexOf(current));
  if (key === 'ArrowRight') return tabs[(i + 1) % tabs.length];
  if (key === 'ArrowLeft') return tabs[(i - 1 + tabs.length) % tabs.length];
  if (key === 'Home') return tabs[0];
  if (key === 'End') return tabs[tabs.length - 1];
  return null;
}

/** Selects a tab on the app step, both sub-views back to their main view. */
export function goTab(/** @type {Tab} */ t) {
  labView.set('main');
  dongleView.set('main');
  tab.set(t);
  if (get(step) !== 'app') step.set('app');
}

/** @type {((action: () => void) => boolean) | null} */
let guard = null;

/** Runs a navigation unless the installed guard takes it over. */
export function navigate(/** @type {() => void} */ action) {
  if (guard && guard(action)) return;
  action();
}

/** Installs the one guard; the returned function removes it if it is still installed. */
export function registerGuard(/** @type {(action: () => void) => boolean} */ g) {
  guard = g;
  return () => {
    if (guard === g) guard = null;
  };
}

export const feedbackPreset = writable({ returnStep: /** @type {Step} */ ('settings'), message: '' });

/** Opens the feedback step with a preset message, remembering where to return. */
export function openFeedback(message = '') {
  const current = get(step);
  feedbackPreset.update((p) => ({ returnStep: current === 'feedback' ? p.returnStep : current, message }));
  step.set('feedback');
}

/** The page's platform: the "platform" query parameter, else from the user agent. */
export function detectPlatform(/** @type {string} */ search, /** @type {string} */ userAgent) {
  const q = new URLSearchParams(search).get('platform');
  if (q === 'mac' || q === 'win' || q === 'linux') return q;
  if (/Macintosh|Mac OS X/.test(userAgent)) return 'mac';
  if (/Windows/.test(userAgent)) return 'win';
  if (/Linux|X11/.test(userAgent)) return 'linux';
  return 'other';
}

/** A headset connection that ended unexpectedly: the device screens give way to discovery. */
export function unexpectedDisconnect() {
  if (!STAYS_ON_DISCONNECT.has(get(step))) step.set('discovery');
}

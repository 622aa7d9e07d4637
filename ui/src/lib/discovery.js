// Finding headsets: the scan, the sorted list, the dongle's headset route and pairing.
import { get, writable } from 'svelte/store';
import { call as shellCall, listen as shellListen } from './shell.js';
import { normalizeError } from './errors.js';

/** @typedef {{ id: string, name: string, paired: boolean, connected: boolean, dongle: boolean }} Found */

const group = (/** @type {Found} */ d) => (d.connected ? 0 : d.paired ? 1 : 2);

/** Connected first, then paired, then the rest; by name within a group. */
export function sortDevices(/** @type {Found[]} */ list, /** @type {string | undefined} */ loc = undefined) {
  return [...list].sort((a, b) => group(a) - group(b) || String(a.name ?? '').localeCompare(String(b.name ?? ''), loc));
}

/** The hex digits of an address in lower case. */
export const addressDigits = (/** @type {string} */ s) => String(s ?? '').replace(/^dongle:/, '').replace(/[^0-9a-fA-F]/g, '').toLowerCase();

/**
 * The list merged with the dongle's headset route.
 * @param {Found[]} list
 * @param {{ route: string, peer: string, name: string } | null} route
 */
export function mergeDongleRoute(list, route) {
  const plain = list.filter((d) => !d.dongle);
  if (!route) return plain;
  const peer = addressDigits(route.peer);
  if (plain.some((d) => d.connected && addressDigits(d.id) === peer)) return plain;
  return [...plain.filter((d) => addressDigits(d.id) !== peer), { id: route.route, name: route.name, paired: true, connected: true, dongle: true }];
}

/**
 * What the dongle's live state offers the list: its headset route with the peer's
 * address and the name the dongle card shows, or null without a route.
 * @param {any} live
 * @param {(key: string) => string} t
 */
export function dongleRoute(live, t) {
  if (!live || typeof live.headsetRoute !== 'string' || live.headsetRoute === '') return null;
  const peer = live.peer;
  const name = peer?.connected ? peer.name || t(peer.tamri ? 'dongle.headsetTamri' : 'dongle.headsetUnnamed') : t('dongle.headsetTamri');
  return { route: live.headsetRoute, peer: peer?.address ?? live.headsetRoute, name };
}

const BLOCKED = /** @type {Record<string, string>} */ ({
  dongle_target_call: 'dongle.targetBlocked.call',
  upgrade_in_progress: 'dongle.targetBlocked.updating',
  dongle_target_busy: 'dongle.targetBlocked.busy',
});

/**
 * The card of a maker headset that the dongle reaches over LE Audio but cannot yet
 * open as a headset route: null when there is none, else why it cannot be opened
 * (`blocked`, a text key) or null when switching the dongle's link would open it.
 * @param {any} live
 * @returns {{ blocked: string | null } | null}
 */
export function leCard(live) {
  if (!live?.tunnel || live.headsetRoute || !live.peer?.connected || !live.peer.tamri) return null;
  const target = live.controlTarget;
  if (target) return target.available ? null : { blocked: BLOCKED[target.reason] ?? 'dongle.targetBlocked.other' };
  return live.peer.activeTransport !== 'classic' ? { blocked: null } : null;
}

const sameList = (/** @type {Found[]} */ a, /** @type {Found[]} */ b) =>
  a.length === b.length && a.every((d, i) => d.id === b[i].id && d.name === b[i].name && d.connected === b[i].connected);

/** @param {{ call?: (name: string, args?: any) => Promise<any>, listen?: (event: string, fn: (p: any) => void) => Promise<() => void> }} [deps] */
export function createDiscovery(deps = {}) {
  const call = deps.call ?? shellCall;
  const listen = deps.listen ?? shellListen;
  const devices = writable(/** @type {Found[]} */ ([]));
  const scanning = writable(false);
  const scanningMore = writable(false);
  const error = writable(/** @type {import('./errors.js').PageError | null} */ (null));
  const pairingId = writable(/** @type {string | null} */ (null));
  const pairError = writable(/** @type {import('./errors.js').PageError | null} */ (null));
  /** @type {Promise<void> | null} */
  let running = null;
  let subscribed = false;
  /** @type {{ route: string, peer: string, name: string } | null} */
  let route = null;

  // Every list taken keeps the dongle's headset route in it.
  const take = (/** @type {any} */ list) => devices.set(sortDevices(mergeDongleRoute(Array.isArray(list) ? list : [], route)));

  async function subscribe() {
    if (subscribed) return;
    subscribed = true;
    try {
      await listen('discovery://found', (/** @type {any} */ p) => {
        take(p?.devices);
        scanningMore.set(!!p?.scanning);
      });
    } catch {
      subscribed = false;
    }
  }

  function scan() {
    if (running) return running;
    running = (async () => {
      scanning.set(true);
      scanningMore.set(true);
      error.set(null);
      take([]);
      await subscribe();
      try {
        take(await call('discover'));
      } catch (e) {
        error.set(normalizeError(e));
      } finally {
        scanning.set(false);
        scanningMore.set(false);
        running = null;
      }
    })();
    return running;
  }

  async function pair(/** @type {string} */ id) {
    pairingId.set(id);
    pairError.set(null);
    try {
      await call('pair', { device_id: id });
      take(get(devices).map((d) => (d.id === id ? { ...d, paired: true } : d)));
      return true;
    } catch (e) {
      pairError.set(normalizeError(e));
      return false;
    } finally {
      pairingId.set(null);
    }
  }

  function syncDongleRoute(/** @type {{ route: string, peer: string, name: string } | null} */ next) {
    route = next;
    const now = get(devices);
    const merged = sortDevices(mergeDongleRoute(now, route));
    if (!sameList(now, merged)) devices.set(merged);
  }

  return {
    devices, scanning, scanningMore, error, pairingId, pairError,
    scan, pair, syncDongleRoute,
    waitForScan: () => running ?? Promise.resolve(),
  };
}

export const discovery = createDiscovery();

// The connected-headset list behind the switch button.
import { writable } from 'svelte/store';
import { call as shellCall } from './shell.js';

export const POLL_MS = 15000;

/** @typedef {{ id: string, name: string, dongle: boolean }} Connected */

const hex12 = (/** @type {string} */ s) => {
  const h = String(s ?? '').replace(/[^0-9a-fA-F]/g, '').toLowerCase();
  return h.length === 12 && !/^0+$/.test(h) ? h : null;
};

/** The entry of the headset in use, or null. */
export function currentEntry(/** @type {Connected[]} */ list, /** @type {string | null} */ id, /** @type {string | null} */ dongleAddress = null) {
  if (!id) return null;
  const direct = list.find((e) => e.id === id);
  if (direct && !(id.startsWith('dongle:') && !direct.dongle)) return direct;
  if (id.startsWith('dongle:') && dongleAddress) {
    const peer = hex12(dongleAddress);
    const hit = list.find((e) => !e.dongle && peer !== null && hex12(e.id) === peer);
    if (hit) return hit;
  }
  return direct ?? null;
}

/** Whether two entries share a name (trimmed, blanks collapsed, case ignored, empty ignored). */
export function hasSameNames(/** @type {Connected[]} */ list) {
  const seen = new Set();
  for (const e of list) {
    const n = String(e.name ?? '').trim().replace(/\s+/g, ' ').toLowerCase();
    if (n === '') continue;
    if (seen.has(n)) return true;
    seen.add(n);
  }
  return false;
}

/** Whether the switch button shows. */
export function switchShown(/** @type {{ count: number, updateActive: boolean, gateBlocked: boolean, ready: boolean, switching: boolean }} */ c) {
  return c.count >= 2 && !c.updateActive && !c.gateBlocked && (c.ready || c.switching);
}

/** The list with a single-flight refresh whose failures are ignored. */
export function createConnectedList(call = shellCall) {
  const list = writable(/** @type {Connected[]} */ ([]));
  /** @type {Promise<void> | null} */
  let running = null;
  return {
    list,
    refresh() {
      if (running) return running;
      running = call('connected_headsets')
        .then((l) => list.set(Array.isArray(l) ? l : []), () => {})
        .finally(() => {
          running = null;
        });
      return running;
    },
  };
}

export const connectedHeadsets = createConnectedList();

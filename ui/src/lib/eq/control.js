// The EQ of the connected headset: the selected set and the band gains, written
// optimistically, band drags throttled to one write per band per 100 ms.
import { derived, get, writable } from 'svelte/store';
import { call as shellCall } from '../shell.js';
import { toast as pageToast } from '../toasts.js';
import { normalizeError } from '../errors.js';
import { CUSTOM_SET, gainRange, gainsEqual, snapGain } from './eq.js';

export const THROTTLE_MS = 100;

/**
 * @param {{
 *   call?: (name: string, args?: Record<string, unknown>) => Promise<any>,
 *   toast?: { error: (e: import('../errors.js').PageError, key?: string) => unknown },
 *   timers?: { setTimeout: (f: () => void, ms: number) => any, clearTimeout: (h: any) => void, now: () => number },
 * }} [deps]
 */
export function createEqControl(deps = {}) {
  const call = deps.call ?? shellCall;
  const toast = deps.toast ?? pageToast;
  const timers = deps.timers ?? { setTimeout: globalThis.setTimeout.bind(globalThis), clearTimeout: globalThis.clearTimeout.bind(globalThis), now: () => Date.now() };
  const store = writable({
    model: /** @type {string | null} */ (null),
    available: false,
    eq: /** @type {{ selected: number, present: boolean, presets: number[], bands: { index: number, freqHz: number, gainDb: number }[] } | null} */ (null),
    selected: /** @type {number | null} */ (null),
    /** @type {Record<number, number>} */
    dragged: {},
    /** @type {Record<number, number>} */
    pending: {},
  });
  const patch = (/** @type {object} */ p) => store.update((s) => ({ ...s, ...p }));
  const range = () => gainRange(get(store).model);

  /** @type {Map<number, { last: number, timer: any, value: number | null }>} */
  const throttles = new Map();

  function writeBand(/** @type {number} */ band, /** @type {number} */ gain) {
    call('eq_set_band_gain', { band, gain_db: gain }).catch((e) => toast.error(normalizeError(e)));
  }

  function throttled(/** @type {number} */ band, /** @type {number} */ gain) {
    const t = throttles.get(band) ?? { last: -Infinity, timer: null, value: null };
    throttles.set(band, t);
    const wait = t.last + THROTTLE_MS - timers.now();
    if (wait <= 0 && t.timer === null) {
      t.last = timers.now();
      writeBand(band, gain);
      return;
    }
    t.value = gain;
    if (t.timer === null) {
      t.timer = timers.setTimeout(() => {
        t.timer = null;
        t.last = timers.now();
        if (t.value !== null) writeBand(band, t.value);
        t.value = null;
      }, Math.max(0, wait));
    }
  }

  function cancel(/** @type {number} */ band) {
    const t = throttles.get(band);
    if (t?.timer !== null && t?.timer !== undefined) timers.clearTimeout(t.timer);
    throttles.delete(band);
  }

  async function optimistic(/** @type {Record<number, number>} */ values, /** @type {() => Promise<unknown>} */ write) {
    store.update((s) => ({ ...s, pending: { ...s.pending, ...values } }));
    try {
      await write();
      return true;
    } catch (e) {
      store.update((s) => {
        const pending = { ...s.pending };
        for (const k of Object.keys(values)) delete pending[Number(k)];
        return { ...s, pending };
      });
      toast.error(normalizeError(e));
      return false;
    }
  }

  async function writeSet(/** @type {number} */ value, /** @type {() => Promise<unknown>} */ write) {
    const before = get(store).selected;
    patch({ selected: value });
    try {
      await write();
      return true;
    } catch (e) {
      patch({ selected: before });
      toast.error(normalizeError(e));
      return false;
    }
  }

  const control = {
    subscribe: store.subscribe,
    /** The headset's EQ as last reported (null when the session ended). */
    echo(/** @type {{ model: string | null, available: boolean, eq: any } | null} */ d) {
      if (!d) {
        for (const band of [...throttles.keys()]) cancel(band);
        patch({ eq: null, model: null, available: false, selected: null, dragged: {}, pending: {} });
        return;
      }
      store.update((s) => {
        const pending = { ...s.pending };
        for (const b of d.eq?.bands ?? []) if (b.index in pending && gainsEqual(pending[b.index], b.gainDb)) delete pending[b.index];
        return { ...s, model: d.model, available: d.available, eq: d.eq, selected: d.eq ? d.eq.selected : null, pending };
      });
    },
    select: (/** @type {number} */ set) => writeSet(set, () => call('eq_select_set', { set })),
    setCustomEnabled: (/** @type {boolean} */ enabled) => writeSet(enabled ? CUSTOM_SET : 0, () => call('eq_set_custom_enabled', { enabled })),
    customEnabled: () => get(store).selected === CUSTOM_SET,
    dragBand(/** @type {number} */ band, /** @type {number} */ db) {
      const g = snapGain(db, range());
      if (get(store).dragged[band] === g) return;
      store.update((s) => ({ ...s, dragged: { ...s.dragged, [band]: g } }));
      throttled(band, g);
    },
    releaseBand(/** @type {number} */ band, /** @type {number} */ db) {
      const g = snapGain(db, range());
      cancel(band);
      store.update((s) => {
        const dragged = { ...s.dragged };
        delete dragged[band];
        return { ...s, dragged };
      });
      return optimistic({ [band]: g }, () => call('eq_set_band_gain', { band, gain_db: g }));
    },
    applyGains(/** @type {number[]} */ list) {
      const r = range();
      const gains = list.map((g) => snapGain(g, r));
      /** @type {Record<number, number>} */
      const values = {};
      gains.forEach((g, i) => {
        cancel(i);
        values[i] = g;
      });
      store.update((s) => ({ ...s, dragged: {} }));
      return optimistic(values, () => call('eq_set_gains', { gains }));
    },
  };

  return {
    ...control,
    /** Each band with the gain to show: dragged, else pending, else the device's. */
    bands: derived(store, (s) => (s.eq?.bands ?? []).map((b) => ({
      index: b.index, freqHz: b.freqHz, dragging: b.index in s.dragged,
      gainDb: s.dragged[b.index] ?? s.pending[b.index] ?? b.gainDb,
    }))),
    deviceGains: derived(store, (s) => [...(s.eq?.bands ?? [])].sort((a, b) => a.index - b.index).map((b) => b.gainDb)),
  };
}

export const eqControl = createEqControl();

// The EQ of the connected headset: the selected set and the band gains, written
// optimistically, band drags throttled to one write per band per 100 ms.
import { derived, get, writable } from 'svelte/store';
import { call as shellCall } from '../shell.js';
import { toast as pageToast } from '../toasts.js';
import { normalizeError } from '../errors.js';
import { CUSTOM_SET, bandGains, gainRange, gainsEqual, snapGain } from './eq.js';
import { HOLD_MS } from '../controls.js';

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
    /** @type {{ value: number, seq: number, acked: boolean } | null} */
    held: null,
    /** @type {Record<number, number>} */
    dragged: {},
    /** @type {Record<number, { value: number, seq: number, acked: boolean }>} */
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

  // Held writes: a value shows at once and falls back to the device's value when the
  // write fails, when the headset reports it, or 1500 ms after the headset took it.
  let seq = 0;
  /** @type {Map<string, any>} */
  const holdTimers = new Map();
  const heldKey = (/** @type {number | 'set'} */ k) => String(k);

  function dropHeld(/** @type {(number | 'set')[]} */ keys, /** @type {number | null} */ only = null) {
    store.update((s) => {
      const pending = { ...s.pending };
      let held = s.held;
      for (const k of keys) {
        const h = k === 'set' ? s.held : pending[/** @type {number} */ (k)];
        if (!h || (only !== null && h.seq !== only)) continue;
        const timer = holdTimers.get(heldKey(k));
        if (timer !== undefined) timers.clearTimeout(timer);
        holdTimers.delete(heldKey(k));
        if (k === 'set') held = null;
        else delete pending[/** @type {number} */ (k)];
      }
      return { ...s, pending, held };
    });
  }

  function deviceValue(/** @type {number | 'set'} */ k) {
    const s = get(store);
    if (k === 'set') return s.eq ? s.eq.selected : null;
    return s.eq?.bands?.find((b) => b.index === k)?.gainDb;
  }
  const same = (/** @type {number | 'set'} */ k, /** @type {any} */ a, /** @type {any} */ b) =>
    k === 'set' ? a === b : typeof a === 'number' && typeof b === 'number' && gainsEqual(a, b);

  /** Writes held values under one call; resolves true on success. */
  async function write(/** @type {Map<number | 'set', number>} */ values, /** @type {() => Promise<unknown>} */ send) {
    const mine = ++seq;
    for (const k of values.keys()) {
      const timer = holdTimers.get(heldKey(k));
      if (timer !== undefined) timers.clearTimeout(timer);
      holdTimers.delete(heldKey(k));
    }
    store.update((s) => {
      const pending = { ...s.pending };
      let held = s.held;
      for (const [k, v] of values) {
        if (k === 'set') held = { value: v, seq: mine, acked: false };
        else pending[k] = { value: v, seq: mine, acked: false };
      }
      return { ...s, pending, held };
    });
    try {
      await send();
    } catch (e) {
      dropHeld([...values.keys()], mine);
      toast.error(normalizeError(e));
      return false;
    }
    for (const [k, v] of values) {
      const s = get(store);
      const h = k === 'set' ? s.held : s.pending[k];
      if (!h || h.seq !== mine) continue;
      if (same(k, deviceValue(k), v)) dropHeld([k], mine);
      else {
        store.update((x) => (k === 'set' ? { ...x, held: { ...h, acked: true } } : { ...x, pending: { ...x.pending, [k]: { ...h, acked: true } } }));
        holdTimers.set(heldKey(k), timers.setTimeout(() => dropHeld([k], mine), HOLD_MS));
      }
    }
    return true;
  }

  function echoHeld() {
    const s = get(store);
    /** @type {(number | 'set')[]} */
    const gone = [];
    if (s.held && (s.held.acked || same('set', deviceValue('set'), s.held.value))) gone.push('set');
    for (const [k, h] of Object.entries(s.pending)) {
      const band = Number(k);
      if (h.acked || same(band, deviceValue(band), h.value)) gone.push(band);
    }
    if (gone.length > 0) dropHeld(gone);
  }

  const shown = derived(store, (s) => ({
    ...s,
    selected: s.held ? s.held.value : s.eq ? s.eq.selected : null,
  }));

  const control = {
    subscribe: shown.subscribe,
    /** The headset's EQ as last reported; null when the session ended. */
    echo(/** @type {{ model: string | null, available: boolean, eq: any } | null} */ d) {
      if (!d) {
        for (const band of [...throttles.keys()]) cancel(band);
        for (const timer of holdTimers.values()) timers.clearTimeout(timer);
        holdTimers.clear();
        seq++;
        patch({ eq: null, model: null, available: false, held: null, dragged: {}, pending: {} });
        return;
      }
      patch({ model: d.model, available: d.available, eq: d.eq });
      echoHeld();
    },
    select: (/** @type {number} */ set) => write(new Map([['set', set]]), () => call('eq_select_set', { set })),
    setCustomEnabled: (/** @type {boolean} */ enabled) =>
      write(new Map([['set', enabled ? CUSTOM_SET : 0]]), () => call('eq_set_custom_enabled', { enabled })),
    customEnabled: () => get(shown).selected === CUSTOM_SET,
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
      return write(new Map([[band, g]]), () => call('eq_set_band_gain', { band, gain_db: g }));
    },
    applyGains(/** @type {number[]} */ list) {
      const r = range();
      const gains = list.map((g) => snapGain(g, r));
      /** @type {Map<number | 'set', number>} */
      const values = new Map();
      gains.forEach((g, i) => {
        cancel(i);
        values.set(i, g);
      });
      store.update((s) => ({ ...s, dragged: {} }));
      return write(values, () => call('eq_set_gains', { gains }));
    },
  };

  return {
    ...control,
    /** Each band with the gain to show: dragged, else pending, else the device's. */
    bands: derived(store, (s) => (s.eq?.bands ?? []).map((b) => ({
      index: b.index, freqHz: b.freqHz, dragging: b.index in s.dragged,
      gainDb: s.dragged[b.index] ?? s.pending[b.index]?.value ?? b.gainDb,
    }))),
    deviceGains: derived(store, (s) => bandGains(s.eq)),
  };
}

export const eqControl = createEqControl();

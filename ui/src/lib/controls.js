// The machinery of the headset controls: values shown before the headset confirms them,
// throttled slider sends, feature gates, live polling, and the controls' own arithmetic.
import { writable } from 'svelte/store';
import { normalizeError } from './errors.js';

export const HOLD_MS = 1500;
export const THROTTLE_MS = 100;

const defaultTimers = () => ({ setTimeout: globalThis.setTimeout.bind(globalThis), clearTimeout: globalThis.clearTimeout.bind(globalThis) });

/**
 * A value that shows a write at once and falls back to the device's value when the
 * write fails or the headset has had its time to confirm it.
 * @param {() => any} deviceValue
 * @param {{ equals?: (a: any, b: any) => boolean, holdMs?: number, timers?: { setTimeout: any, clearTimeout: any } }} [opts]
 */
export function optimistic(deviceValue, opts = {}) {
  const equals = opts.equals ?? ((a, b) => a === b);
  const holdMs = opts.holdMs ?? HOLD_MS;
  const timers = opts.timers ?? defaultTimers();
  let seq = 0;
  /** @type {{ value: any, seq: number, acked: boolean } | null} */
  let held = null;
  /** @type {any} */
  let timer = null;
  const tick = writable(0);
  const changed = () => tick.update((n) => n + 1);

  function drop() {
    if (timer !== null) timers.clearTimeout(timer);
    timer = null;
    held = null;
    changed();
  }

  /** Writes a value; resolves to null or the normalised error. */
  async function write(/** @type {any} */ value, /** @type {() => Promise<any>} */ send) {
    const mine = ++seq;
    if (timer !== null) timers.clearTimeout(timer);
    timer = null;
    held = { value, seq: mine, acked: false };
    changed();
    try {
      await send();
    } catch (e) {
      if (held?.seq === mine) drop();
      return normalizeError(e);
    }
    if (held?.seq === mine) {
      if (equals(deviceValue(), value)) drop();
      else {
        held.acked = true;
        timer = timers.setTimeout(() => {
          if (held?.seq === mine) drop();
        }, holdMs);
      }
    }
    return null;
  }

  return {
    write,
    echo() {
      if (held && (held.acked || equals(deviceValue(), held.value))) drop();
    },
    reset() {
      seq++;
      drop();
    },
    get value() {
      return held ? held.value : deviceValue();
    },
    get pending() {
      return held !== null;
    },
    /** Changes whenever the held value does (for views). */
    changes: { subscribe: tick.subscribe },
  };
}

/**
 * Sends at most one value per interval per key: the first at once, then the latest
 * at each interval's end.
 * @param {(key: string, value: any) => void} send
 */
export function throttle(send, intervalMs = THROTTLE_MS, timers = defaultTimers()) {
  /** @type {Map<string, { timer: any, pending: { value: any } | null, last: any }>} */
  const keys = new Map();

  function arm(/** @type {string} */ key) {
    const entry = keys.get(key);
    if (!entry) return;
    entry.timer = timers.setTimeout(() => {
      const e = keys.get(key);
      if (!e) return;
      if (e.pending) {
        const v = e.pending.value;
        e.pending = null;
        e.last = v;
        send(key, v);
        arm(key);
      } else {
        keys.delete(key);
      }
    }, intervalMs);
  }

  const cancel = (/** @type {string} */ key) => {
    const e = keys.get(key);
    if (e) timers.clearTimeout(e.timer);
    keys.delete(key);
  };

  return {
    push(/** @type {string} */ key, /** @type {any} */ value) {
      const e = keys.get(key);
      if (!e) {
        keys.set(key, { timer: null, pending: null, last: value });
        send(key, value);
        arm(key);
      } else {
        e.pending = { value };
      }
    },
    flush(/** @type {string} */ key) {
      const e = keys.get(key);
      if (e?.pending) {
        const v = e.pending.value;
        e.pending = null;
        e.last = v;
        send(key, v);
      }
    },
    cancel,
    cancelAll() {
      for (const key of [...keys.keys()]) cancel(key);
    },
  };
}

/** Whether the headset offers a feature at a version: only on a ready, ungated session. */
export function featureAvailable(/** @type {any} */ snapshot, /** @type {any} */ status, /** @type {number} */ feature, minimum = 1) {
  if (!snapshot?.state || status?.state !== 'ready' || snapshot.firmwareGate?.blocked) return false;
  const list = snapshot.state.info?.features?.features;
  return Array.isArray(list) && list.some((f) => f.id === feature && f.version >= minimum);
}

export const FEATURE = Object.freeze({ BASIC: 0, MUSIC_PROCESSING: 5, UPGRADE: 6, HANDSET_SERVICE: 7, AUDIO_CURATION: 8, STATISTICS: 12, BATTERY: 13, TAMRI: 31 });

/**
 * Live polling held by a count of holders: the first enables it, the last release disables it.
 * @param {{ call: (name: string, args?: any) => Promise<any>, active: () => boolean, onEnabled?: (on: boolean) => void, onError?: (e: any) => void }} deps
 */
export function livePolling(deps) {
  let holders = 0;
  async function set(/** @type {boolean} */ enabled) {
    if (!enabled && !deps.active()) return;
    try {
      await deps.call('set_live_polling', { enabled });
      deps.onEnabled?.(enabled);
    } catch (e) {
      if (enabled) deps.onError?.(normalizeError(e));
    }
  }
  return {
    hold() {
      holders++;
      if (holders === 1) set(true);
      let released = false;
      return () => {
        if (released) return;
        released = true;
        holders--;
        if (holders === 0) set(false);
      };
    },
    get holders() {
      return holders;
    },
  };
}

// The controls' arithmetic.

/** The gain of a transparency step in dB. */
export const stepGain = (/** @type {any} */ c, /** @type {number} */ s) => c.minGainDb + (Math.max(1, s) - 1) * c.stepSizeDb;

/** The step whose gain is closest to 0 dB. */
export function neutralStep(/** @type {any} */ c) {
  if (!(c.stepSizeDb > 0)) return 1;
  const s = Math.round((0 - c.minGainDb) / c.stepSizeDb) + 1;
  return Math.min(Math.max(s, 1), Math.max(1, c.steps));
}

/** A gain as whole decibels: "0 dB", "+3 dB", "−4 dB" (with the minus sign). */
export function formatGain(/** @type {number} */ db) {
  const r = Math.round(db);
  if (r === 0) return '0 dB';
  return r > 0 ? `+${r} dB` : `\u2212${-r} dB`;
}

/** The number of voice-prompt volume positions. */
export function promptPositions(/** @type {any} */ p) {
  return p.stepDb > 0 && p.maxDb >= p.minDb ? Math.floor((p.maxDb - p.minDb) / p.stepDb) + 1 : 1;
}

/** The level of a position in dB. */
export const positionDb = (/** @type {any} */ p, /** @type {number} */ pos) => Math.min(Math.max(p.minDb + pos * p.stepDb, p.minDb), p.maxDb);

/** The position of a level in dB. */
export function dbPosition(/** @type {any} */ p, /** @type {number} */ db) {
  if (p.stepDb === 0) return 0;
  const pos = Math.floor((db - p.minDb + Math.trunc(p.stepDb / 2)) / p.stepDb);
  return Math.min(Math.max(pos, 0), promptPositions(p) - 1);
}

const utf8Length = (/** @type {string} */ s) => new TextEncoder().encode(s).length;

/** Whether a broadcast code is 1 to 16 bytes in UTF-8. */
export const validBroadcastCode = (/** @type {string} */ code) => {
  const n = utf8Length(code);
  return n >= 1 && n <= 16;
};

/** A name prefix checked against the headset's limit. */
export function checkPrefix(/** @type {string} */ prefix, /** @type {number} */ maxBytes) {
  const trimmed = String(prefix ?? '').trim();
  const bytes = utf8Length(trimmed);
  return { trimmed, bytes, ok: bytes <= maxBytes };
}

/** A broadcast id as six upper-case hex digits. */
export const broadcastHex = (/** @type {number} */ id) => ((Number(id) >>> 0) & 0xffffff).toString(16).toUpperCase().padStart(6, '0');

/** A device id as an address: six upper-case hex pairs when it holds 12 hex digits. */
export function formatAddress(/** @type {string} */ id) {
  const bare = String(id ?? '').replace(/^dongle:/, '');
  const hex = bare.replace(/[^0-9a-fA-F]/g, '');
  if (hex.length !== 12) return bare;
  return hex.toUpperCase().match(/../g)?.join(':') ?? bare;
}

export const CODEC_NAMES = Object.freeze({ sbc: 'SBC', aac: 'AAC', aptX: 'aptX', aptXHd: 'aptX HD', aptXAdaptive: 'aptX Adaptive', leAptXAdaptive: 'aptX Adaptive (LE Audio)', lc3: 'LC3' });

/** The codec's name from the streaming part, or null. */
export function codecName(/** @type {any} */ streaming) {
  const name = /** @type {Record<string, string>} */ (CODEC_NAMES)[streaming?.codec];
  if (!name) return null;
  return streaming.lossless ? `${name} (lossless)` : name;
}


/** The signal text key of a broadcast's RSSI. */
export function signalKey(/** @type {number} */ rssi) {
  if (rssi === 127) return 'auracast_signal_unknown';
  if (rssi >= -60) return 'auracast_signal_strong';
  if (rssi >= -75) return 'auracast_signal_good';
  if (rssi >= -85) return 'auracast_signal_weak';
  return 'auracast_signal_poor';
}

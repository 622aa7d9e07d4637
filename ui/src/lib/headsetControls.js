// The headset's controls as the views use them, bound to the session: every failure
// shows as an error toast, and everything resets when the session ends.
import { get, writable } from 'svelte/store';
import { call as shellCall, optionMs } from './shell.js';
import { normalizeError } from './errors.js';
import { toast as defaultToast } from './toasts.js';
import { readStoredJson, writeStored, KEYS } from './storage.js';
import { session as defaultSession } from './session.js';
import { FEATURE, broadcastHex, checkPrefix, featureAvailable, livePolling, optimistic, throttle, validBroadcastCode } from './controls.js';

export const NAME_TIMEOUT_MS = 6000;

/**
 * @param {{ session?: any, call?: (name: string, args?: any) => Promise<any>, toast?: any, timers?: any, nameTimeoutMs?: number, storage?: { read: () => any, write: (v: any) => void } }} [deps]
 */
export function createControls(deps = {}) {
  const s = deps.session ?? defaultSession;
  const call = deps.call ?? shellCall;
  const toast = deps.toast ?? defaultToast;
  const timers = deps.timers;
  const nameTimeoutMs = () => deps.nameTimeoutMs ?? optionMs('nameTimeoutMs') ?? NAME_TIMEOUT_MS;
  const storage = deps.storage ?? {
    read: () => readStoredJson(KEYS.auracastNames, {}),
    write: (/** @type {any} */ v) => writeStored(KEYS.auracastNames, JSON.stringify(v)),
  };

  const part = (/** @type {string} */ name) => get(s.snapshot)?.state?.[name];
  const available = (/** @type {number} */ feature, minimum = 1) => featureAvailable(get(s.snapshot), get(s.status), feature, minimum);
  const fail = (/** @type {any} */ e) => {
    if (e) toast.error(e);
    return e;
  };
  const send = (/** @type {string} */ name, /** @type {any} */ args) => call(name, args);

  const polling = livePolling({
    call,
    active: () => get(s.active),
    onEnabled: (on) => {
      const snap = get(s.snapshot);
      if (snap) s.snapshot.set({ ...snap, livePolling: on });
    },
    onError: (e) => toast.error(e),
  });

  // Noise control.
  const ancMode = optimistic(() => part('anc')?.active, { timers });
  const ancStep = optimistic(() => part('anc')?.leakthroughStep, { timers });
  const sliders = throttle((key, value) => {
    if (key === 'transparency') send('anc_set_transparency_step', { step: value }).catch((e) => toast.error(normalizeError(e)));
  }, undefined, timers);
  const anc = {
    mode: ancMode,
    step: ancStep,
    available: () => available(FEATURE.AUDIO_CURATION),
    setMode: async (/** @type {string} */ mode) => fail(await ancMode.write(mode, () => send('anc_set_mode', { mode }))),
    dragStep: (/** @type {number} */ step) => sliders.push('transparency', step),
    releaseStep: async (/** @type {number} */ step) => {
      sliders.cancel('transparency');
      return fail(await ancStep.write(step, () => send('anc_set_transparency_step', { step })));
    },
  };

  // Multipoint.
  const mp = optimistic(() => part('multipoint'), { timers });
  const multipoint = {
    value: mp,
    available: () => available(FEATURE.HANDSET_SERVICE),
    set: async (/** @type {boolean} */ enabled) => fail(await mp.write(enabled, () => send('multipoint_set', { enabled }))),
  };

  // Voice-prompt volume.
  const pv = optimistic(() => part('promptVolume')?.currentDb, { timers });
  const promptVolume = {
    value: pv,
    available: () => available(FEATURE.TAMRI, 1) && !!part('promptVolume'),
    release: async (/** @type {number} */ db) => fail(await pv.write(db, () => send('prompt_volume_set', { volume_db: db, preview: true }))),
  };

  // Auracast.
  /** @type {Record<string, string>} */
  let names = (() => {
    const v = storage.read();
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  })();
  /** @type {any} */
  let joining = null;
  const invalidCode = () => ({ code: 'invalid_argument', detail: 'broadcast code' });
  function learn() {
    const a = part('auracast');
    if (!a) return;
    const before = JSON.stringify(names);
    const next = { ...names };
    const put = (/** @type {any} */ id, /** @type {any} */ name) => {
      if (id === undefined || id === null || typeof name !== 'string' || name === '') return;
      delete next[String(id)];
      next[String(id)] = name;
    };
    for (const src of a.sources ?? []) put(src.broadcastId, src.name);
    if (a.status) put(a.status.broadcastId, a.status.name);
    if (a.info?.hasSaved) put(a.info.savedBroadcastId, a.info.savedName);
    const entries = Object.entries(next).slice(-200);
    const trimmed = Object.fromEntries(entries);
    if (JSON.stringify(trimmed) !== before) {
      names = trimmed;
      storage.write(names);
    }
  }
  const auracast = {
    available: () => available(FEATURE.TAMRI, 2),
    scanStart: async () => fail(await send('auracast_scan_start').then(() => null, normalizeError)),
    scanStop: async () => fail(await send('auracast_scan_stop').then(() => null, normalizeError)),
    join: async (/** @type {any} */ source, /** @type {string | null} */ code = null) => {
      if (code !== null && code !== '' && !validBroadcastCode(code)) return fail(invalidCode());
      joining = source;
      return fail(await send('auracast_join', { source, code: code === '' ? null : code }).then(() => null, normalizeError));
    },
    setCode: async (/** @type {string} */ code) => {
      if (!validBroadcastCode(code)) return fail(invalidCode());
      return fail(await send('auracast_set_code', { code }).then(() => null, normalizeError));
    },
    leave: async () => {
      joining = null;
      return fail(await send('auracast_leave').then(() => null, normalizeError));
    },
    leaveIfJoined: async () => {
      const st = part('auracast')?.status;
      if (st && st.state !== 'idle') return auracast.leave();
      return null;
    },
    learn,
    nameFor: (/** @type {number} */ id) => names[String(id)] ?? (joining && joining.broadcastId === id && joining.name ? joining.name : broadcastHex(id)),
  };

  // Name.
  const nameBusy = writable(false);
  /** @type {((ok: boolean) => void) | null} */
  let nameWaiter = null;
  const name = {
    busy: nameBusy,
    available: () => available(FEATURE.TAMRI, 3) && !!part('name'),
    maxBytes: () => part('name')?.maxPrefixBytes ?? 0,
    check: (/** @type {string} */ prefix) => checkPrefix(prefix, name.maxBytes()),
    setPrefix: async (/** @type {string} */ prefix) => {
      const c = name.check(prefix);
      if (!c.ok) return null;
      nameBusy.set(true);
      const setT = timers?.setTimeout ?? globalThis.setTimeout;
      const clearT = timers?.clearTimeout ?? globalThis.clearTimeout;
      /** @type {any} */
      let timer;
      const outcome = new Promise((resolve) => {
        nameWaiter = resolve;
        timer = setT(() => resolve(null), nameTimeoutMs());
      });
      try {
        await send('device_name_set_prefix', { prefix: c.trimmed });
      } catch (e) {
        clearT(timer);
        nameWaiter = null;
        nameBusy.set(false);
        return fail(normalizeError(e));
      }
      const result = await outcome;
      clearT(timer);
      nameWaiter = null;
      nameBusy.set(false);
      if (result === true) return null;
      return fail(result === false ? { code: 'name_change_failed', detail: null } : { code: 'timeout', detail: null });
    },
  };

  // Resets.
  async function reset(/** @type {string} */ command) {
    const undo = s.expectDisconnect();
    try {
      await send(command);
      return null;
    } catch (e) {
      undo();
      return fail(normalizeError(e));
    }
  }

  const optimistics = [ancMode, ancStep, mp, pv];
  s.onUpdate((/** @type {any} */ u) => {
    if (u.type === 'anc') {
      ancMode.echo();
      ancStep.echo();
    } else if (u.type === 'multipoint') mp.echo();
    else if (u.type === 'promptVolume') pv.echo();
    else if (u.type === 'auracast') learn();
    else if (u.type === 'nameChangeResult' && nameWaiter) nameWaiter(u.data?.success === true);
  });
  s.onEnded(() => {
    for (const o of optimistics) o.reset();
    sliders.cancelAll();
  });

  return {
    anc, multipoint, promptVolume, auracast, name,
    resetPairings: () => reset('device_reset_pairings'),
    factoryReset: () => reset('device_factory_reset'),
    holdLivePolling: () => polling.hold(),
    featureAvailable: available,
  };
}

export const controls = createControls();

// The attached dongles as the page sees them: the list (the first is the one the views
// show), its live state, the update view's state, and the commands of the dongle tab.
import { derived, get, writable } from 'svelte/store';
import { call as shellCall, listen as shellListen } from '../shell.js';
import { toast as pageToast } from '../toasts.js';
import { normalizeError } from '../errors.js';
import { session } from '../session.js';

/**
 * How long the headset update flow waits for the dongle's control target, which the
 * program reads a moment after a headset behind the dongle has connected.
 */
export const TARGET_WAIT_MS = 10_000;

/** Merges an attached dongle into the list. */
export function mergeAttached(/** @type {any[]} */ list, /** @type {any} */ d) {
  const i = list.findIndex((x) => x.deviceId === d.deviceId);
  if (i < 0) return [...list, d];
  const old = list[i];
  const next = !d.live && d.control && old.live ? { ...d, live: old.live } : d;
  return list.map((x, j) => (j === i ? next : x));
}

/** The percentage of an update's progress. */
export function progressPct(/** @type {number} */ sent, /** @type {number} */ total) {
  if (!(total > 0)) return 0;
  return Math.min(100, Math.floor((sent / total) * 100));
}

/**
 * Whether the update view's state is an update that may still be aborted: running, before
 * the dongle validates and restarts into its new firmware.
 */
export function abortable(/** @type {any} */ update) {
  return update?.stage === 'running' && ['preparing', 'connecting', 'transferring'].includes(update.phase);
}

/** "none", "warn" or "lock": how a call or the USB microphone limits mode changes. */
export function callState(/** @type {any} */ live) {
  if (!live || (!live.call && !live.usbMicrophone)) return 'none';
  return live.canSetModeDuringCall && live.mode !== 'broadcast' ? 'warn' : 'lock';
}

const CODECS = /** @type {Record<string, string>} */ ({
  sbc: 'SBC', aptx: 'aptX', aptx_hd: 'aptX HD', aptx_adaptive: 'aptX Adaptive', aptx_lite: 'aptX Lite', lc3: 'LC3',
  le_aptx_adaptive: 'aptX Adaptive', msbc: 'mSBC', cvsd: 'CVSD', swb: 'Super Wideband',
});

/** A codec's shown name, or null. */
export function codecName(/** @type {string | null | undefined} */ codec, /** @type {string | null | undefined} */ adaptiveMode = null) {
  if (!codec) return null;
  if (codec === 'aptx_adaptive' && adaptiveMode === 'lossless') return 'aptX Lossless';
  return CODECS[codec] ?? null;
}

/** A radio rate: "48 kHz", "44.1 kHz". */
export function radioRate(/** @type {number} */ hz) {
  const k = hz / 1000;
  return `${Number.isInteger(k) ? k : k.toFixed(1)} kHz`;
}

/** The firmware text of a dongle, or null. */
export function dongleFirmware(/** @type {any} */ d) {
  if (!d) return null;
  if (d.live?.firmware) return d.live.firmware;
  if (d.firmware?.kind === 'version') return `${d.firmware.major}.${d.firmware.minor}`;
  return null;
}

/**
 * @param {{
 *   call?: (name: string, args?: Record<string, unknown>) => Promise<any>,
 *   listen?: (event: string, handler: (payload: any) => void) => Promise<() => void>,
 *   toast?: { error: (e: import('../errors.js').PageError, key?: string) => unknown, info: (key: string) => unknown },
 *   sessionDeviceId?: () => string | null,
 *   disconnectSession?: () => Promise<unknown>,
 * }} [deps]
 */
export function createDongles(deps = {}) {
  const call = deps.call ?? shellCall;
  const listen = deps.listen ?? shellListen;
  const toast = deps.toast ?? pageToast;
  const sessionDeviceId = deps.sessionDeviceId ?? (() => null);
  const store = writable({ list: /** @type {any[]} */ ([]), update: /** @type {any} */ ({ stage: 'idle' }), busy: false, micMuteBusy: false });
  const patch = (/** @type {object} */ p) => store.update((s) => ({ ...s, ...p }));
  let started = false;
  const running = () => get(store).update.stage === 'running';

  const handlers = /** @type {Record<string, (p: any) => void>} */ ({
    'dongle://attached': (d) => d && typeof d.deviceId === 'string' && store.update((s) => ({ ...s, list: mergeAttached(s.list, d) })),
    'dongle://detached': (d) => store.update((s) => {
      const list = s.list.filter((x) => x.deviceId !== d?.deviceId);
      return { ...s, list, update: list.length === 0 && s.update.stage !== 'running' ? { stage: 'idle' } : s.update };
    }),
    'dongle://live': (l) => l && store.update((s) => ({ ...s, list: s.list.map((x) => (x.deviceId === l.deviceId ? { ...x, live: l } : x)) })),
    'dongle_upgrade://phase': (p) => running() && store.update((s) => ({ ...s, update: { ...s.update, phase: p?.phase } })),
    'dongle_upgrade://progress': (p) => running() && store.update((s) => ({ ...s, update: { ...s.update, pct: progressPct(Number(p?.sent), Number(p?.total)) } })),
    'dongle_upgrade://state': (p) => {
      const u = get(store).update;
      if (p?.state === 'completed') patch({ update: { stage: 'done', version: u.stage === 'running' ? u.target ?? null : null } });
      else if (p?.state === 'failed') patch({ update: { stage: 'failed', reason: p.reason || 'internal_error' } });
    },
  });

  async function start() {
    if (started) return;
    started = true;
    await Promise.all(Object.entries(handlers).map(([ev, h]) => listen(ev, h).catch(() => {})));
    try {
      const list = await call('list_dongles');
      if (Array.isArray(list)) for (const d of list) handlers['dongle://attached'](d);
    } catch {
      /* no dongles known */
    }
  }

  const current = derived(store, (s) => s.list[0] ?? null);
  const currentId = () => get(store).list[0]?.deviceId ?? null;

  async function setMode(/** @type {string} */ mode, /** @type {string | null} */ transport = null) {
    const id = currentId();
    if (!id || get(store).busy) return;
    patch({ busy: true });
    try {
      const answer = await call('dongle_set_mode', { device_id: id, mode, transport });
      if (answer === 'stored_not_active') toast.info('dongle.storedNotActive');
    } catch (e) {
      toast.error(normalizeError(e));
    } finally {
      patch({ busy: false });
    }
  }

  async function startPairing() {
    const id = currentId();
    if (!id || get(store).busy) return false;
    patch({ busy: true });
    try {
      await call('dongle_start_pairing', { device_id: id });
      return true;
    } catch (e) {
      toast.error(normalizeError(e));
      return false;
    } finally {
      patch({ busy: false });
    }
  }

  async function setLocalMicMute(/** @type {boolean} */ enabled) {
    const id = currentId();
    if (!id || get(store).micMuteBusy) return;
    patch({ micMuteBusy: true });
    try {
      const muted = await call('dongle_set_local_mic_mute', { device_id: id, enabled });
      store.update((s) => ({ ...s, list: s.list.map((x) => (x.deviceId === id && x.live ? { ...x, live: { ...x.live, localMicMute: !!muted } } : x)) }));
    } catch (e) {
      toast.error(normalizeError(e));
    } finally {
      patch({ micMuteBusy: false });
    }
  }

  async function checkFirmware() {
    const id = currentId();
    const stage = get(store).update.stage;
    if (!id || stage === 'running' || stage === 'checking') return;
    patch({ update: { stage: 'checking' } });
    try {
      patch({ update: { stage: 'checked', check: await call('dongle_check_firmware', { device_id: id }) } });
    } catch (e) {
      patch({ update: { stage: 'error', error: normalizeError(e) } });
    }
  }

  async function startUpgrade() {
    const id = currentId();
    const u = get(store).update;
    if (!id || u.stage !== 'checked' || u.check?.decision !== 'update') return;
    patch({ update: { stage: 'running', phase: 'preparing', pct: 0, target: u.check.latest ?? null } });
    try {
      if (sessionDeviceId()?.startsWith('dongle:')) await deps.disconnectSession?.();
      await call('dongle_start_upgrade', { device_id: id });
    } catch (e) {
      patch({ update: { stage: 'error', error: normalizeError(e) } });
    }
  }

  const live = derived(current, (d) => d?.live ?? null);
  return {
    subscribe: store.subscribe,
    start,
    current,
    live,
    /** Whether the current dongle forbids updating the headset behind it. */
    forbidsHeadsetUpdate: () => get(live)?.controlTarget?.upgrade === false,
    /** The route ("le" or "classic") of the dongle's control target, or null. */
    targetRoute: () => get(live)?.controlTarget?.route ?? null,
    /** Whether the current dongle's live state carries its control target. */
    targetKnown: () => !!get(live)?.controlTarget,
    /**
     * Resolves once the current dongle's live state carries its control target (at once
     * when it does already), or after `limit` milliseconds without one.
     */
    whenTargetKnown: (limit = TARGET_WAIT_MS) =>
      new Promise((resolve) => {
        let finished = false;
        /** @type {(() => void) | null} */
        let stop = null;
        const finish = () => {
          if (finished) return;
          finished = true;
          clearTimeout(timer);
          stop?.();
          resolve(undefined);
        };
        const timer = setTimeout(finish, limit);
        stop = live.subscribe((l) => {
          if (l?.controlTarget) finish();
        });
        if (finished) stop();
      }),
    attached: derived(store, (s) => s.list.length > 0),
    firmware: derived(current, dongleFirmware),
    setMode,
    startPairing,
    setLocalMicMute,
    checkFirmware,
    startUpgrade,
    abortUpgrade: async () => {
      if (abortable(get(store).update)) await call('dongle_abort_upgrade').catch(() => {});
    },
    resetUpdate: () => !running() && patch({ update: { stage: 'idle' } }),
  };
}

const sessionDeviceId = () => get(session.snapshot)?.deviceId ?? null;

export const dongles = createDongles({
  sessionDeviceId,
  disconnectSession: () => session.disconnect({ expected: true }),
});

// The headset firmware update as the page runs it: the check and its offer, the
// update's progress, its outcome, and the flow that leads up to it.
import { get, writable } from 'svelte/store';
import { call as shellCall, listen as shellListen } from './shell.js';
import { errorString, normalizeError } from './errors.js';
import { toast as defaultToast } from './toasts.js';
import { headsetUpdate } from './nav.js';

/** Compares two versions part by part; a non-numeric or missing part counts as 0. */
export function compareVersions(/** @type {string} */ a, /** @type {string} */ b) {
  const pa = String(a ?? '').split('.');
  const pb = String(b ?? '').split('.');
  const num = (/** @type {string | undefined} */ p) => (p !== undefined && /^\d+$/.test(p) ? Number(p) : 0);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const d = num(pa[i]) - num(pb[i]);
    if (d !== 0) return d < 0 ? -1 : 1;
  }
  return 0;
}

/** The first three dot-separated digit groups of a version text, or null. */
export const versionCore = (/** @type {unknown} */ v) => /\d+\.\d+\.\d+/.exec(String(v ?? ''))?.[0] ?? null;

/**
 * What a check result offers.
 * @returns {{ target: any | null, action: 'choose' | 'update' | 'none' }}
 */
export function offer(/** @type {any} */ result) {
  if (!result || !Array.isArray(result.branches)) return { target: null, action: 'none' };
  const current = versionCore(result.current_version);
  /** @type {any} */
  let target = null;
  if (current !== null) {
    for (const b of result.branches) {
      const v = versionCore(b.latest_version);
      if (v === null || compareVersions(v, current) <= 0) continue;
      if (target === null || compareVersions(v, versionCore(target.latest_version) ?? '') > 0) target = b;
    }
  }
  const n = result.branches.length;
  return { target, action: n >= 2 ? 'choose' : n === 1 && target ? 'update' : 'none' };
}

const REASONS = /** @type {Record<string, string>} */ ({
  device_timeout: 'err.dfu.range', link_lost: 'err.dfu.range', transport: 'err.dfu.range', reconnect_failed: 'err.dfu.range',
  board_not_ready: 'err.dfu.rejected', device_error: 'err.dfu.rejected', wrong_data_parameter: 'err.dfu.rejected', protocol: 'err.dfu.rejected', unsupported_protocol_version: 'err.dfu.rejected',
  internal: 'err.dfu.internal',
  user_aborted: 'err.dfu.cancelled',
});

/** The message key of an update error's reason. */
export const reasonKey = (/** @type {string | null | undefined} */ reason) => (reason && REASONS[reason]) || 'err.dfu.unknown';

/** The time left text key and its parameters, or null while no estimate is shown. */
export function timeLeft(/** @type {number} */ elapsedSeconds, /** @type {number} */ percent) {
  if (!(percent >= 8)) return null;
  const remaining = (elapsedSeconds * (100 - percent)) / percent;
  if (remaining < 60) return { key: 'device.timeLeftSoon', params: {} };
  return { key: 'device.timeLeft', params: { min: Math.ceil(remaining / 60) } };
}

/** The preset message of a failure report. */
export function failureReport(/** @type {{ headset?: string, installed?: string, target?: string, reason?: string | null, detail?: string | null, startError?: string | null }} */ f) {
  const v = (/** @type {string | null | undefined} */ x) => (x ? x : '—');
  let failure = f.reason || f.startError || '';
  if (f.reason && f.detail) failure += ` (${f.detail})`;
  return ['', '---', 'Device info:', `Headset: ${v(f.headset)}`, `Firmware: ${v(f.installed)}`, `Update to: ${v(f.target)}`, `Failure: ${v(failure)}`].join('\n');
}

/** The stage of an update from a file before its first bytes reach the headset. */
export const FILE_STAGE = 'preparing';

const INITIAL = () => ({
  state: /** @type {'idle' | 'running' | 'awaiting-confirm' | 'completed' | 'error'} */ ('idle'),
  percent: 0,
  stage: 'download',
  confirmation: /** @type {string | null} */ (null),
  error: /** @type {{ reason: string, detail: string | null } | null} */ (null),
  startError: /** @type {string | null} */ (null),
  cancelling: false,
  target: '',
  resetAfterReconnect: false,
});

/**
 * The update store.
 * @param {{ call?: any, listen?: any, toast?: any, refreshSnapshot?: () => void, waitForScan?: () => Promise<void>, mirror?: (u: any) => void }} [deps]
 */
export function createUpdate(deps = {}) {
  const call = deps.call ?? shellCall;
  const listen = deps.listen ?? shellListen;
  const toast = deps.toast ?? defaultToast;
  const store = writable(INITIAL());
  const patch = (/** @type {Partial<ReturnType<typeof INITIAL>>} */ p) => store.update((u) => ({ ...u, ...p }));
  if (deps.mirror) store.subscribe(deps.mirror);

  const handlers = {
    progress(/** @type {any} */ p) {
      const n = Number(p?.percent ?? 0);
      store.update((u) => ({ ...u, percent: u.resetAfterReconnect ? n : Math.max(u.percent, n), resetAfterReconnect: false, stage: 'transferring', state: 'running' }));
    },
    phase(/** @type {any} */ p) {
      const stage = String(p?.stage ?? '');
      store.update((u) => ({ ...u, resetAfterReconnect: stage === 'reconnecting' ? true : u.resetAfterReconnect, stage, state: 'running' }));
    },
    confirm(/** @type {any} */ p) {
      patch({ confirmation: String(p?.kind ?? ''), state: 'awaiting-confirm' });
    },
    state() {
      patch({ state: 'completed' });
      deps.refreshSnapshot?.();
    },
    error(/** @type {any} */ p) {
      patch({ error: { reason: String(p?.reason ?? ''), detail: typeof p?.detail === 'string' && p.detail.trim() !== '' ? p.detail.trim() : null }, startError: null, cancelling: false, state: 'error' });
    },
  };

  async function subscribe() {
    const stops = await Promise.all(
      /** @type {(keyof typeof handlers)[]} */ (['progress', 'phase', 'confirm', 'state', 'error']).map((name) => listen(`upgrade://${name}`, handlers[name])),
    );
    return () => stops.forEach((s) => s());
  }

  // Where the start of this page's update is: 'waiting' for a discovery scan (nothing
  // sent to the program yet), 'sent' (start_upgrade not answered yet), 'started'.
  let starting = /** @type {'waiting' | 'sent' | 'started' | null} */ (null);
  let cancelledBeforeStart = false;
  const ended = () => !['running', 'awaiting-confirm'].includes(get(store).state);

  async function start(/** @type {string} */ branchId, target = '') {
    // A file from the computer has nothing to download: it is prepared for the headset,
    // and the transfer (with its percent and time left) begins with the first bytes sent.
    patch({ error: null, startError: null, percent: 0, stage: branchId === 'file' ? FILE_STAGE : 'download', state: 'running', target, confirmation: null, resetAfterReconnect: false, cancelling: false });
    starting = 'waiting';
    cancelledBeforeStart = false;
    await (deps.waitForScan?.() ?? Promise.resolve());
    if (cancelledBeforeStart) {
      // Cancelled while the scan ran: the program never heard of this update.
      starting = null;
      patch({ error: { reason: 'user_aborted', detail: null }, cancelling: false, state: 'error' });
      return;
    }
    starting = 'sent';
    try {
      await call('start_upgrade', { branch_id: branchId });
    } catch (e) {
      starting = null;
      patch({ startError: errorString(normalizeError(e)), state: 'error' });
      return;
    }
    starting = 'started';
    store.update((u) => (u.stage === 'download' ? { ...u, stage: 'transferring' } : u));
  }

  async function abort() {
    patch({ cancelling: true });
    if (starting === 'waiting') {
      cancelledBeforeStart = true;
      return;
    }
    try {
      await call('abort');
    } catch (e) {
      // A refused abort is no cancellation: the update may still run or may have
      // committed. Say so and follow the update's own events.
      const err = normalizeError(e);
      patch({ cancelling: false });
      toast.error(err);
      if (err.code !== 'no_upgrade_running') return;
      let running = true;
      try {
        running = (await call('upgrade_active')) !== false;
      } catch {
        /* the events decide */
      }
      // Every event of an update that has ended came before this answer. An update the
      // program no longer runs, whose start it had accepted, and of which no outcome
      // came (a preparation given up when the headset went away) ends here with an
      // outcome the page does not know, rather than leaving the step without a way out.
      if (!running && starting === 'started' && !ended()) patch({ error: { reason: 'unknown', detail: null }, state: 'error' });
    }
  }

  async function answer(/** @type {string} */ kind, /** @type {boolean} */ proceed) {
    patch({ confirmation: null });
    if (!proceed) return abort();
    try {
      await call('confirm', { kind, proceed: true });
    } catch (e) {
      patch({ startError: errorString(normalizeError(e)), state: 'error' });
    }
  }

  return {
    subscribe: store.subscribe,
    handlers,
    listen: subscribe,
    start,
    abort,
    answer,
    reset: () => {
      starting = null;
      cancelledBeforeStart = false;
      store.set(INITIAL());
    },
    active: () => ['running', 'awaiting-confirm'].includes(get(store).state),
  };
}

/** The firmware check store. */
export function createCheck(call = shellCall) {
  const store = writable({ result: /** @type {any} */ (null), checking: false, error: /** @type {string | null} */ (null) });
  return {
    subscribe: store.subscribe,
    async check() {
      store.update((c) => ({ ...c, checking: true, error: null }));
      try {
        const result = await call('check_firmware');
        store.update((c) => ({ ...c, result, checking: false }));
      } catch (e) {
        store.update((c) => ({ ...c, error: errorString(normalizeError(e)), checking: false }));
      }
    },
    clear: () => store.update((c) => ({ ...c, result: null, error: null })),
  };
}

export const mirrorToFrame = (/** @type {any} */ u) =>
  headsetUpdate.set({ state: u.state, reason: u.error?.reason ?? null, cancelling: u.cancelling });


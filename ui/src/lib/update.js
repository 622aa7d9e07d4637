// The program's own updates: the check (silent at start, or asked for by the user),
// the install with its progress, and the prompt.
import { get, writable } from 'svelte/store';
import { call, inShell, listen, relaunch, updaterCheck, updaterDownloadAndInstall, appVersion } from './shell.js';
import { errorString } from './errors.js';

/** @typedef {'idle' | 'checking' | 'available' | 'uptodate' | 'downloading' | 'error'} Phase */

// What the updater's check fails with when the feed answered without a release document.
const NO_RELEASE = 'Could not fetch a valid release JSON';

export function createUpdater(deps = { call, inShell, listen, relaunch, updaterCheck, updaterDownloadAndInstall, appVersion }) {
  const state = writable({
    phase: /** @type {Phase} */ ('idle'),
    version: /** @type {string | null} */ (null),
    percent: 0,
    error: /** @type {string | null} */ (null),
    appVersion: '',
    promptOpen: false,
    channel: 'stable',
    testBuild: false,
  });
  /** @type {{ staged: boolean, version: string } | null} */
  let pending = null;
  const set = (/** @type {Partial<ReturnType<typeof get<typeof state>>>} */ patch) => state.update((s) => ({ ...s, ...patch }));

  async function check(silent = false) {
    if (!deps.inShell()) {
      if (!silent) set({ phase: 'idle' });
      return;
    }
    set(silent ? { error: null } : { error: null, phase: 'checking' });
    let channel = 'stable';
    try {
      channel = (await deps.call('update_channel')) === 'staging' ? 'staging' : 'stable';
    } catch {
      channel = 'stable';
    }
    set({ channel });
    try {
      if (channel === 'staging') {
        const version = await deps.call('staging_update_check');
        if (typeof version === 'string' && version !== '') {
          pending = { staged: true, version };
          set({ phase: 'available', version });
        } else {
          pending = null;
          if (!silent) set({ phase: 'uptodate' });
        }
      } else {
        const update = await deps.updaterCheck();
        if (update && typeof update === 'object') {
          pending = { staged: false, version: String(/** @type {any} */ (update).version ?? '') };
          set({ phase: 'available', version: pending.version });
        } else {
          pending = null;
          if (!silent) set({ phase: 'uptodate' });
        }
      }
    } catch (e) {
      pending = null;
      if (silent) return;
      const text = errorText(e);
      // A feed that answered without a release document has none published: up to date.
      // A feed not reached at all, or whose server answered with an error, fails with a
      // text of its own, shown as the failure.
      if (text.includes(NO_RELEASE)) set({ phase: 'uptodate' });
      else set({ error: text, phase: 'error' });
    }
  }

  async function install() {
    if (!pending) return;
    set({ error: null, percent: 0 });
    let busy = true;
    try {
      busy = (await deps.call('upgrade_active')) !== false;
    } catch {
      busy = true;
    }
    if (busy) {
      set({ error: 'dfu_in_progress', phase: 'error' });
      return;
    }
    set({ phase: 'downloading' });
    try {
      if (pending.staged) {
        await withProgress('app-update://progress', (/** @type {any} */ p) => {
          if (p && typeof p.percent === 'number') set({ percent: p.percent });
        }, () => deps.call('staging_update_install'));
      } else {
        // The shell's updater reports its download as "updater://download" events.
        let counted = { total: 0, received: 0, percent: 0 };
        await withProgress('updater://download', (/** @type {any} */ ev) => {
          counted = progressStep(counted, ev);
          set({ percent: counted.percent });
        }, () => deps.updaterDownloadAndInstall());
      }
      set({ percent: 100 });
      await deps.relaunch();
    } catch (e) {
      set({ error: errorText(e), phase: 'error' });
    }
  }

  /** Runs `work` while listening to a progress event (a failed subscription shows no progress). */
  async function withProgress(/** @type {string} */ event, /** @type {(p: any) => void} */ handler, /** @type {() => Promise<any>} */ work) {
    /** @type {(() => void) | null} */
    let stop = null;
    try {
      stop = await deps.listen(event, handler);
    } catch {
      stop = null;
    }
    try {
      return await work();
    } finally {
      stop?.();
    }
  }

  async function loadVersion() {
    try {
      const v = await deps.appVersion();
      set({ appVersion: typeof v === 'string' ? v : '' });
    } catch {
      /* the version stays unknown */
    }
  }

  return { subscribe: state.subscribe, check, install, loadVersion, set, hasPending: () => pending !== null };
}

/**
 * Download progress of the stable channel: the count after one "updater://download"
 * event ({event: "Started", contentLength}, {event: "Progress", chunkLength} or
 * {event: "Finished"}).
 */
export function progressStep(/** @type {{ total: number, received: number, percent: number }} */ s, /** @type {any} */ ev) {
  if (ev?.event === 'Started') return { ...s, total: Number(ev.contentLength ?? 0) || 0, received: 0 };
  if (ev?.event === 'Progress') {
    const received = s.received + (Number(ev.chunkLength ?? 0) || 0);
    return { ...s, received, percent: s.total > 0 ? Math.round((received * 100) / s.total) : s.percent };
  }
  if (ev?.event === 'Finished') return { ...s, percent: 100 };
  return s;
}

function errorText(/** @type {any} */ e) {
  if (e && typeof e === 'object' && typeof e.code === 'string') return errorString(e);
  return String(e);
}

/** The status line's key and parameters in the settings. */
export function statusText(/** @type {any} */ s) {
  switch (s.phase) {
    case 'checking': return { key: 'update.checking' };
    case 'available': return { key: 'update.available', params: { version: s.version ?? '' } };
    case 'downloading': return { key: 'update.downloading', params: { pct: s.percent } };
    case 'uptodate': return { key: 'update.upToDate' };
    case 'error': return { key: s.error === 'dfu_in_progress' ? 'update.blockedByUpgrade' : 'update.failed' };
    default:
      return { key: s.testBuild ? 'update.appVersionTest' : 'update.appVersion', params: { version: s.appVersion || '—' } };
  }
}

export const updater = createUpdater();

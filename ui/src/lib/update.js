// The program's own updates as the page drives them: a check on the channel in force
// (the staging commands, or the shell's updater on the stable feed), the install with
// its progress, and the restart into the new program.
import { invoke as shellInvoke, listen as shellListen } from './shell.js';

const NO_RELEASE = 'Could not fetch a valid release JSON from the remote';

/** @param {unknown} e */
function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e === 'object' && 'code' in e) {
    const { code, detail } = /** @type {{ code: string, detail?: string | null }} */ (e);
    return detail ? `${code}: ${detail}` : code;
  }
  return e instanceof Error ? e.message : String(e);
}

/**
 * @typedef {{ phase: 'idle' | 'checking' | 'available' | 'uptodate' | 'downloading' | 'error',
 *   version: string | null, percent: number, error: string, channel: 'stable' | 'staging' | null }} UpdateState
 */

/**
 * @param {{ invoke?: typeof shellInvoke, listen?: typeof shellListen, inShell?: () => boolean }} [deps]
 */
export function createUpdater(deps = {}) {
  const invoke = deps.invoke ?? shellInvoke;
  const listen = deps.listen ?? shellListen;
  const inShell = deps.inShell ?? (() => !!globalThis.__TAMRI__);

  /** @type {UpdateState} */
  let state = { phase: 'idle', version: null, percent: 0, error: '', channel: null };
  /** @type {{ version: string, staged: boolean } | null} */
  let pending = null;
  /** @type {Set<(s: UpdateState) => void>} */
  const subscribers = new Set();

  /** @param {Partial<UpdateState>} change */
  const set = (change) => {
    state = { ...state, ...change };
    for (const fn of [...subscribers]) fn(state);
  };

  /** @param {boolean} [silent] */
  async function check(silent = false) {
    if (!inShell()) {
      if (!silent) set({ phase: 'idle' });
      return;
    }
    set(silent ? { error: '' } : { error: '', phase: 'checking' });
    let channel = 'stable';
    try {
      channel = (await invoke('update_channel')) === 'staging' ? 'staging' : 'stable';
    } catch {
      channel = 'stable';
    }
    set({ channel: /** @type {'stable' | 'staging'} */ (channel) });
    try {
      if (channel === 'staging') {
        const version = await invoke('staging_update_check');
        if (typeof version === 'string') {
          pending = { version, staged: true };
          set({ phase: 'available', version });
        } else {
          pending = null;
          if (!silent) set({ phase: 'uptodate' });
        }
      } else {
        const update = /** @type {{ version: string } | null} */ (await invoke('plugin:updater|check'));
        if (update) {
          pending = { version: update.version, staged: false };
          set({ phase: 'available', version: update.version });
        } else {
          pending = null;
          if (!silent) set({ phase: 'uptodate' });
        }
      }
    } catch (e) {
      pending = null;
      const text = errorText(e);
      if (text.includes(NO_RELEASE)) {
        if (!silent) set({ phase: 'uptodate' });
      } else if (!silent) {
        set({ phase: 'error', error: text });
      }
    }
  }

  async function install() {
    if (!pending) return;
    set({ error: '', percent: 0 });
    let busy = true;
    try {
      busy = (await invoke('upgrade_active')) !== false;
    } catch {
      busy = true;
    }
    if (busy) {
      set({ phase: 'error', error: 'dfu_in_progress' });
      return;
    }
    set({ phase: 'downloading' });
    try {
      if (pending.staged) {
        const stop = listen('app-update://progress', (p) => {
          const percent = /** @type {{ percent?: number }} */ (p)?.percent;
          if (typeof percent === 'number') set({ percent });
        });
        try {
          await invoke('staging_update_install');
        } finally {
          stop();
        }
      } else {
        let total = 0;
        let received = 0;
        const stop = listen('updater://download', (p) => {
          const e = /** @type {{ event: string, contentLength?: number | null, chunkLength?: number }} */ (p);
          if (e.event === 'Started') total = e.contentLength ?? 0;
          else if (e.event === 'Progress') {
            received += e.chunkLength ?? 0;
            if (total > 0) set({ percent: Math.round((received * 100) / total) });
          } else if (e.event === 'Finished') set({ percent: 100 });
        });
        try {
          await invoke('plugin:updater|download_and_install');
        } finally {
          stop();
        }
      }
      set({ percent: 100 });
      await invoke('plugin:process|restart');
    } catch (e) {
      set({ phase: 'error', error: errorText(e) });
    }
  }

  return {
    check,
    install,
    get state() {
      return state;
    },
    /** @param {(s: UpdateState) => void} fn */
    subscribe(fn) {
      subscribers.add(fn);
      fn(state);
      return () => subscribers.delete(fn);
    },
  };
}

// The soundscapes as the page sees them: the catalogue, the player's state, running
// downloads with a play waiting for its download, pictures, the seen/announced marks
// and the bytes kept on this computer.
import { derived, get, writable } from 'svelte/store';
import { call as shellCall, listen as shellListen } from '../shell.js';
import { toast as pageToast } from '../toasts.js';
import { normalizeError } from '../errors.js';
import { headset } from '../nav.js';
import { controls } from '../headsetControls.js';

export const BUILT_IN = Object.freeze(['rain_and_thunder', 'pre_jazz_fest', 'kuolontahti_atmos', 'rethymno', 'one_drone_to_rule']);

/** The shipped picture of a built-in track, or null. */
export function builtInPicture(/** @type {string} */ id, thumb = false) {
  return BUILT_IN.includes(id) ? `/assets/soundscapes/${id}${thumb ? '-thumb' : ''}.webp` : null;
}

/** Minutes and seconds, two digits each, seconds rounded down. */
export function formatTime(/** @type {number} */ ms) {
  const total = Math.max(0, Math.floor((Number.isFinite(ms) ? ms : 0) / 1000));
  const m = Math.floor(total / 60);
  const s = total % 60;
  return `${String(m).padStart(2, '0')}:${String(s).padStart(2, '0')}`;
}

// The position slider counts milliseconds, a step its keys would move it by that no one
// hears: its arrow keys move it by whole seconds instead, from the second the time beside
// it shows to the next or the one before, so that each press changes what is shown and read.
const SECOND_KEYS = /** @type {Record<string, number>} */ ({ ArrowRight: 1, ArrowUp: 1, ArrowLeft: -1, ArrowDown: -1 });

/**
 * Where the key `key` moves the player's position from `ms`, within the track; null for a
 * key that keeps the slider's own move (PageUp and PageDown by a tenth, Home, End).
 */
export function keyedPosition(/** @type {string} */ key, /** @type {number} */ ms, /** @type {number} */ durationMs) {
  const seconds = SECOND_KEYS[key];
  if (seconds === undefined) return null;
  const to = (Math.floor(Math.max(0, ms) / 1000) + seconds) * 1000;
  return Math.min(Math.max(0, to), Math.max(0, durationMs));
}

/** @typedef {{ id: string, title: string, bytes: number, downloaded: boolean, artwork: boolean }} Track */
/** @typedef {{ id: string | null, playing: boolean, positionMs: number, durationMs: number }} PlayerState */
/** @typedef {{ seen: string[], announced: string[] }} Marks */

const INITIAL_STATE = /** @type {PlayerState} */ ({ id: null, playing: false, positionMs: 0, durationMs: 0 });

const sameList = (/** @type {Track[]} */ a, /** @type {Track[]} */ b) => JSON.stringify(a) === JSON.stringify(b);

/**
 * @param {{
 *   call?: (name: string, args?: Record<string, unknown>) => Promise<any>,
 *   listen?: (event: string, handler: (payload: any) => void) => Promise<() => void>,
 *   online?: () => boolean,
 *   toast?: { error: (e: import('../errors.js').PageError, key?: string) => unknown },
 *   leaveIfJoined?: () => Promise<unknown>,
 *   sessionEnded?: (handler: () => void) => void,
 * }} [deps]
 */
export function createSoundscapes(deps = {}) {
  const call = deps.call ?? shellCall;
  const listen = deps.listen ?? shellListen;
  const online = deps.online ?? (() => globalThis.navigator?.onLine !== false);
  const toast = deps.toast ?? pageToast;
  const leaveIfJoined = deps.leaveIfJoined ?? (async () => {});

  const store = writable({
    tracks: /** @type {Track[]} */ ([]),
    state: INITIAL_STATE,
    /** @type {Record<string, number>} */
    downloads: {},
    pending: /** @type {string | null} */ (null),
    /** @type {Record<string, string>} */
    art: {},
    marks: /** @type {Marks | null} */ (null),
    newOnVisit: /** @type {string[]} */ ([]),
    storage: /** @type {number | null} */ (null),
  });
  const patch = (/** @type {Partial<ReturnType<typeof get<typeof store>>>} */ p) => store.update((s) => ({ ...s, ...p }));

  let started = false;
  let artworkRunning = false;

  async function loadArtwork() {
    if (artworkRunning) return;
    artworkRunning = true;
    try {
      // One after the other; a track loaded meanwhile is picked up by the next round.
      for (;;) {
        const s = get(store);
        const next = s.tracks.find((tr) => tr.artwork && !BUILT_IN.includes(tr.id) && !(tr.id in s.art) && !tried.has(tr.id));
        if (!next) break;
        tried.add(next.id);
        try {
          const url = await call('soundscape_artwork', { id: next.id });
          if (typeof url === 'string' && url !== '') store.update((x) => ({ ...x, art: { ...x.art, [next.id]: url } }));
        } catch {
          /* no picture */
        }
      }
    } finally {
      artworkRunning = false;
    }
  }
  /** @type {Set<string>} */
  const tried = new Set();

  async function reload() {
    try {
      const list = await call('soundscape_list');
      if (Array.isArray(list) && !sameList(list, get(store).tracks)) patch({ tracks: list });
    } catch {
      return;
    }
    await loadArtwork();
  }

  function endDownload(/** @type {string} */ id) {
    store.update((s) => {
      const downloads = { ...s.downloads };
      delete downloads[id];
      return { ...s, downloads };
    });
  }

  async function startTrack(/** @type {string} */ id) {
    try {
      await leaveIfJoined();
    } catch {
      /* playing goes on */
    }
    try {
      await call('soundscape_play', { id });
    } catch (e) {
      toast.error(normalizeError(e));
    }
  }

  function onDownload(/** @type {any} */ ev) {
    if (!ev || typeof ev.id !== 'string') return;
    const id = ev.id;
    if (ev.error) {
      endDownload(id);
      if (get(store).pending === id) patch({ pending: null });
      toast.error({ code: String(ev.error), detail: null }, 'sound_download_failed');
    } else if (ev.done) {
      endDownload(id);
      store.update((s) => ({ ...s, tracks: s.tracks.map((tr) => (tr.id === id ? { ...tr, downloaded: true } : tr)) }));
      if (get(store).pending === id) {
        patch({ pending: null });
        void startTrack(id);
      }
    } else {
      const total = Number(ev.total) || 0;
      const fraction = total > 0 ? Math.min(1, Math.max(0, Number(ev.received) / total)) : 0;
      store.update((s) => ({ ...s, downloads: { ...s.downloads, [id]: fraction } }));
    }
  }

  async function start() {
    if (started) return;
    started = true;
    deps.sessionEnded?.(() => {
      if (get(store).state.playing) call('soundscape_pause').catch(() => {});
    });
    await Promise.all([
      listen('soundscape://state', (p) => p && patch({ state: p })).catch(() => {}),
      listen('soundscape://catalog', () => void reload()).catch(() => {}),
      listen('soundscape://download', onDownload).catch(() => {}),
    ]);
    await Promise.all([
      reload(),
      call('soundscape_state').then((st) => st && patch({ state: st }), () => {}),
      call('soundscape_marks').then((m) => m && Array.isArray(m.seen) && Array.isArray(m.announced) && patch({ marks: m }), () => {}),
    ]);
  }

  async function play(/** @type {number} */ index) {
    const s = get(store);
    const track = s.tracks[index];
    if (!track) return;
    if (track.downloaded) {
      patch({ pending: null });
      return startTrack(track.id);
    }
    patch({ pending: track.id });
    if (track.id in s.downloads) return;
    if (!online()) {
      patch({ pending: null });
      toast.error({ code: 'soundscape_download_failed', detail: null }, 'sound_download_failed');
      return;
    }
    store.update((x) => ({ ...x, downloads: { ...x.downloads, [track.id]: 0 } }));
    try {
      await call('soundscape_download', { id: track.id });
    } catch (e) {
      endDownload(track.id);
      if (get(store).pending === track.id) patch({ pending: null });
      toast.error(normalizeError(e), 'sound_download_failed');
    }
  }

  async function togglePlayPause() {
    const s = get(store);
    if (s.pending !== null) return;
    if (s.state.id === null) return play(0);
    if (s.state.playing) return call('soundscape_pause').then(() => {}, () => {});
    try {
      await leaveIfJoined();
    } catch {
      /* resuming goes on */
    }
    await call('soundscape_resume').then(() => {}, () => {});
  }

  function skip(/** @type {number} */ d) {
    const s = get(store);
    const n = s.tracks.length;
    if (n === 0) return;
    const currentId = s.pending ?? s.state.id;
    const i = Math.max(0, s.tracks.findIndex((tr) => tr.id === currentId));
    return play((((i + d) % n) + n) % n);
  }

  function seek(/** @type {number} */ ms) {
    store.update((s) => ({ ...s, state: { ...s.state, positionMs: ms } }));
    call('soundscape_seek', { position_ms: Math.round(ms) }).catch(() => {});
  }

  function mark(/** @type {'seen' | 'announced'} */ kind, /** @type {string[]} */ ids) {
    const m = get(store).marks;
    if (!m || ids.length === 0) return;
    patch({ marks: { ...m, [kind]: [...m[kind], ...ids.filter((id) => !m[kind].includes(id))] } });
    call('soundscape_mark', { kind, ids }).catch(() => {});
  }

  const unseen = derived(store, (s) => (s.marks ? s.tracks.filter((tr) => !s.marks?.seen.includes(tr.id)) : []));
  const unannounced = derived(store, (s) => (s.marks ? s.tracks.filter((tr) => !s.marks?.announced.includes(tr.id)) : []));
  const shown = derived(store, (s) => s.tracks.find((tr) => tr.id === s.pending) ?? s.tracks.find((tr) => tr.id === s.state.id) ?? s.tracks[0] ?? null);

  function markSeen() {
    const ids = get(unseen).map((tr) => tr.id);
    if (ids.length === 0) return;
    store.update((s) => ({ ...s, newOnVisit: [...s.newOnVisit, ...ids.filter((id) => !s.newOnVisit.includes(id))] }));
    mark('seen', ids);
  }

  async function loadStorage() {
    try {
      const bytes = await call('soundscape_storage');
      if (typeof bytes === 'number') patch({ storage: bytes });
    } catch {
      /* the old value stays */
    }
  }

  async function deleteDownloads() {
    try {
      await call('soundscape_delete_downloads');
    } catch (e) {
      toast.error(normalizeError(e));
    }
    await loadStorage();
    if (started) await reload();
  }

  return {
    subscribe: store.subscribe,
    start,
    reload,
    refresh: () => call('soundscape_refresh').catch(() => {}),
    play,
    togglePlayPause,
    skip,
    seek,
    markSeen,
    markAnnounced: (/** @type {string[]} */ ids) => mark('announced', ids),
    leaveTab: () => patch({ newOnVisit: [] }),
    loadStorage,
    deleteDownloads,
    unseen,
    unannounced,
    shown,
  };
}

/** Calls the handler whenever the headset session ends. */
function onSessionEnd(/** @type {() => void} */ handler) {
  let had = false;
  headset.subscribe((h) => {
    if (had && h === null) handler();
    had = h !== null;
  });
}

export const soundscapes = createSoundscapes({
  sessionEnded: onSessionEnd,
  // Playing on the computer and hearing a broadcast exclude each other: a joined
  // broadcast is left first.
  leaveIfJoined: () => controls.auracast.leaveIfJoined(),
});

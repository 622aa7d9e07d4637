// The shared top-100 board: the last fetched list, whether this build may add to it,
// and the player's own entries.
import { get, writable } from 'svelte/store';
import { call as shellCall } from '../shell.js';
import { normalizeError } from '../errors.js';
import { readStat, writeStat, isOwn } from './sweeper.js';
import { nicknameAllowed, tidyNickname } from './nickname.js';

/** @typedef {import('./sweeper.js').BoardEntry} BoardEntry */

export function createLeaderboard(/** @type {{ call?: (name: string, args?: Record<string, unknown>) => Promise<any> }} */ deps = {}) {
  const call = deps.call ?? shellCall;
  const store = writable({ board: /** @type {BoardEntry[] | null} */ (null), loading: false, failed: false, canSubmit: false, ownEntries: /** @type {string[]} */ (readStat('ownEntries', [])) });
  const patch = (/** @type {object} */ p) => store.update((s) => ({ ...s, ...p }));
  let asked = false;
  let generation = 0;

  async function askCanSubmit() {
    if (asked) return;
    asked = true;
    try {
      patch({ canSubmit: (await call('leaderboard_can_submit')) === true });
    } catch {
      /* stays false */
    }
  }

  async function refresh() {
    const mine = ++generation;
    patch({ loading: true });
    try {
      const board = await call('leaderboard_fetch');
      if (mine === generation) patch({ board: Array.isArray(board) ? board : [], failed: false });
    } catch {
      if (mine === generation) patch({ failed: true });
    }
    if (mine === generation) patch({ loading: false });
  }

  /**
   * Submits a name and time: {ok: true} when done, else the message key for the field
   * ("field") or a toast ("toast").
   * @returns {Promise<{ ok: true, missed: boolean } | { ok: false, field?: string, toast?: string }>}
   */
  async function submit(/** @type {string} */ rawName, /** @type {number} */ ms) {
    const name = tidyNickname(rawName);
    if (name === '') return { ok: false, field: 'mine_nickname_required' };
    if (!nicknameAllowed(name)) return { ok: false, field: 'mine_nickname_not_allowed' };
    writeStat('nickname', name);
    try {
      const answer = await call('leaderboard_submit', { name, ms });
      const missed = !answer || answer.rank === null || answer.rank === undefined;
      if (!missed) {
        const own = [...get(store).ownEntries, `${name}|${ms}`];
        writeStat('ownEntries', own);
        patch({ ownEntries: own });
      }
      void refresh();
      return { ok: true, missed };
    } catch (e) {
      const err = normalizeError(e);
      if (err.code === 'leaderboard_name_not_allowed') return { ok: false, field: 'mine_nickname_not_allowed' };
      return { ok: false, toast: 'mine_top100_save_error' };
    }
  }

  /** The player's best entry on the board with its place, or null. */
  function ownBest() {
    const s = get(store);
    const nick = readStat('nickname', '');
    const i = (s.board ?? []).findIndex((e) => isOwn(e, s.ownEntries, nick));
    return i < 0 || !s.board ? null : { entry: s.board[i], place: i + 1 };
  }

  return { subscribe: store.subscribe, askCanSubmit, refresh, submit, ownBest };
}

export const leaderboard = createLeaderboard();

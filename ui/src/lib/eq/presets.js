// The user's EQ presets as kept by the program's preset file, and which of them the
// headset now holds.
import { get, writable } from 'svelte/store';
import { call as shellCall } from '../shell.js';
import { toast as pageToast } from '../toasts.js';
import { normalizeError } from '../errors.js';
import { checkName, clampGain, gainRange, newPresetId, presetMatches, presetModel } from './eq.js';

/** @typedef {{ id: string, name: string, gains: number[], createdAt: number, model: string }} UserPreset */

/**
 * @param {{
 *   call?: (name: string, args?: Record<string, unknown>) => Promise<any>,
 *   toast?: { error: (e: import('../errors.js').PageError, key?: string) => unknown },
 *   control: { applyGains: (gains: number[]) => Promise<boolean>, setCustomEnabled: (on: boolean) => Promise<unknown>, customEnabled: () => boolean },
 *   now?: () => number,
 * }} deps
 */
export function createPresets(deps) {
  const call = deps.call ?? shellCall;
  const toast = deps.toast ?? pageToast;
  const now = deps.now ?? Date.now;
  const store = writable({ items: /** @type {UserPreset[]} */ ([]), loaded: false, activeId: /** @type {string | null} */ (null), edited: false });
  const patch = (/** @type {object} */ p) => store.update((s) => ({ ...s, ...p }));
  // Whether the list really came from the program: saving replaces the whole stored list,
  // so nothing is saved until it did.
  let fromProgram = false;
  /** @type {Promise<void> | null} */
  let loading = null;
  /** @type {{ model: string | null, gains: number[] }} */
  let device = { model: null, gains: [] };

  function fetchList() {
    if (!loading) {
      loading = (async () => {
        try {
          const list = await call('eq_presets_get');
          patch({ items: Array.isArray(list) ? list : [] });
          fromProgram = true;
        } catch {
          /* stays empty; tried again before a save */
        }
        patch({ loaded: true });
        loading = null;
      })();
    }
    return loading;
  }

  async function load() {
    if (get(store).loaded || loading) return loading ?? undefined;
    await fetchList();
    track();
  }

  /** Follows the headset's gains: the preset that matches them is active. */
  function track(/** @type {{ model: string | null, gains: number[] } | undefined} */ d = undefined) {
    if (d) device = d;
    const { model, gains } = device;
    if (!model || gains.length === 0) return;
    const s = get(store);
    const match = s.items.find((p) => presetMatches(p, model, gains));
    if (match) return patch({ activeId: match.id, edited: false });
    if (s.activeId === null) return;
    const active = s.items.find((p) => p.id === s.activeId);
    if (!active || presetModel(active) !== model) patch({ activeId: null, edited: false });
    else patch({ edited: true });
  }

  /** @type {Promise<unknown>} */
  let saving = Promise.resolve();

  /**
   * Saves the whole list made from the current one; on failure the old one comes back.
   * One save at a time, in the order asked: each list is made once the save before it
   * has been answered, from the list that answer left, so that a newer list is never
   * followed by an older one (a failed save's list taken back under a later one).
   */
  function save(/** @type {(items: UserPreset[]) => UserPreset[]} */ change) {
    const turn = saving.then(() => saveNow(change));
    saving = turn.catch(() => {});
    return turn;
  }

  async function saveNow(/** @type {(items: UserPreset[]) => UserPreset[]} */ change) {
    if (!fromProgram) await fetchList();
    if (!fromProgram) {
      toast.error({ code: 'eq_presets_unavailable', detail: null }, 'err.generic');
      return false;
    }
    const before = get(store).items;
    const next = change(before);
    patch({ items: next });
    try {
      await call('eq_presets_set', { presets: next });
      return true;
    } catch (e) {
      patch({ items: before });
      toast.error(normalizeError(e));
      return false;
    }
  }

  async function apply(/** @type {UserPreset} */ p) {
    patch({ activeId: p.id, edited: false });
    const r = gainRange(device.model);
    const ok = await deps.control.applyGains(p.gains.map((g) => clampGain(g, r)));
    if (ok && !deps.control.customEnabled()) await deps.control.setCustomEnabled(true);
  }

  async function add(/** @type {string} */ model, /** @type {string} */ name, /** @type {number[]} */ gains) {
    const checked = checkName(get(store).items, model, name);
    if (!checked.ok) return checked;
    const preset = { id: newPresetId(), name: checked.name, gains: [...gains], createdAt: now(), model };
    if (await save((items) => [...items, preset])) patch({ activeId: preset.id, edited: false });
    return checked;
  }

  async function update(/** @type {string} */ id, /** @type {number[]} */ gains) {
    if (await save((items) => items.map((p) => (p.id === id ? { ...p, gains: [...gains] } : p))) && get(store).activeId === id) patch({ edited: false });
  }

  async function rename(/** @type {string} */ id, /** @type {string} */ name) {
    const s = get(store);
    const target = s.items.find((p) => p.id === id);
    if (!target) return { ok: false, reason: 'empty' };
    const checked = checkName(s.items, presetModel(target), name, id);
    if (checked.ok) await save((items) => items.map((p) => (p.id === id ? { ...p, name: checked.name } : p)));
    return checked;
  }

  async function remove(/** @type {string} */ id) {
    if (await save((items) => items.filter((p) => p.id !== id)) && get(store).activeId === id) patch({ activeId: null, edited: false });
  }

  return {
    subscribe: store.subscribe,
    load,
    track,
    apply,
    add,
    update,
    rename,
    remove,
    checkName: (/** @type {string} */ model, /** @type {string} */ name, /** @type {string | null} */ except = null) => checkName(get(store).items, model, name, except),
    forModel: (/** @type {string} */ model) => get(store).items.filter((p) => presetModel(p) === model).sort((a, b) => a.createdAt - b.createdAt),
    sessionEnded: () => {
      device = { model: null, gains: [] };
      patch({ activeId: null, edited: false });
    },
  };
}

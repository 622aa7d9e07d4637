// Short notices at the edge of the page: info, success and error, de-duplicated while shown.
import { writable } from 'svelte/store';

/** @typedef {{ id: number, kind: 'info' | 'success' | 'error', key: string, params?: Record<string, unknown>, error?: import('./errors.js').PageError }} Toast */

export const TOAST_MS = 5000;

/** A toast list with its own timers (the timer functions can be replaced in tests). */
export function createToasts(timers = { setTimeout: globalThis.setTimeout.bind(globalThis), clearTimeout: globalThis.clearTimeout.bind(globalThis) }) {
  const list = writable(/** @type {Toast[]} */ ([]));
  /** @type {Toast[]} */
  let items = [];
  let nextId = 1;
  /** @type {Map<number, any>} */
  const running = new Map();

  const publish = () => list.set(items);

  function dismiss(/** @type {number} */ id) {
    const timer = running.get(id);
    if (timer !== undefined) timers.clearTimeout(timer);
    running.delete(id);
    const before = items.length;
    items = items.filter((x) => x.id !== id);
    if (items.length !== before) publish();
  }

  function arm(/** @type {number} */ id, /** @type {number} */ duration) {
    const old = running.get(id);
    if (old !== undefined) timers.clearTimeout(old);
    running.delete(id);
    if (duration > 0) running.set(id, timers.setTimeout(() => dismiss(id), duration));
  }

  /** @param {Omit<Toast, 'id'>} toast @param {number} [duration] */
  function push(toast, duration = TOAST_MS) {
    const same = items.find((x) => x.kind === toast.kind && x.key === toast.key && x.error?.code === toast.error?.code);
    if (same) {
      arm(same.id, duration);
      return same.id;
    }
    const id = nextId++;
    items = [...items, { ...toast, id }];
    publish();
    arm(id, duration);
    return id;
  }

  return {
    subscribe: list.subscribe,
    push,
    info: (/** @type {string} */ key, /** @type {Record<string, unknown>} [params] */ params) => push({ kind: 'info', key, params }),
    success: (/** @type {string} */ key, /** @type {Record<string, unknown>} [params] */ params) => push({ kind: 'success', key, params }),
    error: (/** @type {import('./errors.js').PageError} */ error, key = `err.${error.code}`) => push({ kind: 'error', key, error }),
    dismiss,
    clear() {
      for (const timer of running.values()) timers.clearTimeout(timer);
      running.clear();
      items = [];
      publish();
    },
  };
}

export const toast = createToasts();

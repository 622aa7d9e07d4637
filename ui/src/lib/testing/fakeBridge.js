// A stand-in for the program in tests: commands answer from handlers or deferred
// promises the test settles, events are emitted by hand.

export function fakeBridge() {
  /** @type {{ name: string, args: any, resolve: (v: any) => void, reject: (e: any) => void }[]} */
  const calls = [];
  /** @type {Map<string, Set<(p: any) => void>>} */
  const listeners = new Map();
  /** @type {Record<string, (args: any) => any>} */
  const handlers = {};

  const call = (/** @type {string} */ name, /** @type {any} */ args) =>
    new Promise((resolve, reject) => {
      calls.push({ name, args, resolve, reject });
      const h = handlers[name];
      if (h) {
        try {
          Promise.resolve(h(args)).then(resolve, reject);
        } catch (e) {
          reject(e);
        }
      }
    });

  const listen = async (/** @type {string} */ event, /** @type {(p: any) => void} */ fn) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event)?.add(fn);
    return () => listeners.get(event)?.delete(fn);
  };

  return {
    call,
    listen,
    calls,
    handlers,
    emit: (/** @type {string} */ event, /** @type {any} */ payload) => listeners.get(event)?.forEach((fn) => fn(payload)),
    named: (/** @type {string} */ name) => calls.filter((c) => c.name === name),
    last: (/** @type {string} */ name) => calls.filter((c) => c.name === name).at(-1),
  };
}

export const tick = () => new Promise((r) => setTimeout(r, 0));

// The page's access to the program: commands by name and named events, over the
// bridge object that the program's shell places in the page.

/** @returns {{ invoke: (name: string, args?: unknown) => Promise<unknown>, listen: (event: string, handler: (e: { event: string, payload: unknown }) => void) => () => void }} */
function bridge() {
  const b = globalThis.__TAMRI__;
  if (!b) throw new Error('the program bridge is not available');
  return b;
}

/**
 * Calls a command; resolves with its result, rejects with its failure value (a
 * CommandError object, or a text for a call that did not reach its command).
 * @param {string} name
 * @param {Record<string, unknown> | Uint8Array | ArrayBuffer} [args]
 */
export function invoke(name, args = {}) {
  try {
    return bridge().invoke(name, args);
  } catch (e) {
    return Promise.reject(String(e instanceof Error ? e.message : e));
  }
}

/**
 * Listens to a named event; returns the function that stops listening.
 * @param {string} event
 * @param {(payload: unknown) => void} handler
 */
export function listen(event, handler) {
  return bridge().listen(event, (e) => handler(e.payload));
}

export const appName = () => invoke('plugin:app|name');
export const appVersion = () => invoke('plugin:app|version');

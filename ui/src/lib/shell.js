// The page's one way to the program: commands by name (JSON arguments or a raw byte
// body), named events, and the shell's plug-in calls. Outside the program's window
// every call fails with "internal".
import { normalizeError } from './errors.js';

/** @returns {any} */
function bridgeOrNull() {
  return globalThis.__TAMRI__ ?? null;
}

/** True inside the program's window. */
export function inShell() {
  return bridgeOrNull() !== null;
}

/**
 * A time span in milliseconds that the program set for the page (a test-seam build
 * shortens the page's time-outs this way), or null: the page then keeps its own.
 * @param {string} name
 * @returns {number | null}
 */
export function optionMs(name) {
  const v = bridgeOrNull()?.testOptions?.[name];
  return typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : null;
}

const NO_BACKEND = 'internal: no backend available (the page runs outside the program)';

/**
 * The bridge call as it is: resolves with the result, rejects with the failure value
 * unchanged (a CommandError object, or a text for a call that did not reach its command).
 * @param {string} name
 * @param {Record<string, unknown> | Uint8Array | ArrayBuffer} [args]
 */
export function invoke(name, args = {}) {
  const b = bridgeOrNull();
  if (!b) return Promise.reject(NO_BACKEND);
  try {
    return b.invoke(name, args);
  } catch (e) {
    return Promise.reject(String(e instanceof Error ? e.message : e));
  }
}

/**
 * A command call whose failure is always the normalised {code, detail}.
 * @param {string} name
 * @param {Record<string, unknown>} [args]
 */
export async function call(name, args) {
  try {
    return await invoke(name, args ?? {});
  } catch (e) {
    throw normalizeError(e);
  }
}

/** A command whose body is raw bytes. */
export async function callBytes(/** @type {string} */ name, /** @type {Uint8Array | ArrayBuffer} */ bytes) {
  try {
    return await invoke(name, bytes);
  } catch (e) {
    throw normalizeError(e);
  }
}

/**
 * Listens to a named event; resolves to the function that stops listening.
 * @param {string} event
 * @param {(payload: any) => void} handler
 * @returns {Promise<() => void>}
 */
export async function listen(event, handler) {
  const b = bridgeOrNull();
  if (!b) throw normalizeError(NO_BACKEND);
  try {
    const stop = b.listen(event, (/** @type {{ payload: unknown }} */ e) => handler(e.payload));
    return typeof stop === 'function' ? stop : () => {};
  } catch (e) {
    throw normalizeError(e);
  }
}

// Plug-in calls of the shell.
export const appName = () => call('plugin:app|name');
export const appVersion = () => call('plugin:app|version');
/** @returns {Promise<{ version: string } | null>} */
export const updaterCheck = () => call('plugin:updater|check');
export const updaterDownloadAndInstall = () => call('plugin:updater|download_and_install');
export const relaunch = () => call('plugin:process|restart');
export const openUrl = (/** @type {string} */ url) => call('plugin:opener|open_url', { url });

/** Opens an address through the system's handler; where the shell refuses, in a new window. */
export async function openLink(/** @type {string} */ url) {
  try {
    await openUrl(url);
  } catch {
    globalThis.open?.(url, '_blank', 'noopener');
  }
}

// The steps that lead to a headset firmware update: battery check, firmware check,
// branch choice or a local file, preparation and install.
import { get, writable } from 'svelte/store';
import { call as shellCall, callBytes as shellCallBytes } from './shell.js';
import { normalizeError } from './errors.js';
import { toast as defaultToast } from './toasts.js';
import { firmwareText } from './session.js';

export const MIN_BATTERY = 25;
/** The largest upgrade file the program takes, in bytes (16 MiB). */
export const MAX_UPGRADE_FILE = 16 * 1024 * 1024;

/**
 * The route rules of a headset behind the dongle read the dongle's control target:
 * `dongleForbids` tells whether it forbids headset updates, `dongleRoute` its route
 * ("le" or "classic", or null). The program reads that target a moment after the headset
 * has connected: until `dongleTargetKnown` says it has, the flow waits for it through
 * `waitForDongleTarget` (which gives up after a while) rather than decide without it.
 * @param {{ session: any, check: any, update: any, call?: any, callBytes?: any, toast?: any, goUpdating?: () => void, dongleForbids?: () => boolean, dongleRoute?: () => string | null, dongleTargetKnown?: () => boolean, waitForDongleTarget?: () => Promise<unknown> }} deps
 */
export function createFlow(deps) {
  const call = deps.call ?? shellCall;
  const callBytes = deps.callBytes ?? shellCallBytes;
  const toast = deps.toast ?? defaultToast;
  const s = deps.session;
  const EMPTY = () => ({
    active: false, checking: false, picker: /** @type {any[] | null} */ (null), prep: /** @type {any} */ (null),
    fileConfirm: /** @type {any} */ (null), prepFile: /** @type {any} */ (null),
    /** The route advice shown: "required" or "recommended", or null. */
    leRoute: /** @type {'required' | 'recommended' | null} */ (null),
  });
  const store = writable(EMPTY());
  const patch = (/** @type {any} */ p) => store.update((f) => ({ ...f, ...p }));
  /** @type {any} */
  let rememberedFile = null;

  const ready = () => get(s.status)?.state === 'ready';
  const behindDongle = () => String(get(s.snapshot)?.deviceId ?? '').startsWith('dongle:');
  const forbidden = () => behindDongle() && !!deps.dongleForbids?.();
  const overLe = () => (deps.dongleRoute?.() ?? null) === 'le';
  const current = () => firmwareText(get(s.snapshot)?.state);

  function batteryOk() {
    const pct = get(s.snapshot)?.state?.battery?.percent;
    if (typeof pct === 'number' && pct < MIN_BATTERY) {
      toast.info('toast_battery_too_low');
      return false;
    }
    return true;
  }

  /** @type {object | null} the wait for the dongle's control target that holds the flow */
  let awaitedTarget = null;

  function abandon() {
    awaitedTarget = null;
    store.set(EMPTY());
  }

  /** Behind the dongle, whether its control target is still to come. */
  const targetPending = () => behindDongle() && !!deps.dongleTargetKnown && !deps.dongleTargetKnown();
  /**
   * Waits (holding the flow) until the dongle's control target is known or the wait
   * gives up; false when the flow was abandoned meanwhile or the session is no longer
   * ready.
   */
  async function dongleTargetRead() {
    const wait = {};
    awaitedTarget = wait;
    patch({ active: true, checking: true });
    await deps.waitForDongleTarget?.();
    if (awaitedTarget !== wait) return false;
    awaitedTarget = null;
    patch({ active: false, checking: false });
    return ready();
  }

  async function start(skipRouteAdvice = false) {
    if (get(store).active || !ready()) return;
    rememberedFile = null;
    patch({ leRoute: null });
    if (targetPending() && !(await dongleTargetRead())) return;
    if (forbidden()) {
      if (overLe()) patch({ leRoute: 'required' });
      else toast.info('device.updateNotOverRoute');
      return;
    }
    if (behindDongle() && overLe() && !skipRouteAdvice) {
      patch({ leRoute: 'recommended' });
      return;
    }
    if (!batteryOk()) return;
    patch({ active: true, checking: true });
    deps.check.clear();
    await deps.check.check();
    patch({ checking: false });
    const c = get(deps.check);
    if (c.error !== null || !c.result) {
      toast.error(normalizeError(c.error ?? 'internal'));
      return abandon();
    }
    const branches = Array.isArray(c.result.branches) ? c.result.branches : [];
    const installed = current();
    const newer = branches.filter((/** @type {any} */ b) => b.latest_version !== installed);
    if (newer.length === 0) {
      toast.info('status_firmware_up_to_date');
      return abandon();
    }
    if (branches.length === 1) patch({ prep: branches[0] });
    else patch({ picker: branches });
  }

  async function startFile(/** @type {{ name: string, size: number, arrayBuffer: () => Promise<ArrayBuffer> }} */ file) {
    if (get(store).active || !ready()) return;
    patch({ leRoute: null });
    if (targetPending() && !(await dongleTargetRead())) return;
    if (forbidden()) {
      toast.info('device.updateNotOverRoute');
      return;
    }
    if (!batteryOk()) return;
    // A file over the limit gets the program's own answer without being read or sent:
    // the program would only refuse it, and from 24 MiB on the call that carries it
    // would not even reach the command.
    if (file.size > MAX_UPGRADE_FILE) {
      toast.error({ code: 'firmware_file_invalid', detail: `file is ${file.size} bytes, more than any firmware image` });
      return;
    }
    patch({ active: true });
    try {
      const bytes = new Uint8Array(await file.arrayBuffer());
      const staged = await callBytes('stage_firmware_file', bytes);
      patch({ fileConfirm: { name: file.name, size: staged.size, sha256: staged.sha256, variant: staged.variant } });
    } catch (e) {
      toast.error(normalizeError(e));
      abandon();
    }
  }

  function confirmFile() {
    const f = get(store).fileConfirm;
    if (f) patch({ fileConfirm: null, prepFile: f });
  }

  function choose(/** @type {any} */ branch) {
    patch({ picker: null, prep: branch });
  }

  function install() {
    const f = get(store);
    if (!f.prep && !f.prepFile) return;
    rememberedFile = f.prepFile ?? null;
    const target = f.prep ? String(f.prep.latest_version ?? '') : '';
    const id = f.prep ? f.prep.id : 'file';
    abandon();
    deps.goUpdating?.();
    deps.update.start(id, target);
  }

  function retry() {
    if (rememberedFile && !get(store).active && ready()) {
      patch({ active: true, prepFile: rememberedFile });
      return;
    }
    return start();
  }

  /** Closes the route advice. */
  const closeAdvice = () => patch({ leRoute: null });
  /** The advice's "update over LE Audio": the flow goes on without advising again. */
  function updateOverLe() {
    closeAdvice();
    return start(true);
  }

  return { subscribe: store.subscribe, start, startFile, confirmFile, choose, install, retry, abandon, current, closeAdvice, updateOverLe };
}

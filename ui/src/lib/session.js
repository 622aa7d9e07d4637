// The headset session as the page sees it: connect, switch, disconnect, and the
// session's status, snapshot and update events.
import { derived, get, writable } from 'svelte/store';
import { call as shellCall, listen as shellListen } from './shell.js';
import { normalizeError } from './errors.js';
import { writeStored, KEYS } from './storage.js';

const MODELS = [
  { name: 'QMX70.2', key: 'qmx702' },
  { name: 'QMX40', key: 'qmx40' },
];

/** The model key recognised from a Bluetooth or model name, or null. */
export function modelKey(/** @type {string | null | undefined} */ name) {
  const n = String(name ?? '').trim().toLowerCase();
  for (const m of MODELS) {
    const wanted = m.name.toLowerCase();
    if (n === wanted || n.endsWith(` ${wanted}`)) return m.key;
  }
  return null;
}

/** The firmware text of a snapshot state. */
export function firmwareText(/** @type {any} */ state) {
  const info = state?.info;
  if (!info) return '';
  if (typeof info.firmwareVersion === 'string' && info.firmwareVersion !== '') return info.firmwareVersion;
  const raw = typeof info.appVersionRaw === 'string' ? info.appVersionRaw : '';
  const m = /\d+\.\d+\.\d+/.exec(raw);
  return m ? m[0] : raw;
}

/** The name a snapshot's headset goes by. */
export function displayName(/** @type {any} */ snapshot) {
  const name = snapshot?.state?.name;
  if (name) return name.prefix ? `${name.prefix} ${name.model}` : String(name.model ?? '');
  return snapshot?.btName ?? '';
}

const PARTS = new Set(['info', 'battery', 'anc', 'eq', 'multipoint', 'streaming', 'promptVolume', 'name', 'auracast']);

/**
 * One session store.
 * @param {{ call?: (name: string, args?: any) => Promise<any>, listen?: (event: string, fn: (p: any) => void) => Promise<() => void>, remember?: (id: string) => void }} [deps]
 */
export function createSession(deps = {}) {
  const call = deps.call ?? shellCall;
  const listen = deps.listen ?? shellListen;
  const remember = deps.remember ?? ((id) => writeStored(KEYS.lastHeadset, id));

  const status = writable(/** @type {any} */ (null));
  const snapshot = writable(/** @type {any} */ (null));
  const connecting = writable(false);
  const connectError = writable(/** @type {import('./errors.js').PageError | null} */ (null));
  const notice = writable(/** @type {any} */ (null));
  const switchingTo = writable(/** @type {{ id: string, name: string } | null} */ (null));

  let generation = 0;
  let expecting = false;
  /** @type {string | null} */
  let target = null;
  let lastName = '';
  /** @type {() => boolean} */
  let upgradeGuard = () => false;
  /** @type {Set<() => void>} */
  const unexpectedListeners = new Set();
  /** @type {Set<(expected: boolean) => void>} */
  const endedListeners = new Set();
  /** @type {Set<(u: any) => void>} */
  const updateListeners = new Set();

  const isActive = (/** @type {any} */ s) => s !== null && s.state !== 'lost' && s.state !== 'closed';
  const add = (/** @type {Set<any>} */ set, /** @type {any} */ fn) => {
    set.add(fn);
    return () => set.delete(fn);
  };

  snapshot.subscribe((s) => {
    if (s?.btName) lastName = s.btName;
  });

  function end(/** @type {boolean} */ expected, /** @type {string | null} */ reason, /** @type {any} */ s, noNotice = false) {
    status.set(s);
    snapshot.set(null);
    expecting = false;
    if (!expected && !noNotice && reason !== null) {
      notice.set({ reason: 'device_disconnected', detail: reason, deviceName: lastName });
      for (const fn of [...unexpectedListeners]) fn();
    }
    for (const fn of [...endedListeners]) fn(expected);
  }

  function onStatus(/** @type {any} */ s) {
    if (!s || typeof s.state !== 'string') return;
    const current = get(status);
    if (s.state === 'lost' || s.state === 'closed') {
      if (get(connecting) || !isActive(current)) return;
      const expected = expecting || (s.state === 'lost' && s.expected === true);
      const quiet = upgradeGuard() || current?.state === 'leased';
      end(expected, s.state === 'lost' ? String(s.reason ?? 'lost') : 'closed', s, quiet);
      return;
    }
    if (get(connecting)) return;
    if (isActive(current)) status.set(s);
  }

  function onSnapshot(/** @type {any} */ snap) {
    if (!snap || typeof snap !== 'object') return;
    if (get(connecting)) {
      if (snap.deviceId === target) snapshot.set(snap);
      return;
    }
    const held = get(snapshot);
    if (isActive(get(status)) && (held === null || held.deviceId === snap.deviceId)) snapshot.set(snap);
  }

  function onDeviceUpdate(/** @type {any} */ u) {
    const held = get(snapshot);
    if (!u || held === null || !isActive(get(status))) return;
    if (PARTS.has(u.type) && held.state && held.state[u.type] !== u.data) {
      snapshot.set({ ...held, state: { ...held.state, [u.type]: u.data } });
    }
    for (const fn of [...updateListeners]) fn(u);
  }

  // Each event is listened to once; a retry after a failure listens only to those
  // whose subscription failed.
  /** @type {Record<string, boolean>} */
  const listening = {};
  /** @type {Promise<void> | null} */
  let subscribing = null;
  const EVENTS = /** @type {[string, (p: any) => void][]} */ ([
    ['session://status', onStatus],
    ['device://snapshot', onSnapshot],
    ['device://update', onDeviceUpdate],
  ]);
  function subscribe() {
    if (subscribing) return subscribing;
    subscribing = Promise.all(EVENTS.filter(([ev]) => !listening[ev]).map(([ev, fn]) => {
      listening[ev] = true;
      return listen(ev, fn).catch(() => {
        listening[ev] = false;
      });
    })).then(() => {
      subscribing = null;
    });
    return subscribing;
  }

  /** Connects a headset; true when this connect's outcome stood. */
  async function connect(/** @type {string} */ id, /** @type {string} */ name) {
    const mine = ++generation;
    connecting.set(true);
    connectError.set(null);
    notice.set(null);
    expecting = false;
    target = id;
    status.set({ state: 'connecting' });
    snapshot.set(null);
    await subscribe();
    let result;
    /** @type {import('./errors.js').PageError | null} */
    let failure = null;
    try {
      result = await call('connect', { device_id: id, device_name: name });
    } catch (e) {
      failure = normalizeError(e);
    }
    if (mine !== generation) return false;
    connecting.set(false);
    target = null;
    if (failure) {
      connectError.set(failure);
      status.set(null);
      snapshot.set(null);
      return false;
    }
    const arrived = get(snapshot);
    if (!(arrived && arrived.deviceId === id)) snapshot.set(result ?? null);
    status.set({ state: 'ready' });
    remember(id);
    return true;
  }

  async function switchTo(/** @type {string} */ id, /** @type {string} */ name, /** @type {(e: any) => void} */ onError = () => {}) {
    if (get(switchingTo) || get(connecting) || upgradeGuard()) return false;
    if (get(status)?.state === 'leased') return false;
    if (get(snapshot)?.deviceId === id) return false;
    switchingTo.set({ id, name });
    try {
      const mine = generation + 1;
      const ok = await connect(id, name);
      const err = get(connectError);
      if (!ok && mine === generation && err) onError(err);
      return ok;
    } finally {
      switchingTo.set(null);
    }
  }

  async function disconnect({ expected = true } = {}) {
    generation++;
    connecting.set(false);
    target = null;
    expecting = expected;
    try {
      await call('disconnect');
    } catch {
      /* the session ends here either way */
    }
    if (isActive(get(status))) end(expected, 'closed', { state: 'closed' });
    expecting = false;
  }

  function expectDisconnect() {
    expecting = true;
    return () => {
      expecting = false;
    };
  }

  async function refreshSnapshot() {
    if (!isActive(get(status)) || get(connecting)) return;
    try {
      const s = await call('get_device_snapshot');
      if (isActive(get(status)) && !get(connecting)) snapshot.set(s);
    } catch {
      /* the next event brings it */
    }
  }

  const ready = derived(status, (s) => s?.state === 'ready');
  const active = derived(status, (s) => isActive(s));
  const deviceInfo = derived(snapshot, (s) =>
    s
      ? { id: s.deviceId, name: s.btName, model: modelKey(s.btName) ?? '', fw_version: firmwareText(s.state), battery_pct: s.state?.battery?.percent ?? 0 }
      : null,
  );

  return {
    status, snapshot, connecting, connectError, notice, switchingTo, ready, active, deviceInfo,
    listen: subscribe,
    connect, switchTo, disconnect, expectDisconnect, refreshSnapshot,
    setUpgradeGuard: (/** @type {() => boolean} */ fn) => {
      upgradeGuard = fn;
    },
    onUnexpectedDisconnect: (/** @type {() => void} */ fn) => add(unexpectedListeners, fn),
    onEnded: (/** @type {(expected: boolean) => void} */ fn) => add(endedListeners, fn),
    onUpdate: (/** @type {(u: any) => void} */ fn) => add(updateListeners, fn),
    clearNotice: () => notice.set(null),
  };
}

export const session = createSession();

// The page's exported store instances as the page uses them, built with their real
// dependencies: the program behind the shell's script interface is a fake that answers
// commands and sends events, and each test loads the page's modules afresh.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';

/** A stand-in for the program behind `window.__TAMRI__`. */
function fakeProgram() {
  /** @type {[string, any][]} */
  const calls = [];
  /** @type {Map<string, Set<(e: any) => void>>} */
  const listeners = new Map();
  /** @type {Record<string, (args: any) => any>} */
  const answers = {};
  /** @type {Record<string, number>} */
  const failListen = {};
  const bridge = {
    invoke(/** @type {string} */ name, /** @type {any} */ args) {
      calls.push([name, args]);
      const answer = answers[name];
      try {
        return Promise.resolve(answer ? answer(args) : null);
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen(/** @type {string} */ event, /** @type {(e: any) => void} */ fn) {
      if ((failListen[event] ?? 0) > 0) {
        failListen[event]--;
        throw new Error('listen failed');
      }
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)?.add(fn);
      return () => listeners.get(event)?.delete(fn);
    },
  };
  return {
    bridge,
    calls,
    answers,
    failListen,
    names: () => calls.map(([n]) => n),
    listenerCount: (/** @type {string} */ event) => listeners.get(event)?.size ?? 0,
    emit: (/** @type {string} */ event, /** @type {any} */ payload) => listeners.get(event)?.forEach((fn) => fn({ event, payload })),
  };
}

const settle = async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
};

const snapshot = (deviceId, state = {}) => ({
  deviceId, btName: 'Office QMX70.2', model: 'QMX70.2', firmwareGate: { blocked: false, minimum: '3.3.0' }, livePolling: false,
  state: { info: { firmwareVersion: '3.4.0', features: { features: [{ id: 31, version: 3 }] } }, battery: { percent: 80 }, ...state },
});

/** @type {ReturnType<typeof fakeProgram>} */
let program;

beforeEach(() => {
  vi.resetModules();
  program = fakeProgram();
  /** @type {any} */ (globalThis).__TAMRI__ = program.bridge;
});

afterEach(() => {
  delete (/** @type {any} */ (globalThis).__TAMRI__);
});

/** The session connected to a headset, through the page's own session store. */
async function connected(session, deviceId, state = {}) {
  program.answers.connect = () => snapshot(deviceId, state);
  expect(await session.connect(deviceId, 'Office QMX70.2')).toBe(true);
}

describe('the dongle store the page uses', () => {
  it('disconnects the headset behind the dongle before it starts a dongle update', async () => {
    const { session } = await import('./session.js');
    const { dongles } = await import('./dongle/dongle.js');
    program.answers.list_dongles = () => [{ deviceId: 'BA:98:76:54:32:10', control: true, live: null }];
    program.answers.dongle_check_firmware = () => ({ current: '3.7', latest: '3.8', decision: 'update' });
    await dongles.start();
    await connected(session, 'dongle:BA:98:76:54:32:10');
    await dongles.checkFirmware();
    await dongles.startUpgrade();
    const names = program.names();
    expect(names.slice(names.indexOf('dongle_check_firmware') + 1)).toEqual(['disconnect', 'dongle_start_upgrade']);
    expect(get(session.active)).toBe(false);
    expect(get(session.notice)).toBe(null);
  });

  it('leaves a headset reached over Bluetooth connected during a dongle update', async () => {
    const { session } = await import('./session.js');
    const { dongles } = await import('./dongle/dongle.js');
    program.answers.list_dongles = () => [{ deviceId: 'BA:98:76:54:32:10', control: true, live: null }];
    program.answers.dongle_check_firmware = () => ({ current: '3.7', latest: '3.8', decision: 'update' });
    await dongles.start();
    await connected(session, 'aabbccddeeff');
    await dongles.checkFirmware();
    await dongles.startUpgrade();
    expect(program.names()).not.toContain('disconnect');
    expect(get(session.active)).toBe(true);
  });

  it('leaves the headset behind a dongle that was pulled out to the program: it reconnects, then ends with the disconnected notice', async () => {
    const { session } = await import('./session.js');
    const { dongles } = await import('./dongle/dongle.js');
    const { disconnectNotice, step } = await import('./nav.js');
    const { linkSessionToFrame } = await import('./headsetLink.js');
    const stop = linkSessionToFrame(session);
    program.answers.list_dongles = () => [{ deviceId: 'BA:98:76:54:32:10', control: true, live: null }];
    await dongles.start();
    await connected(session, 'dongle:BA:98:76:54:32:10');
    step.set('app');
    const before = program.calls.length;
    // A failed HID listing reads as every dongle detached: that alone ends nothing.
    program.emit('dongle://detached', { deviceId: 'BA:98:76:54:32:10' });
    await settle();
    expect([get(session.active), get(session.notice), get(step)]).toEqual([true, null, 'app']);
    expect(program.names().slice(before)).toEqual([]);
    program.emit('session://status', { sessionId: 1, deviceId: 'dongle:BA:98:76:54:32:10', state: 'reconnecting' });
    expect(get(session.status)).toMatchObject({ state: 'reconnecting' });
    program.emit('session://status', { sessionId: 1, deviceId: 'dongle:BA:98:76:54:32:10', state: 'lost', reason: 'link_closed', expected: false });
    await settle();
    expect(get(session.active)).toBe(false);
    expect(get(session.notice)).toEqual({ reason: 'device_disconnected', detail: 'link_closed', deviceName: 'Office QMX70.2' });
    expect(get(disconnectNotice)).toEqual({ name: 'Office QMX70.2' });
    expect(get(step)).toBe('discovery');
    stop();
  });
});

describe('the headset update flow the page uses', () => {
  /** The flow with a headset behind the dongle whose control target is as given. */
  async function behindDongle(controlTarget) {
    const { session } = await import('./session.js');
    const { dongles } = await import('./dongle/dongle.js');
    const { flow } = await import('./headsetUpdate.js');
    const { toast } = await import('./toasts.js');
    program.answers.list_dongles = () => [{ deviceId: 'BA:98:76:54:32:10', control: true, live: null }];
    program.answers.check_firmware = () => ({ current_version: '3.4.0', branches: [{ id: 'stable', name: 'Stable', latest_version: '3.9.0' }] });
    await dongles.start();
    program.emit('dongle://live', { deviceId: 'BA:98:76:54:32:10', mode: 'hq', canSetMode: true, tunnel: true, controlTarget });
    await connected(session, 'dongle:BA:98:76:54:32:10');
    return { flow, toast };
  }

  it.each([
    ['forbidden over LE: the required advice', { route: 'le', available: true, upgrade: false }, 'required', null],
    ['forbidden over Classic: the toast', { route: 'classic', available: true, upgrade: false }, null, 'device.updateNotOverRoute'],
    ['allowed over LE: the recommended advice', { route: 'le', available: true, upgrade: true }, 'recommended', null],
  ])('%s', async (_, target, advice, toastKey) => {
    const { flow, toast } = await behindDongle(target);
    await flow.start();
    expect(get(flow).leRoute).toBe(advice);
    expect(get(toast).map((x) => x.key)).toEqual(toastKey ? [toastKey] : []);
    expect(program.names()).not.toContain('check_firmware');
  });

  it('waits for the dongle\'s route when the update starts before it is known, and then advises', async () => {
    const { flow } = await behindDongle(undefined);
    const started = flow.start();
    await settle();
    expect(get(flow)).toMatchObject({ active: true, checking: true, leRoute: null });
    program.emit('dongle://live', {
      deviceId: 'BA:98:76:54:32:10', mode: 'hq', canSetMode: true, tunnel: true,
      controlTarget: { route: 'le', available: true, upgrade: true },
    });
    await started;
    expect(get(flow)).toMatchObject({ active: false, checking: false, leRoute: 'recommended' });
    expect(program.names()).not.toContain('check_firmware');
  });

  it('goes on without the route when the dongle never gives it, and not after the session ended', async () => {
    const { TARGET_WAIT_MS } = await import('./dongle/dongle.js');
    const { flow } = await behindDongle(undefined);
    vi.useFakeTimers();
    try {
      const started = flow.start();
      await vi.advanceTimersByTimeAsync(TARGET_WAIT_MS);
      await started;
      expect(get(flow)).toMatchObject({ leRoute: null, prep: { id: 'stable' } });
      flow.abandon();
      const again = flow.start();
      flow.abandon();  // as the session's end does
      await vi.advanceTimersByTimeAsync(TARGET_WAIT_MS);
      await again;
      expect(get(flow).active).toBe(false);
      expect(program.names().filter((n) => n === 'check_firmware')).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it('goes on over LE when the user chooses so, and checks over Classic at once', async () => {
    const { flow } = await behindDongle({ route: 'le', available: true, upgrade: true });
    await flow.start();
    await flow.updateOverLe();
    expect(get(flow)).toMatchObject({ leRoute: null, prep: { id: 'stable' } });
    expect(program.names()).toContain('check_firmware');
  });

  it('refuses a local file behind a dongle that forbids it with the toast alone', async () => {
    const { flow, toast } = await behindDongle({ route: 'le', available: true, upgrade: false });
    await flow.startFile({ name: 'x.bin', size: 4, arrayBuffer: async () => new ArrayBuffer(4) });
    expect(get(flow).leRoute).toBe(null);
    expect(get(toast).map((x) => x.key)).toEqual(['device.updateNotOverRoute']);
    expect(program.names()).not.toContain('stage_firmware_file');
  });

  it('answers a file over the upgrade-file limit as the program would, without sending it', async () => {
    const { session } = await import('./session.js');
    const { flow } = await import('./headsetUpdate.js');
    const { toast } = await import('./toasts.js');
    await connected(session, 'aabbccddeeff');
    const arrayBuffer = vi.fn(async () => new ArrayBuffer(4));
    await flow.startFile({ name: 'big.bin', size: 25 * 1024 * 1024, arrayBuffer });
    expect(get(toast).map((x) => [x.key, x.error])).toEqual([
      ['err.firmware_file_invalid', { code: 'firmware_file_invalid', detail: 'file is 26214400 bytes, more than any firmware image' }],
    ]);
    expect(arrayBuffer).not.toHaveBeenCalled();
    expect(program.names()).not.toContain('stage_firmware_file');
    expect(get(flow).active).toBe(false);
  });
});

describe('the soundscape store the page uses', () => {
  const track = { id: 'rain_and_thunder', title: 'Rain', bytes: 1000, downloaded: true, artwork: false };

  it('leaves a joined broadcast before it plays or resumes', async () => {
    const { session } = await import('./session.js');
    const { soundscapes } = await import('./sound/soundscapes.js');
    program.answers.soundscape_list = () => [track];
    program.answers.soundscape_state = () => ({ id: null, playing: false, positionMs: 0, durationMs: 0 });
    program.answers.soundscape_marks = () => ({ seen: [], announced: [] });
    await connected(session, 'aabbccddeeff', { auracast: { supported: true, status: { state: 'streaming', broadcastId: 7, name: 'Hall' }, sources: [] } });
    await soundscapes.start();
    await soundscapes.play(0);
    const names = program.names();
    expect(names.slice(names.indexOf('soundscape_marks') + 1)).toEqual(['auracast_leave', 'soundscape_play']);

    program.emit('soundscape://state', { id: 'rain_and_thunder', playing: false, positionMs: 10, durationMs: 100 });
    await soundscapes.togglePlayPause();
    expect(program.names().slice(-2)).toEqual(['auracast_leave', 'soundscape_resume']);
  });

  it('plays at once while no broadcast is joined', async () => {
    const { session } = await import('./session.js');
    const { soundscapes } = await import('./sound/soundscapes.js');
    program.answers.soundscape_list = () => [track];
    await connected(session, 'aabbccddeeff', { auracast: { supported: true, status: { state: 'idle' }, sources: [] } });
    await soundscapes.start();
    await soundscapes.play(0);
    expect(program.names()).not.toContain('auracast_leave');
    expect(program.names()).toContain('soundscape_play');
  });
});

describe('the preset store the page uses', () => {
  const warm = { id: 'w', name: 'Warm', gains: [2, 1, 0], createdAt: 1, model: 'QMX70.2' };

  it('sends each list once the save before it is answered, made from the list that answer left', async () => {
    const { presets } = await import('./eq/presets-instance.js');
    program.answers.eq_presets_get = () => [warm];
    /** @type {{ args: any, settle: (ok: boolean) => void }[]} */
    const saves = [];
    program.answers.eq_presets_set = (args) => new Promise((resolve, reject) => {
      saves.push({ args, settle: (ok) => (ok ? resolve(null) : reject({ code: 'presets_save_failed', detail: 'No space left on device' })) });
    });
    await presets.load();
    // A second change before the first one's save is answered.
    const added = presets.add('QMX70.2', 'Evening', [0, 0, 1]);
    const renamed = presets.rename('w', 'Warmer');
    await settle();
    expect(saves).toHaveLength(1);
    saves[0].settle(false);
    await settle();
    expect(saves).toHaveLength(2);
    saves[1].settle(true);
    await Promise.all([added, renamed]);
    const names = (/** @type {{ name: string }[]} */ list) => list.map((p) => p.name);
    // The failed preset is not sent again under the rename, and the page shows what the
    // program keeps.
    expect(saves.map((s) => names(s.args.presets))).toEqual([['Warm', 'Evening'], ['Warmer']]);
    expect(names(get(presets).items)).toEqual(['Warmer']);
  });
});

describe('the self-update the page uses', () => {
  it('shows the stable download rising from the updater\'s own events', async () => {
    const { updater } = await import('./update.js');
    program.answers.update_channel = () => 'stable';
    program.answers.upgrade_active = () => false;
    program.answers['plugin:updater|check'] = () => ({ version: '9.0.0' });
    /** @type {number[]} */
    const seen = [];
    program.answers['plugin:updater|download_and_install'] = async () => {
      program.emit('updater://download', { event: 'Started', contentLength: 400 });
      for (let i = 0; i < 4; i++) {
        program.emit('updater://download', { event: 'Progress', chunkLength: 100 });
        seen.push(get(updater).percent);
      }
      program.emit('updater://download', { event: 'Finished' });
      return null;
    };
    await updater.check(false);
    await updater.install();
    expect(seen).toEqual([25, 50, 75, 100]);
    expect(program.names().at(-1)).toBe('plugin:process|restart');
    expect(program.listenerCount('updater://download')).toBe(0);
  });
});

describe('the session store the page uses', () => {
  it('tries again only the subscriptions that failed', async () => {
    const { session } = await import('./session.js');
    program.failListen['device://snapshot'] = 1;
    await session.listen();
    expect(['session://status', 'device://snapshot', 'device://update'].map(program.listenerCount)).toEqual([1, 0, 1]);
    await session.listen();
    expect(['session://status', 'device://snapshot', 'device://update'].map(program.listenerCount)).toEqual([1, 1, 1]);
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { dbPosition, featureAvailable, formatAddress, formatGain, livePolling, neutralStep, optimistic, positionDb, promptPositions, stepGain, throttle, broadcastHex, codecName, signalKey } from './controls.js';
import { createSession } from './session.js';
import { createControls } from './headsetControls.js';
import { fakeBridge, tick } from './testing/fakeBridge.js';

describe('arithmetic', () => {
  it.each([
    [0, '0 dB'], [0.4, '0 dB'], [2.6, '+3 dB'], [-4, '\u22124 dB'], [-0.4, '0 dB'],
  ])('gain %d shows as %s', (db, text) => expect(formatGain(db)).toBe(text));

  it('transparency steps', () => {
    const c = { steps: 5, stepSizeDb: 3, minGainDb: -6 };
    expect([0, 1, 3, 5].map((s) => stepGain(c, s))).toEqual([-6, -6, 0, 6]);
    expect(neutralStep(c)).toBe(3);
    expect(neutralStep({ steps: 5, stepSizeDb: 0, minGainDb: -6 })).toBe(1);
    expect(neutralStep({ steps: 2, stepSizeDb: 1, minGainDb: -10 })).toBe(2);
  });

  it('voice-prompt positions', () => {
    const p = { minDb: -40, maxDb: -10, stepDb: 5, currentDb: -25 };
    expect(promptPositions(p)).toBe(7);
    expect(positionDb(p, 3)).toBe(-25);
    expect(positionDb(p, 99)).toBe(-10);
    expect(dbPosition(p, -25)).toBe(3);
    expect(dbPosition(p, -23)).toBe(3);
    expect(dbPosition(p, -100)).toBe(0);
    expect(promptPositions({ minDb: 0, maxDb: -1, stepDb: 1 })).toBe(1);
    expect(dbPosition({ minDb: 0, maxDb: 0, stepDb: 0 }, 5)).toBe(0);
  });

  it('addresses, broadcast ids and codecs', () => {
    expect(formatAddress('dongle:aabbccddeeff')).toBe('AA:BB:CC:DD:EE:FF');
    expect(formatAddress('odd')).toBe('odd');
    expect(broadcastHex(0x12abcdef)).toBe('ABCDEF');
    expect(broadcastHex(5)).toBe('000005');
    expect(codecName({ codec: 'aptXHd', lossless: true })).toBe('aptX HD (lossless)');
    expect(codecName({ codec: 'unknown' })).toBeNull();
  });
});

it.each([
  [127, 'auracast_signal_unknown'], [-60, 'auracast_signal_strong'], [-61, 'auracast_signal_good'],
  [-75, 'auracast_signal_good'], [-85, 'auracast_signal_weak'], [-86, 'auracast_signal_poor'],
])('signal of %d dBm', (rssi, key) => expect(signalKey(rssi)).toBe(key));

describe('throttle', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('sends the first at once and then the latest once per 100 ms', () => {
    const sent = [];
    const th = throttle((k, v) => sent.push([Date.now() % 100000, v]));
    const t0 = Date.now() % 100000;
    th.push('k', 1);
    th.push('k', 2);
    th.push('k', 3);
    expect(sent).toEqual([[t0, 1]]);
    vi.advanceTimersByTime(99);
    expect(sent).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(sent).toEqual([[t0, 1], [t0 + 100, 3]]);
    th.push('k', 4);
    vi.advanceTimersByTime(100);
    expect(sent.at(-1)).toEqual([t0 + 200, 4]);
    vi.advanceTimersByTime(100);
    th.push('k', 5);
    expect(sent.at(-1)).toEqual([t0 + 300, 5]);
    th.push('k', 6);
    th.cancel('k');
    vi.advanceTimersByTime(500);
    expect(sent.map((x) => x[1])).toEqual([1, 3, 4, 5]);
  });
});

describe('optimistic value', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('holds a confirmed write for 1500 ms, drops a failed one at once', async () => {
    let device = 'off';
    const o = optimistic(() => device);
    const err = await o.write('anc', async () => {});
    expect(err).toBeNull();
    expect(o.value).toBe('anc');
    vi.advanceTimersByTime(1499);
    expect(o.value).toBe('anc');
    vi.advanceTimersByTime(1);
    expect(o.value).toBe('off');

    const failed = await o.write('anc', () => Promise.reject('device_busy'));
    expect(failed).toEqual({ code: 'device_busy', detail: null });
    expect(o.pending).toBe(false);

    const p = o.write('transparency', async () => {});
    device = 'transparency';
    o.echo();
    await p;
    expect(o.pending).toBe(false);
  });
});

describe('feature gate and live polling', () => {
  const snap = (blocked = false) => ({ firmwareGate: { blocked }, state: { info: { features: { features: [{ id: 31, version: 2 }] } } } });
  it.each([
    [snap(), { state: 'ready' }, 31, 2, true],
    [snap(), { state: 'ready' }, 31, 3, false],
    [snap(), { state: 'ready' }, 8, 1, false],
    [snap(true), { state: 'ready' }, 31, 1, false],
    [snap(), { state: 'reconnecting' }, 31, 1, false],
    [null, { state: 'ready' }, 31, 1, false],
  ])('case %#', (s, st, f, min, wanted) => expect(featureAvailable(s, st, f, min)).toBe(wanted));

  it('counts holders; disabling without a session sends nothing', async () => {
    const b = fakeBridge();
    b.handlers.set_live_polling = () => null;
    let active = true;
    const lp = livePolling({ call: b.call, active: () => active });
    const r1 = lp.hold();
    const r2 = lp.hold();
    r1();
    r1();
    expect(b.named('set_live_polling').map((c) => c.args.enabled)).toEqual([true]);
    active = false;
    r2();
    await tick();
    expect(b.named('set_live_polling')).toHaveLength(1);
  });
});

describe('controls', () => {
  async function ready(features = [{ id: 8, version: 1 }, { id: 31, version: 3 }], deps = {}) {
    const b = fakeBridge();
    const s = createSession({ call: b.call, listen: b.listen, remember: () => {} });
    const toast = { error: vi.fn() };
    const c = createControls({ session: s, call: b.call, toast, nameTimeoutMs: 50, storage: { read: () => ({}), write: () => {} }, ...deps });
    const p = s.connect('a', 'QMX70.2');
    await tick();
    b.last('connect').resolve({
      deviceId: 'a', btName: 'QMX70.2', firmwareGate: { blocked: false },
      state: { info: { features: { features } }, anc: { active: 'off', leakthroughStep: 2 }, name: { prefix: 'A', model: 'QMX70.2', maxPrefixBytes: 8 } },
    });
    await p;
    return { b, s, c, toast };
  }

  it('a join with a code of 9 two-byte characters is refused without a call', async () => {
    const { b, c, toast } = await ready();
    const err = await c.auracast.join({ broadcastId: 1 }, 'ä'.repeat(9));
    expect(err).toEqual({ code: 'invalid_argument', detail: 'broadcast code' });
    expect(toast.error).toHaveBeenCalledWith(err);
    expect(b.named('auracast_join')).toHaveLength(0);
    b.handlers.auracast_join = () => null;
    expect(await c.auracast.join({ broadcastId: 1 }, 'ä'.repeat(6))).toBeNull();
    expect(b.last('auracast_join').args.code).toBe('ä'.repeat(6));
  });

  it('a rejected mode write restores the value and shows the error', async () => {
    const { b, c, toast } = await ready();
    const p = c.anc.setMode('anc');
    expect(c.anc.mode.value).toBe('anc');
    b.last('anc_set_mode').reject({ code: 'command_rejected', detail: null });
    await p;
    expect(c.anc.mode.value).toBe('off');
    expect(toast.error).toHaveBeenCalledWith({ code: 'command_rejected', detail: null });
  });

  it('a name change: confirmed, refused, and never answered', async () => {
    const { b, c, toast } = await ready();
    b.handlers.device_name_set_prefix = () => null;
    const ok = c.name.setPrefix(' Bo ');
    await tick();
    expect(b.last('device_name_set_prefix').args).toEqual({ prefix: 'Bo' });
    b.emit('device://update', { type: 'nameChangeResult', data: { success: true } });
    expect(await ok).toBeNull();
    const no = c.name.setPrefix('Bo');
    await tick();
    b.emit('device://update', { type: 'nameChangeResult', data: { success: false } });
    expect(await no).toEqual({ code: 'name_change_failed', detail: null });
    expect(await c.name.setPrefix('Bo')).toEqual({ code: 'timeout', detail: null });
    expect(toast.error).toHaveBeenCalledTimes(2);
    expect(await c.name.setPrefix('far too long')).toBeNull();
    expect(b.named('device_name_set_prefix')).toHaveLength(3);
  });

  it.each([
    ['no options', undefined, 6000],
    ['a shorter time-out', { nameTimeoutMs: 40 }, 40],
    ['a time-out that is no number', { nameTimeoutMs: '40' }, 6000],
    ['a time-out below zero', { nameTimeoutMs: -5 }, 6000],
  ])('a name change waits 6000 ms for its outcome unless the program sets %s', async (_, testOptions, wanted) => {
    globalThis.__TAMRI__ = { invoke: () => Promise.reject('unused'), listen: () => () => {}, testOptions };
    try {
      /** @type {number[]} */
      const delays = [];
      const timers = { setTimeout: (fn, ms) => (delays.push(ms), setTimeout(fn, 0)), clearTimeout };
      const { b, c } = await ready(undefined, { timers, nameTimeoutMs: undefined });
      b.handlers.device_name_set_prefix = () => null;
      expect(await c.name.setPrefix('Bo')).toEqual({ code: 'timeout', detail: null });
      expect(delays).toEqual([wanted]);
    } finally {
      delete globalThis.__TAMRI__;
    }
  });

  it('a failed reset undoes the expected disconnect', async () => {
    const { b, s, c } = await ready();
    b.handlers.device_factory_reset = () => Promise.reject('device_busy');
    await c.factoryReset();
    b.emit('session://status', { state: 'lost', reason: 'link_lost', expected: false });
    expect(get(s.notice)).not.toBeNull();
  });
});

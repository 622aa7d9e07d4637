import { afterEach, describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { createSession, session as pageSession } from '../session.js';
import { fakeBridge, tick } from '../testing/fakeBridge.js';
import { createEqControl, eqControl } from './control.js';
import { createPresets } from './presets.js';
import { presets as pagePresets } from './presets-instance.js';
import { linkEqToSession } from './link.js';

const bands = (gains) => gains.map((g, i) => ({ index: i, freqHz: 100 * (i + 1), gainDb: g }));
const eqPart = (selected, gains) => ({ selected, present: true, presets: [0, 1, 2, 63], pendingSet: null, bands: bands(gains) });
const snapshot = (eq, features = [{ id: 5, version: 1 }]) => ({
  sessionId: 1, deviceId: 'aabbccddeeff', btName: 'Office QMX70.2', model: 'QMX70.2', firmwareGate: { blocked: false, minimum: '3.3.0' },
  livePolling: false, state: { info: { firmwareVersion: '3.4.0', features: { features } }, eq },
});

async function setup(eq = eqPart(1, [0, 0, 0]), features = undefined) {
  const b = fakeBridge();
  b.handlers.eq_presets_get = () => [{ id: 'p1', name: 'Warm', gains: [2, 1, 0], createdAt: 1, model: 'QMX70.2' }];
  b.handlers.eq_presets_set = () => null;
  for (const name of ['eq_set_gains', 'eq_set_custom_enabled', 'eq_select_set']) b.handlers[name] = () => null;
  let now = 0;
  const queue = [];
  const timers = {
    now: () => now,
    setTimeout: (f, ms) => { const h = { f, at: now + ms }; queue.push(h); return h; },
    clearTimeout: (h) => { const i = queue.indexOf(h); if (i >= 0) queue.splice(i, 1); },
  };
  const advance = (ms) => {
    now += ms;
    for (const h of [...queue]) if (h.at <= now) { queue.splice(queue.indexOf(h), 1); h.f(); }
  };
  const errors = [];
  const session = createSession({ call: b.call, listen: b.listen, remember: () => {} });
  const control = createEqControl({ call: b.call, toast: { error: (e) => errors.push(e.code) }, timers });
  const presets = createPresets({ call: b.call, toast: { error: (e) => errors.push(e.code) }, control });
  const stop = linkEqToSession(session, control, presets);
  session.listen();
  const p = session.connect('aabbccddeeff', 'Office QMX70.2');
  await tick();
  b.last('connect').resolve(snapshot(eq, features));
  await p;
  await presets.load();
  const update = (part) => b.emit('device://update', { type: 'eq', data: part });
  return { b, session, control, presets, update, advance, errors, stop };
}

describe('EQ fed by the session', () => {
  it('takes the model, the gate, the selected set and the bands of the snapshot', async () => {
    const t = await setup(eqPart(2, [1, -1, 0.5]));
    const c = get(t.control);
    expect([c.model, c.available, c.selected]).toEqual(['QMX70.2', true, 2]);
    expect(get(t.control.deviceGains)).toEqual([1, -1, 0.5]);
    expect(get(t.control.bands).map((x) => x.freqHz)).toEqual([100, 200, 300]);
  });

  it('is unavailable without the music-processing feature', async () => {
    const t = await setup(undefined, [{ id: 8, version: 1 }]);
    expect(get(t.control).available).toBe(false);
  });

  it('applying a preset shows its gains until the headset reports them, then follows the headset', async () => {
    const t = await setup();
    const warm = get(t.presets).items[0];
    await t.presets.apply(warm);
    expect(t.b.named('eq_set_gains').map((x) => x.args)).toEqual([{ gains: [2, 1, 0] }]);
    expect(t.b.named('eq_set_custom_enabled').map((x) => x.args)).toEqual([{ enabled: true }]);
    expect(get(t.control.bands).map((x) => x.gainDb)).toEqual([2, 1, 0]);
    expect(get(t.control).selected).toBe(63);
    expect(get(t.presets)).toMatchObject({ activeId: 'p1', edited: false });
    t.update(eqPart(63, [2, 1, 0]));
    expect(get(t.presets)).toMatchObject({ activeId: 'p1', edited: false });
    t.update(eqPart(63, [2, 1, 3]));
    expect(get(t.control.bands).map((x) => x.gainDb)).toEqual([2, 1, 3]);
    expect(get(t.presets)).toMatchObject({ activeId: 'p1', edited: true });
  });

  it('a taken write that the headset never reports falls back after 1500 ms', async () => {
    const t = await setup();
    await t.control.select(2);
    expect(get(t.control).selected).toBe(2);
    t.advance(1499);
    expect(get(t.control).selected).toBe(2);
    t.advance(1);
    expect(get(t.control).selected).toBe(1);
  });

  it('the end of the session clears the EQ and the active preset', async () => {
    const t = await setup(eqPart(63, [2, 1, 0]));
    expect(get(t.presets).activeId).toBe('p1');
    t.b.emit('session://status', { sessionId: 1, deviceId: 'aabbccddeeff', state: 'lost', reason: 'link_lost', expected: false });
    expect(get(t.control.bands)).toEqual([]);
    expect(get(t.control)).toMatchObject({ model: null, available: false, selected: null });
    expect(get(t.presets)).toMatchObject({ activeId: null, edited: false });
  });
});

describe("the page's EQ and presets on the page's session", () => {
  afterEach(() => {
    delete (/** @type {any} */ (globalThis)).__TAMRI__;
  });

  it('marks a saved preset edited at the first change the headset reports while the EQ view shows the gains', async () => {
    const b = fakeBridge();
    b.handlers.eq_presets_get = () => [];
    b.handlers.eq_presets_set = () => null;
    /** @type {any} */ (globalThis).__TAMRI__ = {
      invoke: (/** @type {string} */ name, /** @type {any} */ args) => b.call(name, args),
      listen: (/** @type {string} */ event, /** @type {(e: any) => void} */ fn) => {
        void b.listen(event, (payload) => fn({ payload }));
        return () => {};
      },
    };
    const stop = linkEqToSession(pageSession, eqControl, pagePresets);
    // The EQ view follows the device's gains while it is open.
    const shown = eqControl.deviceGains.subscribe(() => {});
    const connecting = pageSession.connect('aabbccddeeff', 'Office QMX70.2');
    await tick();
    b.last('connect').resolve(snapshot(eqPart(63, [0, 0, 0])));
    await connecting;
    await pagePresets.load();
    await pagePresets.add('QMX70.2', 'Walk', get(eqControl.deviceGains));
    const walk = get(pagePresets).items[0];
    expect(get(pagePresets)).toMatchObject({ activeId: walk.id, edited: false });

    b.emit('device://update', { type: 'eq', data: eqPart(63, [0.5, 0, 0]) });
    expect(get(eqControl.deviceGains)).toEqual([0.5, 0, 0]);
    expect(get(pagePresets)).toMatchObject({ activeId: walk.id, edited: true });
    // Back at Walk's gains it is Walk again, unedited.
    b.emit('device://update', { type: 'eq', data: eqPart(63, [0, 0, 0]) });
    expect(get(pagePresets)).toMatchObject({ activeId: walk.id, edited: false });
    shown();
    stop();
  });
});

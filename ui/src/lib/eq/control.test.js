import { describe, it, expect } from 'vitest';
import { get } from 'svelte/store';
import { createEqControl } from './control.js';

function fixture(model, fail = {}) {
  const calls = [];
  const errors = [];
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
  const c = createEqControl({
    call: async (n, a) => { calls.push([n, a]); if (fail[n]) throw { code: fail[n] }; },
    toast: { error: (e) => errors.push(e.code) },
    timers,
  });
  c.echo({ model, available: true, eq: { selected: 0, present: true, presets: [1, 2], bands: [0, 1, 2].map((i) => ({ index: i, freqHz: 100 * (i + 1), gainDb: 0 })) } });
  return { c, calls, errors, advance };
}

describe('EQ control', () => {
  it.each([['QMX40', 3], ['QMX70.2', 5]])('%s: a drag stops at +%i and at -5 dB', async (model, max) => {
    const f = fixture(model);
    f.c.dragBand(0, 9);
    f.advance(200);
    f.c.dragBand(0, -9);
    expect(f.calls.map((c) => c[1].gain_db)).toEqual([max, -5]);
  });

  it('throttles a drag to one write per band per 100 ms, the last value winning', () => {
    const f = fixture('QMX70.2');
    f.c.dragBand(1, 1);
    f.c.dragBand(1, 2);
    f.c.dragBand(1, 3);
    f.c.dragBand(2, 1);
    expect(f.calls).toEqual([['eq_set_band_gain', { band: 1, gain_db: 1 }], ['eq_set_band_gain', { band: 2, gain_db: 1 }]]);
    f.advance(100);
    expect(f.calls.at(-1)).toEqual(['eq_set_band_gain', { band: 1, gain_db: 3 }]);
    expect(get(f.c.bands)[1]).toMatchObject({ gainDb: 3, dragging: true });
  });

  it('a release cancels the pending drag write and writes once', async () => {
    const f = fixture('QMX70.2');
    f.c.dragBand(0, 1);
    f.c.dragBand(0, 2);
    await f.c.releaseBand(0, 1.2345);
    f.advance(500);
    expect(f.calls.map((c) => c[1].gain_db)).toEqual([1, 74 / 60]);
    expect(get(f.c.bands)[0]).toMatchObject({ gainDb: 74 / 60, dragging: false });
  });

  it('applies gains in one call; a failure shows once and falls back to the device', async () => {
    const f = fixture('QMX40', { eq_set_gains: 'timeout' });
    expect(await f.c.applyGains([4, -1, NaN])).toBe(false);
    expect(f.calls).toEqual([['eq_set_gains', { gains: [3, -1, -5] }]]);
    expect(f.errors).toEqual(['timeout']);
    expect(get(f.c.bands).map((b) => b.gainDb)).toEqual([0, 0, 0]);
  });

  it('turning custom on writes the custom set optimistically; the session end clears all', async () => {
    const f = fixture('QMX70.2');
    await f.c.setCustomEnabled(true);
    expect(f.c.customEnabled()).toBe(true);
    f.c.echo(null);
    expect(get(f.c.bands)).toEqual([]);
  });
});

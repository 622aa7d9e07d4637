import { describe, it, expect } from 'vitest';
import { get } from 'svelte/store';
import { snapGain, gainRange, presetMatches, previewCurve, zeroSnap, checkName, limitCodePoints, gridLines, freqLabel, gainLabel, gainAtY, keyGain, DEFAULT_BANDS, SET_FILTERS, bandX, gainY, plotY, PLOT_H, VIEW_H, BUBBLE_ROOM, BUBBLE_HEADROOM } from './eq.js';
import { createPresets } from './presets.js';

describe('gain grid', () => {
  it.each([
    ['QMX70.2', 1.2345, 74 / 60],
    ['QMX70.2', 9, 5],
    ['QMX40', 4, 3],
    ['QMX40-B', 3.01, 3],
    ['QMX40', -7, -5],
    ['QMX70.2', NaN, -5],
  ])('%s: %d is sent as the grid value', (model, g, want) => {
    expect(snapGain(g, gainRange(model))).toBeCloseTo(want, 12);
    expect(Math.abs(snapGain(g, gainRange(model)) * 60 - Math.round(snapGain(g, gainRange(model)) * 60))).toBeLessThan(1e-9);
  });

  it('matches presets within 0.02 dB, per model, never for empty gains', () => {
    const p = { model: '', gains: [1, 2, 3] };
    expect(presetMatches(p, 'QMX70.2', [1.019, 2.019, 2.981])).toBe(true);
    expect(presetMatches(p, 'QMX70.2', [1.02, 2, 3])).toBe(false);
    expect(presetMatches(p, 'QMX40', [1, 2, 3])).toBe(false);
    expect(presetMatches({ model: 'QMX70.2', gains: [] }, 'QMX70.2', [])).toBe(false);
  });
});

// An independent reference: the magnitude from the squared-response form in cos(w),
// with the cookbook coefficients written out again.
function refDb(set, f) {
  let sum = 0;
  for (const [type, f0, gain, q] of SET_FILTERS[set]) {
    const A = Math.pow(10, gain / 40);
    const w0 = (2 * Math.PI * f0) / 48000;
    const al = Math.sin(w0) / (2 * q);
    const c = Math.cos(w0);
    const r = 2 * Math.sqrt(A) * al;
    let b, a;
    if (type === 13) { b = [1 + al * A, -2 * c, 1 - al * A]; a = [1 + al / A, -2 * c, 1 - al / A]; }
    else if (type === 10) {
      b = [A * ((A + 1) - (A - 1) * c + r), 2 * A * ((A - 1) - (A + 1) * c), A * ((A + 1) - (A - 1) * c - r)];
      a = [(A + 1) + (A - 1) * c + r, -2 * ((A - 1) + (A + 1) * c), (A + 1) + (A - 1) * c - r];
    } else {
      b = [A * ((A + 1) + (A - 1) * c + r), -2 * A * ((A - 1) + (A + 1) * c), A * ((A + 1) + (A - 1) * c - r)];
      a = [(A + 1) - (A - 1) * c + r, 2 * ((A - 1) - (A + 1) * c), (A + 1) - (A - 1) * c - r];
    }
    const phi = (x) => {
      const w = (2 * Math.PI * f) / 48000;
      const cw = Math.cos(w);
      const c2 = Math.cos(2 * w);
      return x[0] ** 2 + x[1] ** 2 + x[2] ** 2 + 2 * (x[0] * x[1] + x[1] * x[2]) * cw + 2 * x[0] * x[2] * c2;
    };
    sum += 10 * Math.log10(phi(b) / phi(a));
  }
  return Math.round(sum * 10) / 10;
}

describe('preview curves', () => {
  it.each([1, 2, 3, 4, 5, 6])('set %i agrees with the reference at the default bands', (set) => {
    const got = previewCurve(set, [...DEFAULT_BANDS], 'QMX70.2');
    const want = DEFAULT_BANDS.map((f) => refDb(set, f));
    got.forEach((g, i) => expect(Math.abs(g - want[i])).toBeLessThanOrEqual(0.1));
  });

  it('set 0 is flat, QMX40 has none, an unknown model uses the table', () => {
    expect(previewCurve(0, [30, 55], 'QMX70.2')).toEqual([0, 0]);
    expect(previewCurve(2, [30], 'QMX40')).toBe(null);
    expect(previewCurve(2, [30], null)).not.toBe(null);
    // a peaking filter gives its full gain at its centre
    expect(previewCurve(4, [70], 'QMX70.2')[0]).toBeGreaterThan(2.5);
  });
});

describe('zero snap', () => {
  it.each([
    ['through zero sticks until 0.5 dB away', 0.3, [0.3, 0.1, -0.1, -0.4, -0.6], [0.3, 0.1, 0, 0, -0.6]],
    ['a press at zero starts snapped', 0.04, [0.4, 0.5, 0.6], [0, 0, 0.6]],
    ['a value of exactly 0 snaps', 1, [1, 0, 0.4], [1, 0, 0]],
    ['staying on one side never snaps', 2, [2, 1, 0.2], [2, 1, 0.2]],
  ])('%s', (_, press, values, want) => {
    const z = zeroSnap(press);
    expect(values.map((v) => z.next(v))).toEqual(want);
  });
});

describe('graph', () => {
  it('places bands and gains', () => {
    const r = gainRange('QMX70.2');
    expect(bandX(0, 10)).toBe(50);
    expect(gainY(5, r)).toBe(18);
    expect(gainY(-5, r)).toBe(222);
    expect(gainY(9, r)).toBe(18);
    expect(gridLines(r)).toEqual([5, 2.5, -2.5, -5]);
    expect(gridLines(gainRange('QMX40'))).toEqual([3, 1.5, -1.5, -5]);
    expect([30, 999, 1000, 2500, 10000, 12345].map(freqLabel)).toEqual(['30', '999', '1k', '2.5k', '10k', '12.3k']);
    expect([1.46, -2, 0.04, 0].map(gainLabel)).toEqual(['+1.5 dB', '\u22122.0 dB', '0 dB', '0 dB']);
    expect(gainAtY(0, 0, 240, r)).toBe(5);
    expect(gainAtY(120, 0, 240, r)).toBe(0);
    expect(gainAtY(500, 0, 240, r)).toBe(-5);
    expect(keyGain('ArrowUp', 4.8, r)).toBe(5);
    expect(keyGain('PageDown', 0, r)).toBe(-1);
    expect(keyGain('End', 0, r)).toBe(-5);
    expect(keyGain('a', 0, r)).toBe(null);
  });

  // The graph is drawn with the frequencies below the plot and scaled to its width: a
  // pointer on a drawn line reads that line's gain, at any size and position.
  it.each([
    ['QMX70.2', 528, 40], ['QMX70.2', 264, 0], ['QMX70.2', 792, 311.5], ['QMX40', 396, 12],
  ])('a pointer on each drawn line of %s reads its gain (box %i px high at %d)', (model, height, top) => {
    const r = gainRange(model);
    const box = { top, height };
    const onScreen = (/** @type {number} */ g) => top + (gainY(g, r) * height) / VIEW_H;
    for (const g of [r.max, ...gridLines(r), 0, r.min]) expect(gainAtY(plotY(onScreen(g), box), 0, PLOT_H, r)).toBe(g);
    // Below the plot, over the frequencies, is the minimum.
    expect(gainAtY(plotY(top + height - 1, box), 0, PLOT_H, r)).toBe(r.min);
  });
});

describe('value bubble', () => {
  // Above its knob, in the room kept above the graph: at the top of either model's scale,
  // on a graph drawn 238 px high (the EQ tab's in the default window) or smaller, it rises
  // out of that room by less than the gap between the card's rows.
  it.each([['QMX40', 238], ['QMX70.2', 238], ['QMX70.2', 158], ['QMX40', 40]])('%s at the top of its scale on a graph %i px high', (model, height) => {
    const r = gainRange(model);
    const top = BUBBLE_HEADROOM + (gainY(r.max, r) * height) / VIEW_H - BUBBLE_ROOM;
    expect(top).toBeGreaterThan(-8);
  });
});

describe('preset names', () => {
  it.each([
    ['fits as it is', 'x'.repeat(30), 30, 'x'.repeat(30), 30],
    ['30 emoji fit (60 UTF-16 units)', '😀'.repeat(30), 60, '😀'.repeat(30), 60],
    ['the 31st emoji typed at the end goes', '😀'.repeat(31), 62, '😀'.repeat(30), 60],
    ['typed in the middle: the typed one goes, not the end', `${'a'.repeat(15)}😀${'b'.repeat(15)}`, 17, 'a'.repeat(15) + 'b'.repeat(15), 15],
    ['a paste keeps its first characters', `ab${'😀😃😄'}${'c'.repeat(27)}`, 8, `ab😀${'c'.repeat(27)}`, 4],
  ])('a field held to 30 code points: %s', (_, text, caret, want, wantCaret) =>
    expect(limitCodePoints(text, caret)).toEqual({ text: want, caret: wantCaret }));

  const items = [{ id: '1', name: 'Bass', model: '' }];
  it.each([
    ['QMX70.2', ' bass ', null, { ok: false, reason: 'taken' }],
    ['QMX40', ' bass ', null, { ok: true, name: 'bass' }],
    ['QMX70.2', 'BASS', '1', { ok: true, name: 'BASS' }],
    ['QMX70.2', '   ', null, { ok: false, reason: 'empty' }],
    ['QMX70.2', 'é'.repeat(30), null, { ok: true, name: 'é'.repeat(30) }],
    ['QMX70.2', '😀'.repeat(30), null, { ok: true, name: '😀'.repeat(30) }],
    ['QMX70.2', 'x'.repeat(31), null, { ok: false, reason: 'long' }],
  ])('%s %j', (model, name, except, want) => expect(checkName(items, model, name, except)).toEqual(want));
});

function presetFixture(answers) {
  const calls = [];
  const errors = [];
  let custom = false;
  const applied = [];
  const call = async (name, args) => {
    calls.push([name, args]);
    const a = answers[name];
    if (typeof a === 'function') return a(args);
    if (a instanceof Error) throw { code: a.message, detail: null };
    return a;
  };
  const control = {
    applyGains: async (g) => { applied.push(g); return true; },
    setCustomEnabled: async (on) => { custom = on; calls.push(['custom', on]); },
    customEnabled: () => custom,
  };
  const p = createPresets({ call, control, toast: { error: (e, key) => errors.push(key ?? `err.${e.code}`) }, now: () => 1000 });
  return { p, calls, errors, applied };
}

describe('preset store', () => {
  const stored = [{ id: 'a', name: 'Bass', gains: [6, 0, 0], createdAt: 5, model: 'QMX40' }, { id: 'b', name: 'Flat', gains: [0, 0, 0], createdAt: 1, model: '' }];

  it('a failed load followed by a save leaves the stored presets untouched', async () => {
    let fail = true;
    const f = presetFixture({ eq_presets_get: () => { if (fail) throw { code: 'io' }; return stored; }, eq_presets_set: null });
    await f.p.load();
    expect(get(f.p).loaded).toBe(true);
    // still failing: nothing is saved, the error shows
    await f.p.add('QMX70.2', 'Mine', [1, 1, 1]);
    expect(f.calls.some((c) => c[0] === 'eq_presets_set')).toBe(false);
    expect(f.errors).toHaveLength(1);
    // the retry succeeds: the save keeps what was stored
    fail = false;
    await f.p.add('QMX70.2', 'Mine', [1, 1, 1]);
    const saved = f.calls.find((c) => c[0] === 'eq_presets_set')[1].presets;
    expect(saved.map((x) => x.id).slice(0, 2)).toEqual(['a', 'b']);
    expect(saved[2]).toMatchObject({ name: 'Mine', gains: [1, 1, 1], createdAt: 1000, model: 'QMX70.2' });
    expect(get(f.p).activeId).toBe(saved[2].id);
  });

  it('a failed save restores the list and keeps the active preset', async () => {
    const f = presetFixture({ eq_presets_get: stored, eq_presets_set: new Error('io') });
    await f.p.load();
    f.p.track({ model: 'QMX70.2', gains: [0, 0, 0] });
    expect(get(f.p).activeId).toBe('b');
    await f.p.remove('b');
    expect(get(f.p).items).toEqual(stored);
    expect(get(f.p).activeId).toBe('b');
    expect(f.errors).toEqual(['err.io']);
  });

  it('tracks the headset: match, edited, other model', async () => {
    const f = presetFixture({ eq_presets_get: stored });
    await f.p.load();
    f.p.track({ model: 'QMX70.2', gains: [0.019, 0, 0] });
    expect(get(f.p)).toMatchObject({ activeId: 'b', edited: false });
    f.p.track({ model: 'QMX70.2', gains: [1, 0, 0] });
    expect(get(f.p)).toMatchObject({ activeId: 'b', edited: true });
    f.p.track({ model: 'QMX40', gains: [1, 0, 0] });
    expect(get(f.p)).toMatchObject({ activeId: null });
    expect(f.p.forModel('QMX70.2').map((x) => x.id)).toEqual(['b']);
  });

  it('applying clamps to the range and turns the custom set on', async () => {
    const f = presetFixture({ eq_presets_get: stored });
    await f.p.load();
    f.p.track({ model: 'QMX40', gains: [0, 0, 0] });
    await f.p.apply(stored[0]);
    expect(f.applied).toEqual([[3, 0, 0]]);
    expect(f.calls.at(-1)).toEqual(['custom', true]);
    expect(get(f.p)).toMatchObject({ activeId: 'a', edited: false });
  });
});

import { describe, expect, it } from 'vitest';
import { WIN_COLOURS, fadeAlpha, lossPieces, play, stepPieces, washAlpha, winPieces } from './celebrate.js';

// A seeded generator so that every range is visited over many pieces.
function seeded(seed = 7) {
  let s = seed;
  return () => {
    s = (s * 1103515245 + 12345) % 2147483648;
    return s / 2147483648;
  };
}
const deg = (p) => (Math.atan2(p.vy, p.vx) * 180) / Math.PI;
const speed = (p) => Math.hypot(p.vx, p.vy);

describe('win confetti', () => {
  const w = 1200;
  const h = 600;
  const pieces = winPieces(w, h, seeded());

  it('two bursts of 80 from the bottom edge at 8 % and 92 %, aimed at -62 and -118 degrees give or take 27.5', () => {
    expect(pieces).toHaveLength(160);
    for (const [burst, x, aim] of [[pieces.slice(0, 80), 96, -62], [pieces.slice(80), 1104, -118]]) {
      for (const p of burst) {
        expect([p.x, p.y]).toEqual([x, h]);
        expect(Math.abs(deg(p) - aim)).toBeLessThanOrEqual(27.5 + 1e-9);
        expect(speed(p)).toBeGreaterThanOrEqual(950 * (h / 900) - 1e-9);
        expect(speed(p)).toBeLessThanOrEqual(1750 * (h / 900) + 1e-9);
        expect(Math.abs(p.spin)).toBeLessThanOrEqual(12);
        expect(p.w >= 6 && p.w <= 10 && p.h >= 10 && p.h <= 16).toBe(true);
      }
    }
    expect(pieces.slice(0, 7).map((p) => p.colour)).toEqual([...WIN_COLOURS, WIN_COLOURS[0]]);
  });

  it('falls with gravity and slows by 0.992 a frame; a long frame counts as 0.05 s', () => {
    const a = [{ x: 0, y: 0, vx: 100, vy: 0, angle: 0, spin: 0, w: 1, h: 1, colour: '' }];
    stepPieces(a, 'win', 1);
    expect(a[0].vx).toBeCloseTo(99.2);
    expect(a[0].vy).toBeCloseTo(2100 * 0.05 * 0.992);
    expect(a[0].x).toBeCloseTo(99.2 * 0.05);
  });
});

describe('loss rain', () => {
  it('36 headphones start above the top edge and fall at up to 120 px/s, drifting at most 30 px/s sideways', () => {
    const pieces = lossPieces(800, 500, seeded(3));
    expect(pieces).toHaveLength(36);
    for (const p of pieces) {
      expect(p.x >= 0 && p.x <= 800).toBe(true);
      expect(p.y >= -300 && p.y <= -20).toBe(true);
      expect(Math.abs(p.vx)).toBeLessThanOrEqual(30);
      expect(p.vy >= 0 && p.vy <= 120).toBe(true);
    }
    const one = [{ ...pieces[0], vx: 0, vy: 0 }];
    stepPieces(one, 'loss', 0.02);
    expect(one[0].vy).toBeCloseTo(18);
  });

  it.each([[0, 0.38], [225, 0.19], [450, 0], [2000, 0]])('the red wash at %i ms is %f', (ms, alpha) => {
    expect(washAlpha(ms)).toBeCloseTo(alpha);
  });
});

describe('timing', () => {
  it.each([
    [0, 2800, 1], [2100, 2800, 1], [2450, 2800, 0.5], [2800, 2800, 0], [1900, 2600, 1], [2250, 2600, 0.5],
  ])('at %i ms of %i the pieces are %f opaque', (ms, duration, alpha) => {
    expect(fadeAlpha(ms, duration)).toBeCloseTo(alpha);
  });

  // A 2D context that counts what is drawn, and notes the last drawing call.
  function canvas() {
    const drawn = { fillRect: 0, clearRect: 0, last: null };
    const count = (name) => () => { drawn[name] = (drawn[name] ?? 0) + 1; drawn.last = name; };
    const ctx = {};
    for (const name of ['fillRect', 'clearRect', 'strokeRect', 'fill', 'stroke', 'beginPath', 'closePath', 'moveTo', 'arc', 'arcTo',
      'save', 'restore', 'translate', 'rotate', 'setTransform']) ctx[name] = count(name);
    return { drawn, el: { width: 300, height: 200, clientWidth: 300, clientHeight: 200, getContext: () => ctx } };
  }

  it('plays frame by frame and ends by itself, the canvas cleared', () => {
    const c = canvas();
    const queue = [];
    play(/** @type {any} */ (c.el), 'win', { reducedMotion: false, random: seeded(), frame: (f) => queue.push(f), cancel: () => {} });
    let frames = 0;
    for (let now = 1000; queue.length > 0; now += 16) {
      queue.shift()(now);
      frames++;
    }
    expect(frames).toBeGreaterThan(170);
    expect(frames).toBeLessThan(180);
    expect(c.drawn.fillRect).toBeGreaterThan(160);
    expect(c.drawn.last).toBe('clearRect');
  });

  it('long frames slow the animation down instead of cutting it short', () => {
    const c = canvas();
    const queue = [];
    play(/** @type {any} */ (c.el), 'loss', { reducedMotion: false, random: seeded(), frame: (f) => queue.push(f), cancel: () => {} });
    let frames = 0;
    for (let now = 1000; queue.length > 0; now += 200) {
      queue.shift()(now);
      frames++;
    }
    // Each 200 ms frame counts as 50 ms: the 2,600 ms of the loss take 52 frames, not 13.
    expect(frames).toBeGreaterThan(50);
    expect(frames).toBeLessThan(56);
    expect(c.drawn.last).toBe('clearRect');
  });

  it('draws the headphones of a loss as shapes, needing no emoji font', () => {
    const c = canvas();
    const queue = [];
    play(/** @type {any} */ (c.el), 'loss', { reducedMotion: false, random: seeded(), frame: (f) => queue.push(f), cancel: () => {} });
    queue.shift()(0);
    expect(c.drawn.arc).toBe(36);
    expect(c.drawn.fill).toBe(72);
    expect(c.drawn.fillText).toBeUndefined();
  });

  it('plays nothing under reduced motion', () => {
    const c = canvas();
    const queue = [];
    const stop = play(/** @type {any} */ (c.el), 'loss', { reducedMotion: true, frame: (f) => queue.push(f) });
    expect(queue).toEqual([]);
    expect(c.drawn.last).toBe(null);
    stop();
  });

  it('stops when asked, the canvas cleared', () => {
    const c = canvas();
    const queue = [];
    const cancelled = [];
    const stop = play(/** @type {any} */ (c.el), 'loss', { reducedMotion: false, random: seeded(), frame: (f) => queue.push(f) && queue.length, cancel: (h) => cancelled.push(h) });
    queue.shift()(0);
    stop();
    expect(cancelled).toHaveLength(1);
    expect(c.drawn.last).toBe('clearRect');
  });
});

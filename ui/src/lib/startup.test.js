// The start's settling: what waits for it (the cards' frosted glass) comes only after
// the animations running at the start have ended and the page has drawn and idled.
import { describe, expect, it } from 'vitest';
import { afterStart } from './startup.js';

describe('afterStart', () => {
  it('waits for the running animations (not the endless ones), two frames and an idle moment, in that order', async () => {
    /** @type {string[]} */
    const seen = [];
    /** @type {(() => void)[]} */
    const frames = [];
    /** @type {(() => void)[]} */
    const idles = [];
    /** @type {() => void} */
    let finish = () => {};
    const finished = new Promise((resolve) => (finish = () => resolve(undefined)));
    const failed = Promise.reject(new Error('cancelled'));
    failed.catch(() => {});
    const endless = { finished: new Promise(() => {}), effect: { getTiming: () => ({ iterations: Infinity }) } };
    const doc = /** @type {any} */ ({
      getAnimations: () => [{ finished }, { finished: failed }, endless],
      defaultView: {
        requestAnimationFrame: (/** @type {() => void} */ f) => frames.push(f),
        requestIdleCallback: (/** @type {() => void} */ f) => idles.push(f),
      },
    });
    afterStart(() => seen.push('settled'), doc);
    await Promise.resolve();
    expect(frames.length).toBe(0);
    finish();
    await new Promise((r) => setTimeout(r, 0));
    expect(frames.length).toBe(1);
    /** @type {() => void} */ (frames.shift())();
    expect(frames.length).toBe(1);
    expect(idles.length).toBe(0);
    /** @type {() => void} */ (frames.shift())();
    expect(seen).toEqual([]);
    /** @type {() => void} */ (idles.shift())();
    expect(seen).toEqual(['settled']);
  });

  it('waits no longer than its limit for an animation that never says it ended', async () => {
    /** @type {string[]} */
    const seen = [];
    const doc = /** @type {any} */ ({
      getAnimations: () => [{ finished: new Promise(() => {}) }],
      defaultView: { requestAnimationFrame: (/** @type {() => void} */ f) => f(), requestIdleCallback: (/** @type {() => void} */ f) => f() },
    });
    afterStart(() => seen.push('settled'), doc, 20);
    await new Promise((r) => setTimeout(r, 5));
    expect(seen).toEqual([]);
    await new Promise((r) => setTimeout(r, 40));
    expect(seen).toEqual(['settled']);
  });
});


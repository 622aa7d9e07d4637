// Marks of the page's start on the engine's performance timeline ("tamri:" + name), for
// the start-up benchmarks to read beside the engine's own load and paint timings.

/** @param {string} name */
export function markStart(name) {
  try {
    globalThis.performance?.mark?.(`tamri:${name}`);
  } catch {
    /* no timeline: nothing to mark */
  }
}

/**
 * Calls `then` once the start has settled: the animations running now have ended (those
 * that repeat for ever, a search's pulse, are not waited for; nor is any for longer than
 * `longest` ms, since an animation whose element leaves the page may never say that it
 * ended), two frames have been drawn since, and the page is idle (or a moment has passed
 * where the engine has no idle callbacks).
 * @param {() => void} then
 * @param {Document} [doc]
 * @param {number} [longest]
 */
export function afterStart(then, doc = globalThis.document, longest = 2000) {
  const win = doc?.defaultView ?? globalThis;
  const running = (doc?.getAnimations?.() ?? []).filter((a) => a.effect?.getTiming?.().iterations !== Infinity);
  const frame = (/** @type {() => void} */ f) =>
    win.requestAnimationFrame ? win.requestAnimationFrame(() => f()) : setTimeout(f, 16);
  const idle = (/** @type {() => void} */ f) =>
    win.requestIdleCallback ? win.requestIdleCallback(() => f(), { timeout: 1000 }) : setTimeout(f, 50);
  const ended = Promise.allSettled(running.map((a) => a.finished));
  const waited = new Promise((resolve) => setTimeout(resolve, longest));
  void Promise.race([ended, waited]).then(() => frame(() => frame(() => idle(then))));
}

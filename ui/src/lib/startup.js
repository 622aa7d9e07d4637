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
 * Runs `work` once the page is idle after its first screen: work the start does not need
 * waits until the screen is painted and the page's own start has run, instead of taking
 * the script thread from them. Where the web view has no idle callbacks, after the next
 * two frames.
 * @param {() => void} work
 */
export function whenSettled(work) {
  const idle = globalThis.requestIdleCallback;
  if (typeof idle === 'function') {
    idle(() => work(), { timeout: 1000 });
    return;
  }
  const frame = globalThis.requestAnimationFrame ?? ((/** @type {() => void} */ f) => setTimeout(f, 16));
  frame(() => frame(() => setTimeout(work, 0)));
}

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

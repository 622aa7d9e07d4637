// A part of the page whose code is fetched the first time it is needed, not with the
// first screen: its component once it is in, and whether it is.

/**
 * @template T
 * @param {() => Promise<{ default: T }>} fetchPart
 */
export function lazyPart(fetchPart) {
  /** @type {T | null} */
  let component = $state.raw(null);
  /** @type {unknown} */
  let failure = $state.raw(null);
  /** @type {Promise<void> | null} */
  let fetching = null;

  /** Fetches the part (once); resolves when it is in or has failed. */
  function load() {
    fetching ??= fetchPart().then(
      (m) => {
        component = m.default;
      },
      (e) => {
        failure = e ?? new Error('a part of the page failed to load');
      },
    );
    return fetching;
  }

  return {
    load,
    /** True once the part can be shown (or has failed, which showing it reports). */
    get ready() {
      void load();
      return component !== null || failure !== null;
    },
    /** The component; throws the failure of a part that could not be fetched. */
    get component() {
      void load();
      if (failure !== null) throw failure;
      return component;
    },
  };
}

// The page side of the bridge and of the link opener. User scripts are not subject to
// the page's security policy, so they need no hash.
#include "shell/page_scripts.h"

namespace tamri::shell {

// Two self-running scripts that meet at `window.__TAMRI__`. The first turns each `invoke` into one
// posted text, unpacks the program's answer from the rejected reply, and hands events from the
// program to the listeners registered by name. The second turns certain link clicks into an
// `invoke`. It looks the bridge up only at click time, so the bridge must be in place by the first
// such click. Both placeholders have to be replaced before the first script is handed to the page:
// an unreplaced `@TEST_OPTIONS@` is not valid JavaScript, so nothing in that script would run.
const std::string_view kBridgeScript = R"JS((() => {
  'use strict';
  // Only the program's own page gets the bridge.
  if (window.__TAMRI__ || location.protocol !== 'app:' || location.host !== 'localhost') return;
  const TOKEN = '@TOKEN@';
  // Events come in through a receiver that only the program can use: it passes the token
  // along, which no page script has. Placed first, so that nothing can take the name.
  let deliver = null;
  Object.defineProperty(window, '__TAMRI_EVENT__', {
    value: (token, event, payloadText) => {
      if (token === TOKEN && deliver) deliver(event, payloadText);
    },
    enumerable: false, configurable: false, writable: false,
  });

  // Every built-in the bridge uses is taken now, before any page script has run: a page
  // script may replace a built-in or put a getter or setter on a prototype, and none may
  // see the token, a message or an answer on its way. No object ever holds the token: a
  // message is text written piece by piece, and only values the page passed in are
  // serialised, by the bridge's own writer, which asks no prototype for anything.
  const { apply: applyFn, bind: bindFn, call: callFn } = Function.prototype;
  const uncurry = bindFn.bind(callFn);
  const bound = uncurry(bindFn);
  const { create, defineProperty, freeze, getOwnPropertyDescriptor, getPrototypeOf, keys } = Object;
  const hasOwn = uncurry(Object.prototype.hasOwnProperty);
  const isArray = Array.isArray;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const Text = String;
  const fromCharCode = String.fromCharCode;
  const charCodeAt = uncurry(String.prototype.charCodeAt);
  const slice = uncurry(String.prototype.slice);
  const apply = uncurry(applyFn);
  const then = uncurry(Promise.prototype.then);
  const reject = bound(Promise.reject, Promise);
  const isView = ArrayBuffer.isView;
  const Bytes = Uint8Array;
  const getter = (proto, name) => uncurry(getOwnPropertyDescriptor(proto, name).get);
  const BufferPrototype = ArrayBuffer.prototype;
  const bufferLength = getter(BufferPrototype, 'byteLength');
  const typedArray = getPrototypeOf(Uint8Array.prototype);
  const typedBuffer = getter(typedArray, 'buffer');
  const typedOffset = getter(typedArray, 'byteOffset');
  const typedLength = getter(typedArray, 'byteLength');
  const viewBuffer = getter(DataView.prototype, 'buffer');
  const viewOffset = getter(DataView.prototype, 'byteOffset');
  const viewLength = getter(DataView.prototype, 'byteLength');
  const base64 = bound(window.btoa, window);
  const report = bound(console.error, console);
  const newMap = () => new Map();
  const mapGet = uncurry(Map.prototype.get);
  const mapSet = uncurry(Map.prototype.set);
  const mapDelete = uncurry(Map.prototype.delete);
  const newSet = () => new Set();
  const setAdd = uncurry(Set.prototype.add);
  const setDelete = uncurry(Set.prototype.delete);
  const setSize = getter(Set.prototype, 'size');
  const setForEach = uncurry(Set.prototype.forEach);
  // Plain data the program sets for the page (null but in test-seam builds).
  const TEST_OPTIONS = freeze(@TEST_OPTIONS@);
  const post = bound(window.webkit.messageHandlers.tamri.postMessage, window.webkit.messageHandlers.tamri);

  // The JSON text of a value the page passed as arguments: what JSON.stringify writes for
  // plain data (own enumerable keys in their order; undefined, functions and symbols left
  // out of objects and null in arrays), without its toJSON look-ups. The depth bound lies
  // far beyond what the program reads (it refuses a message nested past 128 levels): it
  // ends a cycle. Its own failures are texts: an Error's text would come from a method
  // the page can replace.
  const MAX_DEPTH = 1000;
  const write = (value, depth) => {
    switch (typeof value) {
      case 'string': case 'number': case 'boolean': return stringify(value);
      case 'bigint': throw 'TypeError: a BigInt value cannot be sent';
      case 'object': break;
      default: return undefined;
    }
    if (value === null) return 'null';
    if (depth > MAX_DEPTH) throw 'RangeError: the arguments are nested too deep';
    let text;
    if (isArray(value)) {
      text = '[';
      for (let i = 0, n = value.length; i < n; i++) {
        const item = hasOwn(value, i) ? write(value[i], depth + 1) : undefined;
        text += (i ? ',' : '') + (item === undefined ? 'null' : item);
      }
      return text + ']';
    }
    text = '{';
    const names = keys(value);
    let first = true;
    for (let i = 0; i < names.length; i++) {
      const item = write(value[names[i]], depth + 1);
      if (item === undefined) continue;
      text += (first ? '' : ',') + stringify(names[i]) + ':' + item;
      first = false;
    }
    return text + '}';
  };

  // Base64 of `length` bytes at `offset` in `buffer`.
  const toBase64 = (buffer, offset, length) => {
    let text = '';
    for (let at = 0; at < length; at += 0x8000) {
      const size = length - at < 0x8000 ? length - at : 0x8000;
      const chunk = new Bytes(buffer, offset + at, size);
      // Its own length, so that reading it asks no prototype.
      defineProperty(chunk, 'length', { __proto__: null, value: size });
      text += apply(fromCharCode, null, chunk);
    }
    return base64(text);
  };
  const isBuffer = (value) => {
    if (typeof value !== 'object' || value === null || getPrototypeOf(value) !== BufferPrototype) return false;
    try {
      bufferLength(value);
      return true;
    } catch {
      return false;
    }
  };

  // The message of a call: text, with the token written straight into it.
  const head = (name) => '{"cmd":' + stringify(Text(name)) + ',"token":"' + TOKEN + '",';
  const message = (name, args) => {
    if (isBuffer(args)) return head(name) + '"bytes":"' + toBase64(args, 0, bufferLength(args)) + '"}';
    if (isView(args)) {
      let buffer, offset, length;
      try {
        buffer = typedBuffer(args), offset = typedOffset(args), length = typedLength(args);
      } catch {
        buffer = viewBuffer(args), offset = viewOffset(args), length = viewLength(args);
      }
      return head(name) + '"bytes":"' + toBase64(buffer, offset, length) + '"}';
    }
    const text = args === undefined ? '{}' : write(args, 1);
    return head(name) + '"args":' + (text === undefined ? 'null' : text) + '}';
  };
  // The message of a call without arguments is the same every time: kept, one per name,
  // in a table without a prototype.
  const withoutArgs = create(null);

  // The program's answer comes as the message of the reply's Error (its own property):
  // the value's JSON text after a "=", or after a "!" when the call failed. Any other
  // failure is the engine's own; an answer as a value means there was none (the program
  // has ended).
  const noAnswer = () => {
    throw null;
  };
  const answered = (error) => {
    const text = error ? error.message : undefined;
    if (typeof text === 'string') {
      const mark = charCodeAt(text, 0);
      if (mark === 0x3d) return parse(slice(text, 1));
      if (mark === 0x21) throw parse(slice(text, 1));
    }
    throw Text(text ? text : error);
  };

  // One call, one reply: resolves with the success value, rejects with the failure value.
  const invoke = (name, args) => {
    let text;
    if (args === undefined && typeof name === 'string') {
      text = withoutArgs[name];
      if (text === undefined) withoutArgs[name] = text = message(name, args);
    } else {
      try {
        text = message(name, args);
      } catch (e) {
        return reject(Text(e));
      }
    }
    const answer = post(text);
    // Read by `then` as the kind of promise to make: its own, so no prototype is asked.
    defineProperty(answer, 'constructor', { __proto__: null, value: undefined });
    return then(answer, noAnswer, answered);
  };

  const listeners = newMap();
  // Returns the function that removes this listener.
  const listen = (event, handler) => {
    const name = Text(event);
    let set = mapGet(listeners, name);
    if (!set) mapSet(listeners, name, (set = newSet()));
    const entry = (e) => handler(e);
    setAdd(set, entry);
    return () => {
      setDelete(set, entry);
      if (setSize(set) === 0 && mapGet(listeners, name) === set) mapDelete(listeners, name);
    };
  };

  deliver = (event, payloadText) => {
    const set = mapGet(listeners, event);
    if (!set) return;
    const payload = parse(payloadText);
    // The listeners as they are now, in a table without a prototype: one that a listener
    // adds or removes takes effect from the next event.
    const now = create(null);
    let count = 0;
    setForEach(set, (entry) => {
      now[count++] = entry;
    });
    for (let i = 0; i < count; i++) {
      try {
        now[i]({ event, payload });
      } catch (e) {
        report(e);
      }
    }
  };

  defineProperty(window, '__TAMRI__', {
    value: freeze({ invoke, listen, testOptions: TEST_OPTIONS }),
    enumerable: false, configurable: false, writable: false,
  });
})();
)JS";

// Listens on the window in the bubbling phase, so a page handler that already prevented the click
// keeps it. The composed path finds the link even when the click lands on an element inside it. A
// plain click without `_blank` stays with the view, and so does an address of another scheme: a
// relative link such as `/help` resolves to `app:` here and is left alone. The default action is
// cancelled before the call, so the view does not follow the link as well. A refused call is
// swallowed, which avoids an unhandled rejection; the user then sees nothing happen.
const std::string_view kLinkOpenerScript = R"JS((() => {
  if (location.protocol !== 'app:' || location.host !== 'localhost') return;
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const anchor = e.composedPath().find((el) => el instanceof HTMLAnchorElement);
    if (!anchor || !anchor.href) return;
    if (!(anchor.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let scheme;
    try {
      scheme = new URL(anchor.href).protocol;
    } catch {
      return;
    }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(scheme)) return;
    e.preventDefault();
    window.__TAMRI__.invoke('plugin:opener|open_url', { url: anchor.href }).catch(() => {});
  });
})();
)JS";

}  // namespace tamri::shell

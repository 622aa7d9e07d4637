// The page side of the bridge and of the link opener. User scripts are not subject to
// the page's security policy, so they need no hash.
#include "shell/page_scripts.h"

namespace tamri::shell {

const std::string_view kBridgeScript = R"JS((() => {
  // Only the program's own page gets the bridge.
  if (window.__TAMRI__ || location.protocol !== 'app:' || location.host !== 'localhost') return;
  const TOKEN = '@TOKEN@';
  // Plain data the program sets for the page (null but in test-seam builds).
  const TEST_OPTIONS = Object.freeze(@TEST_OPTIONS@);
  const channel = window.webkit.messageHandlers.tamri;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const listeners = new Map();

  const toBase64 = (bytes) => {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000)
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  };

  // The program's answer comes as the message of the reply's Error: the value's JSON
  // text after a "=", or after a "!" when the call failed. Any other failure is the
  // engine's own; an answer as a value means there was none (the program has ended).
  const settle = () => Promise.reject(null);
  const failed = (error) => {
    const text = error && error.message;
    if (typeof text === 'string') {
      const mark = text.charCodeAt(0);
      if (mark === 0x3d) return parse(text.slice(1));
      if (mark === 0x21) return Promise.reject(parse(text.slice(1)));
    }
    return Promise.reject(String(text ? text : error));
  };

  // The message of a call without arguments is the same every time: kept, one per name,
  // in a plain table (a Map's methods are the page's to replace, and the text holds the token).
  const withoutArgs = Object.create(null);

  // One call, one reply: resolves with the success value, rejects with the failure value.
  const invoke = (name, args) => {
    if (args === undefined && typeof name === 'string') {
      let text = withoutArgs[name];
      if (text === undefined) withoutArgs[name] = text = stringify({ cmd: name, token: TOKEN, args: {} });
      return post(text).then(settle, failed);
    }
    let message;
    if (args instanceof ArrayBuffer) args = new Uint8Array(args);
    if (ArrayBuffer.isView(args)) {
      message = { cmd: String(name), token: TOKEN,
                  bytes: toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)) };
    } else {
      message = { cmd: String(name), token: TOKEN, args: args === undefined ? {} : args };
    }
    let text;
    try {
      text = stringify(message);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post(text).then(settle, failed);
  };

  // Returns the function that removes this listener.
  const listen = (event, handler) => {
    const name = String(event);
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    const entry = (e) => handler(e);
    set.add(entry);
    return () => {
      set.delete(entry);
      if (set.size === 0 && listeners.get(name) === set) listeners.delete(name);
    };
  };

  const deliver = (event, payloadText) => {
    const set = listeners.get(event);
    if (!set) return;
    const payload = parse(payloadText);
    for (const handler of [...set]) {
      try {
        handler({ event, payload });
      } catch (e) {
        console.error(e);
      }
    }
  };

  Object.defineProperty(window, '__TAMRI__', {
    value: Object.freeze({ invoke, listen, testOptions: TEST_OPTIONS }),
    enumerable: false, configurable: false, writable: false,
  });
  // Events come in under a name only this run's own page knows.
  Object.defineProperty(window, '__TAMRI_EVENT_' + TOKEN, {
    value: deliver, enumerable: false, configurable: false, writable: false,
  });
})();
)JS";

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

#!/usr/bin/env python3
"""End to end: the page-to-program bridge under a long stress in the real window. Events
sent from a worker thread while the window is being set up, then bursts of calls of
every kind (answered on the window's thread, from the runtime thread, from a
thread of their own; text and raw bytes) with events, and calls answered late, with and
without newer calls meanwhile, so that every answer reaches its own call whatever came
between.
Every call must be answered correctly, the program must stay up, and the test build's
AddressSanitizer must write no report (WebKit's own allocator is swapped for the system
one so that the sanitizer sees the engine's memory too). Last, a hostile page script
lists the window's properties and replaces or watches every built-in the bridge could
touch while it holds its token or a message: it must find the token nowhere, and the
page must still work through the bridge."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_e2e import (click_element, expect, open_window, parse_options, private_env, run_script,  # noqa: E402
                     sanitizer_log, sanitizer_reports)

BURST = 300


def burst(driver, tag):
    """BURST calls at once, of every kind, and as many events; every answer checked."""
    got = driver.execute_async("""
        const [count, tag, done] = arguments;
        const calls = [];
        let events = 0;
        const stop = window.__TAMRI__.listen('e2e://stress', () => { events++; });
        for (let i = 0; i < count; i++) {
          switch (i % 6) {
            case 0: calls.push(window.__TAMRI__.invoke('crash_logging_get', {}).then((v) => v === false)); break;
            case 1: calls.push(window.__TAMRI__.invoke('upgrade_active', {}).then((v) => v === false)); break;
            case 2: calls.push(window.__TAMRI__.invoke('e2e_later', {ms: i % 40, text: tag + i})
                                 .then((v) => v === tag + i)); break;
            case 3: calls.push(window.__TAMRI__.invoke('e2e_bytes', new Uint8Array([i % 251, 1, 2]))
                                 .then((v) => v.size === 3 && v.first === i % 251)); break;
            case 4: calls.push(window.__TAMRI__.invoke('e2e_emit', {event: 'e2e://stress', payload: {i}})
                                 .then((v) => v === true)); break;
            default: calls.push(window.__TAMRI__.invoke('plugin:app|version', {}).then((v) => typeof v === 'string'));
          }
        }
        Promise.all(calls).then((oks) => {
          const wait = () => {
            if (events >= Math.floor((count + 1) / 6)) { stop(); done([oks.filter((ok) => !ok).length, events]); }
            else setTimeout(wait, 20);
          };
          wait();
        }, (e) => { stop(); done(['failed', String(e)]); });""", BURST, tag)
    expect(got, [0, (BURST + 1) // 6], f"wrong answers and events of burst {tag}")


def later(driver, ms, text):
    """Starts a call answered after `ms` milliseconds; its answer lands in window.__later."""
    driver.execute("""
        const [ms, text] = arguments;
        window.__later = window.__later || {};
        window.__TAMRI__.invoke('e2e_later', {ms, text}).then(
            (v) => { window.__later[text] = v; }, (e) => { window.__later[text] = ['failed', e]; });
        return 1;""", ms, text)


def later_answer(driver, text, timeout):
    return driver.wait_for(f"return (window.__later || {{}})[{text!r}] || null", timeout=timeout)



# A hostile page script: it wraps every built-in the bridge could use on its way (each
# wrapper notes what it is given, `this` included, and goes on as the built-in), puts
# getters and setters on prototypes, and keeps what it saw.
HOSTILE = r"""
const [token] = arguments;
const apply = Reflect.apply, construct = Reflect.construct, defineProperty = Object.defineProperty;
const getDescriptor = Object.getOwnPropertyDescriptor, ownKeys = Reflect.ownKeys, stringify = JSON.stringify;
const Text = String, includes = Function.prototype.call.bind(String.prototype.includes);
const log = { calls: 0, hits: [], names: [] };
window.__hostile = log;
let busy = false;
// What a hook makes of a value: a text, an object's own keys with what they hold (two
// levels down), so that a token anywhere in it shows.
const show = (value, depth = 2) => {
  try {
    if (typeof value === 'string') return value;
    if (typeof value !== 'object' || value === null) return typeof value === 'function' ? 'function' : Text(value);
    if (depth === 0) return 'object';
    let text = '{';
    const keys = ownKeys(value);
    for (let i = 0; i < keys.length && i < 64; i++) {
      const d = getDescriptor(value, keys[i]);
      text += Text(keys[i]) + ':' + (d && 'value' in d ? show(d.value, depth - 1) : 'accessor') + ';';
    }
    return text + '}';
  } catch (e) {
    return 'unreadable';
  }
};
const note = (where, self, args) => {
  if (busy) return;
  busy = true;
  try {
    log.calls++;
    let text = show(self);
    for (let i = 0; i < args.length; i++) text += ' | ' + show(args[i]);
    if (includes(text, token)) log.hits.push(where + ': ' + text.slice(0, 300));
  } finally {
    busy = false;
  }
};
const wrap = (owner, name, where) => {
  const original = owner[name];
  if (typeof original !== 'function') return;
  const wrapper = function (...args) {
    note(where, this, args);
    return new.target ? construct(original, args, new.target) : apply(original, this, args);
  };
  defineProperty(owner, name, { value: wrapper, writable: true, configurable: true });
};
const watch = (owner, name, where) => {
  // A getter that notes its object and answers nothing (so no toJSON, no then), and a
  // setter that notes and keeps the value as the object's own.
  defineProperty(owner, name, {
    configurable: true,
    get() { note(where + ' get', this, []); return undefined; },
    set(v) { note(where + ' set', this, [v]); defineProperty(this, name, { value: v, writable: true, enumerable: true, configurable: true }); },
  });
};
const proxy = (owner, name) => {
  const original = owner[name];
  owner[name] = new Proxy(original, {
    apply(target, self, args) { note(name + '()', self, args); return apply(target, self, args); },
    construct(target, args, newTarget) { note('new ' + name, undefined, args); return construct(target, args, newTarget); },
  });
};
for (const name of ['stringify', 'parse']) wrap(JSON, name, 'JSON.' + name);
for (const name of ['slice', 'charCodeAt', 'substring', 'substr', 'indexOf', 'concat', 'replace', 'split',
                    'startsWith', 'endsWith', 'at', 'charAt', 'codePointAt', 'trim', 'padStart', 'toString',
                    'valueOf', 'normalize', 'localeCompare', 'includes', 'repeat', Symbol.iterator])
  wrap(String.prototype, name, 'String.prototype.' + Text(name));
for (const name of ['fromCharCode', 'fromCodePoint', 'raw']) wrap(String, name, 'String.' + name);
for (const name of ['call', 'apply', 'bind']) wrap(Function.prototype, name, 'Function.prototype.' + name);
for (const name of ['then', 'catch', 'finally']) wrap(Promise.prototype, name, 'Promise.prototype.' + name);
for (const name of ['resolve', 'reject', 'all', 'race']) wrap(Promise, name, 'Promise.' + name);
for (const name of ['get', 'set', 'has', 'delete', 'forEach', 'keys', 'values', 'entries'])
  wrap(Map.prototype, name, 'Map.prototype.' + name);
for (const name of ['add', 'has', 'delete', 'forEach', 'keys', 'values', 'entries', Symbol.iterator])
  wrap(Set.prototype, name, 'Set.prototype.' + Text(name));
for (const name of ['push', 'pop', 'map', 'forEach', 'join', 'slice', 'concat', 'indexOf', 'includes', Symbol.iterator])
  wrap(Array.prototype, name, 'Array.prototype.' + Text(name));
for (const name of ['keys', 'values', 'entries', 'create', 'defineProperty', 'freeze', 'assign',
                    'getOwnPropertyDescriptor', 'getPrototypeOf', 'fromEntries'])
  wrap(Object, name, 'Object.' + name);
for (const name of ['hasOwnProperty', 'toString', 'valueOf', 'isPrototypeOf', 'propertyIsEnumerable'])
  wrap(Object.prototype, name, 'Object.prototype.' + name);
for (const name of ['apply', 'construct', 'get', 'set', 'ownKeys', 'defineProperty']) wrap(Reflect, name, 'Reflect.' + name);
for (const name of ['btoa', 'atob', 'String', 'Uint8Array', 'ArrayBuffer', 'DataView', 'Map', 'Set', 'Promise',
                    'TextEncoder', 'TextDecoder', 'Blob', 'Array', 'Object', 'Error', 'TypeError'])
  proxy(window, name);
for (const name of ['error', 'log', 'warn']) wrap(console, name, 'console.' + name);
const typed = Object.getPrototypeOf(Uint8Array.prototype);
for (const name of ['buffer', 'byteOffset', 'byteLength', 'length']) {
  const d = getDescriptor(typed, name);
  defineProperty(typed, name, { configurable: true, get() { note('TypedArray.' + name, this, []); return apply(d.get, this, []); } });
}
for (const name of ['subarray', 'slice', 'set', Symbol.iterator]) wrap(typed, name, 'TypedArray.' + Text(name));
for (const name of ['buffer', 'byteOffset', 'byteLength']) {
  const d = getDescriptor(DataView.prototype, name);
  defineProperty(DataView.prototype, name, { configurable: true, get() { note('DataView.' + name, this, []); return apply(d.get, this, []); } });
}
{
  const d = getDescriptor(ArrayBuffer.prototype, 'byteLength');
  defineProperty(ArrayBuffer.prototype, 'byteLength', { configurable: true, get() { note('ArrayBuffer.byteLength', this, []); return apply(d.get, this, []); } });
}
wrap(ArrayBuffer, 'isView', 'ArrayBuffer.isView');
defineProperty(ArrayBuffer, Symbol.hasInstance, { configurable: true, value(v) { note('ArrayBuffer[hasInstance]', this, [v]); return false; } });
{
  const d = getDescriptor(Set.prototype, 'size');
  defineProperty(Set.prototype, 'size', { configurable: true, get() { note('Set.size', this, []); return apply(d.get, this, []); } });
}
defineProperty(Promise.prototype, 'constructor', { configurable: true, get() { note('Promise.constructor', this, []); return Promise; } });
for (const name of ['toJSON', 'then', 'cmd', 'token', 'args', 'bytes', 'event', 'payload']) watch(Object.prototype, name, 'Object.prototype.' + name);
for (const name of ['toJSON', 'then']) watch(Array.prototype, name, 'Array.prototype.' + name);
watch(Error.prototype, 'message', 'Error.prototype.message');
for (const name of ['0', '1', '2', '3']) watch(Array.prototype, name, 'Array.prototype[' + name + ']');
for (const name of ['toJSON']) {
  watch(String.prototype, name, 'String.prototype.' + name);
  watch(Number.prototype, name, 'Number.prototype.' + name);
  watch(BigInt.prototype, name, 'BigInt.prototype.' + name);
}
// The window's own names, and what its bridge functions show of themselves.
for (const key of ownKeys(window)) log.names.push(Text(key));
log.sources = Text(window.__TAMRI__.invoke) + Text(window.__TAMRI__.listen) +
    (window.__TAMRI_EVENT__ ? Text(window.__TAMRI_EVENT__) : '');
// The hooks see what goes through them: a message of the script's own, token and all.
JSON.stringify({ cmd: 'probe', token });
const probe = log.hits.length;
log.hits = [];
return probe;
"""

# What the page's bridge must still do under the hooks: every kind of call and an event.
UNDER_HOOKS = r"""
const done = arguments[0];
const b = window.__TAMRI__;
const events = [];
const stop = b.listen('e2e://hostile', (e) => events.push(e));
const outcome = (p) => p.then((v) => ['ok', v], (e) => ['err', e]);
// Arguments of every kind the page's JSON has, written by the bridge as JSON.stringify
// writes them (the event brings them back as the program read them).
const sample = { a: [1, , 3, undefined, () => 1, NaN, -0, 1e21, 'ü\u2028"\\'], b: { c: undefined, d: null, e: { f: [[]] } },
                 'k"ey': true, 7: 'n', s: Symbol('s') };
const expected = JSON.parse(JSON.stringify(sample));
const loop = {};
loop.self = loop;
Promise.all([
  outcome(b.invoke('plugin:app|version')),
  outcome(b.invoke('crash_logging_get', {})),
  outcome(b.invoke('e2e_later', { ms: 5, text: 'x', nested: { list: [1, 'two', null, true, [3]], none: undefined } })),
  outcome(b.invoke('e2e_bytes', new Uint8Array([9, 8, 7]))),
  outcome(b.invoke('e2e_bytes', new Uint8Array([1, 2, 3, 4]).buffer)),
  outcome(b.invoke('e2e_bytes', new DataView(new Uint8Array([5, 6, 7, 8]).buffer, 1, 2))),
  outcome(b.invoke('no_such_command', {})),
  outcome(b.invoke('e2e_emit', { event: 'e2e://hostile', payload: { n: 1, list: ['a'] } })),
  outcome(b.invoke('e2e_later', { ms: 1, text: 'x', big: 1n })),
  outcome(b.invoke('e2e_later', { ms: 1, text: 'x', loop })),
  outcome(b.invoke('e2e_emit', { event: 'e2e://hostile', payload: sample })),
]).then((answers) => {
  const wait = () => {
    if (events.length >= 2) { stop(); done([answers, events, expected]); } else setTimeout(wait, 20);
  };
  wait();
});"""


def main():
    opts = parse_options()

    def body(run):
        env = private_env(run.scratch)
        reports = sanitizer_log(run.scratch, env)
        env["Malloc"] = "1"
        # A worker thread of the program sends events while the window is being set up.
        env["TAMRI_E2E_EARLY_EVENTS"] = "500"
        driver = open_window(run, env, opts.artifacts, opts.app, page_timeout=60)
        run_cases(driver, run.results, reports)
    return run_script(body, "tamri-e2e-stress-")


def run_cases(driver, results, reports):
    def bursts():
        for round_ in range(4):
            burst(driver, f"b{round_}-")
    results.check("bursts of every kind of call, every answer checked", bursts)

    def answered_late():
        # Nothing else meanwhile.
        later(driver, 300, "alone")
        expect(later_answer(driver, "alone", 30), "alone", "a late answer with no other call")
        # Newer calls meanwhile, answered before the older one.
        later(driver, 1500, "overtaken")
        burst(driver, "between-")
        expect(later_answer(driver, "overtaken", 30), "overtaken", "a late answer after newer calls")
        burst(driver, "last-")
    results.check("calls answered late, with and without newer calls meanwhile", answered_late)

    def hostile_page():
        token = driver.invoke("e2e_token")[1]
        expect(len(token), 32, "the bridge token")
        if not driver.execute(HOSTILE, token):
            raise AssertionError("the hooks did not see the token in the script's own message")
        seen = driver.execute("return window.__hostile")
        expect([n for n in seen["names"] if token in n], [], "window property names with the token")
        expect(token in seen["sources"], False, "the token in the bridge's function texts")
        answers, events, sample = driver.execute_async(UNDER_HOOKS)
        expect(answers[0][0] == "ok" and isinstance(answers[0][1], str), True, f"the version answered: {answers[0]}")
        expect(answers[1:], [["ok", False], ["ok", "x"], ["ok", {"size": 3, "first": 9}], ["ok", {"size": 4, "first": 1}],
                             ["ok", {"size": 2, "first": 6}], ["err", "Command no_such_command not found"], ["ok", True],
                             ["err", "TypeError: a BigInt value cannot be sent"],
                             ["err", "RangeError: the arguments are nested too deep"], ["ok", True]],
               "answers under the hooks")
        expect(events, [{"event": "e2e://hostile", "payload": {"n": 1, "list": ["a"]}},
                        {"event": "e2e://hostile", "payload": sample}], "the events under the hooks")
        # The page itself, under the hooks: its first steps by clicks, each through the bridge.
        for selector in ("[data-locale=en]", "[data-testid=language-confirm]", "[data-testid=eula-agree]",
                         "[data-testid=eula-continue]"):
            click_element(driver, selector)
        if not driver.wait_for("return document.querySelector('[data-testid=frame]')?.dataset.step === 'discovery'"):
            raise AssertionError("the page did not reach its discovery step under the hooks")
        seen = driver.execute("return window.__hostile")
        expect(seen["hits"], [], "what the hooks saw with the token in it")
        if seen["calls"] < 100:
            raise AssertionError(f"the hooks saw too little to be believed: {seen['calls']} calls")
    results.check("a hostile page script finds the token nowhere, and the page still works", hostile_page)

    def clean():
        expect(driver.execute("return location.href"), "app://localhost/", "the page still shown")
        expect(sanitizer_reports(reports, limit=4000), [], "sanitizer reports")
    results.check("the program is still up, and the sanitizer has nothing to report", clean)


if __name__ == "__main__":
    sys.exit(main())

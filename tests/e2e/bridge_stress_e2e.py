#!/usr/bin/env python3
"""End to end: the page-to-program bridge under a long stress in the real window. Events
sent from a worker thread while the window is being set up, then bursts of calls of
every kind (answered on the window's thread, from the runtime thread, from a
thread of their own; text and raw bytes) with events, and calls answered late, with and
without newer calls meanwhile, so that every answer is built in its own call's script
context whatever came between.
Every call must be answered correctly, the program must stay up, and the test build's
AddressSanitizer must write no report (WebKit's own allocator is swapped for the system
one so that the sanitizer sees the engine's memory too)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_e2e import (expect, open_window, parse_options, private_env, run_script, sanitizer_log,  # noqa: E402
                     sanitizer_reports)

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

    def clean():
        expect(driver.execute("return location.href"), "app://localhost/", "the page still shown")
        expect(sanitizer_reports(reports, limit=4000), [], "sanitizer reports")
    results.check("the program is still up, and the sanitizer has nothing to report", clean)


if __name__ == "__main__":
    sys.exit(main())

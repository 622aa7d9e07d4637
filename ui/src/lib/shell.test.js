import { afterEach, describe, expect, it, vi } from 'vitest';
import { invoke, listen, appVersion } from './shell.js';

afterEach(() => {
  delete globalThis.__TAMRI__;
});

describe('shell bridge wrapper', () => {
  it('passes name and arguments through and resolves with the reply', async () => {
    const bridge = { invoke: vi.fn(async () => true), listen: vi.fn() };
    globalThis.__TAMRI__ = bridge;
    await expect(invoke('crash_logging_get')).resolves.toBe(true);
    expect(bridge.invoke).toHaveBeenCalledWith('crash_logging_get', {});
    await appVersion();
    expect(bridge.invoke).toHaveBeenLastCalledWith('plugin:app|version', {});
  });

  it('rejects with the failure value unchanged', async () => {
    const failure = { code: 'not_connected', detail: null };
    globalThis.__TAMRI__ = { invoke: () => Promise.reject(failure), listen: vi.fn() };
    await expect(invoke('disconnect')).rejects.toBe(failure);
  });

  it('rejects instead of throwing when the bridge is missing', async () => {
    await expect(invoke('discover')).rejects.toMatch(/not available/);
  });

  it('hands listeners the payload and returns the unlisten function', () => {
    const unlisten = vi.fn();
    let registered;
    globalThis.__TAMRI__ = {
      invoke: vi.fn(),
      listen: (event, handler) => {
        registered = { event, handler };
        return unlisten;
      },
    };
    const seen = [];
    const stop = listen('session://status', (p) => seen.push(p));
    registered.handler({ event: 'session://status', payload: { state: 'ready' } });
    expect(registered.event).toBe('session://status');
    expect(seen).toEqual([{ state: 'ready' }]);
    stop();
    expect(unlisten).toHaveBeenCalledOnce();
  });
});

import { afterEach, describe, expect, it, vi } from 'vitest';
import { appVersion, call, callBytes, invoke, listen, openLink } from './shell.js';

afterEach(() => {
  delete globalThis.__TAMRI__;
  delete globalThis.open;
});

describe('shell bridge', () => {
  it('passes name and arguments through and resolves with the reply', async () => {
    const bridge = { invoke: vi.fn(async () => true), listen: vi.fn() };
    globalThis.__TAMRI__ = bridge;
    await expect(invoke('crash_logging_get')).resolves.toBe(true);
    expect(bridge.invoke).toHaveBeenCalledWith('crash_logging_get', {});
    await appVersion();
    expect(bridge.invoke).toHaveBeenLastCalledWith('plugin:app|version', {});
    await callBytes('stage_firmware_file', new Uint8Array([1, 2]));
    expect(bridge.invoke).toHaveBeenLastCalledWith('stage_firmware_file', new Uint8Array([1, 2]));
  });

  it('invoke rejects with the failure value unchanged; call normalises it', async () => {
    const failure = { code: 'not_connected', detail: null };
    globalThis.__TAMRI__ = { invoke: () => Promise.reject(failure), listen: vi.fn() };
    await expect(invoke('disconnect')).rejects.toBe(failure);
    globalThis.__TAMRI__ = { invoke: () => Promise.reject('Command x not allowed by ACL'), listen: vi.fn() };
    await expect(call('x')).rejects.toEqual({ code: 'Command x not allowed by ACL', detail: null });
  });

  it('outside the program every call and subscription fails with internal', async () => {
    await expect(call('discover')).rejects.toMatchObject({ code: 'internal' });
    await expect(listen('session://status', () => {})).rejects.toMatchObject({ code: 'internal' });
  });

  it('hands listeners the payload and resolves to the unlisten function', async () => {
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
    const stop = await listen('session://status', (p) => seen.push(p));
    registered.handler({ event: 'session://status', payload: { state: 'ready' } });
    expect(registered.event).toBe('session://status');
    expect(seen).toEqual([{ state: 'ready' }]);
    stop();
    expect(unlisten).toHaveBeenCalledOnce();
  });

  it('opens a refused link in a new window instead', async () => {
    globalThis.__TAMRI__ = { invoke: () => Promise.reject('Not allowed to open url https://x.org/'), listen: vi.fn() };
    globalThis.open = vi.fn();
    await openLink('https://x.org/');
    expect(globalThis.open).toHaveBeenCalledWith('https://x.org/', '_blank', 'noopener');
  });
});

import { describe, expect, it, vi } from 'vitest';
import { createUpdater } from './update.js';

/** A fake program: command answers by name, and events the test can send. */
function fakeProgram(answers) {
  const listeners = new Map();
  const calls = [];
  const invoke = vi.fn(async (name) => {
    calls.push(name);
    const answer = answers[name];
    if (typeof answer === 'function') return answer();
    if (answer instanceof Error) throw answer.cause;
    return answer;
  });
  const listen = (event, handler) => {
    listeners.set(event, handler);
    return () => listeners.delete(event);
  };
  const emit = (event, payload) => listeners.get(event)?.(payload);
  return { invoke, listen, emit, calls, listeners };
}
const fail = (value) => new Error('refused', { cause: value });

describe('self-update check', () => {
  it('uses the staging commands on the staging channel', async () => {
    const p = fakeProgram({ update_channel: 'staging', staging_update_check: '9.0.0-rc.1' });
    const u = createUpdater({ ...p, inShell: () => true });
    await u.check();
    expect(u.state).toMatchObject({ phase: 'available', version: '9.0.0-rc.1', channel: 'staging' });
    expect(p.calls).toEqual(['update_channel', 'staging_update_check']);
  });

  it('uses the shell updater on the stable feed, also when the channel cannot be asked', async () => {
    const p = fakeProgram({ update_channel: fail('Command update_channel not found'), 'plugin:updater|check': null });
    const u = createUpdater({ ...p, inShell: () => true });
    await u.check();
    expect(u.state.phase).toBe('uptodate');
    expect(p.calls).toEqual(['update_channel', 'plugin:updater|check']);
  });

  it('reads a missing release document as up to date and other failures as errors', async () => {
    const missing = fakeProgram({
      update_channel: 'staging',
      staging_update_check: fail({
        code: 'update_check_failed',
        detail: 'Could not fetch a valid release JSON from the remote',
      }),
    });
    const u = createUpdater({ ...missing, inShell: () => true });
    await u.check();
    expect(u.state.phase).toBe('uptodate');

    const broken = fakeProgram({ update_channel: 'stable', 'plugin:updater|check': fail('TLS handshake failed') });
    const v = createUpdater({ ...broken, inShell: () => true });
    await v.check(true);
    expect(v.state.phase).toBe('idle');
    await v.check();
    expect(v.state).toMatchObject({ phase: 'error', error: 'TLS handshake failed' });
  });

  it('does nothing outside the shell', async () => {
    const p = fakeProgram({});
    const u = createUpdater({ ...p, inShell: () => false });
    await u.check();
    expect(u.state.phase).toBe('idle');
    expect(p.calls).toEqual([]);
  });
});

describe('self-update install', () => {
  it('follows the staging progress event, then restarts', async () => {
    const p = fakeProgram({
      update_channel: 'staging',
      staging_update_check: '9.0.0',
      upgrade_active: false,
      staging_update_install: () => {
        p.emit('app-update://progress', { percent: 30 });
        p.emit('app-update://progress', { percent: 60 });
        return null;
      },
      'plugin:process|restart': null,
    });
    const u = createUpdater({ ...p, inShell: () => true });
    const seen = [];
    u.subscribe((s) => seen.push(s.percent));
    await u.check();
    await u.install();
    expect(seen).toContain(30);
    expect(seen).toContain(60);
    expect(u.state.percent).toBe(100);
    expect(p.calls.slice(-2)).toEqual(['staging_update_install', 'plugin:process|restart']);
    expect(p.listeners.size).toBe(0);
  });

  it('counts the stable download in percent of its announced length', async () => {
    const p = fakeProgram({
      update_channel: 'stable',
      'plugin:updater|check': { version: '9.0.0', notes: null },
      upgrade_active: false,
      'plugin:updater|download_and_install': () => {
        p.emit('updater://download', { event: 'Started', contentLength: 3 });
        p.emit('updater://download', { event: 'Progress', chunkLength: 1 });
        return null;
      },
      'plugin:process|restart': null,
    });
    const u = createUpdater({ ...p, inShell: () => true });
    const seen = [];
    u.subscribe((s) => seen.push(s.percent));
    await u.check();
    await u.install();
    expect(seen).toContain(33);
    expect(p.calls).toContain('plugin:process|restart');
  });

  it('refuses while a firmware update runs, or when that cannot be asked', async () => {
    for (const active of [true, fail('Command upgrade_active not found')]) {
      const p = fakeProgram({ update_channel: 'staging', staging_update_check: '9.0.0', upgrade_active: active });
      const u = createUpdater({ ...p, inShell: () => true });
      await u.check();
      await u.install();
      expect(u.state).toMatchObject({ phase: 'error', error: 'dfu_in_progress' });
      expect(p.calls).not.toContain('staging_update_install');
    }
  });

  it('shows a failed install as code and detail, without restarting', async () => {
    const p = fakeProgram({
      update_channel: 'staging',
      staging_update_check: '9.0.0',
      upgrade_active: false,
      staging_update_install: fail({ code: 'update_install_failed', detail: 'the signature does not match the file' }),
    });
    const u = createUpdater({ ...p, inShell: () => true });
    await u.check();
    await u.install();
    expect(u.state).toMatchObject({
      phase: 'error',
      error: 'update_install_failed: the signature does not match the file',
    });
    expect(p.calls).not.toContain('plugin:process|restart');
  });
});

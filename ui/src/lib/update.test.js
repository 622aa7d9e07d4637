import { describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { createUpdater, progressStep, statusText } from './update.js';

function deps(over = {}) {
  return {
    inShell: () => true,
    call: vi.fn(async (name) => (name === 'update_channel' ? 'stable' : name === 'upgrade_active' ? false : null)),
    listen: vi.fn(async () => () => {}),
    relaunch: vi.fn(async () => null),
    updaterCheck: vi.fn(async () => null),
    updaterDownloadAndInstall: vi.fn(async () => null),
    appVersion: vi.fn(async () => '1.5.0'),
    ...over,
  };
}

describe('self-update', () => {
  const noRelease = 'Could not fetch a valid release JSON from the remote';
  const unreached = 'Could not reach the update server: Could not resolve host: storage.example';
  const serverError = 'The update server answered with an error: 503 Service Unavailable';
  const staging = (/** @type {unknown} */ failure) => ({
    call: vi.fn(async (/** @type {string} */ n) => (n === 'update_channel' ? 'staging' : n === 'staging_update_check' ? Promise.reject(failure) : null)),
  });

  it.each([
    ['stable, no release published', { updaterCheck: vi.fn(async () => Promise.reject(noRelease)) }, 'uptodate', null],
    ['staging, no release published', staging({ code: 'update_check_failed', detail: noRelease }), 'uptodate', null],
    ['stable, no server reached', { updaterCheck: vi.fn(async () => Promise.reject(unreached)) }, 'error', unreached],
    ['staging, no server reached', staging({ code: 'update_check_failed', detail: unreached }), 'error', `update_check_failed: ${unreached}`],
    ['stable, a server error', { updaterCheck: vi.fn(async () => Promise.reject(serverError)) }, 'error', serverError],
    ['staging, a server error', staging({ code: 'update_check_failed', detail: serverError }), 'error', `update_check_failed: ${serverError}`],
  ])('a check the user starts: %s', async (_, over, phase, error) => {
    const u = createUpdater(deps(over));
    await u.check(false);
    expect(get(u)).toMatchObject({ phase, error });
    expect(statusText(get(u)).key).toBe(phase === 'error' ? 'update.failed' : 'update.upToDate');
  });

  it('the silent start check leaves the phase alone on failure', async () => {
    const u = createUpdater(deps({ updaterCheck: vi.fn(async () => Promise.reject(noRelease)) }));
    await u.check(true);
    expect(get(u).phase).toBe('idle');
  });

  it.each([
    ['stable with an update', { updaterCheck: vi.fn(async () => ({ version: '2.0.0' })) }, 'available', '2.0.0'],
    ['stable without', {}, 'uptodate', null],
    ['staging with a version', { call: vi.fn(async (n) => (n === 'update_channel' ? 'staging' : n === 'staging_update_check' ? '2.1.0-rc' : null)) }, 'available', '2.1.0-rc'],
    ['staging without', { call: vi.fn(async (n) => (n === 'update_channel' ? 'staging' : null)) }, 'uptodate', null],
    ['channel unknown counts as stable', { call: vi.fn(async () => Promise.reject('nope')) }, 'uptodate', null],
  ])('%s', async (_, over, phase, version) => {
    const u = createUpdater(deps(over));
    await u.check(false);
    expect(get(u).phase).toBe(phase);
    expect(get(u).version).toBe(version);
  });

  it('outside the shell nothing is checked', async () => {
    const d = deps({ inShell: () => false });
    const u = createUpdater(d);
    await u.check(false);
    expect(get(u).phase).toBe('idle');
    expect(d.call).not.toHaveBeenCalled();
  });

  it('an install while a headset update runs is blocked', async () => {
    const d = deps({
      updaterCheck: vi.fn(async () => ({ version: '2' })),
      call: vi.fn(async (n) => (n === 'upgrade_active' ? true : 'stable')),
    });
    const u = createUpdater(d);
    await u.check(false);
    await u.install();
    expect(get(u)).toMatchObject({ phase: 'error', error: 'dfu_in_progress' });
    expect(statusText(get(u)).key).toBe('update.blockedByUpgrade');
    expect(d.updaterDownloadAndInstall).not.toHaveBeenCalled();
  });

  it('an install whose busy probe fails counts as blocked; a free one installs and relaunches', async () => {
    const failing = deps({ updaterCheck: vi.fn(async () => ({ version: '2' })), call: vi.fn(async (n) => (n === 'upgrade_active' ? Promise.reject('x') : 'stable')) });
    const u1 = createUpdater(failing);
    await u1.check(false);
    await u1.install();
    expect(get(u1).error).toBe('dfu_in_progress');

    const free = deps({ updaterCheck: vi.fn(async () => ({ version: '2' })) });
    const u2 = createUpdater(free);
    await u2.check(false);
    await u2.install();
    expect(free.relaunch).toHaveBeenCalledOnce();
    expect(get(u2).percent).toBe(100);
  });

  it('counts download progress from the updater\'s events', () => {
    let s = { total: 0, received: 0, percent: 0 };
    s = progressStep(s, { event: 'Started', contentLength: 300 });
    s = progressStep(s, { event: 'Progress', chunkLength: 100 });
    expect(s.percent).toBe(33);
    s = progressStep(s, { event: 'Progress', chunkLength: 100 });
    expect(s.percent).toBe(67);
    s = progressStep(s, { event: 'Finished' });
    expect(s.percent).toBe(100);
    // Without a length the percent waits for the end.
    expect(progressStep(progressStep({ total: 0, received: 0, percent: 0 }, { event: 'Started', contentLength: null }), { event: 'Progress', chunkLength: 5 }).percent).toBe(0);
  });

  it('status line in the idle phase names the version or a dash', () => {
    expect(statusText({ phase: 'idle', appVersion: '', testBuild: false })).toEqual({ key: 'update.appVersion', params: { version: '—' } });
    expect(statusText({ phase: 'idle', appVersion: '1.5.0', testBuild: true })).toEqual({ key: 'update.appVersionTest', params: { version: '1.5.0' } });
  });
});

import { describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { compareVersions, createUpdate, failureReport, offer, reasonKey, timeLeft } from './firmware.js';
import { fakeBridge, tick } from './testing/fakeBridge.js';

const br = (id, v) => ({ id, name: id, description: '', latest_version: v });

describe('offer', () => {
  it.each([
    ['one newer branch', { current_version: '1.2.3', branches: [br('s', '1.2.4')] }, 's', 'update'],
    ['one equal branch', { current_version: '1.2.3', branches: [br('s', '1.2.3')] }, null, 'none'],
    ['two branches, highest newer wins', { current_version: '1.0.0', branches: [br('a', '1.1.0'), br('b', '1.10.0')] }, 'b', 'choose'],
    ['equal versions: the earlier branch', { current_version: '1.0.0', branches: [br('a', 'v2.0.0'), br('b', '2.0.0-beta')] }, 'a', 'choose'],
    ['no digit groups are never newer', { current_version: 'x', branches: [br('a', '9.9.9')] }, null, 'none'],
    ['no result', null, null, 'none'],
  ])('%s', (_, result, target, action) => {
    const o = offer(result);
    expect(o.target?.id ?? null).toBe(target);
    expect(o.action).toBe(action);
  });

  it.each([
    ['1.2', '1.2.0', 0], ['1.10', '1.9', 1], ['1.a', '1.0', 0], ['1', '1.0.1', -1],
  ])('%s against %s', (a, b, wanted) => expect(compareVersions(a, b)).toBe(wanted));
});

describe('progress and outcome', () => {
  it('the percent never goes down except right after reconnecting', () => {
    const u = createUpdate({ call: fakeBridge().call, listen: fakeBridge().listen });
    const seq = [['progress', 40], ['progress', 30], ['phase', 'reconnecting'], ['progress', 5], ['progress', 3], ['progress', 50]];
    const seen = seq.map(([kind, v]) => {
      if (kind === 'progress') u.handlers.progress({ percent: v });
      else u.handlers.phase({ stage: v });
      return get(u).percent;
    });
    expect(seen).toEqual([40, 40, 40, 5, 5, 50]);
    expect(get(u).stage).toBe('transferring');
  });

  it.each([
    [10, 7, null],
    [10, 50, 'device.timeLeftSoon'],
    [120, 50, 'device.timeLeft'],
  ])('time left after %d s at %d %%', (s, p, key) => expect(timeLeft(s, p)?.key ?? null).toBe(key));

  it('rounds the minutes left up', () => expect(timeLeft(100, 10)?.params).toEqual({ min: 15 }));

  it.each([
    ['link_lost', 'err.dfu.range'], ['reconnect_failed', 'err.dfu.range'], ['protocol', 'err.dfu.rejected'],
    ['board_not_ready', 'err.dfu.rejected'], ['internal', 'err.dfu.internal'], ['user_aborted', 'err.dfu.cancelled'],
    ['odd', 'err.dfu.unknown'], [null, 'err.dfu.unknown'],
  ])('reason %s reads %s', (reason, key) => expect(reasonKey(reason)).toBe(key));

  it('writes the failure report with dashes for what is missing', () => {
    expect(failureReport({ headset: 'QMX40', installed: '1.0.0', reason: 'link_lost', detail: 'gone' }))
      .toBe('\n---\nDevice info:\nHeadset: QMX40\nFirmware: 1.0.0\nUpdate to: —\nFailure: link_lost (gone)');
  });
});

describe('update store', () => {
  it.each([
    ['stable', 'download'],
    ['file', 'preparing'],
  ])('an update from %s starts at the stage %s, before the system answers', (branch, stage) => {
    const b = fakeBridge();
    b.handlers.start_upgrade = () => new Promise(() => {});
    const u = createUpdate({ call: b.call, listen: b.listen });
    void u.start(branch);
    expect(get(u)).toMatchObject({ state: 'running', stage, percent: 0 });
  });

  it('an update from a file stays in its preparation once started, and transfers from the first bytes sent', async () => {
    const b = fakeBridge();
    b.handlers.start_upgrade = () => null;
    const u = createUpdate({ call: b.call, listen: b.listen });
    await u.start('file');
    expect(get(u)).toMatchObject({ state: 'running', stage: 'preparing', percent: 0 });
    u.handlers.progress({ percent: 0 });
    expect(get(u).stage).toBe('transferring');
  });

  it('a refused start becomes the start error', async () => {
    const b = fakeBridge();
    b.handlers.start_upgrade = () => Promise.reject({ code: 'battery_low', detail: '12' });
    const u = createUpdate({ call: b.call, listen: b.listen });
    await u.start('file');
    expect(get(u)).toMatchObject({ state: 'error', startError: 'battery_low: 12', error: null });
  });

  it('a refused abort keeps the update running and shows the error', async () => {
    const b = fakeBridge();
    const toast = { error: vi.fn() };
    b.handlers.start_upgrade = () => null;
    b.handlers.abort = () => Promise.reject({ code: 'no_upgrade_running', detail: null });
    b.handlers.upgrade_active = () => true;
    const u = createUpdate({ call: b.call, listen: b.listen, toast });
    await u.start('stable');
    await u.abort();
    expect(get(u)).toMatchObject({ state: 'running', cancelling: false, error: null });
    expect(toast.error).toHaveBeenCalledWith({ code: 'no_upgrade_running', detail: null });
    expect(b.named('upgrade_active')).toHaveLength(1);
  });

  it('a refused abort of an update the program no longer runs, with no outcome heard, ends as unknown', async () => {
    const b = fakeBridge();
    const toast = { error: vi.fn() };
    b.handlers.start_upgrade = () => null;
    b.handlers.abort = () => Promise.reject({ code: 'no_upgrade_running', detail: null });
    b.handlers.upgrade_active = () => false;
    const u = createUpdate({ call: b.call, listen: b.listen, toast });
    await u.listen();
    await u.start('stable');
    await u.abort();
    expect(get(u)).toMatchObject({ state: 'error', error: { reason: 'unknown', detail: null }, cancelling: false });
    expect(reasonKey(get(u).error?.reason)).toBe('err.dfu.unknown');
    expect(toast.error).toHaveBeenCalledWith({ code: 'no_upgrade_running', detail: null });
    // An outcome the program sent before its refusal stands.
    await u.start('stable');
    b.handlers.abort = () => {
      b.emit('upgrade://state', { state: 'completed' });
      return Promise.reject({ code: 'no_upgrade_running', detail: null });
    };
    await u.abort();
    expect(get(u).state).toBe('completed');
  });

  it('a cancel while a discovery scan holds the start never starts the update', async () => {
    const b = fakeBridge();
    let scanDone = () => {};
    const u = createUpdate({ call: b.call, listen: b.listen, waitForScan: () => new Promise((r) => (scanDone = r)) });
    const started = u.start('stable');
    await u.abort();
    expect(get(u)).toMatchObject({ state: 'running', cancelling: true });
    scanDone();
    await started;
    expect(get(u)).toMatchObject({ state: 'error', error: { reason: 'user_aborted', detail: null }, cancelling: false });
    expect(b.named('start_upgrade')).toHaveLength(0);
    expect(b.named('abort')).toHaveLength(0);
  });

  it('follows the events: confirm, error, completion', async () => {
    const b = fakeBridge();
    const refresh = vi.fn();
    const u = createUpdate({ call: b.call, listen: b.listen, refreshSnapshot: refresh });
    await u.listen();
    b.emit('upgrade://confirm', { kind: 'battery_low' });
    expect(get(u)).toMatchObject({ state: 'awaiting-confirm', confirmation: 'battery_low' });
    b.emit('upgrade://error', { reason: 'user_aborted', detail: '  ' });
    expect(get(u)).toMatchObject({ state: 'error', error: { reason: 'user_aborted', detail: null } });
    b.emit('upgrade://state', { state: 'completed' });
    expect(get(u).state).toBe('completed');
    expect(refresh).toHaveBeenCalledOnce();
    await tick();
  });
});

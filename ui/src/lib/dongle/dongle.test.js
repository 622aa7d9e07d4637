import { describe, it, expect } from 'vitest';
import { get } from 'svelte/store';
import { mergeAttached, progressPct, callState, codecName, radioRate, dongleFirmware, createDongles } from './dongle.js';

const live = { deviceId: 'd1', mode: 'hq' };

describe('dongle records', () => {
  it.each([
    ['a new dongle is appended', [{ deviceId: 'd0' }], { deviceId: 'd1', control: true, live: null }, [{ deviceId: 'd0' }, { deviceId: 'd1', control: true, live: null }]],
    ['a known one without live state keeps the old live state when it has a control link', [{ deviceId: 'd1', live }], { deviceId: 'd1', control: true, live: null }, [{ deviceId: 'd1', control: true, live }]],
    ['without a control link it drops it', [{ deviceId: 'd1', live }], { deviceId: 'd1', control: false, live: null }, [{ deviceId: 'd1', control: false, live: null }]],
    ['a new live state replaces the old', [{ deviceId: 'd1', live }], { deviceId: 'd1', control: true, live: { mode: 'gaming' } }, [{ deviceId: 'd1', control: true, live: { mode: 'gaming' } }]],
  ])('%s', (_, list, d, want) => expect(mergeAttached(list, d)).toEqual(want));

  it.each([[0, 0, 0], [50, 0, 0], [1, 3, 33], [300, 200, 100], [200, 200, 100]])('progress %i of %i is %i %%', (sent, total, pct) => expect(progressPct(sent, total)).toBe(pct));

  it.each([
    [null, 'none'],
    [{ call: false, usbMicrophone: false }, 'none'],
    [{ call: true, canSetModeDuringCall: true, mode: 'hq' }, 'warn'],
    [{ usbMicrophone: true, canSetModeDuringCall: true, mode: 'broadcast' }, 'lock'],
    [{ call: true, canSetModeDuringCall: false, mode: 'hq' }, 'lock'],
  ])('call state of %j is %s', (l, want) => expect(callState(l)).toBe(want));

  it('names codecs, rates and firmware', () => {
    expect([codecName('aptx_adaptive', 'lossless'), codecName('aptx_adaptive'), codecName('none'), codecName(undefined), codecName('swb')]).toEqual(['aptX Lossless', 'aptX Adaptive', null, null, 'Super Wideband']);
    expect([radioRate(48000), radioRate(44100), radioRate(96000)]).toEqual(['48 kHz', '44.1 kHz', '96 kHz']);
    expect(dongleFirmware({ firmware: { kind: 'version', major: 2, minor: 7 }, live: null })).toBe('2.7');
    expect(dongleFirmware({ firmware: { kind: 'unknown' }, live: { firmware: '3.1.0' } })).toBe('3.1.0');
  });
});

function fixture(answers = {}, session = null) {
  const calls = [];
  const h = {};
  const toasts = [];
  const s = createDongles({
    call: async (n, a) => {
      calls.push([n, a]);
      const v = answers[n];
      if (v instanceof Error) throw { code: v.message };
      return v;
    },
    listen: async (ev, f) => { h[ev] = f; return () => {}; },
    toast: { error: (e) => toasts.push(`err.${e.code}`), info: (k) => toasts.push(k) },
    sessionDeviceId: () => session,
    disconnectSession: async () => calls.push(['disconnect']),
  });
  return { s, calls, h, toasts };
}

describe('dongle store', () => {
  it('keeps showing the first dongle; the view returns to idle when the last leaves', async () => {
    const f = fixture({ list_dongles: [{ deviceId: 'a', control: true, live: null }] });
    await f.s.start();
    f.h['dongle://attached']({ deviceId: 'b', control: true, live: null });
    expect(get(f.s.current).deviceId).toBe('a');
    f.h['dongle://live']({ deviceId: 'a', mode: 'hq' });
    expect(get(f.s.live).mode).toBe('hq');
    await f.s.setMode('gaming');
    expect(f.calls.at(-1)).toEqual(['dongle_set_mode', { device_id: 'a', mode: 'gaming', transport: null }]);
    f.h['dongle://detached']({ deviceId: 'a' });
    f.h['dongle://detached']({ deviceId: 'b' });
    expect(get(f.s.attached)).toBe(false);
  });

  it('runs an update: disconnects a headset behind the dongle first, follows progress and outcome', async () => {
    const f = fixture({ list_dongles: [{ deviceId: 'a', control: true, live: null }], dongle_check_firmware: { decision: 'update', latest: '3.2', current: '3.1' }, dongle_set_mode: 'stored_not_active' }, 'dongle:AA');
    await f.s.start();
    await f.s.checkFirmware();
    await f.s.startUpgrade();
    expect(f.calls.slice(-2)).toEqual([['disconnect'], ['dongle_start_upgrade', { device_id: 'a' }]]);
    f.h['dongle_upgrade://phase']({ phase: 'transferring' });
    f.h['dongle_upgrade://progress']({ sent: 600, total: 500 });
    expect(get(f.s).update).toMatchObject({ stage: 'running', phase: 'transferring', pct: 100 });
    f.h['dongle://detached']({ deviceId: 'a' });
    expect(get(f.s).update.stage).toBe('running');
    f.h['dongle_upgrade://state']({ state: 'completed' });
    expect(get(f.s).update).toEqual({ stage: 'done', version: '3.2' });
    f.h['dongle_upgrade://state']({ state: 'failed' });
    expect(get(f.s).update).toEqual({ stage: 'failed', reason: 'internal_error' });
  });

  it('reports a mode stored for later and command failures', async () => {
    const f = fixture({ list_dongles: [{ deviceId: 'a' }], dongle_set_mode: 'stored_not_active', dongle_start_pairing: new Error('busy'), dongle_set_local_mic_mute: true });
    await f.s.start();
    await f.s.setMode('broadcast', 'le');
    expect(await f.s.startPairing()).toBe(false);
    expect(f.toasts).toEqual(['dongle.storedNotActive', 'err.busy']);
    f.h['dongle://live']({ deviceId: 'a', localMicMute: false });
    await f.s.setLocalMicMute(true);
    expect(get(f.s.live).localMicMute).toBe(true);
  });
});

import { describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { createSession } from './session.js';
import { createCheck, createUpdate } from './firmware.js';
import { createFlow } from './updateFlow.js';
import { fakeBridge, tick } from './testing/fakeBridge.js';

async function setup(battery) {
  const b = fakeBridge();
  const s = createSession({ call: b.call, listen: b.listen, remember: () => {} });
  const toast = { info: vi.fn(), error: vi.fn() };
  const update = createUpdate({ call: b.call, listen: b.listen, toast });
  const check = createCheck(b.call);
  const goUpdating = vi.fn();
  const flow = createFlow({ session: s, check, update, call: b.call, callBytes: b.call, toast, goUpdating });
  const p = s.connect('a', 'QMX40');
  await tick();
  b.last('connect').resolve({ deviceId: 'a', btName: 'QMX40', firmwareGate: { blocked: false }, state: { info: { firmwareVersion: '1.0.0' }, battery: battery === undefined ? undefined : { percent: battery } } });
  await p;
  return { b, s, toast, flow, update, goUpdating };
}

const br = (id, v) => ({ id, name: id, latest_version: v });

describe('update flow', () => {
  it.each([
    [24, false],
    [25, true],
    [undefined, true],
  ])('battery %s: checks %s', async (battery, checks) => {
    const { b, toast, flow } = await setup(battery);
    b.handlers.check_firmware = () => ({ current_version: '1.0.0', branches: [br('stable', '1.1.0')] });
    await flow.start();
    expect(b.named('check_firmware').length > 0).toBe(checks);
    expect(toast.info.mock.calls.some((c) => c[0] === 'toast_battery_too_low')).toBe(!checks);
  });

  it('one branch at the installed version: up to date', async () => {
    const { b, toast, flow } = await setup(80);
    b.handlers.check_firmware = () => ({ current_version: '1.0.0', branches: [br('stable', '1.0.0')] });
    await flow.start();
    expect(toast.info).toHaveBeenCalledWith('status_firmware_up_to_date');
    expect(get(flow).active).toBe(false);
  });

  it('two branches open the picker with both', async () => {
    const { b, flow } = await setup(80);
    b.handlers.check_firmware = () => ({ current_version: '1.0.0', branches: [br('stable', '1.0.0'), br('beta', '1.2.0')] });
    await flow.start();
    expect(get(flow).picker?.map((x) => x.id)).toEqual(['stable', 'beta']);
  });

  it('a file is staged as raw bytes, installs, and a retry reuses it without staging again', async () => {
    const { b, flow, update, goUpdating } = await setup(80);
    b.handlers.stage_firmware_file = () => ({ size: 4, sha256: 'ab'.repeat(32), variant: 'qmx40' });
    b.handlers.start_upgrade = () => Promise.reject('transport: gone');
    await flow.startFile({ name: 'fw.bin', size: 4, arrayBuffer: async () => new Uint8Array([1, 2, 3, 4]).buffer });
    expect(b.last('stage_firmware_file').args).toEqual(new Uint8Array([1, 2, 3, 4]));
    expect(get(flow).fileConfirm).toMatchObject({ name: 'fw.bin', size: 4 });
    flow.confirmFile();
    flow.install();
    expect(goUpdating).toHaveBeenCalledOnce();
    await tick();
    await tick();
    expect(b.last('start_upgrade').args).toEqual({ branch_id: 'file' });
    expect(get(update).state).toBe('error');
    await flow.retry();
    expect(get(flow).prepFile).toMatchObject({ name: 'fw.bin' });
    expect(b.named('stage_firmware_file')).toHaveLength(1);
  });

  it.each([
    [16 * 1024 * 1024, true],
    [16 * 1024 * 1024 + 1, false],
  ])('a file of %i bytes is staged: %s', async (size, staged) => {
    const { b, toast, flow } = await setup(80);
    b.handlers.stage_firmware_file = () => ({ size, sha256: 'ab'.repeat(32), variant: 'qmx40' });
    const arrayBuffer = vi.fn(async () => new Uint8Array([1, 2, 3, 4]).buffer);
    await flow.startFile({ name: 'fw.bin', size, arrayBuffer });
    expect(b.named('stage_firmware_file')).toHaveLength(staged ? 1 : 0);
    expect(arrayBuffer).toHaveBeenCalledTimes(staged ? 1 : 0);
    if (staged) return;
    expect(toast.error).toHaveBeenCalledWith({ code: 'firmware_file_invalid', detail: 'file is 16777217 bytes, more than any firmware image' });
    expect(get(flow).active).toBe(false);
  });
});

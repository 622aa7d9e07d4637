import { describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { createSession, displayName, firmwareText, modelKey } from './session.js';
import { fakeBridge, tick } from './testing/fakeBridge.js';

const snap = (id, name = 'My QMX40') => ({ deviceId: id, btName: name, model: null, firmwareGate: { blocked: false }, livePolling: false, state: { battery: { percent: 50 } } });

function setup() {
  const b = fakeBridge();
  const remember = vi.fn();
  const s = createSession({ call: b.call, listen: b.listen, remember });
  return { b, s, remember };
}

async function connected(id = 'a') {
  const t = setup();
  const p = t.s.connect(id, 'n');
  await tick();
  t.b.last('connect').resolve(snap(id));
  expect(await p).toBe(true);
  return t;
}

describe('names', () => {
  it.each([
    ['QMX40', 'qmx40'],
    ['  my old qmx40 ', 'qmx40'],
    ['Studio QMX70.2', 'qmx702'],
    ['QMX40 Pro', null],
    ['XQMX40', null],
    ['', null],
  ])('%j is recognised as %j', (name, key) => expect(modelKey(name)).toBe(key));

  it.each([
    [{ firmwareVersion: '1.2.3' }, '1.2.3'],
    [{ appVersionRaw: 'app 10.20.30-x 4.5.6' }, '10.20.30'],
    [{ appVersionRaw: 'raw' }, 'raw'],
    [{}, ''],
  ])('firmware text of %j', (info, wanted) => expect(firmwareText({ info })).toBe(wanted));

  it('display name prefers the name part', () => {
    expect(displayName({ btName: 'bt', state: { name: { prefix: 'Anna', model: 'QMX40' } } })).toBe('Anna QMX40');
    expect(displayName({ btName: 'bt', state: { name: { prefix: '', model: 'QMX40' } } })).toBe('QMX40');
    expect(displayName({ btName: 'bt', state: {} })).toBe('bt');
  });
});

describe('connect', () => {
  it('of two connects only the last applies', async () => {
    const { b, s, remember } = setup();
    const first = s.connect('a', 'A');
    await tick();
    const second = s.connect('b', 'B');
    await tick();
    const [c1, c2] = b.named('connect');
    c2.resolve(snap('b'));
    expect(await second).toBe(true);
    c1.resolve(snap('a'));
    expect(await first).toBe(false);
    expect(get(s.snapshot).deviceId).toBe('b');
    expect(get(s.status).state).toBe('ready');
    expect(remember).toHaveBeenCalledTimes(1);
    expect(remember).toHaveBeenCalledWith('b');
  });

  it('ignores a snapshot of another device while connecting and keeps one of the target', async () => {
    const { b, s } = setup();
    const p = s.connect('a', 'A');
    await tick();
    b.emit('device://snapshot', snap('other'));
    expect(get(s.snapshot)).toBeNull();
    const early = { ...snap('a'), livePolling: true };
    b.emit('device://snapshot', early);
    b.last('connect').resolve(snap('a'));
    await p;
    expect(get(s.snapshot)).toBe(early);
  });

  it('a failed connect keeps the error and clears the session', async () => {
    const { b, s } = setup();
    const p = s.connect('a', 'A');
    await tick();
    b.last('connect').reject({ code: 'connect_failed', detail: 'x' });
    expect(await p).toBe(false);
    expect(get(s.connectError)).toEqual({ code: 'connect_failed', detail: 'x' });
    expect(get(s.status)).toBeNull();
    expect(get(s.connecting)).toBe(false);
  });
});

describe('status events', () => {
  it('an expected loss gives no notice; an unexpected one does', async () => {
    const { b, s } = await connected();
    const ended = vi.fn();
    s.onEnded(ended);
    b.emit('session://status', { state: 'lost', reason: 'link_lost', expected: true });
    expect(get(s.notice)).toBeNull();
    expect(ended).toHaveBeenCalledWith(true);

    const t = await connected();
    const unexpected = vi.fn();
    t.s.onUnexpectedDisconnect(unexpected);
    t.b.emit('session://status', { state: 'lost', reason: 'link_lost', expected: false });
    expect(get(t.s.notice)).toEqual({ reason: 'device_disconnected', detail: 'link_lost', deviceName: 'My QMX40' });
    expect(unexpected).toHaveBeenCalledOnce();
    expect(get(t.s.snapshot)).toBeNull();
  });

  it('a loss during a firmware update ends the session without a notice', async () => {
    const { b, s } = await connected();
    s.setUpgradeGuard(() => true);
    const unexpected = vi.fn();
    s.onUnexpectedDisconnect(unexpected);
    b.emit('session://status', { state: 'lost', reason: 'x', expected: false });
    expect(get(s.notice)).toBeNull();
    expect(unexpected).not.toHaveBeenCalled();
    expect(get(s.active)).toBe(false);
  });

  it('a page-initiated disconnect is expected', async () => {
    const { b, s } = await connected();
    b.handlers.disconnect = () => null;
    const ended = vi.fn();
    s.onEnded(ended);
    await s.disconnect();
    expect(ended).toHaveBeenCalledWith(true);
    expect(get(s.notice)).toBeNull();
  });

  it('updates replace their part and reach the listeners', async () => {
    const { b, s } = await connected();
    const seen = vi.fn();
    s.onUpdate(seen);
    b.emit('device://update', { type: 'battery', data: { percent: 7 } });
    b.emit('device://update', { type: 'nameChangeResult', data: true });
    expect(get(s.snapshot).state.battery.percent).toBe(7);
    expect(seen).toHaveBeenCalledTimes(2);
  });
});

describe('switch', () => {
  it('is refused for the current device and during an update; a failure reaches onError', async () => {
    const { b, s } = await connected('a');
    expect(await s.switchTo('a', 'A')).toBe(false);
    s.setUpgradeGuard(() => true);
    expect(await s.switchTo('b', 'B')).toBe(false);
    s.setUpgradeGuard(() => false);
    const onError = vi.fn();
    const p = s.switchTo('b', 'B', onError);
    expect(get(s.switchingTo)).toEqual({ id: 'b', name: 'B' });
    await tick();
    b.last('connect').reject('connect_failed: gone');
    expect(await p).toBe(false);
    expect(onError).toHaveBeenCalledWith({ code: 'connect_failed', detail: 'gone' });
    expect(get(s.switchingTo)).toBeNull();
  });
});

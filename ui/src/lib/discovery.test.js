import { describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { createDiscovery, dongleRoute, leCard, mergeDongleRoute, sortDevices } from './discovery.js';
import { fakeBridge, tick } from './testing/fakeBridge.js';

const d = (id, name, paired = false, connected = false, dongle = false) => ({ id, name, paired, connected, dongle });

describe('list', () => {
  it('sorts connected, then paired, then the rest, by name within each', () => {
    const out = sortDevices([d('1', 'b'), d('2', 'a', true), d('3', 'z', true, true), d('4', 'a'), d('5', 'c', true, true)]);
    expect(out.map((x) => x.id)).toEqual(['5', '3', '2', '4', '1']);
  });

  it.each([
    ['no route drops dongle entries', [d('x', 'X', true, true, true), d('AA:BB:CC:DD:EE:FF', 'H')], null, ['AA:BB:CC:DD:EE:FF']],
    ['a connected Bluetooth entry of the peer keeps the list', [d('aa:bb:cc:dd:ee:ff', 'H', true, true)], { route: 'dongle:AABBCCDDEEFF', peer: 'AABBCCDDEEFF', name: 'Tamri' }, ['aa:bb:cc:dd:ee:ff']],
    ['an unconnected entry of the peer gives way to the route', [d('AA:BB:CC:DD:EE:FF', 'H', true), d('11:22:33:44:55:66', 'O')], { route: 'dongle:AABBCCDDEEFF', peer: 'aa:bb:cc:dd:ee:ff', name: 'Tamri' }, ['11:22:33:44:55:66', 'dongle:AABBCCDDEEFF']],
  ])('%s', (_, list, route, ids) => {
    expect(mergeDongleRoute(list, route).map((x) => x.id)).toEqual(ids);
  });
});

describe('scan', () => {
  it('is single-flight and takes events and the result sorted', async () => {
    const b = fakeBridge();
    const s = createDiscovery({ call: b.call, listen: b.listen });
    const p1 = s.scan();
    const p2 = s.scan();
    expect(p1).toBe(p2);
    await tick();
    expect(b.named('discover')).toHaveLength(1);
    expect(get(s.scanning)).toBe(true);
    b.emit('discovery://found', { devices: [d('1', 'b'), d('2', 'a', true)], scanning: true });
    expect(get(s.devices).map((x) => x.id)).toEqual(['2', '1']);
    b.last('discover').resolve([d('3', 'c', true, true)]);
    await p1;
    expect(get(s.devices).map((x) => x.id)).toEqual(['3']);
    expect(get(s.scanning)).toBe(false);
    expect(get(s.scanningMore)).toBe(false);
  });

  it('keeps a failure as the error', async () => {
    const b = fakeBridge();
    b.handlers.discover = () => Promise.reject({ code: 'bluetooth_off', detail: null });
    const s = createDiscovery({ call: b.call, listen: b.listen });
    await s.scan();
    expect(get(s.error)).toEqual({ code: 'bluetooth_off', detail: null });
  });

  it('pairs: success marks the entry paired, failure keeps the error', async () => {
    const b = fakeBridge();
    b.handlers.discover = () => [d('1', 'a'), d('2', 'b')];
    const s = createDiscovery({ call: b.call, listen: b.listen });
    await s.scan();
    b.handlers.pair = ({ device_id }) => (device_id === '2' ? null : Promise.reject('pair_failed: no'));
    expect(await s.pair('2')).toBe(true);
    expect(get(s.devices).map((x) => [x.id, x.paired])).toEqual([['2', true], ['1', false]]);
    expect(await s.pair('1')).toBe(false);
    expect(get(s.pairError)).toEqual({ code: 'pair_failed', detail: 'no' });
    expect(get(s.pairingId)).toBeNull();
  });
});

describe('the dongle side', () => {
  const t = (key) => `<${key}>`;
  const live = (peer, headsetRoute = 'dongle:0A12B4C5D6E7') => ({ headsetRoute, peer });
  it.each([
    ['no live state', null, null],
    ['no route', live({ connected: true, name: 'Q' }, null), null],
    ['the peer by its name', live({ connected: true, name: 'Desk QMX70.2', address: '0A:B1:C2:00:00:01', tamri: true }),
      { route: 'dongle:0A12B4C5D6E7', peer: '0A:B1:C2:00:00:01', name: 'Desk QMX70.2' }],
    ['a maker headset without a name', live({ connected: true, name: null, address: '0A:B1:C2:00:00:01', tamri: true }),
      { route: 'dongle:0A12B4C5D6E7', peer: '0A:B1:C2:00:00:01', name: '<dongle.headsetTamri>' }],
    ['another headset without a name', live({ connected: true, name: '', address: '11:22:33:44:55:66', tamri: false }),
      { route: 'dongle:0A12B4C5D6E7', peer: '11:22:33:44:55:66', name: '<dongle.headsetUnnamed>' }],
    ['no connected headset', live({ connected: false, name: 'Old', address: '11:22:33:44:55:66' }),
      { route: 'dongle:0A12B4C5D6E7', peer: '11:22:33:44:55:66', name: '<dongle.headsetTamri>' }],
  ])('route from the live state: %s', (_, l, wanted) => expect(dongleRoute(l, t)).toEqual(wanted));

  it('keeps the route through a scan and lists it beside what the scan found', async () => {
    const b = fakeBridge();
    const s = createDiscovery({ call: b.call, listen: b.listen });
    const route = { route: 'dongle:0A12B4C5D6E7', peer: '0A:B1:C2:00:00:01', name: 'Desk QMX70.2' };
    s.syncDongleRoute(route);
    expect(get(s.devices)).toEqual([{ id: route.route, name: 'Desk QMX70.2', paired: true, connected: true, dongle: true }]);
    const p = s.scan();
    await tick();
    expect(get(s.devices).map((x) => x.id)).toEqual([route.route]);
    b.emit('discovery://found', { devices: [d('0A:B1:C2:00:00:01', 'Desk QMX70.2', true), d('11:22:33:44:55:66', 'Other')], scanning: true });
    expect(get(s.devices).map((x) => x.id)).toEqual([route.route, '11:22:33:44:55:66']);
    b.last('discover').resolve([d('11:22:33:44:55:66', 'Other')]);
    await p;
    expect(get(s.devices).map((x) => x.id)).toEqual([route.route, '11:22:33:44:55:66']);
    const before = get(s.devices);
    s.syncDongleRoute({ ...route });
    expect(get(s.devices)).toBe(before);
    s.syncDongleRoute(null);
    expect(get(s.devices).map((x) => x.id)).toEqual(['11:22:33:44:55:66']);
  });
});

describe('the LE card', () => {
  const peer = { connected: true, tamri: true, name: 'Desk QMX70.2', activeTransport: 'le' };
  it.each([
    ['the tunnel down', { tunnel: false, peer }, null],
    ['a headset route open', { tunnel: true, headsetRoute: 'dongle:0A12B4C5D6E7', peer }, null],
    ['another maker\'s headset', { tunnel: true, peer: { ...peer, tamri: false } }, null],
    ['no control target, over LE', { tunnel: true, peer }, { blocked: null }],
    ['no control target, over Classic', { tunnel: true, peer: { ...peer, activeTransport: 'classic' } }, null],
    ['an available control target', { tunnel: true, peer, controlTarget: { available: true } }, null],
    ['a target blocked by a call', { tunnel: true, peer, controlTarget: { available: false, reason: 'dongle_target_call' } }, { blocked: 'dongle.targetBlocked.call' }],
    ['a target blocked by an update', { tunnel: true, peer, controlTarget: { available: false, reason: 'upgrade_in_progress' } }, { blocked: 'dongle.targetBlocked.updating' }],
    ['a busy target', { tunnel: true, peer, controlTarget: { available: false, reason: 'dongle_target_busy' } }, { blocked: 'dongle.targetBlocked.busy' }],
    ['a target blocked otherwise', { tunnel: true, peer, controlTarget: { available: false, reason: 'x' } }, { blocked: 'dongle.targetBlocked.other' }],
  ])('%s', (_, live, wanted) => expect(leCard(live)).toEqual(wanted));
});

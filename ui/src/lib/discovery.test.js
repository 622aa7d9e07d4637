import { describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { createDiscovery, mergeDongleRoute, sortDevices } from './discovery.js';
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

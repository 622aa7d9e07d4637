import { describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { createConnectedList, currentEntry, hasSameNames, switchShown } from './switcher.js';
import { fakeBridge, tick } from './testing/fakeBridge.js';

const e = (id, name, dongle = false) => ({ id, name, dongle });

describe('switcher', () => {
  it('finds the headset in use, also behind the dongle', () => {
    const list = [e('AA:BB:CC:DD:EE:01', 'A'), e('11:22:33:44:55:66', 'B')];
    expect(currentEntry(list, '11:22:33:44:55:66')?.name).toBe('B');
    expect(currentEntry(list, 'dongle:aabbccddee01', 'aa:bb:cc:dd:ee:01')?.name).toBe('A');
    expect(currentEntry(list, 'dongle:000000000000', '00:00:00:00:00:00')).toBeNull();
    expect(currentEntry(list, null)).toBeNull();
  });

  it.each([
    [[e('1', 'Anna  QMX40'), e('2', ' anna qmx40')], true],
    [[e('1', ''), e('2', '')], false],
    [[e('1', 'A'), e('2', 'B')], false],
  ])('same names in %j: %s', (list, wanted) => expect(hasSameNames(list)).toBe(wanted));

  it.each([
    [{ count: 1, updateActive: false, gateBlocked: false, ready: true, switching: false }, false],
    [{ count: 2, updateActive: false, gateBlocked: true, ready: true, switching: false }, false],
    [{ count: 2, updateActive: true, gateBlocked: false, ready: true, switching: false }, false],
    [{ count: 2, updateActive: false, gateBlocked: false, ready: false, switching: true }, true],
    [{ count: 2, updateActive: false, gateBlocked: false, ready: true, switching: false }, true],
  ])('switch button for %j: %s', (c, wanted) => expect(switchShown(c)).toBe(wanted));

  it('refreshes single-flight and ignores failures', async () => {
    const b = fakeBridge();
    const c = createConnectedList(b.call);
    const p = c.refresh();
    expect(c.refresh()).toBe(p);
    b.last('connected_headsets').resolve([e('1', 'A')]);
    await p;
    expect(get(c.list)).toHaveLength(1);
    const q = c.refresh();
    b.last('connected_headsets').reject('boom');
    await q;
    await tick();
    expect(get(c.list)).toHaveLength(1);
  });
});

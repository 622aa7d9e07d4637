import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { createToasts } from './toasts.js';

describe('toasts', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());
  const make = () => createToasts({ setTimeout: (f, ms) => setTimeout(f, ms), clearTimeout: (t) => clearTimeout(t) });

  it('shows a toast for 5 s', () => {
    const t = make();
    const id = t.info('feedback_attach_too_large');
    expect(get(t)).toEqual([{ id: 1, kind: 'info', key: 'feedback_attach_too_large', params: undefined }]);
    vi.advanceTimersByTime(4999);
    expect(get(t)).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(get(t)).toEqual([]);
    expect(id).toBe(1);
  });

  it('shows two identical errors once and restarts the 5 s with the second', () => {
    const t = make();
    const first = t.error({ code: 'timeout', detail: 'a' });
    vi.advanceTimersByTime(3000);
    const second = t.error({ code: 'timeout', detail: 'b' });
    expect(second).toBe(first);
    expect(get(t)).toHaveLength(1);
    vi.advanceTimersByTime(4999);
    expect(get(t)).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(get(t)).toHaveLength(0);
  });

  it.each([
    ['another kind', (t) => t.success('x')],
    ['another key', (t) => t.info('y')],
  ])('keeps %s apart', (_, second) => {
    const t = make();
    t.info('x');
    second(t);
    expect(get(t).map((x) => x.id)).toEqual([1, 2]);
  });

  it('keeps errors of other codes apart and defaults the key to err.code', () => {
    const t = make();
    t.error({ code: 'timeout', detail: null });
    t.error({ code: 'link_lost', detail: null });
    expect(get(t).map((x) => x.key)).toEqual(['err.timeout', 'err.link_lost']);
  });

  it('keeps a toast with no duration until dismissed; dismiss and clear', () => {
    const t = make();
    const id = t.push({ kind: 'info', key: 'k' }, 0);
    t.info('other');
    vi.advanceTimersByTime(60000);
    expect(get(t).map((x) => x.id)).toEqual([id]);
    t.dismiss(id);
    expect(get(t)).toEqual([]);
    t.info('a');
    t.clear();
    expect(get(t)).toEqual([]);
  });
});

import { describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { errorText, runReporting } from './report.js';
import { toast } from './toasts.js';

describe('reporting failures', () => {
  it('shows a failed action as an error toast and returns the error; success returns null', async () => {
    toast.clear();
    expect(await runReporting(async () => 1)).toBeNull();
    const err = await runReporting(async () => Promise.reject({ code: 'no_such_code', detail: 'x' }));
    expect(err).toEqual({ code: 'no_such_code', detail: 'x' });
    expect(get(toast).map((x) => [x.kind, x.key])).toEqual([['error', 'err.no_such_code']]);
    toast.clear();
  });

  it('inline: a known code gives its text, an unknown one the fallback with the whole text', () => {
    expect(errorText('timeout: 10 s')).toEqual({ message: "Your headphones didn't answer in time. Try again. If it keeps happening, switch them off and on.", detail: '10 s' });
    expect(errorText('odd: x', 'discovery.connectFailed').detail).toBe('odd: x');
  });
});

// @vitest-environment happy-dom
import { describe, it, expect, beforeEach } from 'vitest';
import { get } from 'svelte/store';
import { createLeaderboard } from './leaderboard.js';

describe('leaderboard store', () => {
  beforeEach(() => localStorage.clear());

  it('the last fetch answer wins; a failure keeps the board', async () => {
    const pending = [];
    const lb = createLeaderboard({ call: () => new Promise((ok, no) => pending.push({ ok, no })) });
    const a = lb.refresh();
    const b = lb.refresh();
    pending[1].ok([{ name: 'new', ms: 1 }]);
    pending[0].ok([{ name: 'old', ms: 1 }]);
    await Promise.all([a, b]);
    expect(get(lb).board).toEqual([{ name: 'new', ms: 1 }]);
    const c = lb.refresh();
    pending[2].no({ code: 'network' });
    await c;
    expect(get(lb)).toMatchObject({ board: [{ name: 'new', ms: 1 }], failed: true, loading: false });
  });

  it.each([
    ['  ', null, { ok: false, field: 'mine_nickname_required' }],
    ['f u c k', null, { ok: false, field: 'mine_nickname_not_allowed' }],
    ['Ace', { code: 'leaderboard_name_not_allowed' }, { ok: false, field: 'mine_nickname_not_allowed' }],
    ['Ace', { code: 'network' }, { ok: false, toast: 'mine_top100_save_error' }],
    ['  Ace   Two ', { rank: 3 }, { ok: true, missed: false }],
    ['Ace', { rank: null }, { ok: true, missed: true }],
  ])('submits %j', async (name, answer, want) => {
    const calls = [];
    const lb = createLeaderboard({
      call: async (n, args) => {
        calls.push([n, args]);
        if (n === 'leaderboard_submit' && answer && 'code' in answer) throw answer;
        return n === 'leaderboard_submit' ? answer : [];
      },
    });
    expect(await lb.submit(name, 1234)).toEqual(want);
    if (want.ok && !want.missed) {
      expect(calls[0]).toEqual(['leaderboard_submit', { name: 'Ace Two', ms: 1234 }]);
      expect(get(lb).ownEntries).toEqual(['Ace Two|1234']);
    }
  });
});

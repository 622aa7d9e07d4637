// @vitest-environment happy-dom
import { describe, it, expect, beforeEach } from 'vitest';
import { newBoard, reveal, toggleFlag, openingSize, neighbours, qualifyingRank, recordWin, readStat, writeStat, clockSeconds, winMs, formatBoardTime, formatClock, isOwn, SAFE, MAX_OPENING, MAX_TRIES } from './sweeper.js';

// A small seeded generator so that every run sees the same boards.
function seeded(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

describe('placement', () => {
  it('over many boards: the first click is clear, never wins, opens at most 42 unless the tries ran out', () => {
    const random = seeded(7);
    for (let i = 0; i < 405; i++) {
      const b = newBoard();
      const row = i % 9;
      const col = Math.floor(i / 9) % 9;
      reveal(b, row, col, random);
      expect(b.cells.flat().filter((c) => c.mine)).toHaveLength(10);
      expect(b.cells[row][col].mine).toBe(false);
      expect(neighbours(b, row, col).some((n) => n.mine)).toBe(false);
      expect(b.state).toBe('playing');
      const opened = b.cells.flat().filter((c) => c.revealed).length;
      expect(opened).toBeLessThan(SAFE);
      if (b.tries < MAX_TRIES) expect(opened).toBeLessThanOrEqual(MAX_OPENING);
    }
  }, 60_000);

  it('a flood never opens a flag; the game is won only once wrong flags are lifted', () => {
    const b = newBoard();
    const random = seeded(3);
    reveal(b, 4, 4, random);
    const hidden = b.cells.flat().filter((c) => !c.revealed && !c.mine);
    const flagged = hidden[0];
    toggleFlag(b, flagged.row, flagged.col);
    expect(reveal(b, flagged.row, flagged.col)).toEqual([]);
    for (const c of hidden.slice(1)) reveal(b, c.row, c.col);
    expect(flagged.revealed).toBe(false);
    expect(b.state).toBe('playing');
    toggleFlag(b, flagged.row, flagged.col);
    reveal(b, flagged.row, flagged.col);
    expect(b.state).toBe('won');
    expect(b.cells.flat().filter((c) => c.mine).every((c) => c.flagged)).toBe(true);
    expect(toggleFlag(b, 0, 0)).toBe(false);
  });

  it('a mine loses and reveals every mine', () => {
    const b = newBoard();
    reveal(b, 0, 0, seeded(11));
    const mine = b.cells.flat().find((c) => c.mine);
    reveal(b, mine.row, mine.col);
    expect(b.state).toBe('lost');
    expect(b.hit).toEqual({ row: mine.row, col: mine.col });
    expect(b.cells.flat().filter((c) => c.mine).every((c) => c.revealed)).toBe(true);
  });

  it('the opening size counts what a flood opens', () => {
    const b = newBoard();
    reveal(b, 4, 4, seeded(5));
    const b2 = newBoard();
    b2.cells = b.cells.map((l) => l.map((c) => ({ ...c, revealed: false })));
    expect(openingSize(b2, 4, 4)).toBe(b.cells.flat().filter((c) => c.revealed).length);
  });
});

describe('top 100', () => {
  const board = (n, last) => Array.from({ length: n }, (_, i) => ({ name: `p${i}`, ms: i === n - 1 ? last : 1000 + i }));
  it.each([
    [board(100, 5000), 5000, null],
    [board(100, 5000), 4999, 100],
    [board(99, 5000), 9000, 100],
    [[], 1, 1],
    [[{ name: 'a', ms: 10 }, { name: 'b', ms: 20 }], 10, 2],
  ])('qualifying %#', (b, ms, rank) => expect(qualifyingRank(b, ms)).toBe(rank));

  it('own entries by the list, else by the nickname', () => {
    expect(isOwn({ name: 'a', ms: 5 }, ['a|5'], 'b')).toBe(true);
    expect(isOwn({ name: 'b', ms: 5 }, ['a|5'], 'b')).toBe(false);
    expect(isOwn({ name: 'b', ms: 5 }, [], 'b')).toBe(true);
    expect(isOwn({ name: '', ms: 5 }, [], '')).toBe(false);
  });
});

describe('times and statistics', () => {
  beforeEach(() => localStorage.clear());
  it('a slower win keeps the best time', () => {
    recordWin(40);
    recordWin(55);
    expect(readStat('bestSeconds', 0)).toBe(40);
    recordWin(30);
    expect(readStat('bestSeconds', 0)).toBe(30);
    expect(readStat('wins', 0)).toBe(3);
  });
  it('an unreadable value counts as its default', () => {
    localStorage.setItem('tamri.sweeper.played', '{');
    expect(readStat('played', 0)).toBe(0);
    writeStat('ownEntries', 'x');
    expect(readStat('ownEntries', [])).toEqual([]);
  });
  it('clamps and formats', () => {
    expect(clockSeconds(7_000_000)).toBe(5999);
    expect(winMs(6_100_000)).toBe(5_999_000);
    expect(formatClock(5999)).toBe('99:59');
    expect(formatBoardTime(61_005)).toBe('01:01.005');
  });
});

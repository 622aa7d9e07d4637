// Sweeper: a 9 x 9 shipment of headphones with 10 broken pairs. The board's rules,
// the clock's limits, qualifying for the top 100 and the stored statistics.
import { readStoredJson, writeStored, KEYS } from '../storage.js';

export const SIZE = 9;
export const MINES = 10;
export const SAFE = SIZE * SIZE - MINES;
export const MAX_OPENING = Math.floor((SAFE * 60) / 100);
export const MAX_TRIES = 50;
export const MAX_MS = 5_999_000;

/** @typedef {{ row: number, col: number, mine: boolean, revealed: boolean, flagged: boolean, adjacent: number }} Cell */
/** @typedef {{ cells: Cell[][], state: 'ready' | 'playing' | 'won' | 'lost', hit: { row: number, col: number } | null, tries: number }} Board */

/** @returns {Board} */
export function newBoard() {
  const cells = [];
  for (let row = 0; row < SIZE; row++) {
    const line = [];
    for (let col = 0; col < SIZE; col++) line.push({ row, col, mine: false, revealed: false, flagged: false, adjacent: 0 });
    cells.push(line);
  }
  return { cells, state: 'ready', hit: null, tries: 0 };
}

/** The neighbours of a cell inside the board. */
export function neighbours(/** @type {Board} */ b, /** @type {number} */ row, /** @type {number} */ col) {
  const out = [];
  for (let dr = -1; dr <= 1; dr++) {
    for (let dc = -1; dc <= 1; dc++) {
      const r = row + dr;
      const c = col + dc;
      if ((dr !== 0 || dc !== 0) && r >= 0 && r < SIZE && c >= 0 && c < SIZE) out.push(b.cells[r][c]);
    }
  }
  return out;
}

function placeOnce(/** @type {Board} */ b, /** @type {number} */ row, /** @type {number} */ col, /** @type {() => number} */ random) {
  for (const line of b.cells) for (const cell of line) cell.mine = false;
  let placed = 0;
  while (placed < MINES) {
    const r = Math.floor(random() * SIZE);
    const c = Math.floor(random() * SIZE);
    const cell = b.cells[r][c];
    if (cell.mine || (Math.abs(r - row) <= 1 && Math.abs(c - col) <= 1)) continue;
    cell.mine = true;
    placed++;
  }
  for (const line of b.cells) for (const cell of line) cell.adjacent = neighbours(b, cell.row, cell.col).filter((n) => n.mine).length;
  b.tries++;
}

/** The cells a flood from a cell opens (flags count where `withFlags` is set). */
function flood(/** @type {Board} */ b, /** @type {number} */ row, /** @type {number} */ col, /** @type {boolean} */ withFlags) {
  /** @type {Cell[]} */
  const opened = [];
  const seen = new Set();
  const stack = [b.cells[row][col]];
  while (stack.length > 0) {
    const cell = /** @type {Cell} */ (stack.pop());
    const key = cell.row * SIZE + cell.col;
    if (seen.has(key) || cell.revealed || cell.mine || (withFlags && cell.flagged)) continue;
    seen.add(key);
    opened.push(cell);
    if (cell.adjacent === 0) for (const n of neighbours(b, cell.row, cell.col)) if (!n.revealed) stack.push(n);
  }
  return opened;
}

export const openingSize = (/** @type {Board} */ b, /** @type {number} */ row, /** @type {number} */ col) => flood(b, row, col, false).length;

/** Places the mines for the opening cell: never on it or next to it, never an instant win. */
export function placeMines(/** @type {Board} */ b, /** @type {number} */ row, /** @type {number} */ col, random = Math.random) {
  b.tries = 0;
  placeOnce(b, row, col, random);
  while (openingSize(b, row, col) > MAX_OPENING && b.tries < MAX_TRIES) placeOnce(b, row, col, random);
  while (openingSize(b, row, col) >= SAFE) placeOnce(b, row, col, random);
}

const revealedCount = (/** @type {Board} */ b) => b.cells.flat().filter((c) => c.revealed).length;

/**
 * Reveals a cell; returns the newly revealed safe cells (empty when refused or lost).
 * @returns {Cell[]}
 */
export function reveal(/** @type {Board} */ b, /** @type {number} */ row, /** @type {number} */ col, random = Math.random) {
  if (b.state === 'won' || b.state === 'lost') return [];
  const cell = b.cells[row][col];
  if (cell.flagged || cell.revealed) return [];
  if (b.state === 'ready') {
    placeMines(b, row, col, random);
    b.state = 'playing';
  }
  if (cell.mine) {
    b.hit = { row, col };
    b.state = 'lost';
    for (const c of b.cells.flat()) if (c.mine) c.revealed = true;
    return [];
  }
  const opened = flood(b, row, col, true);
  for (const c of opened) c.revealed = true;
  if (revealedCount(b) === SAFE) {
    b.state = 'won';
    for (const c of b.cells.flat()) if (c.mine) c.flagged = true;
  }
  return opened;
}

export function toggleFlag(/** @type {Board} */ b, /** @type {number} */ row, /** @type {number} */ col) {
  if (b.state === 'won' || b.state === 'lost') return false;
  const cell = b.cells[row][col];
  if (cell.revealed) return false;
  cell.flagged = !cell.flagged;
  return true;
}

export const flagCount = (/** @type {Board} */ b) => b.cells.flat().filter((c) => c.flagged).length;

/** Whole seconds on the clock, at most 5999. */
export const clockSeconds = (/** @type {number} */ ms) => Math.min(5999, Math.max(0, Math.floor(ms / 1000)));
export const winMs = (/** @type {number} */ ms) => Math.min(MAX_MS, Math.max(0, ms));

const pad = (/** @type {number} */ n, /** @type {number} */ w) => String(n).padStart(w, '0');
export const formatClock = (/** @type {number} */ s) => `${pad(Math.floor(s / 60), 2)}:${pad(s % 60, 2)}`;
export const formatBoardTime = (/** @type {number} */ ms) => `${pad(Math.floor(ms / 60000), 2)}:${pad(Math.floor(ms / 1000) % 60, 2)}.${pad(ms % 1000, 3)}`;

/** @typedef {{ name: string, ms: number, at?: unknown }} BoardEntry */

/** The rank a time would take on the board, or null when it does not qualify. */
export function qualifyingRank(/** @type {BoardEntry[]} */ board, /** @type {number} */ ms) {
  if (board.length >= 100 && !(ms < board[board.length - 1].ms)) return null;
  return board.filter((e) => e.ms <= ms).length + 1;
}

/** Whether an entry is the player's own. */
export function isOwn(/** @type {BoardEntry} */ e, /** @type {string[]} */ ownEntries, /** @type {string} */ nickname) {
  if (ownEntries.length > 0) return ownEntries.includes(`${e.name}|${e.ms}`);
  return nickname !== '' && e.name === nickname;
}

// Statistics in web storage.
const key = (/** @type {string} */ name) => KEYS.sweeperPrefix + name;
export function readStat(/** @type {string} */ name, /** @type {any} */ fallback) {
  const v = readStoredJson(key(name), fallback);
  return typeof v === typeof fallback && (!Array.isArray(fallback) || Array.isArray(v)) ? v : fallback;
}
export const writeStat = (/** @type {string} */ name, /** @type {any} */ value) => writeStored(key(name), JSON.stringify(value));

/** Records a started game. */
export function recordStart() {
  writeStat('played', readStat('played', 0) + 1);
}

/** Records a win; the best time changes only when none is stored or this one is shorter. */
export function recordWin(/** @type {number} */ seconds) {
  writeStat('wins', readStat('wins', 0) + 1);
  const best = readStat('bestSeconds', 0);
  if (best === 0 || seconds < best) writeStat('bestSeconds', seconds);
}

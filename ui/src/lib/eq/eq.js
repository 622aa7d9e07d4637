// The EQ's arithmetic: the gain grid, the models' ranges, preset matching, the preview
// curves of the built-in sets, the graph's geometry and the zero snap of a band drag.

export const CUSTOM_SET = 63;
export const DEFAULT_BANDS = Object.freeze([30, 55, 120, 250, 450, 600, 1000, 2500, 4000, 10000]);
export const MINUS = '\u2212';

/** The gain range of a model. */
export function gainRange(/** @type {string | null | undefined} */ model) {
  return typeof model === 'string' && model.startsWith('QMX40') ? { min: -5, max: 3 } : { min: -5, max: 5 };
}

/** A gain clamped to the range; not a number gives the minimum. */
export function clampGain(/** @type {number} */ g, /** @type {{ min: number, max: number }} */ r) {
  if (typeof g !== 'number' || Number.isNaN(g)) return r.min;
  return Math.min(r.max, Math.max(r.min, g));
}

/** A gain on the grid of 1/60 dB that every sent gain lies on. */
export function snapGain(/** @type {number} */ g, /** @type {{ min: number, max: number }} */ r) {
  return Math.round(clampGain(g, r) * 60) / 60;
}

export const gainsEqual = (/** @type {number} */ a, /** @type {number} */ b) => Math.abs(a - b) < 0.02;

/** The gains of a headset's EQ part in band-index order. */
export function bandGains(/** @type {{ bands?: { index: number, gainDb: number }[] } | null | undefined} */ eq) {
  return [...(eq?.bands ?? [])].sort((a, b) => a.index - b.index).map((b) => b.gainDb);
}

/** The model a preset belongs to; an empty model is the QMX70.2. */
export const presetModel = (/** @type {{ model?: string }} */ p) => p.model || 'QMX70.2';

/** Whether a preset holds these gains for this model. */
export function presetMatches(/** @type {{ model?: string, gains: number[] }} */ p, /** @type {string} */ model, /** @type {number[]} */ gains) {
  if (gains.length === 0 || presetModel(p) !== model || p.gains.length !== gains.length) return false;
  return p.gains.every((g, i) => gainsEqual(g, gains[i]));
}

// The built-in sets' filters: [type, centre Hz, gain dB, Q]; 10 low shelf, 11 high shelf, 13 peaking.
export const SET_FILTERS = Object.freeze({
  1: [[13, 25, -8, 1.5], [13, 600, 6, 0.7], [13, 3500, 4.8, 0.87], [13, 4100, 4.2, 3], [13, 1200, -4, 1.5]],
  2: [[10, 70, 4.5, 0.25], [13, 715, 3, 0.7], [13, 2900, 2.6, 0.7], [13, 10450, 2.5, 0.7]],
  3: [[13, 50, 3, 0.71], [13, 168, -2, 1], [13, 703, 2, 0.7], [13, 1945, 1.5, 0.45]],
  4: [[13, 70, 3, 0.4], [13, 613, 2, 0.5], [13, 3368, 2.5, 0.7]],
  5: [[13, 620, 2, 0.7], [13, 2175, -4, 3], [13, 3033, 4, 0.26], [13, 8550, -3.4, 2.9]],
  6: [[13, 25, -7, 1.5], [13, 600, 6, 0.7], [13, 3500, 5.5, 0.75], [13, 4100, 4.2, 3], [13, 1200, -3, 1.5]],
});

const RATE = 48000;

/** The biquad coefficients [b0, b1, b2, a0, a1, a2] of one filter. */
export function biquad(/** @type {number[]} */ [type, f0, gain, q]) {
  const A = 10 ** (gain / 40);
  const w0 = (2 * Math.PI * f0) / RATE;
  const cos = Math.cos(w0);
  const alpha = Math.sin(w0) / (2 * q);
  if (type === 13) return [1 + alpha * A, -2 * cos, 1 - alpha * A, 1 + alpha / A, -2 * cos, 1 - alpha / A];
  const s = 2 * Math.sqrt(A) * alpha;
  if (type === 10) {
    return [A * (A + 1 - (A - 1) * cos + s), 2 * A * (A - 1 - (A + 1) * cos), A * (A + 1 - (A - 1) * cos - s),
      A + 1 + (A - 1) * cos + s, -2 * (A - 1 + (A + 1) * cos), A + 1 + (A - 1) * cos - s];
  }
  return [A * (A + 1 + (A - 1) * cos + s), -2 * A * (A - 1 + (A + 1) * cos), A * (A + 1 + (A - 1) * cos - s),
    A + 1 - (A - 1) * cos + s, 2 * (A - 1 - (A + 1) * cos), A + 1 - (A - 1) * cos - s];
}

/** The magnitude in dB of a biquad at a frequency. */
export function magnitudeDb(/** @type {number[]} */ c, /** @type {number} */ f) {
  const w = (2 * Math.PI * f) / RATE;
  const re = (/** @type {number} */ x0, /** @type {number} */ x1, /** @type {number} */ x2) => x0 + x1 * Math.cos(w) + x2 * Math.cos(2 * w);
  const im = (/** @type {number} */ x1, /** @type {number} */ x2) => -(x1 * Math.sin(w) + x2 * Math.sin(2 * w));
  const num = Math.hypot(re(c[0], c[1], c[2]), im(c[1], c[2]));
  const den = Math.hypot(re(c[3], c[4], c[5]), im(c[4], c[5]));
  return 20 * Math.log10(num / den);
}

/**
 * The preview curve of a built-in set at the given frequencies, or null where none is
 * drawn (QMX40 models, sets without filters).
 */
export function previewCurve(/** @type {number} */ set, /** @type {number[]} */ freqs, /** @type {string | null | undefined} */ model) {
  if (typeof model === 'string' && model.startsWith('QMX40')) return null;
  if (set === 0) return freqs.map(() => 0);
  const filters = /** @type {Record<number, number[][]>} */ (SET_FILTERS)[set];
  if (!filters) return null;
  const coeffs = filters.map(biquad);
  return freqs.map((f) => Math.round(coeffs.reduce((sum, c) => sum + magnitudeDb(c, f), 0) * 10) / 10);
}

// The graph's plot: 1000 x 240 units, with the frequencies in a band of 24 units below
// it and the gain scale in a band of 40 units left of it (outside the plot, where the
// curve never runs over a number); the drawing is scaled as a whole to its width.
export const PLOT_W = 1000;
export const PLOT_H = 240;
export const LABEL_H = 24;
export const SCALE_W = 40;
export const VIEW_W = SCALE_W + PLOT_W;
export const VIEW_H = PLOT_H + LABEL_H;

/**
 * A pointer's height in the plot's own units, from its position on the page and the
 * drawn graph's box (the plot and the frequency band below it, scaled alike).
 */
export function plotY(/** @type {number} */ clientY, /** @type {{ top: number, height: number }} */ box) {
  return box.height > 0 ? ((clientY - box.top) * VIEW_H) / box.height : 0;
}

export const bandX = (/** @type {number} */ i, /** @type {number} */ n) => ((i + 0.5) / n) * PLOT_W;
export function gainY(/** @type {number} */ g, /** @type {{ min: number, max: number }} */ r) {
  return 18 + ((r.max - clampGain(g, r)) / (r.max - r.min)) * 204;
}

/** The curve through the bands as an SVG path, and the filled area down to 0 dB. */
export function curvePaths(/** @type {number[]} */ gains, /** @type {{ min: number, max: number }} */ r) {
  const n = gains.length;
  if (n === 0) return { line: '', area: '' };
  const pts = gains.map((g, i) => [bandX(i, n), gainY(g, r)]);
  let line = `M0 ${pts[0][1]} L${pts[0][0]} ${pts[0][1]}`;
  for (let i = 1; i < n; i++) {
    const mx = (pts[i - 1][0] + pts[i][0]) / 2;
    line += ` C${mx} ${pts[i - 1][1]} ${mx} ${pts[i][1]} ${pts[i][0]} ${pts[i][1]}`;
  }
  line += ` L${PLOT_W} ${pts[n - 1][1]}`;
  const zero = gainY(0, r);
  return { line, area: `${line} L${PLOT_W} ${zero} L0 ${zero} Z` };
}

/** The heights of the grid lines: max, max/2, -max/2 and min, without 0 and duplicates. */
export function gridLines(/** @type {{ min: number, max: number }} */ r) {
  return [...new Set([r.max, r.max / 2, -r.max / 2, r.min])].filter((g) => g !== 0);
}

/** A band's frequency under the graph: "450", "1k", "2.5k". */
export function freqLabel(/** @type {number} */ hz) {
  if (hz < 1000) return String(hz);
  return `${String(Math.round(hz / 100) / 10)}k`;
}

/** A gain in the bubble: "+1.5 dB", "−2.0 dB", "0 dB". */
export function gainLabel(/** @type {number} */ g) {
  const v = Math.round(g * 10) / 10;
  if (v === 0) return '0 dB';
  return `${v > 0 ? '+' : MINUS}${Math.abs(v).toFixed(1)} dB`;
}

// The value bubble's height and its gap to the knob, px: the room it takes above the knob.
export const BUBBLE_ROOM = 28 + 16;
// The room kept above the graph, px: the bubble over a knob at the top of the scale (18
// units down) rises out of it by less than the 8 px gap between the card's rows, however
// small the graph is drawn, so it never reaches what stands above the graph.
export const BUBBLE_HEADROOM = BUBBLE_ROOM - 8;

/** The gain at a pointer height within a graph of the given top and height. */
export function gainAtY(/** @type {number} */ y, /** @type {number} */ top, /** @type {number} */ height, /** @type {{ min: number, max: number }} */ r) {
  const f = Math.min(1, Math.max(0, (y - top - 18) / (height - 36)));
  return Math.round((r.max - f * (r.max - r.min)) * 10) / 10;
}

/** The gain a key press on a focused band gives, or null for other keys. */
export function keyGain(/** @type {string} */ key, /** @type {number} */ g, /** @type {{ min: number, max: number }} */ r) {
  const step = { ArrowUp: 0.5, ArrowRight: 0.5, ArrowDown: -0.5, ArrowLeft: -0.5, PageUp: 1, PageDown: -1 }[key];
  let v;
  if (step !== undefined) v = g + step;
  else if (key === 'Home') v = r.max;
  else if (key === 'End') v = r.min;
  else return null;
  return clampGain(Math.round(v * 10) / 10, r);
}

/**
 * The zero snap of one drag: values near 0 dB stick to it. Created at the press with the
 * band's gain at that moment; `next` turns each pointer value into the value to use.
 */
export function zeroSnap(/** @type {number} */ gainAtPress) {
  let snapped = false;
  let first = true;
  const startsAtZero = Math.abs(gainAtPress) <= 0.05;
  /** @type {number | null} */
  let prev = null;
  return {
    next(/** @type {number} */ v) {
      let out = v;
      if (first && startsAtZero) {
        snapped = true;
        out = 0;
      } else if (snapped) {
        if (Math.abs(v) <= 0.5) out = 0;
        else snapped = false;
      } else if (prev !== null && prev * v <= 0) {
        snapped = true;
        out = 0;
      }
      first = false;
      prev = v;
      return out;
    },
  };
}

/** A new preset id: a random UUID, else the time in base 36 and 8 random characters. */
export function newPresetId(/** @type {any} */ c = globalThis.crypto) {
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  let tail = '';
  for (let i = 0; i < 8; i++) tail += Math.floor(Math.random() * 36).toString(36);
  return `${Date.now().toString(36)}-${tail}`;
}

/** The most characters (Unicode code points) a preset name has. */
export const NAME_MAX = 30;

/**
 * A field's text held to `max` characters, counted as code points as the name check counts
 * them (a field's own limit counts UTF-16 units and stops an emoji name at half its
 * length). As that limit does, what was just typed or pasted before the caret gives way:
 * the characters over the limit go from there, and the caret stays after what is kept.
 * @returns {{ text: string, caret: number }}
 */
export function limitCodePoints(/** @type {string} */ text, caret = text.length, max = NAME_MAX) {
  const excess = [...text].length - max;
  if (excess <= 0) return { text, caret };
  const head = [...text.slice(0, caret)];
  const kept = head.slice(0, Math.max(0, head.length - excess)).join('');
  const tail = [...text.slice(caret)].slice(0, max - [...kept].length).join('');
  return { text: kept + tail, caret: kept.length };
}

/**
 * Checks a preset name for a model: the trimmed name, or why it is refused.
 * @param {{ id: string, name: string, model?: string }[]} items
 * @returns {{ ok: true, name: string } | { ok: false, reason: 'empty' | 'long' | 'taken' }}
 */
export function checkName(items, /** @type {string} */ model, /** @type {string} */ name, /** @type {string | null} */ except = null) {
  const trimmed = name.trim();
  if (trimmed === '') return { ok: false, reason: 'empty' };
  if ([...trimmed].length > NAME_MAX) return { ok: false, reason: 'long' };
  const lower = trimmed.toLowerCase();
  if (items.some((p) => p.id !== except && presetModel(p) === model && p.name.toLowerCase() === lower)) return { ok: false, reason: 'taken' };
  return { ok: true, name: trimmed };
}

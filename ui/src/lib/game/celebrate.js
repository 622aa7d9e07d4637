// The game's win and loss animations on a canvas: confetti bursting from the bottom
// corners for a win, headphones raining down behind a red flash for a loss.

export const WIN_MS = 2800;
export const LOSS_MS = 2600;
export const FADE_MS = 700;
export const MAX_STEP_S = 0.05;
export const WIN_COLOURS = ['#000000', '#FFFFFF', '#9E9E9E', '#FF3B30', '#FFC93C', '#2F6FBF'];
export const WHITE_OUTLINE = '#D0D0D0';
const WIN_GRAVITY = 2100;
const WIN_DRAG = 0.992;
const LOSS_GRAVITY = 900;
const WASH_MS = 450;
const WASH_FROM = 0.38;
// The falling headphones of a loss are drawn, not written as an emoji: a desktop without
// an emoji font would show nothing (or empty boxes) in their place.
const PICTO_PX = 22;
const PICTO_FILL = '#4a5370';
const PICTO_EDGE = '#e6e9ef';

const DEG = Math.PI / 180;
const between = (/** @type {() => number} */ random, /** @type {number} */ lo, /** @type {number} */ hi) => lo + random() * (hi - lo);

/** @typedef {{ x: number, y: number, vx: number, vy: number, angle: number, spin: number, w: number, h: number, colour: string }} Piece */

/**
 * The confetti of a win: two bursts of 80 from the bottom edge, at 8 % and 92 % of the
 * width, aimed up and inwards.
 * @returns {Piece[]}
 */
export function winPieces(/** @type {number} */ width, /** @type {number} */ height, random = Math.random) {
  /** @type {Piece[]} */
  const out = [];
  const scale = height / 900;
  for (const [at, aim] of [[0.08, -62], [0.92, -118]]) {
    for (let i = 0; i < 80; i++) {
      const dir = (aim + between(random, -27.5, 27.5)) * DEG;
      const speed = between(random, 950, 1750) * scale;
      out.push({
        x: width * at, y: height, vx: Math.cos(dir) * speed, vy: Math.sin(dir) * speed,
        angle: between(random, 0, 2 * Math.PI), spin: between(random, -12, 12),
        w: between(random, 6, 10), h: between(random, 10, 16), colour: WIN_COLOURS[out.length % WIN_COLOURS.length],
      });
    }
  }
  return out;
}

/**
 * The headphones of a loss: 36 of them above the top edge, falling.
 * @returns {Piece[]}
 */
export function lossPieces(/** @type {number} */ width, /** @type {number} */ height, random = Math.random) {
  /** @type {Piece[]} */
  const out = [];
  for (let i = 0; i < 36; i++) {
    out.push({
      x: between(random, 0, width), y: between(random, -0.6 * height, -20),
      vx: between(random, -30, 30), vy: between(random, 0, 120),
      angle: between(random, -0.3, 0.3), spin: between(random, -1, 1), w: PICTO_PX, h: PICTO_PX, colour: '',
    });
  }
  return out;
}

/** Moves the pieces on by one frame of `dt` seconds (capped at 0.05 s). */
export function stepPieces(/** @type {Piece[]} */ pieces, /** @type {'win' | 'loss'} */ kind, /** @type {number} */ dt) {
  const t = Math.min(Math.max(dt, 0), MAX_STEP_S);
  const gravity = kind === 'win' ? WIN_GRAVITY : LOSS_GRAVITY;
  for (const p of pieces) {
    p.vy += gravity * t;
    if (kind === 'win') {
      p.vx *= WIN_DRAG;
      p.vy *= WIN_DRAG;
    }
    p.x += p.vx * t;
    p.y += p.vy * t;
    p.angle += p.spin * t;
  }
}

/** How opaque the pieces are after `elapsed` ms: whole until the last 700 ms. */
export function fadeAlpha(/** @type {number} */ elapsed, /** @type {number} */ duration) {
  if (elapsed >= duration) return 0;
  return Math.min(1, (duration - elapsed) / FADE_MS);
}

/** How opaque the loss's red wash is after `elapsed` ms. */
export function washAlpha(/** @type {number} */ elapsed) {
  return elapsed >= WASH_MS ? 0 : WASH_FROM * (1 - Math.max(0, elapsed) / WASH_MS);
}

/** A pair of headphones, 22 px wide, centred on the context's origin. */
function headphones(/** @type {CanvasRenderingContext2D} */ ctx) {
  const cup = (/** @type {number} */ x) => {
    // A rounded ear cup 7 wide and 11 high from its top-left corner.
    const w = 7;
    const h = 11;
    const r = 3;
    ctx.beginPath();
    ctx.moveTo(x + r, -1);
    ctx.arcTo(x + w, -1, x + w, -1 + h, r);
    ctx.arcTo(x + w, -1 + h, x, -1 + h, r);
    ctx.arcTo(x, -1 + h, x, -1, r);
    ctx.arcTo(x, -1, x + w, -1, r);
    ctx.closePath();
    ctx.fill();
    ctx.stroke();
  };
  ctx.lineCap = 'round';
  ctx.beginPath();
  ctx.arc(0, 1, 8, Math.PI, 0);
  ctx.lineWidth = 5;
  ctx.strokeStyle = PICTO_EDGE;
  ctx.stroke();
  ctx.lineWidth = 2.6;
  ctx.strokeStyle = PICTO_FILL;
  ctx.stroke();
  ctx.fillStyle = PICTO_FILL;
  ctx.strokeStyle = PICTO_EDGE;
  ctx.lineWidth = 1.2;
  cup(-PICTO_PX / 2);
  cup(PICTO_PX / 2 - 7);
}

/**
 * Plays one animation on a canvas sized to it; returns the function that stops it.
 * Nothing plays when the user asks for reduced motion.
 * @param {HTMLCanvasElement} canvas
 * @param {'win' | 'loss'} kind
 * @param {{ reducedMotion?: boolean, random?: () => number, frame?: (f: (t: number) => void) => any, cancel?: (h: any) => void }} [opts]
 */
export function play(canvas, kind, opts = {}) {
  const reduced = opts.reducedMotion ?? !!globalThis.matchMedia?.('(prefers-reduced-motion: reduce)').matches;
  const ctx = canvas.getContext('2d');
  if (reduced || !ctx) return () => {};
  const frame = opts.frame ?? ((f) => requestAnimationFrame(f));
  const cancel = opts.cancel ?? ((h) => cancelAnimationFrame(h));
  const ratio = globalThis.devicePixelRatio || 1;
  const width = canvas.clientWidth || canvas.width;
  const height = canvas.clientHeight || canvas.height;
  canvas.width = Math.round(width * ratio);
  canvas.height = Math.round(height * ratio);
  const duration = kind === 'win' ? WIN_MS : LOSS_MS;
  const pieces = kind === 'win' ? winPieces(width, height, opts.random) : lossPieces(width, height, opts.random);
  // The animation's own clock: each frame moves it on by the frame's time, a long frame
  // by MAX_STEP_S at most, as it moves the pieces. On a machine too busy for smooth
  // frames the animation slows down rather than ending before the pieces got anywhere
  // (the headphones of a loss start above the window).
  /** @type {number | null} */
  let last = null;
  let elapsed = 0;
  /** @type {any} */
  let handle = null;
  let stopped = false;

  const clear = () => {
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, canvas.width, canvas.height);
  };

  function draw(/** @type {number} */ elapsed) {
    clear();
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    if (kind === 'loss') {
      const wash = washAlpha(elapsed);
      if (wash > 0) {
        ctx.globalAlpha = 1;
        ctx.fillStyle = `rgba(255, 59, 48, ${wash})`;
        ctx.fillRect(0, 0, width, height);
      }
    }
    ctx.globalAlpha = fadeAlpha(elapsed, duration);
    for (const p of pieces) {
      ctx.save();
      ctx.translate(p.x, p.y);
      ctx.rotate(p.angle);
      if (kind === 'win') {
        ctx.fillStyle = p.colour;
        ctx.fillRect(-p.w / 2, -p.h / 2, p.w, p.h);
        if (p.colour === '#FFFFFF') {
          ctx.strokeStyle = WHITE_OUTLINE;
          ctx.lineWidth = 1;
          ctx.strokeRect(-p.w / 2, -p.h / 2, p.w, p.h);
        }
      } else {
        headphones(ctx);
      }
      ctx.restore();
    }
  }

  function tick(/** @type {number} */ now) {
    if (stopped) return;
    const step = Math.min(Math.max(now - (last ?? now), 0), MAX_STEP_S * 1000);
    last = now;
    elapsed += step;
    stepPieces(pieces, kind, step / 1000);
    if (elapsed >= duration) {
      clear();
      stopped = true;
      return;
    }
    draw(elapsed);
    handle = frame(tick);
  }
  handle = frame(tick);

  return () => {
    if (stopped) return;
    stopped = true;
    if (handle !== null) cancel(handle);
    clear();
  };
}

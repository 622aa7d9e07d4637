// What the page's markup says as the compiler and the web engine take it, checked over
// every component: the spaces between words (the compiler drops a space that opens or closes
// a block or an inline element, so that "Music plays over LC3." and its "Use Classic" link
// run together: such a space is written as an expression, {' '}, or stands outside), and the
// names and descriptions taken from other elements (the engine leaves a live region, a
// status or an alert, out of a name or description that points at it: the reference goes to
// the words inside it).
import { describe, expect, it } from 'vitest';
import { parse } from 'svelte/compiler';
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';

const INLINE = new Set(['a', 'abbr', 'b', 'code', 'em', 'i', 'label', 'mark', 'q', 's', 'small', 'span', 'strong', 'sub', 'sup', 'time', 'u']);

/** The fragments a block's or an element's content is made of. */
function contents(/** @type {any} */ node) {
  switch (node.type) {
    case 'IfBlock': return [node.consequent, node.alternate];
    case 'EachBlock': return [node.body, node.fallback];
    case 'KeyBlock': return [node.fragment];
    case 'AwaitBlock': return [node.pending, node.then, node.catch];
    case 'RegularElement': return INLINE.has(node.name) ? [node.fragment] : [];
    default: return [];
  }
}

// A text that begins or ends with a space: words and a space, or a space alone on its line
// (a line break alone is the markup's layout, no space meant).
const spaceAt = (/** @type {any} */ n, /** @type {'start' | 'end'} */ edge) =>
  n?.type === 'Text' && (n.data.trim() !== '' || !n.data.includes('\n')) && (edge === 'start' ? /^\s/ : /\s$/).test(n.data);
// Whether a sibling runs on into the node without a space between (text, a tag, an element).
const touches = (/** @type {any} */ n, /** @type {'before' | 'after'} */ side) =>
  n !== undefined && n.type !== 'Comment' && !(n.type === 'Text' && (side === 'before' ? /\s$/ : /^\s/).test(n.data));

/**
 * The spaces in `source` (a component's markup) that the compiler drops between words: where
 * a block or an inline element begins or ends with a space and the text beside it runs on.
 */
function droppedSpaces(/** @type {string} */ source) {
  const found = [];
  const line = (/** @type {number} */ at) => source.slice(0, at).split('\n').length;
  const near = (/** @type {number} */ at) => JSON.stringify(source.slice(Math.max(0, at - 30), at + 30));
  // `before`, `after`: whether what stands outside the fragment runs on into its first or
  // last node (a block's content, or an inline element's, between words).
  const walk = (/** @type {any} */ fragment, /** @type {boolean} */ before, /** @type {boolean} */ after) => {
    const nodes = fragment?.nodes ?? [];
    nodes.forEach((/** @type {any} */ node, /** @type {number} */ i) => {
      const runsIn = i > 0 ? touches(nodes[i - 1], 'before') : before;
      const runsOn = i < nodes.length - 1 ? touches(nodes[i + 1], 'after') : after;
      const inner = contents(node).filter(Boolean);
      for (const f of inner) {
        const first = f.nodes[0];
        const last = f.nodes[f.nodes.length - 1];
        if (runsIn && spaceAt(first, 'start')) found.push(`line ${line(first.start)}: ${near(first.start)}`);
        if (runsOn && spaceAt(last, 'end')) found.push(`line ${line(last.end)}: ${near(last.end)}`);
        walk(f, runsIn, runsOn);
      }
      // Any other element, a component or a snippet starts a run of text of its own.
      for (const f of [node.fragment, node.type === 'SnippetBlock' ? node.body : null]) if (f && !inner.includes(f)) walk(f, false, false);
    });
  };
  walk(parse(source, { modern: true }).fragment, false, false);
  return [...new Set(found)];
}

const LIVE = new Set(['status', 'alert', 'log', 'timer', 'marquee']);

/** An attribute's value as written: its text, with each expression in braces. */
const written = (/** @type {string} */ source, /** @type {any} */ attr) =>
  attr.value === true ? '' : (Array.isArray(attr.value) ? attr.value : [attr.value])
    .map((/** @type {any} */ v) => (v.type === 'Text' ? v.data : source.slice(v.start, v.end))).join('');

/**
 * In the components' `sources`: the names and descriptions (aria-labelledby,
 * aria-describedby) that point at a live region itself, each as the reference and the
 * region's id.
 */
function namesFromLiveRegions(/** @type {string[]} */ sources) {
  /** @type {RegExp[]} */
  const live = [];
  /** @type {string[]} */
  const refs = [];
  for (const source of sources) {
    const visit = (/** @type {any} */ node) => {
      if (!node || typeof node !== 'object') return;
      if (node.type === 'RegularElement') {
        const attr = (/** @type {string} */ name) => node.attributes.find((/** @type {any} */ a) => a.type === 'Attribute' && a.name === name);
        const role = attr('role');
        const id = attr('id');
        if (role && id && LIVE.has(written(source, role))) {
          // An id made with expressions matches any text in their place.
          const pattern = written(source, id).split(/\{[^}]*\}/).map((p) => p.replace(/[.*+?^$()|[\]\\]/g, '\\$&')).join('.+');
          live.push(new RegExp(`^${pattern}$`));
        }
        for (const name of ['aria-labelledby', 'aria-describedby']) {
          const a = attr(name);
          if (!a) continue;
          const text = written(source, a);
          // The ids a value that is one expression may give: its quoted texts; else the text
          // written, each expression in it standing for some text.
          const whole = /^\{[^}]*\}$/.test(text.trim());
          const ids = whole ? [...text.matchAll(/'([^']*)'|"([^"]*)"|`([^`]*)`/g)].map((m) => m[1] ?? m[2] ?? m[3]) : [text];
          refs.push(...ids.flatMap((t) => t.split(/\s+/)).filter(Boolean));
        }
      }
      for (const [k, v] of Object.entries(node)) if (k !== 'metadata' && k !== 'parent' && v && typeof v === 'object') Array.isArray(v) ? v.forEach(visit) : visit(v);
    };
    visit(parse(source, { modern: true }).fragment);
  }
  return refs.filter((r) => live.some((re) => re.test(r.replace(/\{[^}]*\}/g, 'x'))));
}

/** The page's components, by path under src. */
function components(/** @type {string} */ dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? components(join(dir, e.name)) : e.name.endsWith('.svelte') ? [join(dir, e.name)] : []);
}

describe('the spaces between words in the page\'s markup', () => {
  it.each([
    ['a space opening a block after text', `<p>{a}{#if b} <button>x</button>{/if}</p>`, 1],
    ['a space closing a block before text', `<p>{#if b}<b>x</b> {/if}{a}</p>`, 1],
    ['a space opening an inline element after text', `<span>{a}<span class="sr-only"> (you)</span></span>`, 1],
    ['a space written as an expression', `<p>{a}{#if b}{' '}<button>x</button>{/if}</p>`, 0],
    ['a space outside the block', `<p>{a} {#if b}<button>x</button>{/if}</p>`, 0],
    ['a block on lines of its own in a block element', `<div>\n  {#if b}\n    <p>x</p>\n  {/if}\n</div>`, 0],
    ['a space at the end of the element it stands in', `<li>{#if b}<b>x</b>\n  {/if}</li>`, 0],
    ['a space opening an inline element that opens a block after text', `<span>{a}{#if m}<span class="sr-only"> (you)</span>{/if}</span>`, 1],
  ])('are found where the compiler drops them: %s', (_, source, count) => {
    expect(droppedSpaces(source)).toHaveLength(count);
  });

  it('are never dropped in any of the page\'s components', () => {
    const root = new URL('..', import.meta.url).pathname;
    const faults = components(root).flatMap((file) => droppedSpaces(readFileSync(file, 'utf8')).map((f) => `${relative(root, file)} ${f}`));
    expect(faults).toEqual([]);
  });
});

describe('the names and descriptions the page\'s markup takes from other elements', () => {
  it.each([
    ['a name taken from a status', `<div role="group" aria-labelledby="count"></div><span id="count" role="status">2</span>`, ['count']],
    ['a description taken from an alert', `<input aria-describedby={bad ? 'err' : undefined} /><p id="err" role="alert">x</p>`, ['err']],
    ['an id made with an expression', `<div aria-describedby="row-{id}-state"></div><span id="row-{id}-state" role="status">x</span>`, ['row-{id}-state']],
    ['the words inside the status', `<div aria-labelledby="count"></div><span role="status"><span id="count">2</span></span>`, []],
  ])('point at a live region itself: found for %s', (_, source, found) => {
    expect(namesFromLiveRegions([source])).toEqual(found);
  });

  it('never point at a live region itself in the page\'s components', () => {
    const root = new URL('..', import.meta.url).pathname;
    expect(namesFromLiveRegions(components(root).map((file) => readFileSync(file, 'utf8')))).toEqual([]);
  });
});

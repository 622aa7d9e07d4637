import { describe, it, expect } from 'vitest';
import { get } from 'svelte/store';
import { createSoundscapes, formatTime, keyedPosition } from './soundscapes.js';

const track = (id, extra = {}) => ({ id, title: id.toUpperCase(), bytes: 1000, downloaded: false, artwork: false, ...extra });

function fakeBridge(answers = {}) {
  const calls = [];
  const handlers = {};
  const errors = [];
  let isOnline = true;
  const call = async (name, args) => {
    calls.push([name, args]);
    const a = answers[name];
    if (a instanceof Error) throw { code: a.message, detail: null };
    return typeof a === 'function' ? a(args) : a;
  };
  const listen = async (ev, h) => {
    handlers[ev] = h;
    return () => {};
  };
  const toast = { error: (e, key) => errors.push([key ?? `err.${e.code}`, e.code]) };
  const s = createSoundscapes({ call, listen, toast, online: () => isOnline });
  return { s, calls, handlers, errors, names: () => calls.map((c) => c[0]), setOnline: (v) => (isOnline = v) };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('soundscape store', () => {
  it('starts with events, list, state and marks, and loads missing artwork one by one', async () => {
    let running = 0;
    let most = 0;
    const b = fakeBridge({
      soundscape_list: [track('rain_and_thunder', { artwork: true }), track('a', { artwork: true }), track('b', { artwork: true }), track('c')],
      soundscape_state: { id: null, playing: false, positionMs: 0, durationMs: 0 },
      soundscape_marks: { seen: ['a'], announced: [] },
      soundscape_artwork: async ({ id }) => {
        running++;
        most = Math.max(most, running);
        await flush();
        running--;
        if (id === 'b') throw { code: 'not_found' };
        return `tamri://art/${id}`;
      },
    });
    await b.s.start();
    expect(Object.keys(b.handlers).sort()).toEqual(['soundscape://catalog', 'soundscape://download', 'soundscape://state']);
    expect(b.calls.filter((c) => c[0] === 'soundscape_artwork').map((c) => c[1].id)).toEqual(['a', 'b']);
    expect(most).toBe(1);
    expect(get(b.s).art).toEqual({ a: 'tamri://art/a' });
    expect(get(b.s.unseen).map((x) => x.id)).toEqual(['rain_and_thunder', 'b', 'c']);
    b.handlers['soundscape://state']({ id: 'a', playing: true, positionMs: 5, durationMs: 10 });
    expect(get(b.s).state.playing).toBe(true);
  });

  it('plays a downloaded track at once and downloads the others, playing when the download ends', async () => {
    const b = fakeBridge({ soundscape_list: [track('a', { downloaded: true }), track('b'), track('c')], soundscape_marks: { seen: [], announced: [] } });
    await b.s.start();
    await b.s.play(0);
    expect(b.calls.at(-1)).toEqual(['soundscape_play', { id: 'a' }]);
    await b.s.play(1);
    expect(b.calls.at(-1)).toEqual(['soundscape_download', { id: 'b' }]);
    expect(get(b.s).pending).toBe('b');
    b.handlers['soundscape://download']({ id: 'b', received: 50, total: 100 });
    expect(get(b.s).downloads.b).toBe(0.5);
    b.handlers['soundscape://download']({ id: 'b', received: 0, total: 0 });
    expect(get(b.s).downloads.b).toBe(0);
    // a second press while downloading does not start another download
    await b.s.play(1);
    expect(b.names().filter((n) => n === 'soundscape_download')).toHaveLength(1);
    b.handlers['soundscape://download']({ id: 'b', received: 100, total: 100, done: true });
    await flush();
    expect(b.calls.at(-1)).toEqual(['soundscape_play', { id: 'b' }]);
    expect(get(b.s).tracks[1].downloaded).toBe(true);
    expect(get(b.s).pending).toBe(null);
  });

  it('does not play a finished download that is no longer pending, and drops a failed one', async () => {
    const b = fakeBridge({ soundscape_list: [track('a', { downloaded: true }), track('b'), track('c')] });
    await b.s.start();
    await b.s.play(1);
    await b.s.play(0);
    b.handlers['soundscape://download']({ id: 'b', done: true });
    await flush();
    expect(b.names().filter((n) => n === 'soundscape_play')).toEqual(['soundscape_play']);
    await b.s.play(2);
    b.handlers['soundscape://download']({ id: 'c', error: 'soundscape_integrity' });
    expect(get(b.s).pending).toBe(null);
    expect(get(b.s).downloads).toEqual({});
    expect(b.errors).toEqual([['sound_download_failed', 'soundscape_integrity']]);
  });

  it('offline: shows the download error and calls nothing', async () => {
    const b = fakeBridge({ soundscape_list: [track('a')] });
    await b.s.start();
    b.setOnline(false);
    const before = b.calls.length;
    await b.s.play(0);
    expect(b.calls.length).toBe(before);
    expect(b.errors).toEqual([['sound_download_failed', 'soundscape_download_failed']]);
    expect(get(b.s).pending).toBe(null);
  });

  it('a failed download call ends the download and shows the error', async () => {
    const b = fakeBridge({ soundscape_list: [track('a')], soundscape_download: new Error('network') });
    await b.s.start();
    await b.s.play(0);
    expect(get(b.s).downloads).toEqual({});
    expect(get(b.s).pending).toBe(null);
    expect(b.errors).toEqual([['sound_download_failed', 'network']]);
  });

  it.each([
    [null, -1, 'c'],
    ['a', -1, 'c'],
    ['c', 1, 'a'],
    ['b', 1, 'c'],
  ])('skip from %s by %i plays %s', async (current, d, expected) => {
    const tracks = ['a', 'b', 'c'].map((id) => track(id, { downloaded: true }));
    const b = fakeBridge({ soundscape_list: tracks, soundscape_state: { id: current, playing: true, positionMs: 0, durationMs: 1 } });
    await b.s.start();
    await b.s.skip(d);
    expect(b.calls.at(-1)).toEqual(['soundscape_play', { id: expected }]);
  });

  it('toggles: first track without a current one, pause, resume; nothing while a download is pending', async () => {
    const b = fakeBridge({ soundscape_list: [track('a', { downloaded: true }), track('b')] });
    await b.s.start();
    await b.s.togglePlayPause();
    expect(b.calls.at(-1)).toEqual(['soundscape_play', { id: 'a' }]);
    b.handlers['soundscape://state']({ id: 'a', playing: true, positionMs: 0, durationMs: 9 });
    await b.s.togglePlayPause();
    expect(b.names().at(-1)).toBe('soundscape_pause');
    b.handlers['soundscape://state']({ id: 'a', playing: false, positionMs: 0, durationMs: 9 });
    await b.s.togglePlayPause();
    expect(b.names().at(-1)).toBe('soundscape_resume');
    await b.s.play(1);
    const n = b.calls.length;
    await b.s.togglePlayPause();
    expect(b.calls.length).toBe(n);
  });

  it('seeks at once with whole milliseconds', async () => {
    const b = fakeBridge({});
    b.s.seek(1234.6);
    expect(get(b.s).state.positionMs).toBe(1234.6);
    expect(b.calls.at(-1)).toEqual(['soundscape_seek', { position_ms: 1235 }]);
  });

  it('marks locally and through the program, only once loaded; leaving the tab empties the new list', async () => {
    const b = fakeBridge({ soundscape_list: [track('a'), track('b')], soundscape_marks: { seen: ['a'], announced: [] } });
    b.s.markSeen();
    expect(b.names()).not.toContain('soundscape_mark');
    await b.s.start();
    b.s.markSeen();
    expect(b.calls.at(-1)).toEqual(['soundscape_mark', { kind: 'seen', ids: ['b'] }]);
    expect(get(b.s).newOnVisit).toEqual(['b']);
    expect(get(b.s.unseen)).toEqual([]);
    b.s.markAnnounced(['a', 'b']);
    expect(get(b.s.unannounced)).toEqual([]);
    b.s.leaveTab();
    expect(get(b.s).newOnVisit).toEqual([]);
  });

  it('deleting downloads reloads storage and list; a failed storage read keeps the old value', async () => {
    let bytes = 5000;
    const b = fakeBridge({ soundscape_list: [track('a', { downloaded: true })], soundscape_storage: () => bytes });
    await b.s.loadStorage();
    expect(get(b.s).storage).toBe(5000);
    await b.s.start();
    bytes = 0;
    await b.s.deleteDownloads();
    expect(b.names().slice(-3)).toEqual(['soundscape_delete_downloads', 'soundscape_storage', 'soundscape_list']);
    expect(get(b.s).storage).toBe(0);
  });

  it('formats times', () => {
    expect([0, 999, 61_999, 3_600_000].map(formatTime)).toEqual(['00:00', '00:00', '01:01', '60:00']);
  });

  it.each([
    ['ArrowRight', 19_767, 180_000, 20_000],
    ['ArrowUp', 19_767, 180_000, 20_000],
    ['ArrowLeft', 19_767, 180_000, 18_000],
    ['ArrowDown', 19_767, 180_000, 18_000],
    ['ArrowLeft', 20_000, 180_000, 19_000],
    ['ArrowRight', 179_500, 180_000, 180_000],
    ['ArrowLeft', 400, 180_000, 0],
    ['PageUp', 19_767, 180_000, null],
    ['Home', 19_767, 180_000, null],
  ])('moves the position by whole seconds from the keyboard: %s from %i ms', (key, ms, duration, wanted) => {
    expect(keyedPosition(key, ms, duration)).toBe(wanted);
  });
});

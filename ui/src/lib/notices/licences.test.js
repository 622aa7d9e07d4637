import { describe, expect, it, vi } from 'vitest';
import { filterPackages, linkLabel, loadLicenceList, repositoryLink } from './licences.js';

describe('notices', () => {
  it.each([
    ['https://github.com/a/b', 'https://github.com/a/b'],
    ['http://example.org/x', 'http://example.org/x'],
    ['git://github.com/a/b.git', 'https://github.com/a/b.git'],
    ['git@github.com:a/b.git', 'https://github.com/a/b.git'],
    ['a/b', null],
    ['git+https://github.com/a/b.git', null],
    ['', null],
    [undefined, null],
  ])('repository %j links to %j', (repo, wanted) => {
    expect(repositoryLink(repo)).toBe(wanted);
  });

  it('labels a link without its scheme', () => {
    expect(linkLabel('https://github.com/x')).toBe('github.com/x');
  });

  it('searches names regardless of case and surrounding blanks', () => {
    const list = [{ name: 'Svelte' }, { name: '@sveltejs/kit' }, { name: 'libssl3' }];
    expect(filterPackages(list, '  SVELTE ').map((p) => p.name)).toEqual(['Svelte', '@sveltejs/kit']);
    expect(filterPackages(list, '   ')).toBe(list);
  });

  it('loads the list once and tries again after a failure', async () => {
    const failing = vi.fn(async () => ({ ok: false, status: 404 }));
    await expect(loadLicenceList(failing)).rejects.toThrow();
    const ok = vi.fn(async () => ({ ok: true, json: async () => ({ app: [], ui: [], texts: {} }) }));
    const [a, b] = await Promise.all([loadLicenceList(ok), loadLicenceList(ok)]);
    expect(a).toBe(b);
    await loadLicenceList(ok);
    expect(ok).toHaveBeenCalledOnce();
  });
});

// The notices screen's data: the three media entries kept in the page, and the licence
// list of the software packages, fetched once when the screen first opens.
import fontLicence from './texts/OFL-1.1.txt?raw';
import mitFlags from './texts/flag-icons-MIT.txt?raw';
import apache from '@material-symbols/svg-400/LICENSE?raw';

export const MEDIA = [
  {
    id: 'font', name: 'Maven Pro', title: 'Maven Pro', use: 'notices.use.font', license: 'OFL-1.1',
    source: 'https://github.com/m4rc1e/mavenproFont',
    notice: 'Copyright 2011 The Maven Pro Project Authors (https://github.com/m4rc1e/mavenproFont), with Reserved Font Name "Maven Pro".',
    text: fontLicence,
  },
  {
    id: 'flags', name: 'flag-icons', title: 'flag-icons', use: 'notices.use.flags', license: 'MIT',
    source: 'https://github.com/lipis/flag-icons',
    notice: 'Copyright (c) 2013 Panayiotis Lipiridis',
    text: mitFlags,
  },
  {
    // The icon set's licence text as its package ships it.
    id: 'icons', name: 'Material Symbols', title: 'Material Symbols, Material Icons', use: 'notices.use.icons', license: 'Apache-2.0',
    source: 'https://github.com/google/material-design-icons',
    notice: 'Copyright Google LLC, licensed under the Apache License, Version 2.0.',
    text: apache,
  },
];

export const LICENCE_LIST_URL = '/licences.json';

/** @type {Promise<any> | null} */
let loading = null;

/** The licence list, fetched on the first call; a failed load is forgotten. */
export function loadLicenceList(fetcher = globalThis.fetch) {
  if (!loading) {
    loading = fetcher(LICENCE_LIST_URL)
      .then((r) => {
        if (!r.ok) throw new Error(`licence list: ${r.status}`);
        return r.json();
      })
      .catch((e) => {
        loading = null;
        throw e;
      });
  }
  return loading;
}

/** Packages whose name contains the search text (trimmed, any case). */
export function filterPackages(/** @type {{ name: string }[]} */ list, /** @type {string} */ search) {
  const q = search.trim().toLowerCase();
  return q === '' ? list : list.filter((p) => p.name.toLowerCase().includes(q));
}

// The public code-hosting service whose SSH form some packages declare.
const SSH_HOST = 'github.com';

/** The link of a repository address, or null when it gives none. */
export function repositoryLink(/** @type {string | undefined} */ repo) {
  if (!repo) return null;
  let url = repo.trim();
  if (url.startsWith('git://')) url = `https://${url.slice(6)}`;
  const ssh = `git@${SSH_HOST}:`;
  if (url.startsWith(ssh)) url = `https://${SSH_HOST}/${url.slice(ssh.length)}`;
  return url.startsWith('http://') || url.startsWith('https://') ? url : null;
}

/** A source address without its scheme, as a link label. */
export function linkLabel(/** @type {string} */ url) {
  return url.replace(/^https?:\/\//, '');
}

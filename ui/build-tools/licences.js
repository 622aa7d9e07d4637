// Builds the licence list of the notices screen from the packages really shipped: the
// npm packages whose code is bundled into the page, and the Debian libraries that the
// program links (their versions and copyright files read from the installed packages).
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { dirname, join, resolve, sep } from 'node:path';

/** The id of a licence text: the first 16 hex digits of its SHA-256. */
export function textId(/** @type {string} */ text) {
  return createHash('sha256').update(text, 'utf8').digest('hex').slice(0, 16);
}

// Names compare without regard to case, the underscore just before the hyphen.
const nameKey = (/** @type {string} */ n) => n.toLowerCase().replaceAll('_', ',');

function compareVersions(/** @type {string} */ a, /** @type {string} */ b) {
  const pa = a.split(/[.+~-]/);
  const pb = b.split(/[.+~-]/);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const x = pa[i] ?? '';
    const y = pb[i] ?? '';
    const nx = /^\d+$/.test(x) ? Number(x) : NaN;
    const ny = /^\d+$/.test(y) ? Number(y) : NaN;
    if (!Number.isNaN(nx) && !Number.isNaN(ny)) {
      if (nx !== ny) return nx - ny;
    } else if (x !== y) {
      return x < y ? -1 : 1;
    }
  }
  return 0;
}

/** The list's order: by name, then by version part by part. */
export function comparePackages(/** @type {{ name: string, version: string }} */ a, /** @type {{ name: string, version: string }} */ b) {
  const ka = nameKey(a.name);
  const kb = nameKey(b.name);
  if (ka !== kb) return ka < kb ? -1 : 1;
  return compareVersions(a.version, b.version);
}

/**
 * The list from packages that each carry their texts in full.
 * @param {{ app: any[], ui: any[] }} groups packages with `texts` as full texts
 */
export function buildLicenceList(groups) {
  /** @type {Record<string, string>} */
  const texts = {};
  const convert = (/** @type {any[]} */ list) =>
    list
      .map((p) => {
        const ids = p.texts.map((/** @type {string} */ t) => {
          const id = textId(t);
          texts[id] = t;
          return id;
        });
        const entry = { name: p.name, version: p.version, license: p.license, repository: p.repository, texts: ids };
        if (p.standard) return { ...entry, standard: true };
        return entry;
      })
      .sort(comparePackages);
  return { app: convert(groups.app), ui: convert(groups.ui), texts };
}

/** The npm package folders that hold the given bundled module files. */
export function packageRootsOf(/** @type {Iterable<string>} */ moduleIds) {
  const roots = new Set();
  for (const id of moduleIds) {
    const path = id.replace(/^\0/, '').split('?')[0];
    const at = path.lastIndexOf(`${sep}node_modules${sep}`);
    if (at < 0) continue;
    const rest = path.slice(at + 14).split(sep);
    const name = rest[0].startsWith('@') ? `${rest[0]}/${rest[1]}` : rest[0];
    roots.add(join(path.slice(0, at + 13), ...name.split('/')));
  }
  return roots;
}

const LICENCE_FILE = /^(licen[cs]e|copying|notice)(\.|-|$)/i;

/** One npm package's entry from its folder. */
export function npmPackage(/** @type {string} */ root, standardTexts = standardLicenceText) {
  const pkg = JSON.parse(readFileSync(join(root, 'package.json'), 'utf8'));
  const files = readdirSync(root).filter((f) => LICENCE_FILE.test(f)).sort();
  const license = typeof pkg.license === 'string' ? pkg.license : pkg.license?.type ?? 'UNKNOWN';
  const repository = typeof pkg.repository === 'string' ? pkg.repository : pkg.repository?.url ?? '';
  if (files.length > 0) {
    return { name: pkg.name, version: pkg.version, license, repository, texts: files.map((f) => readFileSync(join(root, f), 'utf8')) };
  }
  return { name: pkg.name, version: pkg.version, license, repository, texts: [standardTexts(license)], standard: true };
}

/** The standard text of a licence identifier, from the system's common licences where it has it. */
export function standardLicenceText(/** @type {string} */ license) {
  const first = license.split(/\s+(?:OR|AND)\s+|\//)[0].replace(/[()]/g, '');
  const common = join('/usr/share/common-licenses', first);
  if (existsSync(common)) return readFileSync(common, 'utf8');
  return `${license}: see https://spdx.org/licenses/${first}.html`;
}

/**
 * The Debian packages named in a list file (one a line: the name, "main" or "all" of the
 * copyright file, and a licence expression where the file gives none; "#" starts a
 * comment), each with
 * its installed version, the licence of its main files and its copyright file.
 */
export function debianPackages(/** @type {string} */ listFile) {
  const lines = readFileSync(listFile, 'utf8')
    .split('\n')
    .map((l) => l.replace(/#.*/, '').trim())
    .filter(Boolean);
  return lines.map((line) => {
    const [name, scope, ...declared] = line.split(/\s+/);
    const version = execFileSync('dpkg-query', ['-W', '-f=${Version}', name], { encoding: 'utf8' }).trim();
    let homepage = '';
    try {
      homepage = execFileSync('dpkg-query', ['-W', '-f=${Homepage}', name], { encoding: 'utf8' }).trim();
    } catch {
      homepage = '';
    }
    const whole = readFileSync(`/usr/share/doc/${name}/copyright`, 'utf8');
    const copyright = scope === 'main' ? mainParagraphs(whole) : whole;
    return { name, version, license: declared.length > 0 ? declared.join(' ') : mainLicence(whole), repository: sourceOf(whole) || homepage, texts: [copyright] };
  });
}

/** The licence of a machine-readable copyright file's "Files: *" paragraph. */
export function mainLicence(/** @type {string} */ copyright) {
  for (const para of copyright.split(/\n\s*\n/)) {
    if (/^Files:\s*\*\s*$/m.test(para)) {
      const m = para.match(/^License:\s*(.+)$/m);
      if (m) return m[1].trim();
    }
  }
  const any = copyright.match(/^License:\s*(.+)$/m);
  return any ? any[1].trim() : 'see copyright';
}

/**
 * Of a machine-readable copyright file, only what covers the files shipped from it: the
 * header, the "Files: *" paragraph and the text of its licence (for a package whose
 * file lists every part of a large collection).
 */
export function mainParagraphs(/** @type {string} */ copyright) {
  const paras = copyright.split(/\n\s*\n/);
  const licence = mainLicence(copyright);
  const main = paras.find((p) => /^Files:\s*\*\s*$/m.test(p));
  const text = paras.find((p) => p.startsWith(`License: ${licence}\n`) && !/^Files:/m.test(p));
  return [paras[0], main, text].filter(Boolean).join('\n\n') + '\n';
}

function sourceOf(/** @type {string} */ copyright) {
  const m = copyright.match(/^Source:\s*(\S+)/m);
  return m ? m[1] : '';
}

/**
 * The files whose code or content the page ships: the modules of its chunks, the style
 * sheets, fonts and pictures among the build's modules (they reach the page as assets),
 * and the files that the assets were made from (a font named by a style sheet's url(), for
 * one), whose names the bundle gives relative to the page's folder `root`.
 * @param {Record<string, any>} bundle
 * @param {Iterable<string>} moduleIds
 * @param {string} root
 */
export function shippedFiles(bundle, moduleIds, root) {
  const ids = new Set();
  for (const item of Object.values(bundle)) {
    if (item.type === 'chunk') for (const id of Object.keys(item.modules)) ids.add(id);
    if (item.type === 'asset') for (const name of item.originalFileNames ?? []) ids.add(resolve(root, name));
  }
  for (const id of moduleIds) if (/\.(css|woff2?|ttf|svg)(\?|$)/.test(id)) ids.add(id);
  return ids;
}

/** The Vite plug-in: writes "licences.json" beside the page from the client bundle's files. */
export function licenceListPlugin(/** @type {{ debianList: string }} */ options) {
  let root = process.cwd();
  return {
    name: 'tamri-licence-list',
    apply: /** @type {const} */ ('build'),
    configResolved(/** @type {{ root: string }} */ config) {
      root = config.root;
    },
    /** @this {any} */
    generateBundle(/** @type {any} */ _out, /** @type {Record<string, any>} */ bundle) {
      if (this.environment && this.environment.name !== 'client') return;
      const ids = shippedFiles(bundle, this.getModuleIds(), root);
      const ui = [...packageRootsOf(ids)].filter((r) => existsSync(join(r, 'package.json'))).map((r) => npmPackage(r));
      const app = debianPackages(options.debianList);
      this.emitFile({ type: 'asset', fileName: 'licences.json', source: JSON.stringify(buildLicenceList({ app, ui })) });
    },
  };
}

export const here = dirname(new URL(import.meta.url).pathname);

// The open-source notices of what we ship: the Debian packages the executable links (their
// copyright files) and the npm packages in the page bundle (their licence files). Licence texts
// are keyed by the first 16 hex digits of their SHA-256 and stored once. Runs offline from what
// is installed (dpkg's database and node_modules).
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';

// The -dev packages the executable is built against; their runtime libraries, and everything
// those libraries depend on, are what it links. Header-only ones are compiled in themselves.
export const LINKED_DEV = [
  'libasound2-dev',
  'libavcodec-dev',
  'libavformat-dev',
  'libavutil-dev',
  'libbrotli-dev',
  'libcurl4-openssl-dev',
  'libdbus-1-dev',
  'libfmt-dev',
  'libgtk-3-dev',
  'libhidapi-dev',
  'libsoup-3.0-dev',
  'libsoxr-dev',
  'libspdlog-dev',
  'libssl-dev',
  'libwebkit2gtk-4.1-dev'
];
export const HEADER_ONLY = ['libboost1.81-dev', 'nlohmann-json3-dev'];
const RUNTIME = ['libc6', 'libstdc++6', 'libgcc-s1'];

const MIT = `MIT License

Copyright (c) <year> <copyright holders>

Permission is hereby granted, free of charge, to any person obtaining a copy of this software and associated documentation files (the "Software"), to deal in the Software without restriction, including without limitation the rights to use, copy, modify, merge, publish, distribute, sublicense, and/or sell copies of the Software, and to permit persons to whom the Software is furnished to do so, subject to the following conditions:

The above copyright notice and this permission notice shall be included in all copies or substantial portions of the Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM, OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE.
`;

export function textKey(text) {
  return createHash('sha256').update(text, 'utf8').digest('hex').slice(0, 16);
}

function installed() {
  const out = execFileSync(
    'dpkg-query',
    ['-W', '-f=${db:Status-Status}\\t${Package}\\t${Version}\\t${Pre-Depends}\\t${Depends}\\t${Homepage}\\n'],
    { encoding: 'utf8', maxBuffer: 64 << 20 }
  );
  const packages = new Map();
  for (const line of out.split('\n')) {
    const [status, name, version, pre, deps, homepage] = line.split('\t');
    if (status !== 'installed' || packages.has(name)) continue;
    const depends = `${pre}, ${deps}`
      .split(',')
      .map((alternatives) => alternatives.split('|').map((d) => d.trim().split(/[\s:(]/)[0]))
      .filter((a) => a[0]);
    packages.set(name, { name, version, depends, homepage: homepage ?? '' });
  }
  return packages;
}

function shipsSharedLibrary(name) {
  for (const list of [`/var/lib/dpkg/info/${name}.list`, `/var/lib/dpkg/info/${name}:amd64.list`]) {
    if (!existsSync(list)) continue;
    return readFileSync(list, 'utf8')
      .split('\n')
      .some((f) => /^\/(usr\/)?lib\//.test(f) && /\.so(\.\d+)*$/.test(f));
  }
  return false;
}

// The DEP-5 licence names of a copyright file in order, once each; NOASSERTION when it names none.
export function licenceOf(copyright) {
  const names = [];
  if (/^Format:/m.test(copyright)) {
    for (const m of copyright.matchAll(/^License:[ \t]*(\S[^\n]*)$/gm)) {
      const name = m[1].trim();
      if (!names.includes(name)) names.push(name);
    }
  }
  if (names.length === 0) return 'NOASSERTION';
  return names.length === 1 ? names[0] : names.map((n) => (/\s/.test(n) ? `(${n})` : n)).join(' AND ');
}

function sourceOf(copyright, homepage) {
  const m = /^Source:[ \t]*(\S+)/m.exec(copyright);
  return homepage || (m ? m[1] : '');
}

export function nativePackages(packages = installed()) {
  const chosen = new Set();
  const visit = (name) => {
    if (chosen.has(name)) return;
    const p = packages.get(name);
    if (!p) return;
    chosen.add(name);
    for (const alternatives of p.depends) {
      const first = alternatives.find((a) => packages.has(a));
      if (first && shipsSharedLibrary(first)) visit(first);
    }
  };
  for (const dev of LINKED_DEV) {
    const p = packages.get(dev);
    if (!p) throw new Error(`notices: ${dev} is not installed`);
    for (const alternatives of p.depends) {
      const first = alternatives.find((a) => packages.has(a));
      if (first && !first.endsWith('-dev') && shipsSharedLibrary(first)) visit(first);
    }
  }
  for (const name of [...RUNTIME]) visit(name);
  const out = [];
  for (const name of [...[...chosen].sort(), ...HEADER_ONLY]) {
    const p = packages.get(name);
    if (!p) throw new Error(`notices: ${name} is not installed`);
    const file = `/usr/share/doc/${name}/copyright`;
    if (!existsSync(file)) continue;
    const text = readFileSync(file, 'utf8');
    out.push({ name, version: p.version, license: licenceOf(text), repository: sourceOf(text, p.homepage), text });
  }
  return out;
}

function repositoryOf(pkg) {
  const r = typeof pkg.repository === 'string' ? pkg.repository : (pkg.repository?.url ?? '');
  let url = r.replace(/^git\+/, '');
  if (/^github:/.test(url)) url = `https://github.com/${url.slice(7)}`;
  else if (/^[\w.-]+\/[\w.-]+$/.test(url)) url = `https://github.com/${url}`;
  return url.replace(/\.git$/, '');
}

function standardText(license) {
  if (license === 'MIT') return MIT;
  const file = `/usr/share/common-licenses/${license}`;
  return existsSync(file) ? readFileSync(file, 'utf8') : null;
}

// One entry per package folder: its licence files in name order, else the standard text.
export function npmPackages(folders) {
  const out = [];
  for (const dir of folders) {
    const pkg = JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8'));
    const license = typeof pkg.license === 'string' ? pkg.license : (pkg.license?.type ?? 'NOASSERTION');
    const files = readdirSync(dir)
      .filter((f) => /^(licen[cs]e|copying|notice)/i.test(f))
      .sort();
    let texts = files.map((f) => readFileSync(join(dir, f), 'utf8'));
    let standard = false;
    if (texts.length === 0) {
      const text = standardText(license);
      if (text === null) throw new Error(`notices: ${pkg.name} has no licence text`);
      texts = [text];
      standard = true;
    }
    out.push({ name: pkg.name, version: pkg.version, license, repository: repositoryOf(pkg), texts, standard });
  }
  return out;
}

// The package folder of a module path inside node_modules, or null.
export function packageFolder(id) {
  const m = /^(.*\/node_modules\/)((?:@[^/]+\/)?[^/]+)\//.exec(id.replace(/\\/g, '/').split('?')[0]);
  return m ? m[1] + m[2] : null;
}

// The page's data: two lists and the texts, each text once.
export function noticesData(native, npm) {
  const texts = {};
  const keep = (text) => {
    const key = textKey(text);
    texts[key] = text;
    return key;
  };
  const byName = (a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
  return {
    core: native
      .map((p) => ({
        name: p.name,
        version: p.version,
        license: p.license,
        repository: p.repository,
        texts: [keep(p.text)]
      }))
      .sort(byName),
    page: npm
      .map((p) => ({
        name: p.name,
        version: p.version,
        license: p.license,
        repository: p.repository,
        texts: p.texts.map(keep),
        ...(p.standard ? { standard: true } : {})
      }))
      .sort(byName),
    texts
  };
}

const PLACEHOLDER = '"__TOVRA_NOTICES_URL__"';
const ID = '\0tovra-notices-data';

// The Vite plugin: `virtual:notices-data` is the address of a JSON file of its own, written once
// the page bundle, and so its npm packages, are known; the page fetches it on first use.
export function noticesPlugin() {
  let native = null;
  return {
    name: 'tovra-notices',
    resolveId(id) {
      return id === 'virtual:notices-data' ? ID : null;
    },
    load(id) {
      return id === ID ? `export default ${PLACEHOLDER};` : null;
    },
    generateBundle(_options, bundle) {
      const chunks = Object.values(bundle).filter((c) => c.type === 'chunk');
      const target = chunks.find((c) => c.moduleIds.includes(ID));
      if (!target) return;
      if (this.environment?.name !== 'client') {
        target.code = target.code.replace(PLACEHOLDER, '""');
        return;
      }
      const folders = new Set();
      for (const c of chunks) for (const id of c.moduleIds) if (packageFolder(id)) folders.add(packageFolder(id));
      native ??= nativePackages();
      const data = noticesData(native, npmPackages([...folders].sort()));
      const ref = this.emitFile({ type: 'asset', name: 'notices.json', source: JSON.stringify(data) });
      target.code = target.code.replace(PLACEHOLDER, JSON.stringify(`/${this.getFileName(ref)}`));
    }
  };
}

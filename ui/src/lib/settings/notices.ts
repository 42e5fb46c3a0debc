// The open-source notices: three built-in entries for what we ship as files, and the package
// data, which is a chunk of its own loaded when the notices first open.
import { call } from '$lib/bridge/core';
import ofl from '$lib/assets/MavenPro-OFL.txt?raw';
import apache from './apache-2.0.txt?raw';
import noticesUrl from 'virtual:notices-data';

export interface BuiltIn {
  id: 'font' | 'flags' | 'icons';
  name: string;
  title: string;
  use: string;
  license: string;
  source: string;
  notice: string;
  text: string;
}

export interface NoticePackage {
  name: string;
  version: string;
  license: string;
  repository: string;
  texts: string[];
  standard?: boolean;
}

export interface NoticesData {
  core: NoticePackage[];
  page: NoticePackage[];
  texts: Record<string, string>;
}

const PROJECT = 'https://www.tovra.com/app';
const HOLDER = 'Copyright (c) 2026 Tovra Audio Oy';

const MIT_TEXT = `MIT License

${HOLDER}

Permission is hereby granted, free of charge, to any person obtaining a copy of this software and associated documentation files (the "Software"), to deal in the Software without restriction, including without limitation the rights to use, copy, modify, merge, publish, distribute, sublicense, and/or sell copies of the Software, and to permit persons to whom the Software is furnished to do so, subject to the following conditions:

The above copyright notice and this permission notice shall be included in all copies or substantial portions of the Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM, OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE.
`;

export const BUILT_INS: readonly BuiltIn[] = [
  {
    id: 'font',
    name: 'Maven Pro',
    title: 'Maven Pro',
    use: 'notices.use.font',
    license: 'OFL-1.1',
    source: 'https://github.com/m4rc1e/mavenproFont',
    notice: ofl.split('\n')[0],
    text: ofl
  },
  {
    id: 'flags',
    name: 'Flags',
    title: 'Language flags',
    use: 'notices.use.flags',
    license: 'MIT',
    source: PROJECT,
    notice: HOLDER,
    text: MIT_TEXT
  },
  {
    id: 'icons',
    name: 'Icons',
    title: 'Interface icons',
    use: 'notices.use.icons',
    license: 'Apache-2.0',
    source: PROJECT,
    notice: HOLDER,
    text: apache
  }
];

type Loader = () => Promise<NoticesData>;
const defaultLoader: Loader = async () => {
  const answer = await fetch(noticesUrl);
  if (!answer.ok) throw new Error(`notices: ${answer.status}`);
  return (await answer.json()) as NoticesData;
};
let loader: Loader = defaultLoader;
let pending: Promise<NoticesData> | null = null;
let loaded: NoticesData | null = null;

/** The package data; one load at a time, and a failed load is forgotten so the next call tries again. */
export function loadNotices(): Promise<NoticesData> {
  if (loaded) return Promise.resolve(loaded);
  pending ??= loader().then(
    (data) => {
      loaded = data;
      pending = null;
      return data;
    },
    (error: unknown) => {
      pending = null;
      throw error;
    }
  );
  return pending;
}

/** For tests: another source of the package data. */
export function setNoticesLoader(next: Loader | null): void {
  loader = next ?? defaultLoader;
  pending = null;
  loaded = null;
}

export function searchPackages(list: readonly NoticePackage[], query: string): NoticePackage[] {
  const q = query.trim().toLowerCase();
  if (q === '') return [...list];
  return list.filter((p) => p.name.toLowerCase().includes(q));
}

const SSH = /^[\w.-]+@(github\.com):(.+)$/;

/** The web address of a package's source, or null. */
export function sourceLink(repository: string): string | null {
  let url = repository.trim();
  if (url.startsWith('git://')) url = `https://${url.slice(6)}`;
  const ssh = SSH.exec(url);
  if (ssh) url = `https://${ssh[1]}/${ssh[2]}`;
  return url.startsWith('http://') || url.startsWith('https://') ? url : null;
}

export function withoutScheme(url: string): string {
  return url.replace(/^https?:\/\//, '');
}

/**
 * Https addresses in a new browser window, which the shell hands to the system's browser; others
 * through the shell's opener, and outside its scope in a new window too.
 */
export async function openAddress(url: string): Promise<void> {
  // An https address opens while the user's click is still being handled: a new window asked for
  // later, after the core's answer, is a pop-up the web view blocks.
  if (url.startsWith('https://')) return clickNewWindowLink(url);
  try {
    await call('plugin:opener|open_url', { url });
  } catch {
    clickNewWindowLink(url);
  }
}

// A link click, not window.open: the shell sees new windows only as navigations of a link. A link
// outside the document opens nothing, so it is put in for the click.
function clickNewWindowLink(url: string): void {
  const link = document.createElement('a');
  link.href = url;
  link.target = '_blank';
  link.rel = 'noopener';
  link.hidden = true;
  document.body.append(link);
  try {
    link.click();
  } finally {
    link.remove();
  }
}

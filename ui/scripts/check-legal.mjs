// Build-time check of the legal texts: every document exists in every language, starts with a
// comment line, uses only b, br and i, has no links, and has its number of headings (a bold
// element alone on its line) in each language.
import { readFileSync, existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const dir = join(dirname(fileURLToPath(import.meta.url)), '../src/lib/i18n/legal');
const LANGS = ['en', 'fi', 'de'];
export const HEADINGS = { eula: 11, guide: 17, privacy: 13 };

export function headingLines(html) {
  return html.split('\n').filter((line) => /^<b>[^<]+<\/b><br>$/.test(line.trim()));
}

export function checkText(html) {
  const problems = [];
  if (!/^<!--.*-->$/.test(html.split('\n')[0])) problems.push('the first line is not a comment');
  const body = html.replace(/<!--[\s\S]*?-->/g, '');
  for (const m of body.matchAll(/<\/?([a-zA-Z][\w-]*)[^>]*>/g)) {
    if (!['b', 'br', 'i'].includes(m[1].toLowerCase())) problems.push(`element ${m[1]} is not allowed`);
    else if (/\s/.test(m[0].replace(/^<\/?\w+/, '').replace(/>$/, ''))) problems.push(`${m[0]} has attributes`);
  }
  if (/https?:\/\//.test(body)) problems.push('an address has a scheme: write it as plain text without one');
  return problems;
}

export function checkLegal(read) {
  const problems = [];
  for (const [doc, count] of Object.entries(HEADINGS)) {
    for (const lang of LANGS) {
      const html = read(lang, doc);
      if (html === null) {
        problems.push(`${lang}/${doc}.html is missing`);
        continue;
      }
      for (const p of checkText(html)) problems.push(`${lang}/${doc}.html: ${p}`);
      const n = headingLines(html).length;
      if (n !== count) problems.push(`${lang}/${doc}.html has ${n} headings, expected ${count}`);
    }
  }
  return problems;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const problems = checkLegal((lang, doc) => {
    const file = join(dir, lang, `${doc}.html`);
    return existsSync(file) ? readFileSync(file, 'utf8') : null;
  });
  if (problems.length > 0) {
    console.error(`legal texts:\n  ${problems.join('\n  ')}`);
    process.exit(1);
  }
}

// A stand-in for the shell's asset server: serves the static build over HTTP on 127.0.0.1
// with the same policy the shell sends (configured directives plus the hash of every script
// module and of the boot script of index.html).
import { createServer } from 'node:http';
import { createHash } from 'node:crypto';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, extname } from 'node:path';

const POLICY = [
  ['default-src', ["'self'"]],
  ['script-src', ["'self'", "'unsafe-inline'"]],
  ['style-src', ["'self'", "'unsafe-inline'"]],
  ['img-src', ["'self'", 'data:', 'asset:', 'http://asset.localhost']],
  ['font-src', ["'self'"]],
  ['connect-src', ["'self'", 'ipc:', 'http://ipc.localhost']],
  ['object-src', ["'none'"]],
  ['frame-src', ["'none'"]],
  ['base-uri', ["'self'"]],
  ['form-action', ["'none'"]]
];

const sha = (text) => `'sha256-${createHash('sha256').update(text.replace(/\r\n?/g, '\n')).digest('base64')}'`;

function walk(dir, base = '') {
  const out = [];
  for (const name of readdirSync(dir)) {
    const full = join(dir, name);
    const rel = `${base}/${name}`;
    if (statSync(full).isDirectory()) out.push(...walk(full, rel));
    else out.push(rel);
  }
  return out;
}

export function policyFor(root) {
  const files = walk(root);
  const modules = files.filter((f) => f.startsWith('/_app/immutable/') && f.endsWith('.js'));
  const hashes = modules.map((m) => sha(readFileSync(join(root, m), 'utf8'))).sort();
  const html = readFileSync(join(root, 'index.html'), 'utf8');
  for (const m of html.matchAll(/<script>([\s\S]*?)<\/script>/g)) hashes.push(sha(m[1]));
  return POLICY.map(([name, sources]) =>
    [name, ...(name === 'script-src' ? [...sources, ...hashes] : sources)].join(' ')
  ).join('; ');
}

const TYPES = { '.js': 'text/javascript', '.css': 'text/css', '.html': 'text/html', '.json': 'application/json' };

export function startStaticServer(root) {
  const files = new Set(walk(root));
  const policy = policyFor(root);
  const server = createServer((req, res) => {
    let path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (path.length > 1 && path.endsWith('/')) path = path.slice(0, -1);
    if (path === '' || path === '/') path = '/index.html';
    let found = [path, `${path}.html`, `${path}/index.html`, '/index.html'].find((p) => files.has(p));
    const bytes = readFileSync(join(root, found));
    let type = TYPES[extname(path)] ?? 'text/html';
    if (bytes.subarray(0, 4).toString('hex') === '89504e47') type = 'image/png';
    else if (bytes.subarray(8, 12).toString() === 'WEBP') type = 'image/webp';
    else if (bytes.subarray(0, 4).toString('hex') === '00010000') type = 'application/font-sfnt';
    const headers = { 'Content-Type': type };
    if (found.endsWith('.html')) headers['Content-Security-Policy'] = policy;
    res.writeHead(200, headers);
    res.end(bytes);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({ url: `http://127.0.0.1:${server.address().port}`, close: () => server.close() });
    });
  });
}

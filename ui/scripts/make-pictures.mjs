// Draws the page's pictures (our own artwork: logo mark, word mark, product, dongle, preset,
// portrait, game and soundscape pictures) in the formats and sizes the asset table expects.
// Run by hand after changing a drawing: `node scripts/make-pictures.mjs [part of a path]`; the
// results are committed under static/.
import { chromium } from 'playwright-core';
import { deflateSync } from 'node:zlib';
import { mkdirSync, writeFileSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const fontPath = join(root, 'src/lib/assets/MavenPro-VariableFont_wght.ttf');

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (buf) => {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}
/** PNG from RGBA pixels; `grey` keeps only the red channel and alpha (colour type 4). */
function encodePng(width, height, rgba, grey = false) {
  const channels = grey ? 2 : 4;
  const raw = Buffer.alloc((width * channels + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = y * (width * channels + 1);
    raw[row] = 0;
    for (let x = 0; x < width; x++) {
      const s = (y * width + x) * 4;
      const d = row + 1 + x * channels;
      if (grey) {
        raw[d] = rgba[s];
        raw[d + 1] = rgba[s + 3];
      } else {
        for (let i = 0; i < 4; i++) raw[d + i] = rgba[s + i];
      }
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = grey ? 4 : 6;
  return Buffer.concat([
    Buffer.from('89504e470d0a1a0a', 'hex'),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0))
  ]);
}

// Each drawing runs in the browser on a 2D canvas context `g` of the given size.
const DRAWINGS = {
  logoMark: (g, w, h) => {
    const r = w * 0.22;
    g.fillStyle = '#fff';
    g.beginPath();
    g.roundRect(0, 0, w, h, r);
    g.fill();
    g.fillStyle = '#000';
    // A bold "t" over a wave: our own mark.
    g.fillRect(w * 0.42, h * 0.2, w * 0.14, h * 0.5);
    g.fillRect(w * 0.3, h * 0.33, w * 0.38, h * 0.11);
    g.lineWidth = w * 0.07;
    g.lineCap = 'round';
    g.strokeStyle = '#000';
    g.beginPath();
    g.moveTo(w * 0.24, h * 0.78);
    g.bezierCurveTo(w * 0.4, h * 0.66, w * 0.6, h * 0.9, w * 0.76, h * 0.78);
    g.stroke();
  },
  wordmark: (g, w, h) => {
    g.fillStyle = '#fff';
    g.font = `800 ${h * 0.95}px "Mark", sans-serif`;
    g.textBaseline = 'alphabetic';
    g.textAlign = 'center';
    g.fillText('tovra', w / 2, h * 0.78, w);
  },
  headphones: (g, w, h, { tone, label, labelTone, scale }) => {
    g.save();
    g.translate(w / 2, h / 2);
    g.scale(scale, scale);
    const halo = g.createRadialGradient(0, 60, 40, 0, 60, 420);
    halo.addColorStop(0, '#ffffff00');
    g.fillStyle = halo;
    g.lineCap = 'round';
    g.strokeStyle = tone;
    g.lineWidth = 56;
    g.beginPath();
    g.arc(0, 40, 300, Math.PI * 1.08, Math.PI * 1.92);
    g.stroke();
    for (const side of [-1, 1]) {
      g.fillStyle = tone;
      g.beginPath();
      g.roundRect(side * 300 - 80, 0, 160, 300, 70);
      g.fill();
      g.fillStyle = '#ffffff30';
      g.beginPath();
      g.roundRect(side * 300 - 50, 40, 100, 220, 50);
      g.fill();
    }
    g.fillStyle = labelTone;
    g.font = '700 44px "Mark", sans-serif';
    g.textAlign = 'center';
    g.fillText(label, 0, 380);
    g.restore();
  },
  dongle: (g, w, h, { stroke }) => {
    g.fillStyle = '#1d1d22';
    g.beginPath();
    g.roundRect(w * 0.12, h * 0.28, w * 0.58, h * 0.44, 40);
    g.fill();
    if (stroke) {
      g.strokeStyle = stroke;
      g.lineWidth = 8;
      g.stroke();
    }
    g.fillStyle = '#b8bcc6';
    g.fillRect(w * 0.7, h * 0.36, w * 0.2, h * 0.28);
    g.fillStyle = '#6b6f7a';
    g.fillRect(w * 0.76, h * 0.42, w * 0.04, h * 0.06);
    g.fillRect(w * 0.76, h * 0.52, w * 0.04, h * 0.06);
    g.fillStyle = '#9fb4c8';
    g.beginPath();
    g.arc(w * 0.24, h * 0.5, 14, 0, Math.PI * 2);
    g.fill();
  },
  scene: (g, w, h, { from, to, accent, motif }) => {
    const grad = g.createLinearGradient(0, 0, w, h);
    grad.addColorStop(0, from);
    grad.addColorStop(1, to);
    g.fillStyle = grad;
    g.fillRect(0, 0, w, h);
    g.strokeStyle = accent;
    g.fillStyle = accent;
    const u = Math.min(w, h);
    let seed = motif.length * 977;
    const rnd = () => (seed = (seed * 16807) % 2147483647) / 2147483647;
    if (motif === 'rain') {
      g.lineWidth = u * 0.012;
      for (let i = 0; i < 80; i++) {
        const x = rnd() * w;
        const y = rnd() * h;
        g.beginPath();
        g.moveTo(x, y);
        g.lineTo(x - u * 0.04, y + u * 0.12);
        g.stroke();
      }
    } else if (motif === 'notes') {
      for (let i = 0; i < 9; i++) {
        const x = rnd() * w;
        const y = h * 0.2 + rnd() * h * 0.6;
        g.beginPath();
        g.ellipse(x, y, u * 0.05, u * 0.035, -0.4, 0, Math.PI * 2);
        g.fill();
        g.fillRect(x + u * 0.04, y - u * 0.2, u * 0.012, u * 0.2);
      }
    } else if (motif === 'sun') {
      g.beginPath();
      g.arc(w * 0.7, h * 0.45, u * 0.22, 0, Math.PI * 2);
      g.fill();
      g.fillStyle = '#1e4f7acc';
      g.fillRect(0, h * 0.62, w, h * 0.38);
    } else if (motif === 'grid') {
      g.lineWidth = u * 0.006;
      for (let i = 0; i <= 12; i++) {
        g.beginPath();
        g.moveTo((w / 12) * i, h);
        g.lineTo(w / 2, h * 0.35);
        g.stroke();
      }
    } else {
      g.lineWidth = u * 0.02;
      for (let k = 0; k < 4; k++) {
        g.beginPath();
        for (let x = 0; x <= w; x += 8) {
          const y = h * (0.3 + k * 0.15) + Math.sin(x / (w * 0.08) + k) * u * 0.06;
          if (x === 0) g.moveTo(x, y);
          else g.lineTo(x, y);
        }
        g.stroke();
      }
    }
  },
  portrait: (g, w, h, { bg, fg }) => {
    g.fillStyle = bg;
    g.fillRect(0, 0, w, h);
    g.fillStyle = fg;
    g.beginPath();
    g.arc(w / 2, h * 0.4, w * 0.17, 0, Math.PI * 2);
    g.fill();
    g.beginPath();
    g.ellipse(w / 2, h * 1.02, w * 0.36, h * 0.38, 0, Math.PI, 0);
    g.fill();
    g.strokeStyle = fg;
    g.lineWidth = w * 0.03;
    g.beginPath();
    g.arc(w / 2, h * 0.4, w * 0.23, Math.PI * 1.05, Math.PI * 1.95);
    g.stroke();
  },
  repairman: (g, w, h, { hello }) => {
    g.fillStyle = '#e8edef';
    g.fillRect(0, 0, w, h);
    g.fillStyle = '#15233e';
    g.beginPath();
    g.arc(w / 2, h * 0.3, w * 0.14, 0, Math.PI * 2);
    g.fill();
    g.fillStyle = '#d96512';
    g.beginPath();
    g.roundRect(w * 0.28, h * 0.42, w * 0.44, h * 0.4, 40);
    g.fill();
    g.strokeStyle = '#595959';
    g.lineWidth = w * 0.04;
    g.lineCap = 'round';
    g.beginPath();
    g.moveTo(w * 0.72, h * 0.55);
    g.lineTo(w * 0.86, h * 0.42);
    g.stroke();
    g.fillStyle = '#15233e';
    g.font = `800 ${w * 0.11}px "Mark", sans-serif`;
    g.textAlign = 'center';
    g.fillText(hello, w / 2, h * 0.93);
  }
};

const SCENES = {
  rain_and_thunder: { from: '#2b3a55', to: '#0e1626', accent: '#9fb4c8aa', motif: 'rain' },
  pre_jazz_fest: { from: '#7a2f4a', to: '#f0be48', accent: '#fff3', motif: 'notes' },
  kuolontahti_atmos: { from: '#100f1e', to: '#831b2c', accent: '#f2a0ad66', motif: 'waves' },
  rethymno: { from: '#f0be48', to: '#d96512', accent: '#fff6d8', motif: 'sun' },
  one_drone_to_rule: { from: '#14132a', to: '#433796', accent: '#b4bbe866', motif: 'grid' }
};
const PRESETS = [
  ['control-room', '#15233e', '#2a6f73'],
  ['r4ve', '#433796', '#e3b6e8'],
  ['rokkari', '#831b2c', '#171717'],
  ['grooves-by-kauko', '#d96512', '#7a2f4a'],
  ['talk-and-tales', '#2f7a5b', '#c4d3cf'],
  ['recital', '#3d6b99', '#f0be48']
];

const PICTURES = [
  ['favicon.png', 256, 256, 'png', 'logoMark'],
  ['assets/logos/tovra-wordmark-white.png', 1181, 248, 'grey', 'wordmark'],
  // Each product picture has a dark-theme form: light lines and label that read on the dark field.
  ...[
    ['HQZ70.3', '#1f1f24', 1.1],
    ['HQZ40', '#3d4a63', 0.95]
  ].flatMap(([label, tone, scale]) => [
    [`assets/products/${label}-hi.png`, 1080, 1080, 'png', 'headphones', { tone, label, labelTone: tone, scale }],
    [
      `assets/products/${label}-hi-dark.png`,
      1080,
      1080,
      'png',
      'headphones',
      { tone: '#c8cdf0', label, labelTone: '#f2f1f6', scale }
    ]
  ]),
  ['assets/products/dongle.webp', 720, 438, 'webp', 'dongle'],
  ['assets/products/dongle-dark.webp', 720, 438, 'webp', 'dongle', { stroke: '#c8cdf0' }],
  ...PRESETS.map(([name, from, to]) => [
    `assets/eq-presets/${name}.webp`,
    768,
    512,
    'webp',
    'scene',
    { from, to, accent: '#ffffff55', motif: 'waves' }
  ]),
  ['assets/ilmari/ilmari-default-light.webp', 600, 600, 'webp', 'portrait', { bg: '#e8edef', fg: '#15233e' }],
  ['assets/ilmari/ilmari-default-dark.webp', 600, 600, 'webp', 'portrait', { bg: '#100f1e', fg: '#b4bbe8' }],
  ['assets/veikko/veikko-en.webp', 768, 1152, 'webp', 'repairman', { hello: 'Hi there!' }],
  ['assets/veikko/veikko-fi.webp', 768, 1152, 'webp', 'repairman', { hello: 'Moikka!' }],
  ['assets/veikko/veikko-de.webp', 768, 1152, 'webp', 'repairman', { hello: 'Servus!' }],
  ...Object.entries(SCENES).flatMap(([id, scene]) => [
    [`assets/soundscapes/${id}.webp`, 1600, 640, 'webp', 'scene', scene],
    [`assets/soundscapes/${id}-thumb.webp`, 160, 160, 'webp', 'scene', scene]
  ])
];

const browser = await chromium.launch({
  executablePath: '/usr/lib/chromium/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu']
});
const page = await browser.newPage();
await page.setContent('<canvas id="c"></canvas>');
await page.evaluate(
  async (font) => {
    const face = new FontFace('Mark', new Uint8Array(font).buffer, { weight: '400 900' });
    document.fonts.add(await face.load());
  },
  [...readFileSync(fontPath)]
);

const only = process.argv[2];
for (const [path, w, h, format, drawing, params = {}] of PICTURES) {
  if (only && !path.includes(only)) continue;
  const result = await page.evaluate(
    ({ w, h, format, source, params }) => {
      const canvas = document.getElementById('c');
      canvas.width = w;
      canvas.height = h;
      const g = canvas.getContext('2d');
      g.clearRect(0, 0, w, h);
      new Function('return ' + source)()(g, w, h, params);
      if (format === 'webp') return { webp: canvas.toDataURL('image/webp', 0.8) };
      return { pixels: Array.from(g.getImageData(0, 0, w, h).data) };
    },
    { w, h, format, source: DRAWINGS[drawing].toString(), params }
  );
  const file = join(root, 'static', path);
  mkdirSync(dirname(file), { recursive: true });
  const bytes = result.webp
    ? Buffer.from(result.webp.split(',')[1], 'base64')
    : encodePng(w, h, Uint8Array.from(result.pixels), format === 'grey');
  writeFileSync(file, bytes);
  console.log(`${path}: ${bytes.length} bytes`);
}
await browser.close();

// The icon table: our own glyphs, drawn at 48 × 48 on the 960-unit grid "0 -960 960 960"
// (coordinates below run 0..960 downwards and are shifted into the grid). Outline glyphs are
// stroked; the names ending in "-fill" are solid.

const STROKE = 'fill="none" stroke="currentColor" stroke-width="72" stroke-linecap="round" stroke-linejoin="round"';

const outline = (body: string) =>
  `<svg xmlns="http://www.w3.org/2000/svg" width="48" height="48" viewBox="0 -960 960 960"><g transform="translate(0 -960)" ${STROKE}>${body}</g></svg>`;
const solid = (body: string) =>
  `<svg xmlns="http://www.w3.org/2000/svg" width="48" height="48" viewBox="0 -960 960 960"><g transform="translate(0 -960)" fill="currentColor" stroke="none">${body}</g></svg>`;

const path = (d: string) => `<path d="${d}"/>`;
const circle = (cx: number, cy: number, r: number) => `<circle cx="${cx}" cy="${cy}" r="${r}"/>`;
const rect = (x: number, y: number, w: number, h: number, r = 0) =>
  `<rect x="${x}" y="${y}" width="${w}" height="${h}" rx="${r}"/>`;
const dot = (cx: number, cy: number, r = 44) =>
  `<circle cx="${cx}" cy="${cy}" r="${r}" fill="currentColor" stroke="none"/>`;

const SUN_RAYS = [0, 45, 90, 135, 180, 225, 270, 315]
  .map((a) => {
    const r = (a * Math.PI) / 180;
    const p = (d: number) => `${Math.round(480 + Math.cos(r) * d)} ${Math.round(480 + Math.sin(r) * d)}`;
    return `M${p(300)} L${p(380)}`;
  })
  .join(' ');

export const ICONS: Readonly<Record<string, string>> = Object.freeze({
  // navigation and actions
  arrow_back: outline(path('M800 480H180 M420 240 180 480l240 240')),
  chevron_right: outline(path('M380 240l240 240-240 240')),
  close: outline(path('M240 240l480 480 M720 240 240 720')),
  more_horiz: outline(dot(220, 480, 56) + dot(480, 480, 56) + dot(740, 480, 56)),
  open_in_new: outline(
    path('M440 200H240q-40 0-40 40v480q0 40 40 40h480q40 0 40-40V520 M580 200h180v180 M760 200 440 520')
  ),
  menu_book: outline(path('M480 260q-120-80-320-60v520q200-20 320 60 120-80 320-60V200q-200-20-320 60z M480 260v520')),
  edit: outline(path('M200 760v-140l440-440 140 140-440 440z M560 260l140 140')),
  search: outline(circle(400, 400, 200) + path('M550 550l230 230')),
  settings: outline(
    circle(480, 480, 110) +
      path(
        'M480 140v100 M480 720v100 M140 480h100 M720 480h100 M240 240l70 70 M650 650l70 70 M240 720l70-70 M650 310l70-70'
      ) +
      circle(480, 480, 250)
  ),
  undo: outline(path('M340 300 180 460l160 160 M180 460h420q180 0 180 160t-180 160H420')),
  refresh: outline(
    path('M760 480q0 120-84 200t-196 80q-116 0-198-82t-82-198q0-116 82-198t198-82q96 0 168 58l72 62 M760 200v160H600')
  ),
  sync: outline(
    path(
      'M220 420q20-110 104-175t156-65q104 0 178 66l62 54 M720 160v140H580 M740 540q-20 110-104 175t-156 65q-104 0-178-66l-62-54 M240 800V660h140'
    )
  ),
  replay: outline(path('M300 240 180 360l120 120 M180 360h320q140 0 230 90t90 210q0 90-70 150t-170 60H400')),
  restart_alt: outline(
    path('M480 180v120 M330 240q-130 80-130 240 0 120 82 200t198 80q116 0 198-80t82-200q0-160-130-240')
  ),
  touch_app: outline(
    path('M400 560V260q0-40 40-40t40 40v240l200 40q60 12 60 72v60q0 60-40 140H420L280 620q-30-40 10-70t80 10z')
  ),
  send: outline(path('M160 800 840 480 160 160l80 320z M240 480h300')),
  attach_file: outline(
    path(
      'M640 320v300q0 80-60 140t-120 60q-80 0-130-60t-50-140V280q0-60 40-100t100-40q60 0 100 40t40 100v320q0 40-30 60t-50 0q-20-20-20-60V320'
    )
  ),
  upload_file: outline(
    path(
      'M560 160H280q-40 0-40 40v560q0 40 40 40h400q40 0 40-40V320z M560 160v160h160 M480 720V500 M390 590l90-90 90 90'
    )
  ),
  download: outline(path('M480 180v420 M300 440l180 180 180-180 M200 780h560')),
  system_update_alt: outline(
    path(
      'M480 160v420 M320 420l160 160 160-160 M320 280H240q-40 0-40 40v400q0 40 40 40h480q40 0 40-40V320q0-40-40-40h-80'
    )
  ),
  update: outline(
    path(
      'M480 320v180l120 80 M180 480q0-124 88-212t212-88q140 0 230 110l50 60 M760 180v160H600 M180 480q0 124 88 212t212 88q124 0 212-88t88-212'
    )
  ),
  // connection and devices
  bluetooth: outline(path('M300 320l360 320-180 160V160l180 160-360 320')),
  bluetooth_searching: outline(
    path('M240 320l300 280-150 140V220l150 140-300 280 M700 360q40 60 0 120 M790 290q90 130 0 260')
  ),
  devices: outline(rect(120, 220, 520, 360, 30) + path('M80 740h560') + rect(720, 380, 160, 360, 30)),
  headphones: outline(
    path('M160 720V480q0-132 94-226t226-94q132 0 226 94t94 226v240') +
      rect(160, 540, 160, 240, 40) +
      rect(640, 540, 160, 240, 40)
  ),
  headset_off: outline(
    path('M160 720V480q0-80 40-150 M320 210q70-50 160-50 132 0 226 94t94 226v200 M160 160l640 640') +
      rect(160, 560, 140, 220, 40)
  ),
  link_off: outline(
    path(
      'M400 320H300q-80 0-130 50t-50 110q0 60 50 110t130 50h100 M560 320h100q80 0 130 50t50 110q0 70-60 120 M340 480h60 M160 160l640 640'
    )
  ),
  usb: outline(
    path('M480 120v600 M480 720v0 M360 280h240 M340 460l140 140 140-140V380 M340 460V380') + circle(480, 780, 60)
  ),
  podcasts: outline(
    circle(480, 420, 70) +
      path(
        'M480 520v320 M330 590q-90-60-90-170 0-100 70-170t170-70q100 0 170 70t70 170q0 110-90 170 M230 700q-150-110-150-280'
      )
  ),
  // sound and headset features
  tune: outline(
    path(
      'M160 240h280 M600 240h200 M520 160v160 M160 480h120 M440 480h360 M360 400v160 M160 720h400 M720 720h80 M640 640v160'
    )
  ),
  mic_off: outline(
    path(
      'M360 320V240q0-50 35-85t85-35q50 0 85 35t35 85v240q0 30-14 56 M240 460q0 100 70 170t170 70q50 0 96-20 M720 460q0 60-26 110 M480 700v120 M160 160l640 640'
    )
  ),
  record_voice_over: outline(
    circle(360, 360, 140) +
      path('M120 800q0-120 80-170t160-50q80 0 160 50t80 170 M680 240q40 60 0 120 M770 170q100 130 0 260')
  ),
  high_quality: outline(
    rect(120, 240, 720, 480, 60) +
      path('M260 360v240 M260 480h140 M400 360v240') +
      rect(500, 360, 180, 240, 40) +
      path('M620 560l60 80')
  ),
  music_note: outline(circle(380, 700, 110) + path('M490 700V180l220 80')),
  library_music: outline(
    rect(280, 120, 560, 560, 40) +
      path('M120 280v520q0 40 40 40h520') +
      circle(540, 520, 70) +
      path('M610 520V260l100 40')
  ),
  // status
  info: outline(circle(480, 480, 340) + path('M480 440v200') + dot(480, 320, 44)),
  error: outline(circle(480, 480, 340) + path('M480 300v220') + dot(480, 640, 44)),
  check: outline(path('M180 500l200 200 400-420')),
  check_circle: outline(circle(480, 480, 340) + path('M320 490l120 120 220-240')),
  visibility: outline(path('M80 480q160-280 400-280t400 280q-160 280-400 280T80 480z') + circle(480, 480, 130)),
  visibility_off: outline(
    path(
      'M160 160l640 640 M300 280q80-80 180-80 240 0 400 280-50 90-120 150 M640 700q-70 60-160 60-240 0-400-280 40-70 100-130 M400 400q-40 40-40 80 0 50 35 85t85 35q40 0 80-40'
    )
  ),
  // texts, support and legal
  description: outline(
    path('M560 120H240q-40 0-40 40v640q0 40 40 40h480q40 0 40-40V320z M560 120v200h200 M320 520h320 M320 660h320')
  ),
  forum: outline(
    path(
      'M120 560V200q0-40 40-40h440q40 0 40 40v240q0 40-40 40H280z M720 320h80q40 0 40 40v440L680 680H400q-40 0-40-40v-60'
    )
  ),
  gavel: outline(path('M360 180l260 260 M520 100l240 240 M440 140l200 200 M560 380 240 700 M120 840h440')),
  language: outline(
    circle(480, 480, 340) + path('M140 480h680 M480 140q-140 160-140 340t140 340 M480 140q140 160 140 340T480 820')
  ),
  privacy_tip: outline(
    path('M480 120 200 220v240q0 220 280 380 280-160 280-380V220z M480 460v160') + dot(480, 340, 40)
  ),
  license: outline(
    rect(140, 140, 680, 520, 40) +
      path('M260 280h440 M260 400h200') +
      circle(600, 560, 90) +
      path('M540 640l-40 180 100-60 100 60-40-180')
  ),
  mail: outline(rect(120, 200, 720, 560, 50) + path('M140 240l340 260 340-260')),
  bug_report: outline(
    path(
      'M340 360q0-140 140-140t140 140v200q0 140-140 140T340 560z M480 400v300 M340 440H180 M780 440H620 M340 600H200 M760 600H620 M380 240l-80-80 M580 240l80-80'
    )
  ),
  // appearance
  light_mode: outline(circle(480, 480, 170) + path(SUN_RAYS)),
  dark_mode: outline(
    path(
      'M520 140q-140 60-140 240 0 200 200 200 180 0 240-140 0 180-120 280t-260 100q-160 0-270-110T120 480q0-150 110-260t290-80z'
    )
  ),
  contrast: `<svg xmlns="http://www.w3.org/2000/svg" width="48" height="48" viewBox="0 -960 960 960"><g transform="translate(0 -960)"><circle cx="480" cy="480" r="340" ${STROKE}/><path d="M480 140a340 340 0 0 1 0 680z" fill="currentColor"/></g></svg>`,
  // the game
  military_tech: outline(path('M280 120h400v280L480 520 280 400z M480 120v400') + circle(480, 680, 160)),
  sports_esports: outline(
    path(
      'M260 280h440q120 0 160 160l40 180q20 120-80 120-60 0-100-60l-60-80H300l-60 80q-40 60-100 60-100 0-80-120l40-180q40-160 160-160z M300 420v120 M240 480h120'
    ) +
      dot(620, 440, 40) +
      dot(700, 520, 40)
  ),
  // filled glyphs
  'check_circle-fill': solid(
    '<path fill-rule="evenodd" d="M480 120a360 360 0 1 1 0 720a360 360 0 1 1 0-720z M300 500l50-50 100 100 210-220 50 50-260 270z"/>'
  ),
  'play_arrow-fill': solid(path('M320 180l480 300-480 300z')),
  'pause-fill': solid(rect(240, 180, 160, 600, 20) + rect(560, 180, 160, 600, 20)),
  'skip_previous-fill': solid(rect(200, 200, 100, 560, 10) + path('M760 200v560L340 480z')),
  'skip_next-fill': solid(rect(660, 200, 100, 560, 10) + path('M200 200v560l420-280z')),
  'flag-fill': solid(path('M200 120h80v720h-80z M280 160h440l-80 160 80 160H280z')),
  'trophy-fill': solid(
    path(
      'M280 120h400v240q0 120-90 170-40 20-70 20v130h140v120H300V680h140V550q-30 0-70-20-90-50-90-170z M200 180h60v120q-60-10-60-60z M700 180h60v60q0 50-60 60z'
    )
  )
});

export type IconName = keyof typeof ICONS;

/** The icon's picture at the given size in px. */
export function iconSvg(name: string, size: number): string {
  const svg = ICONS[name];
  if (!svg) return '';
  return svg.replace(/width="48" height="48"/, `width="${size}" height="${size}"`);
}

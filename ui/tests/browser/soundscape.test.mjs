// The Soundscapes tab in Chromium with the fake core: size and time texts, the list and its
// downloads, the player controls, artwork, marks and the new-soundscape announcement, and the
// storage row of the settings with its delete dialog.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import {
  assert,
  assertEqual,
  callsOf,
  emit,
  openPage,
  settle,
  texts,
  toastsSeen,
  until,
  untilToasts
} from './harness.mjs';

const EN = texts('en');
const SHOTS = process.env.TOVRA_UI_SCREENSHOTS || new URL('../../test-results/screenshots', import.meta.url).pathname;
const ID = 'a1b2c3d4e5f6';
const DEVICES = [{ id: ID, name: 'Tovra HQZ70.3', paired: true, connected: false, dongle: false }];

function snapshot({ auracastStatus = null, gate = null } = {}) {
  return {
    sessionId: 1,
    deviceId: ID,
    btName: 'Tovra HQZ70.3',
    model: 'HQZ70.3',
    firmwareGate: gate,
    livePolling: false,
    state: {
      info: { features: { features: [{ id: 31, version: 3 }] }, firmwareVersion: '1.4.7' },
      battery: { supported: [], levels: [], percent: 72 },
      anc: null,
      eq: null,
      multipoint: null,
      streaming: null,
      promptVolume: null,
      name: null,
      auracast: { supported: true, scanning: false, status: auracastStatus, info: null, sources: [], error: null }
    }
  };
}

const track = (id, title, bytes, downloaded = false, artwork = false) => ({ id, title, bytes, downloaded, artwork });
const state = (id = null, playing = false, positionMs = 0, durationMs = 0) => ({ id, playing, positionMs, durationMs });
const RAIN = track('rain_and_thunder', 'Rain and thunder', 3_000_000, true, true);
const JAZZ = track('pre_jazz_fest', 'Pre jazz fest', 4_000_000, true, true);
const DUNES = track('dunes', 'Dunes <b>at night</b>', 1_234_567);
const HARBOUR = track('harbour', 'Harbour', 12_345_678);
const PIXEL =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

function scenario({
  tracks = [RAIN, JAZZ],
  player = state(),
  marks = null,
  snap = snapshot(),
  answers = {},
  failures = {},
  locale = 'en'
} = {}) {
  const allSeen = { seen: tracks.map((t) => t.id), announced: tracks.map((t) => t.id) };
  return {
    storage: { 'tovra.locale': locale, 'tovra.eula_accepted': '1' },
    answers: {
      discover: DEVICES,
      connect: snap,
      connected_headsets: [],
      soundscape_list: tracks,
      soundscape_state: player,
      soundscape_marks: marks ?? allSeen,
      soundscape_storage: 0,
      ...answers
    },
    failures
  };
}

// Opens the page, runs `before` (to patch the fake core while nothing soundscape has run yet),
// connects the headset and, with `tab`, opens the Soundscapes tab.
async function withSound(browser, url, options, body) {
  const opened = await openPage(browser, url, scenario(options));
  const { page } = opened;
  try {
    if (options.before) await options.before(page);
    await page.waitForSelector(`[data-device="${ID}"] [data-action=connect]:not([disabled])`);
    await page.click(`[data-device="${ID}"] [data-action=connect]`);
    await page.waitForSelector('[data-page=lab]');
    if (options.tab !== false) {
      await page.click('[role=tab][data-section=sound]');
      await page.waitForSelector('[data-page=sound]');
      await until(page, () => window.__TOVRA_FAKE__.callsOf('soundscape_refresh').length > 0, null, 'refresh');
    }
    await body(opened);
    assertEqual(opened.problems, [], 'console errors or policy violations');
  } finally {
    await opened.context.close();
  }
}

/** Makes one command's answers wait in the page until `window.release(value)` or `window.refuse(error)`. */
async function holdCommand(page, cmd) {
  await page.evaluate((name) => {
    const shell = window.__TOVRA_INTERNALS__;
    const invoke = shell.invoke.bind(shell);
    window.__held = [];
    window.release = (value) => window.__held.shift()?.resolve(value);
    window.refuse = (error) => window.__held.shift()?.reject(error);
    shell.invoke = (c, p) =>
      c === name
        ? (invoke(c, p), new Promise((resolve, reject) => window.__held.push({ resolve, reject })))
        : invoke(c, p);
  }, cmd);
}

const text = (page, sel) => page.textContent(sel).then((s) => s.trim().replace(/\s+/g, ' '));
const count = (page, cmd) => callsOf(page, cmd).then((c) => c.length);
const row = (id) => `[data-track="${id}"]`;
const rowRing = (id) => `${row(id)} [role=progressbar]`;
const ringPct = (page, sel) => page.getAttribute(sel, 'aria-valuenow');
const untilCalls = (page, cmd, n, message) =>
  until(page, ([c, k]) => window.__TOVRA_FAKE__.callsOf(c).length >= k, [cmd, n], message);

// The text of the page's next toast: the one after those it had shown when the step began.
async function toastText(page, toastsBefore) {
  const entry = (await untilToasts(page, toastsBefore + 1, 'toast'))[toastsBefore];
  return entry.slice(entry.indexOf(': ') + 2).replace(/\s+/g, ' ');
}

async function dismissToasts(page) {
  // In the page at once: a toast whose own lifetime ends meanwhile is not waited for.
  await page.evaluate(() => document.querySelectorAll('.toast__close').forEach((b) => b.click()));
  await until(page, () => !document.querySelector('.toast'), null, 'toasts gone');
}

async function shoot(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: join(SHOTS, name) });
}

export default [
  {
    name: 'soundscape: size and time texts in English, Finnish and German',
    async run({ browser, url }) {
      const sizes = [0, 999, 1000, 1500, 1_234_567, 9_940_000, 12_345_678, 2_000_000_000, 5_000_000_000_000];
      const tracks = sizes.map((b, i) => track(`t${i}`, `Track ${i}`, b));
      tracks.push(track('loaded', 'Loaded', 1, true));
      const expected = {
        en: ['0 B', '999 B', '1 kB', '1.5 kB', '1.2 MB', '9.9 MB', '12 MB', '2 GB', '5,000 GB'],
        fi: ['0 B', '999 B', '1 kB', '1,5 kB', '1,2 MB', '9,9 MB', '12 MB', '2 GB', '5 000 GB'],
        de: ['0 B', '999 B', '1 kB', '1,5 kB', '1,2 MB', '9,9 MB', '12 MB', '2 GB', '5.000 GB']
      };
      for (const locale of ['en', 'fi', 'de']) {
        const player = state('loaded', false, 7_500_000, 187_999);
        await withSound(browser, url, { tracks, player, locale }, async ({ page }) => {
          await page.waitForSelector(row('t0'));
          const shown = await page.$$eval('[data-track] [data-field=size]', (els) =>
            els.map((e) => e.textContent.trim().replace(/\s/g, ' '))
          );
          assertEqual(shown, expected[locale], `size texts in ${locale}`);
          // The main control speaks of the loaded track.
          await page.waitForSelector('[data-field=duration]:text("03:07")');
          assertEqual(await text(page, '[data-field=position]'), '125:00', `time text in ${locale}`);
        });
      }
    }
  },
  {
    name: 'soundscape: an empty list has no title, inert controls, 00:00 and --:--',
    async run({ browser, url }) {
      await withSound(browser, url, { tracks: [] }, async ({ page }) => {
        await untilCalls(page, 'soundscape_list', 1, 'list asked for');
        assertEqual(await text(page, '[data-field=title]'), '', 'no title');
        for (const action of ['prev', 'main', 'next'])
          assert(await page.isDisabled(`[data-action=${action}]`), `${action} is inert`);
        assert(await page.isDisabled('[data-field=seek]'), 'position bar disabled');
        assertEqual(await text(page, '[data-field=position]'), '00:00', 'position');
        assertEqual(await text(page, '[data-field=duration]'), '--:--', 'duration');
        assertEqual(await page.locator('[data-track]').count(), 0, 'no rows');
      });
    }
  },
  {
    name: 'soundscape: a second download becomes the pending play; the main control shows its ring and the loaded track plays on',
    async run({ browser, url }) {
      const tracks = [RAIN, JAZZ, DUNES, HARBOUR];
      await withSound(browser, url, { tracks, player: state(RAIN.id, true, 5000, 60000) }, async ({ page }) => {
        await page.waitForSelector(`${row(RAIN.id)}.loaded`);
        assertEqual(await text(page, '[data-field=title]'), RAIN.title, 'loaded track shown');
        await page.click(`${row(DUNES.id)} [data-action=row]`);
        await page.waitForSelector(rowRing(DUNES.id));
        await page.click(`${row(HARBOUR.id)} [data-action=row]`);
        await page.waitForSelector(rowRing(HARBOUR.id));
        assertEqual(await callsOf(page, 'soundscape_download'), [{ id: DUNES.id }, { id: HARBOUR.id }], 'downloads');
        assert(await page.isVisible(rowRing(DUNES.id)), 'first download keeps its ring');
        assertEqual(await text(page, '[data-field=title]'), HARBOUR.title, 'the pending track is shown');
        assert(await page.isVisible(`.main [role=progressbar]`), 'main control is a ring');
        await page.click('[data-action=main]');
        await emit(page, 'soundscape://download', { id: HARBOUR.id, received: 0, total: 0, done: false });
        assertEqual(await ringPct(page, rowRing(HARBOUR.id)), '0', 'total 0 reads 0 %');
        await emit(page, 'soundscape://download', { id: HARBOUR.id, received: 617, total: 1000, done: false });
        await page.waitForSelector(`${rowRing(HARBOUR.id)}[aria-valuenow="62"]`);
        assertEqual(await ringPct(page, '.main [role=progressbar]'), '62', 'main ring follows the pending track');
        const label = await page.getAttribute(`${row(HARBOUR.id)} [data-action=row]`, 'aria-label');
        assertEqual(label, `Downloading 62%: ${HARBOUR.title}`, 'row label while downloading');
        await shoot(page, 'soundscape-downloading.png');

        await emit(page, 'soundscape://download', { id: DUNES.id, received: 9, total: 9, done: true });
        await page.waitForSelector(`${row(DUNES.id)} [data-action=row][aria-label="Play: ${DUNES.title}"]`);
        assertEqual(await page.locator(`${row(DUNES.id)} [data-field=size]`).count(), 0, 'downloaded: no size');
        await emit(page, 'soundscape://download', { id: HARBOUR.id, received: 9, total: 9, done: true });
        await untilCalls(page, 'soundscape_play', 1, 'pending track started');
        assertEqual(await callsOf(page, 'soundscape_play'), [{ id: HARBOUR.id }], 'only the pending track plays');
        for (const cmd of ['soundscape_pause', 'soundscape_resume'])
          assertEqual(await count(page, cmd), 0, `${cmd} never sent`);
      });
    }
  },
  {
    name: 'soundscape: an error event, a failing download and being offline show the one download text',
    async run({ browser, url }) {
      const tracks = [RAIN, DUNES, HARBOUR];
      await withSound(browser, url, { tracks }, async ({ page, context }) => {
        await page.click(`${row(DUNES.id)} [data-action=row]`);
        await page.waitForSelector(rowRing(DUNES.id));
        let toastsBefore = (await toastsSeen(page)).length;
        await emit(page, 'soundscape://download', { id: DUNES.id, received: 0, total: 0, done: false, error: 'x_y' });
        assertEqual(await toastText(page, toastsBefore), EN.sound_download_failed, 'error event text');
        await until(page, (s) => !document.querySelector(s), rowRing(DUNES.id), 'ring cleared');
        assertEqual(await text(page, '[data-field=title]'), RAIN.title, 'pending play cleared');
        await dismissToasts(page);

        await page.evaluate(() =>
          window.__TOVRA_FAKE__.fail('soundscape_download', { code: 'invalid_argument', detail: 'id: harbour' })
        );
        toastsBefore = (await toastsSeen(page)).length;
        await page.click(`${row(HARBOUR.id)} [data-action=row]`);
        assertEqual(await toastText(page, toastsBefore), EN.sound_download_failed, 'failed command text');
        await until(page, (s) => !document.querySelector(s), rowRing(HARBOUR.id), 'ring cleared');
        assertEqual(await text(page, '[data-field=title]'), RAIN.title, 'pending play cleared');
        await dismissToasts(page);

        await context.setOffline(true);
        const before = await count(page, 'soundscape_download');
        toastsBefore = (await toastsSeen(page)).length;
        await page.click(`${row(HARBOUR.id)} [data-action=row]`);
        assertEqual(await toastText(page, toastsBefore), EN.sound_download_failed, 'offline text');
        assertEqual(await count(page, 'soundscape_download'), before, 'offline sends nothing');
        assertEqual(await page.locator('[data-track] [role=progressbar]').count(), 0, 'no ring');
        await context.setOffline(false);
      });
    }
  },
  {
    name: 'soundscape: Next and Previous wrap, from nothing loaded Next plays the second and Previous the last',
    async run({ browser, url }) {
      const a = track('a', 'A', 1, true);
      const b = track('b', 'B', 1, true);
      const c = track('c', 'C', 1, true);
      await withSound(browser, url, { tracks: [a, b, c] }, async ({ page }) => {
        await page.waitForSelector(row('c'));
        await page.click('[data-action=next]');
        await untilCalls(page, 'soundscape_play', 1, 'next');
        await page.click('[data-action=prev]');
        await untilCalls(page, 'soundscape_play', 2, 'prev');
        assertEqual(await callsOf(page, 'soundscape_play'), [{ id: 'b' }, { id: 'c' }], 'from nothing loaded');
        await emit(page, 'soundscape://state', state('c', true, 0, 1000));
        await page.waitForSelector(`${row('c')}.loaded`);
        await page.click('[data-action=next]');
        await untilCalls(page, 'soundscape_play', 3, 'next from the last');
        assertEqual((await callsOf(page, 'soundscape_play'))[2], { id: 'a' }, 'the last wraps to the first');
        // The playing track's own row button does nothing.
        await page.click(`${row('c')} [data-action=row]`);
        await page.click('[data-action=main]');
        await untilCalls(page, 'soundscape_pause', 1, 'main control pauses');
        assertEqual(await count(page, 'soundscape_play'), 3, 'the playing row never restarts the track');
      });
    }
  },
  {
    name: "soundscape: a state event during the first state call outlives that call's older answer",
    async run({ browser, url }) {
      const before = (page) => holdCommand(page, 'soundscape_state');
      await withSound(browser, url, { before, tab: false }, async ({ page }) => {
        await untilCalls(page, 'soundscape_state', 1, 'first state call');
        await until(page, () => window.__TOVRA_FAKE__.listenerCount('soundscape://state') > 0, null, 'state listener');
        // Paused: no later event would mend an older answer.
        await emit(page, 'soundscape://state', state(JAZZ.id, false, 30_000, 100_000));
        await page.evaluate((idle) => window.release(idle), state());
        await settle(page);
        await page.click('[role=tab][data-section=sound]');
        await page.waitForSelector('[data-page=sound]');
        await settle(page);
        assert(await page.locator(`${row(JAZZ.id)}.loaded`).count(), 'the track of the event is not the loaded one');
        assertEqual(await text(page, '[data-field=position]'), '00:30', 'position of the event');
      });
    }
  },
  {
    name: 'soundscape: a drag holds the thumb against state events and seeks on release',
    async run({ browser, url }) {
      await withSound(browser, url, { player: state(RAIN.id, true, 10_000, 100_000) }, async ({ page }) => {
        await page.waitForSelector('[data-field=seek]:not([disabled])');
        const seek = page.locator('[data-field=seek]');
        await seek.evaluate((el) => {
          el.value = '50000';
          el.dispatchEvent(new Event('input', { bubbles: true }));
        });
        await emit(page, 'soundscape://state', state(RAIN.id, true, 20_000, 100_000));
        await settle(page);
        assertEqual(await seek.inputValue(), '50000', 'thumb held');
        assertEqual(await text(page, '[data-field=position]'), '00:50', 'held time text');
        assertEqual(await count(page, 'soundscape_seek'), 0, 'no seek while dragging');
        await seek.evaluate((el) => el.dispatchEvent(new Event('change', { bubbles: true })));
        await untilCalls(page, 'soundscape_seek', 1, 'seek on release');
        assertEqual(await callsOf(page, 'soundscape_seek'), [{ position_ms: 50000 }], 'seek argument');
        assertEqual(await seek.evaluate((el) => el.style.getPropertyValue('--fill')), '50%', 'fill');
        await emit(page, 'soundscape://state', state(RAIN.id, true, 51_000, 100_000));
        await page.waitForSelector('[data-field=position]:text("00:51")');
      });
    }
  },
  {
    name: 'soundscape: the session end pauses playback once; play and resume leave a joined broadcast first',
    async run({ browser, url }) {
      const joined = { state: 'synced', broadcastId: 7, name: 'Hall' };
      const tracks = [RAIN, JAZZ];
      const options = { tracks, player: state(RAIN.id, false, 0, 1000), snap: snapshot({ auracastStatus: joined }) };
      await withSound(browser, url, options, async ({ page }) => {
        await page.waitForSelector(`${row(RAIN.id)}.loaded`);
        await page.click('[data-action=main]');
        await untilCalls(page, 'soundscape_resume', 1, 'resume');
        await page.click(`${row(JAZZ.id)} [data-action=row]`);
        await untilCalls(page, 'soundscape_play', 1, 'play');
        const order = await page.evaluate(() =>
          window.__TOVRA_FAKE__.calls
            .map((c) => c.cmd)
            .filter((c) => ['auracast_leave', 'soundscape_resume', 'soundscape_play'].includes(c))
        );
        assertEqual(
          order,
          ['auracast_leave', 'soundscape_resume', 'auracast_leave', 'soundscape_play'],
          'leave before each start'
        );
        await emit(page, 'soundscape://state', state(JAZZ.id, true, 0, 1000));
        await page.waitForSelector(`${row(JAZZ.id)} [data-action=row].on`);
        await emit(page, 'session://status', { sessionId: 1, deviceId: ID, state: 'lost', expected: true });
        await untilCalls(page, 'soundscape_pause', 1, 'paused at the session end');
        await settle(page);
        assertEqual(await count(page, 'soundscape_pause'), 1, 'paused once');
        assertEqual(await count(page, 'soundscape_resume'), 1, 'no resume by itself');
      });
    }
  },
  {
    name: 'soundscape: artwork one at a time, never for shipped pictures, asked again after a catalogue event; same list keeps its rows',
    async run({ browser, url }) {
      const tracks = [RAIN, JAZZ, track('x1', 'X one', 1, true, true), track('x2', 'X two', 1, true, true)];
      const before = (page) => holdCommand(page, 'soundscape_artwork');
      await withSound(browser, url, { tracks, before }, async ({ page }) => {
        await untilCalls(page, 'soundscape_artwork', 1, 'first artwork');
        await settle(page);
        assertEqual(await callsOf(page, 'soundscape_artwork'), [{ id: 'x1' }], 'one at a time');
        await page.evaluate(() => window.refuse({ code: 'internal', detail: null }));
        await untilCalls(page, 'soundscape_artwork', 2, 'second artwork');
        await page.evaluate((p) => window.release(p), PIXEL);
        await page.waitForSelector(`${row('x2')} img[src^="data:image/png"]`);
        assert(await page.isVisible(`${row('x1')} .tile`), 'failed artwork shows the note tile');
        assertEqual(
          await page.getAttribute(`${row(RAIN.id)} img`, 'src'),
          '/assets/soundscapes/rain_and_thunder-thumb.webp',
          'shipped thumbnail'
        );
        await page.$eval(row('x1'), (el) => (el.dataset.mark = 'kept'));
        await emit(page, 'soundscape://catalog');
        await untilCalls(page, 'soundscape_artwork', 3, 'asked again');
        assertEqual((await callsOf(page, 'soundscape_artwork'))[2], { id: 'x1' }, 'only the failed one again');
        await page.evaluate((p) => window.release(p), PIXEL);
        await page.waitForSelector(`${row('x1')} img[src^="data:image/png"]`);
        assertEqual(await page.getAttribute(row('x1'), 'data-mark'), 'kept', 'identical list keeps the row element');
        assertEqual(await count(page, 'soundscape_list'), 2, 'list loaded again');
        // A title is text, never markup.
        await emit(page, 'soundscape://catalog');
        await page.evaluate((list) => window.__TOVRA_FAKE__.answer('soundscape_list', list), [...tracks, DUNES]);
        await emit(page, 'soundscape://catalog');
        await page.waitForSelector(row(DUNES.id));
        assertEqual(await text(page, `${row(DUNES.id)} [data-field=name]`), DUNES.title, 'title as text');
        assertEqual(await page.locator('[data-track] b').count(), 0, 'no markup');
      });
    }
  },
  {
    name: 'soundscape: New tags and the tab dot follow the marks; Later marks the tracks announced',
    async run({ browser, url }) {
      const tracks = [RAIN, JAZZ, DUNES, HARBOUR];
      const marks = { seen: [RAIN.id, JAZZ.id], announced: [RAIN.id, JAZZ.id] };
      await withSound(browser, url, { tracks, marks, tab: false }, async ({ page }) => {
        await page.waitForSelector('[data-dialog=sound-new]');
        assertEqual(await text(page, '#sound-new-title'), EN.sound_new_title_many, 'title for two');
        const lines = await page.$$eval('[data-dialog=sound-new] li', (els) => els.map((e) => e.textContent.trim()));
        assertEqual(lines, [`${DUNES.title} (1.2 MB)`, `${HARBOUR.title} (12 MB)`], 'one line per track');
        await shoot(page, 'soundscape-announcement.png');
        assert(await page.isVisible('[data-section=sound] .dot'), 'tab dot while tracks are unseen');
        await page.click('[data-dialog=sound-new] [data-action=later]');
        await untilCalls(page, 'soundscape_mark', 1, 'announced');
        assertEqual(
          (await callsOf(page, 'soundscape_mark'))[0],
          { kind: 'announced', ids: [DUNES.id, HARBOUR.id] },
          'Later marks'
        );
        assertEqual(await page.locator('[data-dialog=sound-new]').count(), 0, 'closed');

        await page.click('[role=tab][data-section=sound]');
        await untilCalls(page, 'soundscape_mark', 2, 'seen');
        assertEqual(
          (await callsOf(page, 'soundscape_mark'))[1],
          { kind: 'seen', ids: [DUNES.id, HARBOUR.id] },
          'visit marks seen'
        );
        const tagged = await page.$$eval('[data-field=new]', (els) =>
          els.map((e) => e.closest('[data-track]').dataset.track)
        );
        assertEqual(tagged, [DUNES.id, HARBOUR.id], 'New tags');
        assertEqual(await page.locator('[data-section=sound] .dot').count(), 0, 'dot gone');
        await shoot(page, 'soundscape-screen.png');

        // A track that arrives during the visit is seen at once and tagged too.
        const river = track('river', 'River', 2_000);
        await page.evaluate((list) => window.__TOVRA_FAKE__.answer('soundscape_list', list), [...tracks, river]);
        await emit(page, 'soundscape://catalog');
        await page.waitForSelector(`${row('river')} [data-field=new]`);
        await untilCalls(page, 'soundscape_mark', 3, 'river seen');
        assertEqual((await callsOf(page, 'soundscape_mark'))[2], { kind: 'seen', ids: ['river'] }, 'river seen');
        assertEqual(await page.locator('[data-section=sound] .dot').count(), 0, 'no dot for a seen track');
        // It is still unannounced, so the announcement comes for it; Escape means Later.
        await page.waitForSelector('[data-dialog=sound-new]');
        await page.keyboard.press('Escape');
        await untilCalls(page, 'soundscape_mark', 4, 'river announced');
        assertEqual((await callsOf(page, 'soundscape_mark'))[3], { kind: 'announced', ids: ['river'] }, 'Escape');

        await page.click('[role=tab][data-section=lab]');
        await page.waitForSelector('[data-page=lab]');
        await page.click('[role=tab][data-section=sound]');
        await page.waitForSelector(row('river'));
        assertEqual(await page.locator('[data-field=new]').count(), 0, 'tags gone on the next visit');
      });
    }
  },
  {
    name: 'soundscape: Listen opens the tab and plays the first held track; no announcement over a dialog',
    async run({ browser, url }) {
      const tracks = [RAIN, JAZZ, DUNES];
      const marks = { seen: [RAIN.id, JAZZ.id], announced: [RAIN.id, JAZZ.id] };
      const before = (page) => holdCommand(page, 'soundscape_marks');
      await withSound(browser, url, { tracks, marks, tab: false, before }, async ({ page }) => {
        await untilCalls(page, 'soundscape_marks', 1, 'marks asked for');
        await page.click('[data-action=back]');
        await page.waitForSelector('[data-dialog=disconnect]');
        await page.evaluate((m) => window.release(m), marks);
        await page.waitForSelector('[data-section=sound] .dot');
        assertEqual(await page.locator('[data-dialog=sound-new]').count(), 0, 'not over the disconnect dialog');
        await page.click('[role=alertdialog] [data-action=cancel]');
        await page.waitForSelector('[data-dialog=sound-new]');
        assertEqual(
          await text(page, '[data-dialog=sound-new] [data-field=message]'),
          `${DUNES.title} (1.2 MB) is ready to download.`,
          'message for one'
        );
        await page.click('[data-dialog=sound-new] [data-action=listen]');
        await page.waitForSelector('[data-page=sound]');
        await untilCalls(page, 'soundscape_download', 1, 'listen plays the first held track');
        assertEqual(await callsOf(page, 'soundscape_download'), [{ id: DUNES.id }], 'download of the held track');
        assertEqual(
          (await callsOf(page, 'soundscape_mark')).find((m) => m.kind === 'announced'),
          { kind: 'announced', ids: [DUNES.id] },
          'Listen marks announced'
        );
      });
    }
  },
  {
    name: 'soundscape: no announcement while the firmware gate blocks',
    async run({ browser, url }) {
      const tracks = [RAIN, JAZZ, DUNES];
      const marks = { seen: [RAIN.id, JAZZ.id, DUNES.id], announced: [RAIN.id, JAZZ.id] };
      const gated = snapshot({ gate: { blocked: true, minimum: '2.0.0' } });
      await withSound(browser, url, { tracks, marks, tab: false, snap: gated }, async ({ page }) => {
        await untilCalls(page, 'soundscape_marks', 1, 'marks asked for');
        await settle(page);
        assertEqual(await page.locator('[data-dialog=sound-new]').count(), 0, 'not while the gate blocks');
      });
    }
  },
  {
    name: 'soundscape: the storage row reads nothing downloaded, deletes, and refreshes after a failed delete',
    async run({ browser, url }) {
      await withSound(browser, url, { tab: true, answers: { soundscape_storage: 0 } }, async ({ page }) => {
        await page.click('[data-action=settings]');
        await page.waitForSelector('[data-row=soundscapes]');
        await untilCalls(page, 'soundscape_storage', 1, 'storage asked for');
        assertEqual(
          await text(page, '[data-row=soundscapes] [data-field=storage]'),
          EN.settings_soundscapes_none,
          'zero'
        );
        assert(await page.isDisabled('[data-action=delete-downloads]'), 'Delete disabled at 0');

        await page.evaluate(() => window.__TOVRA_FAKE__.answer('soundscape_storage', 1_234_567));
        await page.click('[data-action=back]');
        await page.click('[data-action=settings]');
        await page.waitForSelector('[data-field=storage]:text("1.2 MB on this computer")');
        await page.click('[data-action=delete-downloads]');
        await page.waitForSelector('[data-dialog=delete-downloads]');
        assertEqual(
          await text(page, '.dlg-text'),
          '1.2 MB of soundscapes will be removed from this computer. Any of them downloads again when you play it.',
          'delete message'
        );
        await shoot(page, 'soundscape-delete.png');
        await page.keyboard.press('Escape');
        await until(page, () => !document.querySelector('[data-dialog=delete-downloads]'), null, 'Escape closes');

        const lists = await count(page, 'soundscape_list');
        const storages = await count(page, 'soundscape_storage');
        await page.evaluate(() =>
          window.__TOVRA_FAKE__.fail('soundscape_delete_downloads', { code: 'soundscape_delete_failed', detail: null })
        );
        await page.click('[data-action=delete-downloads]');
        const toastsBefore = (await toastsSeen(page)).length;
        await page.click('[data-action=confirm-delete]');
        assertEqual(await toastText(page, toastsBefore), EN['err.soundscape_delete_failed'], 'failed delete text');
        await untilCalls(page, 'soundscape_storage', storages + 1, 'storage again');
        await untilCalls(page, 'soundscape_list', lists + 1, 'list again');

        await page.evaluate(() => {
          window.__TOVRA_FAKE__.answer('soundscape_delete_downloads', null);
          window.__TOVRA_FAKE__.fail('soundscape_storage', { code: 'internal', detail: null });
        });
        await page.click('[data-action=delete-downloads]');
        await page.click('[data-action=confirm-delete]');
        await untilCalls(page, 'soundscape_delete_downloads', 2, 'second delete');
        await settle(page);
        assertEqual(
          await text(page, '[data-field=storage]'),
          '1.2 MB on this computer',
          'a failing storage call keeps the figure'
        );
      });
    }
  }
];

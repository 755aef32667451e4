// Offline renders in Chromium against `octobass render --format float`: every
// bundled example and 20 random songs from a fixed seed, sample for sample;
// then the live player's song against the offline render in the page. The
// table of identical shares and peak differences is written to
// build-web/parity.txt.
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  compareSamples, decodeSamples, launchBrowser, octobass, openPage, readFloatWav, root, startServer,
} from './support/harness.mjs';

const SEED = 19;
const RANDOM_SONGS = 20;
// The least a render must reach; the goal, and what the engine does, is identity.
const FLOOR_DBFS = -120;

let server;
let browser;
let page;
let scratch;
const table = [];

before(async () => {
  scratch = await mkdtemp(join(tmpdir(), 'octobass-parity-'));
  server = await startServer();
  browser = await launchBrowser();
  ({ page } = await openPage(browser.browser, `${server.url}/tests/engine.html`));
});

after(async () => {
  await browser?.close();
  await server?.close();
  if (scratch) await rm(scratch, { recursive: true, force: true });
  if (table.length > 0) {
    await mkdir(join(root, 'build-web'), { recursive: true });
    const lines = table.map(({ name, samples, identicalShare, peakDbfs }) =>
      `${name.padEnd(24)} ${String(samples).padStart(9)}  ${(identicalShare * 100).toFixed(4).padStart(8)}%  ${peakDbfs === -Infinity ? '-inf' : peakDbfs.toFixed(1)}`);
    await writeFile(join(root, 'build-web/parity.txt'),
      `${'file'.padEnd(24)} ${'samples'.padStart(9)}  identical  peak difference (dBFS)\n${lines.join('\n')}\n`);
  }
});

// Renders text (a pattern file, or MIDI bytes) natively and in the page, and
// compares the two.
async function compare(name, input, options = {}) {
  const path = join(scratch, name);
  await writeFile(path, input);
  const args = ['render', path, '-o', `${path}.wav`, '--format', 'float'];
  if (options.tail !== undefined) args.push('--tail', String(options.tail));
  const native = await octobass(...args);
  assert.equal(native.code, 0, native.stderr);
  const theirs = await readFloatWav(`${path}.wav`);
  const ours = decodeSamples(await page.evaluate(async ({ name, text, bytes, tail }) => {
    const { song } = text !== undefined
      ? window.octobass.readPattern(text, name)
      : window.octobass.readMidi(new Uint8Array(bytes), name);
    return window.toBase64(await window.octobass.render(song, tail === undefined ? {} : { tail }));
  }, typeof input === 'string' ? { name, text: input, tail: options.tail } : { name, bytes: Array.from(input), tail: options.tail }));
  const result = compareSamples(ours, theirs);
  table.push({ name, samples: theirs.length, ...result });
  assert.equal(ours.length, theirs.length, 'length');
  assert.ok(result.peakDbfs < FLOOR_DBFS, `peak difference ${result.peakDbfs} dBFS`);
  assert.equal(result.identicalShare, 1, `${(result.identicalShare * 100).toFixed(4)}% identical`);
}

// Songs from a seeded generator, written by the page as pattern text: every
// column set or empty at random within its range, swing, tempo changes,
// repeats.
function randomSongs(seed, count) {
  let state = seed >>> 0;
  const random = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const pick = (lowest, highest) => lowest + Math.floor(random() * (highest - lowest + 1));
  const { octobass } = window;
  const d = octobass.description;
  const value = (column) => {
    if (column.kind !== 'note') return pick(column.min, column.max);
    for (;;) {
      const note = (pick(0, 9) << 4) | pick(1, 12);
      if (note >= column.min && note <= column.max) return note;
    }
  };
  return Array.from({ length: count }, () => {
    const song = octobass.emptySong();
    const s = song.settings;
    s.tracks = pick(d.minTracks, Math.min(d.maxTracks, 4));
    s.beatsPerMinute = pick(90, 240);
    s.ticksPerBeat = pick(2, 8);
    s.blockSize = [1, 16, 64, 256, 1000][pick(0, 4)];
    s.swing = random() < 0.3 ? pick(51, 75) : 50;
    s.attributes = d.attributes.map((a) => pick(a.min, a.max));
    song.patterns = Array.from({ length: pick(1, 3) }, (_, index) => {
      const ticks = pick(1, 12);
      const rows = new Uint8Array(ticks * s.tracks * song.rowBytes);
      for (let at = 0; at < rows.length; at++) {
        const column = d.columns[at % song.rowBytes];
        rows[at] = random() < 0.5 ? column.empty : value(column);
      }
      const tempoChanges = random() < 0.3 ? [{ tick: pick(0, ticks - 1), beatsPerMinute: pick(90, 240) }] : [];
      return { name: `p${index}`, ticks, rows, tempoChanges };
    });
    song.order = Array.from({ length: pick(1, 3) }, () => pick(0, song.patterns.length - 1));
    return octobass.writePattern(song);
  });
}

describe('offline renders match the command', () => {
  test('every bundled example', async () => {
    const names = (await readdir(join(root, 'examples'))).filter((n) => /\.(txt|mid)$/.test(n)).sort();
    assert.ok(names.length > 0);
    for (const name of names) {
      const input = await readFile(join(root, 'examples', name));
      await compare(name, name.endsWith('.txt') ? input.toString('utf8') : input);
    }
  });

  test(`${RANDOM_SONGS} random songs from seed ${SEED}`, async () => {
    const texts = await page.evaluate(randomSongs, SEED, RANDOM_SONGS);
    for (const [index, text] of texts.entries()) {
      await compare(`random-${String(index + 1).padStart(2, '0')}.txt`, text, { tail: [0, 0.5, 2][index % 3] });
    }
  });

  test('gain, mute and solo as the command applies them', async () => {
    const text = await readFile(join(root, 'examples/groove.txt'), 'utf8');
    const path = join(scratch, 'groove.txt');
    await writeFile(path, text);
    // The page counts tracks from 0, the command from 1.
    for (const [args, options] of [
      [['--mute', '2,3'], { mute: [1, 2] }],
      [['--solo', '4'], { solo: [3] }],
      [['--gain', '-6'], { gain: -6 }],
    ]) {
      const native = await octobass('render', path, '-o', `${path}.wav`, '--format', 'float', ...args);
      assert.equal(native.code, 0, native.stderr);
      const theirs = await readFloatWav(`${path}.wav`);
      const ours = decodeSamples(await page.evaluate(async ({ text, options }) =>
        window.toBase64(await window.octobass.render(window.octobass.readPattern(text, 'groove.txt').song, options)),
      { text, options }));
      const result = compareSamples(ours, theirs);
      assert.equal(ours.length, theirs.length);
      // The gain is 10^(dB/20) from each side's own pow: a last-bit difference
      // there may move a sample by one step.
      assert.ok(result.peakDbfs < FLOOR_DBFS, `${args.join(' ')}: ${result.peakDbfs} dBFS`);
      if (!args.includes('--gain')) assert.equal(result.identicalShare, 1, args.join(' '));
    }
  });
});

// The live player's engine (host/web/worklet_player.cpp) driven in 128-frame
// quanta as the processor drives it, against the offline render of the same
// song in the same page. The machine's sound depends on where its blocks
// begin and end (a voice's tail ends with its block, the filter's state is
// flushed at a block's end), so the live player renders in the offline
// render's blocks and serves the quanta from them: the two are the same
// sample for sample, whatever the block size, swing, tempo changes and
// sample rate.
describe('the live player plays songs as the offline render does', () => {
  before(async () => {
    await page.evaluate(async () => {
      const { renderLive } = await import('/tests/live-quanta.js');
      const { octobass } = window;
      // The live samples and the offline render's from where the live player
      // starts: after the rows of lead (a pattern text) when it is given.
      window.liveAndOffline = async ({ name, text, bytes, orderPosition = 0, tick = 0, lead, mute = [] }) => {
        const song = text !== undefined
          ? octobass.readPattern(text, name).song
          : octobass.readMidi(new Uint8Array(bytes), name).song;
        const offline = await octobass.render(song, { tail: 0.25, mute });
        const from = lead === undefined ? 0 : (await octobass.render(octobass.readPattern(lead, name).song, { tail: 0 })).length;
        const live = renderLive(octobass, song, song.settings.sampleRate, (e, player) => {
          for (const track of mute) e.octobass_live_set_silent(player, track, 1);
          e.octobass_live_play(player, orderPosition, tick, 0);
        }, offline.length - from);
        return { live: window.toBase64(live), offline: window.toBase64(offline.subarray(from)), from };
      };
    });
  });

  // The live samples against the offline ones: how many are the same.
  async function compareLive(t, c) {
    const input = typeof c.text === 'string' ? c : { ...c, text: undefined, bytes: Array.from(c.bytes) };
    const { live, offline, from } = await page.evaluate((c) => window.liveAndOffline(c), input);
    const ours = decodeSamples(live);
    const theirs = decodeSamples(offline);
    const result = compareSamples(ours, theirs);
    const peak = result.peakDbfs === -Infinity ? '-inf' : result.peakDbfs.toFixed(1);
    const summary = `${c.name}: ${theirs.length} samples from sample ${from}, ` +
      `${(result.identicalShare * 100).toFixed(4)}% identical, peak difference ${peak} dBFS`;
    t.diagnostic(summary);
    return { ...result, samples: theirs.length, summary };
  }

  // Rows of one track: a note with every sound column set, so that it owes
  // nothing to the rows before it, and an empty row.
  const note = (name, length = '01') => `40 50 30 20 01 ${name} 60 ${length} ...`;
  const EMPTY = '.. .. .. .. .. ... .. .. ...';
  const riff = [note('A-3'), EMPTY, note('C-4', '02'), note('E-4'), EMPTY, note('A-2'), note('G-3')];
  const songText = (settings, patterns, order) => [
    ...Object.entries({ 'sample-rate': 48000, tempo: 125, 'ticks-per-beat': 2, tracks: 1, 'block-size': 128, ...settings })
      .map(([key, value]) => `${key} ${value}`),
    ...Object.entries(patterns).flatMap(([name, rows]) =>
      [`pattern ${name}`, ...rows.map((row) => (row.startsWith('tempo') ? row : `  ${row}`))]),
    `order ${order}`, '',
  ].join('\n');
  const quiet = [EMPTY, EMPTY, 'tempo 150', EMPTY, EMPTY];

  // At 90, 125 and 150 BPM and swing 50, 60 and 70 every row lasts whole
  // quanta. Patterns of odd length, so that the pattern after one starts its
  // pairs of rows afresh; tempo changes that hold on into the next pattern.
  const cases = [
    { name: 'straight', text: songText({}, { a: riff }, 'a*2') },
    { name: 'swing 60', text: songText({ swing: 60 }, { a: riff, b: riff.slice(0, 4) }, 'a b a') },
    { name: 'swing 70 with tempo changes', text: songText({ swing: 70 },
      { a: [...riff.slice(0, 3), 'tempo 150', ...riff.slice(3)], b: ['tempo 90', ...riff.slice(0, 5)] }, 'a b a') },
    // From an odd row, after a tempo change in an earlier pattern: a short
    // row first, at the tempo reached there.
    { name: 'swing 70 from row 3 of order position 1', orderPosition: 1, tick: 3,
      text: songText({ swing: 70 }, { quiet, b: [EMPTY, EMPTY, EMPTY, ...riff] }, 'quiet b b'),
      lead: songText({ swing: 70 }, { quiet, b: [EMPTY, EMPTY, EMPTY] }, 'quiet b') },
    { name: 'swing 60, two tracks, the second muted', mute: [1],
      text: songText({ swing: 60, tracks: 2 }, { a: riff.map((row, k) => `${row} | ${riff[(k + 3) % riff.length]}`) }, 'a a') },
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      const { identicalShare, summary } = await compareLive(t, c);
      assert.equal(identicalShare, 1, summary);
    });
  }

  // Random songs of every block size from 1 to 1000 and songs that lean on
  // the machine's first state: the live machine starts afresh at play.
  // Written to build-web/parity.txt too.
  test(`every bundled example and ${RANDOM_SONGS} random songs from seed ${SEED}`, async (t) => {
    const names = (await readdir(join(root, 'examples'))).filter((n) => /\.(txt|mid)$/.test(n)).sort();
    const songs = [];
    for (const name of names) {
      const input = await readFile(join(root, 'examples', name));
      songs.push(name.endsWith('.txt') ? { name, text: input.toString('utf8') } : { name, bytes: input });
    }
    const texts = await page.evaluate(randomSongs, SEED, RANDOM_SONGS);
    texts.forEach((text, index) => songs.push({ name: `random-${String(index + 1).padStart(2, '0')}.txt`, text }));
    for (const song of songs) {
      const result = await compareLive(t, song);
      table.push({ name: `live ${song.name}`, samples: result.samples, ...result });
      assert.equal(result.identicalShare, 1, result.summary);
    }
  });
});

// The live player in a real-time AudioContext in Chromium: how soon it
// sounds, whether it keeps time, how it stops, when an edit is heard, how
// soon a live note-off is silent (also with the engine's player driven
// frame by frame), where a queued pattern starts, when a value set live is
// heard, and that the processor's WebAssembly memory stays the same size
// while playing. Every wait is on the audio clock (the context's frames),
// never the wall clock: a loaded machine may run the audio late, not wrong.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openPage, root, startServer } from './support/harness.mjs';

let server;
let browser;
let page;
let errors;
let sampleRate;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  ({ page, errors } = await openPage(browser.browser, `${server.url}/tests/live.html`));
  sampleRate = await page.evaluate(() => window.startLive());
});

after(async () => {
  await page?.evaluate(() => window.live?.context.close()).catch(() => {});
  await browser?.close();
  await server?.close();
});

// Waits until the context's clock has gone seconds on from now.
async function playFor(seconds) {
  const until = await page.evaluate((seconds) => window.live.context.currentTime + seconds, seconds);
  await page.waitForFunction((until) => window.live.context.currentTime >= until, { timeout: 0, polling: 100 }, until);
}

// Loads a one-track song of `ticks` rows at tempo and ticks per beat, with a
// loud sawtooth note at each of noteTicks, into the player; stops it first.
async function loadSong({ ticks = 16, tempo = 125, ticksPerBeat = 4, noteTicks = [0] }) {
  // The report of a stop comes a quantum later: let it pass before the song.
  await page.evaluate(() => window.live.player.stop());
  await playFor(0.1);
  await page.evaluate(({ ticks, tempo, ticksPerBeat, noteTicks }) => {
    const { octobass, live } = window;
    const song = octobass.emptySong();
    Object.assign(song.settings, { beatsPerMinute: tempo, ticksPerBeat, tracks: 1 });
    const rows = new Uint8Array(ticks * song.rowBytes);
    const columns = octobass.description.columns;
    for (let t = 0; t < ticks; t++) columns.forEach((c) => { rows[t * song.rowBytes + c.index] = c.empty; });
    for (const t of noteTicks) rows.set(window.noteRow(), t * song.rowBytes);
    song.patterns = [{ name: 'a', ticks, rows, tempoChanges: [] }];
    song.order = [0];
    live.player.setSong(song);
    live.lastSong = song;
    live.positions.length = 0;
  }, { ticks, tempo, ticksPerBeat, noteTicks });
}

// Sets window.noteRow: a row with an A-2 on the sawtooth, open and loud.
async function defineNoteRow() {
  await page.evaluate(() => {
    window.noteRow = () => {
      const { columns } = window.octobass.description;
      const value = { Cutoff: 0x60, Resonance: 0x40, Waveform: 1, Note: 0x2a, Volume: 0x80, 'Note lenght': 2 };
      return Uint8Array.from(columns, (c) => value[c.label] ?? c.empty);
    };
  });
}

describe('the live player', () => {
  before(defineNoteRow);

  test('sounds within 50 ms of play', async (t) => {
    await loadSong({});
    await playFor(0.2);
    const { first, asked } = await page.evaluate(async () => {
      const { live } = window;
      const armed = live.ask('arm', 'first');
      const asked = live.frameNow();
      live.player.play();
      return { first: (await armed).frame, asked };
    });
    const delay = (first - asked) / sampleRate;
    t.diagnostic(`first sound ${(delay * 1000).toFixed(1)} ms after play at ${sampleRate} Hz`);
    assert.ok(delay < 0.05, `first sound ${(delay * 1000).toFixed(1)} ms after play`);
  });

  test('a live note sounds within 50 ms, with the song stopped', async (t) => {
    await loadSong({ noteTicks: [] });
    await playFor(0.3);
    const { first, asked } = await page.evaluate(async () => {
      const { live } = window;
      const armed = live.ask('arm', 'first');
      const asked = live.frameNow();
      live.player.noteOn(0, 45, 100);
      const first = (await armed).frame;
      live.player.noteOff(0, 45);
      return { first, asked };
    });
    t.diagnostic(`live note heard ${((first - asked) / sampleRate * 1000).toFixed(1)} ms after noteOn`);
    assert.ok((first - asked) / sampleRate < 0.05, `${((first - asked) / sampleRate * 1000).toFixed(1)} ms`);
  });

  test('keeps time over 10 s of the audio clock: positions against the frames output, each at its tick', async (t) => {
    const tickSamples = Math.round((sampleRate * 60) / (125 * 4));
    await loadSong({ noteTicks: [0, 4, 8, 12] });
    await page.evaluate(() => window.live.player.play({ loopPattern: true }));
    await playFor(10);
    const positions = await page.evaluate(() => window.live.positions.filter((p) => p.playing));
    const first = positions[0];
    const last = positions.at(-1);
    const played = last.seconds - first.seconds;
    const output = (last.outputFrame - first.outputFrame) / sampleRate;
    t.diagnostic(`played ${played.toFixed(3)} s in ${output.toFixed(3)} s of output, ${positions.length} reports`);
    // Rendered ahead of the output by less than a block and a quantum.
    assert.ok(Math.abs(played - output) < (256 + 128) / sampleRate, `played ${played.toFixed(3)} s in ${output.toFixed(3)} s of output`);
    assert.ok(Math.abs(positions.length - 30 * output) <= 3, `${positions.length} reports in ${output.toFixed(3)} s`);
    for (const p of positions) {
      const rendered = Math.round(p.seconds * sampleRate);
      assert.equal(p.frame - p.playFrame, rendered, 'seconds count the frames since play');
      assert.ok(p.frame >= p.outputFrame && p.frame < p.outputFrame + 256, 'rendered ahead by less than a block');
      // The row playing at the last frame rendered (the first row when none is).
      const rows = Math.floor(Math.max(rendered - 1, 0) / tickSamples);
      assert.equal(p.tick, rows % 16, `tick at ${p.seconds} s`);
      assert.equal(p.row, p.tick);
      assert.equal(p.rowFrame, p.playFrame + rows * tickSamples, 'the row began there');
      assert.equal(p.orderPosition, 0);
      assert.equal(p.patternIndex, 0);
      assert.equal(p.queued, null);
    }
    assert.ok(positions.some((p) => p.peak > 0.1), 'peaks reported');
  });

  test('a queued pattern starts exactly where the one playing ends, then loops', async () => {
    const tickSamples = Math.round((sampleRate * 60) / (125 * 4));
    await loadSong({ noteTicks: [0, 8] });
    await page.evaluate(() => {
      const { live } = window;
      const song = window.octobass.emptySong();
      Object.assign(song.settings, { tracks: 1 });
      const a = live.lastSong;
      song.patterns = [a.patterns[0], { ...a.patterns[0], name: 'b', ticks: 6, rows: a.patterns[0].rows.slice(0, 6 * song.rowBytes) }];
      song.order = [0];
      live.player.setSong(song);
      live.player.play({ loopPattern: true });
    });
    // A report from the first pass, then the queue.
    await page.waitForFunction(() => window.live.positions.some((p) => p.playing), { timeout: 0 });
    await page.evaluate(() => window.live.player.queuePattern(1));
    await page.waitForFunction(() => window.live.positions.filter((p) => p.patternIndex === 1).length > 40, { timeout: 0, polling: 50 });
    const positions = await page.evaluate(() => window.live.positions.filter((p) => p.playing));
    const switched = positions.findIndex((p) => p.patternIndex === 1);
    const before = positions.slice(0, switched);
    const queuedFrom = before.findIndex((p) => p.queued === 1);
    assert.ok(queuedFrom >= 0, 'reported as queued');
    assert.ok(before.slice(queuedFrom).every((p) => p.queued === 1 && p.patternIndex === 0), 'pattern 1 queued while 0 plays');
    // Pattern 0 lasts 16 rows: pattern 1 starts at a multiple of that. The
    // song's frames count from each report's own play frame, which moves on
    // the context's clock when the audio thread misses quanta.
    const played = (p, frame) => frame - p.playFrame;
    const passes = Math.ceil(played(before.at(-1), before.at(-1).frame) / (16 * tickSamples));
    const boundary = passes * 16 * tickSamples;
    for (const p of positions.slice(switched)) {
      assert.equal(p.queued, null);
      assert.equal(p.patternIndex, 1);
      const rows = Math.floor((played(p, p.frame) - 1 - boundary) / tickSamples);
      assert.equal(p.row, rows % 6, `row at frame ${p.frame}`);
      assert.equal(played(p, p.rowFrame), boundary + rows * tickSamples, 'each row begins on the boundary\'s grid');
    }
  });

  test('stops cleanly: silent at once, the end reported, and plays again', async () => {
    await loadSong({ noteTicks: [0, 2, 4, 6, 8, 10, 12, 14] });
    await page.evaluate(() => window.live.player.play({ loopPattern: true }));
    await playFor(0.5);
    const stoppedAt = await page.evaluate(() => {
      window.live.player.stop();
      return window.live.frameNow();
    });
    await playFor(0.3);
    const { state, reports } = await page.evaluate(async () => ({
      state: await window.live.ask('query', 'state'),
      reports: window.live.positions.filter((p) => p.stopped).length,
    }));
    assert.ok(state.last < stoppedAt + 0.05 * sampleRate, `sound ${(state.last - stoppedAt) / sampleRate} s after stop`);
    assert.equal(reports, 1, 'one report of the end');
    await playFor(0.2);
    assert.equal((await page.evaluate(() => window.live.ask('query', 'state'))).last, state.last, 'silent since');
    const again = await page.evaluate(async () => {
      const armed = window.live.ask('arm', 'first');
      window.live.player.play();
      return (await armed).frame;
    });
    assert.ok(again > state.last);
  });

  test('an edit is heard at the next row', async () => {
    // One tick a second, so that the edit arrives well within the tick.
    const tickSamples = sampleRate;
    await loadSong({ ticks: 8, tempo: 60, ticksPerBeat: 1, noteTicks: [] });
    await page.evaluate(() => window.live.player.play({ loopPattern: true }));
    // A report from the first quarter of a tick.
    const position = await page.evaluate(() => new Promise((resolve) => {
      const { live } = window;
      const look = () => {
        const p = live.positions.at(-1);
        const into = p?.playing ? (p.frame - p.playFrame) % live.context.sampleRate : 0;
        if (into > 0 && into < live.context.sampleRate / 4) resolve(p);
        else setTimeout(look, 5);
      };
      look();
    }));
    const next = (position.tick + 1) % 8;
    const first = await page.evaluate(async (next) => {
      const armed = window.live.ask('arm', 'first');
      window.live.player.editRow(0, next, 0, window.noteRow());
      return (await armed).frame;
    }, next);
    const rendered = position.frame - position.playFrame;
    const rowStart = position.playFrame + (Math.floor((rendered - 1) / tickSamples) + 1) * tickSamples;
    assert.ok(first >= rowStart && first < rowStart + 64, `heard ${first - rowStart} frames after the row began`);
  });

  test('live notes are placed at their frames, and a note-off is silent within 25 ms at 30 BPM', async (t) => {
    // A tick lasts half a second here: a note-off that waited for the song's
    // tick would ring on for most of it.
    await loadSong({ tempo: 30, ticksPerBeat: 4, noteTicks: [] });
    await playFor(0.2);
    const { first, on, off } = await page.evaluate(async () => {
      const { live } = window;
      const rate = live.context.sampleRate;
      const armed = live.ask('arm', 'first');
      const on = live.context.currentTime + 0.2;
      live.player.noteOn(0, 45, 127, on);
      live.player.noteOff(0, 45, on + 0.5);
      return { first: (await armed).frame, on: Math.round(on * rate), off: Math.round((on + 0.5) * rate) };
    });
    // The note-off comes half a second after the first sample.
    await playFor(0.8);
    const state = await page.evaluate(() => window.live.ask('query', 'state'));
    const silentAfter = (state.lastLoud + 1 - off) / sampleRate;
    t.diagnostic(`first sample ${first - on} frames after the note-on's frame; below -60 dBFS ` +
      `${(silentAfter * 1000).toFixed(1)} ms after the note-off`);
    // The attack starts from nothing: the note's first sample is zero.
    assert.ok(first >= on && first <= on + 1, `first sample ${first - on} frames after the note-on's frame`);
    assert.ok(state.now > off + 0.1 * sampleRate, 'the probe has heard 100 ms past the note-off');
    assert.ok(silentAfter > 0 && silentAfter < 0.025, `below -60 dBFS ${(silentAfter * 1000).toFixed(1)} ms after`);
  });

  // A knob turned while playing: the sound columns set live first (the
  // player then renders no further ahead than the quantum), then a Note byte
  // set live, whose first sample the probe finds. Stamped a tenth of a
  // second ahead, it sounds at its frame; stamped now or not at all, at that
  // frame when the message is in time, else from the first frame of a later
  // quantum: the first the player had not output when the message came.
  const liveNotes = [['ahead', 0.1], ['now', 0], ['unstamped', null]];
  for (const [name, lead] of liveNotes) {
    test(`a value set live while playing, ${name}, is heard at its frame or from the next quantum`, async (t) => {
      await loadSong({ noteTicks: [] });
      const result = await page.evaluate(async (lead) => {
        const { live, octobass } = window;
        const { columns } = octobass.description;
        const row = window.noteRow();
        const note = columns.findIndex((c) => c.label === 'Note');
        const settle = () => new Promise((resolve) => {
          const until = live.context.currentTime + 0.1;
          const look = () => (live.context.currentTime >= until ? resolve() : setTimeout(look, 10));
          look();
        });
        live.player.play({ loopPattern: true });
        await settle();
        columns.forEach((c, i) => { if (c.kind === 'byte' && i !== note && row[i] !== c.empty) live.player.setParameter(0, i, row[i]); });
        await settle();
        const armed = live.ask('arm', 'first');
        await settle();
        const now = live.context.currentTime;
        const time = lead === null ? undefined : now + lead;
        live.player.setParameter(0, note, row[note], time);
        const first = (await armed).frame;
        const rate = live.context.sampleRate;
        return { first, meant: Math.round((time ?? now) * rate) };
      }, lead);
      const late = result.first - result.meant;
      t.diagnostic(`heard ${late} frames after the frame meant, ${result.first % 128} into its quantum`);
      // A note's attack may start from a zero sample: its first sound is
      // then one frame on.
      if (lead) assert.ok(late === 0 || late === 1, `a value stamped ahead sounds ${late} frames after its frame`);
      else assert.ok(late === 0 || late === 1 || (late > 0 && result.first % 128 <= 1), `heard ${late} frames late, ${result.first % 128} into a quantum`);
    });
  }

  test('the processor keeps its memory the same size over a minute of the audio clock', async () => {
    const text = await readFile(join(root, 'examples/groove.txt'), 'utf8');
    await page.evaluate((text) => {
      const { live, octobass } = window;
      live.player.stop();
      live.player.setSong(octobass.readPattern(text, 'groove.txt').song);
      live.positions.length = 0;
      live.player.play({ loopPattern: true });
      // Live notes and controllers on top, from the page as a keyboard would.
      let key = 40;
      live.keys = setInterval(() => {
        live.player.noteOff(0, key);
        key = 40 + ((key - 39) % 12);
        live.player.noteOn(0, key, 100);
        live.player.controlChange(0, 74, key);
      }, 250);
    }, text);
    await playFor(60);
    const positions = await page.evaluate(() => {
      clearInterval(window.live.keys);
      window.live.player.stop();
      return window.live.positions.filter((p) => p.playing);
    });
    assert.ok(positions.at(-1).seconds - positions[0].seconds > 59, 'played a minute');
    assert.deepEqual([...new Set(positions.map((p) => p.heapBytes))], [positions[0].heapBytes]);
    assert.deepEqual(errors, []);
    assert.deepEqual(await page.evaluate(() => window.live.errors), []);
  });
});

// The engine's live player driven directly, as the processor drives it, with
// frames chosen here: what it plays does not depend on the audio thread.
describe('live notes, frame by frame', () => {
  before(async () => {
    await page.evaluate(() => {
      // Renders frames samples of the live player with the song's settings,
      // and events { on | off: key, frame } on track 0 at velocity 127. With
      // swing a pattern of empty rows plays in a loop, else the song stops.
      window.playLive = async (settings, events, frames) => {
        const { renderLive } = await import('/tests/live-quanta.js');
        const { octobass } = window;
        const song = octobass.emptySong();
        Object.assign(song.settings, settings, { tracks: 1 });
        if (settings.swing !== undefined) {
          const rows = new Uint8Array(16 * song.rowBytes);
          for (let k = 0; k < 16; k++) octobass.description.columns.forEach((c) => { rows[k * song.rowBytes + c.index] = c.empty; });
          song.patterns = [{ name: 'a', ticks: 16, rows, tempoChanges: [] }];
          song.order = [0];
        }
        return renderLive(octobass, song, window.live.context.sampleRate, (e, player) => {
          if (song.order.length > 0) e.octobass_live_play(player, 0, 0, 1);
          for (const event of events) {
            if (event.on !== undefined) e.octobass_live_note_on(player, 0, event.on, 127, event.frame);
            else e.octobass_live_note_off(player, 0, event.off, event.frame);
          }
        }, frames);
      };
    });
  });

  // Each case: a key held half a second from an odd frame, then let go.
  // Up to the note-off the live note is the offline render's note row (Note
  // lenght FF) sample for sample; after it the live note is silent within
  // the release tick while the song's note rings on. The swung cases play
  // empty rows under the note, which starts in the first (long) row, as the
  // offline note row does, and ends in a long row and in a short one: the
  // release tick is the 15 ms or the tick of the row playing, if shorter.
  const cases = [[30, 4], [30, 1], [60, 1], [125, 4], [300, 16],
    [300, 16, { swing: 75, on: 101 }], [300, 16, { swing: 75, on: 101, later: 900 }]];
  for (const [beatsPerMinute, ticksPerBeat, { swing, on = 1001, later = 0 } = {}] of cases) {
    const swung = swing === undefined ? '' : `, swing ${swing} playing${later > 0 ? ', in a short row' : ''}`;
    test(`a note-off at ${beatsPerMinute} BPM, ${ticksPerBeat} ticks per beat${swung}, is below -60 dBFS within 25 ms`, async (t) => {
      const result = await page.evaluate(async ({ beatsPerMinute, ticksPerBeat, swing, on, later }) => {
        const { octobass } = window;
        const rate = window.live.context.sampleRate;
        const off = on + Math.round(rate / 2) + later;
        const frames = off + Math.round(rate / 2);
        const settings = { beatsPerMinute, ticksPerBeat, sampleRate: rate, ...(swing === undefined ? {} : { swing }) };
        const live = await window.playLive(settings, [{ on: 45, frame: on }, { off: 45, frame: off }], frames);

        const song = octobass.emptySong();
        Object.assign(song.settings, settings, { tracks: 1 });
        const tickSeconds = 60 / (beatsPerMinute * ticksPerBeat);
        const ticks = Math.ceil(frames / rate / tickSeconds) + 1;
        const { columns } = octobass.description;
        const rows = new Uint8Array(ticks * song.rowBytes);
        for (let k = 0; k < ticks; k++) columns.forEach((c) => { rows[k * song.rowBytes + c.index] = c.empty; });
        // Key 45 at velocity 127, as the live player writes it, with the channel's envelope.
        const value = { Note: 0x3a, Volume: 0x80, 'Note lenght': 0xff, Envmod: 0, Decay: 0x40 };
        columns.forEach((c) => { if (c.label in value) rows[c.index] = value[c.label]; });
        song.patterns = [{ name: 'a', ticks, rows, tempoChanges: [] }];
        song.order = [0];
        const offline = await octobass.render(song, { tail: 0 });

        let sameUntil = 0;
        while (on + sameUntil < frames && live[on + sameUntil] === offline[sameUntil]) sameUntil++;
        let lastLoud = -1;
        let offlineLoud = -1;
        for (let i = 0; i < frames; i++) {
          if (Math.abs(live[i]) >= 0.001) lastLoud = i;
          if (i >= on && Math.abs(offline[i - on]) >= 0.001) offlineLoud = i;
        }
        const nonZeroBefore = live.subarray(0, on).some((x) => x !== 0);
        return { on, off, rate, sameUntil, lastLoud, offlineLoud, nonZeroBefore };
      }, { beatsPerMinute, ticksPerBeat, swing, on, later });
      const { off, rate, sameUntil, lastLoud, offlineLoud } = result;
      const ms = (frames) => `${((frames / rate) * 1000).toFixed(1)} ms`;
      t.diagnostic(`live note below -60 dBFS ${ms(lastLoud + 1 - off)} after its note-off, the song's note ` +
        `still sounding ${ms(offlineLoud + 1 - off)} after; the same samples until ${ms(on + sameUntil - off)} after it`);
      assert.equal(result.nonZeroBefore, false, 'silent before the note-on');
      assert.ok(on + sameUntil >= off, `the held note is the song's note up to the note-off (${ms(on + sameUntil - off)})`);
      assert.ok(lastLoud >= off - 1 && lastLoud + 1 - off < 0.025 * rate, `below -60 dBFS ${ms(lastLoud + 1 - off)} after`);
    });
  }

  // Two patterns of notes; pattern 1 queued while pattern 0 loops, at a
  // quantum in its second pass: the output is the offline render of the
  // order 0 0 1 1 sample for sample, and the player says where it is.
  test('a queued pattern starts at the boundary in the rendered output', async () => {
    const result = await page.evaluate(async () => {
      const { renderLive } = await import('/tests/live-quanta.js');
      const { octobass } = window;
      const song = octobass.readPattern(['sample-rate 44100', 'tempo 140', 'ticks-per-beat 4', 'tracks 1',
        'pattern a', '  40 50 30 20 01 A-3 60 01 ...', '  .. .. .. .. .. ... .. .. ...', '  .. .. .. .. .. C-4 .. .. ...',
        '  .. .. .. .. .. ... .. .. ...', '  .. .. .. .. .. E-4 .. 02 ...',
        'pattern b', '  70 20 10 30 02 D-2 50 01 ...', '  .. .. .. .. .. D-3 .. .. ...', '  .. .. .. .. .. F-2 .. .. ...',
        'order a', ''].join('\n')).song;
      const offlineSong = { ...song, order: [0, 0, 1, 1] };
      const offline = await octobass.render(offlineSong, { tail: 0 });
      const tick = Math.round((44100 * 60) / (140 * 4));
      const states = [];
      const live = renderLive(octobass, song, 44100, (e, player) => e.octobass_live_play(player, 0, 0, 1), offline.length,
        (e, player, frame) => {
          if (frame === 128 * Math.floor((7 * tick) / 128)) e.octobass_live_queue_pattern(player, 1);
          states.push([frame, e.octobass_live_pattern(player), e.octobass_live_queued(player), e.octobass_live_row_frame(player)]);
        });
      let first = -1;
      for (let k = 0; k < offline.length && first < 0; k++) if (live[k] !== offline[k]) first = k;
      const switched = states.find(([, pattern]) => pattern === 1);
      return { first, length: offline.length, tick, switched, queuedBefore: states.filter(([, , q]) => q === 1).length };
    });
    assert.equal(result.first, -1, `the first difference at sample ${result.first} of ${result.length}`);
    assert.ok(result.queuedBefore > 0, 'reported as queued');
    assert.equal(result.switched[3], 10 * result.tick, 'pattern 1 began after two passes of pattern 0');
  });

  // A column set at a frame inside a block: the output is the same up to
  // that frame and changes from there, within a quantum.
  test('a value set live lands at its frame', async () => {
    const result = await page.evaluate(async () => {
      const { renderLive } = await import('/tests/live-quanta.js');
      const { octobass } = window;
      const song = octobass.readPattern(['sample-rate 44100', 'tempo 60', 'ticks-per-beat 1', 'tracks 1',
        'pattern a', '  60 40 00 40 01 A-2 60 08 ...', 'order a', ''].join('\n')).song;
      const at = 20000 + 77;
      const cutoff = octobass.description.columns.findIndex((c) => c.label === 'Cutoff');
      const play = (e, player) => e.octobass_live_play(player, 0, 0, 0);
      const plain = renderLive(octobass, song, 44100, play, 30000);
      let refused = null;
      const turned = renderLive(octobass, song, 44100, (e, player) => {
        play(e, player);
        refused = [e.octobass_live_set_parameter(player, 0, cutoff, 500, at), e.octobass_live_set_parameter(player, 5, cutoff, 10, at),
          e.octobass_live_set_parameter(player, 0, 99, 10, at), e.octobass_live_set_attribute(player, 0, 99999, at),
          e.octobass_live_set_attribute(player, 99, 0, at)];
        e.octobass_live_set_parameter(player, 0, cutoff, 0x08, at);
      }, 30000);
      let first = -1;
      for (let k = 0; k < plain.length && first < 0; k++) if (plain[k] !== turned[k]) first = k;
      return { first, at, refused };
    });
    assert.deepEqual(result.refused, [1, 1, 1, 1, 1], 'values out of range, and no such track, column or attribute, refused');
    assert.ok(result.first >= result.at && result.first < result.at + 128, `first change ${result.first - result.at} frames after`);
  });
});

// The live player in a real-time AudioContext in Chromium: how soon it
// sounds, whether it keeps time, how it stops, when an edit is heard, how
// soon a live note-off is silent (also with the engine's player driven
// frame by frame), and that the processor's WebAssembly memory stays the
// same size while playing.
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

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// Loads a one-track song of `ticks` rows at tempo and ticks per beat, with a
// loud sawtooth note at each of noteTicks, into the player; stops it first.
async function loadSong({ ticks = 16, tempo = 125, ticksPerBeat = 4, noteTicks = [0] }) {
  // The report of a stop comes a quantum later: let it pass before the song.
  await page.evaluate(() => window.live.player.stop());
  await sleep(100);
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
    await sleep(200);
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
    await sleep(300);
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

  test('keeps time over 10 s: positions against the clock, each at its tick', async (t) => {
    const tickSamples = Math.round((sampleRate * 60) / (125 * 4));
    await loadSong({ noteTicks: [0, 4, 8, 12] });
    await page.evaluate(() => window.live.player.play({ loopPattern: true }));
    await sleep(10000);
    const positions = await page.evaluate(() => window.live.positions.filter((p) => p.playing));
    assert.ok(positions.length >= 250 && positions.length <= 350, `${positions.length} positions in 10 s`);
    const first = positions[0];
    const last = positions.at(-1);
    const played = last.seconds - first.seconds;
    const wall = (last.wall - first.wall) / 1000;
    t.diagnostic(`played ${played.toFixed(3)} s in ${wall.toFixed(3)} s of wall clock, ${positions.length} reports`);
    assert.ok(Math.abs(played - wall) < 0.1, `played ${played.toFixed(3)} s in ${wall.toFixed(3)} s of wall clock`);
    for (const p of positions) {
      const rendered = Math.round(p.seconds * sampleRate);
      assert.equal(p.frame - p.playFrame, rendered, 'seconds count the frames since play');
      assert.equal(p.tick, Math.floor((rendered - 1) / tickSamples) % 16, `tick at ${p.seconds} s`);
      assert.equal(p.orderPosition, 0);
    }
  });

  test('stops cleanly: silent at once, the end reported, and plays again', async () => {
    await loadSong({ noteTicks: [0, 2, 4, 6, 8, 10, 12, 14] });
    await page.evaluate(() => window.live.player.play({ loopPattern: true }));
    await sleep(500);
    const stoppedAt = await page.evaluate(() => {
      window.live.player.stop();
      return window.live.frameNow();
    });
    await sleep(300);
    const { state, reports } = await page.evaluate(async () => ({
      state: await window.live.ask('query', 'state'),
      reports: window.live.positions.filter((p) => p.stopped).length,
    }));
    assert.ok(state.last < stoppedAt + 0.05 * sampleRate, `sound ${(state.last - stoppedAt) / sampleRate} s after stop`);
    assert.equal(reports, 1, 'one report of the end');
    await sleep(200);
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
    await sleep(200);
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
    await sleep(800);
    const state = await page.evaluate(() => window.live.ask('query', 'state'));
    const silentAfter = (state.lastLoud + 1 - off) / sampleRate;
    t.diagnostic(`first sample ${first - on} frames after the note-on's frame; below -60 dBFS ` +
      `${(silentAfter * 1000).toFixed(1)} ms after the note-off`);
    // The attack starts from nothing: the note's first sample is zero.
    assert.ok(first >= on && first <= on + 1, `first sample ${first - on} frames after the note-on's frame`);
    assert.ok(state.now > off + 0.1 * sampleRate, 'the probe has heard 100 ms past the note-off');
    assert.ok(silentAfter > 0 && silentAfter < 0.025, `below -60 dBFS ${(silentAfter * 1000).toFixed(1)} ms after`);
  });

  test('the processor keeps its memory the same size over a minute of playing', async () => {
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
    await sleep(60000);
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
      // stopped, and events { on | off: key, frame } on track 0 at velocity 127.
      window.playLive = async (settings, events, frames) => {
        const { writeSong } = await import('/engine/engine.js');
        const { octobass } = window;
        const { engine } = octobass;
        const e = engine.exports;
        const song = octobass.emptySong();
        Object.assign(song.settings, settings, { tracks: 1 });
        const player = e.octobass_live_create(window.live.context.sampleRate);
        try {
          engine.setInput(writeSong(song).record());
          if (e.octobass_live_set_song(player) !== 0) throw new Error('song refused');
          for (const event of events) {
            if (event.on !== undefined) e.octobass_live_note_on(player, 0, event.on, 127, event.frame);
            else e.octobass_live_note_off(player, 0, event.off, event.frame);
          }
          const out = new Float32Array(frames);
          for (let done = 0; done < frames; done += 128) {
            const count = Math.min(128, frames - done);
            const at = e.octobass_live_render(player, count) >> 2;
            out.set(engine.heapF32().subarray(at, at + count), done);
          }
          return out;
        } finally {
          e.octobass_live_destroy(player);
        }
      };
    });
  });

  // Each case: a key held half a second from an odd frame, then let go.
  // Up to the note-off the live note is the offline render's note row (Note
  // lenght FF) sample for sample; after it the live note is silent within
  // the release tick while the song's note rings on.
  const cases = [[30, 4], [30, 1], [60, 1], [125, 4], [300, 16]];
  for (const [beatsPerMinute, ticksPerBeat] of cases) {
    test(`a note-off at ${beatsPerMinute} BPM, ${ticksPerBeat} ticks per beat, is below -60 dBFS within 25 ms`, async (t) => {
      const result = await page.evaluate(async ({ beatsPerMinute, ticksPerBeat }) => {
        const { octobass } = window;
        const rate = window.live.context.sampleRate;
        const on = 1001;
        const off = on + Math.round(rate / 2);
        const frames = off + Math.round(rate / 2);
        const settings = { beatsPerMinute, ticksPerBeat, sampleRate: rate };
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
      }, { beatsPerMinute, ticksPerBeat });
      const { on, off, rate, sameUntil, lastLoud, offlineLoud } = result;
      const ms = (frames) => `${((frames / rate) * 1000).toFixed(1)} ms`;
      t.diagnostic(`live note below -60 dBFS ${ms(lastLoud + 1 - off)} after its note-off, the song's note ` +
        `still sounding ${ms(offlineLoud + 1 - off)} after; the same samples until ${ms(on + sameUntil - off)} after it`);
      assert.equal(result.nonZeroBefore, false, 'silent before the note-on');
      assert.ok(on + sameUntil >= off, `the held note is the song's note up to the note-off (${ms(on + sameUntil - off)})`);
      assert.ok(lastLoud >= off - 1 && lastLoud + 1 - off < 0.025 * rate, `below -60 dBFS ${ms(lastLoud + 1 - off)} after`);
    });
  }
});

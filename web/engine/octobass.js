// Octobass in a web page: the machine's description, songs read from and
// written to pattern text and MIDI bytes, offline renders in a worker, WAV
// files, and a live player in an audio worklet. See docs/web.md.
import {
  Engine, OctobassError, RecordWriter, gainFactor, readSong, readWarnings, renderInput, renderRecord, writeSong,
} from './engine.js';
import { createPlayer } from './player.js';
import { encodeWav } from './wav.js';

export { OctobassError, createPlayer, encodeWav, gainFactor };

const WORKER_URL = new URL('./render-worker.js', import.meta.url);

async function compileFrom(wasmUrl) {
  const url = new URL(wasmUrl ?? './octobass.wasm', import.meta.url);
  if (url.protocol === 'file:') {
    const { readFile } = await import('node:fs/promises');
    return WebAssembly.compile(await readFile(url));
  }
  const response = await fetch(url);
  if (!response.ok) throw new Error(`cannot load the engine from ${url}: ${response.status} ${response.statusText}`);
  return WebAssembly.compile(await response.arrayBuffer());
}

// Loads and starts the engine. wasmUrl defaults to octobass.wasm beside this
// module; a compiled module may be handed in instead.
export async function loadOctobass({ wasmUrl, module } = {}) {
  const compiled = module ?? (await compileFrom(wasmUrl));
  return new Octobass(compiled, await Engine.instantiate(compiled));
}

function describe(r) {
  const name = r.text();
  const shortName = r.text();
  const author = r.text();
  const minTracks = r.word();
  const maxTracks = r.word();
  const columns = Array.from({ length: r.word() }, (_, index) => {
    const label = r.text();
    const abbreviation = r.text().trimEnd();
    const description = r.text();
    const [kind, min, max, empty, initial, flags] = Array.from({ length: 6 }, () => r.word());
    return { index, label, abbreviation, kind: kind === 0 ? 'note' : 'byte', min, max, empty, initial, flags, description };
  });
  const attributes = Array.from({ length: r.word() }, (_, index) => {
    const attributeName = r.text();
    const [min, max, initial] = [r.word(), r.word(), r.word()];
    return { index, name: attributeName, min, max, initial, description: '' };
  });
  return { name, shortName, author, minTracks, maxTracks, columns, attributes };
}

function textInput(fileName, text) {
  const w = new RecordWriter();
  w.text(fileName);
  w.raw(new TextEncoder().encode(text));
  return w.record();
}

const DEFAULT_CHANNEL_TRACKS = [0, 1, 2, 3, 4, 5, 6, 7, -1, -1, -1, -1, -1, -1, -1, -1];

export class Octobass {
  constructor(module, engine) {
    this.module = module;  // the compiled WebAssembly.Module, for workers and the worklet
    this.engine = engine;
    this.description = Object.freeze(describe(engine.call('describe')));
    this.valueTexts = new Map();
  }

  // The machine's text for a column's value ("50.0%"), null when it has none.
  valueText(columnIndex, value) {
    const key = columnIndex * 256 + value;
    if (!this.valueTexts.has(key)) {
      const r = this.engine.call('value_text', columnIndex, value);
      this.valueTexts.set(key, r.words.length > 0 ? r.text() : null);
    }
    return this.valueTexts.get(key);
  }

  emptySong() { return readSong(this.engine.call('empty_song')); }

  readPattern(text, fileName = 'song.txt') {
    this.engine.setInput(textInput(fileName, text));
    const r = this.engine.call('read_pattern');
    return { song: readSong(r), warnings: readWarnings(r) };
  }

  // options: ticksPerBeat (rows per quarter note, 4), channelTracks (16
  // entries, the track from 0 each channel plays on or -1; channels 1 to 8 on
  // tracks 1 to 8), accentVelocity (0 none), patternRows (0: four bars).
  readMidi(bytes, fileName = 'song.mid', options = {}) {
    const w = new RecordWriter();
    w.text(fileName);
    w.word(options.ticksPerBeat ?? 4);
    const tracks = options.channelTracks ?? DEFAULT_CHANNEL_TRACKS;
    if (tracks.length !== 16) throw new OctobassError('channelTracks needs 16 entries', { kind: 'other' });
    for (const track of tracks) w.word(track);
    w.word(options.accentVelocity ?? 0);
    w.word(options.patternRows ?? 0);
    w.raw(bytes);
    this.engine.setInput(w.record());
    const r = this.engine.call('read_midi');
    return { song: readSong(r), warnings: readWarnings(r) };
  }

  writePattern(song) {
    this.engine.setInput(writeSong(song).record());
    return new TextDecoder().decode(this.engine.call('write_pattern').rest());
  }

  writeMidi(song) {
    this.engine.setInput(writeSong(song).record());
    const r = this.engine.call('write_midi');
    const warnings = readWarnings(r);
    return { bytes: r.raw(r.word()), warnings };
  }

  // A bass line from a seed: the pattern text `octobass generate` writes for
  // the same options. options: seed (a whole number below 2^64, a Number or
  // BigInt; 1), style ('acid'), key ('A'), scale ('minor'), any of them
  // 'any'; bars (2), tracks (1), beatsPerMinute (125), ticksPerBeat (4),
  // swing (50 to 75; 50). Throws an OctobassError for options it refuses.
  generate({ seed = 1, style = 'acid', key = 'A', scale = 'minor', bars = 2, tracks = 1, beatsPerMinute = 125,
    ticksPerBeat = 4, swing = 50 } = {}) {
    const big = BigInt(seed);
    if (big < 0n || big >= 2n ** 64n) throw new OctobassError(`seed ${seed} is not within 0 to 2^64 - 1`, { kind: 'other' });
    const w = new RecordWriter();
    w.word(Number(BigInt.asIntN(32, big & 0xffffffffn)));
    w.word(Number(BigInt.asIntN(32, big >> 32n)));
    for (const value of [bars, tracks, beatsPerMinute, ticksPerBeat, swing]) w.word(value);
    for (const text of [style, key, scale]) w.text(text);
    this.engine.setInput(w.record());
    return new TextDecoder().decode(this.engine.call('generate').rest());
  }

  // What generate offers: { styles: [{ name, summary }], scales: [...], keys: [...] }.
  get generatorChoices() {
    const r = this.engine.call('generator_choices');
    const choices = () => Array.from({ length: r.word() }, () => ({ name: r.text(), summary: r.text() }));
    const styles = choices();
    const scales = choices();
    return { styles, scales, keys: Array.from({ length: r.word() }, () => r.text()) };
  }

  // The samples `octobass render --format float` writes, in a worker where
  // the page has one (in this thread under Node.js). options: tail ('auto',
  // as the command: until every voice is off; or seconds), gain (dB, 0), mute and solo (tracks from 0), onProgress(done,
  // total) in samples, signal (an AbortSignal).
  render(song, { tail = 'auto', gain = 0, mute = [], solo = [], onProgress, signal } = {}) {
    const record = renderInput(song, { mute, solo });
    const linearGain = gainFactor(gain);
    if (typeof Worker !== 'function' || typeof window === 'undefined') {
      return Promise.resolve().then(() => {
        signal?.throwIfAborted();
        const samples = renderRecord(this.engine, record, {
          tail, gain: linearGain, onProgress, shouldStop: () => signal?.aborted,
        });
        signal?.throwIfAborted();
        return samples;
      });
    }
    return new Promise((resolve, reject) => {
      if (signal?.aborted) {
        reject(signal.reason);
        return;
      }
      const worker = new Worker(WORKER_URL, { type: 'module' });
      const finish = () => {
        worker.terminate();
        signal?.removeEventListener('abort', onAbort);
      };
      const onAbort = () => {
        finish();
        reject(signal.reason);
      };
      signal?.addEventListener('abort', onAbort);
      worker.onmessage = ({ data }) => {
        if (data.type === 'progress') {
          onProgress?.(data.done, data.total);
          return;
        }
        finish();
        if (data.type === 'done') resolve(data.samples);
        else reject(new OctobassError(data.error.message, data.error));
      };
      worker.onerror = (event) => {
        finish();
        reject(new Error(`the render worker failed: ${event.message}`));
      };
      worker.postMessage({ module: this.module, record, tail, gain: linearGain }, [record.words.buffer, record.bytes.buffer]);
    });
  }
}

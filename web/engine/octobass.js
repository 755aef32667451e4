// Octobass in a web page: the machine's description, songs read from and
// written to pattern text and MIDI bytes, offline renders in a worker, WAV
// files, and a live player in an audio worklet. See docs/web.md.
import {
  Engine, MAX_RENDER_BYTES, OctobassError, RecordWriter, gainFactor, readSong, readWarnings, renderInput, renderLength,
  renderRecord, writeSong,
} from './engine.js';
import { createPlayer } from './player.js';
import { encodeWav } from './wav.js';

export { MAX_RENDER_BYTES, OctobassError, createPlayer, encodeWav, gainFactor };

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

// The readers' file size limits, checked here before anything is copied
// into the engine, with the readers' own messages.
export const MAX_PATTERN_BYTES = 4 * 2 ** 20;
export const MAX_MIDI_BYTES = 8 * 2 ** 20;

function patternTooLarge(fileName) {
  const reason = `file is larger than 4 MiB (${MAX_PATTERN_BYTES} bytes)`;
  return new OctobassError(`${fileName}:1:1: ${reason}`, { kind: 'pattern', file: fileName, line: 1, column: 1, reason });
}

function textInput(fileName, text) {
  // A UTF-16 unit is at least one byte of UTF-8: a longer string is refused
  // before it is encoded.
  if (text.length > MAX_PATTERN_BYTES) throw patternTooLarge(fileName);
  const bytes = new TextEncoder().encode(text);
  if (bytes.length > MAX_PATTERN_BYTES) throw patternTooLarge(fileName);
  const w = new RecordWriter();
  w.text(fileName);
  w.raw(bytes);
  return w.record();
}

// What render() says of a song too long for the page: its size, the bound,
// and the command that renders it.
function tooLarge({ seconds, bytes }, fileName = 'song.txt') {
  const mb = (n) => `${(n / 2 ** 20).toFixed(0)} MiB`;
  const minutes = (s) => `${Math.floor(s / 60)} min ${Math.round(s % 60)} s`;
  const base = fileName.replace(/\.[^./]*$/, '');
  return new OctobassError(`this render would be ${minutes(seconds)} long (${mb(bytes)} of samples), more than the page holds `
    + `(${mb(MAX_RENDER_BYTES)}); render it with the command instead: octobass render ${fileName} -o ${base}.wav`, { kind: 'too-large' });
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
    if (bytes.length > MAX_MIDI_BYTES) {
      const reason = `file is larger than 8 MiB (${MAX_MIDI_BYTES} bytes)`;
      throw new OctobassError(`${fileName}: byte 0: ${reason}`, { kind: 'midi', file: fileName, offset: 0, reason });
    }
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

  // How long a render of the song is at most, before it starts: { seconds,
  // frames, bytes } (bytes: the float samples render() gives; the WAV file
  // adds its 44-byte header). options: tail, mute, solo as render() takes
  // them. Throws an OctobassError for a song the player cannot play.
  estimateRender(song, { tail = 'auto', mute = [], solo = [] } = {}) {
    const frames = renderLength(this.engine, renderInput(song, { mute, solo }), tail);
    return { seconds: frames / song.settings.sampleRate, frames, bytes: frames * 4 };
  }

  // The samples `octobass render --format float` writes, in a worker where
  // the page has one (in this thread under Node.js). options: tail ('auto',
  // as the command: until every voice is off; or seconds), gain (dB, 0), mute and solo (tracks from 0), onProgress(done,
  // total) in samples, signal (an AbortSignal), fileName (for the command
  // named when the song is too long for the page: MAX_RENDER_BYTES).
  render(song, { tail = 'auto', gain = 0, mute = [], solo = [], onProgress, signal, fileName } = {}) {
    let linearGain;
    try {
      linearGain = gainFactor(gain);
      const estimate = this.estimateRender(song, { tail, mute, solo });
      if (estimate.bytes > MAX_RENDER_BYTES) throw tooLarge(estimate, fileName ?? song.fileName);
    } catch (error) {
      return Promise.reject(error);
    }
    const record = renderInput(song, { mute, solo });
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

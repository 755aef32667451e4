// The WebAssembly engine without any page around it: instantiates the module
// with the few imports it needs (the same in a page, a worker, an audio
// worklet and Node.js) and moves records of words and bytes in and out.
// The other end of host/web/exchange.h.

const ERROR_KINDS = { 1: 'pattern', 2: 'midi', 3: 'other' };

// A file the engine could not read, or a call it refused. For a pattern
// file .line and .column, for a MIDI file .offset, locate the fault; .message
// reads as the octobass command prints it.
export class OctobassError extends Error {
  constructor(message, details = {}) {
    super(message);
    this.name = 'OctobassError';
    Object.assign(this, details);
  }
}

function importsFor(state) {
  return {
    env: {
      // The memory grew: views on the old buffer are stale.
      emscripten_notify_memory_growth() { state.buffer = null; },
    },
    wasi_snapshot_preview1: {
      proc_exit(code) { throw new Error(`the engine stopped (exit ${code})`); },
      environ_sizes_get(countAt, sizeAt) {
        const view = new DataView(state.memory.buffer);
        view.setUint32(countAt, 0, true);
        view.setUint32(sizeAt, 0, true);
        return 0;
      },
      environ_get() { return 0; },
    },
  };
}

export class Engine {
  constructor(instance, state) {
    this.exports = instance.exports;
    this.state = state;
    state.memory = instance.exports.memory;
    this.exports._initialize();
  }

  // A module compiled anywhere (WebAssembly.compile, or handed over in a
  // message), instantiated here.
  static async instantiate(module) {
    const state = {};
    return new Engine(await WebAssembly.instantiate(module, importsFor(state)), state);
  }

  // The same, synchronously: for the audio worklet, whose thread may.
  static instantiateSync(module) {
    const state = {};
    return new Engine(new WebAssembly.Instance(module, importsFor(state)), state);
  }

  get memory() { return this.state.memory; }
  // Heap size in bytes: a player that allocates per quantum would grow it.
  get heapBytes() { return this.state.memory.buffer.byteLength; }

  // Views on the memory as it is now; taken afresh after any call that may
  // allocate.
  heapU8() { return new Uint8Array(this.state.memory.buffer); }
  heapI32() { return new Int32Array(this.state.memory.buffer); }
  heapF32() { return new Float32Array(this.state.memory.buffer); }

  // Fills the input slot with a record.
  setInput({ words, bytes }) {
    const wordsAt = this.exports.octobass_input_words(words.length);
    const bytesAt = this.exports.octobass_input_bytes(bytes.length);
    this.heapI32().set(words, wordsAt >> 2);
    this.heapU8().set(bytes, bytesAt);
  }

  // A copy of the output slot's record.
  output() {
    const e = this.exports;
    const wordsAt = e.octobass_output_words();
    const bytesAt = e.octobass_output_bytes();
    return {
      words: this.heapI32().slice(wordsAt >> 2, (wordsAt >> 2) + e.octobass_output_word_count()),
      bytes: this.heapU8().slice(bytesAt, bytesAt + e.octobass_output_byte_count()),
    };
  }

  // Calls an entry point that answers with a record; throws its error.
  call(name, ...args) {
    const failed = this.exports[`octobass_${name}`](...args);
    const record = this.output();
    if (failed) throw errorFrom(record);
    return new RecordReader(record);
  }
}

export function errorFrom(record) {
  const r = new RecordReader(record);
  const kind = ERROR_KINDS[r.word()];
  if (kind === 'pattern') {
    const line = r.word();
    const column = r.word();
    const message = r.text();
    return new OctobassError(message, { kind, file: r.text(), line, column, reason: r.text() });
  }
  if (kind === 'midi') {
    const offset = r.word();
    const message = r.text();
    return new OctobassError(message, { kind, file: r.text(), offset, reason: r.text() });
  }
  const message = r.text();
  return new OctobassError(message, { kind, reason: message });
}

const encoder = typeof TextEncoder === 'function' ? new TextEncoder() : null;
const decoder = typeof TextDecoder === 'function' ? new TextDecoder() : null;

export class RecordWriter {
  constructor() {
    this.words = [];
    this.chunks = [];
    this.byteCount = 0;
  }
  word(value) {
    if (!Number.isInteger(value) || value < -0x80000000 || value > 0x7fffffff) {
      throw new OctobassError(`${value} is not a 32-bit whole number`, { kind: 'other' });
    }
    this.words.push(value);
  }
  raw(bytes) {
    this.chunks.push(bytes);
    this.byteCount += bytes.length;
  }
  text(text) {
    const bytes = encoder.encode(String(text));
    this.word(bytes.length);
    this.raw(bytes);
  }
  record() {
    const bytes = new Uint8Array(this.byteCount);
    let at = 0;
    for (const chunk of this.chunks) {
      bytes.set(chunk, at);
      at += chunk.length;
    }
    return { words: Int32Array.from(this.words), bytes };
  }
}

export class RecordReader {
  constructor({ words, bytes }) {
    this.words = words;
    this.bytes = bytes;
    this.wordAt = 0;
    this.byteAt = 0;
  }
  word() { return this.words[this.wordAt++]; }
  raw(count) {
    const bytes = this.bytes.slice(this.byteAt, this.byteAt + count);
    this.byteAt += count;
    return bytes;
  }
  text() { return decoder.decode(this.raw(this.word())); }
  rest() { return this.raw(this.bytes.length - this.byteAt); }
}

// A song as host/web/exchange.cpp writes and reads it.
export function writeSong(song, w = new RecordWriter()) {
  const s = song.settings;
  for (const value of [s.sampleRate, s.beatsPerMinute, s.ticksPerBeat, s.tracks, s.blockSize, s.swing ?? 50]) {
    w.word(value);
  }
  w.word(s.attributes.length);
  for (const value of s.attributes) w.word(value);
  w.word(song.rowBytes);
  w.word(song.patterns.length);
  for (const pattern of song.patterns) {
    w.text(pattern.name);
    w.word(pattern.ticks);
    const rows = pattern.rows instanceof Uint8Array ? pattern.rows : Uint8Array.from(pattern.rows);
    w.word(rows.length);
    w.raw(rows);
    const changes = pattern.tempoChanges ?? [];
    w.word(changes.length);
    for (const change of changes) {
      w.word(change.tick);
      w.word(change.beatsPerMinute);
    }
  }
  w.word(song.order.length);
  for (const index of song.order) w.word(index);
  return w;
}

export function readSong(r) {
  const settings = {};
  for (const key of ['sampleRate', 'beatsPerMinute', 'ticksPerBeat', 'tracks', 'blockSize', 'swing']) {
    settings[key] = r.word();
  }
  settings.attributes = Array.from({ length: r.word() }, () => r.word());
  const rowBytes = r.word();
  const patterns = Array.from({ length: r.word() }, () => {
    const name = r.text();
    const ticks = r.word();
    const rows = r.raw(r.word());
    const tempoChanges = Array.from({ length: r.word() }, () => ({ tick: r.word(), beatsPerMinute: r.word() }));
    return { name, ticks, rows, tempoChanges };
  });
  const order = Array.from({ length: r.word() }, () => r.word());
  return { settings, rowBytes, patterns, order };
}

export function readWarnings(r) {
  return Array.from({ length: r.word() }, () => r.text());
}

// The factor of a level in dB, as the command's --gain takes it: the offline
// render and the live player both scale by it.
export function gainFactor(dB) {
  if (typeof dB !== 'number' || !Number.isFinite(dB)) throw new OctobassError(`gain ${dB} is not a number of dB`, { kind: 'other' });
  return dB === 0 ? 1 : 10 ** (dB / 20);
}

// The most samples an offline render in the page holds, in bytes (float
// samples; the WAV download holds as much again): 256 MiB, 1,521 s at 44,100
// Hz. Chromium refuses an ArrayBuffer of a few hundred MB when memory is
// short, after the render's minutes of work; longer songs are the
// command's.
export const MAX_RENDER_BYTES = 256 * 2 ** 20;

function checkTail(tail) {
  if (tail !== 'auto' && !(typeof tail === 'number' && tail >= 0)) {
    throw new OctobassError(`tail takes 'auto' or seconds, not ${tail}`, { kind: 'other' });
  }
}

// A render player for the input record, and the most samples it renders.
function startRender(engine, tail) {
  checkTail(tail);
  const player = engine.exports.octobass_render_start(tail === 'auto' ? -1 : tail);
  const head = engine.output();
  if (player === 0) throw errorFrom(head);
  return { player, total: head.words[0] * 2 ** 32 + (head.words[1] >>> 0) };
}

// The most samples a render of the record gives: the song and the tail
// ('auto': until every voice is off, at most as long as the last notes'
// longest sound). Throws an OctobassError for a song the player refuses.
export function renderLength(engine, record, tail = 'auto') {
  engine.setInput(record);
  const { player, total } = startRender(engine, tail);
  engine.exports.octobass_render_end(player);
  return total;
}

// Renders a song record (writeSong, then the silent tracks) in this thread;
// tail is 'auto' (until every voice is off) or seconds.
// onProgress(done, total) is called about every 100 ms; shouldStop() ends the
// render early with null.
export function renderRecord(engine, record, { tail = 'auto', gain = 1, onProgress, shouldStop } = {}) {
  engine.setInput(record);
  const e = engine.exports;
  const { player, total } = startRender(engine, tail);
  try {
    if (total * 4 > MAX_RENDER_BYTES) throw new OctobassError(`the song is ${total} samples long, too long to hold`, { kind: 'too-large' });
    const out = new Float32Array(total);
    let done = 0;
    let lastReport = Date.now();
    for (;;) {
      const count = e.octobass_render_block(player);
      if (count === 0) break;
      // At the scale of the command's float files, scaled in the engine.
      const at = e.octobass_render_scaled(player, count, gain) >> 2;
      out.set(engine.heapF32().subarray(at, at + count), done);
      done += count;
      if (Date.now() - lastReport >= 100) {
        lastReport = Date.now();
        if (shouldStop?.()) return null;
        onProgress?.(done, total);
      }
    }
    onProgress?.(done, total);
    // A tail that ends at silence ends sooner than the most it could be.
    return done === total ? out : out.slice(0, done);
  } finally {
    e.octobass_render_end(player);
  }
}

// The render's input: the song, then the silent tracks.
export function renderInput(song, { mute = [], solo = [] } = {}) {
  // Tracks from 0 here; the engine counts them from 1, as the command does.
  mute = mute.map((track) => track + 1);
  solo = solo.map((track) => track + 1);
  const tracks = song.settings.tracks;
  const silent = new Set(mute);
  if (solo.length > 0) {
    for (let track = 1; track <= tracks; track++) if (!solo.includes(track)) silent.add(track);
  }
  const w = writeSong(song);
  w.word(silent.size);
  for (const track of [...silent].sort((a, b) => a - b)) w.word(track);
  return w.record();
}

// The engine's live player driven as the processor drives it, a 128-frame
// quantum at a time, but with no audio thread: what it plays is the same on
// every run. For the browser tests' pages.
import { writeSong } from '/engine/engine.js';

const QUANTUM = 128;

// frames samples of a new live player at sampleRate playing song (not yet
// started): start(exports, player) makes the calls that come before the
// first quantum (play, live notes, silent tracks); during(exports, player,
// frame), when given, comes before each quantum.
export function renderLive(octobass, song, sampleRate, start, frames, during) {
  const { engine } = octobass;
  const e = engine.exports;
  const player = e.octobass_live_create(sampleRate);
  if (player === 0) throw new Error('no live player');
  try {
    engine.setInput(writeSong(song).record());
    if (e.octobass_live_set_song(player) !== 0) throw new Error('song refused');
    start(e, player);
    const out = new Float32Array(frames);
    for (let done = 0; done < frames; done += QUANTUM) {
      const count = Math.min(QUANTUM, frames - done);
      during?.(e, player, done);
      const at = e.octobass_live_render(player, count) >> 2;
      out.set(engine.heapF32().subarray(at, at + count), done);
    }
    return out;
  } finally {
    e.octobass_live_destroy(player);
  }
}

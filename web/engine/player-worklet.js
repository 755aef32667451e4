// The live player's processor: the engine's WorkletPlayer, one quantum at a
// time. The compiled module comes in the processor options; nothing is
// fetched here. process() allocates nothing: it renders into the engine's
// memory and copies the samples out through a view kept between quanta.
// Live events carry the context's time; the engine keeps them until their
// frame, so they are heard there to the sample when they come early enough.
import { Engine } from './engine.js';

const REPORTS_PER_SECOND = 30;

class OctobassProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.engine = Engine.instantiateSync(options.processorOptions.module);
    this.e = this.engine.exports;
    this.player = this.e.octobass_live_create(sampleRate);
    if (this.player === 0) throw new Error('the engine made no live player');
    this.samples = new Float32Array(this.engine.memory.buffer);
    this.framesPerReport = Math.round(sampleRate / REPORTS_PER_SECOND);
    this.untilReport = 0;
    this.wasPlaying = false;
    this.startFrame = -1;  // the context's frame at the player's frame 0
    this.early = [];  // messages before the first quantum, until it fixes startFrame
    this.closed = false;
    this.port.onmessage = ({ data }) => {
      if (this.early !== null) this.early.push(data);
      else this.handle(data);
    };
  }

  // The player's frame of a context time; -1 (as soon as possible) without one.
  frameOf(time) {
    if (typeof time !== 'number' || !Number.isFinite(time)) return -1;
    return Math.round(time * sampleRate) - this.startFrame;
  }

  handle(m) {
    const { e, player } = this;
    if (this.closed || m === null || typeof m !== 'object') return;
    switch (m.type) {
      case 'song':
        this.engine.setInput(m.record);
        if (e.octobass_live_set_song(player) !== 0) this.port.postMessage({ type: 'error', message: 'song refused' });
        break;
      case 'edit':
        this.engine.setInput({ words: [], bytes: m.bytes });
        e.octobass_live_edit_row(player, m.pattern, m.tick, m.track);
        break;
      case 'play':
        e.octobass_live_play(player, m.orderPosition, m.tick, m.loopPattern ? 1 : 0);
        this.untilReport = 0;
        break;
      case 'stop':
        e.octobass_live_stop(player);
        break;
      case 'tempo':
        e.octobass_live_set_tempo(player, m.beatsPerMinute);
        break;
      case 'silent':
        m.silent.forEach((silent, track) => e.octobass_live_set_silent(player, track, silent ? 1 : 0));
        break;
      case 'noteOn':
        e.octobass_live_note_on(player, m.track, m.key, m.velocity, this.frameOf(m.time));
        break;
      case 'noteOff':
        e.octobass_live_note_off(player, m.track, m.key, this.frameOf(m.time));
        break;
      case 'control':
        e.octobass_live_control(player, m.track, m.controller, m.value, this.frameOf(m.time));
        break;
      case 'program':
        e.octobass_live_program(player, m.track, m.program, this.frameOf(m.time));
        break;
      case 'close':
        e.octobass_live_destroy(player);
        this.closed = true;
        break;
      default:
        break;
    }
  }

  report(playing, frames) {
    const { e, player } = this;
    this.port.postMessage({
      type: 'position',
      playing,
      orderPosition: e.octobass_live_order_position(player),
      pattern: e.octobass_live_pattern(player),
      tick: e.octobass_live_tick(player),
      seconds: e.octobass_live_played_frames(player) / sampleRate,
      frame: currentFrame + frames,
      playFrame: this.startFrame + e.octobass_live_play_frame(player),
      heapBytes: this.engine.memory.buffer.byteLength,
    });
  }

  process(inputs, outputs) {
    if (this.closed) return false;
    const out = outputs[0][0];
    if (this.early !== null) {
      this.startFrame = currentFrame;
      const early = this.early;
      this.early = null;
      for (let i = 0; i < early.length; i++) this.handle(early[i]);
      if (this.closed) return false;
    }
    const { e, player } = this;
    const at = e.octobass_live_render(player, out.length) >> 2;
    if (this.samples.buffer !== this.engine.memory.buffer) {
      this.samples = new Float32Array(this.engine.memory.buffer);  // only after the memory grew
    }
    const samples = this.samples;
    for (let k = 0; k < out.length; k++) out[k] = samples[at + k];
    for (let channel = 1; channel < outputs[0].length; channel++) outputs[0][channel].set(out);

    const playing = e.octobass_live_playing(player) !== 0;
    if (playing) {
      this.untilReport -= out.length;
      if (this.untilReport <= 0) {
        this.untilReport += this.framesPerReport;
        this.report(true, out.length);
      }
    } else if (this.wasPlaying) {
      this.report(false, out.length);
    }
    this.wasPlaying = playing;
    return true;
  }
}

registerProcessor('octobass-player', OctobassProcessor);

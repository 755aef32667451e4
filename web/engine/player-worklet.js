// The live player's processor: the engine's WorkletPlayer, one quantum at a
// time. The compiled module comes in the processor options; nothing is
// fetched here. process() allocates nothing: it renders into the engine's
// memory and copies the samples out through a view kept between quanta.
// Live events carry the context's time; the engine keeps them until their
// frame, so they are heard there to the sample when they come early enough.
// The engine renders the song in its own blocks, ahead of the quantum by less
// than one block (docs/web.md, "What you hear is what you download"). The
// engine counts the frames it has rendered; the context's frames run on
// while process() is not called (Chromium calls it only once the node is
// pulled into the graph), so each quantum sets anew which context frame the
// engine's frames fall on: reports and times are the context's frames.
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
    this.peak = 0;  // the largest absolute sample output since the last report
    this.wasPlaying = false;
    this.offset = 0;  // the context's frame minus the engine's, from the last quantum
    this.early = [];  // messages before the first quantum, until it fixes the offset
    this.closed = false;
    this.port.onmessage = ({ data }) => {
      if (this.early !== null) this.early.push(data);
      else this.handle(data);
    };
  }

  // The engine's frame of a context time; -1 (as soon as possible) without one.
  frameOf(time) {
    if (typeof time !== 'number' || !Number.isFinite(time)) return -1;
    return Math.round(time * sampleRate) - this.offset;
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
      case 'queue':
        e.octobass_live_queue_pattern(player, m.patternIndex);
        break;
      case 'gain':
        e.octobass_live_set_gain(player, m.gain);
        break;
      case 'parameter':
        e.octobass_live_set_parameter(player, m.track, m.column, m.value, this.frameOf(m.time));
        break;
      case 'attribute':
        e.octobass_live_set_attribute(player, m.attribute, m.value, this.frameOf(m.time));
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

  // Where the song is at the end of what is rendered (frame, in the
  // context's frames), the row playing there and the context frame it began.
  report(playing) {
    const { e, player } = this;
    const queued = e.octobass_live_queued(player);
    const frame = this.offset + e.octobass_live_frame(player);
    const rowFrame = this.offset + e.octobass_live_row_frame(player);
    const pattern = e.octobass_live_pattern(player);
    const tick = e.octobass_live_tick(player);
    this.port.postMessage({
      type: 'position',
      playing,
      orderPosition: e.octobass_live_order_position(player),
      pattern,
      patternIndex: pattern,
      tick,
      row: tick,
      queued: queued < 0 ? null : queued,
      peak: this.peak,
      seconds: e.octobass_live_played_frames(player) / sampleRate,
      frame,
      time: frame / sampleRate,
      rowFrame,
      rowTime: rowFrame / sampleRate,
      outputFrame: this.outputEnd,
      playFrame: this.offset + e.octobass_live_play_frame(player),
      heapBytes: this.engine.memory.buffer.byteLength,
    });
    this.peak = 0;
  }

  process(inputs, outputs) {
    if (this.closed) return false;
    const out = outputs[0][0];
    const { e, player } = this;
    // The engine's next frame to output is this quantum's first.
    this.offset = currentFrame - (e.octobass_live_frame(player) - e.octobass_live_ahead(player));
    if (this.early !== null) {
      const early = this.early;
      this.early = null;
      for (let i = 0; i < early.length; i++) this.handle(early[i]);
      if (this.closed) return false;
    }
    const at = e.octobass_live_render(player, out.length) >> 2;
    if (this.samples.buffer !== this.engine.memory.buffer) {
      this.samples = new Float32Array(this.engine.memory.buffer);  // only after the memory grew
    }
    const samples = this.samples;
    let peak = this.peak;
    for (let k = 0; k < out.length; k++) {
      const x = samples[at + k];
      out[k] = x;
      if (x > peak) peak = x;
      else if (-x > peak) peak = -x;
    }
    this.peak = peak;
    this.outputEnd = currentFrame + out.length;
    for (let channel = 1; channel < outputs[0].length; channel++) outputs[0][channel].set(out);

    const playing = e.octobass_live_playing(player) !== 0;
    if (playing) {
      this.untilReport -= out.length;
      if (this.untilReport <= 0) {
        this.untilReport += this.framesPerReport;
        this.report(true);
      }
    } else if (this.wasPlaying) {
      this.report(false);
    } else if (this.peak > 0) {
      // Live notes with the song stopped: the level alone, for a meter.
      this.untilReport -= out.length;
      if (this.untilReport <= 0) {
        this.untilReport += this.framesPerReport;
        this.port.postMessage({ type: 'level', peak: this.peak, frame: this.outputEnd, time: this.outputEnd / sampleRate });
        this.peak = 0;
      }
    }
    this.wasPlaying = playing;
    return true;
  }
}

registerProcessor('octobass-player', OctobassProcessor);

// The live player on the page's side: an AudioWorkletNode running the engine,
// and the calls that steer it. See docs/web.md.
import { OctobassError, gainFactor, writeSong } from './engine.js';

const WORKLET_URL = new URL('./player-worklet.js', import.meta.url);
const MAX_TRACKS = 8;

export class OctobassPlayer {
  constructor(node, octobass) {
    this.node = node;
    this.octobass = octobass;
    this.muted = new Set();
    this.soloed = new Set();
    this.onposition = null;
    this.onlevel = null;
    node.port.onmessage = ({ data }) => {
      if (data.type === 'level') {
        this.onlevel?.({ peak: data.peak, frame: data.frame, time: data.time });
        return;
      }
      if (data.type !== 'position') return;
      const { type, ...position } = data;
      if (!data.playing) position.stopped = true;
      this.onposition?.(position);
    };
  }

  post(message, transfer = []) { this.node.port.postMessage(message, transfer); }

  // Throws an OctobassError for a song the engine cannot play; the song
  // playing stays.
  setSong(song) {
    const record = writeSong(song).record();
    this.octobass.engine.setInput(record);
    this.octobass.engine.call('check_song');
    this.post({ type: 'song', record }, [record.words.buffer, record.bytes.buffer]);
  }

  editRow(patternIndex, tick, track, bytes) {
    this.post({ type: 'edit', pattern: patternIndex, tick, track, bytes: Uint8Array.from(bytes) });
  }

  play({ orderPosition = 0, tick = 0, loopPattern = false } = {}) {
    this.post({ type: 'play', orderPosition, tick, loopPattern });
  }

  stop() { this.post({ type: 'stop' }); }

  // While playing: the pattern starts where the current one ends, then
  // loops. Ignored when stopped.
  queuePattern(patternIndex) {
    if (!Number.isInteger(patternIndex) || patternIndex < 0) throw new OctobassError(`no pattern ${patternIndex}`, { kind: 'other' });
    this.post({ type: 'queue', patternIndex });
  }

  // The master level in dB, with the arithmetic of octobass.render's gain.
  setGain(dB) { this.post({ type: 'gain', gain: gainFactor(dB) }); }

  // A track's column (octobass.description.columns[columnIndex]) or a machine
  // attribute set live, at the context time given, else as soon as the
  // engine can. Values out of the column's range are refused here.
  setParameter(track, columnIndex, value, time) {
    const column = this.octobass.description.columns[columnIndex];
    if (column === undefined) throw new OctobassError(`no column ${columnIndex}`, { kind: 'other' });
    if (!Number.isInteger(value) || value < column.min || value > column.max) {
      throw new OctobassError(`${column.label} takes ${column.min} to ${column.max}, not ${value}`, { kind: 'other' });
    }
    this.post({ type: 'parameter', track, column: columnIndex, value, time });
  }

  setAttribute(attributeIndex, value, time) {
    const attribute = this.octobass.description.attributes[attributeIndex];
    if (attribute === undefined) throw new OctobassError(`no attribute ${attributeIndex}`, { kind: 'other' });
    if (!Number.isInteger(value) || value < attribute.min || value > attribute.max) {
      throw new OctobassError(`${attribute.name} takes ${attribute.min} to ${attribute.max}, not ${value}`, { kind: 'other' });
    }
    this.post({ type: 'attribute', attribute: attributeIndex, value, time });
  }

  setTempo(beatsPerMinute) { this.post({ type: 'tempo', beatsPerMinute }); }

  setMute(track, on) {
    if (on) this.muted.add(track);
    else this.muted.delete(track);
    this.postSilent();
  }

  setSolo(track, on) {
    if (on) this.soloed.add(track);
    else this.soloed.delete(track);
    this.postSilent();
  }

  postSilent() {
    const silent = Array.from({ length: MAX_TRACKS },
      (_, track) => this.muted.has(track) || (this.soloed.size > 0 && !this.soloed.has(track)));
    this.post({ type: 'silent', silent });
  }

  // Live notes; time (the context's clock) places them, else they sound as
  // soon as the processor sees them.
  noteOn(track, key, velocity, time) { this.post({ type: 'noteOn', track, key, velocity, time }); }
  noteOff(track, key, time) { this.post({ type: 'noteOff', track, key, time }); }
  controlChange(track, controller, value, time) { this.post({ type: 'control', track, controller, value, time }); }
  programChange(track, program, time) { this.post({ type: 'program', track, program, time }); }

  close() {
    this.post({ type: 'close' });
    this.node.disconnect();
  }
}

export async function createPlayer(audioContext, octobass) {
  await audioContext.audioWorklet.addModule(WORKLET_URL);
  const node = new AudioWorkletNode(audioContext, 'octobass-player', {
    numberOfInputs: 0,
    numberOfOutputs: 1,
    outputChannelCount: [1],
    processorOptions: { module: octobass.module },
  });
  return new OctobassPlayer(node, octobass);
}

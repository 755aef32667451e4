// Files in and out: pattern text and MIDI files opened or saved, the bundled
// examples, the generator's random pattern, and WAV files rendered offline
// with a progress bar and the song's peak level with advice.

import { download } from './download.js';

const kMidiMagic = [0x4d, 0x54, 0x68, 0x64];  // "MThd"

export function baseName(fileName) {
  return fileName.replace(/^.*[\\/]/, '').replace(/\.[^.]*$/, '') || 'song';
}

// The song in a file's bytes: MIDI by its header, else pattern text. Throws
// the engine's located error for a malformed file.
export function readSongFile(engine, bytes, fileName) {
  if (kMidiMagic.every((byte, i) => bytes[i] === byte)) return engine.readMidi(bytes, fileName);
  let text;
  try {
    text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    throw new Error(`${fileName}: neither a pattern file (not UTF-8 text) nor a MIDI file`);
  }
  return engine.readPattern(text, fileName);
}

export function savePattern(engine, song, name) {
  download(engine.writePattern(song), `${name}.txt`, 'text/plain');
}

export function saveMidi(engine, song, name) {
  const { bytes, warnings } = engine.writeMidi(song);
  download(bytes, `${name}.mid`, 'audio/midi');
  return warnings;
}

// Peak level in dBFS and what to do about it before the file is kept.
export function peakAdvice(samples, encoding) {
  let peak = 0;
  for (const sample of samples) peak = Math.max(peak, Math.abs(sample));
  if (peak === 0) return { peak, text: 'The song is silent.' };
  const decibels = 20 * Math.log10(peak);
  const level = `Peak ${decibels >= 0 ? '+' : ''}${decibels.toFixed(2)} dBFS.`;
  if (peak <= 1) return { peak, text: `${level} Nothing clips.` };
  const lower = `lower the Volume column or render again after trimming by ${decibels.toFixed(2)} dB`;
  return {
    peak,
    text: encoding === 'pcm16'
      ? `${level} Samples beyond full scale will clip in 16-bit: ${lower}.`
      : `${level} Float keeps the samples beyond full scale, but players will clip them: ${lower}.`,
  };
}

export class WavRenderer {
  constructor(engine, encodeWav, elements) {
    this.engine = engine;
    this.encodeWav = encodeWav;
    this.elements = elements;  // { progress, result, link, cancel }
    this.controller = null;
  }

  cancel() {
    this.controller?.abort();
  }

  // Renders at gain dB. The engine's estimate comes first: a render too large
  // for the browser is refused with the command that does it instead.
  async render(song, name, encoding, gain = 0) {
    const { progress, result, link, cancel } = this.elements;
    this.controller?.abort();
    const controller = new AbortController();
    this.controller = controller;
    link.hidden = true;
    let size = '';
    try {
      const estimate = this.engine.estimateRender?.(song, { tail: 'auto' });
      if (estimate) size = ` About ${estimate.seconds.toFixed(1)} s of audio, ${(estimate.bytes / 2 ** 20).toFixed(1)} MB.`;
    } catch {
      // The render below reports what is wrong with the song.
    }
    result.textContent = `Rendering…${size}`;
    progress.hidden = false;
    progress.value = 0;
    cancel.hidden = false;
    try {
      // 16-bit takes the gain in the one rounding from the machine's level
      // to the integer, as the command does: rendered at 0 dB, the gain
      // applied in double precision (scaling by 32768 is exact both ways).
      const integer = encoding === 'pcm16' && gain !== 0;
      const rendered = await this.engine.render(song, {
        fileName: `${name}.txt`,
        gain: integer ? 0 : gain,
        signal: controller.signal,
        onProgress: (done, total) => { progress.value = total > 0 ? done / total : 0; },
      });
      const linear = 10 ** (gain / 20);
      const samples = integer ? Float64Array.from(rendered, (s) => (s * 32768 * linear) / 32768) : rendered;
      const bytes = this.encodeWav(samples, song.settings.sampleRate, encoding);
      const advice = peakAdvice(samples, encoding);
      if (link.href) URL.revokeObjectURL(link.href);
      link.href = URL.createObjectURL(new Blob([bytes], { type: 'audio/wav' }));
      link.download = `${name}.wav`;
      link.textContent = `Download ${name}.wav (${(bytes.length / 1024).toFixed(0)} KB)`;
      link.hidden = false;
      result.textContent = `${(samples.length / song.settings.sampleRate).toFixed(2)} s at ${gain} dB. ${advice.text}`;
      result.dataset.peak = String(advice.peak);
      return bytes;
    } catch (error) {
      if (controller.signal.aborted) {
        result.textContent = 'Render cancelled.';
        return null;
      }
      // Too long for the page: the engine names the command; the level heard
      // goes with it.
      const command = error.kind === 'too-large' && gain !== 0 ? ` --gain ${gain} (after Save pattern)` : '';
      result.textContent = `Render failed: ${error.message}${command}`;
      throw error;
    } finally {
      progress.hidden = true;
      cancel.hidden = true;
      if (this.controller === controller) this.controller = null;
    }
  }
}

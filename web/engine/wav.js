// WAV files of rendered samples (file scale, 1.0 = full scale), mono.

// encoding: 'float' (32-bit IEEE, as the command writes by default) or
// 'pcm16' (rounded to nearest, halves away from zero, clipped at full
// scale, no dither).
export function encodeWav(samples, sampleRate, encoding = 'float') {
  if (encoding !== 'float' && encoding !== 'pcm16') throw new Error(`no WAV encoding '${encoding}'`);
  const float = encoding === 'float';
  const bytesPerSample = float ? 4 : 2;
  const dataBytes = samples.length * bytesPerSample;
  const headerBytes = float ? 58 : 44;  // float files carry a fact chunk
  const out = new Uint8Array(headerBytes + dataBytes);
  const view = new DataView(out.buffer);
  const ascii = (at, text) => { for (let i = 0; i < text.length; i++) out[at + i] = text.charCodeAt(i); };
  ascii(0, 'RIFF');
  view.setUint32(4, out.length - 8, true);
  ascii(8, 'WAVE');
  ascii(12, 'fmt ');
  view.setUint32(16, float ? 18 : 16, true);
  view.setUint16(20, float ? 3 : 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, sampleRate, true);
  view.setUint32(28, sampleRate * bytesPerSample, true);
  view.setUint16(32, bytesPerSample, true);
  view.setUint16(34, bytesPerSample * 8, true);
  let at = 36;
  if (float) {
    view.setUint16(at, 0, true);  // no extension bytes
    ascii(at + 2, 'fact');
    view.setUint32(at + 6, 4, true);
    view.setUint32(at + 10, samples.length, true);
    at += 14;
  }
  ascii(at, 'data');
  view.setUint32(at + 4, dataBytes, true);
  at += 8;
  if (float) {
    for (let k = 0; k < samples.length; k++) view.setFloat32(at + 4 * k, samples[k], true);
  } else {
    for (let k = 0; k < samples.length; k++) {
      // Halves away from zero, as the command rounds.
      const scaled = samples[k] * 32768;
      const value = Math.sign(scaled) * Math.round(Math.abs(scaled));
      view.setInt16(at + 2 * k, Math.max(-32768, Math.min(32767, value)), true);
    }
  }
  return out;
}

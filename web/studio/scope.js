// Looking at the output: oscilloscope, spectrum and a level meter with a clip
// light that stays lit a second after a sample reaches full scale.

const kClipHoldMs = 1000;

export function watchOutput(analyser, scope, spectrum, meter, clip) {
  const samples = new Float32Array(analyser.fftSize);
  const bins = new Float32Array(analyser.frequencyBinCount);
  const style = getComputedStyle(document.body);
  const ink = style.getPropertyValue('--ink').trim() || '#8f8';
  let clippedAt = -Infinity;
  const draw = (now) => {
    analyser.getFloatTimeDomainData(samples);
    analyser.getFloatFrequencyData(bins);
    let peak = 0;
    for (const sample of samples) peak = Math.max(peak, Math.abs(sample));
    if (peak >= 1) clippedAt = now;
    clip.classList.toggle('lit', now - clippedAt < kClipHoldMs);
    const decibels = peak > 0 ? 20 * Math.log10(peak) : -Infinity;
    meter.style.width = `${Math.max(0, Math.min(100, ((decibels + 60) / 60) * 100))}%`;
    plot(scope, ink, samples.length, (i) => 0.5 - samples[i] / 2);
    const lowest = analyser.minDecibels;
    const range = analyser.maxDecibels - lowest;
    plot(spectrum, ink, bins.length, (i) => 1 - (bins[i] - lowest) / range, true);
    requestAnimationFrame(draw);
  };
  requestAnimationFrame(draw);
}

function plot(canvas, ink, count, y, logarithmic = false) {
  const context = canvas.getContext('2d');
  const { width, height } = canvas;
  context.clearRect(0, 0, width, height);
  context.strokeStyle = ink;
  context.beginPath();
  for (let x = 0; x < width; ++x) {
    const i = logarithmic ? Math.min(count - 1, Math.floor(count ** (x / width))) : Math.floor((x * count) / width);
    const value = Math.max(0, Math.min(1, y(i)));
    if (x === 0) context.moveTo(x, value * height);
    else context.lineTo(x, value * height);
  }
  context.stroke();
}

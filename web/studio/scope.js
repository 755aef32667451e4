// Looking at the output: oscilloscope, spectrum and a level meter with a
// held peak, and a clip light that stays lit from a sample at full scale
// until it is clicked.

const kPeakHoldMs = 1500;
const kFloorDb = -60;

export function watchOutput(analyser, scope, spectrum, meter, hold, clip) {
  const samples = new Float32Array(analyser.fftSize);
  const bins = new Float32Array(analyser.frequencyBinCount);
  const style = getComputedStyle(document.body);
  const ink = style.getPropertyValue('--ink').trim() || '#8f8';
  const width = (decibels) => `${Math.max(0, Math.min(100, ((decibels - kFloorDb) / -kFloorDb) * 100))}%`;
  let held = { decibels: -Infinity, at: -Infinity };
  clip.addEventListener('click', () => {
    clip.classList.remove('lit');
    clip.setAttribute('aria-pressed', 'false');
  });
  const draw = (now) => {
    analyser.getFloatTimeDomainData(samples);
    analyser.getFloatFrequencyData(bins);
    let peak = 0;
    for (const sample of samples) peak = Math.max(peak, Math.abs(sample));
    if (peak >= 1) lightClip(clip);
    const decibels = peak > 0 ? 20 * Math.log10(peak) : -Infinity;
    if (decibels >= held.decibels || now - held.at > kPeakHoldMs) held = { decibels, at: now };
    meter.style.width = width(decibels);
    hold.style.left = width(held.decibels);
    meter.parentElement.setAttribute('aria-valuenow', String(Math.max(kFloorDb, Math.round(held.decibels))));
    meter.parentElement.setAttribute('aria-valuetext', Number.isFinite(held.decibels) ? `peak ${held.decibels.toFixed(1)} dBFS` : 'silent');
    plot(scope, ink, samples.length, (i) => 0.5 - samples[i] / 2);
    const lowest = analyser.minDecibels;
    const range = analyser.maxDecibels - lowest;
    plot(spectrum, ink, bins.length, (i) => 1 - (bins[i] - lowest) / range, true);
    requestAnimationFrame(draw);
  };
  requestAnimationFrame(draw);
}

// Lit by the analyser's window or by the player's own peak reports (every
// sample, after the master level); only a click puts it out.
export function lightClip(clip) {
  clip.classList.add('lit');
  clip.setAttribute('aria-pressed', 'true');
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

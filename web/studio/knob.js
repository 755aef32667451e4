// A rotary control for a whole-number range: drag up or down (mouse, pen or
// finger, through pointer events), the mouse wheel, the arrow keys (a coarse
// step; with Shift one unit), Page Up/Down, Home/End, and a double click back
// to the initial value. It is an ARIA slider, so a screen reader reads its
// value text. `onchange(value)` hears every change the hand makes.

const kDragPixels = 160;  // a drag this long sweeps the whole range
const kSweep = 270;       // degrees from the lowest to the highest value

export class Knob {
  constructor({ label, min, max, initial, value, text, onchange, onrelease }) {
    Object.assign(this, { label, min, max, initial, text, onchange, onrelease });
    this.coarse = Math.max(1, Math.round((max - min) / 32));
    const element = document.createElement('div');
    element.className = 'knob';
    element.tabIndex = 0;
    element.setAttribute('role', 'slider');
    element.setAttribute('aria-label', label);
    element.setAttribute('aria-valuemin', String(min));
    element.setAttribute('aria-valuemax', String(max));
    element.innerHTML = '<svg viewBox="0 0 40 40" aria-hidden="true"><circle class="knob-body" cx="20" cy="20" r="14"/>' +
      '<path class="knob-track"/><path class="knob-arc"/><line class="knob-pointer" x1="20" y1="20" x2="20" y2="8"/></svg>' +
      '<span class="knob-label"></span><output class="knob-value"></output>';
    element.querySelector('.knob-label').textContent = label;
    element.querySelector('.knob-track').setAttribute('d', arc(0, 1));
    this.element = element;
    this.value = null;
    this.set(value ?? initial);

    let drag = null;
    element.addEventListener('pointerdown', (event) => {
      if (event.button !== 0) return;
      element.setPointerCapture(event.pointerId);
      drag = { y: event.clientY, value: this.value, id: event.pointerId };
      element.focus();
      event.preventDefault();
    });
    element.addEventListener('pointermove', (event) => {
      if (!drag || event.pointerId !== drag.id) return;
      const span = this.max - this.min;
      const scale = event.shiftKey ? span / (kDragPixels * 4) : span / kDragPixels;
      this.turn(Math.round(drag.value + (drag.y - event.clientY) * scale));
    });
    const end = (event) => {
      if (!drag || event.pointerId !== drag.id) return;
      drag = null;
      this.onrelease?.();
    };
    element.addEventListener('pointerup', end);
    element.addEventListener('pointercancel', end);
    element.addEventListener('wheel', (event) => {
      event.preventDefault();
      const direction = event.deltaY < 0 ? 1 : -1;
      this.turn(this.value + direction * (event.shiftKey ? 1 : this.coarse));
    }, { passive: false });
    element.addEventListener('dblclick', () => this.turn(this.initial));
    element.addEventListener('keydown', (event) => {
      const step = event.shiftKey ? 1 : this.coarse;
      const moves = {
        ArrowUp: this.value + step, ArrowRight: this.value + step,
        ArrowDown: this.value - step, ArrowLeft: this.value - step,
        PageUp: this.value + this.coarse * 4, PageDown: this.value - this.coarse * 4,
        Home: this.min, End: this.max,
      };
      if (!(event.key in moves) || event.ctrlKey || event.altKey || event.metaKey) return;
      event.preventDefault();
      this.turn(moves[event.key]);
    });
    element.addEventListener('keyup', (event) => { if (!event.repeat) this.onrelease?.(); });
  }

  // A change by hand: shown and passed on.
  turn(value) {
    const clamped = Math.max(this.min, Math.min(this.max, value));
    if (clamped === this.value) return;
    this.set(clamped);
    this.onchange?.(clamped);
  }

  // A change from the song: shown only.
  set(value) {
    const clamped = Math.max(this.min, Math.min(this.max, value));
    this.value = clamped;
    const share = this.max > this.min ? (clamped - this.min) / (this.max - this.min) : 0;
    const shown = this.text(clamped);
    this.element.setAttribute('aria-valuenow', String(clamped));
    this.element.setAttribute('aria-valuetext', shown);
    this.element.querySelector('.knob-value').textContent = shown;
    this.element.querySelector('.knob-arc').setAttribute('d', arc(0, share));
    this.element.querySelector('.knob-pointer').setAttribute('transform', `rotate(${-kSweep / 2 + share * kSweep} 20 20)`);
  }
}

// The SVG path of the ring from share a to share b of the sweep.
function arc(a, b) {
  const point = (share) => {
    const angle = ((-kSweep / 2 + share * kSweep - 90) * Math.PI) / 180;
    return `${(20 + 17 * Math.cos(angle)).toFixed(2)} ${(20 + 17 * Math.sin(angle)).toFixed(2)}`;
  };
  const large = (b - a) * kSweep > 180 ? 1 : 0;
  return b <= a ? `M ${point(a)}` : `M ${point(a)} A 17 17 0 ${large} 1 ${point(b)}`;
}

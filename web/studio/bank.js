// The pattern bank: the song's patterns as numbered slots. A click edits a
// slot; while the song plays it also queues the slot to start when the
// playing pattern ends. The slot playing and the slot queued are lit.

import { escape } from './grid.js';

export class PatternBank {
  // view: { pattern(), setPattern(i), playing(), queue(i) }
  constructor(element, model, view) {
    this.element = element;
    this.model = model;
    this.view = view;
    this.playingPattern = -1;
    this.queued = -1;
    element.addEventListener('click', (event) => {
      const slot = event.target.closest('[data-slot]');
      if (!slot) return;
      const index = Number(slot.dataset.slot);
      if (view.playing() && index !== this.playingPattern) {
        view.queue(index);
        this.queued = index;
      }
      view.setPattern(index);
    });
  }

  render() {
    const current = this.view.pattern();
    this.element.innerHTML = this.model.song.patterns.map((pattern, i) => {
      const classes = ['slot', i === this.playingPattern ? 'playing' : '', i === this.queued ? 'queued' : ''].filter(Boolean).join(' ');
      return `<button type="button" class="${classes}" data-slot="${i}" aria-pressed="${i === current}" ` +
        `title="${escape(pattern.name)}" aria-label="Slot ${i + 1}: ${escape(pattern.name)}">${i + 1}</button>`;
    }).join('');
  }

  // From the position reports: the pattern heard and the one queued (-1: none).
  showPlaying(pattern, queued) {
    if (pattern === this.playingPattern && queued === this.queued) return;
    this.playingPattern = pattern;
    this.queued = queued;
    for (const slot of this.element.querySelectorAll('[data-slot]')) {
      const i = Number(slot.dataset.slot);
      slot.classList.toggle('playing', i === pattern);
      slot.classList.toggle('queued', i === queued);
    }
  }
}

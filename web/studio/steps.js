// The step view: one track of the current pattern as a row of steps with a
// note, an octave, slide and accent, for those who know step sequencers. It
// reads and writes the same rows the tracker view shows:
//   note     the Note column (no note: a rest);
//   slide    the note glides into the next step's note: Slide note holds that
//            note and Note length two ticks;
//   accent   Volume and Envmod raised to the accent levels.
// Columns are found by their labels in the engine's description; a machine
// without one of them has no such control.

import { escape } from './grid.js';
import { noteByte } from './notes.js';

const kNames = ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B'];
const kSlideTicks = 2;
// Levels on the byte scale where 0x80 is 100%.
const kAccentVolume = 0x80;
const kPlainVolume = 0x50;
const kAccentEnvmod = 0x60;

function findColumn(columns, ...labels) {
  return columns.find((column) => labels.includes(column.label)) ?? null;
}

export class StepView {
  constructor(element, model, description) {
    this.element = element;
    this.model = model;
    this.pattern = 0;
    this.track = 0;
    const columns = description.columns;
    this.note = findColumn(columns, 'Note');
    this.slide = findColumn(columns, 'Slide note');
    this.length = findColumn(columns, 'Note lenght', 'Note length');
    this.volume = findColumn(columns, 'Volume');
    this.envmod = findColumn(columns, 'Envmod');
    element.addEventListener('change', (event) => this.changed(event.target));
  }

  value(tick, column) {
    return this.model.value(this.pattern, tick, this.track, column.index);
  }

  step(tick) {
    const note = this.value(tick, this.note);
    const empty = note === this.note.empty;
    return {
      note: empty ? -1 : (note & 0x0f) - 1,
      octave: empty ? 3 : note >> 4,
      slide: !!this.slide && this.value(tick, this.slide) !== this.slide.empty,
      accent: !!this.volume && this.value(tick, this.volume) !== this.volume.empty &&
              this.value(tick, this.volume) >= kAccentVolume,
    };
  }

  render() {
    if (!this.note) {
      this.element.textContent = 'This machine has no Note column.';
      return;
    }
    const ticks = this.model.song.patterns[this.pattern].ticks;
    const parts = [];
    for (let tick = 0; tick < ticks; ++tick) {
      const step = this.step(tick);
      const beat = tick % this.model.song.settings.ticksPerBeat === 0 ? ' beat' : '';
      const name = `Step ${tick + 1}`;
      parts.push(`<fieldset class="step${beat}${step.note >= 0 ? ' on' : ''}" data-tick="${tick}"><legend>${tick + 1}</legend>`);
      parts.push(`<select data-part="note" aria-label="${name} note"><option value="-1">rest</option>` +
                 kNames.map((n, i) => `<option value="${i}"${i === step.note ? ' selected' : ''}>${escape(n)}</option>`).join('') + '</select>');
      parts.push(`<select data-part="octave" aria-label="${name} octave">` +
                 Array.from({ length: 10 }, (_, o) => `<option${o === step.octave ? ' selected' : ''}>${o}</option>`).join('') + '</select>');
      if (this.slide && this.length) {
        parts.push(`<label><input type="checkbox" data-part="slide"${step.slide ? ' checked' : ''}> slide</label>`);
      }
      if (this.volume) {
        parts.push(`<label><input type="checkbox" data-part="accent"${step.accent ? ' checked' : ''}> accent</label>`);
      }
      parts.push('</fieldset>');
    }
    this.element.innerHTML = parts.join('');
  }

  // The rows of steps first..last written again from their controls.
  changed(control) {
    const fieldset = control.closest('fieldset');
    if (!fieldset) return;
    const tick = Number(fieldset.dataset.tick);
    const read = (t) => {
      const set = this.element.querySelector(`fieldset[data-tick="${t}"]`);
      if (!set) return null;
      return {
        note: Number(set.querySelector('[data-part="note"]').value),
        octave: Number(set.querySelector('[data-part="octave"]').value),
        slide: set.querySelector('[data-part="slide"]')?.checked ?? false,
        accent: set.querySelector('[data-part="accent"]')?.checked ?? false,
      };
    };
    const cells = [];
    // The step before may slide into this one: its slide note follows.
    for (const t of [tick - 1, tick]) {
      if (t >= 0) cells.push(...this.rowCells(t, read(t), read(t + 1)));
    }
    this.model.setValues('Step', this.pattern, cells);
  }

  rowCells(tick, step, next) {
    const at = (column, value) => (column ? [{ tick, track: this.track, column: column.index, value }] : []);
    const toByte = (s) => noteByte(s.octave, s.note + 1);
    const playing = step.note >= 0;
    const noteValue = playing ? toByte(step) : this.note.empty;
    if (playing && (noteValue < this.note.min || noteValue > this.note.max)) return [];
    const sliding = playing && step.slide && next && next.note >= 0;
    const cells = [...at(this.note, noteValue)];
    if (this.slide && this.length) {
      cells.push(...at(this.slide, sliding ? toByte(next) : this.slide.empty));
      cells.push(...at(this.length, sliding ? kSlideTicks : this.length.empty));
    }
    if (this.volume) {
      cells.push(...at(this.volume, playing ? (step.accent ? kAccentVolume : kPlainVolume) : this.volume.empty));
    }
    if (this.envmod) {
      cells.push(...at(this.envmod, playing && step.accent ? kAccentEnvmod : this.envmod.empty));
    }
    return cells;
  }
}

// The sound panel: a control for every byte column of one track and every
// attribute of the machine, made from the engine's description. A knob shows
// the value in force at the cursor (or at the playing row); turned, it is
// sent to the live player at once, and with "write" on it is also written
// into the song: into the cursor's row when stopped, into the playing row
// while playing, as an edit that undo takes back.

import { Knob } from './knob.js';
import { escape, hex } from './grid.js';

// A column or attribute with this few values is a choice, not a knob.
const kChoiceValues = 8;

export class SoundPanel {
  // view: { track(), place() -> { pattern, tick } (cursor or playing row),
  //         live() (the live player or null), write() }
  constructor(element, model, engine, view) {
    this.element = element;
    this.model = model;
    this.engine = engine;
    this.view = view;
    const { columns, attributes } = engine.description;
    this.controls = [];
    const parts = [];
    for (const column of columns.filter((c) => c.kind === 'byte')) {
      parts.push(this.control({
        kind: 'column', index: column.index, label: column.label, min: column.min, max: column.max,
        initial: column.initial >= column.min && column.initial <= column.max
          ? column.initial
          // A byte that only acts with a note has an initial value outside its
          // range: the middle of the range is its neutral place.
          : Math.round((column.min + column.max) / 2),
        title: column.description,
        text: (value) => engine.valueText(column.index, value) ?? hex(value),
      }));
    }
    attributes.forEach((attribute, i) => parts.push(this.control({
      kind: 'attribute', index: i, label: attribute.name, min: attribute.min, max: attribute.max,
      initial: attribute.initial, title: attribute.description || attribute.name, text: (value) => String(value),
    })));
    element.replaceChildren(...parts);
    this.show();
  }

  control(about) {
    // touched: a value the hand set live and the song has not set again.
    const entry = { ...about, touched: false };
    const onchange = (value) => {
      entry.touched = true;
      this.turned(entry, value);
    };
    if (about.max - about.min < kChoiceValues) {
      const wrap = document.createElement('label');
      wrap.className = 'choice';
      wrap.title = about.title;
      wrap.innerHTML = `<span class="knob-label">${escape(about.label)}</span><select>` +
        Array.from({ length: about.max - about.min + 1 }, (_, k) =>
          `<option value="${about.min + k}">${escape(about.text(about.min + k))}</option>`).join('') + '</select>';
      const select = wrap.querySelector('select');
      select.dataset.control = `${about.kind}:${about.index}`;
      select.addEventListener('change', () => onchange(Number(select.value)));
      entry.set = (value) => { select.value = String(value); };
      entry.element = wrap;
    } else {
      const knob = new Knob({ ...about, value: about.initial, onchange, onrelease: () => { this.gesture += 1; } });
      knob.element.title = about.title;
      knob.element.dataset.control = `${about.kind}:${about.index}`;
      entry.set = (value) => knob.set(value);
      entry.knob = knob;
      entry.element = knob.element;
    }
    this.controls.push(entry);
    return entry.element;
  }

  // The value a column has at a place: the last one set at or before the tick
  // in the pattern, else the control's initial value.
  valueAt(entry, { pattern, tick }) {
    if (entry.kind === 'attribute') return this.model.song.settings.attributes[entry.index];
    const column = this.engine.description.columns[entry.index];
    const track = this.view.track();
    for (let t = tick; t >= 0; --t) {
      const value = this.model.value(pattern, t, track, column.index);
      if (value !== column.empty) return value;
    }
    return entry.initial;
  }

  // Shows the values in force. While playing, a value the hand set live is
  // heard until the song sets that column again, and shown till then; an
  // edit or a move of the cursor shows the song's values again.
  show({ playing = false } = {}) {
    const place = this.view.place();
    const track = this.view.track();
    for (const entry of this.controls) {
      if (entry.touched && playing) {
        const column = entry.kind === 'column' ? this.engine.description.columns[entry.index] : null;
        if (!column || this.model.value(place.pattern, place.tick, track, column.index) === column.empty) continue;
      }
      entry.touched = false;
      entry.set(this.valueAt(entry, place));
    }
  }

  turned(entry, value) {
    const live = this.view.live();
    const track = this.view.track();
    // Stamped with the audio clock's now: the player takes it there, or from
    // the first frame it has not output yet when the message comes later.
    const time = live?.node?.context?.currentTime;
    if (entry.kind === 'column') live?.setParameter?.(track, entry.index, value, time);
    else live?.setAttribute?.(entry.index, value, time);
    if (!this.view.write()) return;
    const { pattern, tick } = this.view.place();
    const label = entry.label;
    // One turn of the hand is one undo step, however many values it passes.
    const merge = `${this.gesture}:${entry.kind}:${entry.index}:${pattern}:${tick}:${track}`;
    if (entry.kind === 'column') {
      this.model.setValues(label, pattern, [{ tick, track, column: entry.index, value }], { merge });
    } else {
      this.model.edit(label, (song) => {
        if (song.settings.attributes[entry.index] === value) return false;
        song.settings.attributes[entry.index] = value;
        return 'song';
      }, { merge });
    }
  }
}
SoundPanel.prototype.gesture = 0;

// The controls a preset names, by the plug-in's symbols: a column's or
// attribute's name in lower case with underscores for spaces.
export const symbolOf = (name) => name.toLowerCase().replace(/\s+/g, '_');

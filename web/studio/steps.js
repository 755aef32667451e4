// The step sequencer: one track of the current pattern as a row of steps, in
// groups of four, each with its note, octave, accent, slide and tie lit like
// a hardware sequencer's panel. A step is its own row of the track and
// nothing else: editing it writes only the Note, Volume, Note length and
// Slide note bytes of that row.
//   note    the Note column; a rest leaves the row's four bytes empty
//   accent  Volume above the track's own level (the Volume most of its notes
//           carry): read as an accent from 1.2 times the level, written at
//           1.5 times it
//   slide   Slide note (the next step's note when it is switched on, else
//           the step's own) with Note length 2: the pitch glides over two ticks
//   tie     Note length 2 without a slide: the note holds through the next step
// A step covered by the note before it (tie or slide) shows as held.

import { escape } from './grid.js';
import { noteForCode, noteName, transposeNote } from './notes.js';

const kHoldTicks = 2;
const kAccentRead = 1.2;
const kAccentWrite = 1.5;
const kNoVolume = 128;  // a note without a Volume byte plays at 1.0

function findColumn(columns, ...labels) {
  return columns.find((column) => labels.includes(column.label)) ?? null;
}

export class StepView {
  // options: { octave() (for the note keys), play() (space: play or stop),
  //            select(tick) (the step the hand is on), hear(track, note)
  //            (a new note sounded briefly) }
  constructor(element, model, description, options = {}) {
    this.element = element;
    this.model = model;
    this.options = options;
    this.pattern = 0;
    this.track = 0;
    this.current = 0;
    this.lit = -1;
    const columns = description.columns;
    this.note = findColumn(columns, 'Note');
    this.slide = findColumn(columns, 'Slide note');
    this.length = findColumn(columns, 'Note lenght', 'Note length');
    this.volume = findColumn(columns, 'Volume');
    element.addEventListener('click', (event) => {
      const button = event.target.closest('button[data-act]');
      const step = event.target.closest('[data-tick]');
      if (!button || !step) return;
      this.focusStep(Number(step.dataset.tick));
      this.act(Number(step.dataset.tick), button.dataset.act);
    });
    element.addEventListener('keydown', (event) => this.keydown(event));
  }

  get ticks() {
    return this.model.song.patterns[this.pattern].ticks;
  }

  value(tick, column) {
    return column ? this.model.value(this.pattern, tick, this.track, column.index) : null;
  }

  // The track's own level: the Volume most of its notes carry over the whole
  // song (the lower one on a tie), null when they carry none.
  level() {
    if (!this.volume) return null;
    const counts = new Map();
    const { song } = this.model;
    song.patterns.forEach((pattern, p) => {
      for (let tick = 0; tick < pattern.ticks; ++tick) {
        if (this.model.value(p, tick, this.track, this.note.index) === this.note.empty) continue;
        const volume = this.model.value(p, tick, this.track, this.volume.index);
        counts.set(volume, (counts.get(volume) ?? 0) + 1);
      }
    });
    let best = null;
    for (const [volume, count] of counts) {
      const level = volume === this.volume.empty ? kNoVolume : volume;
      const bestLevel = best === null ? 0 : best.volume === this.volume.empty ? kNoVolume : best.volume;
      if (best === null || count > best.count || (count === best.count && level < bestLevel)) best = { volume, count };
    }
    return best === null || best.volume === this.volume.empty ? null : best.volume;
  }

  step(tick, level = this.level()) {
    const note = this.value(tick, this.note);
    const on = note !== this.note.empty;
    const volume = this.value(tick, this.volume);
    const loud = volume === null || volume === this.volume?.empty ? kNoVolume : volume;
    const slideTo = this.slide ? this.value(tick, this.slide) : null;
    const length = this.length ? this.value(tick, this.length) : null;
    const slide = on && slideTo !== null && slideTo !== this.slide.empty;
    return {
      on, note,
      accent: on && !!this.volume && loud >= (level ?? kNoVolume) * kAccentRead,
      slide, slideTo,
      tie: on && !slide && length !== null && length !== this.length.empty && length >= kHoldTicks,
      length: length !== null && length !== this.length.empty ? length : 1,
    };
  }

  render() {
    if (!this.note) {
      this.element.textContent = 'This machine has no Note column.';
      return;
    }
    const hadFocus = this.element.contains(document.activeElement);
    const level = this.level();
    const ticks = this.ticks;
    this.current = Math.max(0, Math.min(this.current, ticks - 1));
    const ticksPerBeat = this.model.song.settings.ticksPerBeat;
    const parts = [];
    let heldUntil = -1;
    for (let tick = 0; tick < ticks; ++tick) {
      const s = this.step(tick, level);
      const held = !s.on && tick < heldUntil;
      if (s.on) heldUntil = tick + s.length;
      const classes = ['step', tick % ticksPerBeat === 0 ? 'beat' : '', s.on ? 'on' : '', held ? 'held' : '',
        s.accent ? 'accent' : '', s.slide ? 'slide' : '', s.tie ? 'tie' : '', tick === this.lit ? 'playing' : '']
        .filter(Boolean).join(' ');
      const name = `Step ${tick + 1}`;
      const said = s.on
        ? [s.accent && 'accent', s.slide && `slide to ${noteName(s.slideTo)}`, s.tie && 'tie'].filter(Boolean).join(', ')
        : held ? 'held' : 'rest';
      // Names hold the text shown, so a voice command by the label works.
      const flag = (act, text, on, label) =>
        `<button type="button" tabindex="-1" data-act="${act}" class="flag" aria-pressed="${on}" aria-label="${name} ${text}: ${label}">${text}</button>`;
      const small = (act, text, label) =>
        `<button type="button" tabindex="-1" data-act="${act}" aria-label="${name} ${text}: ${label}">${text}</button>`;
      const noteText = s.on ? noteName(s.note) : held ? '—' : '·';
      parts.push(`<div class="${classes}" data-tick="${tick}">` +
        `<button type="button" class="gate" data-act="gate" tabindex="${tick === this.current ? 0 : -1}" ` +
        `aria-pressed="${s.on}" aria-label="${escape([`Step ${tick + 1}`, s.on ? noteText : '', said].filter(Boolean).join(' '))}">` +
        `<span class="step-number">${tick + 1}</span> <span class="led" aria-hidden="true"></span> ` +
        `<span class="step-note">${escape(noteText)}</span></button>` +
        `<span class="pair">${small('up', '▲', 'note up')}${small('down', '▼', 'note down')}</span>` +
        `<span class="pair">${small('octave-up', 'O▲', 'octave up')}${small('octave-down', 'O▼', 'octave down')}</span>` +
        (this.volume ? flag('accent', 'AC', s.accent, 'accent') : '') +
        (this.slide && this.length ? flag('slide', 'SL', s.slide, 'slide') + flag('tie', 'TI', s.tie, 'tie') : '') +
        '</div>');
    }
    this.element.innerHTML = parts.join('');
    this.element.dataset.pattern = String(this.pattern);
    this.element.dataset.track = String(this.track);
    if (hadFocus) this.focusStep(this.current);
  }

  focusStep(tick) {
    this.current = Math.max(0, Math.min(tick, this.ticks - 1));
    for (const gate of this.element.querySelectorAll('.gate')) gate.tabIndex = -1;
    const gate = this.element.querySelector(`[data-tick="${this.current}"] .gate`);
    if (gate) {
      gate.tabIndex = 0;
      gate.focus();
    }
    this.options.select?.(this.current);
  }

  // The running light: the step the audio is at, -1 for none.
  showPlaying(tick) {
    if (tick === this.lit) return;
    this.element.querySelector('.step.playing')?.classList.remove('playing');
    this.lit = tick;
    this.element.dataset.lit = String(tick);
    if (tick >= 0) this.element.querySelector(`[data-tick="${tick}"]`)?.classList.add('playing');
  }

  keydown(event) {
    if (!event.target.closest('[data-tick]') || event.ctrlKey || event.altKey || event.metaKey) return;
    const tick = this.current;
    const s = this.step(tick);
    let handled = true;
    if (event.key === 'ArrowLeft') this.focusStep(tick - 1);
    else if (event.key === 'ArrowRight') this.focusStep(tick + 1);
    else if (event.key === 'Home') this.focusStep(0);
    else if (event.key === 'End') this.focusStep(this.ticks - 1);
    else if (event.key === 'ArrowUp' || event.key === 'ArrowDown') {
      this.act(tick, (event.key === 'ArrowUp' ? 'up' : 'down') + (event.shiftKey ? '-octave' : ''));
    } else if (event.code === 'Space') this.options.play?.();
    else if (event.key === 'Enter') this.act(tick, 'gate');
    else if (event.key === 'Delete' || event.key === 'Backspace' || event.key === '.') {
      if (s.on) this.act(tick, 'gate');
      this.focusStep(tick + 1);
    } else if (event.code === 'KeyA') this.act(tick, 'accent');
    else if (event.shiftKey && event.code === 'KeyS') this.act(tick, 'slide');
    else if (event.shiftKey && event.code === 'KeyT') this.act(tick, 'tie');
    else if (!event.shiftKey && !event.repeat) {
      const note = noteForCode(event.code, this.options.octave?.() ?? 3, this.note.min, this.note.max);
      if (note === null) handled = false;
      else {
        this.setNote(tick, note);
        this.focusStep(tick + 1);
      }
    } else handled = false;
    if (handled) event.preventDefault();
  }

  act(tick, action) {
    const s = this.step(tick);
    const level = this.level();
    const plain = level ?? this.volume?.empty;
    const accentByte = this.volume
      ? Math.min(this.volume.max, Math.round((level ?? kNoVolume) * kAccentWrite)) : null;
    const moves = { up: 1, down: -1, 'up-octave': 12, 'down-octave': -12, 'octave-up': 12, 'octave-down': -12 };
    if (action in moves) {
      if (!s.on) return;
      const moved = transposeNote(s.note, moves[action], this.note.min, this.note.max);
      if (moved !== null) {
        this.write(tick, [[this.note, moved]], 'Step note');
        this.options.hear?.(this.track, moved);
      }
      return;
    }
    if (action === 'gate') {
      if (s.on) {
        this.write(tick, [[this.note, this.note.empty], [this.volume, this.volume?.empty],
          [this.length, this.length?.empty], [this.slide, this.slide?.empty]], 'Step rest');
      } else {
        this.setNote(tick, this.lastNote(tick));
      }
      return;
    }
    if (!s.on) return;
    if (action === 'accent') this.write(tick, [[this.volume, s.accent ? plain : accentByte]], 'Step accent');
    if (action === 'slide') {
      const next = this.step((tick + 1) % this.ticks);
      this.write(tick, s.slide
        ? [[this.slide, this.slide.empty], [this.length, this.length.empty]]
        : [[this.slide, next.on ? next.note : s.note], [this.length, kHoldTicks]], 'Step slide');
    }
    if (action === 'tie') {
      this.write(tick, s.tie
        ? [[this.length, this.length.empty]]
        : [[this.length, kHoldTicks], [this.slide, this.slide.empty]], 'Step tie');
    }
  }

  // A note on a step: a rest becomes a plain note at the track's level; a
  // note keeps its accent, slide and tie.
  setNote(tick, note) {
    const s = this.step(tick);
    const cells = [[this.note, note]];
    if (!s.on) cells.push([this.volume, this.level() ?? this.volume?.empty]);
    this.write(tick, cells, 'Step note');
    this.options.hear?.(this.track, note);
  }

  // The nearest note before the step (a new note starts where the line is).
  lastNote(tick) {
    for (let t = tick - 1; t >= 0; --t) {
      const s = this.step(t);
      if (s.on) return s.note;
    }
    for (let t = this.ticks - 1; t > tick; --t) {
      const s = this.step(t);
      if (s.on) return s.note;
    }
    return Math.max(this.note.min, Math.min(this.note.max, (this.options.octave?.() ?? 3) * 16 + 1));
  }

  // Inside an edit of song: the track's notes moved to a new level (dB, as
  // the plug-in's level control), each note keeping its height above it.
  setLevel(song, decibels) {
    if (!this.volume) return;
    const from = this.level() ?? kNoVolume;
    const to = Math.min(this.volume.max, Math.max(this.volume.min, Math.round(kNoVolume * 10 ** (decibels / 20))));
    song.patterns.forEach((pattern, p) => {
      for (let tick = 0; tick < pattern.ticks; ++tick) {
        const at = this.model.rowOffset(tick, this.track);
        if (pattern.rows[at + this.note.index] === this.note.empty) continue;
        const old = pattern.rows[at + this.volume.index];
        const volume = old === this.volume.empty ? kNoVolume : old;
        pattern.rows[at + this.volume.index] =
          Math.min(this.volume.max, Math.max(this.volume.min, Math.round((volume * to) / from)));
      }
    });
  }

  // Every nth step from the first given a note (the step's own, else the
  // line's last), the others left as they are.
  fill(every) {
    const cells = [];
    const level = this.level() ?? this.volume?.empty;
    for (let tick = 0; tick < this.ticks; tick += every) {
      if (this.step(tick).on) continue;
      cells.push([tick, [[this.note, this.lastNote(tick)], [this.volume, level]]]);
    }
    this.model.setValues(`Fill every ${every}`, this.pattern, cells.flatMap(([tick, pairs]) => pairs
      .filter(([column]) => column).map(([column, value]) => ({ tick, track: this.track, column: column.index, value }))));
  }

  // The columns a step owns (the rest of a row is the track's sound).
  get stepColumns() {
    return [this.note, this.volume, this.length, this.slide].filter(Boolean);
  }

  write(tick, pairs, label) {
    const cells = pairs.filter(([column]) => column)
      .map(([column, value]) => ({ tick, track: this.track, column: column.index, value }));
    this.model.setValues(label, this.pattern, cells);
  }
}

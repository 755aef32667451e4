// The tracker view: one pattern as rows of ticks by tracks by the machine's
// columns, all taken from the engine's description. The grid is one focusable
// element; the cell under the cursor is its active descendant, so a screen
// reader announces the column and value as the cursor moves.

import { noteName } from './notes.js';

export class TrackerGrid {
  constructor(element, model, engine, help) {
    this.element = element;
    this.model = model;
    this.engine = engine;
    this.help = help;
    this.columns = engine.description.columns;
    this.widths = this.columns.map(columnWidth);
    this.pattern = 0;
    this.cursor = { tick: 0, flat: 0, digit: 0 };
    this.anchor = null;  // the other corner of the block selection, or null
    this.playingTick = -1;
  }

  get cellsPerRow() {
    return this.model.tracks * this.columns.length;
  }

  get ticks() {
    return this.model.song.patterns[this.pattern].ticks;
  }

  // The track and the column (position in the description) of a flat index.
  place(flat) {
    return { track: Math.floor(flat / this.columns.length), position: flat % this.columns.length };
  }

  text(position, value) {
    const column = this.columns[position];
    const width = this.widths[position];
    if (value === column.empty) return '.'.repeat(width);
    // Values as the pattern file writes them; the machine's own text for the
    // value is in the help line under the grid.
    return (column.kind === 'byte' ? hex(value) : noteName(value)).padStart(width);
  }

  setPattern(index) {
    this.pattern = Math.max(0, Math.min(index, this.model.song.patterns.length - 1));
    this.clampCursor();
    this.render();
  }

  clampCursor() {
    this.pattern = Math.max(0, Math.min(this.pattern, this.model.song.patterns.length - 1));
    this.cursor.tick = Math.max(0, Math.min(this.cursor.tick, this.ticks - 1));
    this.cursor.flat = Math.max(0, Math.min(this.cursor.flat, this.cellsPerRow - 1));
    if (this.anchor) {
      this.anchor.tick = Math.min(this.anchor.tick, this.ticks - 1);
      this.anchor.flat = Math.min(this.anchor.flat, this.cellsPerRow - 1);
    }
  }

  selection() {
    const a = this.anchor ?? this.cursor;
    const b = this.cursor;
    return {
      firstTick: Math.min(a.tick, b.tick), lastTick: Math.max(a.tick, b.tick),
      firstFlat: Math.min(a.flat, b.flat), lastFlat: Math.max(a.flat, b.flat),
    };
  }

  render() {
    this.clampCursor();
    const song = this.model.song;
    const ticksPerBeat = song.settings.ticksPerBeat;
    const tracks = this.model.tracks;
    const parts = ['<div role="row" class="row head"><span role="columnheader" class="tick">Tick</span>'];
    for (let track = 0; track < tracks; ++track) {
      this.columns.forEach((column, position) => {
        const first = position === 0 ? ` first" aria-label="Track ${track + 1} ${escape(column.label)}` : `" aria-label="${escape(column.label)}`;
        parts.push(`<span role="columnheader" class="cell${first}" title="${escape(column.label)}">` +
                   `${escape(column.abbreviation.padEnd(this.widths[position]).slice(0, Math.max(this.widths[position], column.abbreviation.length)))}</span>`);
      });
    }
    parts.push('</div>');
    for (let tick = 0; tick < this.ticks; ++tick) {
      const beat = tick % ticksPerBeat === 0 ? ' beat' : '';
      parts.push(`<div role="row" class="row${beat}" data-tick="${tick}" aria-rowindex="${tick + 2}">` +
                 `<span role="rowheader" class="tick">${hex(tick)}</span>`);
      for (let track = 0; track < tracks; ++track) {
        this.columns.forEach((column, position) => {
          const value = this.model.value(this.pattern, tick, track, column.index);
          const flat = track * this.columns.length + position;
          parts.push(`<span role="gridcell" id="cell-${tick}-${flat}" data-flat="${flat}" class="cell${position === 0 ? ' first' : ''}` +
                     `${value === column.empty ? ' empty' : ''}">${escape(this.text(position, value))}</span>`);
        });
      }
      parts.push('</div>');
    }
    this.element.innerHTML = parts.join('');
    this.element.setAttribute('aria-rowcount', String(this.ticks + 1));
    this.element.dataset.pattern = String(this.pattern);
    this.showCursor();
    this.showPlaying(this.playingTick);
  }

  showCursor() {
    for (const cell of this.element.querySelectorAll('.cursor, .selected')) {
      cell.classList.remove('cursor', 'selected');
      if (cell.dataset.digitText !== undefined) {
        cell.textContent = cell.dataset.digitText;
        delete cell.dataset.digitText;
      }
    }
    if (this.anchor) {
      const s = this.selection();
      for (let tick = s.firstTick; tick <= s.lastTick; ++tick) {
        for (let flat = s.firstFlat; flat <= s.lastFlat; ++flat) {
          this.element.querySelector(`#cell-${tick}-${flat}`)?.classList.add('selected');
        }
      }
    }
    const id = `cell-${this.cursor.tick}-${this.cursor.flat}`;
    const cell = this.element.querySelector(`#${id}`);
    if (!cell) return;
    cell.classList.add('cursor');
    const { track, position } = this.place(this.cursor.flat);
    const column = this.columns[position];
    if (column.kind === 'byte') {
      const text = cell.textContent;
      cell.dataset.digitText = text;
      const at = text.length - 2 + this.cursor.digit;
      cell.innerHTML = `${escape(text.slice(0, at))}<b>${escape(text[at] ?? '')}</b>${escape(text.slice(at + 1))}`;
    }
    this.element.setAttribute('aria-activedescendant', id);
    Object.assign(this.element.dataset, {
      tick: String(this.cursor.tick), track: String(track), column: String(column.index),
    });
    keepInView(this.element, cell);
    const value = this.model.value(this.pattern, this.cursor.tick, track, column.index);
    const shown = value === column.empty ? 'empty' : (this.engine.valueText(column.index, value) ?? value);
    this.help.textContent = `Track ${track + 1}, tick ${this.cursor.tick}, ${column.label}: ${shown}. ${column.description}`;
  }

  showPlaying(tick) {
    this.element.querySelector('.row.playing')?.classList.remove('playing');
    this.playingTick = tick;
    if (tick < 0) return;
    const row = this.element.querySelector(`.row[data-tick="${tick}"]`);
    if (!row) return;
    row.classList.add('playing');
    keepInView(this.element, row, false);
  }

  // Moves the cursor; extend keeps (or starts) the block selection.
  moveTo(tick, flat, extend = false) {
    if (extend && !this.anchor) this.anchor = { ...this.cursor };
    if (!extend) this.anchor = null;
    this.cursor.tick = Math.max(0, Math.min(tick, this.ticks - 1));
    if (flat !== this.cursor.flat) this.cursor.digit = 0;
    this.cursor.flat = Math.max(0, Math.min(flat, this.cellsPerRow - 1));
    this.showCursor();
  }

  selectAll() {
    this.anchor = { tick: 0, flat: 0, digit: 0 };
    this.cursor.tick = this.ticks - 1;
    this.cursor.flat = this.cellsPerRow - 1;
    this.showCursor();
  }

  // The cell a click lands on: the cell under it, else (the tick number, the
  // gaps) the row's cell in the cursor's column.
  cellAt(element) {
    const row = element.closest('.row');
    if (!row || row.dataset.tick === undefined) return null;
    const cell = element.closest('[data-flat]');
    return { tick: Number(row.dataset.tick), flat: cell ? Number(cell.dataset.flat) : this.cursor.flat };
  }
}

// Scrolls the grid (never the page) so that element is within it; the
// sticky header row and tick column are allowed for.
function keepInView(grid, element, sideways = true) {
  const box = grid.getBoundingClientRect();
  const at = element.getBoundingClientRect();
  const head = grid.querySelector('.row.head')?.getBoundingClientRect().height ?? 0;
  if (at.top < box.top + head) grid.scrollTop -= box.top + head - at.top;
  else if (at.bottom > box.bottom) grid.scrollTop += at.bottom - box.bottom;
  if (!sideways) return;
  const tick = grid.querySelector('.tick')?.getBoundingClientRect().width ?? 0;
  if (at.left < box.left + tick) grid.scrollLeft -= box.left + tick - at.left;
  else if (at.right > box.right) grid.scrollLeft += at.right - box.right;
}

// The characters a column needs: the longest of its value texts and empty marker.
function columnWidth(column) {
  let width = 2;
  if (column.kind === 'byte') return width;
  for (let value = column.min; value <= column.max; ++value) width = Math.max(width, noteName(value).length);
  return width;
}

export function hex(value) {
  return value.toString(16).toUpperCase().padStart(2, '0');
}

export function escape(text) {
  return String(text).replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);
}

// The tracker grid's keyboard: moving, entering notes and hex values,
// clearing, block keys, undo and redo. Notes are also played live on the
// cursor's track while their key is down.

import { clearBlock, copyBlock, interpolateBlock, pasteBlock, transposeBlock } from './blocks.js';
import { noteForCode, noteKey } from './notes.js';

export class GridKeys {
  // options: { octave(), step(), editing(), live() (the live player, or a promise of it) }
  constructor(grid, options) {
    this.grid = grid;
    this.options = options;
    this.clipboard = null;
    this.held = new Map();  // key code -> [track, key] sounding
    grid.element.addEventListener('keydown', (event) => this.keydown(event));
    grid.element.addEventListener('keyup', (event) => this.keyup(event));
    grid.element.addEventListener('blur', () => this.releaseAll());
    grid.element.addEventListener('pointerdown', (event) => {
      const at = grid.cellAt(event.target);
      if (at) grid.moveTo(at.tick, at.flat, event.shiftKey);
    });
  }

  keydown(event) {
    const grid = this.grid;
    const { tick, flat } = grid.cursor;
    const command = event.ctrlKey || event.metaKey;
    const pageRows = grid.model.song.settings.ticksPerBeat * 4;
    const moves = {
      ArrowUp: () => grid.moveTo(tick - 1, flat, event.shiftKey),
      ArrowDown: () => grid.moveTo(tick + 1, flat, event.shiftKey),
      ArrowLeft: () => this.sideways(-1, event.shiftKey),
      ArrowRight: () => this.sideways(1, event.shiftKey),
      PageUp: () => grid.moveTo(tick - pageRows, flat, event.shiftKey),
      PageDown: () => grid.moveTo(tick + pageRows, flat, event.shiftKey),
      Home: () => grid.moveTo(command ? tick : 0, command ? 0 : flat, event.shiftKey),
      End: () => grid.moveTo(command ? tick : grid.ticks - 1, command ? grid.cellsPerRow - 1 : flat, event.shiftKey),
    };
    if (event.altKey && (event.key === 'ArrowUp' || event.key === 'ArrowDown')) {
      transposeBlock(grid, (event.key === 'ArrowUp' ? 1 : -1) * (event.shiftKey ? 12 : 1));
    } else if (moves[event.key] && !event.altKey) {
      moves[event.key]();
    } else if (command) {
      if (!this.command(event.key.toLowerCase(), event.shiftKey)) return;
    } else if (event.key === 'Escape') {
      grid.anchor = null;
      grid.showCursor();
    } else if (event.key === 'Delete' || event.key === 'Backspace') {
      clearBlock(grid);
      if (!grid.anchor) this.advance();
    } else if (!event.altKey && !this.enter(event)) {
      return;
    }
    event.preventDefault();
  }

  command(key, shift) {
    const grid = this.grid;
    const commands = {
      z: () => (shift ? grid.model.redo() : grid.model.undo()),
      y: () => grid.model.redo(),
      c: () => { this.clipboard = copyBlock(grid); },
      x: () => { this.clipboard = copyBlock(grid); clearBlock(grid, 'Cut'); },
      v: () => pasteBlock(grid, this.clipboard),
      a: () => grid.selectAll(),
      i: () => interpolateBlock(grid),
    };
    if (!commands[key]) return false;
    commands[key]();
    return true;
  }

  // Left and right step through a byte column's two digits, then the cells.
  sideways(direction, extend) {
    const grid = this.grid;
    const { position } = grid.place(grid.cursor.flat);
    const within = direction > 0 ? grid.cursor.digit === 0 : grid.cursor.digit === 1;
    if (!extend && grid.columns[position].kind === 'byte' && within) {
      grid.cursor.digit += direction;
      grid.showCursor();
    } else {
      grid.moveTo(grid.cursor.tick, grid.cursor.flat + direction, extend);
    }
  }

  advance() {
    const grid = this.grid;
    grid.cursor.digit = 0;
    grid.moveTo(grid.cursor.tick + this.options.step(), grid.cursor.flat);
  }

  // A note key on a note column, a hex digit on a byte column, or '.' for empty.
  enter(event) {
    const grid = this.grid;
    const { track, position } = grid.place(grid.cursor.flat);
    const column = grid.columns[position];
    const editing = this.options.editing();
    const set = (value, label) => grid.model.setValues(label, grid.pattern,
      [{ tick: grid.cursor.tick, track, column: column.index, value }]);
    if (event.repeat && (column.kind === 'note' || !editing)) return this.noteCode(event.code);
    if (column.kind === 'note' || !editing) {
      const note = noteForCode(event.code, this.options.octave(), column.kind === 'note' ? column.min : 1,
                               column.kind === 'note' ? column.max : 255);
      if (note === null) {
        if (editing && event.key === '.') { set(column.empty, 'Clear'); this.advance(); return true; }
        return false;
      }
      this.play(event.code, track, note);
      if (editing && column.kind === 'note') { set(note, 'Note'); this.advance(); }
      return true;
    }
    if (event.key === '.') { set(column.empty, 'Clear'); this.advance(); return true; }
    if (!/^[0-9a-fA-F]$/.test(event.key)) return false;
    const digit = parseInt(event.key, 16);
    const old = grid.model.value(grid.pattern, grid.cursor.tick, track, column.index);
    const base = old === column.empty ? 0 : old;
    const typed = grid.cursor.digit === 0 ? (digit << 4) | (base & 0x0f) : (base & 0xf0) | digit;
    set(Math.max(column.min, Math.min(column.max, typed)), column.label);
    if (grid.cursor.digit === 0) {
      grid.cursor.digit = 1;
      grid.showCursor();
    } else {
      this.advance();
    }
    return true;
  }

  noteCode(code) {
    return noteForCode(code, 0, 0, 255) !== null;
  }

  // The live player starts with the first note (a key press lets a page
  // start audio); the note ends when its key comes up.
  play(code, track, note) {
    if (this.held.has(code)) return;
    const key = noteKey(note);
    const sounding = Promise.resolve(this.options.live()).then((live) => {
      live?.noteOn(track, key, 100);
      return live;
    }).catch(() => null);
    this.held.set(code, { track, key, sounding });
  }

  keyup(event) {
    const held = this.held.get(event.code);
    if (!held) return;
    this.held.delete(event.code);
    held.sounding.then((live) => live?.noteOff(held.track, held.key));
  }

  releaseAll() {
    for (const code of [...this.held.keys()]) this.keyup({ code });
  }
}

// Block operations on the tracker grid's selection: copy, cut, paste,
// transpose and interpolate. A block is a rectangle of ticks by cells, cells
// counted across tracks so a block may span several tracks.

import { transposeNote } from './notes.js';

function cellsOf(grid) {
  const s = grid.selection();
  const cells = [];
  for (let tick = s.firstTick; tick <= s.lastTick; ++tick) {
    for (let flat = s.firstFlat; flat <= s.lastFlat; ++flat) {
      const { track, position } = grid.place(flat);
      cells.push({ tick, flat, track, column: grid.columns[position] });
    }
  }
  return cells;
}

export function copyBlock(grid) {
  const s = grid.selection();
  const values = cellsOf(grid).map(({ tick, track, column }) =>
    grid.model.value(grid.pattern, tick, track, column.index));
  return { ticks: s.lastTick - s.firstTick + 1, width: s.lastFlat - s.firstFlat + 1,
           firstPosition: s.firstFlat % grid.columns.length, values };
}

export function clearBlock(grid, label = 'Clear') {
  const cells = cellsOf(grid).map(({ tick, track, column }) =>
    ({ tick, track, column: column.index, value: column.empty }));
  return grid.model.setValues(label, grid.pattern, cells);
}

// Pastes at the cursor. A value lands only in a column of its own kind and
// range (a block copied from Cutoff pasted onto Note leaves the notes alone).
export function pasteBlock(grid, block) {
  if (!block) return false;
  const cells = [];
  for (let row = 0; row < block.ticks; ++row) {
    const tick = grid.cursor.tick + row;
    if (tick >= grid.ticks) break;
    for (let i = 0; i < block.width; ++i) {
      const flat = grid.cursor.flat + i;
      if (flat >= grid.cellsPerRow) break;
      const { track, position } = grid.place(flat);
      const column = grid.columns[position];
      const from = grid.columns[(block.firstPosition + i) % grid.columns.length];
      const value = block.values[row * block.width + i];
      if (from.kind !== column.kind) continue;
      if (value !== column.empty && value !== from.empty && (value < column.min || value > column.max)) continue;
      cells.push({ tick, track, column: column.index, value: value === from.empty ? column.empty : value });
    }
  }
  return grid.model.setValues('Paste', grid.pattern, cells);
}

// The note cells of the cursor's track over the whole pattern.
function trackNoteCells(grid) {
  const { track } = grid.place(grid.cursor.flat);
  const cells = [];
  for (let tick = 0; tick < grid.ticks; ++tick) {
    for (const column of grid.columns) if (column.kind === 'note') cells.push({ tick, track, column });
  }
  return cells;
}

// Moves the notes of the selection (without one, of the cursor's track in the
// pattern) by semitones; a note that would leave its column's range stays
// where it is.
export function transposeBlock(grid, semitones) {
  const cells = [];
  for (const { tick, track, column } of grid.anchor ? cellsOf(grid) : trackNoteCells(grid)) {
    if (column.kind !== 'note') continue;
    const value = grid.model.value(grid.pattern, tick, track, column.index);
    if (value === column.empty) continue;
    const moved = transposeNote(value, semitones, column.min, column.max);
    if (moved !== null) cells.push({ tick, track, column: column.index, value: moved });
  }
  return grid.model.setValues(`Transpose ${semitones > 0 ? '+' : ''}${semitones}`, grid.pattern, cells);
}

// Fills each byte column of the selection with a straight line from its first
// row's value to its last row's, both of which must be set.
export function interpolateBlock(grid) {
  const s = grid.selection();
  if (s.lastTick - s.firstTick < 2) return false;
  const cells = [];
  for (let flat = s.firstFlat; flat <= s.lastFlat; ++flat) {
    const { track, position } = grid.place(flat);
    const column = grid.columns[position];
    if (column.kind !== 'byte') continue;
    const from = grid.model.value(grid.pattern, s.firstTick, track, column.index);
    const to = grid.model.value(grid.pattern, s.lastTick, track, column.index);
    if (from === column.empty || to === column.empty) continue;
    const span = s.lastTick - s.firstTick;
    for (let tick = s.firstTick + 1; tick < s.lastTick; ++tick) {
      const value = Math.round(from + ((to - from) * (tick - s.firstTick)) / span);
      cells.push({ tick, track, column: column.index, value });
    }
  }
  return grid.model.setValues('Interpolate', grid.pattern, cells);
}

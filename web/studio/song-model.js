// The song being edited: the engine's plain Song object, with undo and redo of
// every change. Each edit keeps a copy of the song as it was (a song is a few
// kilobytes), so undo restores it exactly, structure and rows alike.

const kUndoDepth = 500;

export function cloneSong(song) {
  return structuredClone(song);
}

export class SongModel extends EventTarget {
  constructor(description, song) {
    super();
    this.description = description;
    this.song = song;
    this.undoStack = [];
    this.redoStack = [];
  }

  get tracks() {
    return this.song.settings.tracks;
  }

  rowOffset(tick, track) {
    return (tick * this.song.settings.tracks + track) * this.song.rowBytes;
  }

  value(patternIndex, tick, track, column) {
    return this.song.patterns[patternIndex].rows[this.rowOffset(tick, track) + column];
  }

  rowBytes(patternIndex, tick, track) {
    const start = this.rowOffset(tick, track);
    return this.song.patterns[patternIndex].rows.slice(start, start + this.song.rowBytes);
  }

  // Runs change(song) on the song; it returns the rows it changed as
  // [pattern, tick, track] triples (heard at the next row by a playing song), or
  // 'song' when the structure changed, or false when nothing changed. Edits
  // with the same merge key one after another are one undo step (a knob's
  // turn passes through many values).
  edit(label, change, { merge = null } = {}) {
    const before = cloneSong(this.song);
    const changed = change(this.song);
    if (changed === false) return false;
    const top = this.undoStack.at(-1);
    if (merge === null || top?.merge !== merge) {
      this.undoStack.push({ label, song: before, merge });
      if (this.undoStack.length > kUndoDepth) this.undoStack.shift();
    }
    this.redoStack.length = 0;
    this.notify(label, changed);
    return true;
  }

  setValues(label, patternIndex, cells, options = {}) {
    return this.edit(label, (song) => {
      const rows = song.patterns[patternIndex].rows;
      const touched = new Map();
      for (const { tick, track, column, value } of cells) {
        const at = this.rowOffset(tick, track) + column;
        if (rows[at] === value) continue;
        rows[at] = value;
        touched.set(`${tick}:${track}`, [patternIndex, tick, track]);
      }
      return touched.size ? [...touched.values()] : false;
    }, options);
  }

  replace(label, song) {
    return this.edit(label, (current) => {
      for (const key of Object.keys(current)) delete current[key];
      Object.assign(current, cloneSong(song));
      return 'song';
    });
  }

  undo() {
    return this.step(this.undoStack, this.redoStack, 'Undo');
  }

  redo() {
    return this.step(this.redoStack, this.undoStack, 'Redo');
  }

  step(from, to, verb) {
    const entry = from.pop();
    if (!entry) return false;
    to.push({ label: entry.label, song: cloneSong(this.song), merge: null });
    this.song = entry.song;
    this.notify(`${verb} ${entry.label}`, 'song');
    return true;
  }

  notify(label, changed) {
    this.dispatchEvent(new CustomEvent('change', { detail: { label, changed } }));
  }
}

// A song with the same patterns re-laid for another track count: new tracks
// start empty, dropped tracks are cut.
export function withTrackCount(song, description, tracks) {
  const empty = emptyRow(description, song.rowBytes);
  const old = song.settings.tracks;
  for (const pattern of song.patterns) {
    const rows = new Uint8Array(pattern.ticks * tracks * song.rowBytes);
    for (let tick = 0; tick < pattern.ticks; ++tick) {
      for (let track = 0; track < tracks; ++track) {
        const to = (tick * tracks + track) * song.rowBytes;
        if (track < old) {
          const from = (tick * old + track) * song.rowBytes;
          rows.set(pattern.rows.subarray(from, from + song.rowBytes), to);
        } else {
          rows.set(empty, to);
        }
      }
    }
    pattern.rows = rows;
  }
  song.settings.tracks = tracks;
}

// A pattern's rows resized to ticks: new ticks are empty.
export function withPatternTicks(song, description, pattern, ticks) {
  const size = song.settings.tracks * song.rowBytes;
  const rows = new Uint8Array(ticks * size);
  rows.set(pattern.rows.subarray(0, Math.min(pattern.ticks, ticks) * size));
  const empty = emptyRow(description, song.rowBytes);
  for (let at = pattern.ticks * size; at < rows.length; at += song.rowBytes) rows.set(empty, at);
  pattern.rows = rows;
  pattern.ticks = ticks;
  pattern.tempoChanges = (pattern.tempoChanges ?? []).filter((change) => change.tick < ticks);
}

export function emptyRow(description, rowBytes) {
  const row = new Uint8Array(rowBytes);
  for (const column of description.columns) row[column.index] = column.empty;
  return row;
}

export function emptyPattern(song, description, name, ticks) {
  const rows = new Uint8Array(ticks * song.settings.tracks * song.rowBytes);
  const empty = emptyRow(description, song.rowBytes);
  for (let at = 0; at < rows.length; at += song.rowBytes) rows.set(empty, at);
  return { name, ticks, rows, tempoChanges: [] };
}

export function freePatternName(song, stem) {
  const names = new Set(song.patterns.map((pattern) => pattern.name));
  for (let n = 1; ; ++n) {
    const name = `${stem}${n}`;
    if (!names.has(name)) return name;
  }
}

// The engine's empty song with one empty pattern of four beats in its order:
// a song needs a pattern and an order to be written and read back.
export function startingSong(engine) {
  const song = engine.emptySong();
  if (song.patterns.length === 0) {
    song.patterns.push(emptyPattern(song, engine.description, 'pattern1', song.settings.ticksPerBeat * 4));
  }
  if (song.order.length === 0) song.order.push(0);
  return song;
}

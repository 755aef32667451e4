// Randomize in parts from the pattern generator: a new seed each time, shown
// with the command that writes the same rows, and one part of the generated
// line taken into the step track of the pattern being edited:
//   notes    the generated pitches on the steps that play
//   rhythm   which steps play and which rest (new notes take the line's pitch)
//   accents  the steps' Volume, Note length and Slide note bytes
//   sound    every other byte column (the track's sound)
//   mutate   a few steps (up to a quarter of them) taken whole
//   all      the generated line as it is

const kSeedRange = 2 ** 31;

export class Dice {
  // view: { steps (the StepView), tracks(), settings(), say(text), seedElement }
  constructor(engine, model, view) {
    this.engine = engine;
    this.model = model;
    this.view = view;
    this.lastSeed = null;
  }

  options(seed, style, ticks) {
    const { ticksPerBeat, beatsPerMinute } = this.model.song.settings;
    const bars = Math.max(1, Math.ceil(ticks / (ticksPerBeat * 4)));
    return { seed, style, bars, tracks: 1, beatsPerMinute, ticksPerBeat };
  }

  static commandFor(o) {
    return `octobass generate --seed ${o.seed} --style ${o.style} --bars ${o.bars} --tracks ${o.tracks} ` +
      `--tempo ${o.beatsPerMinute} --ticks-per-beat ${o.ticksPerBeat}`;
  }

  // The generated line's rows for ticks 0..ticks-1 (its first track, the
  // patterns of the generated song one after another).
  line(options, ticks) {
    const { song } = this.engine.readPattern(this.engine.generate(options), 'generated.txt');
    const bytes = song.rowBytes;
    const rows = [];
    for (const index of song.order) {
      const pattern = song.patterns[index];
      for (let tick = 0; tick < pattern.ticks && rows.length < ticks; ++tick) {
        const at = tick * song.settings.tracks * bytes;
        rows.push(pattern.rows.slice(at, at + bytes));
      }
    }
    return rows;
  }

  roll(part, style, seed = Math.floor(Math.random() * kSeedRange)) {
    const steps = this.view.steps;
    const ticks = steps.ticks;
    const options = this.options(seed, style, ticks);
    const line = this.line(options, ticks);
    const columns = this.model.description.columns;
    const own = new Set(steps.stepColumns.map((c) => c.index));
    const note = steps.note;
    const cells = [];
    const take = (tick, indices) => {
      for (const index of indices) cells.push({ tick, track: steps.track, column: index, value: line[tick][index] });
    };
    const stepIndices = [...own];
    const soundIndices = columns.filter((c) => c.kind === 'byte' && !own.has(c.index)).map((c) => c.index);
    const playing = (tick) => steps.step(tick).on;
    const generated = (tick) => line[tick] && line[tick][note.index] !== note.empty;
    // A pick of steps from the seed, the same for the same seed.
    let state = seed >>> 0;
    const next = () => { state = (Math.imul(state, 1664525) + 1013904223) >>> 0; return state; };
    const mutated = new Set();
    const limit = Math.max(1, Math.floor(ticks / 4));
    while (part === 'mutate' && mutated.size < Math.min(limit, ticks)) mutated.add(next() % ticks);
    for (let tick = 0; tick < Math.min(ticks, line.length); ++tick) {
      if (part === 'all' || (part === 'mutate' && mutated.has(tick))) take(tick, [...stepIndices, ...soundIndices]);
      else if (part === 'sound') take(tick, soundIndices);
      else if (part === 'notes' && playing(tick)) {
        let from = tick;
        while (!generated(from) && from > 0) --from;
        if (generated(from)) cells.push({ tick, track: steps.track, column: note.index, value: line[from][note.index] });
      } else if (part === 'rhythm' && playing(tick) !== generated(tick)) {
        if (generated(tick)) {
          cells.push({ tick, track: steps.track, column: note.index, value: steps.lastNote(tick) });
          take(tick, stepIndices.filter((i) => i !== note.index));
        } else {
          for (const index of stepIndices) cells.push({ tick, track: steps.track, column: index, value: columns[index].empty });
        }
      } else if (part === 'accents' && playing(tick)) take(tick, stepIndices.filter((i) => i !== note.index));
    }
    const names = { all: 'Random line', notes: 'Random notes', rhythm: 'Random rhythm', accents: 'Random accents and slides',
      sound: 'Random sound', mutate: 'Mutate' };
    this.model.setValues(`${names[part]} (seed ${seed})`, steps.pattern, cells);
    this.lastSeed = seed;
    this.view.seedElement.textContent = `seed ${seed}: ${Dice.commandFor(options)}`;
    return options;
  }
}

// Octobass Studio: the page's wiring. The engine describes the machine, reads
// and writes the command's files, renders and plays; the page edits its Song.

import { createPlayer, encodeWav, loadOctobass } from '../engine/octobass.js';
import { TrackerGrid, escape } from './grid.js';
import { GridKeys } from './keys.js';
import { SongModel, emptyPattern, startingSong } from './song-model.js';
import { SongPanel } from './song-panel.js';
import { StepView } from './steps.js';
import { SoundPanel, symbolOf } from './sound-panel.js';
import { PatternBank } from './bank.js';
import { Dice } from './dice.js';
import { Transport } from './transport.js';
import { lightClip, watchOutput } from './scope.js';
import { WavRenderer, baseName, readSongFile, saveMidi, savePattern } from './files.js';
import {
  autosave, autosaved, cleanAddress, keepPrevious, offerPrevious, shareLink, songFromLink,
} from './share.js';
import { connectMidi } from './midi-in.js';
import { noteKey } from './notes.js';
import { clearBlock, copyBlock, interpolateBlock, pasteBlock, transposeBlock } from './blocks.js';

const $ = (id) => document.getElementById(id);
const kAutosaveDelayMs = 300;

function showError(message) {
  const error = $('error');
  error.textContent = message;
  error.hidden = !message;
}

async function fetchJson(url) {
  try {
    const response = await fetch(url);
    return response.ok ? await response.json() : null;
  } catch {
    return null;
  }
}

// The master level a new page starts with, in dB: low enough that a line
// typed with the default sound, every bundled example, every preset and the
// generator's songs stay below -1 dBFS (the table in docs/web.md).
export const kDefaultGain = -10;
const kHearSeconds = 0.15;

// A preset sets every control of one track: the columns it names at the
// first tick of every pattern, the attributes, and its level (dB) as the
// track's own Volume, accents keeping their height above it.
function applyPreset(model, steps, preset, live) {
  const { description } = model;
  const track = steps.track;
  const set = [];
  model.edit(`Sound ${preset.label}`, (song) => {
    for (const column of description.columns) {
      const value = preset.controls[symbolOf(column.label)];
      if (column.kind !== 'byte' || !Number.isFinite(value)) continue;
      const clamped = Math.max(column.min, Math.min(column.max, Math.round(value)));
      for (const pattern of song.patterns) pattern.rows[model.rowOffset(0, track) + column.index] = clamped;
      set.push(['column', column.index, clamped]);
    }
    description.attributes.forEach((attribute, i) => {
      const value = preset.controls[symbolOf(attribute.name)];
      if (!Number.isFinite(value)) return;
      song.settings.attributes[i] = Math.max(attribute.min, Math.min(attribute.max, Math.round(value)));
      set.push(['attribute', i, song.settings.attributes[i]]);
    });
    if (Number.isFinite(preset.controls.level)) steps.setLevel(song, preset.controls.level);
    return 'song';
  });
  for (const [kind, index, value] of set) {
    if (kind === 'column') live?.setParameter?.(track, index, value);
    else live?.setAttribute?.(index, value);
  }
}

function say(message) {
  $('status').textContent = message;
}

async function initialSong(engine) {
  try {
    const shared = await songFromLink(location.hash);
    if (shared !== null) {
      const result = { ...engine.readPattern(shared, 'shared song'), name: 'shared' };
      // The shared song becomes the autosave, the address loses the link.
      keepPrevious();
      autosave(shared);
      cleanAddress();
      return result;
    }
  } catch (error) {
    showError(`The share link holds no readable song: ${error.message}`);
  }
  const saved = autosaved();
  if (saved !== null) {
    try {
      return { ...engine.readPattern(saved, 'autosaved song'), name: 'song' };
    } catch (error) {
      showError(`The autosaved song could not be read: ${error.message}`);
    }
  }
  return { song: startingSong(engine), warnings: [], name: 'song' };
}

async function main() {
  const engine = await loadOctobass();
  const description = engine.description;
  const first = await initialSong(engine);
  const model = new SongModel(description, first.song);
  let songName = first.name;
  if (first.name === 'shared') {
    offerPrevious($('status'), (text) => open(engine.readPattern(text, 'previous song'), 'previous song'));
  }
  const grid = new TrackerGrid($('grid'), model, engine, $('cell-help'));
  const transport = new Transport(engine, createPlayer);
  const octave = $('octave');
  const steps = new StepView($('steps'), model, description, {
    octave: () => Number(octave.value),
    play: () => toggle(false),
    select: (tick) => { grid.moveTo(tick, grid.cursor.flat); sound.show(); },
    // With the song stopped, a note set on a step sounds for a moment, its
    // end placed on the audio clock.
    hear: (track, note) => {
      if (transport.playing) return;
      transport.start().then((live) => {
        const key = noteKey(note);
        live.noteOn(track, key, 100);
        live.noteOff(track, key, transport.context.currentTime + kHearSeconds);
      }).catch(() => {});
    },
  });
  // Where the sound panel reads and writes: the playing row while playing,
  // else the cursor's row.
  const playingAt = { pattern: -1, tick: -1 };
  const sound = new SoundPanel($('sound-panel'), model, engine, {
    track: () => steps.track,
    place: () => (transport.playing && playingAt.pattern >= 0
      ? { ...playingAt } : { pattern: grid.pattern, tick: grid.cursor.tick }),
    live: () => transport.live(),
    write: () => $('write').checked,
  });
  const keys = new GridKeys(grid, {
    octave: () => Number(octave.value),
    step: () => Number($('step').value),
    editing: () => $('edit-mode').checked,
    live: () => transport.start(),
  });
  const view = {
    pattern: () => grid.pattern,
    setPattern: (index) => { grid.setPattern(index); steps.pattern = grid.pattern; refresh(); },
    mute: (track, on) => transport.live()?.setMute(track, on),
    solo: (track, on) => transport.live()?.setSolo(track, on),
    refuse: (message) => { showError(message); say(message); },
  };
  const panel = new SongPanel(model, description, view);
  const bank = new PatternBank($('bank'), model, {
    pattern: () => grid.pattern,
    setPattern: view.setPattern,
    playing: () => transport.playing,
    queue: (index) => transport.live()?.queuePattern?.(index),
  });
  const dice = new Dice(engine, model, { steps, seedElement: $('seed') });

  function refresh() {
    grid.render();
    steps.pattern = grid.pattern;
    steps.track = Math.min(steps.track, model.tracks - 1);
    steps.render();
    sound.show();
    bank.render();
    panel.render();
    const stepsTrack = $('steps-track');
    stepsTrack.innerHTML = Array.from({ length: model.tracks },
      (_, t) => `<option value="${t}"${t === steps.track ? ' selected' : ''}>Track ${t + 1}</option>`).join('');
    $('undo').disabled = model.undoStack.length === 0;
    $('redo').disabled = model.redoStack.length === 0;
    document.title = `${songName} – Octobass Studio`;
  }

  let saveTimer = 0;
  const saveNow = () => {
    clearTimeout(saveTimer);
    saveTimer = 0;
    if (!autosave(engine.writePattern(model.song))) say('The browser refused to keep the song: save it to a file.');
  };
  model.addEventListener('change', (event) => {
    const { label, changed } = event.detail;
    const rows = Array.isArray(changed)
      ? changed.map(([p, tick, track]) => [p, tick, track, model.rowBytes(p, tick, track)]) : null;
    transport.changed(model.song, rows);
    refresh();
    say(label);
    clearTimeout(saveTimer);
    saveTimer = setTimeout(saveNow, kAutosaveDelayMs);
  });
  addEventListener('pagehide', () => { if (saveTimer) saveNow(); });
  addEventListener('hashchange', async () => {
    try {
      const text = await songFromLink(location.hash);
      if (text === null) return;
      const result = engine.readPattern(text, 'shared song');
      if (saveTimer) saveNow();
      keepPrevious();
      open(result, 'shared');
      autosave(text);
      cleanAddress();
      document.getElementById('previous-notice')?.remove();
      offerPrevious($('status'), (previous) => open(engine.readPattern(previous, 'previous song'), 'previous song'));
    } catch (error) {
      showError(error.message);
    }
  });

  // A song read from a file replaces the current one as an edit of its own, so
  // undo brings the old one back; a file that fails to read changes nothing.
  function open(result, name) {
    model.replace(`Open ${name}`, result.song);
    songName = name;
    grid.setPattern(0);
    refresh();
    showError('');
    say(result.warnings.length ? `Opened ${name}. ${result.warnings.join(' ')}` : `Opened ${name}.`);
  }

  $('new-song').addEventListener('click', () => open({ song: startingSong(engine), warnings: [] }, 'song'));
  $('open-file').addEventListener('change', async (event) => {
    const file = event.target.files[0];
    event.target.value = '';
    if (!file) return;
    try {
      open(readSongFile(engine, new Uint8Array(await file.arrayBuffer()), file.name), baseName(file.name));
    } catch (error) {
      showError(error.message);
      say(`${file.name} was not opened; the song is unchanged.`);
    }
  });
  $('save-text').addEventListener('click', () => savePattern(engine, model.song, songName));
  $('export-midi').addEventListener('click', () => {
    try {
      const warnings = saveMidi(engine, model.song, songName);
      say(warnings.length ? warnings.join(' ') : 'MIDI file saved.');
    } catch (error) {
      showError(error.message);
    }
  });

  const examples = $('examples');
  const list = await fetchJson('examples/index.json');
  if (list) {
    examples.insertAdjacentHTML('beforeend', list.map((e) =>
      `<option value="${escape(e.file)}">${escape(e.title)}</option>`).join(''));
  } else {
    examples.disabled = true;
  }
  examples.addEventListener('change', async () => {
    const file = examples.value;
    examples.value = '';
    if (!file) return;
    try {
      const response = await fetch(`examples/${file}`);
      if (!response.ok) throw new Error(`examples/${file}: ${response.status} ${response.statusText}`);
      open(readSongFile(engine, new Uint8Array(await response.arrayBuffer()), file), baseName(file));
    } catch (error) {
      showError(error.message);
    }
  });

  // Sound presets: the plug-in's control values, matched to the machine's
  // columns and attributes by name, written at the start of the pattern on the
  // cursor's track.
  const presets = $('presets');
  const soundPresets = await fetchJson('presets.json');
  if (soundPresets?.length) {
    presets.hidden = false;
    presets.labels[0].hidden = false;
    presets.insertAdjacentHTML('beforeend', soundPresets.map((p, i) =>
      `<option value="${i}">${escape(p.label)}</option>`).join(''));
    presets.addEventListener('change', () => {
      const preset = soundPresets[Number(presets.value)];
      presets.value = '';
      if (preset) applyPreset(model, steps, preset, transport.live());
    });
  }

  const style = $('style');
  style.innerHTML = engine.generatorChoices.styles.map((s) =>
    `<option value="${escape(s.name)}" title="${escape(s.summary)}">${escape(s.name)}</option>`).join('');
  const random = $('random');
  random.hidden = false;
  random.addEventListener('click', () => {
    try {
      const seed = Math.floor(Math.random() * 2 ** 31);
      const text = engine.generate({ seed, style: style.value, tracks: model.tracks });
      open(engine.readPattern(text, 'random.txt'), 'random');
      $('seed').textContent = `seed ${seed}: octobass generate --seed ${seed} --style ${style.value} --tracks ${model.tracks}`;
    } catch (error) {
      showError(error.message);
    }
  });
  for (const part of ['notes', 'rhythm', 'accents', 'sound', 'mutate']) {
    $(`dice-${part}`).addEventListener('click', () => {
      try {
        dice.roll(part, style.value);
      } catch (error) {
        showError(error.message);
      }
    });
  }
  $('slot-order').addEventListener('click', () => model.edit('Order', (song) => { song.order.push(grid.pattern); return 'song'; }));
  $('slot-copy').addEventListener('click', () => $('pattern-clone').click());
  $('slot-clear').addEventListener('click', () => model.edit('Clear pattern', (song) => {
    const fresh = emptyPattern(song, description, song.patterns[grid.pattern].name, song.patterns[grid.pattern].ticks);
    song.patterns[grid.pattern].rows = fresh.rows;
    return 'song';
  }));
  for (const every of [2, 4, 8]) $(`fill-${every}`).addEventListener('click', () => steps.fill(every));

  $('share').addEventListener('click', async () => {
    const link = await shareLink(engine.writePattern(model.song), location.href);
    history.replaceState(null, '', link);
    try {
      await navigator.clipboard.writeText(link);
      say('Share link copied and shown in the address bar.');
    } catch {
      say('Share link shown in the address bar.');
    }
  });

  // Transport.
  const play = $('play');
  const playFrom = async (song, position) => {
    looping = position.loopPattern;
    try {
      await transport.play(song, position);
    } catch (error) {
      showError(`Audio could not start: ${error.message}`);
    }
  };
  // Loops the pattern being edited, or plays the order from that pattern (or
  // from the start); a pattern missing from the order loops on its own.
  const toggle = (fromCursor) => {
    if (transport.playing && !fromCursor) {
      transport.stop();
      return;
    }
    const loopPattern = $('loop').checked;
    const tick = fromCursor ? grid.cursor.tick : 0;
    const position = model.song.order.indexOf(grid.pattern);
    if (position < 0 && (loopPattern || fromCursor)) {
      playFrom({ ...model.song, order: [grid.pattern] }, { orderPosition: 0, tick, loopPattern: true });
    } else {
      const start = loopPattern || fromCursor ? position : 0;
      playFrom(model.song, { orderPosition: start, tick, loopPattern });
    }
  };
  play.addEventListener('click', () => toggle(false));
  $('play-cursor').addEventListener('click', () => toggle(true));
  // Position reports are shown when the audio clock reaches the frame they
  // describe, so the lights follow what is heard, not what is computed: the
  // row's first frame on the context's clock (rowTime).
  const rowStart = (report, sampleRate) => {
    if (report.rowTime !== undefined) return { at: report.rowTime, since: 0 };
    // An engine without row frames: the frames played since the start give
    // where the row began, at a steady tempo.
    return { at: report.frame / sampleRate, since: report.seconds === undefined ? null : Math.round(report.seconds * sampleRate) };
  };
  let reports = [];
  const showReport = (report) => {
    const { orderPosition, pattern, tick } = report;
    playingAt.pattern = report.patternIndex ?? pattern;
    playingAt.tick = report.row ?? tick;
    panel.showPlaying(orderPosition);
    grid.showPlaying(playingAt.pattern === grid.pattern ? playingAt.tick : -1);
    steps.showPlaying(playingAt.pattern === steps.pattern ? playingAt.tick : -1);
    bank.showPlaying(playingAt.pattern, report.queued ?? -1);
    sound.show({ playing: true });
    Object.assign(document.documentElement.dataset, {
      position: `${orderPosition}:${tick}`, playingPattern: String(playingAt.pattern),
    });
  };
  // Between reports (about 30 a second, late when the page is busy) the
  // light moves on by the clock: at a steady tempo without swing, ticks fall
  // every tickFrames from the frame the play started at; a pattern's end waits for the report that tells which
  // pattern follows.
  let shown = null;
  let looping = false;
  const nextPattern = (report) => {
    if ((report.queued ?? -1) >= 0) return report.queued;
    if (looping) return playingAt.pattern;
    const { order } = transport.song ?? model.song;
    return order[(report.orderPosition + 1) % order.length];
  };
  const follow = () => {
    if (!transport.playing) return;
    const { currentTime: now, sampleRate } = transport.context;
    let due = null;
    while (reports.length && reports[0].at <= now) due = reports.shift();
    if (due) {
      shown = due;
      showReport(due);
    }
    const { settings } = model.song;
    const pattern = model.song.patterns[playingAt.pattern];
    if (shown && pattern && (settings.swing ?? 50) === 50 && !(pattern.tempoChanges?.length) &&
        shown.since !== null && playingAt.pattern === steps.pattern) {
      const tickFrames = Math.floor((sampleRate * 60) / (settings.beatsPerMinute * settings.ticksPerBeat));
      const since = shown.since % tickFrames;
      const passed = Math.floor((now * sampleRate - shown.at * sampleRate + since) / tickFrames);
      const tick = playingAt.tick + passed;
      if (passed > 0 && tick < pattern.ticks) {
        steps.showPlaying(tick);
        if (grid.playingTick !== tick && playingAt.pattern === grid.pattern) grid.showPlaying(tick);
      }
      else if (passed > 0 && tick - pattern.ticks < model.song.patterns[nextPattern(shown)]?.ticks) {
        steps.showPlaying(nextPattern(shown) === steps.pattern ? tick - pattern.ticks : -1);
      }
    }
    // The audio clock the light was set by, for the tests.
    steps.element.dataset.litTime = String(now);
    requestAnimationFrame(follow);
  };
  transport.addEventListener('state', () => {
    play.textContent = transport.playing ? 'Stop' : 'Play';
    play.setAttribute('aria-pressed', String(transport.playing));
    document.documentElement.dataset.playing = String(transport.playing);
    reports = [];
    shown = null;
    if (transport.playing) {
      requestAnimationFrame(follow);
    } else {
      playingAt.pattern = -1;
      grid.showPlaying(-1);
      panel.showPlaying(-1);
      steps.showPlaying(-1);
      bank.showPlaying(-1, -1);
    }
  });
  const gain = $('gain');
  const gainValue = () => {
    const value = Number(gain.value);
    return Number.isFinite(value) ? Math.max(Number(gain.min), Math.min(Number(gain.max), value)) : kDefaultGain;
  };
  const showGain = () => {
    $('render-note').textContent = `The WAV is rendered at the level heard, ${gainValue()} dB: ` +
      `the same samples as octobass render SONG.txt -o SONG.wav --gain ${gainValue()}.`;
  };
  gain.value = String(kDefaultGain);
  showGain();
  gain.addEventListener('change', () => {
    gain.value = String(gainValue());
    transport.live()?.setGain?.(gainValue());
    showGain();
    say(`Level ${gainValue()} dB`);
  });
  transport.addEventListener('ready', () => {
    watchOutput(transport.analyser, $('scope'), $('spectrum'), $('meter-bar'), $('meter-hold'), $('clip'));
    transport.live().setGain?.(gainValue());
    for (const track of panel.muted) transport.live().setMute(track, true);
    for (const track of panel.soloed) transport.live().setSolo(track, true);
  });
  transport.addEventListener('position', (event) => {
    const report = event.detail;
    if (report.peak >= 1) lightClip($('clip'));
    if (report.stopped) {
      transport.stop();
      return;
    }
    if (!transport.playing) return;
    reports.push({ ...report, ...rowStart(report, transport.context.sampleRate) });
  });
  document.addEventListener('keydown', (event) => {
    if (event.code !== 'Space' || event.ctrlKey || event.altKey || event.metaKey) return;
    const target = event.target;
    if (target !== document.body && target !== grid.element) return;
    event.preventDefault();
    toggle(event.shiftKey);
  });
  grid.element.addEventListener('keydown', (event) => {
    if (event.ctrlKey || event.altKey || event.metaKey) return;
    if (event.code === 'BracketLeft' || event.code === 'BracketRight' ||
        event.code === 'NumpadDivide' || event.code === 'NumpadMultiply') {
      const up = event.code === 'BracketRight' || event.code === 'NumpadMultiply';
      octave.value = Math.max(Number(octave.min), Math.min(Number(octave.max), Number(octave.value) + (up ? 1 : -1)));
      say(`Octave ${octave.value}`);
      event.preventDefault();
    }
  });

  // Block buttons do what their keys do.
  const buttons = {
    undo: () => model.undo(),
    redo: () => model.redo(),
    copy: () => { keys.clipboard = copyBlock(grid); say('Copied.'); },
    cut: () => { keys.clipboard = copyBlock(grid); clearBlock(grid, 'Cut'); },
    paste: () => pasteBlock(grid, keys.clipboard),
    'transpose-down': () => transposeBlock(grid, -1),
    'transpose-up': () => transposeBlock(grid, 1),
    interpolate: () => interpolateBlock(grid),
  };
  for (const [id, action] of Object.entries(buttons)) $(id).addEventListener('click', action);

  $('steps-track').addEventListener('change', (event) => {
    steps.track = Number(event.target.value);
    steps.render();
    sound.show();
  });

  // WAV.
  const renderer = new WavRenderer(engine, encodeWav, {
    progress: $('render-progress'), result: $('render-result'), link: $('wav-link'), cancel: $('render-cancel'),
  });
  $('render-wav').addEventListener('click', async () => {
    try {
      await renderer.render(structuredClone(model.song), songName, $('wav-encoding').value, gainValue());
    } catch (error) {
      showError(error.message);
    }
  });
  $('render-cancel').addEventListener('click', () => renderer.cancel());

  $('midi-in').addEventListener('click', async () => {
    try {
      say(await connectMidi((track) => track < model.tracks ? transport.start() : null));
    } catch (error) {
      showError(`MIDI input: ${error.message}`);
    }
  });

  refresh();
  if (first.warnings.length) say(first.warnings.join(' '));
  // For tests and the curious: the song as the Save button writes it.
  window.octobassStudio = {
    engine, model, grid, steps, sound, transport, dice, patternText: () => engine.writePattern(model.song),
  };
  document.documentElement.dataset.ready = 'true';
}

main().catch((error) => {
  showError(`Octobass could not start: ${error.message}`);
  document.documentElement.dataset.ready = 'failed';
});

// Editing from the keyboard: notes, a slide, byte values, undo and redo give
// the expected pattern text; blocks copy, paste and transpose; settings are
// undoable and a value out of range is refused.

import { before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  columnIndex, expectedText, freshStudio, patternText, press, useStudio,
} from './support/studio.mjs';

// Note bytes: octave in the high four bits, semitone 1 (C) to 12 (B) in the low.
const note = (octave, semitone) => (octave << 4) | semitone;
const C = 1;
const D = 3;
const A = 10;

describe('studio editing', () => {
  const studio = useStudio();
  let page;
  let server;
  let at;  // column label -> index

  before(async () => {
    ({ page, server } = studio);
    at = {};
    for (const label of ['Cutoff', 'Note', 'Volume', 'Note lenght', 'Slide note', 'Envmod']) {
      at[label] = await columnIndex(page, label);
    }
  });

  // Moves the cursor to a tick and a column of track 1 from wherever it is.
  async function goTo(tick, label) {
    await page.focus('#grid');
    await page.evaluate((tick, column) => {
      const { grid } = window.octobassStudio;
      const position = grid.columns.findIndex((c) => c.index === column);
      grid.moveTo(tick, position);
    }, tick, at[label]);
  }

  it('types notes, a slide, byte values, undo and redo into the expected text', async () => {
    await freshStudio(page, server.url);
    await page.focus('#grid');
    await page.$eval('#octave', (input) => { input.value = '3'; });
    // Cutoff 40 on tick 0; the cursor moves on to tick 1 after the second digit.
    await press(page, 'Control+Home', 'Home', '4', '0');
    assert.equal(await page.$eval('#grid', (g) => g.dataset.tick), '1');
    await goTo(0, 'Note');
    await press(page, 'KeyZ', 'KeyQ', 'Delete', 'KeyN');  // C-3, C-4, empty, A-3
    await goTo(1, 'Volume');
    await press(page, '8', '0');
    await goTo(1, 'Note lenght');
    await press(page, '0', '2');
    await goTo(1, 'Slide note');
    await press(page, 'KeyN');                    // slide into A-3
    await press(page, 'KeyX');                    // D-3 on tick 2, then taken back
    await press(page, 'Control+KeyZ', 'Control+KeyZ', 'Control+KeyY');
    const expected = await expectedText(page, [
      [0, 0, at.Cutoff, 0x40], [0, 0, at.Note, note(3, C)],
      [1, 0, at.Note, note(4, C)], [1, 0, at.Volume, 0x80], [1, 0, at['Note lenght'], 2],
      [1, 0, at['Slide note'], note(3, A)],
      [3, 0, at.Note, note(3, A)],
    ]);
    assert.equal(await patternText(page), expected);
    assert.match(expected, /C-4 80 02 A-3/);

    // Undo walks every edit back to the empty song, redo all the way forward.
    const undos = await page.evaluate(() => window.octobassStudio.model.undoStack.length);
    for (let i = 0; i < undos; ++i) await press(page, 'Control+KeyZ');
    assert.equal(await patternText(page), await expectedText(page, []));
    for (let i = 0; i < undos; ++i) await press(page, 'Control+Shift+KeyZ');
    assert.equal(await patternText(page), expected);
  });

  it('clamps hex entry to the column\'s range and ignores keys of the other kind', async () => {
    await freshStudio(page, server.url);
    const wave = await page.evaluate(() => window.octobassStudio.engine.description.columns
      .find((c) => c.kind === 'byte' && c.max < 0x10));
    await goTo(0, 'Cutoff');
    await press(page, 'F', 'F');     // above Cutoff's highest: its highest
    await goTo(0, 'Note');
    await press(page, '4', 'F');     // hex digits on a note column enter nothing
    const cells = [[0, 0, at.Cutoff, await page.evaluate(() =>
      window.octobassStudio.engine.description.columns.find((c) => c.label === 'Cutoff').max)]];
    if (wave) {
      await page.evaluate((position) => window.octobassStudio.grid.moveTo(0, position),
        await page.evaluate((index) => window.octobassStudio.grid.columns.findIndex((c) => c.index === index), wave.index));
      await press(page, '9', '9');
      cells.push([0, 0, wave.index, wave.max]);
    }
    assert.equal(await patternText(page), await expectedText(page, cells));
  });

  it('copies, pastes and transposes a block', async () => {
    await freshStudio(page, server.url);
    await goTo(0, 'Note');
    await press(page, 'KeyZ', 'KeyX');                          // C-3, D-3 on ticks 0 and 1
    await goTo(0, 'Note');
    await press(page, 'Shift+ArrowDown', 'Shift+ArrowRight');   // Note and Volume of ticks 0-1
    await press(page, 'Control+KeyC');
    await goTo(4, 'Note');
    await press(page, 'Control+KeyV');
    await press(page, 'Shift+ArrowDown', 'Alt+ArrowUp', 'Alt+ArrowUp', 'Alt+Shift+ArrowUp');  // +14
    await goTo(8, 'Volume');
    await press(page, 'Control+KeyV');   // notes do not land in a byte column
    assert.equal(await patternText(page), await expectedText(page, [
      [0, 0, at.Note, note(3, C)], [1, 0, at.Note, note(3, D)],
      [4, 0, at.Note, note(4, D)], [5, 0, at.Note, note(4, 5)],
    ]));

    // Cut clears; interpolate draws a line between a block's ends.
    await goTo(4, 'Note');
    await press(page, 'Shift+ArrowDown', 'Control+KeyX');
    await goTo(0, 'Cutoff');
    await press(page, '1', '0');
    await goTo(4, 'Cutoff');
    await press(page, '3', '0');
    await goTo(0, 'Cutoff');
    await press(page, 'Shift+ArrowDown', 'Shift+ArrowDown', 'Shift+ArrowDown', 'Shift+ArrowDown', 'Control+KeyI');
    assert.equal(await patternText(page), await expectedText(page, [
      [0, 0, at.Note, note(3, C)], [1, 0, at.Note, note(3, D)],
      [0, 0, at.Cutoff, 0x10], [1, 0, at.Cutoff, 0x18], [2, 0, at.Cutoff, 0x20], [3, 0, at.Cutoff, 0x28],
      [4, 0, at.Cutoff, 0x30],
    ]));
  });

  it('puts the cursor in the clicked cell\'s column, and transposes the track without a block', async () => {
    await freshStudio(page, server.url);
    await goTo(0, 'Note');
    await press(page, 'KeyZ', 'KeyX', 'ArrowDown', 'KeyC');  // C-3, D-3, -, E-3
    // A click on tick 3's Note cell, then a note key: the note lands there.
    const position = await page.evaluate((column) =>
      window.octobassStudio.grid.columns.findIndex((c) => c.index === column), at.Note);
    await page.click(`#cell-3-${position}`);
    assert.equal(await page.$eval('#grid', (g) => g.dataset.column), String(at.Note));
    await press(page, 'KeyV');  // F-3 on tick 3
    // A click on the tick number keeps the cursor's column.
    await page.click('#grid .row[data-tick="5"] .tick');
    assert.deepEqual(await page.$eval('#grid', (g) => [g.dataset.tick, g.dataset.column]), ['5', String(at.Note)]);
    await page.click('#transpose-up');
    assert.equal(await patternText(page), await expectedText(page, [
      [0, 0, at.Note, note(3, 2)], [1, 0, at.Note, note(3, 4)], [3, 0, at.Note, note(3, 7)],
    ]), 'every note of the track moved up a semitone, not only the cursor\'s cell');
  });

  it('writes an LV2 sound preset at the start of the cursor\'s track', async () => {
    // host/lv2/presets/acid-line.ttl: cutoff 24, resonance 112, envmod 80, decay 24, waveform 1.
    await freshStudio(page, server.url);
    await goTo(5, 'Note');
    const value = await page.$$eval('#presets option', (options) =>
      options.find((o) => o.textContent === 'Acid line')?.value);
    assert.ok(value !== undefined, 'the Acid line preset is offered');
    await page.select('#presets', value);
    const labels = { Cutoff: 24, Resonance: 112, Envmod: 80, Decay: 24, Waveform: 1 };
    const cells = [];
    for (const [label, byte] of Object.entries(labels)) cells.push([0, 0, await columnIndex(page, label), byte]);
    assert.equal(await patternText(page), await expectedText(page, cells));
  });

  it('plays the cursor\'s track live from the note keys, writing nothing with Edit off', async () => {
    await freshStudio(page, server.url);
    const before = await patternText(page);
    await page.click('#edit-mode');
    await goTo(0, 'Note');
    // The output's peak over the analyser's window, read in the page.
    const outputPeak = () => {
      const { analyser } = window.octobassStudio.transport;
      if (!analyser) return 0;
      const samples = new Float32Array(analyser.fftSize);
      analyser.getFloatTimeDomainData(samples);
      return samples.reduce((peak, sample) => Math.max(peak, Math.abs(sample)), 0);
    };
    await page.keyboard.down('KeyQ');
    await page.waitForFunction(`(${outputPeak})() > 0.01`, { timeout: 5000 });
    await page.keyboard.up('KeyQ');
    await page.waitForFunction(`(${outputPeak})() < 1e-4`, { timeout: 5000 });
    assert.equal(await patternText(page), before);
  });

  it('edits tempo, ticks per beat, swing and attributes as song settings, each undoable', async () => {
    await freshStudio(page, server.url);
    const before = await patternText(page);
    const cases = [['#tempo', '140', /^tempo 140$/m], ['#ticks-per-beat', '6', /^ticks-per-beat 6$/m],
      ['#swing', '66', /^swing 66$/m], ['#attributes input[data-attribute="0"]', '500', /^"[^"]+" 500$/m]];
    for (const [selector, value, written] of cases) {
      if (await page.$eval(selector, (e) => e.closest('[hidden]') !== null)) continue;  // no swing in this engine
      await page.$eval(selector, (input, value) => {
        input.value = value;
        input.dispatchEvent(new Event('change', { bubbles: true }));
      }, value);
      assert.match(await patternText(page), written, selector);
    }
    for (const refused of ['0', '2000', '']) {
      await page.$eval('#tempo', (input, value) => {
        input.value = value;  // out of range: refused with a message, the field back at the tempo in force
        input.dispatchEvent(new Event('change', { bubbles: true }));
      }, refused);
      assert.equal(await page.$eval('#tempo', (e) => e.value), '140', `tempo ${refused}`);
      assert.match(await page.$eval('#error', (e) => e.textContent), /Tempo .*refused: a whole number from 1 to 1000/);
      assert.match(await patternText(page), /^tempo 140$/m);
    }
    await page.focus('#grid');
    for (let i = 0; i < cases.length; ++i) await press(page, 'Control+KeyZ');
    assert.equal(await patternText(page), before);
  });
});

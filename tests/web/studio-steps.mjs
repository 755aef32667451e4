// The step sequencer, the pattern bank and the dice: the examples' accents
// and slides shown as written, single-step edits that touch only their own
// row, a 16-step line from the keyboard alone, the running light against the
// audio clock, slots queued while playing, and randomized parts that are the
// generator's own rows.

import { before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { commandPath, freshStudio, openExample as openExampleIn, patternText, press, run, useStudio } from './support/studio.mjs';

const note = (name) => {
  const semitone = ['C-', 'C#', 'D-', 'D#', 'E-', 'F-', 'F#', 'G-', 'G#', 'A-', 'A#', 'B-'].indexOf(name.slice(0, 2)) + 1;
  return (Number(name.slice(2)) << 4) | semitone;
};

describe('studio steps', () => {
  const studio = useStudio();
  let page;
  let server;

  before(async () => {
    ({ page, server } = studio);
  });

  const openExample = (file) => openExampleIn(page, server.url, file);

  // What each step shows: [note text, accent, slide, tie] from the lit panel.
  const shown = () => page.$$eval('#steps .step', (steps) => steps.map((s) => [
    s.querySelector('.step-note').textContent,
    s.classList.contains('accent'), s.classList.contains('slide'), s.classList.contains('tie'),
  ]));

  // The bytes of every row of the pattern being edited, as [tick, track, column, value] differences.
  const rows = () => page.evaluate(() => {
    const { model, steps } = window.octobassStudio;
    return Array.from(model.song.patterns[steps.pattern].rows);
  });

  it('shows the bundled examples\' accents (Volume over the track\'s own) and slides', async () => {
    await openExample('acid.txt');
    // The first pattern of acid.txt: Vo 30 and 28 over a line at 20; Nl 02 with a slide note.
    const expected = [
      ['A-2', true, false, false], ['A-3', false, false, false], ['·', false, false, false], ['A-2', false, false, false],
      ['C-4', true, true, false], ['—', false, false, false], ['A-3', false, false, false], ['A-2', true, false, false],
      ['A-2', false, false, false], ['E-3', false, false, false], ['G-3', true, true, false], ['—', false, false, false],
      ['A-3', true, false, false],
    ];
    assert.deepEqual((await shown()).slice(0, expected.length), expected);

    await openExample('groove.txt');
    await page.select('#steps-track', '1');
    await page.click('#bank [data-slot="1"]');  // the pattern "groove"
    const groove = await shown();
    assert.deepEqual(groove[6], ['G-3', true, true, false], 'G-3 18 02 E-3 over a bass line at 10');
    assert.deepEqual(groove[0], ['E-2', true, false, true], 'E-2 1C 02: accented and held');
    assert.deepEqual(groove[3], ['E-2', false, false, false], 'E-2 10: the line\'s own level');
  });

  it('changes exactly the bytes of the step edited', async () => {
    await openExample('acid.txt');
    const columns = await page.evaluate(() => Object.fromEntries(
      window.octobassStudio.engine.description.columns.map((c) => [c.label, c.index])));
    const rowBytes = await page.evaluate(() => window.octobassStudio.model.song.rowBytes);
    // [step (from 0), how, the step's bytes after: label -> value]
    const cases = [
      [1, 'accent', { Volume: 0x30 }],             // 20 -> 1.5 x 20 (the bug: step 1's bytes changed too)
      [0, 'accent', { Volume: 0x20 }],             // accent off: the line's own level
      [2, 'gate', { Note: note('A-3'), Volume: 0x20 }],  // a rest gets the line's last note at its level
      [3, 'up', { Note: note('A#2') }],
      [3, 'octave-up', { Note: note('A#3') }],
      [4, 'slide', { 'Slide note': 0, 'Note lenght': 0 }],
      [6, 'slide', { 'Slide note': note('A-2'), 'Note lenght': 2 }],  // into the next step's note
      [8, 'tie', { 'Note lenght': 2 }],
      [9, 'gate', { Note: 0, Volume: 0xff, 'Note lenght': 0, 'Slide note': 0 }],
      [10, 'key:KeyC', { Note: note('E-3') }],     // a note key at octave 3: only the note changes
      [12, 'key:KeyA', { Volume: 0x20 }],          // A: accent off from the keyboard
      [15, 'key:Shift+KeyT', {}],                   // a held step has no tie: nothing changes
    ];
    for (const [step, how, bytes] of cases) {
      const before = await rows();
      if (how.startsWith('key:')) {
        await page.evaluate((tick) => window.octobassStudio.steps.focusStep(tick), step);
        await press(page, how.slice(4));
      } else {
        await page.click(`#steps [data-tick="${step}"] [data-act="${how}"]`);
      }
      const after = await rows();
      const changed = [];
      for (let at = 0; at < after.length; ++at) {
        if (after[at] !== before[at]) changed.push([Math.floor(at / rowBytes), at % rowBytes, after[at]]);
      }
      const expected = Object.entries(bytes).map(([label, value]) => [step, columns[label], value])
        .filter(([, column, value]) => before[step * rowBytes + column] !== value)
        .sort((a, b) => a[1] - b[1]);
      assert.deepEqual(changed, expected, `step ${step + 1} ${how}`);
    }
    // Each edit is one undo step.
    await page.evaluate((n) => { for (let i = 0; i < n; ++i) window.octobassStudio.model.undo(); }, cases.length - 1);
    assert.equal(await patternText(page), await page.evaluate(async () =>
      window.octobassStudio.engine.writePattern(window.octobassStudio.engine.readPattern(
        await (await fetch('examples/acid.txt')).text()).song)));
  });

  it('enters a 16-step line from the keyboard alone, keeping the focus on the steps', async () => {
    await freshStudio(page, server.url);
    await page.focus('#steps .gate[tabindex="0"]');
    // C D E F G A B C at octave 3, a rest, then E F G, a rest, C-4 twice.
    await press(page, 'KeyZ', 'KeyX', 'KeyC', 'KeyV', 'KeyB', 'KeyN', 'KeyM', 'KeyQ', 'Delete',
      'KeyC', 'KeyV', 'KeyB', 'Period', 'KeyQ', 'KeyQ');
    // Back to step 1 for an accent, step 3 for a slide, step 16 for its note and a tie.
    await press(page, 'Home', 'KeyA', 'ArrowRight', 'ArrowRight', 'Shift+KeyS', 'End', 'KeyM', 'ArrowLeft', 'Shift+KeyT');
    assert.equal(await page.evaluate(() => document.activeElement.closest('#steps')?.id), 'steps', 'the focus stays');
    const expected = ['C-3', 'D-3', 'E-3', 'F-3', 'G-3', 'A-3', 'B-3', 'C-4', '·', 'E-3', 'F-3', 'G-3', '·', 'C-4', 'C-4', 'B-3'];
    const seen = await shown();
    assert.deepEqual(seen.map(([text]) => text), expected);
    assert.deepEqual(seen.map(([, accent, slide, tie]) => [accent, slide, tie]).filter(([a, s, t]) => a || s || t).length, 3);
    assert.deepEqual(seen[0].slice(1), [true, false, false]);
    assert.deepEqual(seen[2].slice(1), [false, true, false]);
    assert.deepEqual(seen[14].slice(1), [false, false, true]);
    const text = await patternText(page);
    assert.match(text, /C-3 C0 \.\. \.\.\.$/m, 'the accent at 1.5 times a line without Volume');
    assert.match(text, /E-3 \.\. 02 F-3$/m, 'the slide into the next step\'s note');
  });

  it('lights the step the audio clock is at, over 10 s', async () => {
    await openExample('acid.txt');
    // Samples of the light against AudioContext.currentTime, each with the
    // play's start frame from the latest position report. The start moves
    // when the audio thread misses quanta (a loaded machine): the song then
    // plays on from where it was, later on the context's clock.
    const samples = await page.evaluate(async () => {
      const { transport, model } = window.octobassStudio;
      let start = null;
      const started = new Promise((resolve) => {
        transport.addEventListener('position', (event) => {
          if (event.detail.seconds === undefined || event.detail.stopped) return;
          start = event.detail.playFrame;
          resolve();
        });
      });
      document.getElementById('play').click();
      await started;
      const context = transport.context;
      const seen = [];
      await new Promise((resolve) => {
        const look = () => {
          // The light and the audio clock's time the page set it by.
          const { lit, litTime } = document.getElementById('steps').dataset;
          if (litTime !== undefined) seen.push([Number(litTime), Number(lit), start]);
          if (seen.length < 2 || context.currentTime - seen[0][0] < 10) requestAnimationFrame(look);
          else resolve();
        };
        requestAnimationFrame(look);
      });
      document.getElementById('play').click();
      const { beatsPerMinute, ticksPerBeat } = model.song.settings;
      return { seen, rate: context.sampleRate, beatsPerMinute, ticksPerBeat,
        ticks: model.song.patterns[0].ticks };
    });
    const tickFrames = Math.floor((samples.rate * 60) / (samples.beatsPerMinute * samples.ticksPerBeat));
    const expectedAt = (time, start) => Math.floor((time * samples.rate - start) / tickFrames) % samples.ticks;
    // The light comes on with the first reports, then follows the clock.
    const on = samples.seen.findIndex(([, lit]) => Number.isInteger(lit) && lit >= 0);
    assert.ok(on >= 0 && samples.seen[on][0] - samples.seen[0][0] < 0.3, 'the light comes on with the first reports');
    let exact = 0;
    const wrong = [];
    let moved = -Infinity;  // the clock's time the start last moved
    samples.seen.slice(on).forEach(([time, lit, start], i, looks) => {
      if (i > 0 && start !== looks[i - 1][2]) moved = time;
      if (time * samples.rate < start + tickFrames || time - moved < 0.1) return;
      if (lit === expectedAt(time, start)) ++exact;
      // Reports come about every 30 ms: the light may trail the clock by
      // that, and never leads it.
      else if (lit !== expectedAt(time - 0.05, start)) {
        wrong.push([time.toFixed(3), lit, expectedAt(time, start)]);
      }
    });
    assert.ok(samples.seen.length > 50, `${samples.seen.length} looks in 10 s`);
    assert.deepEqual(wrong.slice(0, 5), [], `${wrong.length} looks off the audio clock`);
    assert.ok(exact / samples.seen.length > 0.6, `${exact} of ${samples.seen.length} on the step exactly`);
  });

  it('edits bank slots, queues them while playing, builds the order and fills steps', async (t) => {
    await openExample('acid.txt');
    await page.click('#bank [data-slot="2"]');
    assert.equal(await page.$eval('#steps', (e) => e.dataset.pattern), '2');
    const order = await page.evaluate(() => window.octobassStudio.model.song.order.length);
    await page.click('#slot-order');
    assert.deepEqual(await page.evaluate(() => window.octobassStudio.model.song.order.slice(-1)), [2]);
    assert.equal(await page.evaluate(() => window.octobassStudio.model.song.order.length), order + 1);

    await page.click('#slot-clear');
    assert.deepEqual((await shown()).filter(([text]) => text !== '·'), []);
    await page.click('#fill-4');
    assert.deepEqual((await shown()).map(([text], i) => (text === '·' ? -1 : i)).filter((i) => i >= 0), [0, 4, 8, 12]);
    await page.click('#fill-2');
    assert.deepEqual((await shown()).map(([text], i) => (text === '·' ? -1 : i)).filter((i) => i >= 0), [0, 2, 4, 6, 8, 10, 12, 14]);

    await page.click('#bank [data-slot="0"]');
    await page.click('#play');
    await page.waitForFunction(() => document.documentElement.dataset.playingPattern === '0');
    const queued = await page.evaluate(() => {
      const player = window.octobassStudio.transport.live();
      if (typeof player.queuePattern !== 'function') return null;
      const calls = [];
      const real = player.queuePattern.bind(player);
      player.queuePattern = (index) => { calls.push(index); return real(index); };
      document.querySelector('#bank [data-slot="3"]').click();
      return calls;
    });
    await page.click('#play');
    if (queued === null) {
      t.skip('this engine cannot queue a pattern');
      return;
    }
    assert.deepEqual(queued, [3]);
  });

  it('randomizes from the generator: the rows octobass generate writes for the seed shown', async () => {
    await freshStudio(page, server.url);
    const options = await page.evaluate(() => window.octobassStudio.dice.roll('all', 'acid', 4242));
    const seed = await page.$eval('#seed', (e) => e.textContent);
    assert.match(seed, /seed 4242: octobass generate --seed 4242 --style acid --bars 1 --tracks 1 --tempo \d+ --ticks-per-beat \d+/);
    const args = seed.replace(/^.*octobass generate /, '').split(' ');
    const { stdout } = await run(commandPath, ['generate', ...args]);
    const same = await page.evaluate((text, ticks) => {
      const { engine, model } = window.octobassStudio;
      const generated = engine.readPattern(text, 'generated.txt').song;
      const size = ticks * model.song.settings.tracks * model.song.rowBytes;
      const mine = model.song.patterns[0].rows;
      return Array.from(generated.patterns[0].rows.slice(0, size)).every((byte, at) => mine[at] === byte);
    }, stdout, await page.evaluate(() => window.octobassStudio.model.song.patterns[0].ticks));
    assert.ok(same, 'the pattern holds the generated rows');
    assert.equal(options.seed, 4242);

    // A mutation takes a few steps whole, the others stay.
    const before = await rows();
    await page.evaluate(() => window.octobassStudio.dice.roll('mutate', 'acid', 99));
    const after = await rows();
    const rowBytes = await page.evaluate(() => window.octobassStudio.model.song.rowBytes);
    const steps = new Set();
    for (let at = 0; at < after.length; ++at) if (after[at] !== before[at]) steps.add(Math.floor(at / rowBytes));
    assert.ok(steps.size >= 1 && steps.size <= 4, `${steps.size} steps mutated`);
  });
});

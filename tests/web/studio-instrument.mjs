// The sound panel and the levels: a control for every byte column and
// attribute, made from the machine's description and showing its value
// texts; knobs by key, wheel and double click, heard live, written into the
// song with "write" on and undone; presets that set every control of the
// track, level included; and the level table of docs/web.md measured again.

import { before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { openExample as openExampleIn, freshStudio, patternText, press, repository, useStudio } from './support/studio.mjs';

describe('studio instrument', () => {
  const studio = useStudio();
  let page;
  let server;

  before(async () => {
    ({ page, server } = studio);
  });

  const openExample = (file) => openExampleIn(page, server.url, file);

  // The control of a column or attribute by the description's name.
  const control = (name) => page.evaluate((name) => {
    const { columns, attributes } = window.octobassStudio.engine.description;
    const column = columns.find((c) => c.label === name);
    return column ? `column:${column.index}` : `attribute:${attributes.findIndex((a) => a.name === name)}`;
  }, name);

  it('has a control for every byte column and attribute, with the engine\'s value texts', async () => {
    await openExample('acid.txt');
    const { expected, seen } = await page.evaluate(() => {
      const { engine } = window.octobassStudio;
      const { columns, attributes } = engine.description;
      const expected = [...columns.filter((c) => c.kind === 'byte').map((c) => `column:${c.index}`),
        ...attributes.map((_, i) => `attribute:${i}`)];
      const seen = [...document.querySelectorAll('#sound-panel [data-control]')].map((e) => {
        const [kind, index] = e.dataset.control.split(':');
        const column = kind === 'column' ? columns[Number(index)] : null;
        if (e.getAttribute('role') === 'slider') {
          const value = Number(e.getAttribute('aria-valuenow'));
          const text = column ? engine.valueText(column.index, value) ?? value.toString(16).toUpperCase().padStart(2, '0')
            : String(value);
          return [e.dataset.control, 'slider', e.getAttribute('aria-valuetext') === text, value];
        }
        const texts = [...e.options].map((o) => o.textContent);
        const wanted = [...e.options].map((o) => (column ? engine.valueText(column.index, Number(o.value)) : o.value));
        return [e.dataset.control, 'choice', texts.join() === wanted.join(), Number(e.value)];
      });
      return { expected, seen };
    });
    assert.deepEqual(seen.map(([name]) => name), expected);
    assert.ok(seen.every(([, , textOk]) => textOk), JSON.stringify(seen));
    // Acid's first row: Cu 10 Re 68 En 48 De 18 Wa 01, Max Resonance 960.
    const values = Object.fromEntries(seen.map(([name, , , value]) => [name, value]));
    assert.equal(values[await control('Cutoff')], 0x10);
    assert.equal(values[await control('Resonance')], 0x68);
    assert.equal(values[await control('Waveform')], 1);
    assert.equal(values[await control('Max Resonance')], 960);
    assert.equal(seen.filter(([, kind]) => kind === 'choice').length >= 1, true, 'Waveform is a choice');
  });

  it('turns a knob by keys, wheel and double click; "write" puts it in the cursor\'s row, undo takes it back', async () => {
    await openExample('acid.txt');
    const cutoff = await control('Cutoff');
    const knob = `#sound-panel [data-control="${cutoff}"]`;
    const before = await patternText(page);
    const now = () => page.$eval(knob, (e) => Number(e.getAttribute('aria-valuenow')));
    await page.evaluate(() => window.octobassStudio.grid.moveTo(5, 0));
    assert.equal(await now(), 0x10, 'the value in force at tick 5');
    await page.focus(knob);
    await press(page, 'ArrowUp');
    assert.equal(await now(), 0x14, 'an arrow moves a coarse step');
    await press(page, 'Shift+ArrowUp');
    assert.equal(await now(), 0x15, 'with Shift one unit');
    const box = await page.$eval(knob, (e) => { const r = e.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 3]; });
    await page.mouse.move(...box);
    await page.mouse.wheel({ deltaY: -100 });
    assert.equal(await now(), 0x19, 'the wheel up a coarse step');
    // A drag up (pointer events: mouse, pen and finger alike): the range over 160 px.
    await page.mouse.down();
    await page.mouse.move(box[0], box[1] - 40, { steps: 4 });
    await page.mouse.up();
    assert.equal(await now(), 0x19 + 32, 'a drag of 40 px up turns a quarter of the range');
    assert.equal(await patternText(page), before, 'without "write" the song is unchanged');

    await page.click('#write');
    await page.focus(knob);
    await press(page, 'ArrowDown', 'ArrowDown');
    const written = await page.evaluate((index) => window.octobassStudio.model.value(0, 5, 0, index), Number(cutoff.split(':')[1]));
    assert.equal(written, 0x31, 'the row at the cursor has the knob\'s value');
    await page.click(knob, { count: 2 });
    const initial = await page.evaluate((index) => window.octobassStudio.engine.description.columns[index].initial, Number(cutoff.split(':')[1]));
    assert.equal(await now(), initial, 'a double click goes back to the initial value');
    const undos = await page.evaluate(() => window.octobassStudio.model.undoStack.length);
    await page.evaluate(() => { while (window.octobassStudio.model.undoStack.at(-1)?.label !== 'Open acid') window.octobassStudio.model.undo(); });
    assert.ok(undos >= 2);
    assert.equal(await patternText(page), before, 'undo restores the rows');
    assert.equal(await now(), 0x10, 'and the knob shows the value in force again');

    // While playing, "write" goes to the row the song is at.
    await page.click('#play');
    await page.waitForFunction(() => /^\d+:\d+$/.test(document.documentElement.dataset.position ?? ''));
    const landed = await page.evaluate((selector, index) => {
      const { model } = window.octobassStudio;
      const at = Number(document.documentElement.dataset.playingPattern);
      const tick = Number(document.documentElement.dataset.position.split(':')[1]);
      const element = document.querySelector(selector);
      element.dispatchEvent(new KeyboardEvent('keydown', { key: 'End', bubbles: true }));
      return [tick, model.value(at, tick, 0, index)];
    }, knob, Number(cutoff.split(':')[1]));
    await page.click('#play');
    assert.deepEqual(landed, [landed[0], 0x80], 'the playing row took the value');
    await page.click('#write');
  });

  it('hears a knob turned while playing from its frame on the audio clock, or from the next quantum', async (t) => {
    await openExample('acid.txt');
    await page.click('#play');
    await page.waitForFunction(() => /^\d+:\d+$/.test(document.documentElement.dataset.position ?? ''));
    const can = await page.evaluate(() => typeof window.octobassStudio.transport.live().setParameter === 'function');
    await page.click('#play');
    if (!can) {
      t.skip('this engine has no live parameter');
      return;
    }
    // Plays the song twice from its start with the output recorded by
    // context frame; the second time the Cutoff knob is turned. Both takes
    // have live input from before the play and from a frame set on the
    // audio clock, so that the player renders both alike, in quanta, with
    // nothing ahead; they agree up to the turn and part where it lands.
    const result = await page.evaluate(async (cutoffIndex) => {
      const { transport } = window.octobassStudio;
      const context = transport.context;
      const rate = context.sampleRate;
      const source = `registerProcessor('studio-recorder', class extends AudioWorkletProcessor {
        constructor() { super(); this.chunks = []; this.port.onmessage = () => this.port.postMessage(this.chunks.splice(0)); }
        process(inputs) { const x = inputs[0][0]; if (x) this.chunks.push([currentFrame, x.slice()]); return true; }
      });`;
      await context.audioWorklet.addModule(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })));
      const recorder = new AudioWorkletNode(context, 'studio-recorder');
      transport.live().node.connect(recorder);
      const until = (time) => new Promise((resolve) => {
        const look = () => (context.currentTime >= time ? resolve() : setTimeout(look, 5));
        look();
      });
      const take = async (turn) => {
        const live = transport.live();
        live.noteOff(0, 0);
        await until(context.currentTime + 0.05);
        const first = new Promise((resolve) => {
          const listen = (event) => { transport.removeEventListener('position', listen); resolve(event.detail); };
          transport.addEventListener('position', listen);
        });
        recorder.port.postMessage('drop');
        await new Promise((resolve) => { recorder.port.onmessage = resolve; });
        document.getElementById('play').click();
        const { playFrame } = await first;
        live.noteOff(0, 0, playFrame / rate + 0.2);
        let turnedAt = null;
        if (turn) {
          // Within acid's fifth row, a C-4 gliding over two ticks.
          await until(playFrame / rate + 0.5);
          const knob = document.querySelector(`#sound-panel [data-control="column:${cutoffIndex}"]`);
          turnedAt = Math.round(context.currentTime * rate);
          knob.dispatchEvent(new KeyboardEvent('keydown', { key: 'End', bubbles: true }));
        }
        await until(playFrame / rate + 0.9);
        document.getElementById('play').click();
        const chunks = await new Promise((resolve) => { recorder.port.onmessage = ({ data }) => resolve(data); recorder.port.postMessage('get'); });
        const samples = new Map();
        for (const [frame, data] of chunks) for (let k = 0; k < data.length; ++k) samples.set(frame + k - playFrame, data[k]);
        return { samples, playFrame, turnedAt };
      };
      const plain = await take(false);
      const turned = await take(true);
      let parted = null;
      for (let k = 0; k < 0.85 * rate; ++k) {
        if (!plain.samples.has(k) || !turned.samples.has(k)) return { missing: k };
        if (plain.samples.get(k) !== turned.samples.get(k)) { parted = k + turned.playFrame; break; }
      }
      return { parted, turnedAt: turned.turnedAt };
    }, Number((await control('Cutoff')).split(':')[1]));
    assert.equal(result.missing, undefined, `a take was not recorded at frame ${result.missing} after its play`);
    assert.ok(result.parted !== null, 'the turn is heard');
    const late = result.parted - result.turnedAt;
    t.diagnostic(`heard ${late} frames after the turn's frame, ${result.parted % 128} into its quantum`);
    // Heard from the frame of the audio clock the page stamped the turn
    // with, or, when the message reached the audio thread later, from the
    // first frame of the next quantum the player output.
    assert.ok(late >= 0 && (late <= 1 || result.parted % 128 <= 1),
      `turned at frame ${result.turnedAt}, heard from ${result.parted}, ${result.parted % 128} into its quantum`);
  });

  it('lights the clip light at full scale and keeps it lit until it is clicked', async () => {
    await freshStudio(page, server.url);
    // A line typed with the default sound (+6.8 dBFS) played 12 dB up.
    await page.evaluate(() => {
      const { engine, model } = window.octobassStudio;
      const at = Object.fromEntries(engine.description.columns.map((c) => [c.label, c.index]));
      model.edit('typed line', (song) => {
        const { rows } = song.patterns[0];
        rows[at.Cutoff] = 0x20;
        rows[at.Resonance] = 0x60;
        for (let tick = 0; tick < 16; ++tick) rows[tick * song.settings.tracks * song.rowBytes + at.Note] = 0x31;
        return 'song';
      });
    });
    await page.$eval('#gain', (input) => { input.value = '12'; input.dispatchEvent(new Event('change')); });
    await page.click('#play');
    await page.waitForFunction(() => document.getElementById('clip').classList.contains('lit'), { timeout: 10000 });
    const held = await page.$eval('.meter', (e) => e.getAttribute('aria-valuetext'));
    assert.match(held, /^peak [-+]?\d+\.\d dBFS$/);
    await page.click('#play');
    await page.$eval('#gain', (input) => { input.value = '-10'; input.dispatchEvent(new Event('change')); });
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.equal(await page.$eval('#clip', (e) => e.classList.contains('lit')), true, 'still lit after the song stopped');
    await page.click('#clip');
    assert.equal(await page.$eval('#clip', (e) => [e.classList.contains('lit'), e.getAttribute('aria-pressed')].join()), 'false,false');
  });

  it('applies a preset to every control of the track, its level included', async () => {
    await openExample('acid.txt');
    // host/lv2/presets/sub-bass.ttl: cutoff 40, resonance 0, envmod 0, decay 64,
    // waveform 0, max resonance 960, sine kliks 0, level -2 dB.
    const volumes = () => page.evaluate(() => {
      const { model, engine } = window.octobassStudio;
      const at = Object.fromEntries(engine.description.columns.map((c) => [c.label, c.index]));
      return [...new Set(model.song.patterns.flatMap((pattern, p) => Array.from({ length: pattern.ticks }, (_, tick) =>
        (model.value(p, tick, 0, at.Note) ? model.value(p, tick, 0, at.Volume) : -1)).filter((v) => v >= 0)))].sort((a, b) => a - b);
    });
    const old = await volumes();
    const value = await page.$$eval('#presets option', (options) => options.find((o) => o.textContent === 'Sub bass')?.value);
    await page.select('#presets', value);
    const song = await page.evaluate(() => {
      const { model, engine } = window.octobassStudio;
      const at = Object.fromEntries(engine.description.columns.map((c) => [c.label, c.index]));
      return {
        firsts: model.song.patterns.map((_, p) => ['Cutoff', 'Resonance', 'Envmod', 'Decay', 'Waveform'].map((l) => model.value(p, 0, 0, at[l]))),
        attributes: model.song.settings.attributes,
      };
    });
    assert.ok(song.firsts.every((row) => row.join() === [40, 0, 0, 64, 0].join()), JSON.stringify(song.firsts));
    // -2 dB is Volume 102 (0x66) for the line at 0x20; its accents keep their height above it.
    assert.equal(old[0], 0x20);
    assert.deepEqual(await volumes(), old.map((v) => Math.round((v * 102) / 0x20)));
    assert.deepEqual(song.attributes, [960, 0]);
    const shown = await page.$eval(`#sound-panel [data-control="${await control('Cutoff')}"]`, (e) => e.getAttribute('aria-valuenow'));
    assert.equal(shown, '40');
    // Still accents on the steps after the level moved.
    assert.equal(await page.$eval('#steps [data-tick="0"]', (e) => e.classList.contains('accent')), true);
  });

  it('keeps every song of the level table at or below -1 dBFS at the default level', async () => {
    const doc = await readFile(join(repository, 'docs/web.md'), 'utf8');
    const table = doc.slice(doc.indexOf('<!-- level table -->'), doc.indexOf('<!-- end of level table -->'));
    const rows = [...table.matchAll(/^\| ([^|]+) \| ([-+]\d+\.\d\d) dBFS \| ([-+]\d+\.\d\d) dBFS \|$/gm)]
      .map(([, name, raw, leveled]) => ({ name: name.trim(), raw: Number(raw), leveled: Number(leveled) }));
    assert.ok(rows.length >= 12, `${rows.length} rows in the level table`);
    await freshStudio(page, server.url);
    const gain = Number(await page.$eval('#gain', (e) => e.value));
    assert.match(doc, new RegExp(`default level is ${gain} dB`));
    const measured = await page.evaluate(async (names, gain) => {
      const { engine, model, steps } = window.octobassStudio;
      const peak = async (song, decibels = 0) => {
        let p = 0;
        for (const x of await engine.render(song, { gain: decibels })) p = Math.max(p, Math.abs(x));
        return 20 * Math.log10(p);
      };
      const file = async (name) => {
        const response = await fetch(`examples/${name}`);
        return name.endsWith('.mid') ? engine.readMidi(new Uint8Array(await response.arrayBuffer())).song
          : engine.readPattern(await response.text()).song;
      };
      // The typed line: a new song, Cu 20 and Re 60 on the first row, the
      // notes of the bottom key row at octave 3 and no Volume.
      const typed = () => {
        const song = structuredClone(fresh);
        const at = Object.fromEntries(engine.description.columns.map((c) => [c.label, c.index]));
        const notes = [0x31, 0x33, 0x35, 0x36, 0x38, 0x3a, 0x3c, 0x41];
        const rows = song.patterns[0].rows;
        rows[at.Cutoff] = 0x20;
        rows[at.Resonance] = 0x60;
        for (let tick = 0; tick < 16; ++tick) rows[tick * song.settings.tracks * song.rowBytes + at.Note] = notes[tick % 8];
        return song;
      };
      const presets = await (await fetch('presets.json')).json();
      const fresh = structuredClone(model.song);
      const out = [];
      for (const name of names) {
        let song;
        if (name.startsWith('typed line')) {
          song = typed();
          const preset = presets.find((p) => name.endsWith(`preset ${p.label}`));
          if (preset) {
            // Applied as the page applies it, to the line's track.
            model.replace('typed line', song);
            steps.track = 0;
            document.getElementById('presets').value = String(presets.indexOf(preset));
            document.getElementById('presets').dispatchEvent(new Event('change'));
            song = structuredClone(model.song);
          }
        } else if (/^\w[\w-]*\.(txt|mid)$/.test(name)) {
          song = await file(name);
        } else {
          const [, style, seed] = name.match(/^(\w+), .*seed (\d+)/);
          song = engine.readPattern(engine.generate({ seed: Number(seed), style, key: 'any', scale: 'any' })).song;
        }
        out.push([await peak(song), await peak(song, gain)]);
      }
      return out;
    }, rows.map((r) => r.name), gain);
    rows.forEach((row, i) => {
      assert.ok(Math.abs(measured[i][0] - row.raw) < 0.006, `${row.name}: measured ${measured[i][0].toFixed(2)} dBFS`);
      assert.ok(Math.abs(measured[i][1] - row.leveled) < 0.006, `${row.name}: at ${gain} dB ${measured[i][1].toFixed(2)} dBFS`);
      assert.ok(row.leveled <= -1, `${row.name} peaks above -1 dBFS at the default level`);
    });
  });
});

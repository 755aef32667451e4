// The engine's API in Chromium: it loads cleanly, describes the machine as
// the command does, reads bad files with the command's messages and writes
// MIDI files that other tools read.
import assert from 'node:assert/strict';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, octobass, openPage, root, run, startServer } from './support/harness.mjs';

let server;
let browser;
let page;
let errors;
let scratch;

before(async () => {
  scratch = await mkdtemp(join(tmpdir(), 'octobass-web-'));
  server = await startServer();
  browser = await launchBrowser();
  ({ page, errors } = await openPage(browser.browser, `${server.url}/tests/engine.html`));
});

after(async () => {
  await browser?.close();
  await server?.close();
  if (scratch) await rm(scratch, { recursive: true, force: true });
});

// `octobass info`'s parameters and attributes, as the page's description
// should hold them.
function parseInfo(text) {
  const columns = [];
  const attributes = [];
  const lines = text.split('\n');
  for (let i = 0; i < lines.length; i++) {
    let m = /^ {2}(\d+) {2}(.+) \(column (\S+)\): "(.*)"$/.exec(lines[i]);
    const detail = /^ {6}(note|byte), (\d+) \(0x..\) to (\d+) \(0x..\), empty (\d+) \(0x..\), initial (\d+) \(0x..\), flags (\d+)$/
      .exec(lines[i + 1] ?? '');
    if (m && detail) {
      const texts = {};
      const textLine = lines.slice(i + 2, i + 5).find((line) => line.startsWith('      texts: '));
      for (const [, value, text] of (textLine ?? '').matchAll(/(\d+) "([^"]*)"/g)) texts[value] = text;
      columns.push({
        index: Number(m[1]), label: m[2], abbreviation: m[3], description: m[4], kind: detail[1], min: Number(detail[2]),
        max: Number(detail[3]), empty: Number(detail[4]), initial: Number(detail[5]), flags: Number(detail[6]), texts,
      });
      continue;
    }
    m = /^ {2}(\d+) {2}(.+): (-?\d+) to (-?\d+), initial (-?\d+)$/.exec(lines[i]);
    if (m) {
      attributes.push({ index: Number(m[1]), name: m[2], min: Number(m[3]), max: Number(m[4]), initial: Number(m[5]) });
    }
  }
  const tracks = /^Tracks: (\d+) to (\d+)$/m.exec(text);
  const name = /^Name: (.+) \(short: (.+)\), by (.+)$/m.exec(text);
  return { name: name[1], shortName: name[2], author: name[3], minTracks: Number(tracks[1]), maxTracks: Number(tracks[2]), columns, attributes };
}

describe('the engine in the page', () => {
  test('loads without a console error', async () => {
    await page.evaluate(() => window.octobass.emptySong());
    assert.deepEqual(errors, []);
  });

  test('describes the machine as octobass info does', async () => {
    const info = parseInfo((await octobass('info')).stdout);
    assert.ok(info.columns.length > 0 && info.attributes.length > 0, 'octobass info parsed');
    const description = await page.evaluate(() => {
      const d = window.octobass.description;
      // The texts info prints: of the lowest, middle and highest value, and
      // of every value when a column spans fewer than eight steps.
      const texts = d.columns.map((c) => {
        const values = c.max - c.min < 8
          ? Array.from({ length: c.max - c.min + 1 }, (_, k) => c.min + k)
          : [...new Set([c.min, (c.min + c.max) >> 1, c.max])];
        return Object.fromEntries(values.map((v) => [v, window.octobass.valueText(c.index, v)]).filter(([, t]) => t !== null));
      });
      return { ...d, texts };
    });
    for (const key of ['name', 'shortName', 'author', 'minTracks', 'maxTracks']) {
      assert.equal(description[key], info[key], key);
    }
    assert.deepEqual(
      description.columns.map(({ index, label, abbreviation, description: help, kind, min, max, empty, initial, flags }) =>
        ({ index, label, abbreviation, description: help, kind, min, max, empty, initial, flags, texts: description.texts[index] })),
      info.columns);
    assert.deepEqual(description.attributes.map(({ index, name, min, max, initial }) => ({ index, name, min, max, initial })),
      info.attributes);
  });

  // Each bad file is given to the command and to the page under the same
  // name; the page's error message is the line the command prints.
  const badFiles = [
    { name: 'bad-tempo.txt', text: 'tempo x\n' },
    { name: 'bad-row.txt', text: 'tracks 1\npattern a\n  10 68 48 18 01 H-2 30 .. ...\norder a\n' },
    { name: 'unknown-pattern.txt', text: 'pattern a\n  .. .. .. .. .. ... .. .. ...\norder b\n' },
    { name: 'short-header.mid', bytes: [0x4d, 0x54, 0x68, 0x64, 0, 0, 0, 6, 0, 1, 0, 1] },
    { name: 'format-3.mid', bytes: [0x4d, 0x54, 0x68, 0x64, 0, 0, 0, 6, 0, 3, 0, 1, 0, 96] },
    { name: 'cut-track.mid', bytes: [0x4d, 0x54, 0x68, 0x64, 0, 0, 0, 6, 0, 0, 0, 1, 0, 96, 0x4d, 0x54, 0x72, 0x6b, 0, 0, 0, 8, 0, 0x90, 60] },
  ];
  for (const bad of badFiles) {
    test(`refuses ${bad.name} with the command's message`, async () => {
      const path = join(scratch, bad.name);
      await writeFile(path, bad.text ?? Buffer.from(bad.bytes));
      const native = await octobass('render', path, '-o', join(scratch, 'out.wav'));
      assert.notEqual(native.code, 0);
      const expected = native.stderr.trim().split('\n').find((line) => line.startsWith(path));
      assert.ok(expected, `the command names the file: ${native.stderr}`);
      const ours = await page.evaluate(({ path, text, bytes }) => {
        try {
          if (text !== undefined) window.octobass.readPattern(text, path);
          else window.octobass.readMidi(new Uint8Array(bytes), path);
          return null;
        } catch (error) {
          return { name: error.name, message: error.message, file: error.file };
        }
      }, { path, text: bad.text, bytes: bad.bytes });
      assert.deepEqual(ours, { name: 'OctobassError', message: expected, file: path });
    });
  }

  test('writes MIDI files that midicsv reads, with the notes of the song', async () => {
    const text = await readFile(join(root, 'examples/acid.txt'), 'utf8');
    const { bytes, noteRows } = await page.evaluate((text) => {
      const { song } = window.octobass.readPattern(text, 'acid.txt');
      const note = window.octobass.description.columns.find((c) => c.label === 'Note');
      let rows = 0;
      for (const index of song.order) {
        const p = song.patterns[index];
        for (let at = note.index; at < p.rows.length; at += song.rowBytes) if (p.rows[at] !== note.empty) rows++;
      }
      return { bytes: Array.from(window.octobass.writeMidi(song).bytes), noteRows: rows };
    }, text);
    const path = join(scratch, 'acid.mid');
    await writeFile(path, Buffer.from(bytes));
    await run('midicsv', [path, join(scratch, 'acid.csv')]);
    const csv = await readFile(join(scratch, 'acid.csv'), 'utf8');
    const noteOns = csv.split('\n').filter((line) => /, Note_on_c, \d+, \d+, [1-9]/.test(line));
    assert.equal(noteOns.length, noteRows);
    // The command reads the browser's file too.
    const back = await octobass('check', path);
    assert.equal(back.code, 0, back.stderr);
  });

  test('writes pattern text the command reads back to the same song', async () => {
    const text = await readFile(join(root, 'examples/groove.txt'), 'utf8');
    const written = await page.evaluate((text) => window.octobass.writePattern(window.octobass.readPattern(text, 'g.txt').song), text);
    const path = join(scratch, 'groove-again.txt');
    await writeFile(path, written);
    const check = await octobass('check', path);
    assert.equal(check.code, 0, check.stderr);
    const again = await page.evaluate((w) => window.octobass.writePattern(window.octobass.readPattern(w, 'w.txt').song), written);
    assert.equal(again, written);
  });

  test('a song the player cannot play rejects the render with a message', async () => {
    const message = await page.evaluate(async () => {
      const song = window.octobass.emptySong();
      song.settings.tracks = 9;
      try {
        await window.octobass.render(song);
        return null;
      } catch (error) {
        return `${error.name}: ${error.message}`;
      }
    });
    assert.match(message, /^OctobassError: the song has 9 tracks, the module plays 1 to 8$/);
  });

  test('a render can be cancelled, at once and under way', async () => {
    const text = await readFile(join(root, 'examples/resonance.txt'), 'utf8');
    const outcomes = await page.evaluate(async (text) => {
      const { song } = window.octobass.readPattern(text, 'r.txt');
      const attempt = async (abortWhen) => {
        const controller = new AbortController();
        let progress = 0;
        if (abortWhen === 'before') controller.abort();
        const rendering = window.octobass.render(song, {
          signal: controller.signal,
          onProgress: () => { progress++; if (abortWhen === 'under way') controller.abort(); },
        });
        try {
          await rendering;
          return 'finished';
        } catch (error) {
          return `${error.name} after ${progress > 0 ? 'progress' : 'none'}`;
        }
      };
      return [await attempt('before'), await attempt('under way')];
    }, text);
    assert.deepEqual(outcomes, ['AbortError after none', 'AbortError after progress']);
  });

  test('estimates a render before it starts, and refuses one the page cannot hold', async () => {
    const acid = await readFile(join(root, 'examples/acid.txt'), 'utf8');
    const result = await page.evaluate(async (acid) => {
      const { octobass, api } = window;
      const { song } = octobass.readPattern(acid, 'acid.txt');
      const estimate = octobass.estimateRender(song, { tail: 0 });
      const rendered = (await octobass.render(song, { tail: 0 })).length;
      const auto = octobass.estimateRender(song);
      // 64 rows of 2 s, 13 times: 1,664 s at 44,100 Hz.
      const rows = Array.from({ length: 64 }, () => '  .. .. .. .. .. ... .. .. ...');
      const long = octobass.readPattern(['tempo 30', 'ticks-per-beat 1', 'pattern a', ...rows, 'order a*13', ''].join('\n'), 'long.txt').song;
      const longEstimate = octobass.estimateRender(long, { tail: 0 });
      let progress = 0;
      let refusal = null;
      try {
        await octobass.render(long, { tail: 0, fileName: 'long.txt', onProgress: () => { progress++; } });
      } catch (error) {
        refusal = { name: error.name, kind: error.kind, message: error.message };
      }
      return { estimate, rendered, auto, longEstimate, progress, refusal, bound: api.MAX_RENDER_BYTES };
    }, acid);
    assert.equal(result.estimate.frames, result.rendered);
    assert.equal(result.estimate.bytes, 4 * result.rendered);
    assert.equal(result.estimate.seconds, result.rendered / 44100);
    assert.ok(result.auto.frames >= result.rendered, 'the auto tail adds its most');
    assert.equal(result.longEstimate.frames, 1664 * 44100);
    assert.equal(result.bound, 256 * 2 ** 20);
    assert.equal(result.progress, 0, 'refused before it started');
    assert.deepEqual(result.refusal, {
      name: 'OctobassError', kind: 'too-large',
      message: 'this render would be 27 min 44 s long (280 MiB of samples), more than the page holds (256 MiB); '
        + 'render it with the command instead: octobass render long.txt -o long.wav',
    });
  });
});

describe('the generator in the page', () => {
  // Each case's options as the command takes them and as the page does.
  const cases = [
    { args: [], options: {} },
    { args: ['--seed', '7', '--style', 'walking', '--key', 'E', '--scale', 'dorian', '--bars', '3', '--swing', '62'],
      options: { seed: 7, style: 'walking', key: 'E', scale: 'dorian', bars: 3, swing: 62 } },
    { args: ['--seed', '18446744073709551615', '--style', 'any', '--tracks', '3', '--tempo', '140'],
      options: { seed: 18446744073709551615n, style: 'any', tracks: 3, beatsPerMinute: 140 } },
  ];
  for (const { args, options } of cases) {
    test(`writes what octobass generate ${args.join(' ')} writes`, async () => {
      const native = await octobass('generate', ...args);
      assert.equal(native.code, 0, native.stderr);
      const ours = await page.evaluate((options) => {
        if (typeof options.seed === 'string') options.seed = BigInt(options.seed);
        return window.octobass.generate(options);
      }, { ...options, seed: options.seed === undefined ? undefined : String(options.seed) });
      assert.equal(ours, native.stdout);
    });
  }

  test('refuses what the command refuses, with its message', async () => {
    const message = await page.evaluate(() => {
      try {
        window.octobass.generate({ style: 'polka' });
        return null;
      } catch (error) {
        return error.message;
      }
    });
    const native = await octobass('generate', '--style', 'polka');
    assert.ok(native.stderr.includes(message), `${message} in ${native.stderr}`);
  });
});

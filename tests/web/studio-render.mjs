// What the page saves is what the command plays: a pattern typed in the page
// and saved renders with `octobass render` to the same samples as the page's
// own WAV download, in both encodings; MIDI export matches `octobass export`
// and imports back to the same notes.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, readFile, readdir, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  commandPath, freshStudio, openFile, patternText, press, run, useStudio,
} from './support/studio.mjs';

// The fmt fields and the data chunk of a RIFF WAVE file.
function wavParts(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const id = (at) => String.fromCharCode(...bytes.subarray(at, at + 4));
  assert.equal(id(0), 'RIFF');
  assert.equal(id(8), 'WAVE');
  const parts = {};
  for (let at = 12; at + 8 <= bytes.length;) {
    const size = view.getUint32(at + 4, true);
    if (id(at) === 'fmt ') {
      parts.format = [0, 2, 4, 12, 14].map((o, i) => (i === 2 ? view.getUint32(at + 8 + o, true) : view.getUint16(at + 8 + o, true)));
    } else if (id(at) === 'data') {
      parts.data = bytes.subarray(at + 8, at + 8 + size);
    }
    at += 8 + size + (size & 1);
  }
  return parts;
}

describe('studio files against the command', () => {
  const studio = useStudio();
  let page;
  let server;
  let downloads;

  before(async () => {
    ({ page, server } = studio);
    downloads = await mkdtemp(join(tmpdir(), 'octobass-studio-downloads-'));
    const session = await page.createCDPSession();
    await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  });

  after(async () => {
    if (downloads) await rm(downloads, { recursive: true, force: true });
  });

  async function downloaded(name) {
    const path = join(downloads, name);
    for (let i = 0; i < 200; ++i) {
      if ((await readdir(downloads)).includes(name)) {
        const bytes = await readFile(path);
        if (bytes.length > 0) return bytes;
      }
      await new Promise((done) => setTimeout(done, 50));
    }
    throw new Error(`no download ${name}`);
  }

  async function pageWav(encoding) {
    await page.select('#wav-encoding', encoding);
    await page.click('#render-wav');
    await page.waitForFunction(() => !document.getElementById('wav-link').hidden, { timeout: 60000 });
    const bytes = await page.$eval('#wav-link', async (link) =>
      [...new Uint8Array(await (await fetch(link.href)).arrayBuffer())]);
    return Uint8Array.from(bytes);
  }

  it('renders a typed and saved pattern to the command\'s samples', async () => {
    await freshStudio(page, server.url);
    await page.focus('#grid');
    await page.$eval('#octave', (input) => { input.value = '2'; });
    const note = await page.evaluate(() => window.octobassStudio.grid.columns.findIndex((c) => c.kind === 'note'));
    await press(page, '2', '0');  // the first column of tick 0
    await page.evaluate((position) => window.octobassStudio.grid.moveTo(0, position), note);
    await press(page, 'KeyZ', 'KeyN', 'ArrowDown', 'KeyQ', 'KeyH');
    await page.click('#save-text');
    const saved = await downloaded('song.txt');
    assert.equal(saved.toString(), await patternText(page));
    const text = join(downloads, 'song.txt');

    // The download is at the master level the page shows, as the command's --gain.
    const gain = await page.$eval('#gain', (e) => e.value);
    assert.match(await page.$eval('#render-note', (e) => e.textContent), new RegExp(`--gain ${gain}\\b`));
    for (const encoding of ['float', 'pcm16']) {
      const fromPage = wavParts(await pageWav(encoding));
      const out = join(downloads, `command-${encoding}.wav`);
      await run(commandPath, ['render', text, '-o', out, '--format', encoding, '--gain', gain]);
      const fromCommand = wavParts(await readFile(out));
      assert.deepEqual(fromPage.format, fromCommand.format, encoding);
      assert.ok(fromPage.data.length > 0);
      assert.ok(Buffer.from(fromPage.data).equals(Buffer.from(fromCommand.data)), `${encoding} samples differ`);
    }
    assert.match(await page.$eval('#render-result', (e) => e.textContent), /Peak [-+]\d+\.\d\d dBFS/);
  });

  it('cancels a render with its button', async () => {
    await freshStudio(page, server.url);
    // A long song: a held note at the slowest tempo over a long pattern.
    await page.evaluate(() => {
      const { model } = window.octobassStudio;
      model.edit('long', (song) => { song.settings.beatsPerMinute = 1; return 'song'; });
    });
    await page.click('#render-wav');
    await page.waitForFunction(() => !document.getElementById('render-cancel').hidden);
    // The estimate first: 16 ticks of 15 s at 1 BPM, and the tail.
    assert.match(await page.$eval('#render-result', (e) => e.textContent), /^Rendering… About 24\d\.\d s of audio, 4\d\.\d MB\.$/);
    await page.click('#render-cancel');
    await page.waitForFunction(() => document.getElementById('render-cancel').hidden);
    assert.equal(await page.$eval('#render-result', (e) => e.textContent), 'Render cancelled.');
    assert.equal(await page.$eval('#wav-link', (e) => e.hidden), true);
  });

  it('refuses a render too long for the page before it starts, naming the command', async () => {
    await freshStudio(page, server.url);
    await page.evaluate(() => {
      const { model } = window.octobassStudio;
      model.edit('long', (song) => { song.settings.beatsPerMinute = 1; return 'song'; });
    });
    await page.$eval('#pattern-ticks', (input) => { input.value = '1024'; input.dispatchEvent(new Event('change')); });
    await page.click('#render-wav');
    await page.waitForFunction(() => /^Render failed/.test(document.getElementById('render-result').textContent));
    assert.match(await page.$eval('#render-result', (e) => e.textContent),
      /render it with the command instead: octobass render song\.txt -o song\.wav --gain -10 \(after Save pattern\)$/);
    assert.equal(await page.$eval('#render-progress', (e) => e.hidden), true);
  });

  it('exports MIDI as the command does and imports it back', async () => {
    await freshStudio(page, server.url);
    await page.select('#examples', 'acid.txt');
    await page.waitForFunction(() => document.title.startsWith('acid'));
    await page.click('#save-text');
    await page.click('#export-midi');
    const midi = await downloaded('acid.mid');
    await downloaded('acid.txt');
    const out = join(downloads, 'command.mid');
    await run(commandPath, ['export', join(downloads, 'acid.txt'), '-o', out]);
    assert.ok(midi.equals(await readFile(out)), 'MIDI bytes differ from the command\'s');

    await openFile(page, join(downloads, 'acid.mid'));
    await page.waitForFunction(() => document.title.startsWith('acid') && /Opened acid/.test(document.getElementById('status').textContent));
    const imported = join(downloads, 'command-import.txt');
    await run(commandPath, ['import', join(downloads, 'acid.mid'), '-o', imported]);
    const commandText = (await readFile(imported, 'utf8'));
    const same = await page.evaluate((text) => {
      const { engine, model } = window.octobassStudio;
      return engine.writePattern(engine.readPattern(text, 'import.txt').song) === engine.writePattern(model.song);
    }, commandText);
    assert.ok(same, 'the page imports the MIDI file as the command does');
  });
});

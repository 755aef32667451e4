// What you hear is what you download: songs played by the live player in a
// real-time AudioContext, recorded by an audio worklet, against the offline
// render (the WAV download, `octobass render --format float`) sample for
// sample: every bundled example, 5 generated songs from a seed chosen at
// random (printed), and one at -6 dB against the render with the same gain.
// The songs play at once, each on its own player, so the test lasts about as
// long as the longest song. The table goes to build-web/identity.txt.
import assert from 'node:assert/strict';
import { mkdir, readFile, readdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { decodeSamples, launchBrowser, openPage, root, startServer } from './support/harness.mjs';

let server;
let browser;
let page;
let errors;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  ({ page, errors } = await openPage(browser.browser, `${server.url}/tests/identity.html`));
});

after(async () => {
  await page?.evaluate(() => window.closeContexts()).catch(() => {});
  await browser?.close();
  await server?.close();
});

// Bit patterns compared, so that -0 and 0 or two NaNs are not taken as equal.
function equalSamples(ours, theirs) {
  const a = new Uint32Array(ours.buffer, ours.byteOffset, ours.length);
  const b = new Uint32Array(theirs.buffer, theirs.byteOffset, theirs.length);
  let equal = 0;
  let first = -1;
  for (let k = 0; k < Math.min(a.length, b.length); k++) {
    if (a[k] === b[k]) equal++;
    else if (first < 0) first = k;
  }
  return { equal, first };
}

test('live output equals the download sample for sample', async (t) => {
  const names = (await readdir(join(root, 'examples'))).filter((n) => /\.(txt|mid)$/.test(n)).sort();
  assert.ok(names.length > 0);
  const songs = [];
  for (const name of names) {
    const input = await readFile(join(root, 'examples', name));
    songs.push(name.endsWith('.txt') ? { name, text: input.toString('utf8') } : { name, bytes: Array.from(input) });
  }
  const seed = Math.floor(Math.random() * 2 ** 31);
  t.diagnostic(`generated songs from seed ${seed}`);
  songs.push(...await page.evaluate((seed) => {
    const { octobass } = window;
    const styles = octobass.generatorChoices.styles.map((s) => s.name);
    return Array.from({ length: 5 }, (_, k) => {
      const options = {
        seed: seed + k, style: styles[(seed + k) % styles.length], bars: 1 + ((seed + k) % 3), tracks: 1 + (k % 3),
        beatsPerMinute: 90 + ((seed * 7 + k * 31) % 90), swing: k % 2 === 0 ? 50 : 58 + k,
      };
      return { name: `generated ${JSON.stringify(options)}`, text: octobass.generate(options) };
    });
  }, seed));
  songs.push({ ...songs[0], name: `${songs[0].name} at -6 dB`, gain: -6 });

  const results = await page.evaluate(async (songs) => {
    const { octobass } = window;
    // The downloads one after another, then every song played at once.
    const downloads = [];
    for (const { name, text, bytes, gain = 0 } of songs) {
      const { song } = text !== undefined ? octobass.readPattern(text, name) : octobass.readMidi(new Uint8Array(bytes), name);
      downloads.push({ name, song, gain, offline: await octobass.render(song, { gain }) });
    }
    return Promise.all(downloads.map(async ({ name, song, gain, offline }) => {
      const { live } = await window.playAndRecord(song, offline.length, { gain });
      return { name, live: window.toBase64(live), offline: window.toBase64(offline) };
    }));
  }, songs);

  const rows = [];
  for (const { name, live, offline } of results) {
    const ours = decodeSamples(live);
    const theirs = decodeSamples(offline);
    const { equal, first } = equalSamples(ours, theirs);
    rows.push({ name, compared: theirs.length, equal, first });
    t.diagnostic(`${name}: ${equal} of ${theirs.length} samples equal${first < 0 ? '' : `, first difference at ${first}`}`);
  }
  await mkdir(join(root, 'build-web'), { recursive: true });
  await writeFile(join(root, 'build-web/identity.txt'), `${'song'.padEnd(60)} ${'compared'.padStart(9)} ${'equal'.padStart(9)}\n${
    rows.map((r) => `${r.name.slice(0, 60).padEnd(60)} ${String(r.compared).padStart(9)} ${String(r.equal).padStart(9)}`).join('\n')}\n`);
  for (const r of rows) {
    assert.ok(r.compared > 0, r.name);
    assert.equal(r.equal, r.compared, `${r.name}: first difference at sample ${r.first}`);
  }
  assert.deepEqual(errors, []);
});

// Hostile input in the page, each case with the message it must end with:
// share links (the bomb order, links too long or inflating past the pattern
// reader's limit, damaged ones) and files over the readers' size limits,
// refused before they are copied into the engine with the command's own
// message. The engine's WebAssembly memory stays under HEAP_BOUND; the time
// and heap of each case go to build-web/limits.txt.
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, octobass, openPage, root, startServer } from './support/harness.mjs';

const HEAP_BOUND = 32 * 2 ** 20;

let server;
let browser;
let page;
let scratch;

before(async () => {
  scratch = await mkdtemp(join(tmpdir(), 'octobass-limits-'));
  server = await startServer();
  browser = await launchBrowser();
  ({ page } = await openPage(browser.browser, `${server.url}/tests/engine.html`));
  await page.evaluate(async () => {
    const share = await import('/studio/share.js');
    window.share = share;
    const { octobass } = window;
    // A link opened as the studio opens one, up to the render it would
    // allow: the message of the first step that refuses it, or 'opened'.
    window.openLink = async (hash) => {
      const started = performance.now();
      let outcome = 'opened';
      try {
        const text = await share.songFromLink(hash);
        const { song } = octobass.readPattern(text, 'shared song');
        const aborted = AbortSignal.abort();
        await octobass.render(song, { tail: 0, signal: aborted }).catch((error) => {
          if (error.name !== 'AbortError') throw error;
        });
      } catch (error) {
        outcome = error.message;
      }
      return { outcome, ms: performance.now() - started, heap: octobass.engine.memory.buffer.byteLength };
    };
    window.linkOf = async (text) => new URL(await share.shareLink(text, location.href)).hash;
    window.rawLink = (bytes) => {
      let binary = '';
      for (const byte of bytes) binary += String.fromCharCode(byte);
      return `#song=${btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '')}`;
    };
    window.deflated = async (bytes) => new Uint8Array(await new Response(
      new Blob([bytes]).stream().pipeThrough(new CompressionStream('deflate-raw'))).arrayBuffer());
  });
});

after(async () => {
  await browser?.close();
  await server?.close();
  if (scratch) await rm(scratch, { recursive: true, force: true });
});

const ROW = '  .. .. .. .. .. C-3 .. .. ...';
const rows = (n) => Array.from({ length: n }, () => ROW).join('\n');

// name, how the page makes the link (a function run in the page), the
// message expected.
const links = [
  ['a one-row pattern played a*1000000 (the bomb)', `window.linkOf('pattern a\\n${ROW}\\norder a*1000000\\n')`,
    /longer|too long|limit|more than the page holds/],
  ['a 16-row pattern played a*1000000', `window.linkOf('pattern a\\n${rows(16).replace(/\n/g, '\\n')}\\norder a*1000000\\n')`,
    /longer than 1000000 ticks/],
  ['a link longer than 512 KiB', `'#song=' + 'A'.repeat(${512 * 1024 + 1})`,
    /^the link is 524289 characters long, more than the 524288 a shared song may have/],
  ['a link that inflates past 4 MiB', `window.deflated(new Uint8Array(5 * 2 ** 20).fill(0x2e)).then(window.rawLink)`,
    /^the song in the link is larger than 4 MiB \(4194304 bytes\) when inflated/],
  ['a link with a character base64url has not', `window.linkOf('pattern a\\n${ROW}\\norder a\\n').then((h) => h.slice(0, 10) + '%20' + h.slice(10))`,
    /^the link has a character a song link never holds: "%" at character 5 after #song=$/],
  ['a link cut inside a character group', `window.linkOf('pattern a\\n${ROW}\\norder a\\n').then((h) => h.slice(0, 6 + 4 * 3 + 1))`,
    /^the link is cut short/],
  ['a link cut short in its deflate data', `window.linkOf('pattern a\\n${rows(40).replace(/\n/g, '\\n')}\\norder a\\n').then((h) => h.slice(0, 6 + 16))`,
    /^the link does not hold deflate data/],
  ['a link of base64 that is not deflate data', `window.rawLink(new TextEncoder().encode('this is no deflate stream at all'))`,
    /^the link does not hold deflate data/],
  ['a link whose song is not UTF-8', `window.deflated(Uint8Array.of(0x74, 0x65, 0xff, 0xfe, 0x0a)).then(window.rawLink)`,
    /^the song in the link is not UTF-8 text$/],
  ['a good link', `window.linkOf('tracks 1\\npattern a\\n${ROW}\\norder a\\n')`, /^opened$/],
];

test('hostile share links each end with their message, the engine\'s heap bounded', async (t) => {
  const table = [];
  for (const [name, make, expected] of links) {
    const result = await page.evaluate(async (make) => window.openLink(await eval(make)), make);
    table.push({ name, ...result });
    t.diagnostic(`${name}: "${result.outcome.slice(0, 100)}" in ${result.ms.toFixed(0)} ms, heap ${(result.heap / 2 ** 20).toFixed(1)} MiB`);
    assert.match(result.outcome, expected, name);
    assert.ok(result.heap <= HEAP_BOUND, `${name}: heap ${result.heap} bytes`);
  }
  await mkdir(join(root, 'build-web'), { recursive: true });
  await writeFile(join(root, 'build-web/limits.txt'), table.map(({ name, outcome, ms, heap }) =>
    `${name.padEnd(48)} ${ms.toFixed(0).padStart(6)} ms ${(heap / 2 ** 20).toFixed(1).padStart(6)} MiB  ${outcome.slice(0, 90)}`).join('\n') + '\n');
});

test('files over the readers\' size limits are refused before the engine copies them, with the command\'s message', async () => {
  const cases = [
    { name: 'huge.txt', size: 4 * 2 ** 20 + 1 },
    { name: 'huge.mid', size: 8 * 2 ** 20 + 1 },
  ];
  for (const c of cases) {
    const path = join(scratch, c.name);
    const bytes = Buffer.alloc(c.size, c.name.endsWith('.txt') ? 0x20 : 0);
    if (c.name.endsWith('.mid')) bytes.write('MThd');
    await writeFile(path, bytes);
    const native = await octobass('render', path, '-o', join(scratch, 'out.wav'));
    const expected = native.stderr.split('\n').find((line) => line.startsWith(path));
    assert.ok(expected, native.stderr);
    const ours = await page.evaluate(({ path, size, text }) => {
      const before = window.octobass.engine.memory.buffer.byteLength;
      try {
        if (text) window.octobass.readPattern(' '.repeat(size), path);
        else {
          const bytes = new Uint8Array(size);
          bytes.set([0x4d, 0x54, 0x68, 0x64]);  // MThd, as a MIDI file begins
          window.octobass.readMidi(bytes, path);
        }
        return null;
      } catch (error) {
        return { message: error.message, grew: window.octobass.engine.memory.buffer.byteLength - before };
      }
    }, { path, size: c.size, text: c.name.endsWith('.txt') });
    assert.deepEqual(ours, { message: expected, grew: 0 });
  }
});

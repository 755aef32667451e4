// The WebAssembly engine in Node.js and in Chromium beside the native one, in
// one run: the songs of bench/web-cases (one voice at rest, one moving, eight
// moving) in nanoseconds per voice-sample and their ratio to native, the live
// player's cost per 128-frame quantum for eight voices in Chromium, and the
// size of the engine's files. bench/web-run builds what it needs and runs it.
import { execFile } from 'node:child_process';
import { readFile, readdir, stat } from 'node:fs/promises';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { promisify } from 'node:util';
import { launchBrowser, openPage, root, startServer } from '../tests/web/support/harness.mjs';

const repetitions = Number(process.env.BENCH_REPETITIONS ?? 5);
const benchProgram = join(root, process.env.BENCH_BUILD_DIR ?? 'build-bench', 'bin/octobass_bench');
const site = join(root, 'build-web/site');
const cases = ['rest1', 'moving1', 'moving8'];
const TAIL = 0.5;  // as the native song benchmarks render

const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];

async function native() {
  const { stdout } = await promisify(execFile)(benchProgram, ['--benchmark_filter=^web/',
    `--benchmark_repetitions=${repetitions}`, '--benchmark_report_aggregates_only=true', '--benchmark_format=json'],
  { maxBuffer: 16 << 20 });
  const results = {};
  for (const b of JSON.parse(stdout).benchmarks) {
    if (b.aggregate_name !== 'median') continue;
    results[b.run_name.replace('web/', '')] = b.ns_per_sample / b.tracks;
  }
  return results;
}

// Runs where the engine is (Node.js or a page): renders each song
// `repetitions` times in this thread and gives ns per voice-sample.
async function measure({ engineUrl, texts, repetitions, tail }) {
  const { renderInput, renderRecord } = await import(engineUrl);
  const { octobass } = globalThis;
  const results = {};
  for (const [name, text] of Object.entries(texts)) {
    const { song } = octobass.readPattern(text, `${name}.txt`);
    const times = [];
    let samples = 0;
    for (let r = 0; r < repetitions; r++) {
      const start = performance.now();
      samples = renderRecord(octobass.engine, renderInput(song), { tail }).length;
      times.push(performance.now() - start);
    }
    times.sort((a, b) => a - b);
    results[name] = (times[times.length >> 1] * 1e6) / (samples * song.settings.tracks);
  }
  return results;
}

// The processor's work for a quantum, as the worklet calls it, timed in the
// page over many quanta; then the real worklet in an OfflineAudioContext.
async function liveCost({ text, quanta }) {
  const { octobass } = globalThis;
  const { Engine, writeSong } = await import('/engine/engine.js');
  const { song } = octobass.readPattern(text, 'moving8.txt');
  const engine = await Engine.instantiate(octobass.module);
  const e = engine.exports;
  const player = e.octobass_live_create(44100);
  engine.setInput(writeSong(song).record());
  e.octobass_live_set_song(player);
  e.octobass_live_play(player, 0, 0, 1);
  for (let q = 0; q < 1000; q++) e.octobass_live_render(player, 128);  // warm up
  const start = performance.now();
  for (let q = 0; q < quanta; q++) e.octobass_live_render(player, 128);
  const processor = ((performance.now() - start) * 1000) / quanta;

  const seconds = 20;
  const context = new OfflineAudioContext(1, 44100 * seconds, 44100);
  const { createPlayer } = await import('/engine/octobass.js');
  const live = await createPlayer(context, octobass);
  live.node.connect(context.destination);
  live.setSong(song);
  live.play({ loopPattern: true });
  await new Promise((done) => setTimeout(done, 100));  // the messages reach the processor
  const offlineStart = performance.now();
  const rendered = await context.startRendering();
  const worklet = ((performance.now() - offlineStart) * 1000) / (rendered.length / 128);
  let peak = 0;
  for (const x of rendered.getChannelData(0)) peak = Math.max(peak, Math.abs(x));
  return { processor, worklet, sounded: peak > 0 };
}

async function main() {
  const texts = {};
  for (const name of cases) texts[name] = await readFile(join(root, 'bench/web-cases', `${name}.txt`), 'utf8');

  const nativeResults = await native();

  const { loadOctobass } = await import(pathToFileURL(join(site, 'engine/octobass.js')));
  globalThis.octobass = await loadOctobass();
  const nodeResults = await measure({
    engineUrl: pathToFileURL(join(site, 'engine/engine.js')).href, texts, repetitions, tail: TAIL,
  });

  const server = await startServer();
  const browser = await launchBrowser();
  let chromiumResults;
  let live;
  try {
    const { page } = await openPage(browser.browser, `${server.url}/tests/engine.html`);
    chromiumResults = await page.evaluate(measure, { engineUrl: '/engine/engine.js', texts, repetitions, tail: TAIL });
    live = await page.evaluate(liveCost, { text: texts.moving8, quanta: 20000 });
  } finally {
    await browser.close();
    await server.close();
  }

  const row = (cells) => cells.map((c, i) => String(c).padStart(i === 0 ? 0 : 12)).join('');
  console.log(row(['song'.padEnd(10), 'native ns', 'node ns', 'chromium ns', 'node x', 'chromium x']));
  for (const name of cases) {
    const n = nativeResults[name];
    console.log(row([name.padEnd(10), n.toFixed(2), nodeResults[name].toFixed(2), chromiumResults[name].toFixed(2),
      (nodeResults[name] / n).toFixed(2), (chromiumResults[name] / n).toFixed(2)]));
  }
  console.log('(ns per voice-sample, medians of ' + repetitions + ' renders; x: times native)');
  const budget = (128 / 44100) * 1e6;
  console.log(`live player, eight moving voices, per 128-frame quantum at 44100 Hz (budget ${budget.toFixed(0)} us):`);
  console.log(`  processor work ${live.processor.toFixed(1)} us; whole worklet in an OfflineAudioContext ${live.worklet.toFixed(1)} us${live.sounded ? '' : ' (SILENT: the song did not play)'}`);
  const wasm = (await stat(join(site, 'engine/octobass.wasm'))).size;
  let glue = 0;
  for (const file of await readdir(join(site, 'engine'))) if (file.endsWith('.js')) glue += (await stat(join(site, 'engine', file))).size;
  console.log(`size: octobass.wasm ${(wasm / 1024).toFixed(1)} KiB + JavaScript ${(glue / 1024).toFixed(1)} KiB = ${((wasm + glue) / 1024).toFixed(1)} KiB`);
}

await main();

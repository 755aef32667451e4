// The WebAssembly engine in Node.js and in Chromium beside the native one, in
// one run: the songs of bench/web-cases (one voice at rest, one moving, eight
// moving) in nanoseconds per voice-sample and their ratio to native, the live
// player's cost per 128-frame quantum for eight voices in Chromium, and the
// size of the engine's files. bench/web-run builds what it needs and runs it.
import { execFile } from 'node:child_process';
import { readFile, readdir, stat } from 'node:fs/promises';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { promisify } from 'node:util';
import { launchBrowser, openPage, root, startServer } from '../tests/web/support/harness.mjs';

const repetitions = Number(process.env.BENCH_REPETITIONS ?? 7);  // rounds
const benchProgram = join(root, process.env.BENCH_BUILD_DIR ?? 'build-bench', 'bin/octobass_bench');
const site = resolve(root, process.env.OCTOBASS_SITE ?? 'build-web/site');  // as the test server serves
const cases = ['rest1', 'moving1', 'moving8'];
const TAIL = 0.5;  // as the native song benchmarks render

const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];

// One native measurement of every song: the song benchmarks' CPU time
// per voice-sample.
async function nativeRound() {
  const { stdout } = await promisify(execFile)(benchProgram, ['--benchmark_filter=^web/', '--benchmark_format=json'],
    { maxBuffer: 16 << 20 });
  const results = {};
  for (const b of JSON.parse(stdout).benchmarks) results[b.run_name.replace('web/', '')] = b.ns_per_sample / b.tracks;
  return results;
}

// What every side times is the CPU time of the thread that renders, for the
// engine's own work as the native song benchmarks time it: a player made for
// the song and its blocks rendered, nothing copied out. CPU time, because on
// a shared machine the other processes stretch wall-clock time by as much as
// twice (the native counters are per CPU time too); warm renders, because
// WebAssembly starts in a baseline compiler and moves its hot functions to
// the optimizing one as they run.
const WARM_UP = 3;

// In the engine's thread (Node.js or the page): reads the songs once.
async function prepare({ engineUrl, texts }) {
  const { renderInput } = await import(engineUrl);
  globalThis.benchSongs = {};
  for (const [name, text] of Object.entries(texts)) {
    const { song } = globalThis.octobass.readPattern(text, `${name}.txt`);
    globalThis.benchSongs[name] = { record: renderInput(song), tracks: song.settings.tracks };
  }
}

// In the engine's thread: one render of a song; its samples. With api set,
// through renderRecord as a page calls it (which also scales the samples
// into a Float32Array of the whole song).
async function renderSong({ engineUrl, name, tail, api }) {
  const { engine } = globalThis.octobass;
  const { record } = globalThis.benchSongs[name];
  if (api) {
    const { renderRecord } = await import(engineUrl);
    return renderRecord(engine, record, { tail }).length;
  }
  const e = engine.exports;
  engine.setInput(record);
  const player = e.octobass_render_start(tail);
  if (player === 0) throw new Error(`${name} did not start`);
  let samples = 0;
  for (let count; (count = e.octobass_render_block(player)) > 0;) samples += count;
  e.octobass_render_end(player);
  return samples;
}

// Every song, and every song through the API, rendered WARM_UP times.
async function warmUp({ run, engineUrl, texts }) {
  for (const name of Object.keys(texts)) {
    for (const api of [false, true]) {
      for (let w = 0; w < WARM_UP; w++) await run(renderSong, { engineUrl, name, tail: TAIL, api });
    }
  }
}

// One measurement of every song (and of every song through the API) in ns
// per voice-sample; run(fn, argument) calls fn in the engine's thread, cpu()
// reads that thread's CPU time in ns, idle is what a call of nothing costs
// there.
async function renderRound({ run, cpu, idle, engineUrl, texts, tracks }) {
  const results = {};
  for (const name of Object.keys(texts)) {
    for (const api of [false, true]) {
      // Back to back, as the native benchmark renders: the median of three.
      const times = [];
      let samples = 0;
      for (let k = 0; k < 3; k++) {
        const before = await cpu();
        samples = await run(renderSong, { engineUrl, name, tail: TAIL, api });
        times.push((await cpu()) - before - idle);
      }
      results[api ? `${name} api` : name] = median(times) / (samples * tracks[name]);
    }
  }
  return results;
}

// Medians, key by key, of a list of rounds.
function medians(rounds) {
  const results = {};
  for (const key of Object.keys(rounds[0])) results[key] = median(rounds.map((round) => round[key]));
  return results;
}

// CPU time in ns of the main thread of each of a Chromium's renderers (the
// page's scripts run there), by process id, read from /proc while they wait,
// so up to date.
async function rendererTimes(browserPid) {
  const parents = new Map();
  const renderers = [];
  for (const entry of await readdir('/proc')) {
    if (!/^[0-9]+$/.test(entry)) continue;
    try {
      const stat = await readFile(`/proc/${entry}/stat`, 'utf8');
      parents.set(entry, stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if ((await readFile(`/proc/${entry}/cmdline`, 'utf8')).includes('--type=renderer')) renderers.push(entry);
    } catch {
      // a process that ended meanwhile
    }
  }
  const times = new Map();
  for (const pid of renderers) {
    let ancestor = parents.get(pid);
    while (ancestor && ancestor !== String(browserPid) && ancestor !== '0') ancestor = parents.get(ancestor);
    if (ancestor !== String(browserPid)) continue;  // another browser's
    try {
      times.set(pid, Number((await readFile(`/proc/${pid}/task/${pid}/schedstat`, 'utf8')).split(' ')[0]));
    } catch {
      // ended meanwhile
    }
  }
  return times;
}

// The page's renderer: the one whose main thread works while the page keeps
// busy for half a second (another renderer may still be busy starting up:
// call this once the page has worked a while). Returns a reader of its CPU
// time in ns.
async function pageCpu(browserPid, run) {
  const busy = 500;
  const before = await rendererTimes(browserPid);
  await run((milliseconds) => {
    const end = performance.now() + milliseconds;
    while (performance.now() < end);
  }, busy);
  const after = await rendererTimes(browserPid);
  let busiest = null;
  for (const [pid, time] of after) {
    if (before.has(pid) && (busiest === null || time - before.get(pid) > after.get(busiest) - before.get(busiest))) busiest = pid;
  }
  // Even on a loaded machine the page's thread gets a good share of the time.
  if (busiest === null || after.get(busiest) - before.get(busiest) < busy * 0.25e6) {
    throw new Error('no renderer of the page found in /proc');
  }
  return async () => Number((await readFile(`/proc/${busiest}/task/${busiest}/schedstat`, 'utf8')).split(' ')[0]);
}

// The median CPU cost of calling nothing through run.
async function idleCost(run, cpu) {
  const times = [];
  for (let r = 0; r < 9; r++) {
    const before = await cpu();
    await run(() => 0, {});
    times.push((await cpu()) - before);
  }
  return median(times);
}

// The processor's work for a quantum, as the worklet calls it: a live
// player in the page, warmed up, then many quanta in one call (CPU-timed
// from outside).
async function liveSetup({ text }) {
  const { octobass } = globalThis;
  const { Engine, writeSong } = await import('/engine/engine.js');
  const { song } = octobass.readPattern(text, 'moving8.txt');
  const engine = await Engine.instantiate(octobass.module);
  const e = engine.exports;
  const player = e.octobass_live_create(44100);
  engine.setInput(writeSong(song).record());
  e.octobass_live_set_song(player);
  e.octobass_live_play(player, 0, 0, 1);
  for (let q = 0; q < 2000; q++) e.octobass_live_render(player, 128);  // warm up
  globalThis.benchLive = { e, player };
}

function liveQuanta({ quanta }) {
  const { e, player } = globalThis.benchLive;
  for (let q = 0; q < quanta; q++) e.octobass_live_render(player, 128);
  return quanta;
}

// The real worklet in an OfflineAudioContext: wall-clock time per quantum,
// all of it (the audio thread's work, the messages, the context's own).
async function offlineWorklet({ text }) {
  const { octobass } = globalThis;
  const { song } = octobass.readPattern(text, 'moving8.txt');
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
  return { worklet, sounded: peak > 0 };
}

async function main() {
  const texts = {};
  for (const name of cases) texts[name] = await readFile(join(root, 'bench/web-cases', `${name}.txt`), 'utf8');
  const tracks = {};
  for (const name of cases) tracks[name] = Number(/^tracks\s+(\d+)/m.exec(texts[name])[1]);

  const { loadOctobass } = await import(pathToFileURL(join(site, 'engine/octobass.js')));
  globalThis.octobass = await loadOctobass();
  const nodeEngineUrl = pathToFileURL(join(site, 'engine/engine.js')).href;
  await prepare({ engineUrl: nodeEngineUrl, texts });
  const nodeRun = (fn, argument) => fn(argument);
  const nodeCpu = () => {
    const { user, system } = process.cpuUsage();
    return (user + system) * 1000;
  };
  const node = { run: nodeRun, cpu: nodeCpu, engineUrl: nodeEngineUrl, texts, tracks };
  await warmUp(node);
  node.idle = await idleCost(nodeRun, nodeCpu);

  // The sides take turns, round by round, so that a change in the machine's
  // load meets all three alike.
  const rounds = { native: [], node: [], chromium: [] };
  const server = await startServer();
  const browser = await launchBrowser();
  let live;
  try {
    const { page } = await openPage(browser.browser, `${server.url}/tests/engine.html`);
    const run = (fn, argument) => page.evaluate(fn, argument);
    await run(prepare, { engineUrl: '/engine/engine.js', texts });
    const chromium = { run, engineUrl: '/engine/engine.js', texts, tracks };
    await warmUp(chromium);
    const cpu = await pageCpu(browser.browser.process().pid, run);
    Object.assign(chromium, { cpu, idle: await idleCost(run, cpu) });

    for (let r = 0; r < repetitions; r++) {
      rounds.native.push(await nativeRound());
      rounds.node.push(await renderRound(node));
      rounds.chromium.push(await renderRound(chromium));
    }

    await run(liveSetup, { text: texts.moving8 });
    const quanta = 20000;
    const before = await cpu();
    await run(liveQuanta, { quanta });
    const processor = ((await cpu()) - before) / 1000 / quanta;
    live = { processor, ...(await run(offlineWorklet, { text: texts.moving8 })) };
  } finally {
    await browser.close();
    await server.close();
  }
  if (process.env.BENCH_ROUNDS) console.log(JSON.stringify(rounds, (k, v) => (typeof v === "number" ? Number(v.toFixed(1)) : v)));
  const nativeResults = medians(rounds.native);
  const nodeResults = medians(rounds.node);
  const chromiumResults = medians(rounds.chromium);

  const row = (cells) => cells.map((c, i) => String(c).padStart(i === 0 ? 0 : 12)).join('');
  console.log(row(['song'.padEnd(10), 'native ns', 'node ns', 'chromium ns', 'node x', 'chromium x']));
  for (const name of cases) {
    const n = nativeResults[name];
    console.log(row([name.padEnd(10), n.toFixed(2), nodeResults[name].toFixed(2), chromiumResults[name].toFixed(2),
      (nodeResults[name] / n).toFixed(2), (chromiumResults[name] / n).toFixed(2)]));
  }
  console.log(`(CPU ns per voice-sample, medians of ${repetitions} rounds; x: times native)`);
  console.log('through the API (renderRecord, the samples scaled into one Float32Array), ns per voice-sample:');
  for (const name of cases) {
    console.log(`  ${name.padEnd(10)} node ${nodeResults[`${name} api`].toFixed(2)}, chromium ${chromiumResults[`${name} api`].toFixed(2)}`);
  }
  const budget = (128 / 44100) * 1e6;
  console.log(`live player, eight moving voices, per 128-frame quantum at 44100 Hz (budget ${budget.toFixed(0)} us):`);
  console.log(`  processor work ${live.processor.toFixed(1)} us of CPU; whole worklet in an OfflineAudioContext ${live.worklet.toFixed(1)} us of wall-clock time${live.sounded ? '' : ' (SILENT: the song did not play)'}`);
  const wasm = (await stat(join(site, 'engine/octobass.wasm'))).size;
  let glue = 0;
  for (const file of await readdir(join(site, 'engine'))) if (file.endsWith('.js')) glue += (await stat(join(site, 'engine', file))).size;
  console.log(`size: octobass.wasm ${(wasm / 1024).toFixed(1)} KiB + JavaScript ${(glue / 1024).toFixed(1)} KiB = ${((wasm + glue) / 1024).toFixed(1)} KiB`);
}

await main();

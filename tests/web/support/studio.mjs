// What the studio page tests share, over the browser tests' harness: the
// page opened with its problems recorded, keys, the song's text and the text
// expected for cells set in a new song.

import { after, before } from 'node:test';
import { launchBrowser, startServer } from './harness.mjs';

export { command as commandPath, root as repository, run } from './harness.mjs';

// A page that records console errors, page errors and failed requests.
export async function openStudio(browser, url, { width = 1400, height = 900 } = {}) {
  const page = await browser.newPage();
  await page.setViewport({ width, height });
  const problems = [];
  page.on('console', (message) => { if (message.type() === 'error') problems.push(`console: ${message.text()}`); });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('requestfailed', (request) => problems.push(`failed request: ${request.url()} ${request.failure()?.errorText}`));
  page.on('response', (response) => { if (response.status() >= 400) problems.push(`HTTP ${response.status()}: ${response.url()}`); });
  await page.goto(url);
  await waitReady(page);
  return { page, problems };
}

export async function waitReady(page) {
  await page.waitForFunction(() => document.documentElement.dataset.ready !== undefined, { timeout: 20000 });
  const state = await page.evaluate(() => document.documentElement.dataset.ready);
  if (state !== 'true') throw new Error(`page failed to start: ${await page.$eval('#error', (e) => e.textContent)}`);
}

// A fresh start: no autosaved song, no share link.
export async function freshStudio(page, url) {
  await page.goto('about:blank');  // the page before keeps any edit not yet autosaved
  await page.goto(url);
  await waitReady(page);
  await page.evaluate(() => localStorage.clear());
  await page.goto(url);
  await waitReady(page);
}

// A fresh studio with a bundled example opened, once its name is the title.
export async function openExample(page, url, file) {
  await freshStudio(page, url);
  await page.select('#examples', file);
  await page.waitForFunction((name) => document.title.startsWith(name), {}, file.replace(/\.[a-z]+$/, ''));
}

export async function press(page, ...keys) {
  for (const key of keys) {
    const parts = key.split('+');
    const main = parts.pop();
    for (const modifier of parts) await page.keyboard.down(modifier);
    await page.keyboard.press(main);
    for (const modifier of parts.reverse()) await page.keyboard.up(modifier);
  }
}

export const patternText = (page) => page.evaluate(() => window.octobassStudio.patternText());

// The text the engine writes for the page's new song (the engine's empty
// song with one empty pattern of four beats, named pattern1) with the given
// cells set ([tick, track, column, value]); the bytes are laid out as the
// Song shape says, independent of the page's editing code.
export function expectedText(page, cells) {
  return page.evaluate((cells) => {
    const { engine } = window.octobassStudio;
    const song = engine.emptySong();
    const { tracks, ticksPerBeat } = song.settings;
    const ticks = ticksPerBeat * 4;
    const rows = new Uint8Array(ticks * tracks * song.rowBytes);
    for (let at = 0; at < rows.length; ++at) rows[at] = engine.description.columns[at % song.rowBytes].empty;
    song.patterns = [{ name: 'pattern1', ticks, rows, tempoChanges: [] }];
    song.order = [0];
    for (const [tick, track, column, value] of cells) rows[(tick * tracks + track) * song.rowBytes + column] = value;
    return engine.writePattern(song);
  }, cells);
}

// The index of the description's column with this label.
export function columnIndex(page, label) {
  return page.evaluate((label) =>
    window.octobassStudio.engine.description.columns.find((c) => c.label === label).index, label);
}

// The page's file input given a file's bytes.
export async function openFile(page, path) {
  const input = await page.$('#open-file');
  await input.uploadFile(path);
}

// Registers hooks that start the server, the browser and a studio page before
// the suite's tests and close them after, also when a test fails. The
// returned object holds { server, page, problems } once the tests run.
export function useStudio() {
  const studio = {};
  let chromium;
  before(async () => {
    studio.server = await startServer();
    chromium = await launchBrowser();
    Object.assign(studio, await openStudio(chromium.browser, studio.server.url));
  });
  after(async () => {
    await chromium?.close();
    await studio.server?.close();
  });
  return studio;
}

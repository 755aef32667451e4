// What the browser tests share: a static server on 127.0.0.1 for the built
// site (build-web/site, made by scripts/web --build-only) and the test pages,
// Debian's Chromium through puppeteer-core, and the native command.
import { execFile } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import puppeteer from 'puppeteer-core';

export const root = fileURLToPath(new URL('../../..', import.meta.url));
const site = resolve(root, process.env.OCTOBASS_SITE ?? 'build-web/site');
const pages = resolve(root, 'tests/web/pages');
export const command = resolve(root, process.env.OCTOBASS_COMMAND ?? 'build/bin/octobass');

const TYPES = {
  '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.json': 'application/json',
  '.wasm': 'application/wasm', '.txt': 'text/plain', '.mid': 'audio/midi', '.css': 'text/css',
};

// Serves / from the site and /tests/ from tests/web/pages.
export async function startServer() {
  const server = createServer(async (request, response) => {
    const path = decodeURIComponent(new URL(request.url, 'http://127.0.0.1').pathname);
    const [base, rest] = path.startsWith('/tests/') ? [pages, path.slice(7)] : [site, path.slice(1)];
    const file = normalize(join(base, rest || 'index.html'));
    try {
      if (!file.startsWith(base)) throw new Error('outside');
      const body = await readFile(file);
      response.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
      response.end(body);
    } catch {
      response.writeHead(404);
      response.end();
    }
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((done) => { server.closeAllConnections(); server.close(done); }),
  };
}

// Chromium headless with a fresh profile; live audio needs no gesture.
export async function launchBrowser() {
  const profile = await mkdtemp(join(tmpdir(), 'octobass-chromium-'));
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required',
    `--user-data-dir=${profile}`];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium', headless: true, args, pipe: true,
  });
  return {
    browser,
    close: async () => {
      await browser.close().catch(() => {});
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// A page at the server's path, its console errors and page errors kept.
export async function openPage(browser, url) {
  const page = await browser.newPage();
  const errors = [];
  page.on('console', (message) => { if (message.type() === 'error') errors.push(message.text()); });
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('requestfailed', (request) => errors.push(`failed to load ${request.url()}`));
  await page.goto(url);
  await page.waitForFunction('window.ready === true || window.failure !== undefined', { timeout: 30000 });
  const failure = await page.evaluate(() => window.failure);
  if (failure) throw new Error(`the page did not start: ${failure}`);
  return { page, errors };
}

export const run = promisify(execFile);

// Runs the native command; resolves { stdout, stderr, code } whatever the exit.
export async function octobass(...args) {
  try {
    const { stdout, stderr } = await run(command, args, { maxBuffer: 64 << 20 });
    return { stdout, stderr, code: 0 };
  } catch (error) {
    return { stdout: error.stdout, stderr: error.stderr, code: error.code };
  }
}

// The samples of a 32-bit float WAV file.
export async function readFloatWav(path) {
  const bytes = await readFile(path);
  if (bytes.toString('ascii', 0, 4) !== 'RIFF' || bytes.toString('ascii', 8, 12) !== 'WAVE') {
    throw new Error(`${path} is not a WAV file`);
  }
  let format = null;
  for (let at = 12; at + 8 <= bytes.length;) {
    const id = bytes.toString('ascii', at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    if (id === 'fmt ') format = { code: bytes.readUInt16LE(at + 8), bits: bytes.readUInt16LE(at + 22) };
    if (id === 'data') {
      if (format?.code !== 3 || format.bits !== 32) throw new Error(`${path} does not hold 32-bit floats`);
      const data = bytes.subarray(at + 8, at + 8 + size);
      return new Float32Array(data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength));
    }
    at += 8 + size + (size & 1);
  }
  throw new Error(`${path} has no data chunk`);
}

// How close two renders are: the share of bit-identical samples and the
// largest difference in dBFS (-Infinity when none).
export function compareSamples(ours, theirs) {
  const length = Math.min(ours.length, theirs.length);
  const a = new Uint32Array(ours.buffer, ours.byteOffset, ours.length);
  const b = new Uint32Array(theirs.buffer, theirs.byteOffset, theirs.length);
  let identical = 0;
  let peak = 0;
  for (let k = 0; k < length; k++) {
    if (a[k] === b[k]) identical++;
    else peak = Math.max(peak, Math.abs(ours[k] - theirs[k]));
  }
  return { identicalShare: length === 0 ? 1 : identical / length, peakDbfs: 20 * Math.log10(peak) };
}

// Float32Array samples out of a page, carried as base64.
export function decodeSamples(base64) {
  const bytes = Buffer.from(base64, 'base64');
  return new Float32Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength));
}

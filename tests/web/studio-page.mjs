// The studio page loads cleanly, builds its grid from the engine's
// description, keeps the song through a failed open, a share link and a
// reload, and opens and plays each bundled example.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  freshStudio, openFile, patternText, press, useStudio, waitReady,
} from './support/studio.mjs';

describe('studio page', () => {
  const studio = useStudio();
  let page;
  let server;
  let problems;
  let scratch;

  before(async () => {
    ({ page, server, problems } = studio);
    scratch = await mkdtemp(join(tmpdir(), 'octobass-studio-files-'));
  });

  after(async () => {
    if (scratch) await rm(scratch, { recursive: true, force: true });
  });

  it('loads with no console error or failed request', async () => {
    await freshStudio(page, server.url);
    assert.deepEqual(problems, []);
  });

  it('builds its columns and attributes from the description', async () => {
    const seen = await page.evaluate(() => {
      const { description } = window.octobassStudio.engine;
      const headers = [...document.querySelectorAll('#grid .row.head [role="columnheader"]')].slice(1);
      const tracks = window.octobassStudio.model.tracks;
      return {
        expected: Array.from({ length: tracks }, () => description.columns.map((c) => c.label)).flat(),
        shown: headers.map((h) => h.title),
        abbreviations: description.columns.map((c) => c.abbreviation),
        shownAbbreviations: headers.slice(0, description.columns.length).map((h) => h.textContent.trim()),
        attributes: description.attributes.map((a) => [a.name, String(a.min), String(a.max)]),
        shownAttributes: [...document.querySelectorAll('#attributes label')].map((l) =>
          [l.firstChild.textContent.trim(), l.querySelector('input').min, l.querySelector('input').max]),
      };
    });
    assert.ok(seen.expected.length > 0);
    assert.deepEqual(seen.shown, seen.expected);
    assert.deepEqual(seen.shownAbbreviations, seen.abbreviations);
    assert.deepEqual(seen.shownAttributes, seen.attributes);
  });

  it('shows a malformed file\'s located error and keeps the song', async () => {
    await freshStudio(page, server.url);
    await page.select('#examples', 'acid.txt');
    await page.waitForFunction(() => document.title.startsWith('acid'));
    const before = await patternText(page);
    const cases = [
      ['broken.txt', 'tempo 120\npattern a\n  zz zz\n', /broken\.txt:3:\d+: /],
      ['binary.txt', Buffer.from([0xff, 0xfe, 0x00, 0x41]), /binary\.txt/],
      ['short.mid', Buffer.from('MThd\x00\x00\x00\x06\x00'), /short\.mid/],
    ];
    for (const [name, content, message] of cases) {
      const path = join(scratch, name);
      await writeFile(path, content);
      await openFile(page, path);
      await page.waitForFunction(() => !document.getElementById('error').hidden);
      const error = await page.$eval('#error', (e) => e.textContent);
      assert.match(error, message, name);
      assert.equal(await patternText(page), before, `${name} changed the song`);
      await page.evaluate(() => { document.getElementById('error').hidden = true; });
    }
  });

  it('restores the song exactly from a share link and after a reload', async () => {
    await freshStudio(page, server.url);
    await page.select('#examples', 'groove.txt');
    await page.waitForFunction(() => document.title.startsWith('groove'));
    await page.focus('#grid');
    await press(page, 'ArrowDown', 'ArrowDown', '7', 'F');  // one edit of our own
    const edited = await patternText(page);
    await page.click('#share');
    await page.waitForFunction(() => location.hash.startsWith('#song='));
    const link = await page.evaluate(() => location.href);

    // The link in a page that has a different song autosaved.
    await page.evaluate(() => localStorage.clear());
    await page.goto(server.url);
    await waitReady(page);
    await page.select('#examples', 'acid.txt');
    await page.waitForFunction(() => document.title.startsWith('acid'));
    await page.goto('about:blank');
    await page.goto(link);
    await waitReady(page);
    assert.equal(await patternText(page), edited, 'share link');

    // Autosave: an edit, then a reload straight after it.
    await page.goto(server.url);
    await waitReady(page);
    await page.focus('#grid');
    await press(page, 'ArrowDown', '3', '3');
    const beforeReload = await patternText(page);
    await page.reload();
    await waitReady(page);
    assert.equal(await patternText(page), beforeReload, 'autosave');
  });

  it('opens and plays each example', async () => {
    await freshStudio(page, server.url);
    const examples = await page.$$eval('#examples option', (options) => options.map((o) => o.value).filter(Boolean));
    assert.ok(examples.length > 0);
    for (const file of examples) {
      await page.select('#examples', file);
      await page.waitForFunction((name) => document.title.startsWith(name), {}, file.replace(/\.[a-z]+$/, ''));
      const same = await page.evaluate(async (file) => {
        const { engine, model } = window.octobassStudio;
        const bytes = new Uint8Array(await (await fetch(`examples/${file}`)).arrayBuffer());
        const { song } = file.endsWith('.mid') ? engine.readMidi(bytes, file)
          : engine.readPattern(new TextDecoder().decode(bytes), file);
        return engine.writePattern(song) === engine.writePattern(model.song);
      }, file);
      assert.ok(same, `${file} opened as the engine reads it`);
      await page.click('#play');
      await page.waitForFunction(() => document.documentElement.dataset.position !== undefined &&
        document.documentElement.dataset.position !== '0:0', { timeout: 10000 });
      await page.click('#play');
      await page.waitForFunction(() => document.documentElement.dataset.playing === 'false');
      await page.evaluate(() => { delete document.documentElement.dataset.position; });
    }
    assert.deepEqual(problems.filter((p) => !p.includes('about:blank')), []);
  });

  it('loops a new pattern that is not in the order yet', async () => {
    await freshStudio(page, server.url);
    await page.select('#examples', 'acid.txt');
    await page.waitForFunction(() => document.title.startsWith('acid'));
    await page.click('#pattern-new');
    const added = await page.$eval('#grid', (grid) => grid.dataset.pattern);
    const order = await page.evaluate(() => window.octobassStudio.model.song.order.map(String));
    assert.ok(!order.includes(added));
    await page.click('#play');
    await page.waitForFunction((added) => document.documentElement.dataset.playingPattern === added &&
      /^0:([4-9]|1\d)$/.test(document.documentElement.dataset.position), { timeout: 10000 }, added);
    await page.click('#play');
    assert.deepEqual(await page.evaluate(() => window.octobassStudio.model.song.order.map(String)), order);
  });
});

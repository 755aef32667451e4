// Share links in the studio page: the link opens its song, the address is
// cleaned and the song becomes the autosave, so an edit then a reload keeps
// the edit; the autosaved song the link replaced can be restored once.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { test } from 'node:test';
import { freshStudio, patternText, repository, useStudio, waitReady } from './support/studio.mjs';

const studio = useStudio();

async function setTempo(page, bpm) {
  await page.evaluate((bpm) => {
    const field = document.getElementById('tempo');
    field.value = String(bpm);
    field.dispatchEvent(new Event('change', { bubbles: true }));
  }, bpm);
  // Autosaved a moment after the edit.
  await page.waitForFunction((bpm) => localStorage.getItem('octobass-studio:song')?.includes(`tempo ${bpm}\n`), {}, bpm);
}

const tempoOf = (text) => Number(/^tempo (\d+)$/m.exec(text)?.[1]);

test('a share link, then an edit, then a reload keeps the edit; the song before can be restored once', async () => {
  const { page, server, problems } = studio;
  const home = `${server.url}/`;
  await freshStudio(page, home);
  await setTempo(page, 111);
  const acid = await readFile(join(repository, 'examples/acid.txt'), 'utf8');
  const link = await page.evaluate(async (text) => (await import('/studio/share.js')).shareLink(text, location.href), acid);

  await page.goto('about:blank');
  await page.goto(link);
  await waitReady(page);
  assert.equal(await page.evaluate(() => location.href), home, 'the address is cleaned');
  const shared = await patternText(page);
  assert.equal(tempoOf(shared), 130, 'the shared song is open');
  assert.equal(await page.evaluate(() => localStorage.getItem('octobass-studio:song')), acid, 'and autosaved');
  assert.ok(await page.$('#previous-notice'), 'the song before is offered');

  await setTempo(page, 142);
  await page.reload();
  await waitReady(page);
  assert.equal(tempoOf(await patternText(page)), 142, 'the edit survives the reload');
  assert.equal(await page.$('#previous-notice'), null, 'no offer after a reload');

  // The link again, given to the open page: the song before it (tempo 142)
  // comes back from the notice, once.
  await page.goto(link);
  await page.waitForFunction(() => location.hash === '' && document.getElementById('previous-notice'));
  assert.equal(tempoOf(await patternText(page)), 130);
  await page.click('#previous-notice button');
  assert.equal(tempoOf(await patternText(page)), 142, 'restored');
  assert.equal(await page.$('#previous-notice'), null);
  await page.waitForFunction(() => localStorage.getItem('octobass-studio:song')?.includes('tempo 142\n'));
  assert.equal(await page.evaluate(() => localStorage.getItem('octobass-studio:previous')), null, 'offered once');
  await page.reload();
  await waitReady(page);
  assert.equal(tempoOf(await patternText(page)), 142);
  assert.deepEqual(problems, []);
});

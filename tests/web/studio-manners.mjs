// Manners: an accessibility audit with no serious finding, every control
// reached from the keyboard alone, a phone-sized screen without sideways
// scrolling of the page and with the play button and every step on its first
// screen, and the screenshots docs/web.md shows (written into
// build-web/pictures/, or where OCTOBASS_PICTURES names: scripts/make-pictures
// sets it to docs/pictures/).

import { before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { freshStudio, repository, useStudio } from './support/studio.mjs';

const axePath = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
const pictures = process.env.OCTOBASS_PICTURES || join(repository, 'build-web/pictures');
const kSizes = [['desktop', 1280, 800], ['phone', 390, 844]];

describe('studio manners', () => {
  const studio = useStudio();
  let page;
  let server;

  before(async () => {
    ({ page, server } = studio);
  });

  async function showExample(width, height, example = 'acid.txt') {
    await page.setViewport({ width, height });
    await freshStudio(page, server.url);
    await page.select('#examples', example);
    await page.waitForFunction((name) => document.title.startsWith(name), {}, example.replace(/\.txt$/, ''));
  }

  it('passes the accessibility audit at both sizes, stopped and playing', async () => {
    for (const [size, width, height] of kSizes) {
      await showExample(width, height);
      await page.addScriptTag({ path: axePath });
      for (const state of ['stopped', 'playing']) {
        if (state === 'playing') {
          await page.click('#play');
          await page.waitForFunction(() => document.querySelector('#steps .step.playing') !== null);
        }
        const serious = await page.evaluate(async () => {
          const result = await window.axe.run(document, { resultTypes: ['violations'] });
          return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
            .map((v) => `${v.id}: ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', ')}`);
        });
        assert.deepEqual(serious, [], `${size} ${state}`);
      }
      await page.click('#play');
    }
  });

  it('reaches every control with the tab key alone, with a visible focus', async () => {
    await showExample(1400, 900);
    {
      const tab = 'page';
      const controls = await page.evaluate(() => {
        const all = document.querySelectorAll('button, select, input, a[href], [tabindex="0"]');
        return [...all].filter((e) => !e.disabled && e.offsetParent !== null && e.tabIndex >= 0).map((e, i) => {
          e.dataset.walk = String(i);
          return i;
        });
      });
      await page.evaluate(() => document.activeElement.blur());
      const reached = new Set();
      const unmarked = [];
      for (let i = 0; i < controls.length * 2 + 10; ++i) {
        await page.keyboard.press('Tab');
        const seen = await page.evaluate(() => {
          const e = document.activeElement;
          const style = getComputedStyle(e);
          const focusShown = style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0;
          return { walk: e.dataset.walk, focusShown, name: e.id || e.tagName };
        });
        if (seen.walk !== undefined) reached.add(Number(seen.walk));
        if (seen.walk !== undefined && !seen.focusShown) unmarked.push(seen.name);
      }
      const missed = await page.evaluate((reached) => [...document.querySelectorAll('[data-walk]')]
        .filter((e) => !reached.includes(Number(e.dataset.walk))).map((e) => e.id || e.getAttribute('aria-label') || e.outerHTML.slice(0, 60)),
      [...reached]);
      assert.deepEqual(missed, [], tab);
      assert.deepEqual([...new Set(unmarked)].filter((n) => n !== 'open-file'), [], `${tab}: focus not shown`);
    }
  });

  it('fits a phone-sized screen and writes the screenshots', async () => {
    await mkdir(pictures, { recursive: true });
    for (const [size, width, height] of kSizes) {
      await showExample(width, height, 'acid.txt');
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `${size}: the page scrolls sideways by ${overflow} px`);
      // The play button, the knobs and every step on the first screen.
      const below = await page.evaluate(() => ['#play', '#sound-panel', '#steps'].map((selector) => {
        const box = document.querySelector(selector).getBoundingClientRect();
        return [selector, box.bottom <= window.innerHeight && box.top >= 0];
      }).filter(([, seen]) => !seen).map(([selector]) => selector));
      assert.deepEqual(below, [], `${size}: not on the first screen`);
      const lines = await page.$$eval('#steps .step', (steps) => new Set(steps.slice(0, 16).map((s) => s.getBoundingClientRect().top)).size);
      assert.equal(lines, size === 'phone' ? 2 : 1, `${size}: 16 steps on ${lines} lines`);
      // Playing, so the running light, the meter, the scope and the playing row show.
      await page.click('#play');
      await page.waitForFunction(() => Number(document.getElementById('steps').dataset.lit) >= 5);
      await page.screenshot({ path: join(pictures, `studio-${size}-steps.png`) });
      await page.evaluate(() => document.querySelector('.editor').scrollIntoView());
      await page.screenshot({ path: join(pictures, `studio-${size}-tracker.png`) });
      await page.click('#play');
    }
  });
});

// The song beside the grid: the pattern being edited, the order list, tempo,
// ticks per beat, track count, the machine's attributes (from the engine's
// description) and mute and solo per track.

import { emptyPattern, freePatternName, withPatternTicks, withTrackCount } from './song-model.js';
import { escape } from './grid.js';

export class SongPanel {
  constructor(model, description, view) {
    this.model = model;
    this.description = description;
    this.view = view;  // { pattern(), setPattern(i), mute(track, on), solo(track, on) }
    this.orderPosition = 0;
    this.muted = new Set();
    this.soloed = new Set();
    const $ = (id) => document.getElementById(id);
    this.$ = $;
    const settings = () => this.model.song.settings;
    $('pattern-select').addEventListener('change', (e) => view.setPattern(Number(e.target.value)));
    $('pattern-new').addEventListener('click', () => this.addPattern(false));
    $('pattern-clone').addEventListener('click', () => this.addPattern(true));
    $('pattern-name').addEventListener('change', (e) => this.rename(e.target));
    $('pattern-ticks').addEventListener('change', (e) => {
      const ticks = this.whole(e.target, 1, 1024);
      if (ticks === null) return;
      model.edit('Pattern length', (song) => {
        const pattern = song.patterns[view.pattern()];
        if (pattern.ticks === ticks) return false;
        withPatternTicks(song, description, pattern, ticks);
        return 'song';
      });
    });
    $('tempo').addEventListener('change', (e) => this.setting(e.target, 'beatsPerMinute', 'Tempo', 1, 1000));
    $('ticks-per-beat').addEventListener('change', (e) => this.setting(e.target, 'ticksPerBeat', 'Ticks per beat', 1, 256));
    // Swing: the share of each pair of rows its first row takes, where the
    // engine's songs carry it.
    $('swing').addEventListener('change', (e) => this.setting(e.target, 'swing', 'Swing', 50, 75));
    const tracks = $('tracks');
    tracks.min = description.minTracks;
    tracks.max = description.maxTracks;
    tracks.addEventListener('change', (e) => {
      const count = this.whole(e.target, description.minTracks, description.maxTracks);
      if (count === null || count === settings().tracks) return;
      model.edit('Tracks', (song) => { withTrackCount(song, description, count); return 'song'; });
    });
    $('attributes').innerHTML = description.attributes.map((attribute, i) =>
      `<label title="${escape(attribute.description ?? '')}">${escape(attribute.name)} ` +
      `<input type="number" data-attribute="${i}" min="${attribute.min}" max="${attribute.max}" step="1"></label>`).join('');
    $('attributes').addEventListener('change', (e) => {
      const i = Number(e.target.dataset.attribute);
      const attribute = description.attributes[i];
      const value = this.whole(e.target, attribute.min, attribute.max);
      if (value === null) return;
      model.edit(attribute.name, (song) => {
        if (song.settings.attributes[i] === value) return false;
        song.settings.attributes[i] = value;
        return 'song';
      });
    });
    $('order').addEventListener('change', (e) => {
      const position = Number(e.target.dataset.position);
      model.edit('Order', (song) => { song.order[position] = Number(e.target.value); return 'song'; });
    });
    $('order').addEventListener('focusin', (e) => {
      if (e.target.dataset.position !== undefined) this.orderPosition = Number(e.target.dataset.position);
    });
    $('order-add').addEventListener('click', () => model.edit('Order', (song) => {
      song.order.splice(this.orderPosition + 1, 0, view.pattern());
      this.orderPosition += 1;
      return 'song';
    }));
    $('order-remove').addEventListener('click', () => model.edit('Order', (song) => {
      if (song.order.length <= 1) return false;
      song.order.splice(this.orderPosition, 1);
      this.orderPosition = Math.min(this.orderPosition, song.order.length - 1);
      return 'song';
    }));
    $('track-switches').addEventListener('change', (e) => {
      const track = Number(e.target.dataset.track);
      const set = e.target.dataset.kind === 'mute' ? this.muted : this.soloed;
      if (e.target.checked) set.add(track); else set.delete(track);
      view[e.target.dataset.kind](track, e.target.checked);
    });
  }

  // The input's value as a whole number within [lowest, highest], or null
  // when it is not one: then the field is refused with a message and shows
  // the value in force again (render() puts it back).
  whole(input, lowest, highest) {
    const value = Number(input.value);
    const fine = input.value.trim() !== '' && Number.isInteger(value) && value >= lowest && value <= highest;
    if (!fine) {
      const name = input.labels?.[0]?.textContent.trim() || input.getAttribute('aria-label') || 'The value';
      this.view.refuse?.(`${name} ${input.value.trim() || '(empty)'} refused: a whole number from ${lowest} to ${highest}.`);
      this.render();
    }
    return fine ? value : null;
  }

  setting(input, key, label, lowest, highest) {
    const value = this.whole(input, lowest, highest);
    if (value === null) return;
    this.model.edit(label, (song) => {
      if (song.settings[key] === value) return false;
      song.settings[key] = value;
      return 'song';
    });
  }

  rename(input) {
    const name = input.value;
    const index = this.view.pattern();
    const taken = this.model.song.patterns.some((p, i) => i !== index && p.name === name);
    const fine = /^[A-Za-z0-9_-]{1,64}$/.test(name) && !taken;
    input.setAttribute('aria-invalid', String(!fine));
    if (fine) this.model.edit('Rename', (song) => { song.patterns[index].name = name; return 'song'; });
  }

  addPattern(clone) {
    const index = this.view.pattern();
    this.model.edit(clone ? 'Duplicate pattern' : 'New pattern', (song) => {
      const source = song.patterns[index];
      const pattern = clone ? structuredClone(source) : emptyPattern(song, this.description, '', source.ticks);
      pattern.name = freePatternName(song, clone ? `${source.name}-` : 'pattern');
      song.patterns.push(pattern);
      return 'song';
    });
    this.view.setPattern(this.model.song.patterns.length - 1);
  }

  render() {
    const { song } = this.model;
    const $ = this.$;
    const current = this.view.pattern();
    const options = song.patterns.map((p, i) => `<option value="${i}"${i === current ? ' selected' : ''}>${escape(p.name)}</option>`);
    $('pattern-select').innerHTML = options.join('');
    $('pattern-name').value = song.patterns[current].name;
    $('pattern-ticks').value = song.patterns[current].ticks;
    $('tempo').value = song.settings.beatsPerMinute;
    $('ticks-per-beat').value = song.settings.ticksPerBeat;
    $('swing-label').hidden = song.settings.swing === undefined;
    $('swing').value = song.settings.swing ?? 50;
    $('tracks').value = song.settings.tracks;
    for (const input of $('attributes').querySelectorAll('input')) {
      input.value = song.settings.attributes[Number(input.dataset.attribute)];
    }
    this.orderPosition = Math.min(this.orderPosition, song.order.length - 1);
    $('order').innerHTML = song.order.map((patternIndex, position) =>
      `<li><select data-position="${position}" aria-label="Order position ${position + 1}">` +
      song.patterns.map((p, i) => `<option value="${i}"${i === patternIndex ? ' selected' : ''}>${escape(p.name)}</option>`).join('') +
      '</select></li>').join('');
    $('track-switches').innerHTML = Array.from({ length: song.settings.tracks }, (_, track) =>
      `<div class="track-switch">Track ${track + 1} ` +
      `<label><input type="checkbox" data-track="${track}" data-kind="mute"${this.muted.has(track) ? ' checked' : ''}> mute</label> ` +
      `<label><input type="checkbox" data-track="${track}" data-kind="solo"${this.soloed.has(track) ? ' checked' : ''}> solo</label></div>`).join('');
  }

  showPlaying(orderPosition) {
    for (const [i, item] of [...this.$('order').children].entries()) item.classList.toggle('playing', i === orderPosition);
  }
}

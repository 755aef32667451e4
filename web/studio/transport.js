// Playing through the engine's live player: the audio graph is made on the
// first play (browsers start audio only after a user gesture), then edits are
// passed on as they happen and heard from the next row.

export class Transport extends EventTarget {
  constructor(engine, createPlayer) {
    super();
    this.engine = engine;
    this.createPlayer = createPlayer;
    this.context = null;
    this.player = null;
    this.analyser = null;
    this.playing = false;
    this.starting = null;
  }

  async start() {
    if (this.player) return this.player;
    if (!this.starting) {
      this.starting = (async () => {
        // A failed start (no audio device) may be tried again.
        this.context = new AudioContext({ latencyHint: 'interactive' });
        const player = await this.createPlayer(this.context, this.engine);
        this.analyser = this.context.createAnalyser();
        this.analyser.fftSize = 2048;
        player.node.connect(this.analyser);
        this.analyser.connect(this.context.destination);
        player.onposition = (position) => this.dispatchEvent(new CustomEvent('position', { detail: position }));
        this.player = player;
        this.dispatchEvent(new Event('ready'));
        if (this.context.state !== 'running') await this.context.resume();
        return player;
      })().catch((error) => {
        this.starting = null;
        throw error;
      });
    }
    return this.starting;
  }

  // The live player when it exists, for key and MIDI input.
  live() {
    return this.player;
  }

  async play(song, options) {
    const player = await this.start();
    if (this.context.state !== 'running') await this.context.resume();
    player.setSong(song);
    this.song = song;
    player.play(options);
    this.playing = true;
    this.dispatchEvent(new Event('state'));
  }

  stop() {
    this.player?.stop();
    this.playing = false;
    this.dispatchEvent(new Event('state'));
  }

  // An edit of the song: rows are [pattern, tick, track, bytes] or null when
  // the whole song changed.
  changed(song, rows) {
    if (!this.player) return;
    if (!rows) {
      this.player.setSong(song);
      this.song = song;
      return;
    }
    for (const [pattern, tick, track, bytes] of rows) this.player.editRow(pattern, tick, track, bytes);
  }
}

// Listens to the player's output for the live tests: the context frame of
// the first sample that is not zero after being armed, of the last one, and
// of the last one at -60 dBFS or more.
const LOUD = 0.001;

class Probe extends AudioWorkletProcessor {
  constructor() {
    super();
    this.armed = false;
    this.last = -1;
    this.lastLoud = -1;
    this.port.onmessage = ({ data }) => {
      if (data === 'arm') this.armed = true;
      if (data === 'query') {
        this.port.postMessage({ type: 'state', last: this.last, lastLoud: this.lastLoud, now: currentFrame });
      }
    };
  }

  process(inputs) {
    const input = inputs[0][0];
    if (input === undefined) return true;
    for (let k = 0; k < input.length; k++) {
      if (input[k] === 0) continue;
      this.last = currentFrame + k;
      if (Math.abs(input[k]) >= LOUD) this.lastLoud = currentFrame + k;
      if (this.armed) {
        this.armed = false;
        this.port.postMessage({ type: 'first', frame: currentFrame + k });
      }
    }
    return true;
  }
}

registerProcessor('probe', Probe);

// Records what reaches it, from its first quantum on, by context frame, into
// a buffer of the size asked for; says { started } at once, and sends { start (the context frame of the first sample),
// samples } once full. Passes nothing on: its output is silent.
class Recorder extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.samples = new Float32Array(options.processorOptions.frames);
    this.count = 0;
    this.start = -1;
    this.done = false;
  }

  process(inputs) {
    if (this.done) return false;
    const input = inputs[0][0];
    if (this.start < 0) {
      this.start = currentFrame;
      this.port.postMessage({ started: currentFrame });
    }
    // Placed by the context's frame: a quantum the node was not called for
    // (its connection not yet in the graph) stays silent, not shifting the rest.
    this.count = Math.min(currentFrame - this.start, this.samples.length);
    const n = Math.min(128, this.samples.length - this.count);
    if (input === undefined) this.samples.fill(0, this.count, this.count + n);
    else this.samples.set(input.subarray(0, n), this.count);
    this.count += n;
    if (this.count === this.samples.length) {
      this.done = true;
      this.port.postMessage({ start: this.start, samples: this.samples }, [this.samples.buffer]);
      return false;
    }
    return true;
  }
}

registerProcessor('recorder', Recorder);

// Offline renders away from the page's thread: one song per worker, which the
// page ends to cancel.
import { Engine, renderRecord } from './engine.js';

self.onmessage = async ({ data }) => {
  try {
    const engine = await Engine.instantiate(data.module);
    const samples = renderRecord(engine, data.record, {
      tail: data.tail,
      gain: data.gain,
      onProgress: (done, total) => self.postMessage({ type: 'progress', done, total }),
    });
    self.postMessage({ type: 'done', samples }, [samples.buffer]);
  } catch (error) {
    self.postMessage({ type: 'error', error: { message: error.message, ...error } });
  }
};

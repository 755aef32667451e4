// Web MIDI input: notes, controllers and programs from every input play the tracks live,
// channel 1 on track 1 and so on, as the plug-in maps them.

const kNoteOff = 0x80;
const kNoteOn = 0x90;
const kControlChange = 0xb0;
const kProgramChange = 0xc0;

// playerFor(track) resolves to the live player when the track exists, or is
// null for a channel beyond the song's tracks.
export async function connectMidi(playerFor) {
  if (!navigator.requestMIDIAccess) throw new Error('this browser has no Web MIDI');
  const access = await navigator.requestMIDIAccess();
  const listen = (input) => {
    input.onmidimessage = async ({ data }) => {
      const status = data[0] & 0xf0;
      const track = data[0] & 0x0f;
      const waiting = playerFor(track);
      if (!waiting) return;
      const player = await waiting;
      if (status === kNoteOn && data[2] > 0) player.noteOn(track, data[1], data[2]);
      else if (status === kNoteOff || status === kNoteOn) player.noteOff(track, data[1]);
      else if (status === kControlChange) player.controlChange(track, data[1], data[2]);
      else if (status === kProgramChange) player.programChange(track, data[1]);
    };
  };
  access.inputs.forEach(listen);
  access.onstatechange = ({ port }) => { if (port.type === 'input' && port.state === 'connected') listen(port); };
  const names = [...access.inputs.values()].map((input) => input.name);
  return names.length ? `MIDI input from ${names.join(', ')}.` : 'No MIDI input yet; plug one in.';
}

// Note bytes as the machine stores them (octave in the high four bits,
// semitone 1 for C to 12 for B in the low four) and the computer-keyboard
// layout that enters them: the bottom letter row plays the lower octave, the
// top row the upper one, the row above each holding the sharps.

export const kSemitones = 12;

export function noteByte(octave, semitone) {
  return (octave << 4) | semitone;
}

export function isNoteByte(value) {
  const semitone = value & 0x0f;
  return value > 0 && value >> 4 < 10 && semitone >= 1 && semitone <= kSemitones;
}

// The number of semitones above C-0, MIDI's key number for the same pitch.
export function noteKey(value) {
  return (value >> 4) * kSemitones + (value & 0x0f) - 1;
}

export function noteFromKey(key) {
  return noteByte(Math.floor(key / kSemitones), (key % kSemitones) + 1);
}

const kNames = ['C-', 'C#', 'D-', 'D#', 'E-', 'F-', 'F#', 'G-', 'G#', 'A-', 'A#', 'B-'];

// A note byte as pattern files write it ("C#4"), "???" for a byte that is no note.
export function noteName(value) {
  return isNoteByte(value) ? `${kNames[(value & 0x0f) - 1]}${value >> 4}` : '???';
}

// KeyboardEvent.code to semitones above the selected octave's C. Codes name
// key positions, so the layout is the same on every keyboard language.
export const kNoteKeys = new Map([
  ['KeyZ', 0], ['KeyS', 1], ['KeyX', 2], ['KeyD', 3], ['KeyC', 4], ['KeyV', 5], ['KeyG', 6],
  ['KeyB', 7], ['KeyH', 8], ['KeyN', 9], ['KeyJ', 10], ['KeyM', 11],
  ['Comma', 12], ['KeyL', 13], ['Period', 14], ['Semicolon', 15], ['Slash', 16],
  ['KeyQ', 12], ['Digit2', 13], ['KeyW', 14], ['Digit3', 15], ['KeyE', 16], ['KeyR', 17],
  ['Digit5', 18], ['KeyT', 19], ['Digit6', 20], ['KeyY', 21], ['Digit7', 22], ['KeyU', 23],
  ['KeyI', 24], ['Digit9', 25], ['KeyO', 26], ['Digit0', 27], ['KeyP', 28],
]);

// The note a key enters at octave, or null when the key plays no note or the
// note falls outside [lowest, highest].
export function noteForCode(code, octave, lowest, highest) {
  const offset = kNoteKeys.get(code);
  if (offset === undefined) return null;
  const key = octave * kSemitones + offset;
  if (key < 0 || key >= 10 * kSemitones) return null;
  const value = noteFromKey(key);
  return value >= lowest && value <= highest ? value : null;
}

// A note moved by semitones, or null when it leaves [lowest, highest].
export function transposeNote(value, semitones, lowest, highest) {
  const key = noteKey(value) + semitones;
  if (key < 0 || key >= 10 * kSemitones) return null;
  const moved = noteFromKey(key);
  return moved >= lowest && moved <= highest ? moved : null;
}

// Note bytes as musicians read them: "C-4", "C#4" ... "B-9", and their pitch.
// Octaves follow the machine's numbering, so A-4 is 220 Hz.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// "A-4" for a note byte; "not a note" for any other value.
std::string NoteName(int32_t value);
// The note byte of a three-character name ("C-4", "C#4"); nothing for any
// other text, including "E#" and "B#".
std::optional<uint8_t> ParseNoteName(std::string_view text);
// Equal-tempered pitch of a note byte in Hz, A-4 = 220 Hz; 0 for a value
// that is not a note.
double NoteFrequency(int32_t value);
// A MIDI note number (0 to 127, 69 the A of 440 Hz) as a note byte, and back;
// nothing where the other side has no such note.
std::optional<uint8_t> NoteByteFromMidi(int midiNote);
std::optional<int> MidiFromNoteByte(int32_t value);

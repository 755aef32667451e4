// Note names and pitches of note bytes.
#include "song/note_names.h"

#include <cmath>

#include "contract/note_byte.h"

namespace {

constexpr const char* kSemitoneNames[kSemitonesPerOctave] = {"C-", "C#", "D-", "D#", "E-", "F-",
                                                             "F#", "G-", "G#", "A-", "A#", "B-"};
// Semitone of each natural note letter A to G.
constexpr int kNaturalSemitone[] = {10, 12, 1, 3, 5, 6, 8};
constexpr double kA4Hz = 220.0;
constexpr int kA4Octave = 4;
constexpr int kA4Semitone = 10;
// MIDI note numbers keep the pitch: MIDI 0 is the machine's C-0 (8.18 Hz) and
// MIDI 69 (440 Hz) its A-5, so a note's MIDI number is 12 * octave + semitone - 1.

int SemitonesFromA4(uint8_t note) {
    return (NoteOctave(note) - kA4Octave) * kSemitonesPerOctave + NoteSemitone(note) - kA4Semitone;
}

}  // namespace

std::string NoteName(int32_t value) {
    if (!IsNoteByte(value)) return "not a note";
    const auto note = static_cast<uint8_t>(value);
    return kSemitoneNames[NoteSemitone(note) - 1] + std::to_string(NoteOctave(note));
}

std::optional<uint8_t> ParseNoteName(std::string_view text) {
    if (text.size() != 3 || text[0] < 'A' || text[0] > 'G' || text[2] < '0' || text[2] > '9') {
        return std::nullopt;
    }
    int semitone = kNaturalSemitone[text[0] - 'A'];
    if (text[1] == '#') {
        if (text[0] == 'E' || text[0] == 'B') return std::nullopt;
        ++semitone;
    } else if (text[1] != '-') {
        return std::nullopt;
    }
    return MakeNoteByte(text[2] - '0', semitone);
}

double NoteFrequency(int32_t value) {
    if (!IsNoteByte(value)) return 0.0;
    return kA4Hz * std::exp2(SemitonesFromA4(static_cast<uint8_t>(value)) / 12.0);
}

std::optional<uint8_t> NoteByteFromMidi(int midiNote) {
    if (midiNote < 0 || midiNote > 127) return std::nullopt;
    const int octave = midiNote / kSemitonesPerOctave;
    if (octave >= kNoteOctaves) return std::nullopt;
    return MakeNoteByte(octave, midiNote % kSemitonesPerOctave + 1);
}

std::optional<int> MidiFromNoteByte(int32_t value) {
    if (!IsNoteByte(value)) return std::nullopt;
    const auto note = static_cast<uint8_t>(value);
    const int midi = NoteOctave(note) * kSemitonesPerOctave + NoteSemitone(note) - 1;
    if (midi > 127) return std::nullopt;
    return midi;
}

// Note names, pitches and MIDI numbers of note bytes, against the machine's
// own octave numbering (A-4 is 220 Hz) and MIDI's (69 is 440 Hz).
#include "song/note_names.h"

#include <gtest/gtest.h>

#include <cmath>

#include "contract/note_byte.h"

namespace {

TEST(NoteNames, EveryNoteByteNamesParsesAndSoundsWhereMidiSaysItDoes) {
    int notes = 0;
    for (int value = 0; value <= 0xFF; ++value) {
        if (!IsNoteByte(value)) {
            EXPECT_EQ(NoteName(value), "not a note") << value;
            EXPECT_EQ(MidiFromNoteByte(value), std::nullopt) << value;
            continue;
        }
        ++notes;
        const std::string name = NoteName(value);
        EXPECT_EQ(ParseNoteName(name), value) << name;
        const std::optional<int> midi = MidiFromNoteByte(value);
        ASSERT_TRUE(midi) << name;
        EXPECT_EQ(NoteByteFromMidi(*midi), value) << name;
        const double midiHz = 440.0 * std::exp2((*midi - 69) / 12.0);
        EXPECT_NEAR(NoteFrequency(value), midiHz, midiHz * 1e-12) << name << " is MIDI " << *midi;
    }
    EXPECT_EQ(notes, 120);
}

TEST(NoteNames, FixedPoints) {
    EXPECT_EQ(NoteName(0x4A), "A-4");
    EXPECT_DOUBLE_EQ(NoteFrequency(0x4A), 220.0);
    EXPECT_EQ(MidiFromNoteByte(0x4A), 57);
    EXPECT_EQ(NoteByteFromMidi(69), 0x5A);  // 440 Hz is the machine's A-5
    EXPECT_EQ(NoteByteFromMidi(0), 0x01);   // C-0
    EXPECT_EQ(NoteByteFromMidi(120), std::nullopt);
    EXPECT_EQ(NoteByteFromMidi(-1), std::nullopt);
    for (const char* bad : {"E#4", "B#4", "H-4", "C-", "C-10", "c-4", "C_4"}) {
        EXPECT_EQ(ParseNoteName(bad), std::nullopt) << bad;
    }
}

}  // namespace

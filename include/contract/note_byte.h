// The note byte that note parameters carry: octave 0 to 9 in the high four
// bits, semitone 1 (C) to 12 (B) in the low four; 0 is no note.
#pragma once

#include <cstdint>

constexpr uint8_t kNoNote = 0;
constexpr uint8_t kNoteIgnored = 255;  // a Note byte of 255 drops the whole note group
constexpr int kNoteOctaves = 10;
constexpr int kSemitonesPerOctave = 12;

constexpr int NoteOctave(uint8_t note) { return note >> 4; }
constexpr int NoteSemitone(uint8_t note) { return note & 0x0F; }  // 1 (C) to 12 (B)
constexpr bool IsNoteByte(int value) {
    return value >= 0 && value <= 0xFF && NoteOctave(static_cast<uint8_t>(value)) < kNoteOctaves &&
           NoteSemitone(static_cast<uint8_t>(value)) >= 1 &&
           NoteSemitone(static_cast<uint8_t>(value)) <= kSemitonesPerOctave;
}
constexpr uint8_t MakeNoteByte(int octave, int semitone) {
    return static_cast<uint8_t>(octave << 4 | semitone);
}

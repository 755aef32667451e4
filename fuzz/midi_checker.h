// Reads any bytes as a MIDI file and checks that the reader either gives a
// file the writer reproduces exactly or a MidiError that points into the
// bytes, and that a file read maps to a song that goes through its pattern
// text, our export and our import unchanged. Shared by the fuzz target and
// the regression test that replays its corpus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// An empty string when the reader, writer and mapping behaved, else what
// went wrong.
// Any other exception than MidiError passes through to the caller.
std::string CheckMidiBytes(const uint8_t* data, size_t size);

// Writes Standard MIDI Files (formats 0 and 1) to bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "song/smf.h"

// The file's bytes: each track starts with its name and its
// sequencer-specific data (when it has them) and ends with its end-of-track
// event; consecutive channel messages of one status share it (running
// status). Throws std::invalid_argument for a
// MidiFile that no file can hold as given: a format other than 0 or 1, a
// format 0 file of more than one track, no track or more than 65535, ticks
// per quarter outside 1 to 7FFF hex, ticks that go backwards or past
// kMaxMidiTick, an end before the last event, a status or data byte out of
// range, a tempo outside 1 to FFFFFF hex, a name over kMaxMidiTrackNameBytes.
std::vector<uint8_t> WriteMidi(const MidiFile& file);

// The same bytes handed to sink a chunk at a time (the header, then each
// track whole): only the track being laid out is held. Checks the file
// first, so nothing reaches sink for a file WriteMidi refuses.
using MidiByteSink = std::function<void(std::span<const uint8_t>)>;
void WriteMidi(const MidiFile& file, const MidiByteSink& sink);

// How many bytes WriteMidi makes of the file (checked as it checks it).
size_t MidiFileBytes(const MidiFile& file);

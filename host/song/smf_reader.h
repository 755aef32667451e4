// Reads Standard MIDI Files (formats 0 and 1) from untrusted bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "song/smf.h"

// What a hostile file can make the reader hold: the file itself and at most
// this many kept events (24 bytes each); docs/midi.md has the measured peak.
constexpr size_t kMaxMidiFileBytes = size_t{8} << 20;  // 8 MiB
constexpr size_t kMaxMidiEvents = 1'000'000;

// A malformed or unreadable MIDI file. what() reads "file: byte OFFSET: message",
// the offset counting from 0 at the file's first byte.
class MidiError : public std::runtime_error {
public:
    MidiError(std::string file, size_t offset, const std::string& message);
    const std::string& file() const { return file_; }
    size_t offset() const { return offset_; }
    const std::string& message() const { return message_; }

private:
    std::string file_;
    size_t offset_;
    std::string message_;
};

// Parses a whole file held in memory; fileName only labels errors. Keeps the
// channel messages, tempo and time signature events and each track's first
// name and first sequencer-specific data; skips system exclusive messages
// and other meta events.
MidiFile ReadMidi(std::span<const uint8_t> bytes, const std::string& fileName);

// Reads and parses a file from disk, or standard input for "-". An unreadable
// or oversized file is a MidiError at byte 0.
MidiFile ReadMidiFile(const std::string& path);

// Whether these bytes start like a Standard MIDI File.
bool LooksLikeMidi(std::span<const uint8_t> bytes);

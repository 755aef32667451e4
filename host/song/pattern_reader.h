// Reads pattern files: header settings, named patterns and an order list.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "contract/machine_description.h"
#include "song/song.h"

// A malformed pattern file. what() reads "file:line:column: message".
class PatternError : public std::runtime_error {
public:
    PatternError(std::string file, int line, int column, const std::string& message);
    const std::string& file() const { return file_; }
    int line() const { return line_; }
    int column() const { return column_; }
    const std::string& message() const { return message_; }

private:
    std::string file_;
    int line_;
    int column_;
    std::string message_;
};

// The largest pattern file read; the generator holds its songs to it too.
constexpr size_t kMaxPatternFileBytes = size_t{4} << 20;  // 4 MiB

// How long a song may be: every repeat counted, in ticks (Song::order holds
// every repeat written out) and in samples (what a render takes in time and,
// held whole, in memory: 512 MiB as 32-bit floats). A tick may last seconds,
// so the tick limit alone would not bound the render. The MIDI mapping and
// the generator hold their songs to the same limits.
constexpr int64_t kMaxSongTicks = 1'000'000;
constexpr int64_t kMaxSongSamples = int64_t{1} << 27;  // 134217728
// kMaxSongSamples as playing time at sampleRate, such as "50 min 43 s".
std::string SongLimitDuration(int32_t sampleRate);

// The encoding of a text of 16- or 32-bit units ("UTF-16LE", "UTF-32BE"),
// told by its byte-order mark or, without one, by the zero bytes an ASCII
// character takes in it; null for anything else. Such a text is no pattern
// file (those are UTF-8) until converted.
const char* WideTextEncoding(std::string_view bytes);

// Parses a whole pattern file held in memory for the machine the description
// tells of: its track parameters are the row's columns, its attributes are
// settings. fileName only labels errors. A UTF-8 byte-order mark at the start
// is skipped; a UTF-16 or UTF-32 text is refused with the command that
// converts it.
Song ReadSong(std::string_view text, const std::string& fileName, const MachineDescription& machine);

// Reads and parses a pattern file from disk, or standard input for "-". An
// unreadable or oversized file is a PatternError too.
Song ReadSongFile(const std::string& path, const MachineDescription& machine);

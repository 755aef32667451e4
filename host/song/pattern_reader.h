// Reads pattern files: header settings, named patterns and an order list.
#pragma once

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

// Parses a whole pattern file held in memory for the machine the description
// tells of: its track parameters are the row's columns, its attributes are
// settings. fileName only labels errors. A UTF-8 byte-order mark at the start
// is skipped.
Song ReadSong(std::string_view text, const std::string& fileName, const MachineDescription& machine);

// Reads and parses a pattern file from disk, or standard input for "-". An
// unreadable or oversized file is a PatternError too.
Song ReadSongFile(const std::string& path, const MachineDescription& machine);

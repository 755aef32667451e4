// What a parsed song must hold for the player, and where an error may point.
#include "fuzz/pattern_checker.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "machine/description.h"
#include "song/pattern_reader.h"

namespace {

// The name handed to the reader; CheckError demands that every error name exactly this file and
// that what() begin with it.
constexpr const char* kFileName = "fuzzed.txt";

// Length in bytes of each line, the last one also when it is empty.
std::vector<size_t> LineLengths(std::string_view text) {
    // A trailing newline opens an empty last line, so "ab\ncd\n" gives 2, 2 and 0, and an empty
    // text gives one line of length 0; an error placed after the final newline still falls inside
    // the text.
    std::vector<size_t> lengths;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1)
        lengths.push_back(end - start);
    lengths.push_back(text.size() - start);
    return lengths;
}

std::string CheckError(const PatternError& error, std::string_view text) {
    const std::string where = std::to_string(error.line()) + ":" + std::to_string(error.column());
    if (error.file() != kFileName) return "error names file " + error.file();
    if (error.message().empty()) return "error at " + where + " has no message";
    if (std::string(error.what()) != std::string(kFileName) + ":" + where + ": " + error.message())
        return "what() is not file:line:column: message: " + std::string(error.what());
    const std::vector<size_t> lines = LineLengths(text);
    if (error.line() < 1 || static_cast<size_t>(error.line()) > lines.size())
        return "error line " + where + " outside the text's " + std::to_string(lines.size()) + " lines";
    // A column may sit one past the line's last byte, where the line ends: a line of 3 bytes
    // allows columns 1 to 4.
    if (error.column() < 1 || static_cast<size_t>(error.column()) > lines[error.line() - 1] + 1)
        return "error column " + where + " outside its line";
    return {};
}

std::string CheckSong(const Song& song) {
    const SongSettings& s = song.settings;
    if (s.tracks < 1 || s.tracks > 8) return "song has " + std::to_string(s.tracks) + " tracks";
    if (s.blockSize < 1) return "song has block size " + std::to_string(s.blockSize);
    if (s.sampleRate < 1 || s.beatsPerMinute < 1 || s.ticksPerBeat < 1 || TickSamples(s) < 1)
        return "song has no usable tick length";
    if (song.order.empty()) return "song has an empty order list";
    // Every pattern holds ticks × tracks × rowBytes bytes; 16 ticks, 4 tracks and rowBytes 5 must
    // give 320.
    for (const Pattern& p : song.patterns)
        if (p.ticks < 1 || p.rows.size() != static_cast<size_t>(p.ticks) * static_cast<size_t>(s.tracks) *
                                                static_cast<size_t>(song.rowBytes))
            return "pattern " + p.name + " holds " + std::to_string(p.rows.size()) + " bytes for " +
                   std::to_string(p.ticks) + " ticks";
    if (song.rowBytes != kMachineDescription.trackParameterCount) return "rows of the wrong width";
    if (s.attributes.size() != static_cast<size_t>(kMachineDescription.attributeCount))
        return "song sets " + std::to_string(s.attributes.size()) + " attributes";
    // The first order entry that is negative or not below the pattern count is reported by its
    // value.
    const auto bad = std::find_if(song.order.begin(), song.order.end(), [&](int32_t i) {
        return i < 0 || static_cast<size_t>(i) >= song.patterns.size();
    });
    if (bad != song.order.end()) return "order names pattern " + std::to_string(*bad);
    return {};
}

}  // namespace

// A song that reads must pass CheckSong; a PatternError must be placed inside the text. Other
// exceptions leave this function.
std::string CheckPatternText(std::string_view text) {
    try {
        return CheckSong(ReadSong(text, kFileName, kMachineDescription));
    } catch (const PatternError& error) {
        return CheckError(error, text);
    }
}

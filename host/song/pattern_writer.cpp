// Pattern file writer: the reader's notation, column by column as the
// machine's description lays the row out.
#include "song/pattern_writer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "song/note_names.h"

namespace {

// Counts order entries after each run of repeats has been folded into name*count, so one line can
// stand for many more than twelve patterns played.
constexpr size_t kOrderEntriesPerLine = 12;

// Formats one byte of a row for parameter p. The parameter's empty value becomes dots as wide as
// the column. A note goes through NoteName. Any other byte becomes two upper-case hex digits, so
// 10 is written "0A".
std::string Value(const ParameterDescriptor& p, uint8_t byte) {
    if (byte == static_cast<uint8_t>(p.emptyValue)) return p.valueKind == kNoteValue ? "..." : "..";
    if (p.valueKind == kNoteValue) return NoteName(byte);
    char text[4];
    std::snprintf(text, sizeof text, "%02X", byte);
    return text;
}

}  // namespace

// The heading is cut to the column's width but never padded; WriteSongText pads it. With spaces,
// the first character is kept as written and each later initial is lowercased, so "Note lenght"
// gives "Nl". Without spaces the label is cut, so "Cutoff" in a byte column gives "Cu".
std::string ColumnHeading(const ParameterDescriptor& p) {
    const std::string label = p.label;
    const size_t width = p.valueKind == kNoteValue ? 3 : 2;
    std::string heading;
    if (label.find(' ') != std::string::npos) {
        for (size_t i = 0; i < label.size(); ++i) {
            if (i == 0 || label[i - 1] == ' ')
                heading += i == 0 ? label[i] : static_cast<char>(std::tolower(label[i]));
        }
    } else {
        heading = label;
    }
    if (heading.size() > width) heading.resize(width);
    return heading;
}

std::string WriteSongText(const Song& song, const MachineDescription& machine, const std::string& comment) {
    // Built with appends rather than a string stream, which would bring the
    // locale machinery into the WebAssembly build.
    std::string out;
    // Splits comment at each newline into "# " lines. An empty comment writes nothing, a trailing
    // newline adds no line, and an empty line inside gives a bare "# ".
    for (size_t start = 0; start < comment.size();) {
        const size_t end = std::min(comment.find('\n', start), comment.size());
        out.append("# ").append(comment, start, end - start).append("\n");
        start = end + 1;
    }
    const SongSettings& s = song.settings;
    const auto setting = [&out](std::string_view name, int64_t value) {
        out.append(name).append(" ").append(std::to_string(value)).append("\n");
    };
    setting("sample-rate", s.sampleRate);
    setting("tempo", s.beatsPerMinute);
    setting("ticks-per-beat", s.ticksPerBeat);
    setting("tracks", s.tracks);
    // Straight songs are written as before swing existed.
    if (s.swingPercent != kStraightSwing) setting("swing", s.swingPercent);
    // Writes only as many attributes as both the machine and the song hold, each name quoted.
    for (int32_t i = 0; i < machine.attributeCount && static_cast<size_t>(i) < s.attributes.size(); ++i) {
        setting("\"" + std::string(machine.attributeList[i]->label) + "\"", s.attributes[i]);
    }
    setting("block-size", s.blockSize);

    std::string heading = "#";
    for (int32_t k = 0; k < s.tracks; ++k) {
        if (k > 0) heading += " |";
        for (int32_t i = 0; i < machine.trackParameterCount; ++i) {
            const ParameterDescriptor& p = *machine.parameterList[i];
            std::string column = ColumnHeading(p);
            column.resize(p.valueKind == kNoteValue ? 3 : 2, ' ');
            heading += " " + column;
        }
    }
    // Drops the padding after the last column, such as the trailing space of a one-letter heading.
    heading.erase(heading.find_last_not_of(' ') + 1);
    const size_t rowBytes = static_cast<size_t>(song.rowBytes);
    for (const Pattern& pattern : song.patterns) {
        out.append("\npattern ").append(pattern.name).append("\n").append(heading).append("\n");
        size_t change = 0;
        for (int32_t t = 0; t < pattern.ticks; ++t) {
            // tempoChanges is walked once with a single index, so only changes in ascending tick
            // order are met. Each one is written as a tempo line just before the row at its tick.
            if (change < pattern.tempoChanges.size() && pattern.tempoChanges[change].tick == t) {
                setting("tempo", pattern.tempoChanges[change++].beatsPerMinute);
            }
            out += " ";
            for (int32_t k = 0; k < s.tracks; ++k) {
                if (k > 0) out += " |";
                // rows holds ticks in order, each tick holds the tracks in order, and each track
                // takes rowBytes bytes. With 4 tracks and rowBytes 3, track 1 of tick 2 starts at
                // (2*4+1)*3 = 27.
                const uint8_t* row = pattern.rows.data() + (static_cast<size_t>(t) * s.tracks + k) * rowBytes;
                for (int32_t i = 0; i < machine.trackParameterCount; ++i) {
                    out.append(" ").append(Value(*machine.parameterList[i], row[i]));
                }
            }
            out += "\n";
        }
    }

    out += "\n";
    size_t onLine = 0;
    // Folds each run of equal consecutive entries into one: order [0,0,0,1] with patterns A and B
    // writes "order A*3 B".
    for (size_t i = 0; i < song.order.size();) {
        size_t repeat = 1;
        while (i + repeat < song.order.size() && song.order[i + repeat] == song.order[i]) ++repeat;
        out.append(onLine == 0 ? "order " : " ")
            .append(song.patterns.at(static_cast<size_t>(song.order[i])).name);
        if (repeat > 1) out.append("*").append(std::to_string(repeat));
        i += repeat;
        if (++onLine == kOrderEntriesPerLine || i == song.order.size()) {
            out += "\n";
            onLine = 0;
        }
    }
    return out;
}

// Pattern file writer: the reader's notation, column by column as the
// machine's description lays the row out.
#include "song/pattern_writer.h"

#include <cstdio>
#include <sstream>

#include "song/note_names.h"

namespace {

constexpr size_t kOrderEntriesPerLine = 12;

std::string Value(const ParameterDescriptor& p, uint8_t byte) {
    if (byte == static_cast<uint8_t>(p.emptyValue)) return p.valueKind == kNoteValue ? "..." : "..";
    if (p.valueKind == kNoteValue) return NoteName(byte);
    char text[4];
    std::snprintf(text, sizeof text, "%02X", byte);
    return text;
}

}  // namespace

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
    std::ostringstream out;
    if (!comment.empty()) {
        std::istringstream lines(comment);
        for (std::string line; std::getline(lines, line);) out << "# " << line << "\n";
    }
    const SongSettings& s = song.settings;
    out << "sample-rate " << s.sampleRate << "\n"
        << "tempo " << s.beatsPerMinute << "\n"
        << "ticks-per-beat " << s.ticksPerBeat << "\n"
        << "tracks " << s.tracks << "\n";
    // Straight songs are written as before swing existed.
    if (s.swingPercent != kStraightSwing) out << "swing " << s.swingPercent << "\n";
    for (int32_t i = 0; i < machine.attributeCount && static_cast<size_t>(i) < s.attributes.size(); ++i) {
        out << "\"" << machine.attributeList[i]->label << "\" " << s.attributes[i] << "\n";
    }
    out << "block-size " << s.blockSize << "\n";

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
    heading.erase(heading.find_last_not_of(' ') + 1);
    const size_t rowBytes = static_cast<size_t>(song.rowBytes);
    for (const Pattern& pattern : song.patterns) {
        out << "\npattern " << pattern.name << "\n" << heading << "\n";
        size_t change = 0;
        for (int32_t t = 0; t < pattern.ticks; ++t) {
            if (change < pattern.tempoChanges.size() && pattern.tempoChanges[change].tick == t) {
                out << "tempo " << pattern.tempoChanges[change++].beatsPerMinute << "\n";
            }
            out << " ";
            for (int32_t k = 0; k < s.tracks; ++k) {
                if (k > 0) out << " |";
                const uint8_t* row = pattern.rows.data() + (static_cast<size_t>(t) * s.tracks + k) * rowBytes;
                for (int32_t i = 0; i < machine.trackParameterCount; ++i) {
                    out << " " << Value(*machine.parameterList[i], row[i]);
                }
            }
            out << "\n";
        }
    }

    out << "\n";
    size_t onLine = 0;
    for (size_t i = 0; i < song.order.size();) {
        size_t repeat = 1;
        while (i + repeat < song.order.size() && song.order[i + repeat] == song.order[i]) ++repeat;
        out << (onLine == 0 ? "order" : "") << " "
            << song.patterns.at(static_cast<size_t>(song.order[i])).name;
        if (repeat > 1) out << "*" << repeat;
        i += repeat;
        if (++onLine == kOrderEntriesPerLine || i == song.order.size()) {
            out << "\n";
            onLine = 0;
        }
    }
    return out.str();
}

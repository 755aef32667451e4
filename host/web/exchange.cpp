// Songs and descriptions as words and bytes for the page.
#include "web/exchange.h"

#include <limits>

#include "song/pattern_writer.h"

namespace {

// Upper bound for the counts of patterns, row bytes, tempo changes and order entries. It only
// rules out negative counts; a count larger than what is left makes the reads that follow throw
// ExchangeError once the record runs out.
constexpr int32_t kMaxWords = std::numeric_limits<int32_t>::max();

}  // namespace

// The length goes in as a word and the characters go into the byte run, which is the order
// RecordReader::Text reads them back in. For example, "bass" adds the word 4 and four bytes.
void Record::Text(std::string_view text) {
    Word(static_cast<int32_t>(text.size()));
    bytes.append(text);
}

// Each read moves word_ forward by one. Reading past the last word throws, so a short record fails
// at the first missing word.
int32_t RecordReader::Word() {
    if (word_ >= record_.words.size()) throw ExchangeError("the record ends early");
    return record_.words[word_++];
}

int32_t RecordReader::Count(int32_t lowest, int32_t highest) {
    const int32_t value = Word();
    if (value < lowest || value > highest) {
        throw ExchangeError("a count of " + std::to_string(value) + " is not within " +
                            std::to_string(lowest) + " to " + std::to_string(highest));
    }
    return value;
}

std::string_view RecordReader::Bytes(size_t count) {
    // Compares count with the bytes left rather than byte_ + count, so the sum cannot overflow.
    // byte_ never passes the size, because it only grows by counts that passed this check.
    if (count > record_.bytes.size() - byte_) throw ExchangeError("the record's bytes end early");
    const std::string_view bytes(record_.bytes.data() + byte_, count);
    byte_ += count;
    return bytes;
}

// Words go in the order DecodeSong reads them: six settings, then the attributes with their count,
// then the row size. Each pattern follows as name, ticks, row-byte count and tempo changes as
// tick/tempo pairs, and the order list comes last.
void EncodeSong(const Song& song, Record& out) {
    const SongSettings& s = song.settings;
    for (int32_t value :
         {s.sampleRate, s.beatsPerMinute, s.ticksPerBeat, s.tracks, s.blockSize, s.swingPercent})
        out.Word(value);
    out.Word(static_cast<int32_t>(s.attributes.size()));
    for (int32_t value : s.attributes) out.Word(value);
    out.Word(song.rowBytes);
    out.Word(static_cast<int32_t>(song.patterns.size()));
    for (const Pattern& pattern : song.patterns) {
        out.Text(pattern.name);
        out.Word(pattern.ticks);
        out.Word(static_cast<int32_t>(pattern.rows.size()));
        // The row bytes go into the byte run after the name's bytes; only their count is a word.
        out.bytes.append(pattern.rows.begin(), pattern.rows.end());
        out.Word(static_cast<int32_t>(pattern.tempoChanges.size()));
        for (const TempoChange& change : pattern.tempoChanges) {
            out.Word(change.tick);
            out.Word(change.beatsPerMinute);
        }
    }
    out.Word(static_cast<int32_t>(song.order.size()));
    for (int32_t index : song.order) out.Word(index);
}

Song DecodeSong(RecordReader& in) {
    Song song;
    SongSettings& s = song.settings;
    for (int32_t* value :
         {&s.sampleRate, &s.beatsPerMinute, &s.ticksPerBeat, &s.tracks, &s.blockSize, &s.swingPercent})
        *value = in.Word();
    // At most 256 attributes; a larger or negative count throws before anything is resized.
    s.attributes.resize(static_cast<size_t>(in.Count(0, 256)));
    for (int32_t& value : s.attributes) value = in.Word();
    song.rowBytes = in.Word();
    song.patterns.resize(static_cast<size_t>(in.Count(0, kMaxWords)));
    for (Pattern& pattern : song.patterns) {
        pattern.name = in.Text();
        pattern.ticks = in.Word();
        // The count word is read first because it comes before the bytes. The view points into the
        // record and is copied into rows at once.
        const std::string_view rows = in.Bytes(static_cast<size_t>(in.Count(0, kMaxWords)));
        pattern.rows.assign(rows.begin(), rows.end());
        pattern.tempoChanges.resize(static_cast<size_t>(in.Count(0, kMaxWords)));
        for (TempoChange& change : pattern.tempoChanges) {
            change.tick = in.Word();
            change.beatsPerMinute = in.Word();
        }
    }
    song.order.resize(static_cast<size_t>(in.Count(0, kMaxWords)));
    for (int32_t& index : song.order) index = in.Word();
    return song;
}

// Writes trackParameterCount parameters from parameterList, each as three texts and six words,
// then attributeCount attributes, each as one text and three words.
void EncodeDescription(const MachineDescription& machine, Record& out) {
    out.Text(machine.fullName);
    out.Text(machine.briefName);
    out.Text(machine.creatorName);
    out.Word(machine.lowestTrackCount);
    out.Word(machine.highestTrackCount);
    out.Word(machine.trackParameterCount);
    for (int32_t i = 0; i < machine.trackParameterCount; ++i) {
        const ParameterDescriptor& p = *machine.parameterList[i];
        out.Text(p.label);
        // The heading comes from ColumnHeading on the descriptor rather than from a stored field.
        out.Text(ColumnHeading(p));
        out.Text(p.helpText);
        for (int32_t value : {static_cast<int32_t>(p.valueKind), p.lowest, p.highest, p.emptyValue,
                              p.initialValue, p.flagBits})
            out.Word(value);
    }
    out.Word(machine.attributeCount);
    for (int32_t i = 0; i < machine.attributeCount; ++i) {
        const AttributeDescriptor& a = *machine.attributeList[i];
        out.Text(a.label);
        for (int32_t value : {a.lowest, a.highest, a.initialValue}) out.Word(value);
    }
}

// Reads pattern files: header settings, named patterns of tick rows in tracker
// notation, and an order list. Every fault becomes a PatternError naming file,
// line and column. The file is read in one pass, and the limits below bound
// what a hostile file can make the reader hold: a few megabytes at most.
#include "song/pattern_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "contract/note_byte.h"
#include "song/note_names.h"

namespace {

constexpr int32_t kMaxPatternTicks = 4096;
constexpr size_t kMaxPatterns = 1024;
constexpr size_t kMaxNameLength = 64;
// The machine's attack lasts a tenth of a tick: a shorter tick has none.
constexpr int64_t kMinTickSamples = 10;
// Decimal numbers stop growing here; every limit above lies far below, and a
// count this large times a pattern's ticks still fits in 64 bits.
constexpr int64_t kDecimalCeiling = 1'000'000'000'000;
// Longer words are cut short when quoted in a message.
constexpr size_t kMaxQuotedBytes = 24;
constexpr size_t kFileChunkBytes = size_t{64} * 1024;

// The header's tempo setting, and a tempo change between the rows of a pattern.
constexpr std::string_view kTempoChange = "tempo";

constexpr std::string_view kEmptyByte = "..";
constexpr std::string_view kEmptyNote = "...";
constexpr std::string_view kTrackSeparator = "|";
constexpr char kRepeatMark = '*';
constexpr char kCommentMark = '#';
constexpr char kQuoteMark = '"';

// One header setting: its name as written (attributes by their quoted
// labels), where it goes, and its range.
struct SettingRule {
    std::string name;
    int32_t SongSettings::*field;  // a host setting, or null for an attribute
    int32_t attribute;             // the attribute's index when field is null
    int32_t lowest;
    int32_t highest;
    bool shapesTick;  // takes part in the tick length
};

// The settings a file may make: the host's own, then the machine's
// attributes by their labels.
std::vector<SettingRule> SettingRules(const MachineDescription& machine) {
    std::vector<SettingRule> rules = {
        {"sample-rate", &SongSettings::sampleRate, 0, 8000, 192000, true},
        {std::string(kTempoChange), &SongSettings::beatsPerMinute, 0, kLowestTempo, kHighestTempo, true},
        {"ticks-per-beat", &SongSettings::ticksPerBeat, 0, 1, 256, true},
        {"tracks", &SongSettings::tracks, 0, machine.lowestTrackCount, machine.highestTrackCount, false},
        {"block-size", &SongSettings::blockSize, 0, 1, 8192, false},
        {"swing", &SongSettings::swingPercent, 0, kStraightSwing, kHighestSwing, true},
    };
    for (int32_t i = 0; i < machine.attributeCount; ++i) {
        const AttributeDescriptor& a = *machine.attributeList[i];
        rules.push_back(
            {kQuoteMark + std::string(a.label) + kQuoteMark, nullptr, i, a.lowest, a.highest, false});
    }
    return rules;
}

// One track parameter, in the machine's order and with its label, range and
// empty value.
struct FieldRule {
    std::string label;
    bool isNote;
    int32_t lowest;
    int32_t highest;
    uint8_t empty;
};

std::vector<FieldRule> FieldRules(const MachineDescription& machine) {
    std::vector<FieldRule> rules;
    for (int32_t i = 0; i < machine.trackParameterCount; ++i) {
        const ParameterDescriptor& p = *machine.parameterList[i];
        rules.push_back(
            {p.label, p.valueKind == kNoteValue, p.lowest, p.highest, static_cast<uint8_t>(p.emptyValue)});
    }
    return rules;
}

// "a, b and c".
std::string JoinNames(const std::vector<std::string>& names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
        text += names[i];
    }
    return text;
}

struct Token {
    std::string_view text;
    int column;  // 1-based, counted in bytes
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The text in double quotes, with anything unprintable escaped and long words
// cut short, so a message stays one readable line whatever the file holds.
std::string Quote(std::string_view text) {
    std::string out(1, kQuoteMark);
    for (char c : text.substr(0, kMaxQuotedBytes)) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == kQuoteMark || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    if (text.size() > kMaxQuotedBytes) out += "...";
    out += kQuoteMark;
    return out;
}

std::string Hex(int value) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
}

// Decimal digits only, saturating at kDecimalCeiling.
std::optional<int64_t> ParseDecimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = std::min(value * 10 + (c - '0'), kDecimalCeiling);
    }
    return value;
}

// An optional minus sign, then decimal digits.
std::optional<int64_t> ParseSignedDecimal(std::string_view text) {
    if (!text.empty() && text.front() == '-') {
        const std::optional<int64_t> magnitude = ParseDecimal(text.substr(1));
        if (!magnitude) return std::nullopt;
        return -*magnitude;
    }
    return ParseDecimal(text);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Exactly two hex digits.
std::optional<int> ParseHexByte(std::string_view text) {
    if (text.size() != 2) return std::nullopt;
    const int high = HexDigit(text[0]);
    const int low = HexDigit(text[1]);
    if (high < 0 || low < 0) return std::nullopt;
    return high * 16 + low;
}

bool IsPatternName(std::string_view text) {
    if (text.empty() || text.size() > kMaxNameLength) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-';
    });
}

class SongReader {
public:
    SongReader(std::string_view text, const std::string& fileName, const MachineDescription& machine)
        : text_(text),
          fileName_(fileName),
          song_(EmptySong(machine)),
          settingRules_(SettingRules(machine)),
          fieldRules_(FieldRules(machine)),
          settingLines_(settingRules_.size()) {}

    Song Read() {
        if (text_.size() > kMaxPatternFileBytes) {
            FailAt(1, 1,
                   "file is larger than " + std::to_string(kMaxPatternFileBytes >> 20) + " MiB (" +
                       std::to_string(kMaxPatternFileBytes) + " bytes)");
        }
        size_t lineStart = 0;
        size_t nextStart = 0;
        while (nextStart < text_.size()) {
            ++line_;
            lineStart = nextStart;
            const size_t lineEnd = std::min(text_.find('\n', lineStart), text_.size());
            ReadLine(text_.substr(lineStart, lineEnd - lineStart));
            nextStart = lineEnd + 1;
        }
        EndHeader();
        ClosePattern();
        if (song_.order.empty()) {
            // The end of the file: past the last character of its last line.
            const bool endsWithNewline = text_.empty() || text_.back() == '\n';
            const int column = endsWithNewline ? 1 : static_cast<int>(text_.size() - lineStart) + 1;
            FailAt(endsWithNewline ? line_ + 1 : line_, column,
                   "expected an order line such as \"order intro verse*4\", got end of file");
        }
        return std::move(song_);
    }

private:
    [[noreturn]] void FailAt(int line, int column, const std::string& message) const {
        throw PatternError(fileName_, line, column, message);
    }
    // A fault on the line being read.
    [[noreturn]] void Fail(int column, const std::string& message) const { FailAt(line_, column, message); }

    // The next word of the line, or none at its end. Words are split at
    // blanks; "|" is a word of its own, a word that starts with '"' runs to
    // the next '"', and a '#' that starts a word comments out the rest of the
    // line ("C#4" is a note, not a comment). Words are taken one at a time so
    // that no line, however long, is ever held as a list.
    std::optional<Token> NextWord() {
        const std::string_view text = lineText_;
        size_t i = cursor_;
        while (i < text.size() && IsSpace(text[i])) ++i;
        if (i == text.size() || text[i] == kCommentMark) {
            cursor_ = text.size();
            return std::nullopt;
        }
        const size_t start = i;
        if (text[i] == kTrackSeparator[0]) {
            ++i;
        } else if (text[i] == kQuoteMark) {
            const size_t close = text.find(kQuoteMark, i + 1);
            if (close == std::string_view::npos) Fail(static_cast<int>(i) + 1, "missing closing quote");
            i = close + 1;
        } else {
            while (i < text.size() && !IsSpace(text[i]) && text[i] != kTrackSeparator[0]) ++i;
        }
        cursor_ = i;
        wordEnd_ = static_cast<int>(i) + 1;
        return Token{text.substr(start, i - start), static_cast<int>(start) + 1};
    }

    // Where a word was found, or just past the line's last word when none was.
    int ColumnOf(const std::optional<Token>& word) const { return word ? word->column : wordEnd_; }
    // What a message says was found: the word, or the end of the line.
    static std::string Found(const std::optional<Token>& word) {
        return word ? Quote(word->text) : std::string("end of line");
    }

    void ReadLine(std::string_view text) {
        lineText_ = text;
        cursor_ = 0;
        wordEnd_ = 1;
        const std::optional<Token> first = NextWord();
        if (!first) return;
        if (first->text == "pattern") {
            StartPattern(*first);
        } else if (first->text == "order") {
            ReadOrder();
        } else if (patternOpen_ && first->text == kTempoChange) {
            ReadTempoChange();
        } else if (const SettingRule* rule = FindSetting(first->text)) {
            ReadSetting(*first, *rule);
        } else if (first->text.front() == kQuoteMark) {
            Fail(first->column, "unknown attribute " + Quote(first->text.substr(1, first->text.size() - 2)) +
                                    "; " + AttributeList());
        } else if (patternOpen_) {
            ReadRow(first);
        } else if (headerEnded_) {
            Fail(first->column, "expected \"pattern\" or \"order\", got " + Quote(first->text));
        } else {
            std::string names;
            for (const SettingRule& rule : settingRules_) names += (names.empty() ? "" : ", ") + rule.name;
            Fail(first->column,
                 "expected a setting (" + names + "), \"pattern\" or \"order\", got " + Quote(first->text));
        }
    }

    std::string AttributeList() const {
        std::vector<std::string> names;
        for (const SettingRule& rule : settingRules_) {
            if (rule.field == nullptr) names.push_back(rule.name);
        }
        if (names.empty()) return "the machine has no attributes";
        return (names.size() == 1 ? "the attribute is " : "the attributes are ") + JoinNames(names);
    }

    const SettingRule* FindSetting(std::string_view name) const {
        for (const SettingRule& rule : settingRules_) {
            if (rule.name == name) return &rule;
        }
        return nullptr;
    }

    void ReadSetting(const Token& nameWord, const SettingRule& rule) {
        const std::string name(rule.name);
        if (headerEnded_) Fail(nameWord.column, name + " must come before the first pattern");
        const size_t index = static_cast<size_t>(&rule - settingRules_.data());
        if (settingLines_[index] != 0) {
            Fail(nameWord.column, name + " is already set on line " + std::to_string(settingLines_[index]));
        }
        const std::optional<Token> word = NextWord();
        const std::optional<int64_t> value = word ? ParseSignedDecimal(word->text) : std::nullopt;
        if (!value) Fail(ColumnOf(word), "expected a whole number for " + name + ", got " + Found(word));
        if (*value < rule.lowest || *value > rule.highest) {
            Fail(word->column, name + " must be " + std::to_string(rule.lowest) + " to " +
                                   std::to_string(rule.highest) + ", got " + std::string(word->text));
        }
        if (const std::optional<Token> extra = NextWord()) {
            Fail(extra->column, "expected end of line after " + name + " " + std::string(word->text) +
                                    ", got " + Found(extra));
        }
        if (rule.field != nullptr) {
            song_.settings.*rule.field = static_cast<int32_t>(*value);
        } else {
            song_.settings.attributes[rule.attribute] = static_cast<int32_t>(*value);
        }
        settingLines_[index] = line_;
        if (rule.shapesTick) {
            tickLine_ = line_;
            tickColumn_ = word->column;
        }
    }

    // The settings are complete once the first pattern or order line comes;
    // the tick length depends on three of them, so it is checked here, at
    // the last of those three that the file sets.
    void EndHeader() {
        if (headerEnded_) return;
        headerEnded_ = true;
        const SongSettings& settings = song_.settings;
        orderTempo_ = settings.beatsPerMinute;
        const int64_t tick = TickSamples(settings);
        if (tick < kMinTickSamples) {
            FailAt(tickLine_, tickColumn_,
                   "tempo " + std::to_string(settings.beatsPerMinute) + " and ticks-per-beat " +
                       std::to_string(settings.ticksPerBeat) + " give a tick of " + std::to_string(tick) +
                       " samples at " + std::to_string(settings.sampleRate) +
                       " Hz; a tick must be at least " + std::to_string(kMinTickSamples) + " samples");
        }
        CheckSwungRow(tick, tickLine_, tickColumn_);
    }

    // Swing shortens every second row; that row too must be long enough.
    void CheckSwungRow(int64_t tick, int line, int column) const {
        const int64_t shortest = RowSamples(tick, song_.settings.swingPercent, 1);
        if (shortest < kMinTickSamples) {
            FailAt(line, column,
                   "swing " + std::to_string(song_.settings.swingPercent) + " leaves every second row " +
                       std::to_string(shortest) + " of a " + std::to_string(tick) +
                       "-sample tick; a row must be at least " + std::to_string(kMinTickSamples) +
                       " samples");
        }
    }

    void StartPattern(const Token& keyword) {
        EndHeader();
        ClosePattern();
        const std::optional<Token> word = NextWord();
        if (!word || !IsPatternName(word->text)) {
            Fail(ColumnOf(word), "expected a pattern name of letters, digits, \"_\" and \"-\" (at most " +
                                     std::to_string(kMaxNameLength) + "), got " + Found(word));
        }
        if (const std::optional<Token> extra = NextWord()) {
            Fail(extra->column, "expected end of line after the pattern name, got " + Found(extra));
        }
        const std::string name(word->text);
        if (const auto known = patternIndex_.find(name); known != patternIndex_.end()) {
            Fail(word->column, "pattern " + Quote(name) + " is already defined on line " +
                                   std::to_string(patternLines_[known->second]));
        }
        if (song_.patterns.size() == kMaxPatterns) {
            Fail(keyword.column, "more than " + std::to_string(kMaxPatterns) + " patterns");
        }
        patternIndex_.emplace(name, static_cast<int32_t>(song_.patterns.size()));
        patternLines_.push_back(line_);
        song_.patterns.push_back(Pattern{name, 0, {}, {}});
        patternOpen_ = true;
        patternColumn_ = word->column;
    }

    void ClosePattern() {
        if (!patternOpen_) return;
        patternOpen_ = false;
        const Pattern& pattern = song_.patterns.back();
        if (pattern.ticks == 0) {
            FailAt(patternLines_.back(), patternColumn_, "pattern " + Quote(pattern.name) + " has no rows");
        }
        if (!pattern.tempoChanges.empty() && pattern.tempoChanges.back().tick == pattern.ticks) {
            FailAt(tempoLine_, 1, "a tempo change needs a row of its pattern after it");
        }
    }

    // "tempo N" between the rows of a pattern: the rows after it play at N
    // beats per minute, on through later patterns, until the next change.
    void ReadTempoChange() {
        Pattern& pattern = song_.patterns.back();
        const std::optional<Token> word = NextWord();
        const std::optional<int64_t> parsed = word ? ParseSignedDecimal(word->text) : std::nullopt;
        if (!parsed) Fail(ColumnOf(word), "expected a whole number for a tempo change, got " + Found(word));
        // Taken out once: read through the optional after a call that does
        // not return, GCC's -O1 thinks the value may be unset.
        const int64_t tempo = parsed.value_or(0);
        if (tempo < kLowestTempo || tempo > kHighestTempo) {
            Fail(word->column, "tempo must be " + std::to_string(kLowestTempo) + " to " +
                                   std::to_string(kHighestTempo) + ", got " + std::string(word->text));
        }
        if (const std::optional<Token> extra = NextWord()) {
            Fail(extra->column,
                 "expected end of line after tempo " + std::string(word->text) + ", got " + Found(extra));
        }
        if (!pattern.tempoChanges.empty() && pattern.tempoChanges.back().tick == pattern.ticks) {
            Fail(1, "the tempo of this row is already changed on line " + std::to_string(tempoLine_));
        }
        SongSettings settings = song_.settings;
        settings.beatsPerMinute = static_cast<int32_t>(tempo);
        if (TickSamples(settings) < kMinTickSamples) {
            Fail(word->column, "tempo " + std::string(word->text) + " gives a tick of " +
                                   std::to_string(TickSamples(settings)) +
                                   " samples; a tick must be at least " + std::to_string(kMinTickSamples) +
                                   " samples");
        }
        CheckSwungRow(TickSamples(settings), line_, word->column);
        pattern.tempoChanges.push_back({pattern.ticks, settings.beatsPerMinute});
        tempoLine_ = line_;
    }

    // One tick: `tracks` groups of one value per track parameter, "|" between
    // groups.
    void ReadRow(std::optional<Token> word) {
        Pattern& pattern = song_.patterns.back();
        if (pattern.ticks == kMaxPatternTicks) {
            Fail(word->column, "pattern " + Quote(pattern.name) + " has more than " +
                                   std::to_string(kMaxPatternTicks) + " rows");
        }
        const int tracks = song_.settings.tracks;
        for (int track = 1; track <= tracks; ++track) {
            if (track > 1) {
                if (!word || word->text != kTrackSeparator) {
                    Fail(ColumnOf(word),
                         "expected \"|\" before track " + std::to_string(track) + ", got " + Found(word));
                }
                word = NextWord();
            }
            for (const FieldRule& rule : fieldRules_) {
                pattern.rows.push_back(ReadField(word, rule, track));
                word = NextWord();
            }
        }
        if (word) {
            Fail(word->column,
                 "expected end of row after track " + std::to_string(tracks) + ", got " + Found(word));
        }
        ++pattern.ticks;
    }

    uint8_t ReadField(const std::optional<Token>& word, const FieldRule& rule, int track) const {
        const std::string where = std::string(rule.label) + " (track " + std::to_string(track) + ")";
        const std::string_view text = word ? word->text : std::string_view();
        if (rule.isNote) {
            if (text == kEmptyNote) return rule.empty;
            const std::optional<uint8_t> note = ParseNoteName(text);
            if (!note) {
                Fail(ColumnOf(word),
                     "expected a note such as C-4 or \"...\" for " + where + ", got " + Found(word));
            }
            if (*note < rule.lowest || *note > rule.highest) {
                Fail(word->column, where + " must be " + NoteName(rule.lowest) + " to " +
                                       NoteName(rule.highest) + ", got " + std::string(text));
            }
            return *note;
        }
        if (text == kEmptyByte) return rule.empty;
        const std::optional<int> value = ParseHexByte(text);
        if (!value)
            Fail(ColumnOf(word), "expected two hex digits or \"..\" for " + where + ", got " + Found(word));
        if (*value < rule.lowest || *value > rule.highest) {
            Fail(word->column, where + " must be " + Hex(rule.lowest) + " to " + Hex(rule.highest) +
                                   ", got " + std::string(text));
        }
        return static_cast<uint8_t>(*value);
    }

    // "order" and entries "name" or "name*count", naming patterns above.
    void ReadOrder() {
        EndHeader();
        ClosePattern();
        std::optional<Token> entry = NextWord();
        if (!entry) Fail(ColumnOf(entry), "expected a pattern name after \"order\", got end of line");
        for (; entry; entry = NextWord()) {
            const size_t mark = entry->text.find(kRepeatMark);
            const std::string_view name = entry->text.substr(0, mark);
            std::optional<int64_t> count = 1;
            if (mark != std::string_view::npos) count = ParseDecimal(entry->text.substr(mark + 1));
            if (!IsPatternName(name) || !count) {
                Fail(entry->column,
                     "expected a pattern name or name*count such as verse*4, got " + Quote(entry->text));
            }
            if (*count == 0) {
                Fail(entry->column + static_cast<int>(mark) + 1,
                     "repeat count must be at least 1, got " + std::string(entry->text.substr(mark + 1)));
            }
            const auto known = patternIndex_.find(std::string(name));
            if (known == patternIndex_.end()) Fail(entry->column, "unknown pattern " + Quote(name));
            const int64_t ticks = *count * song_.patterns[known->second].ticks;
            if (ticks > kMaxSongTicks - songTicks_) {
                Fail(entry->column,
                     "the song would be longer than " + std::to_string(kMaxSongTicks) + " ticks");
            }
            AddSamples(song_.patterns[known->second], *count, entry->column);
            songTicks_ += ticks;
            song_.order.insert(song_.order.end(), static_cast<size_t>(*count), known->second);
        }
    }

    // The samples of one play of pattern, entered at the tempo beatsPerMinute.
    int64_t PatternSamples(const Pattern& pattern, int32_t beatsPerMinute) const {
        SongSettings settings = song_.settings;
        settings.beatsPerMinute = beatsPerMinute;
        const int32_t swing = settings.swingPercent;
        int64_t samples = 0;
        int32_t start = 0;
        for (const TempoChange& change : pattern.tempoChanges) {
            samples += RowsSamples(TickSamples(settings), swing, start, change.tick);
            settings.beatsPerMinute = change.beatsPerMinute;
            start = change.tick;
        }
        return samples + RowsSamples(TickSamples(settings), swing, start, pattern.ticks);
    }

    // The song's length in samples grows by count plays of pattern; a tick
    // may last seconds, so the tick limit alone leaves the render unbounded.
    // Tempo changes hold on into later patterns: only the first play starts
    // at the tempo the song had before it.
    void AddSamples(const Pattern& pattern, int64_t count, int column) {
        const int32_t after =
            pattern.tempoChanges.empty() ? orderTempo_ : pattern.tempoChanges.back().beatsPerMinute;
        // Both factors are bounded (the tick limit was checked first), so
        // nothing here can overflow.
        const int64_t samples =
            PatternSamples(pattern, orderTempo_) + (count - 1) * PatternSamples(pattern, after);
        if (samples > kMaxSongSamples - songSamples_) {
            Fail(column, "the song would be longer than " + std::to_string(kMaxSongSamples) + " samples (" +
                             SongLimitDuration(song_.settings.sampleRate) + " at " +
                             std::to_string(song_.settings.sampleRate) + " Hz)");
        }
        songSamples_ += samples;
        orderTempo_ = after;
    }

    std::string_view text_;
    const std::string& fileName_;
    Song song_;
    // The line being read, and the reading position within it.
    int line_ = 0;
    std::string_view lineText_;
    size_t cursor_ = 0;
    int wordEnd_ = 1;  // column just past the last word read
    const std::vector<SettingRule> settingRules_;
    const std::vector<FieldRule> fieldRules_;
    std::vector<int> settingLines_;  // line that set each setting, 0 if none
    int tickLine_ = 1;
    int tickColumn_ = 1;
    bool headerEnded_ = false;
    bool patternOpen_ = false;
    int patternColumn_ = 1;                                  // of the open pattern's name
    int tempoLine_ = 0;                                      // of the latest tempo change
    std::vector<int> patternLines_;                          // line of each pattern's "pattern"
    std::unordered_map<std::string, int32_t> patternIndex_;  // by name
    int64_t songTicks_ = 0;
    int64_t songSamples_ = 0;
    int32_t orderTempo_ = 0;  // the tempo the song's order has reached
};

struct FileCloser {
    void operator()(std::FILE* file) const {
        if (file != nullptr) std::fclose(file);
    }
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kStandardInputName = "-";

}  // namespace

PatternError::PatternError(std::string file, int line, int column, const std::string& message)
    : std::runtime_error(file + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + message),
      file_(std::move(file)),
      line_(line),
      column_(column),
      message_(message) {}

const char* WideTextEncoding(std::string_view bytes) {
    const auto byte = [&](size_t i) { return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 1; };
    if (bytes.size() < 2) return nullptr;
    // Marks first: FF FE also starts a UTF-32LE mark.
    if (byte(0) == 0xFF && byte(1) == 0xFE) return byte(2) == 0 && byte(3) == 0 ? "UTF-32LE" : "UTF-16LE";
    if (byte(0) == 0xFE && byte(1) == 0xFF) return "UTF-16BE";
    if (byte(0) == 0 && byte(1) == 0 && byte(2) == 0xFE && byte(3) == 0xFF) return "UTF-32BE";
    // No text of ours holds a zero byte: one among the first bytes means
    // wider units, placed by the byte order.
    if (byte(0) != 0 && byte(1) == 0 && byte(2) == 0 && byte(3) == 0) return "UTF-32LE";
    if (byte(0) == 0 && byte(1) == 0 && byte(2) == 0 && byte(3) != 0) return "UTF-32BE";
    if (byte(0) != 0 && byte(1) == 0) return "UTF-16LE";
    if (byte(0) == 0 && byte(1) != 0) return "UTF-16BE";
    return nullptr;
}

std::string SongLimitDuration(int32_t sampleRate) {
    if (sampleRate <= 0) return "no time";
    // Rounded down: a song of that length fits.
    const int64_t seconds = kMaxSongSamples / sampleRate;
    std::string text;
    if (seconds >= 3600) text += std::to_string(seconds / 3600) + " h ";
    if (seconds >= 60) text += std::to_string(seconds / 60 % 60) + " min ";
    return text + std::to_string(seconds % 60) + " s";
}

Song ReadSong(std::string_view text, const std::string& fileName, const MachineDescription& machine) {
    // Some editors begin a UTF-8 file with a byte-order mark.
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
    if (const char* encoding = WideTextEncoding(text)) {
        throw PatternError(fileName, 1, 1,
                           std::string("this is a ") + encoding +
                               " text; pattern files are UTF-8: iconv -f " + encoding +
                               " -t UTF-8 FILE > NEW.txt converts it");
    }
    return SongReader(text, fileName, machine).Read();
}

Song ReadSongFile(const std::string& path, const MachineDescription& machine) {
    const bool standardInput = path == kStandardInputName;
    std::unique_ptr<std::FILE, FileCloser> opened;
    if (!standardInput) {
        opened.reset(std::fopen(path.c_str(), "rb"));
        if (!opened) throw PatternError(path, 1, 1, std::string("cannot open file: ") + std::strerror(errno));
    }
    std::FILE* const file = standardInput ? stdin : opened.get();
    // Reading stops one chunk past the limit, so a huge file or an endless
    // device costs no more than that; ReadSong reports it as oversized.
    std::string text;
    std::vector<char> chunk(kFileChunkBytes);
    while (text.size() <= kMaxPatternFileBytes) {
        const size_t got = std::fread(chunk.data(), 1, chunk.size(), file);
        if (got < chunk.size() && std::ferror(file)) {
            throw PatternError(path, 1, 1, std::string("cannot read file: ") + std::strerror(errno));
        }
        text.append(chunk.data(), got);
        if (got < chunk.size()) break;
    }
    return ReadSong(text, path, machine);
}

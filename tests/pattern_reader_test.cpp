// The pattern file reader: what a valid file turns into, byte for byte; that
// every bundled example reads; and the exact message, line and column of each
// kind of malformed or hostile input, limits included.
#include "song/pattern_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "octobass_song.h"
#include "song/song.h"

namespace {

namespace fs = std::filesystem;

// A track group with every value empty, and its bytes.
constexpr const char* kEmptyGroup = ".. .. .. .. .. ... .. .. ...";
// The byte each column stores when written empty. As traced below, it differs by column: 0xFF for
// Cutoff through Waveform and for Volume, and 0x00 for Note, Note length and Slide note.
constexpr TrackValues kEmptyValues = kEmptyTrackValues;

// Lists the nine fields in the order the columns appear in a track group: Cutoff, Resonance,
// Envmod, Decay, Waveform, Note, Volume, Note length, Slide note. A failing comparison then prints
// the bytes in the same order as the text.
std::vector<uint8_t> Bytes(const TrackValues& v) {
    return {v.cutoff, v.resonance, v.envmod,     v.decay,    v.waveform,
            v.note,   v.volume,    v.noteLength, v.slideNote};
}
// RowAt counts one entry per track per tick, tick by tick. With two tracks, index 0 is tick 0
// track 1, index 1 is tick 0 track 2, and index 2 is tick 1 track 1.
std::vector<uint8_t> Bytes(const Pattern& pattern, size_t index) { return Bytes(RowAt(pattern, index)); }

// The message ReadSong throws for a text, or "no error".
std::string ErrorOf(const std::string& text) {
    // Every text is read as "bad.txt" for the Octobass machine, so each expected message starts
    // "bad.txt:line:column:". Any exception other than PatternError is not caught here and fails
    // the test.
    try {
        ReadSong(text, "bad.txt", Octobass());
    } catch (const PatternError& error) {
        return error.what();
    }
    return "no error";
}

// A pattern of `ticks` empty single-track rows.
std::string EmptyPattern(const std::string& name, int ticks) {
    std::string text = "pattern " + name + "\n";
    for (int t = 0; t < ticks; ++t) text += std::string(kEmptyGroup) + "\n";
    return text;
}

// One expected TickSamples result for a given sample rate, tempo and number of ticks per beat.
struct TickCase {
    int32_t sampleRate, beatsPerMinute, ticksPerBeat;
    int64_t expected;
};

// A tick lasts sampleRate × 60 / (beatsPerMinute × ticksPerBeat) samples. For example, 44100 × 60
// / (130 × 4) = 2646000 / 520 = 5088.46, which gives 5088. And 8000 × 60 / (1000 × 64) = 7.5,
// which rounding halves up makes 8. A tempo of 0 is expected to give 0.
TEST(TickSamples, RoundsToTheNearestSampleWithHalvesUp) {
    const TickCase cases[] = {
        {44100, 125, 4, 5292},                       // exact
        {44100, 130, 4, 5088},                       // 5088.46 rounds down
        {44100, 118, 4, 5606},                       // 5605.93 rounds up
        {8000, 1000, 64, 8},                         // 7.5 rounds up
        {192000, 1, 1, 11520000}, {44100, 0, 4, 0},  // no tempo: no tick
    };
    for (const TickCase& c : cases) {
        SongSettings settings;
        settings.sampleRate = c.sampleRate;
        settings.beatsPerMinute = c.beatsPerMinute;
        settings.ticksPerBeat = c.ticksPerBeat;
        // All cases run under one test name, so the streamed settings are what identify the case
        // that failed.
        EXPECT_EQ(TickSamples(settings), c.expected)
            << c.sampleRate << " Hz, " << c.beatsPerMinute << " bpm, " << c.ticksPerBeat << " ticks per beat";
    }
}

// Traced bytes: "C-0" is 0x01, and "B-9" is octave 9 in the high nibble with semitone 11 + 1 in
// the low nibble, giving 0x9C. "C#4" is 0x42, "A-4" is 0x4A and "A#4" is 0x4B. The first track of
// the second tick shows the empty bytes. The "80" written right after "|" still reads as Cutoff
// for track 2.
TEST(ReadSong, TurnsAFileIntoSettingsRowsAndOrder) {
    // Comments, blank lines, tabs, lowercase hex, "|" without blanks around
    // it, both ends of every range, and order lines that continue the list.
    const std::string text =
        "# a small song\n"
        "sample-rate 22050   # comment after a value\n"
        "tempo 140\n"
        "ticks-per-beat 6\n"
        "tracks 2\n"
        "\"Max Resonance\" 1000\n"
        "\"Sine Kliks\" 1\n"
        "block-size 64\n"
        "\n"
        "pattern intro  # two ticks\n"
        "  00 80 .. 7f 04 C-0 01 FF B-9 | .. .. .. .. .. ... .. .. ...\n"
        "# between rows\n"
        "\n"
        "\t.. .. .. .. .. C#4 .. .. ...|80\t00 40 10 00 A-4 FE 01 A#4\n"
        "pattern verse\n"
        "  .. .. .. .. .. ... 80 .. ... | .. .. .. .. .. G#3 80 02 C-4\n"
        "order intro*2 verse\n"
        "order intro\n";
    const Song song = ReadSong(text, "small.txt", Octobass());

    EXPECT_EQ(song.settings.sampleRate, 22050);
    EXPECT_EQ(song.settings.beatsPerMinute, 140);
    EXPECT_EQ(song.settings.ticksPerBeat, 6);
    EXPECT_EQ(song.settings.tracks, 2);
    // Attributes are looked up by the machine's attribute index, not by the quoted label the file
    // uses.
    EXPECT_EQ(song.settings.attributes[kMaxResonanceAttribute], 1000);
    EXPECT_EQ(song.settings.attributes[kSineKliksAttribute], 1);
    EXPECT_EQ(song.settings.blockSize, 64);

    ASSERT_EQ(song.patterns.size(), 2u);
    const Pattern& intro = song.patterns[0];
    EXPECT_EQ(intro.name, "intro");
    EXPECT_EQ(intro.ticks, 2);
    // Two ticks of two tracks give four track entries of kOctobassRowBytes each.
    ASSERT_EQ(intro.rows.size(), 4 * kOctobassRowBytes);
    using Row = std::vector<uint8_t>;
    EXPECT_EQ(Bytes(intro, 0), (Row{0x00, 0x80, 0xFF, 0x7F, 0x04, 0x01, 0x01, 0xFF, 0x9C}));
    EXPECT_EQ(Bytes(intro, 1), Bytes(kEmptyValues));
    EXPECT_EQ(Bytes(intro, 2), (Row{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x42, 0xFF, 0x00, 0x00}));
    EXPECT_EQ(Bytes(intro, 3), (Row{0x80, 0x00, 0x40, 0x10, 0x00, 0x4A, 0xFE, 0x01, 0x4B}));

    const Pattern& verse = song.patterns[1];
    EXPECT_EQ(verse.name, "verse");
    EXPECT_EQ(verse.ticks, 1);
    ASSERT_EQ(verse.rows.size(), 2 * kOctobassRowBytes);
    EXPECT_EQ(Bytes(verse, 0), (Row{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x80, 0x00, 0x00}));
    EXPECT_EQ(Bytes(verse, 1), (Row{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x39, 0x80, 0x02, 0x41}));

    // A second order line adds to the list rather than replacing it. So "intro*2 verse" followed
    // by "intro" gives the indices 0, 0, 1, 0.
    EXPECT_EQ(song.order, (std::vector<int32_t>{0, 0, 1, 0}));
}

// Puts every note from C-0 to B-9 into one pattern. Row i is octave i / 12 and semitone i % 12,
// stored as octave << 4 | (semitone + 1). The low nibble therefore runs from 1 to 12, and 0 stays
// free for an empty "...". For example, row 57 is A-4: 4 << 4 | 10 = 0x4A.
TEST(ReadSong, NotesMapToOctaveAndSemitoneNibbles) {
    const char* names[] = {"C-", "C#", "D-", "D#", "E-", "F-", "F#", "G-", "G#", "A-", "A#", "B-"};
    std::string text = "pattern scale\n";
    for (int octave = 0; octave <= 9; ++octave) {
        for (const char* name : names) {
            text += std::string(".. .. .. .. .. ") + name + std::to_string(octave) + " .. .. ...\n";
        }
    }
    text += "order scale\n";
    const Song song = ReadSong(text, "scale.txt", Octobass());
    ASSERT_EQ(song.patterns[0].rows.size(), 120 * kOctobassRowBytes);
    for (int i = 0; i < 120; ++i) {
        EXPECT_EQ(RowAt(song.patterns[0], i).note, (i / 12) << 4 | (i % 12 + 1)) << "row " << i;
    }
}

// The text uses CR LF line endings and has no newline after the final "order p". Each setting it
// leaves out must equal the value EmptySong gives for the same machine.
TEST(ReadSong, OmittedSettingsTakeTheirDefaultsAndCrLfEndingsRead) {
    const Song song =
        ReadSong("pattern p\r\n  .. .. .. .. .. ... .. .. ...\r\norder p", "crlf.txt", Octobass());
    const SongSettings defaults = EmptySong(Octobass()).settings;
    EXPECT_EQ(song.settings.sampleRate, defaults.sampleRate);
    EXPECT_EQ(song.settings.beatsPerMinute, defaults.beatsPerMinute);
    EXPECT_EQ(song.settings.ticksPerBeat, defaults.ticksPerBeat);
    EXPECT_EQ(song.settings.tracks, defaults.tracks);
    // The attributes start at the machine's initial values.
    EXPECT_EQ(song.settings.attributes, (std::vector<int32_t>{960, 0}));
    EXPECT_EQ(song.settings.blockSize, defaults.blockSize);
    ASSERT_EQ(song.patterns.size(), 1u);
    EXPECT_EQ(Bytes(song.patterns[0], 0), Bytes(kEmptyValues));
}

TEST(ReadSong, AByteOrderMarkStartingTheFileIsSkipped) {
    const std::string bom = "\xEF\xBB\xBF";
    const std::string text = "tempo 140\n" + EmptyPattern("p", 1) + "order p\n";
    const Song song = ReadSong(bom + text, "bom.txt", Octobass());
    EXPECT_EQ(song.settings.beatsPerMinute, 140);
    // Anywhere else it is an ordinary, unknown word, and columns count it.
    EXPECT_EQ(ErrorOf(text + bom + "tempo 1\n"),
              "bad.txt:5:1: expected \"pattern\" or \"order\", got \"\\xEF\\xBB\\xBFtempo\"");
}

TEST(ReadSong, AcceptsBothEndsOfEveryHeaderRange) {
    // 8000 Hz at 1000 bpm and 48 ticks per beat is a tick of exactly 10 samples.
    struct HeaderCase {
        const char* header;
        int tracks;
    };
    // The first header sets each lower bound (and the upper ones for tracks and block size). The
    // second sets the opposite ends, including the longest possible tick.
    const HeaderCase cases[] = {
        {"sample-rate 8000\ntempo 1000\nticks-per-beat 48\ntracks 8\nblock-size 8192\n"
         "\"Max Resonance\" 0\n\"Sine Kliks\" 1\n",
         8},
        {"sample-rate 192000\ntempo 1\nticks-per-beat 1\ntracks 1\nblock-size 1\n"
         "\"Max Resonance\" 1000\n\"Sine Kliks\" 0\n",
         1},
    };
    for (const HeaderCase& c : cases) {
        std::string text = std::string(c.header) + "pattern p\n" + kEmptyGroup;
        // Each track after the first needs its own " | " group, because a row must hold exactly as
        // many groups as the tracks setting.
        for (int track = 1; track < c.tracks; ++track) text += std::string(" | ") + kEmptyGroup;
        text += "\norder p\n";
        EXPECT_EQ(ErrorOf(text), "no error") << c.header;
    }
}

// The shortest tick there is (10 samples), so that the tick limit comes
// before the sample limit.
const std::string kShortTicks = "sample-rate 8000\ntempo 1000\nticks-per-beat 48\n";

// 1000 ticks repeated 1000 times is exactly 1000000 ticks, the most allowed. At 10 samples a tick
// that is 10000000 samples, well under the sample limit, so only the tick limit is exercised. The
// Limits cases below cross it: 4096 × 244 + 4096 = 1003520 ticks, and 1000 × 600 + 1000 × 401 =
// 1001000 ticks.
TEST(ReadSong, SongsUpToTheTickLimitRead) {
    const Song song =
        ReadSong(kShortTicks + EmptyPattern("a", 1000) + "order a*1000\n", "long.txt", Octobass());
    EXPECT_EQ(song.order.size(), 1000u);
}

// A tick may last seconds: the song's length in samples has a limit of its
// own, checked as the order is read, through tempo changes that hold on into
// later patterns, and up to exactly the limit.
TEST(ReadSong, SongLengthInSamplesIsBounded) {
    // 44100 Hz, 1 beat per minute, 1 tick per beat: 2646000 samples a tick,
    // so 50 ticks fit and 51 do not.
    const std::string slow = "tempo 1\nticks-per-beat 1\n";
    const std::string row = std::string(kEmptyGroup) + "\n";
    // 2^27 = 134217728 samples is about 3043 s at 44100 Hz, which is "50 min 43 s". At 192000 Hz
    // it is about 699 s, which is "11 min 39 s".
    EXPECT_EQ(kMaxSongSamples, int64_t{1} << 27);
    const std::string tooLong = ": the song would be longer than 134217728 samples (50 min 43 s at 44100 Hz)";
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        // The 82-character pattern that froze the page: 5292 samples a tick.
        {"pattern a\n" + row + "order a*1000000\n", "bad.txt:3:7" + tooLong},
        {slow + EmptyPattern("a", 51) + "order a\n", "bad.txt:55:7" + tooLong},
        {slow + EmptyPattern("a", 50) + "order a\n", "no error"},
        {slow + EmptyPattern("a", 50) + "order a a\n", "bad.txt:54:9" + tooLong},
        {"sample-rate 192000\n" + slow + EmptyPattern("a", 12) + "order a\n",
         "bad.txt:17:7: the song would be longer than 134217728 samples (11 min 39 s at 192000 Hz)"},
        {"sample-rate 192000\n" + slow + EmptyPattern("a", 11) + "order a\n", "no error"},
        // A tempo change holds on into later patterns: b plays at tempo 1
        // after a, at 125 before it.
        {"ticks-per-beat 1\n" + EmptyPattern("b", 50) + "pattern a\ntempo 1\n" + row + "order a b\n",
         "bad.txt:56:9" + tooLong},
        {"ticks-per-beat 1\n" + EmptyPattern("b", 50) + "pattern a\ntempo 1\n" + row + "order b a\n",
         "no error"},
    };
    // The first 40 characters of the text are enough to tell the cases apart in a failure message.
    for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.text), c.error) << c.text.substr(0, 40);
}

// A text saved as UTF-16 or UTF-32 (as some editors do) is named as such,
// with the command that converts it, marked or not.
TEST(ReadSong, WideTextsAreNamedWithTheirConversion) {
    const std::string ascii = EmptyPattern("a", 1) + "order a\n";
    // Each ASCII character as a unit of `width` bytes, in either byte order.
    const auto widen = [&](const std::string& mark, int width, bool bigEndian) {
        // The mark, possibly empty, comes first, followed by the widened units.
        std::string text = mark;
        for (const char c : ascii) {
            std::string unit(static_cast<size_t>(width), '\0');
            // The character goes into the unit's low-order byte: the first byte for little-endian,
            // the last for big-endian. So 'p' at width 2 becomes "p\0" or "\0p". The other bytes
            // stay zero.
            unit[bigEndian ? unit.size() - 1 : 0] = c;
            text += unit;
        }
        return text;
    };
    // Half the cases carry no mark at all, only the zero bytes of widened ASCII. They are still
    // expected to be named the same as the marked ones.
    struct Case {
        std::string text;
        const char* encoding;
    } cases[] = {
        {widen("\xFF\xFE", 2, false), "UTF-16LE"},
        {widen("", 2, false), "UTF-16LE"},
        {widen("\xFE\xFF", 2, true), "UTF-16BE"},
        {widen("", 2, true), "UTF-16BE"},
        {widen(std::string("\xFF\xFE\0\0", 4), 4, false), "UTF-32LE"},
        {widen("", 4, false), "UTF-32LE"},
        {widen(std::string("\0\0\xFE\xFF", 4), 4, true), "UTF-32BE"},
        {widen("", 4, true), "UTF-32BE"},
    };
    for (const Case& c : cases) {
        // Every wide text fails at 1:1 with the same message. The encoding appears twice: once in
        // the text and once in the iconv command.
        EXPECT_EQ(ErrorOf(c.text), std::string("bad.txt:1:1: this is a ") + c.encoding +
                                       " text; pattern files are UTF-8: iconv -f " + c.encoding +
                                       " -t UTF-8 FILE > NEW.txt converts it");
    }
    // A UTF-8 mark followed by the same ASCII reads without error, so only wide units trigger the
    // message.
    EXPECT_EQ(ErrorOf("\xEF\xBB\xBF" + ascii), "no error");
}

TEST(ReadSong, AFileOfExactlyTheSizeLimitReads) {
    std::string text = EmptyPattern("a", 1) + "order a\n";
    // 4 << 20 is 4194304 bytes, the 4 MiB limit.
    const size_t limit = size_t{4} << 20;
    // The padding is one comment line: "#", the x's and a newline, hence the 2 subtracted. This
    // brings the text to the limit exactly. FileTooLarge below is one byte longer.
    text += "#" + std::string(limit - text.size() - 2, 'x') + "\n";
    ASSERT_EQ(text.size(), limit);
    EXPECT_EQ(ErrorOf(text), "no error");
}

// One malformed-input case: the name gtest shows, the input text, and the complete expected what()
// string.
struct ErrorCase {
    const char* name;
    std::string text;
    std::string expected;
};

// Prints only the case name when gtest shows a parameter, so a failing multi-megabyte text does
// not flood the output.
std::ostream& operator<<(std::ostream& out, const ErrorCase& c) { return out << c.name; }

// One fixture shared by four instantiations. Each passes a lambda that turns the case name into
// the test name, so names must be unique within a suite and usable as identifiers.
class MalformedFile : public testing::TestWithParam<ErrorCase> {};

TEST_P(MalformedFile, IsRejectedWithFileLineColumnAndReason) {
    EXPECT_EQ(ErrorOf(GetParam().text), GetParam().expected);
}

// The two leading blanks put a row's first word, Cutoff, at column 3. Many expected columns count
// from there.
const std::string kRow = std::string("  ") + kEmptyGroup + "\n";
const std::string kSong = "pattern a\n" + kRow + "order a\n";
// A one-row song whose row holds the given Cutoff, Note and Volume words.
std::string RowWith(const std::string& cutoff, const std::string& note, const std::string& volume) {
    // With two-character words and a three-character note, Cutoff starts at column 3, Note at
    // column 18 and Volume at column 22, the columns the Rows cases expect.
    return "pattern a\n  " + cutoff + " .. .. .. .. " + note + " " + volume + " .. ...\norder a\n";
}

// Columns point at the start of the offending word, or just past the last word read when one is
// absent ("tempo   # none" gives column 6). A value too large for any integer is still echoed in
// the range message. For TickTooShort, 480000 / 51000 = 9.41 rounds to 9. In the next case, tempo
// 1000 with 256 ticks per beat at the default 44100 Hz still gives 10.34, which rounds to 10. So
// the error lands on the sample-rate line, which makes it 1.875, rounding to 2.
INSTANTIATE_TEST_SUITE_P(
    Header, MalformedFile,
    testing::Values(
        ErrorCase{
            "UnknownSetting", "bpm 120\n" + kSong,
            "bad.txt:1:1: expected a setting (sample-rate, tempo, ticks-per-beat, tracks, block-size, swing, "
            "\"Max Resonance\", \"Sine Kliks\"), \"pattern\" or \"order\", got \"bpm\""},
        ErrorCase{"NotANumber", "tempo fast\n" + kSong,
                  "bad.txt:1:7: expected a whole number for tempo, got \"fast\""},
        ErrorCase{"MissingValue", "tempo   # none\n" + kSong,
                  "bad.txt:1:6: expected a whole number for tempo, got end of line"},
        ErrorCase{"NegativeNumber", "tracks -1\n" + kSong, "bad.txt:1:8: tracks must be 1 to 8, got -1"},
        ErrorCase{"LoneMinusSign", "tracks -\n" + kSong,
                  "bad.txt:1:8: expected a whole number for tracks, got \"-\""},
        ErrorCase{"SampleRateTooLow", "sample-rate 7999\n" + kSong,
                  "bad.txt:1:13: sample-rate must be 8000 to 192000, got 7999"},
        ErrorCase{"SampleRateTooHigh", "sample-rate 192001\n" + kSong,
                  "bad.txt:1:13: sample-rate must be 8000 to 192000, got 192001"},
        ErrorCase{"TempoZero", "tempo 0\n" + kSong, "bad.txt:1:7: tempo must be 1 to 1000, got 0"},
        ErrorCase{"TicksPerBeatTooMany", "ticks-per-beat 257\n" + kSong,
                  "bad.txt:1:16: ticks-per-beat must be 1 to 256, got 257"},
        ErrorCase{"NoTracks", "tracks 0\n" + kSong, "bad.txt:1:8: tracks must be 1 to 8, got 0"},
        ErrorCase{"HugeTrackCount", "tracks 99999999999999999999999\n" + kSong,
                  "bad.txt:1:8: tracks must be 1 to 8, got 99999999999999999999999"},
        ErrorCase{"BlockSizeZero", "block-size 0\n" + kSong,
                  "bad.txt:1:12: block-size must be 1 to 8192, got 0"},
        ErrorCase{"BlockSizeTooLarge", "block-size 8193\n" + kSong,
                  "bad.txt:1:12: block-size must be 1 to 8192, got 8193"},
        ErrorCase{"MaxResonanceTooHigh", "\"Max Resonance\" 1001\n" + kSong,
                  "bad.txt:1:17: \"Max Resonance\" must be 0 to 1000, got 1001"},
        ErrorCase{"SineKliksNotABit", "\"Sine Kliks\" 2\n" + kSong,
                  "bad.txt:1:14: \"Sine Kliks\" must be 0 to 1, got 2"},
        ErrorCase{
            "AttributeLabelMiswritten", "\"Max resonance\" 5\n" + kSong,
            "bad.txt:1:1: unknown attribute \"Max resonance\"; the attributes are \"Max Resonance\" and "
            "\"Sine Kliks\""},
        ErrorCase{"UnclosedQuote", "\"Max Resonance 5\n" + kSong, "bad.txt:1:1: missing closing quote"},
        ErrorCase{"TrailingWord", "tempo 120 bpm\n" + kSong,
                  "bad.txt:1:11: expected end of line after tempo 120, got \"bpm\""},
        ErrorCase{"SetTwice", "tempo 120\n\ntempo 130\n" + kSong,
                  "bad.txt:3:1: tempo is already set on line 1"},
        // 9.41 samples, rounded to 9; 50 ticks per beat would give 9.6, rounded to 10.
        ErrorCase{"TickTooShort", "sample-rate 8000\ntempo 1000\nticks-per-beat 51\n" + kSong,
                  "bad.txt:3:16: tempo 1000 and ticks-per-beat 51 give a tick of 9 samples at 8000 Hz; "
                  "a tick must be at least 10 samples"},
        ErrorCase{"TickTooShortSetLastBySampleRate",
                  "tempo 1000\nticks-per-beat 256\nsample-rate 8000\n" + kSong,
                  "bad.txt:3:13: tempo 1000 and ticks-per-beat 256 give a tick of 2 samples at 8000 Hz; "
                  "a tick must be at least 10 samples"},
        ErrorCase{"SettingAfterPattern", kSong + "tempo 120\n",
                  "bad.txt:4:1: tempo must come before the first pattern"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// A track group is 28 characters, from column 3 to 30. A following " | " therefore puts the
// separator at column 32 and Resonance for track 2 at column 37. A written empty byte such as "FF"
// for Volume counts as out of range. A note needs an uppercase name, an existing sharp and a
// single-digit octave. Unprintable bytes are escaped, and a long word is echoed cut to 24
// characters plus "...".
INSTANTIATE_TEST_SUITE_P(
    Rows, MalformedFile,
    testing::Values(
        ErrorCase{"NoteNameUnknown", RowWith("..", "H-4", ".."),
                  "bad.txt:2:18: expected a note such as C-4 or \"...\" for Note (track 1), got \"H-4\""},
        ErrorCase{"NoSuchSharp", RowWith("..", "E#4", ".."),
                  "bad.txt:2:18: expected a note such as C-4 or \"...\" for Note (track 1), got \"E#4\""},
        ErrorCase{"LowercaseNote", RowWith("..", "c-4", ".."),
                  "bad.txt:2:18: expected a note such as C-4 or \"...\" for Note (track 1), got \"c-4\""},
        ErrorCase{"NoteWithoutOctave", RowWith("..", "C-", ".."),
                  "bad.txt:2:18: expected a note such as C-4 or \"...\" for Note (track 1), got \"C-\""},
        ErrorCase{"ByteMarkerForNote", RowWith("..", "..", ".."),
                  "bad.txt:2:18: expected a note such as C-4 or \"...\" for Note (track 1), got \"..\""},
        ErrorCase{"OneHexDigit", RowWith("4", "...", ".."),
                  "bad.txt:2:3: expected two hex digits or \"..\" for Cutoff (track 1), got \"4\""},
        ErrorCase{"ThreeHexDigits", RowWith("080", "...", ".."),
                  "bad.txt:2:3: expected two hex digits or \"..\" for Cutoff (track 1), got \"080\""},
        ErrorCase{"CutoffAboveRange", RowWith("9F", "...", ".."),
                  "bad.txt:2:3: Cutoff (track 1) must be 00 to 80, got 9F"},
        ErrorCase{"EmptyValueWrittenOut", RowWith("..", "...", "FF"),
                  "bad.txt:2:22: Volume (track 1) must be 01 to FE, got FF"},
        ErrorCase{"VolumeZero", RowWith("..", "...", "00"),
                  "bad.txt:2:22: Volume (track 1) must be 01 to FE, got 00"},
        ErrorCase{"WaveformAboveRange", "pattern a\n  .. .. .. .. 05 ... .. .. ...\norder a\n",
                  "bad.txt:2:15: Waveform (track 1) must be 00 to 04, got 05"},
        ErrorCase{"NoteLengthZero", "pattern a\n  .. .. .. .. .. C-4 .. 00 ...\norder a\n",
                  "bad.txt:2:25: Note lenght (track 1) must be 01 to FF, got 00"},
        ErrorCase{
            "SlideNoteMalformed", "pattern a\n  .. .. .. .. .. C-4 .. 02 C-10\norder a\n",
            "bad.txt:2:28: expected a note such as C-4 or \"...\" for Slide note (track 1), got \"C-10\""},
        ErrorCase{
            "RowTooShort", "pattern a\n  .. .. .. .. .. ... .. ..   # no slide\norder a\n",
            "bad.txt:2:27: expected a note such as C-4 or \"...\" for Slide note (track 1), got end of line"},
        ErrorCase{"SeparatorTooEarly", "pattern a\n  .. .. .. | .. .. ... .. .. ...\norder a\n",
                  "bad.txt:2:12: expected two hex digits or \"..\" for Decay (track 1), got \"|\""},
        ErrorCase{"GroupBeyondTrackCount",
                  "pattern a\n  " + std::string(kEmptyGroup) + " | " + kEmptyGroup + "\norder a\n",
                  "bad.txt:2:32: expected end of row after track 1, got \"|\""},
        ErrorCase{"SeparatorMissing",
                  "tracks 2\npattern a\n  " + std::string(kEmptyGroup) + " " + kEmptyGroup + "\norder a\n",
                  "bad.txt:3:32: expected \"|\" before track 2, got \"..\""},
        ErrorCase{"SecondTrackTooShort",
                  "tracks 2\npattern a\n  " + std::string(kEmptyGroup) + " | .. .. ..\norder a\n",
                  "bad.txt:3:42: expected two hex digits or \"..\" for Decay (track 2), got end of line"},
        ErrorCase{"SecondTrackOutOfRange",
                  "tracks 2\npattern a\n  " + std::string(kEmptyGroup) +
                      " | .. 81 .. .. .. ... .. .. ...\n"
                      "order a\n",
                  "bad.txt:3:37: Resonance (track 2) must be 00 to 80, got 81"},
        ErrorCase{
            "RowOutsideAPattern", kRow + kSong,
            "bad.txt:1:3: expected a setting (sample-rate, tempo, ticks-per-beat, tracks, block-size, swing, "
            "\"Max Resonance\", \"Sine Kliks\"), \"pattern\" or \"order\", got \"..\""},
        ErrorCase{"RowAfterTheOrderList", kSong + kRow,
                  "bad.txt:4:3: expected \"pattern\" or \"order\", got \"..\""},
        ErrorCase{"UnprintableBytesEscaped", "pattern a\n  \x01\x7F .. .. .. .. ... .. .. ...\norder a\n",
                  "bad.txt:2:3: expected two hex digits or \"..\" for Cutoff (track 1), got \"\\x01\\x7F\""},
        ErrorCase{"LongWordCutShort", "pattern a\n  " + std::string(100, 'z') + "\norder a\n",
                  "bad.txt:2:3: expected two hex digits or \"..\" for Cutoff (track 1), got \"" +
                      std::string(24, 'z') + "...\""}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    PatternsAndOrder, MalformedFile,
    testing::Values(
        ErrorCase{"PatternWithoutName", "pattern\n" + kRow + "order a\n",
                  "bad.txt:1:8: expected a pattern name of letters, digits, \"_\" and \"-\" (at most 64), "
                  "got end of "
                  "line"},
        ErrorCase{
            "PatternNameWithStar", "pattern a*b\n" + kRow + "order a\n",
            "bad.txt:1:9: expected a pattern name of letters, digits, \"_\" and \"-\" (at most 64), got "
            "\"a*b\""},
        ErrorCase{
            "PatternNameTooLong", "pattern " + std::string(65, 'n') + "\n" + kRow + "order a\n",
            "bad.txt:1:9: expected a pattern name of letters, digits, \"_\" and \"-\" (at most 64), got \"" +
                std::string(24, 'n') + "...\""},
        ErrorCase{"TwoPatternNames", "pattern a b\n" + kRow + "order a\n",
                  "bad.txt:1:11: expected end of line after the pattern name, got \"b\""},
        ErrorCase{"DuplicatePattern", kSong + "pattern a\n" + kRow,
                  "bad.txt:4:9: pattern \"a\" is already defined on line 1"},
        ErrorCase{"PatternWithoutRows", "pattern a\n# nothing\npattern b\n" + kRow + "order b\n",
                  "bad.txt:1:9: pattern \"a\" has no rows"},
        ErrorCase{"LastPatternWithoutRows", kSong + "pattern b\n", "bad.txt:4:9: pattern \"b\" has no rows"},
        ErrorCase{"OrderWithoutEntries", "pattern a\n" + kRow + "order  # later\n",
                  "bad.txt:3:6: expected a pattern name after \"order\", got end of line"},
        ErrorCase{"UnknownPattern", "pattern a\n" + kRow + "order a verse\n",
                  "bad.txt:3:9: unknown pattern \"verse\""},
        ErrorCase{"OrderBeforeThePattern", "order a\n" + kSong, "bad.txt:1:7: unknown pattern \"a\""},
        ErrorCase{"RepeatCountZero", "pattern a\n" + kRow + "order a*0\n",
                  "bad.txt:3:9: repeat count must be at least 1, got 0"},
        ErrorCase{"RepeatCountMissing", "pattern a\n" + kRow + "order a*\n",
                  "bad.txt:3:7: expected a pattern name or name*count such as verse*4, got \"a*\""},
        ErrorCase{"RepeatCountNotANumber", "pattern a\n" + kRow + "order a*x\n",
                  "bad.txt:3:7: expected a pattern name or name*count such as verse*4, got \"a*x\""},
        ErrorCase{"RepeatWithoutName", "pattern a\n" + kRow + "order *4\n",
                  "bad.txt:3:7: expected a pattern name or name*count such as verse*4, got \"*4\""},
        ErrorCase{"HostileRepeatCount", "pattern a\n" + kRow + "order a*99999999999\n",
                  "bad.txt:3:7: the song would be longer than 1000000 ticks"},
        ErrorCase{"HostileRepeatCountBeyondAnyInteger",
                  "pattern a\n" + kRow + "order a*" + std::string(40, '9') + "\n",
                  "bad.txt:3:7: the song would be longer than 1000000 ticks"},
        ErrorCase{"NoOrderList", "pattern a\n" + kRow,
                  "bad.txt:3:1: expected an order line such as \"order intro verse*4\", got end of file"},
        ErrorCase{"NoOrderListNoFinalNewline", "pattern a\n  " + std::string(kEmptyGroup),
                  "bad.txt:2:31: expected an order line such as \"order intro verse*4\", got end of file"},
        ErrorCase{"EmptyFile", "",
                  "bad.txt:1:1: expected an order line such as \"order intro verse*4\", got end "
                  "of file"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// Inputs at the limits that keep a hostile file from costing unbounded time
// or memory; each one step past its limit.
INSTANTIATE_TEST_SUITE_P(
    Limits, MalformedFile,
    testing::Values(ErrorCase{"TooManyRows", EmptyPattern("a", 4097) + "order a\n",
                              "bad.txt:4098:1: pattern \"a\" has more than 4096 rows"},
                    ErrorCase{"TooManyPatterns",
                              [] {
                                  std::string text;
                                  for (int i = 0; i <= 1024; ++i)
                                      text += EmptyPattern("p" + std::to_string(i), 1);
                                  // The order line comes after the failing header, so it never
                                  // takes part in this case.
                                  return text + "order p0\n";
                              }(),
                              "bad.txt:2049:1: more than 1024 patterns"},
                    ErrorCase{"SongTooLongOverSeveralEntries",
                              kShortTicks + EmptyPattern("a", 4096) + "order a*244 a\n",
                              "bad.txt:4101:13: the song would be longer than 1000000 ticks"},
                    ErrorCase{"SongTooLongOverSeveralLines",
                              kShortTicks + EmptyPattern("a", 1000) + "order a*600\norder a*401\n",
                              "bad.txt:1006:7: the song would be longer than 1000000 ticks"},
                    ErrorCase{"FileTooLarge", std::string((size_t{4} << 20) + 1, '\n'),
                              "bad.txt:1:1: file is larger than 4 MiB (4194304 bytes)"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// Besides the joined what() text, the error keeps the file, line, column and message apart. FAIL()
// is reached only if nothing is thrown.
TEST(PatternError, CarriesItsPartsApart) {
    try {
        ReadSong("tempo 0\n", "parts.txt", Octobass());
        FAIL() << "no error";
    } catch (const PatternError& error) {
        EXPECT_EQ(error.file(), "parts.txt");
        EXPECT_EQ(error.line(), 1);
        EXPECT_EQ(error.column(), 7);
        EXPECT_EQ(error.message(), "tempo must be 1 to 1000, got 0");
    }
}

// A scratch directory of the test's own, removed afterwards.
class PatternFile : public testing::Test {
protected:
    // The directory name combines gtest's random seed with the test name so each test gets its own
    // directory. Anything left from an earlier run with the same name is removed before it is
    // recreated.
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("pattern_reader_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                "_" + testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    // Removes the directory and everything written into it, whether the test passed or failed.
    void TearDown() override { fs::remove_all(dir_); }

    std::string Write(const std::string& name, const std::string& text) {
        const fs::path path = dir_ / name;
        // Written in binary so the text reaches the file byte for byte, with no line-ending
        // translation. The returned string is the path the errors are expected to name.
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }
    // Works like ErrorOf, but goes through ReadSongFile so the opening, reading and size checks
    // take part.
    static std::string ErrorOfFile(const std::string& path) {
        try {
            ReadSongFile(path, Octobass());
        } catch (const PatternError& error) {
            return error.what();
        }
        return "no error";
    }

    fs::path dir_;
};

// The file part of the error is the path string exactly as passed to ReadSongFile.
TEST_F(PatternFile, ReadsFromDiskAndNamesThePathAsGivenInErrors) {
    const std::string good = Write("good.txt", kSong);
    EXPECT_EQ(ReadSongFile(good, Octobass()).order.size(), 1u);
    const std::string bad = Write("bad.txt", "tempo 0\n");
    EXPECT_EQ(ErrorOfFile(bad), bad + ":1:7: tempo must be 1 to 1000, got 0");
}

// Open and read failures carry the system's error text and, like the size check, point at 1:1. A
// directory gets past opening and fails on reading, hence "cannot read" rather than "cannot open".
TEST_F(PatternFile, UnreadableOrOversizedFilesAreErrorsAtTheirStart) {
    const std::string missing = (dir_ / "missing.txt").string();
    EXPECT_EQ(ErrorOfFile(missing), missing + ":1:1: cannot open file: No such file or directory");
    EXPECT_EQ(ErrorOfFile(dir_.string()), dir_.string() + ":1:1: cannot read file: Is a directory");
    const std::string large = Write("large.txt", std::string((size_t{4} << 20) + 1, '#'));
    EXPECT_EQ(ErrorOfFile(large), large + ":1:1: file is larger than 4 MiB (4194304 bytes)");
}

// Every .txt file in the examples directory must read and have a non-empty order list. Files with
// other extensions are skipped. SCOPED_TRACE names the file in any failure.
TEST(Examples, EveryBundledPatternReads) {
    const fs::path examples = fs::path(OCTOBASS_SOURCE_DIR) / "examples";
    std::set<std::string> read;
    for (const auto& entry : fs::directory_iterator(examples)) {
        if (entry.path().extension() != ".txt") continue;
        SCOPED_TRACE(entry.path().string());
        try {
            const Song song = ReadSongFile(entry.path().string(), Octobass());
            EXPECT_FALSE(song.order.empty());
            read.insert(entry.path().filename().string());
        } catch (const PatternError& error) {
            ADD_FAILURE() << error.what();
        }
    }
    // The three named files must be among those read, so an empty directory cannot pass with
    // nothing read.
    for (const char* name : {"acid.txt", "groove.txt", "resonance.txt"})
        EXPECT_TRUE(read.count(name)) << name;
}

// The length in seconds is the total of played ticks times the samples per tick, divided by the
// sample rate. The product is taken in int64 before the conversion to double.
TEST(Examples, TheDemoLastsTenToThirtySeconds) {
    const Song song = ReadSongFile(std::string(OCTOBASS_SOURCE_DIR) + "/examples/acid.txt", Octobass());
    int64_t ticks = 0;
    for (int32_t index : song.order) ticks += song.patterns[index].ticks;
    const double seconds = static_cast<double>(ticks * TickSamples(song.settings)) / song.settings.sampleRate;
    EXPECT_GE(seconds, 10.0);
    EXPECT_LE(seconds, 30.0);
}

}  // namespace

namespace {

// A machine unlike Octobass: three columns of its own and one attribute with
// a negative range. The reader must take every rule from the description.
constexpr ParameterDescriptor kPitch{kNoteValue, "Pitch", "Pitch", 0x01, 0x9C, 0x00, 0, 0};
// As the tests below check, the fourth and fifth values bound a written byte and the sixth is what
// an empty value stores. Level allows 00 to 7F and stores FF when empty. Gate allows 01 to 10 and
// stores 00. Pitch spans 0x01 (C-0) to 0x9C (B-9).
constexpr ParameterDescriptor kLevel{kByteValue, "Level", "Level", 0x00, 0x7F, 0xFF, 0, 0x40};
constexpr ParameterDescriptor kGate{kByteValue, "Gate", "Gate in ticks", 0x01, 0x10, 0x00, 0, 0};
constexpr const ParameterDescriptor* kOtherParameters[] = {&kPitch, &kLevel, &kGate};
// Detune ranges from -50 to 50. A file that does not set it gets 7.
constexpr AttributeDescriptor kDetune{"Detune", -50, 50, 7};
constexpr const AttributeDescriptor* kOtherAttributes[] = {&kDetune};
// The tests expect this description to allow at most 2 tracks, with 3 bytes per track row.
constexpr MachineDescription kOtherMachine{
    1, 12, 0, 1, 2, 0, 3, kOtherParameters, 1, kOtherAttributes, "Other", "Other", "Tests", nullptr};

// Works like ErrorOf, but reads for kOtherMachine under the name "other.txt".
std::string OtherError(const std::string& text) {
    try {
        ReadSong(text, "other.txt", kOtherMachine);
    } catch (const PatternError& error) {
        return error.what();
    }
    return "no error";
}

}  // namespace

// Rows have no leading blanks and only three columns. Traced bytes: "C-4 7F 10" gives 41 7F 10,
// and "... .. .." gives 00 FF 00. Then "B-9 00 01" gives 9C 00 01, and "C#0 .. .." gives 02 FF 00,
// twelve bytes in all.
TEST(ReadSongForAnotherMachine, ColumnsAndAttributesComeFromItsDescription) {
    const Song song = ReadSong(
        "tracks 2\n\"Detune\" -50\npattern p\nC-4 7F 10 | ... .. ..\nB-9 00 01 | C#0 .. ..\norder p\n",
        "other.txt", kOtherMachine);
    EXPECT_EQ(song.rowBytes, 3);
    EXPECT_EQ(song.settings.attributes, (std::vector<int32_t>{-50}));
    EXPECT_EQ(song.patterns[0].rows,
              (std::vector<uint8_t>{0x41, 0x7F, 0x10, 0x00, 0xFF, 0x00, 0x9C, 0x00, 0x01, 0x02, 0xFF, 0x00}));
    // Unset, the attribute takes the machine's initial value.
    EXPECT_EQ(ReadSong("pattern p\n... .. ..\norder p\n", "other.txt", kOtherMachine).settings.attributes,
              (std::vector<int32_t>{7}));
}

// Every label, range and list comes from the description. The settings list ends with "Detune"
// instead of the Octobass attributes, the attribute hint uses the singular, and tracks is bounded
// at 2. A fourth word in a row is an extra word at column 11, not a missing separator.
TEST(ReadSongForAnotherMachine, ErrorsNameItsLabelsAndRanges) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"pattern p\nC-4 80 01\norder p\n", "other.txt:2:5: Level (track 1) must be 00 to 7F, got 80"},
        {"pattern p\nC-4 .. 11\norder p\n", "other.txt:2:8: Gate (track 1) must be 01 to 10, got 11"},
        {"pattern p\n.. .. ..\norder p\n",
         "other.txt:2:1: expected a note such as C-4 or \"...\" for Pitch (track 1), got \"..\""},
        {"pattern p\nC-4 .. .. ...\norder p\n",
         "other.txt:2:11: expected end of row after track 1, got \"...\""},
        {"tracks 3\n", "other.txt:1:8: tracks must be 1 to 2, got 3"},
        {"\"Detune\" 51\n", "other.txt:1:10: \"Detune\" must be -50 to 50, got 51"},
        {"\"Max Resonance\" 960\n",
         "other.txt:1:1: unknown attribute \"Max Resonance\"; the attribute is \"Detune\""},
        {"bpm 1\n",
         "other.txt:1:1: expected a setting (sample-rate, tempo, ticks-per-beat, tracks, block-size, swing, "
         "\"Detune\"), "
         "\"pattern\" or \"order\", got \"bpm\""},
    };
    for (const auto& c : cases) EXPECT_EQ(OtherError(c.text), c.expected) << c.text;
}

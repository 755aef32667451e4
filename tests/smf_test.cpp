// The Standard MIDI File reader and writer against csvmidi and midicsv: files
// csvmidi builds from tests/data/midi/*.csv must read as midicsv reads them,
// files the writer makes must read back the same through midicsv and through
// the reader, and malformed files must be refused at the byte at fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "midi_tools.h"
#include "player_support.h"
#include "song/smf_reader.h"
#include "song/smf_writer.h"

namespace {

namespace fs = std::filesystem;

// midicsv's record for each event the reader keeps.
std::string AsCsv(const MidiFile& file) {
    // Records are written in midicsv's text format, so the reader's result can be compared line
    // for line with midicsv's reading of the same bytes. Tracks are numbered from 1, and the
    // header gives the format, the track count and the ticks per quarter.
    std::ostringstream out;
    out << "0, 0, Header, " << file.format << ", " << file.tracks.size() << ", " << file.ticksPerQuarter
        << "\n";
    for (size_t i = 0; i < file.tracks.size(); ++i) {
        const MidiTrack& track = file.tracks[i];
        const std::string prefix = std::to_string(i + 1) + ", ";
        out << prefix << "0, Start_track\n";
        // A track name is printed only when it is not empty, and always at tick 0 as the first
        // record after Start_track.
        if (!track.name.empty()) out << prefix << "0, Title_t, \"" << track.name << "\"\n";
        for (const MidiEvent& event : track.events) {
            out << prefix << event.tick << ", ";
            const int a = event.data1, b = event.data2, channel = event.Channel();
            switch (event.kind) {
                case MidiEventKind::kTempo:
                    out << "Tempo, " << event.tempo;
                    break;
                case MidiEventKind::kTimeSignature:
                    out << "Time_signature, " << int{event.timeSignature[0]} << ", "
                        << int{event.timeSignature[1]} << ", " << int{event.timeSignature[2]} << ", "
                        << int{event.timeSignature[3]};
                    break;
                case MidiEventKind::kChannel:
                    switch (event.Type()) {
                        case kMidiNoteOff:
                            out << "Note_off_c, " << channel << ", " << a << ", " << b;
                            break;
                        case kMidiNoteOn:
                            out << "Note_on_c, " << channel << ", " << a << ", " << b;
                            break;
                        case kMidiPolyPressure:
                            out << "Poly_aftertouch_c, " << channel << ", " << a << ", " << b;
                            break;
                        case kMidiControlChange:
                            out << "Control_c, " << channel << ", " << a << ", " << b;
                            break;
                        case kMidiProgramChange:
                            out << "Program_c, " << channel << ", " << a;
                            break;
                        case kMidiChannelPressure:
                            out << "Channel_aftertouch_c, " << channel << ", " << a;
                            break;
                        default:
                            // Every channel type not listed above prints as pitch bend. The 14-bit
                            // value places data2 above data1's 7 bits, because << binds tighter
                            // than |: a = 0, b = 0x40 gives 8192.
                            out << "Pitch_bend_c, " << channel << ", " << (a | b << 7);
                            break;
                    }
                    break;
            }
            out << "\n";
        }
        // End_track is printed at the track's endTick, which can lie after its last event.
        out << prefix << track.endTick << ", End_track\n";
    }
    out << "0, 0, End_of_file\n";
    return out.str();
}

// midicsv's records of the kinds the reader keeps: each track's first name,
// channel messages, tempo and time signature.
std::string KeptRecords(const std::string& csv) {
    static const std::set<std::string> kKept = {"Header",
                                                "Start_track",
                                                "End_track",
                                                "End_of_file",
                                                "Note_on_c",
                                                "Note_off_c",
                                                "Control_c",
                                                "Program_c",
                                                "Tempo",
                                                "Time_signature",
                                                "Channel_aftertouch_c",
                                                "Pitch_bend_c",
                                                "Poly_aftertouch_c"};
    std::istringstream in(csv);
    std::ostringstream out;
    std::set<std::string> named;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string track, time, type;
        std::getline(fields, track, ',');
        std::getline(fields, time, ',');
        std::getline(fields, type, ',');
        type.erase(0, type.find_first_not_of(' '));
        // Only the first Title_t of each track is kept: named.insert reports true only the first
        // time it sees that track number.
        if (kKept.count(type) || (type == "Title_t" && named.insert(track).second)) out << line << "\n";
    }
    return out.str();
}

struct FileCase {
    const char* csv;
    // When true, the fixture holds nothing the reader drops, so writing the file back can
    // reproduce csvmidi's bytes exactly.
    bool onlyKeptEvents;  // the writer's bytes must then equal csvmidi's
};

// Google Test uses this overload to show a failing parameter by its file name.
void PrintTo(const FileCase& fileCase, std::ostream* out) { *out << fileCase.csv; }

// skipped.csv holds events the reader drops, so its written bytes cannot match the built ones.
const FileCase kFileCases[] = {
    {"running-status.csv", true}, {"format0.csv", true},     {"format1.csv", true},
    {"tempo-changes.csv", true},  {"overlapping.csv", true}, {"long-notes.csv", true},
    {"channels.csv", true},       {"zero-length.csv", true}, {"skipped.csv", false},
};

class MidiFiles : public testing::TestWithParam<FileCase> {
protected:
    ScratchDirectory scratch_;
};

TEST_P(MidiFiles, ReadAsMidicsvReadsThem) {
    // Each fixture is built both with and without running status; both encodings must read to the
    // same records.
    for (const bool runningStatus : {true, false}) {
        const std::vector<uint8_t> bytes =
            CsvToMidi(MidiCsvSource(GetParam().csv), scratch_.Path(), runningStatus);
        EXPECT_EQ(AsCsv(ReadMidi(bytes, GetParam().csv)), KeptRecords(MidiToCsv(bytes, scratch_.Path())))
            << (runningStatus ? "with" : "without") << " running status";
    }
}

TEST_P(MidiFiles, WrittenFilesReadBackUnchanged) {
    const std::vector<uint8_t> built = CsvToMidi(MidiCsvSource(GetParam().csv), scratch_.Path());
    const MidiFile file = ReadMidi(built, GetParam().csv);
    const std::vector<uint8_t> written = WriteMidi(file);
    EXPECT_EQ(KeptRecords(MidiToCsv(written, scratch_.Path())), AsCsv(file));
    // Beyond matching midicsv, the written bytes must read back to a MidiFile equal to the one
    // that was written.
    EXPECT_EQ(ReadMidi(written, "written"), file);
    if (GetParam().onlyKeptEvents) {
        EXPECT_EQ(written, built);
    }
}

// Test names may hold only letters, digits and underscores, so "running-status.csv" becomes
// "running_status".
INSTANTIATE_TEST_SUITE_P(Csv, MidiFiles, testing::ValuesIn(kFileCases),
                         [](const testing::TestParamInfo<FileCase>& info) {
                             std::string name = info.param.csv;
                             name = name.substr(0, name.find('.'));
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// This checks that the fixture really exercises running status: leaving out status bytes must make
// the file smaller.
TEST(MidiFixtures, RunningStatusFixtureOmitsStatusBytes) {
    ScratchDirectory scratch;
    const fs::path csv = MidiCsvSource("running-status.csv");
    EXPECT_LT(CsvToMidi(csv, scratch.Path(), true).size(), CsvToMidi(csv, scratch.Path(), false).size());
}

// format0.csv as csvmidi writes it: a 14-byte header, the track chunk's
// header at 14 (its length at 18), the track's 54 bytes from 22 to 76.
constexpr size_t kLengthAt = 18;
constexpr size_t kBodyAt = 22;

// The value is written big-endian, most significant byte first: 54 becomes 00 00 00 36.
void SetBe32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// The file with its one track's bytes replaced.
std::function<void(std::vector<uint8_t>&)> Body(const std::vector<uint8_t>& body) {
    return [body](std::vector<uint8_t>& bytes) {
        bytes.resize(kBodyAt);
        bytes.insert(bytes.end(), body.begin(), body.end());
        SetBe32(bytes, kLengthAt, static_cast<uint32_t>(body.size()));
    };
}

std::function<void(std::vector<uint8_t>&)> Cut(size_t size) {
    return [size](std::vector<uint8_t>& bytes) { bytes.resize(size); };
}

// The bytes are overwritten in place; the vector must already reach at + values.size().
std::function<void(std::vector<uint8_t>&)> Set(size_t at, const std::vector<uint8_t>& values) {
    return [at, values](std::vector<uint8_t>& bytes) {
        std::copy(values.begin(), values.end(), bytes.begin() + static_cast<ptrdiff_t>(at));
    };
}

// offset is the byte the reader must blame, counted from the start of the file.
struct BadFile {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> edit;
    size_t offset;
    const char* message;
};

// This is a delta time of 0 followed by the end-of-track meta event FF 2F 00.
const std::vector<uint8_t> kEnd = {0x00, 0xFF, 0x2F, 0x00};

std::vector<uint8_t> Then(std::vector<uint8_t> bytes, const std::vector<uint8_t>& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return bytes;
}

TEST(MalformedMidi, RefusedAtTheByteAtFault) {
    // Offsets follow from the 76-byte layout. Cut(40) leaves 40 - 22 = 18 bytes of the track, and
    // the fault is blamed on the length field at 18. A meta event clears running status, so in
    // "running status after a meta event" the data byte at body offset 9 is refused. In the last
    // case, FF FF FF 7F is the largest four-byte delta, 268435455; the next delta of 01 at body
    // offset 7 pushes the track past that tick.
    const BadFile cases[] = {
        {"empty", Cut(0), 0, "file is empty"},
        {"not midi", Set(0, {'R', 'I', 'F', 'F'}), 0, "not a Standard MIDI File (no MThd header)"},
        {"cut in the magic word", Cut(2), 2, "file ends inside the header chunk"},
        {"truncated header", Cut(10), 10, "file ends inside the header chunk"},
        {"header length under 6", Set(4, {0, 0, 0, 5}), 4, "header chunk length must be at least 6, got 5"},
        {"header length past the end", Set(4, {0, 0, 0x10, 0}), 4,
         "header chunk length 4096 runs past the end of the file"},
        {"format 2", Set(8, {0, 2}), 8, "format 2 is not supported (only 0 and 1)"},
        {"no tracks", Set(10, {0, 0}), 10, "the header declares no tracks"},
        {"format 0 of two tracks", Set(10, {0, 2}), 10,
         "a format 0 file holds one track, the header declares 2"},
        {"SMPTE division", Set(12, {0xE7, 0x28}), 12, "time division in SMPTE frames is not supported"},
        {"zero division", Set(12, {0, 0}), 12, "ticks per quarter note must be at least 1"},
        {"fewer tracks than declared", Set(8, {0, 1, 0, 2}), 76, "file ends after 1 of 2 tracks"},
        {"cut inside a chunk header",
         [](std::vector<uint8_t>& bytes) {
             // Two tracks are declared, and only "MTrk" follows the first one, so the file ends at
             // 76, inside the second chunk's header.
             Set(8, {0, 1, 0, 2})(bytes);
             bytes.insert(bytes.end(), {'M', 'T', 'r', 'k'});
         },
         76, "file ends inside a chunk header"},
        {"chunk length past the end", Set(kLengthAt, {0, 0, 1, 0}), 18,
         "chunk length 256 runs past the end of the file (54 bytes left)"},
        {"file cut inside the track", Cut(40), 18,
         "chunk length 54 runs past the end of the file (18 bytes left)"},
        {"five-byte delta time", Body(Then({0x81, 0x81, 0x81, 0x81, 0x00}, {0xFF, 0x2F, 0x00})), kBodyAt,
         "a delta time is longer than 4 bytes"},
        {"track cut inside a delta time", Body({0x00, 0x90, 0x3C, 0x40, 0x81}), kBodyAt + 5,
         "track ends inside a delta time"},
        {"five-byte meta length", Body({0x00, 0xFF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), kBodyAt + 3,
         "a length is longer than 4 bytes"},
        {"missing end of track",
         [](std::vector<uint8_t>& bytes) {
             bytes.resize(bytes.size() - 5);  // its delta time 82 2C and FF 2F 00
             // The length is reset to the shortened body, so the track ends cleanly at byte 71 =
             // 76 - 5 and the only fault is the absent end-of-track event.
             SetBe32(bytes, kLengthAt, static_cast<uint32_t>(bytes.size() - kBodyAt));
         },
         71, "track 1 ends without an end-of-track event"},
        {"running status before any status", Body(Then({0x00, 0x3C, 0x40}, kEnd)), kBodyAt + 1,
         "data byte 3C where a status byte belongs (no running status)"},
        {"running status after a meta event",
         Body(Then({0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x01, 0x00, 0x00, 0x3C}, kEnd)), kBodyAt + 9,
         "data byte 3C where a status byte belongs (no running status)"},
        {"status byte inside a message", Body(Then({0x00, 0x90, 0x3C, 0x90}, kEnd)), kBodyAt + 3,
         "byte 90 inside a channel message has its top bit set"},
        {"track cut inside a message", Body({0x00, 0x90, 0x3C}), kBodyAt + 3,
         "track ends inside a channel message"},
        {"meta length past the track", Body(Then({0x00, 0xFF, 0x01, 0x10, 0x61}, kEnd)), kBodyAt + 3,
         "meta event length 16 runs past the end of the track"},
        {"system exclusive past the track", Body(Then({0x00, 0xF0, 0x7F, 0x01}, kEnd)), kBodyAt + 2,
         "system exclusive length 127 runs past the end of the track"},
        {"short tempo", Body(Then({0x00, 0xFF, 0x51, 0x02, 0x07, 0xA1}, kEnd)), kBodyAt + 1,
         "tempo event must hold 3 bytes, holds 2"},
        {"zero tempo", Body(Then({0x00, 0xFF, 0x51, 0x03, 0x00, 0x00, 0x00}, kEnd)), kBodyAt + 4,
         "tempo of 0 microseconds per quarter note"},
        {"long time signature", Body(Then({0x00, 0xFF, 0x58, 0x05, 4, 2, 24, 8, 0}, kEnd)), kBodyAt + 1,
         "time signature event must hold 4 bytes, holds 5"},
        {"end of track with data", Body({0x00, 0xFF, 0x2F, 0x01, 0x00}), kBodyAt + 1,
         "end-of-track event holds data"},
        {"bytes after the end of track", Body(Then(kEnd, {0x00, 0x90, 0x3C, 0x40})), kBodyAt + 4,
         "bytes follow the end-of-track event"},
        {"real-time status in a track", Body(Then({0x00, 0xF8}, kEnd)), kBodyAt + 1,
         "status byte F8 does not belong in a file"},
        {"track past the last tick",
         Body(Then({0xFF, 0xFF, 0xFF, 0x7F, 0x90, 0x3C, 0x40, 0x01, 0x80, 0x3C, 0x40}, kEnd)), kBodyAt + 7,
         "track runs past tick 268435455"},
    };
    ScratchDirectory scratch;
    const std::vector<uint8_t> base = CsvToMidi(MidiCsvSource("format0.csv"), scratch.Path());
    // Every offset in the cases assumes this exact 76-byte layout, so a differently built base
    // would make them all wrong.
    ASSERT_EQ(base.size(), 76u);
    ASSERT_NO_THROW(ReadMidi(base, "base.mid"));
    for (const BadFile& bad : cases) {
        std::vector<uint8_t> bytes = base;
        bad.edit(bytes);
        try {
            ReadMidi(bytes, "bad.mid");
            ADD_FAILURE() << bad.name << ": accepted";
        } catch (const MidiError& error) {
            EXPECT_EQ(error.message(), bad.message) << bad.name;
            EXPECT_EQ(error.offset(), bad.offset) << bad.name;
            // what() joins the file name, the byte offset and the message.
            EXPECT_EQ(std::string(error.what()),
                      "bad.mid: byte " + std::to_string(bad.offset) + ": " + bad.message)
                << bad.name;
        }
    }
}

// What the file format lets a reader pass over: chunks of other types
// between the tracks, and header bytes past the six it knows.
TEST(MidiReader, SkipsForeignChunksAndLongerHeaders) {
    ScratchDirectory scratch;
    const std::vector<uint8_t> base = CsvToMidi(MidiCsvSource("format0.csv"), scratch.Path());
    std::vector<uint8_t> bytes(base.begin(), base.begin() + 14);
    // The header length becomes 8, so the two bytes AA BB that follow belong to the header. A
    // chunk of type "Xyzw" with 3 data bytes then sits before the track; the reader must skip
    // both.
    bytes[7] = 8;
    bytes.insert(bytes.end(), {0xAA, 0xBB, 'X', 'y', 'z', 'w', 0, 0, 0, 3, 1, 2, 3});
    bytes.insert(bytes.end(), base.begin() + 14, base.end());
    EXPECT_EQ(ReadMidi(bytes, "padded.mid"), ReadMidi(base, "base.mid"));
}

TEST(MidiReader, BoundsWhatAFileCanMakeItHold) {
    // This is a format 0 header with one track and 96 ticks per quarter, followed by a track chunk
    // whose length starts at 0 and is set once the body is built.
    std::vector<uint8_t> bytes = {'M', 'T', 'h', 'd', 0,   0, 0, 6, 0, 0,    0,    1,    0,
                                  96,  'M', 'T', 'r', 'k', 0, 0, 0, 0, 0x00, 0x90, 0x3C, 0x40};
    // After the first note-on, each event is three bytes of delta and data under running status,
    // which keeps the file small. The end-of-track event is not counted in events.size().
    for (size_t i = 1; i < kMaxMidiEvents; ++i) bytes.insert(bytes.end(), {0x00, 0x3C, 0x40});
    bytes.insert(bytes.end(), kEnd.begin(), kEnd.end());
    SetBe32(bytes, kLengthAt, static_cast<uint32_t>(bytes.size() - kBodyAt));
    EXPECT_EQ(ReadMidi(bytes, "full.mid").tracks[0].events.size(), kMaxMidiEvents);

    // One more event goes in just before kEnd. The error points at size - 6, its first data byte:
    // delta at -7, 3C at -6, 40 at -5.
    bytes.insert(bytes.end() - 4, {0x00, 0x3C, 0x40});
    SetBe32(bytes, kLengthAt, static_cast<uint32_t>(bytes.size() - kBodyAt));
    try {
        ReadMidi(bytes, "over.mid");
        ADD_FAILURE() << "one event too many accepted";
    } catch (const MidiError& error) {
        EXPECT_EQ(error.message(), "more than 1000000 events in the file");
        EXPECT_EQ(error.offset(), bytes.size() - 6);
    }

    // The size is checked before any parsing, so the bytes past the end do not matter and the
    // offset is 0.
    bytes.resize(kMaxMidiFileBytes + 1);
    try {
        ReadMidi(bytes, "huge.mid");
        ADD_FAILURE() << "oversized file accepted";
    } catch (const MidiError& error) {
        EXPECT_EQ(error.offset(), 0u);
        EXPECT_EQ(error.message(), "file is larger than 8 MiB (8388608 bytes)");
    }
}

TEST(MidiReader, NamesAFileItCannotOpen) {
    ScratchDirectory scratch;
    const std::string path = (scratch.Path() / "missing.mid").string();
    try {
        ReadMidiFile(path);
        ADD_FAILURE() << "missing file read";
    } catch (const MidiError& error) {
        // The message carries the system's text for the open failure after "cannot open file:".
        EXPECT_EQ(std::string(error.what()), path + ": byte 0: cannot open file: No such file or directory");
    }
}

// The writer refuses what no file can hold rather than writing a file that
// reads back as something else.
TEST(MidiWriter, RefusesWhatNoFileCanHold) {
    const auto withTrack = [](MidiTrack track) {
        MidiFile file;
        file.tracks.push_back(std::move(track));
        return file;
    };
    // Each file below breaks one rule: events out of tick order, an endTick before the last event,
    // a data byte of 128 (over 7 bits), a zero tempo, a tick past kMaxMidiTick, format 0 with two
    // tracks, zero ticks per quarter, and a default-constructed MidiFile.
    MidiTrack backwards;
    backwards.events = {MidiChannelEvent(10, kMidiNoteOn, 0, 60, 100),
                        MidiChannelEvent(5, kMidiNoteOff, 0, 60)};
    backwards.endTick = 10;
    MidiTrack endsEarly;
    endsEarly.events = {MidiChannelEvent(10, kMidiNoteOn, 0, 60, 100)};
    endsEarly.endTick = 9;
    MidiTrack badData;
    badData.events = {MidiChannelEvent(0, kMidiNoteOn, 0, 128, 100)};
    MidiTrack zeroTempo;
    zeroTempo.events = {MidiTempoEvent(0, 0)};
    MidiTrack tooLate;
    tooLate.events = {MidiChannelEvent(kMaxMidiTick + 1, kMidiNoteOn, 0, 60, 100)};
    tooLate.endTick = kMaxMidiTick + 1;
    MidiFile twoTrackFormat0 = withTrack({});
    twoTrackFormat0.format = 0;
    twoTrackFormat0.tracks.push_back({});
    MidiFile noDivision = withTrack({});
    noDivision.ticksPerQuarter = 0;

    for (const MidiFile& file :
         {withTrack(backwards), withTrack(endsEarly), withTrack(badData), withTrack(zeroTempo),
          withTrack(tooLate), twoTrackFormat0, noDivision, MidiFile{}}) {
        EXPECT_THROW(WriteMidi(file), std::invalid_argument);
    }
}

}  // namespace

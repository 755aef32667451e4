// The host library against the built module: loading and its errors, the
// player's timing, rows, silence and stopping, and audio files read back.
#include "engine/player.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_file.h"
#include "engine/machine_host.h"
#include "engine/module_loader.h"
#include "engine/wavetables.h"
#include "octobass_song.h"
#include "player_support.h"
#include "song/song.h"

namespace {

namespace fs = std::filesystem;

// Every byte at its parameter's empty value: the row carries nothing new.
constexpr TrackValues kEmptyRow = kEmptyTrackValues;
constexpr uint8_t kA3 = 0x3A;  // octave 3, semitone 10 (A)

// A song of one pattern of empty rows, played once.
Song EmptySong(int32_t tracks, int32_t ticks) {
    // Builds on the other EmptySong overload and sets only the track count, the single pattern and
    // the order. The pattern holds ticks * tracks empty rows of 9 bytes each, so EmptySong(1, 4)
    // holds 36 bytes; the "short rows" case below depends on that.
    Song song = EmptySong(Octobass());
    song.settings.tracks = tracks;
    // The size_t cast makes the row count a size_t product rather than an int32_t one.
    song.patterns.push_back(Pattern{"p", ticks, RowsOf(size_t(ticks) * tracks, kEmptyRow), {}});
    song.order = {0};
    return song;
}

// A row that starts a loud note on a sawtooth, lasting ticks.
TrackValues NoteRow(uint8_t note, uint8_t ticks) {
    TrackValues row = kEmptyRow;
    // Waveform value 1 is the one the module names "sawtooth" (see ValueText(4, 1) below).
    row.waveform = 1;
    row.note = note;
    row.volume = 0x80;
    row.noteLength = ticks;
    return row;
}

// Appends every block that RenderSong hands to the callback, in order, so the result is the whole
// song as one buffer of samples.
std::vector<float> Render(const MachineModule& module, const Song& song, double tailSeconds) {
    std::vector<float> out;
    RenderSong(module, song, tailSeconds,
               [&](const float* samples, int32_t count) { out.insert(out.end(), samples, samples + count); });
    return out;
}

bool AllZero(const std::vector<float>& samples, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i)
        if (samples[i] != 0.0f) return false;
    return true;
}

class ModuleTest : public ::testing::Test {
protected:
    // Each test loads the built module afresh. A load failure throws from the fixture's
    // constructor and fails the test before its body runs.
    MachineModule module_{OCTOBASS_MODULE_PATH};
};

// --- Loading ----------------------------------------------------------------

TEST(ModuleLoading, ErrorsNameThePathAndTheCause) {
    const std::string missing = "/nonexistent/octobass.so";
    // This library sits beside the module and can be loaded, but it lacks the GetInfo entry point.
    // It therefore fails after loading, where the missing path fails before.
    const std::string tonekit = (fs::path(OCTOBASS_MODULE_PATH).parent_path() / "libtonekit.so").string();
    struct Case {
        std::string path;
        std::string cause;
    } cases[] = {
        {missing, "No such file"},
        {tonekit, "not a machine module: no entry point GetInfo"},
    };
    // Only ModuleError is caught. A constructor that returns is recorded as a failure, and any
    // other exception type escapes and fails the test.
    for (const Case& c : cases) {
        try {
            MachineModule module(c.path);
            ADD_FAILURE() << c.path << " loaded";
        } catch (const ModuleError& error) {
            EXPECT_NE(std::string(error.what()).find(c.path), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find(c.cause), std::string::npos) << error.what();
        }
    }
}

TEST(ModuleLoading, MovedModuleStaysLoadedAfterTheSourceIsGone) {
    // Held on the heap so that reset() really runs the moved-from object's destructor while `kept`
    // is still in use.
    auto source = std::make_unique<MachineModule>(OCTOBASS_MODULE_PATH);
    const MachineDescription* description = &source->Description();
    // After the move, `kept` must hand back the very same description object, at the same address,
    // rather than one read again.
    MachineModule kept(std::move(*source));
    source.reset();  // a moved-from module must not unload the library
    EXPECT_EQ(&kept.Description(), description);
    MachinePtr machine = kept.CreateMachine();
    ASSERT_NE(machine, nullptr);
    // Calling into the library through a machine created after the source is destroyed shows the
    // code is still mapped.
    EXPECT_STREQ(machine->ValueText(4, 1), "sawtooth");
}

TEST_F(ModuleTest, DescriptionCheckRejectsWhatTheHostCannotDrive) {
    const MachineDescription& real = module_.Description();
    // The unaltered description must pass; each case below then breaks exactly one rule of a copy.
    EXPECT_NO_THROW(CheckDescription(real, "real.so"));
    // Nine null pointers; the check is expected to report the first of them, track parameter 0.
    const ParameterDescriptor* noParameters[9] = {};
    // Each descriptor breaks one rule: a null label, kind 1, a fifth field of 256 (range past a
    // byte) or a sixth field of -1 (empty value below a byte).
    const ParameterDescriptor unlabelled{kByteValue, nullptr, "help", 0, 1, 255, 0, 0};
    const ParameterDescriptor wideKind{static_cast<ValueKind>(1), "Wide", "help", 0, 1, 255, 0, 0};
    const ParameterDescriptor wideRange{kByteValue, "Wide", "help", 0, 256, 255, 0, 0};
    const ParameterDescriptor negativeEmpty{kByteValue, "Wide", "help", 0, 1, -1, 0, 0};
    // Copies the real list of 9 pointers and swaps entry 3. The vectors live in locals because a
    // changed description only points into their storage, which must outlive the loop.
    auto withParameter3 = [&](const ParameterDescriptor* parameter) {
        std::vector<const ParameterDescriptor*> list(real.parameterList, real.parameterList + 9);
        list[3] = parameter;
        return list;
    };
    const auto withWideKind = withParameter3(&wideKind);
    const auto withWideRange = withParameter3(&wideRange);
    const auto withNegativeEmpty = withParameter3(&negativeEmpty);
    std::vector<const ParameterDescriptor*> withUnlabelled(real.parameterList, real.parameterList + 9);
    withUnlabelled[3] = &unlabelled;
    struct Case {
        const char* name;
        std::function<void(MachineDescription&)> change;
        const char* expected;
    } cases[] = {
        {"no tracks", [](MachineDescription& d) { d.lowestTrackCount = 0; }, "track range 0 to 8"},
        {"nine tracks", [](MachineDescription& d) { d.highestTrackCount = 9; }, "track range 1 to 9"},
        {"empty range", [](MachineDescription& d) { d.lowestTrackCount = 3, d.highestTrackCount = 2; },
         "track range 3 to 2"},
        {"global parameters", [](MachineDescription& d) { d.globalParameterCount = 1; },
         "1 global parameters"},
        {"no parameters", [](MachineDescription& d) { d.trackParameterCount = 0; }, "0 track parameters"},
        {"negative attribute count", [](MachineDescription& d) { d.attributeCount = -1; }, "-1 attributes"},
        {"kind 1", [&](MachineDescription& d) { d.parameterList = withWideKind.data(); },
         "track parameter 3 (Wide) is of kind 1, which this host cannot write as a byte"},
        {"range past a byte", [&](MachineDescription& d) { d.parameterList = withWideRange.data(); },
         "outside the bytes 0 to 255"},
        {"empty value below a byte",
         [&](MachineDescription& d) { d.parameterList = withNegativeEmpty.data(); },
         "outside the bytes 0 to 255"},
        {"null parameter", [&](MachineDescription& d) { d.parameterList = noParameters; },
         "track parameter 0"},
        {"no label", [&](MachineDescription& d) { d.parameterList = withUnlabelled.data(); },
         "track parameter 3 is missing or has no label"},
        {"no name", [](MachineDescription& d) { d.fullName = nullptr; }, "missing display name"},
    };
    // Each case copies the real description and changes one thing. The message must begin with the
    // module's path and the fixed prefix, and contain the case's own detail.
    for (const Case& c : cases) {
        MachineDescription changed = real;
        c.change(changed);
        try {
            CheckDescription(changed, "odd.so");
            ADD_FAILURE() << c.name << " accepted";
        } catch (const ModuleError& error) {
            const std::string text = error.what();
            // rfind with position 0 can only match at the start, so this is a starts-with test.
            EXPECT_EQ(text.rfind("odd.so: module does not fit this host: ", 0), 0u) << text;
            EXPECT_NE(text.find(c.expected), std::string::npos) << c.name << ": " << text;
        }
    }
}

// --- Player -----------------------------------------------------------------

TEST_F(ModuleTest, BlocksFollowTicksAndTheTotalIncludesTheTail) {
    Song song = EmptySong(1, 3);
    // 5292 samples per tick is 5 * 1000 + 292, so the player has to shorten the sixth block of
    // every tick to 292 samples.
    song.settings.blockSize = 1000;  // does not divide a tick
    SetRow(song.patterns[0], 1, NoteRow(kA3, 1));
    // The order plays the pattern twice, giving 6 ticks. The total is 6 * 5292 + 0.5 * 44100 =
    // 31752 + 22050 = 53802 samples.
    song.order = {0, 0};
    const int64_t tick = TickSamples(song.settings);
    ASSERT_EQ(tick, 5292);  // 44100 * 60 / (125 * 4)
    Player player(module_, song, 0.5);
    EXPECT_EQ(player.TotalSamples(), 6 * tick + 22050);
    EXPECT_EQ(player.Timing().tickSamples, tick);

    int64_t done = 0;
    // RenderBlock returns the number of samples it rendered and 0 once the song and tail are done,
    // which ends the loop.
    while (int32_t count = player.RenderBlock()) {
        EXPECT_LE(count, 1000);
        // A block never runs over a tick boundary while ticks remain.
        if (done < 6 * tick) {
            // After five full blocks of a tick, done % tick is 5000, so the next block may hold at
            // most 292 samples.
            EXPECT_LE(done % tick + count, tick) << "block at " << done;
        }
        done += count;
    }
    EXPECT_EQ(done, player.TotalSamples());
    EXPECT_TRUE(player.Finished());
    // Once finished, further calls keep returning 0 rather than rendering more.
    EXPECT_EQ(player.RenderBlock(), 0);
}

// Both players time rows with RowClock: swing shares each pair of ticks, a
// pattern's tempo change takes effect at its row, and a tempo whose rows
// would not last a sample is refused.
TEST(RowClock, SwungRowsAtEachTempoAndTemposWhoseRowsDoNotFit) {
    SongSettings settings;  // 44100 Hz, 125 BPM, 4 ticks per beat
    // With 66% swing, a pair of 5292-sample ticks (10584) splits into 6985 (10584 * 0.66 =
    // 6985.44, truncated) and the remainder 3599, so each pair keeps its exact length.
    settings.swingPercent = 66;
    RowClock clock(settings);
    // A 4-tick pattern with no rows and one tempo change, to 150 BPM, at row 2. StartRow returns
    // the row's length in samples and applies that row's change first.
    const Pattern pattern{"p", 4, {}, {{2, 150}}};
    EXPECT_EQ(clock.StartRow(pattern, 0), 6985);  // of two ticks of 5292
    EXPECT_EQ(clock.StartRow(pattern, 1), 3599);
    EXPECT_EQ(clock.BeatsPerMinute(), 125);
    // At 150 BPM a tick is 4410 samples, so the pair is 8820: 8820 * 0.66 = 5821.2 gives 5821, and
    // 8820 - 5821 gives 2999.
    EXPECT_EQ(clock.StartRow(pattern, 2), 5821);  // of two ticks of 4410
    EXPECT_EQ(clock.BeatsPerMinute(), 150);
    EXPECT_EQ(clock.StraightTick(), 4410);
    EXPECT_EQ(clock.StartRow(pattern, 3), 2999);

    // At 8 Hz and 60 BPM with 4 ticks per beat, a tick is 8 * 60 / (60 * 4) = 2 samples, and 75%
    // swing splits the pair of 4 into 3 and 1.
    settings.sampleRate = 8;
    settings.beatsPerMinute = 60;
    settings.swingPercent = 75;
    RowClock slow(settings);
    EXPECT_EQ(slow.StraightTick(), 2);  // rows of 3 and 1
    EXPECT_FALSE(slow.SetTempo(120));   // a tick of 1: rows of 2 and 0
    EXPECT_FALSE(slow.SetTempo(0));
    // A refused SetTempo leaves both the tempo and the tick length as they were.
    EXPECT_EQ(slow.BeatsPerMinute(), 60);
    EXPECT_EQ(slow.StraightTick(), 2);
}

// Where the live player starts: at the tempo that the rows before the start,
// in play order, leave.
TEST(TempoAt, TheTempoTheRowsBeforeLeaveInPlayOrder) {
    Song song = EmptySong(1, 4);
    // Two identical 4-tick patterns, so that only their tempo changes tell them apart.
    song.patterns.push_back(song.patterns[0]);
    song.patterns[0].tempoChanges = {{2, 150}};
    song.patterns[1].tempoChanges = {{0, 90}, {3, 200}};
    song.order = {0, 1, 0};
    struct Case {
        size_t orderPosition;
        int32_t tick;
        int32_t beatsPerMinute;
    };
    const Case cases[] = {
        {0, 1, 125},  // before the first change
        {0, 2, 150},  // the row's own change
        {0, 9, 150},  // past the pattern's rows
        {1, 0, 90},   // a change at a pattern's first row
        {1, 3, 200},  // the second change of a pattern
        {2, 0, 200},  // held on into the next pattern
        {2, 3, 150},  // a pattern played again
        {7, 0, 150},  // past the order list: every change
    };
    // The tick is the row within the pattern at that order position. A change on that very row
    // already counts, as the cases at ticks 2 and 3 show.
    for (const Case& c : cases) {
        EXPECT_EQ(TempoAt(song, c.orderPosition, c.tick), c.beatsPerMinute)
            << "order position " << c.orderPosition << ", tick " << c.tick;
    }
}

// The machine leaves its buffer alone in a silent block: once the note is
// over, the output must be true zeros, not what the block held before.
TEST_F(ModuleTest, SilentBlocksAreZerosAfterSound) {
    Song song = EmptySong(1, 12);
    // Whole-tick blocks, so the last sounding block ends in the note's release.
    song.settings.blockSize = 8192;
    SetRow(song.patterns[0], 0, NoteRow(kA3, 1));
    // With no tail the output is exactly 12 ticks, which the size check relies on.
    const std::vector<float> out = Render(module_, song, 0.0);
    const size_t tick = TickSamples(song.settings);
    ASSERT_EQ(out.size(), 12 * tick);
    EXPECT_FALSE(AllZero(out, 0, tick));
    // The one-tick note and whatever follows it must be over before tick 4. From there on every
    // sample must be exactly zero.
    EXPECT_TRUE(AllZero(out, 4 * tick, out.size()));
}

// Rows go to their own track: a note in track 1 alone sounds, and the same
// note on two tracks (one through the scratch buffer) is exactly twice one.
TEST_F(ModuleTest, EachTrackGetsItsOwnRow) {
    Song single = EmptySong(2, 4);
    // SetRow indexes rows as tick * tracks + track, so with 2 tracks index 1 is tick 0 on track 1
    // and index 0 is tick 0 on track 0.
    SetRow(single.patterns[0], 1, NoteRow(kA3, 2));  // tick 0, track 1
    Song both = single;
    SetRow(both.patterns[0], 0, NoteRow(kA3, 2));  // tick 0, track 0
    const std::vector<float> one = Render(module_, single, 0.1);
    const std::vector<float> two = Render(module_, both, 0.1);
    ASSERT_EQ(one.size(), two.size());
    EXPECT_FALSE(AllZero(one, 0, one.size()));
    // Exact equality: the two tracks must each produce the same samples and add them without any
    // other change, since one + one equals 2 * one exactly in float.
    for (size_t i = 0; i < one.size(); ++i) ASSERT_EQ(two[i], 2.0f * one[i]) << "sample " << i;
}

TEST_F(ModuleTest, AttributesReachTheMachine) {
    Song song = EmptySong(1, 4);
    TrackValues row = NoteRow(kA3, 2);
    // The resonance is set on the note's own row, so the attribute's limit has something to act
    // on.
    row.resonance = 0x80;
    SetRow(song.patterns[0], 0, row);
    song.settings.attributes[kMaxResonanceAttribute] = 0;
    const std::vector<float> damped = Render(module_, song, 0.0);
    song.settings.attributes[kMaxResonanceAttribute] = 1000;
    // Only the attribute differs between the two renders, so a difference in output shows the
    // attribute value reached the machine.
    EXPECT_NE(Render(module_, song, 0.0), damped);
}

TEST_F(ModuleTest, StopFlagEndsTheRenderAfterTheCurrentBlock) {
    const Song song = EmptySong(1, 100);
    std::atomic<bool> stop{false};
    int blocks = 0;
    // The callback raises the flag during the fifth block. RenderSong must finish that block and
    // then stop, with exactly five blocks delivered.
    const RenderResult result = RenderSong(
        module_, song, 0.0,
        [&](const float*, int32_t) {
            if (++blocks == 5) stop = true;
        },
        &stop);
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(blocks, 5);
    // The count covers only the five blocks rendered, each of the default block size, not the
    // song's full 100 ticks.
    EXPECT_EQ(result.samples, 5 * song.settings.blockSize);
}

TEST_F(ModuleTest, SongsThePlayerCannotPlayAreRefused) {
    struct Case {
        const char* name;
        std::function<void(Song&)> change;
        double tail;
        const char* expected;
    } cases[] = {
        {"nine tracks", [](Song& s) { s.settings.tracks = 9; }, 0, "9 tracks, the module plays 1 to 8"},
        {"no block", [](Song& s) { s.settings.blockSize = 0; }, 0, "block size 0"},
        {"no tempo", [](Song& s) { s.settings.beatsPerMinute = 0; }, 0, "must be positive"},
        {"bad order",
         [](Song& s) {
             // The song has only pattern 0, so naming pattern 1 breaks the order list.
             s.order = {0, 1};
         },
         0, "order list names pattern 1 of 1"},
        {"short rows", [](Song& s) { s.patterns[0].rows.pop_back(); }, 0, "pattern 'p' holds 35 bytes"},
        {"rows of another machine", [](Song& s) { s.rowBytes = 8; }, 0,
         "rows hold 8 values, the module has 9"},
        {"attributes of another machine", [](Song& s) { s.settings.attributes.pop_back(); }, 0,
         "sets 1 attribute, the module has 2"},
        {"negative tail", [](Song&) {}, -1, "tail must be"},
    };
    for (const Case& c : cases) {
        // Each case starts from a playable 1-track, 4-tick song and breaks one thing. The Player
        // constructor must refuse it with a PlayError naming the problem.
        Song song = EmptySong(1, 4);
        c.change(song);
        try {
            Player player(module_, song, c.tail);
            ADD_FAILURE() << c.name << " accepted";
        } catch (const PlayError& error) {
            EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos)
                << c.name << ": " << error.what();
        }
    }
}

TEST(MachineHostServices, TablesOnlyForTheFiveWaveformsAndScratchOfTheBlockSize) {
    // The host is created with a block size of 300, and its scratch buffer must hold that many
    // samples.
    MachineHost host(300);
    EXPECT_EQ(host.ScratchSamples(), 300);
    EXPECT_NE(host.ScratchBuffer(), nullptr);
    for (int32_t w = 0; w < kWaveformCount; ++w) EXPECT_NE(host.WaveformTable(w), nullptr) << w;
    // Indexes just outside 0 to kWaveformCount - 1 give null rather than a table.
    EXPECT_EQ(host.WaveformTable(-1), nullptr);
    EXPECT_EQ(host.WaveformTable(kWaveformCount), nullptr);
    EXPECT_EQ(host.ScratchBufferCalls(), 1);
    // The counters include calls that returned null: kWaveformCount valid calls plus the two
    // out-of-range ones.
    EXPECT_EQ(host.WaveformTableCalls(), kWaveformCount + 2);
}

// --- Audio files --------------------------------------------------------------

class AudioFileTest : public ::testing::Test {
protected:
    std::vector<std::string> Entries() const { return DirectoryEntries(dir_); }

    // Members are initialised in declaration order, so scratch_ must come before dir_ for the
    // directory to exist when dir_ copies its path.
    ScratchDirectory scratch_;
    const fs::path dir_ = scratch_.Path();
};

TEST_F(AudioFileTest, FormatsRoundTripWithPeakAndClipping) {
    // Table-scale samples: half scale, just under full, and two beyond it.
    const std::vector<float> samples = {0.0f, 16384.0f, -16384.0f, 32000.0f, 40000.0f, -50000.0f};
    struct Case {
        const char* name;
        SampleFormat format;
        int expectedFormat;
        float tolerance;
        bool clips;
    } cases[] = {
        {"a.wav", SampleFormat::kFloat, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0.0f, false},
        {"b.wav", SampleFormat::kPcm16, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1.0f / 16384, true},
        {"c.wav", SampleFormat::kPcm24, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1.0f / 4194304, true},
        {"d.flac", SampleFormat::kPcm16, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1.0f / 16384, true},
        {"e.FLAC", SampleFormat::kPcm24, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1.0f / 4194304, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir_ / c.name;
        AudioFileWriter writer(path.string(), 48000, c.format);
        // The samples are written in two calls, so the frame count, peak and clip count must add
        // up across Write calls.
        writer.Write(samples.data(), 4);
        writer.Write(samples.data() + 4, 2);
        EXPECT_EQ(writer.Frames(), 6);
        // Both out-of-range samples count as clipped even for float, where the file keeps their
        // values beyond full scale.
        EXPECT_EQ(writer.ClippedSamples(), 2);
        EXPECT_FLOAT_EQ(writer.Peak(), 50000.0f / 32768);
        EXPECT_NEAR(writer.PeakDbfs(), 20 * std::log10(50000.0 / 32768), 1e-5);
        // Nothing may appear at the output path until Commit.
        EXPECT_FALSE(fs::exists(path)) << "visible before commit";
        writer.Commit();

        const AudioReadBack back = ReadAudio(path);
        EXPECT_EQ(back.info.format, c.expectedFormat);
        EXPECT_EQ(back.info.samplerate, 48000);
        EXPECT_EQ(back.info.channels, 1);
        ASSERT_EQ(back.samples.size(), samples.size());
        for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(back.samples[i], samples[i] / 32768, c.tolerance) << i;
        if (c.clips) {
            // Clipped at full scale, not wrapped around to the other sign.
            EXPECT_NEAR(back.samples[4], 1.0f, 1e-3f);
            EXPECT_NEAR(back.samples[5], -1.0f, 1e-3f);
        } else {
            EXPECT_EQ(back.samples[4], 40000.0f / 32768);
        }
    }
    // Five committed outputs and nothing else: no temporary from any case may remain in the
    // directory.
    EXPECT_EQ(Entries().size(), std::size(cases)) << "temporary files left behind";
}

TEST_F(AudioFileTest, SilenceHasNoPeak) {
    AudioFileWriter writer((dir_ / "quiet.wav").string(), 44100, SampleFormat::kFloat);
    const float zeros[8] = {};
    writer.Write(zeros, 8);
    // With no sample above zero the peak is 0, and 20 * log10(0) is negative infinity.
    EXPECT_EQ(writer.PeakDbfs(), -std::numeric_limits<double>::infinity());
}

TEST_F(AudioFileTest, FloatIntoFlacIsRefused) {
    // The float format into a FLAC name is refused in the constructor, before anything is created
    // in the directory.
    EXPECT_THROW(AudioFileWriter((dir_ / "x.flac").string(), 44100, SampleFormat::kFloat), AudioFileError);
    EXPECT_TRUE(Entries().empty());
}

// Both kinds of temporary file: unnamed (invisible while writing) and the
// named fallback beside the output.
TEST_F(AudioFileTest, UncommittedWriterLeavesTheOldFileAndNoTemporary) {
    const fs::path path = dir_ / "out.wav";
    // The old content must survive an uncommitted writer, whichever kind of temporary it used.
    std::ofstream(path) << "previous render";
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "named");
        AudioFileOptions options;
        options.unnamedTemporary = unnamed;
        {
            AudioFileWriter writer(path.string(), 44100, SampleFormat::kPcm16, options);
            const float samples[3] = {1, 2, 3};
            writer.Write(samples, 3);
            if (unnamed) {
                // An unnamed temporary has no path and adds no directory entry while writing. A
                // named one must exist beside the output, in the same directory.
                EXPECT_TRUE(writer.TemporaryPath().empty());
                EXPECT_EQ(Entries(), std::vector<std::string>{"out.wav"});
            } else {
                EXPECT_TRUE(fs::exists(writer.TemporaryPath()));
                EXPECT_EQ(fs::path(writer.TemporaryPath()).parent_path(), dir_);
            }
        }
        EXPECT_EQ(ReadWholeFile(path), "previous render");
        EXPECT_EQ(Entries(), std::vector<std::string>{"out.wav"});
    }
}

TEST_F(AudioFileTest, MissingDirectoryIsAClearError) {
    try {
        // The parent directory does not exist. The error must name it together with the system's
        // error text.
        AudioFileWriter writer((dir_ / "nowhere" / "out.wav").string(), 44100, SampleFormat::kFloat);
        ADD_FAILURE() << "opened";
    } catch (const OutputError& error) {
        EXPECT_NE(std::string(error.what()).find("nowhere: No such file or directory"), std::string::npos)
            << error.what();
    }
}

// A file-size limit makes writes fail as a full disk would.
TEST_F(AudioFileTest, FailedWriteRemovesTheTemporaryAndKeepsTheOldFile) {
    const fs::path path = dir_ / "out.wav";
    std::ofstream(path) << "previous render";
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // SIGXFSZ is ignored so that passing the limit makes the write fail with an error instead of
    // ending the process.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = old;
    // A 64 KiB soft limit, against 100 blocks of 4096 floats (about 1.6 MB), so some Write or the
    // Commit must fail.
    limited.rlim_cur = rlim_t{64} * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);

    std::string message;
    try {
        AudioFileWriter writer(path.string(), 44100, SampleFormat::kFloat);
        const std::vector<float> block(4096, 1000.0f);
        for (int i = 0; i < 100; ++i) writer.Write(block.data(), static_cast<int32_t>(block.size()));
        writer.Commit();
    } catch (const OutputError& error) {
        message = error.what();
    }
    // The limit and the handler are restored before the expectations, so the remaining tests write
    // without the limit.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_NE(message.find("write failed"), std::string::npos) << message;
    EXPECT_EQ(ReadWholeFile(path), "previous render");
    EXPECT_EQ(Entries(), std::vector<std::string>{"out.wav"});
}

}  // namespace

// The machine as a host meets it: the module loaded with dlopen, its
// description, value texts, and the machine object's operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "test_host.h"

namespace {

using testhost::HostedMachine;
using testhost::Module;
using testhost::NoteRow;

// One Module, held in a function-local static, is loaded on the first call and shared by every
// test after it. The value-text tests rely on this: machines from the same module share one text
// buffer.
Module& SharedModule() {
    static Module module;
    return module;
}

// True when every sample in [from, to) is exactly 0.0f. An empty range also gives true. The caller
// must keep to within v.size().
bool AllZero(const std::vector<float>& v, size_t from, size_t to) {
    return std::all_of(v.begin() + from, v.begin() + to, [](float x) { return x == 0.0f; });
}

// Asking twice must give the same pointer, so the module hands out one constant record rather than
// building a new one per call.
TEST(Description, GetInfoHandsOutTheWholeConstantRecord) {
    const MachineDescription* info = SharedModule().getInfo();
    ASSERT_EQ(info, SharedModule().getInfo());
    EXPECT_EQ(info->machineKind, 1);
    EXPECT_EQ(info->interfaceVersion, 12);
    EXPECT_EQ(info->machineFlags, 0);
    EXPECT_EQ(info->lowestTrackCount, 1);
    EXPECT_EQ(info->highestTrackCount, 8);
    EXPECT_EQ(info->globalParameterCount, 0);
    EXPECT_EQ(info->trackParameterCount, 9);
    EXPECT_EQ(info->attributeCount, 2);
    EXPECT_STREQ(info->fullName, "Octobass");
    EXPECT_STREQ(info->briefName, "Octobass");
    EXPECT_STREQ(info->creatorName, "Octobass authors");
    EXPECT_EQ(info->extension, nullptr);

    // Holds the descriptor fields in the order the loop below compares them. Empty is the value
    // meaning "no value in this cell".
    struct Row {
        int kind;
        const char* label;
        const char* help;
        int lowest, highest, empty, flags, initial;
    };
    const Row expected[] = {
        {2, "Cutoff", "Cutoff frequency (0-80)", 0, 128, 255, 2, 128},
        {2, "Resonance", "Resonance (0-80)", 0, 128, 255, 2, 0},
        {2, "Envmod", "Cutoff envelope modulation (0-80)", 0, 128, 255, 2, 0},
        {2, "Decay", "Cutoff envelope decay (0-80)", 0, 128, 255, 2, 64},
        {2, "Waveform", "Waveform (0=sine, 1=sawtooth, 2=pulse, 3=triangle, 4=noise)", 0, 4, 255, 2, 1},
        {0, "Note", "Note", 1, 156, 0, 4, 0},
        {2, "Volume", "Volume (0=0%, 80=100%, FE=~198%)", 1, 254, 255, 0, 0},
        {2, "Note lenght", "Length of note in ticks", 1, 255, 0, 0, 0},
        {0, "Slide note", "Slide end note", 1, 156, 0, 0, 0},
    };
    // Nine rows, matching the trackParameterCount checked above. The parameters are compared by
    // position, so their order is part of the description.
    for (int i = 0; i < 9; ++i) {
        const ParameterDescriptor& p = *info->parameterList[i];
        const Row& e = expected[i];
        SCOPED_TRACE(e.label);
        EXPECT_EQ(p.valueKind, e.kind);
        EXPECT_STREQ(p.label, e.label);
        EXPECT_STREQ(p.helpText, e.help);
        EXPECT_EQ(p.lowest, e.lowest);
        EXPECT_EQ(p.highest, e.highest);
        EXPECT_EQ(p.emptyValue, e.empty);
        EXPECT_EQ(p.flagBits, e.flags);
        EXPECT_EQ(p.initialValue, e.initial);
    }
    // Compares pointers, not strings: for Note, the label and the help text are the same stored
    // text.
    EXPECT_EQ(info->parameterList[5]->label, info->parameterList[5]->helpText);

    const AttributeDescriptor& maxRes = *info->attributeList[0];
    const AttributeDescriptor& kliks = *info->attributeList[1];
    EXPECT_STREQ(maxRes.label, "Max Resonance");
    EXPECT_EQ(maxRes.lowest, 0);
    EXPECT_EQ(maxRes.highest, 1000);
    EXPECT_EQ(maxRes.initialValue, 960);
    EXPECT_STREQ(kliks.label, "Sine Kliks");
    EXPECT_EQ(kliks.lowest, 0);
    EXPECT_EQ(kliks.highest, 1);
    EXPECT_EQ(kliks.initialValue, 0);
}

// The value-text buffer is shared module state; a fresh copy of the module
// file gives a fresh buffer.
TEST(ValueText, FreshModuleShowsAnEmptyTextForUnknownWaveforms) {
    // The process id in the directory name keeps parallel runs of the test from sharing or
    // deleting each other's copy.
    const auto dir = std::filesystem::temp_directory_path() / ("octobass-fresh-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto copy = dir / "octobass_copy.so";
    // The copy is a separate file at another path, so loading it gives a module whose value-text
    // buffer nothing has written to yet.
    std::filesystem::copy_file(OCTOBASS_MODULE_PATH, copy, std::filesystem::copy_options::overwrite_existing);
    // The module finds the host's DSP library beside itself.
    std::filesystem::copy_file(std::filesystem::path(OCTOBASS_MODULE_PATH).parent_path() / "libtonekit.so",
                               dir / "libtonekit.so", std::filesystem::copy_options::overwrite_existing);
    {
        Module fresh(copy.string());
        MachineBase* m = fresh.createMachine();
        // Waveform 7 is outside 0 to 4, so ValueText returns the buffer without writing to it. In
        // the fresh module that buffer still reads as an empty text.
        const char* text = m->ValueText(4, 7);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "");
        delete m;
    }
    // Runs after the block has closed, so the machine is deleted and the fresh Module destroyed
    // before their files are removed.
    std::filesystem::remove_all(dir);
}

TEST(ValueText, PercentagesWaveformNamesAndNulls) {
    MachineBase* m = SharedModule().createMachine();
    struct Case {
        int param, value;
        const char* text;  // null: no text
    };
    // Parameters 0 to 3 show value/128 as a percentage with one decimal: 1 gives 0.78125 shown as
    // "0.8%", 255 gives 199.21875 shown as "199.2%". INT_MIN goes through unclamped:
    // -2147483648/128*100 is -1677721600. Parameter 4 names waveforms. Parameters 5 to 8, and any
    // index outside 0 to 8, give null.
    const Case cases[] = {
        {0, 0, "0.0%"},
        {0, 1, "0.8%"},
        {1, 64, "50.0%"},
        {2, 127, "99.2%"},
        {3, 128, "100.0%"},
        {3, 255, "199.2%"},
        {0, -2147483647 - 1, "-1677721600.0%"},
        {4, 0, "sine"},
        {4, 1, "sawtooth"},
        {4, 2, "pulse"},
        {4, 3, "triangle"},
        {4, 4, "noise"},
        {5, 0x41, nullptr},
        {8, 1, nullptr},
        {9, 0, nullptr},
        {-1, 0, nullptr},
        {6, 128, nullptr},
        {7, 1, nullptr},
    };
    // A null expectation requires a null pointer. Otherwise the pointer must be non-null before
    // its text is compared.
    for (const Case& c : cases) {
        const char* text = m->ValueText(c.param, c.value);
        if (!c.text) {
            EXPECT_EQ(text, nullptr) << c.param << "," << c.value;
        } else {
            ASSERT_NE(text, nullptr) << c.param << "," << c.value;
            EXPECT_STREQ(text, c.text) << c.param << "," << c.value;
        }
    }
    delete m;
}

TEST(ValueText, OneBufferForAllMachines) {
    MachineBase* a = SharedModule().createMachine();
    MachineBase* b = SharedModule().createMachine();
    // first points into the buffer shared by every machine of the module, so later calls can
    // change what it reads.
    const char* first = a->ValueText(0, 128);
    EXPECT_STREQ(first, "100.0%");
    // An unknown waveform shows the buffer as it stands.
    EXPECT_EQ(a->ValueText(4, 7), first);
    EXPECT_EQ(a->ValueText(4, -1), first);
    EXPECT_STREQ(a->ValueText(4, 7), "100.0%");
    // The other machine's next percentage overwrites the text the first got.
    b->ValueText(1, 64);
    EXPECT_STREQ(first, "50.0%");
    delete a;
    delete b;
}

// Members are initialised in declaration order: hosted needs module, and m needs hosted, so
// reordering them would use unset members. Each test gets a new machine on the shared module.
class MachineTest : public ::testing::Test {
protected:
    Module& module = SharedModule();
    HostedMachine hosted{module};
    MachineBase* m = hosted.machine;
};

// The 7.0 sentinel shows that a silent Render writes nothing. It also must not ask the host for
// scratch or call it for waveforms.
TEST_F(MachineTest, NothingSoundingLeavesBufferAndHostAlone) {
    std::vector<float> buffer(256, 7.0f);
    const int waveformCallsBefore = hosted.host.waveformCalls;
    EXPECT_FALSE(m->Render(buffer.data(), 256, 0));
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](float x) { return x == 7.0f; }));
    EXPECT_EQ(hosted.host.scratchCalls, 0);
    EXPECT_EQ(hosted.host.waveformCalls, waveformCallsBefore);
}

// Voice 7 is started while all eight tracks are in use, then hidden by a count of 1. Initialize
// must reset it even though the count at that moment covers only voice 0.
TEST_F(MachineTest, InitializeResetsAllEightVoicesWhateverTheCount) {
    m->SetTrackCount(8);
    hosted.Tick({{7, NoteRow(0x41)}});
    m->SetTrackCount(1);
    // Voice 7 sounds but is beyond the count: nothing renders.
    std::vector<float> buffer(64, 7.0f);
    EXPECT_FALSE(m->Render(buffer.data(), 64, 0));
    m->Initialize(12345);
    m->SetTrackCount(8);
    EXPECT_FALSE(m->Render(buffer.data(), 64, 0)) << "Initialize must have reset voice 7";
}

// Track 3 is the only voice sounding, so it is the first: it overwrites the host's buffer
// directly, with no scratch and no 7.0 left anywhere.
TEST_F(MachineTest, FirstSoundingVoiceWritesStraightIntoTheBuffer) {
    hosted.Tick({{3, NoteRow(0x41)}});
    std::vector<float> buffer(256, 7.0f);
    EXPECT_TRUE(m->Render(buffer.data(), 256, 0));
    EXPECT_EQ(hosted.host.scratchCalls, 0);
    EXPECT_TRUE(std::none_of(buffer.begin(), buffer.end(), [](float x) { return x == 7.0f; }));
}

// Exact float equality holds only if the second voice is rendered to scratch and added onto the
// first voice's output in that order. Four blocks check that this holds across block boundaries,
// with scratchCalls reset before each Render.
TEST_F(MachineTest, FurtherVoicesGoThroughScratchAndAreAdded) {
    // Two identical machines: one plays tracks 0 and 5, the others play each alone.
    HostedMachine solo0{module}, solo5{module};
    const auto note = NoteRow(0x41, 0x60, 2);
    const auto other = NoteRow(0x35, 0x80, 2);
    hosted.Tick({{0, note}, {5, other}});
    solo0.Tick({{0, note}});
    solo5.Tick({{5, other}});
    for (int block = 0; block < 4; ++block) {
        std::vector<float> both(256, 7.0f), a(256), b(256);
        hosted.host.scratchCalls = 0;
        ASSERT_TRUE(m->Render(both.data(), 256, 99));
        ASSERT_TRUE(solo0.machine->Render(a.data(), 256, 0));
        ASSERT_TRUE(solo5.machine->Render(b.data(), 256, 0));
        EXPECT_EQ(hosted.host.scratchCalls, 1);
        for (int i = 0; i < 256; ++i) ASSERT_EQ(both[i], a[i] + b[i]) << "block " << block << " sample " << i;
    }
}

// Notes 0x31 to 0x38 are written straight into trackValues before OnTick. The first voice renders
// into the buffer, and each of the other seven asks for scratch once.
TEST_F(MachineTest, EightSoundingVoicesAskForScratchSevenTimes) {
    for (int t = 0; t < 8; ++t) m->trackValues[t] = NoteRow(static_cast<uint8_t>(0x31 + t));
    m->OnTick();
    std::vector<float> buffer(128);
    EXPECT_TRUE(m->Render(buffer.data(), 128, 0));
    EXPECT_EQ(hosted.host.scratchCalls, 7);
}

// The reference machine shows what voice 5 would play if left alone. Matching it after the count
// returns to 8 proves that, while voice 5 was outside the count, the tick, Silence and Render all
// left it unadvanced.
TEST_F(MachineTest, TrackCountFreezesVoicesBeyondIt) {
    HostedMachine reference{module};
    hosted.Tick({{5, NoteRow(0x41, 255, 4)}});
    reference.Tick({{5, NoteRow(0x41, 255, 4)}});
    const auto head = hosted.RenderSamples(1000);
    EXPECT_EQ(head, reference.RenderSamples(1000));

    m->SetTrackCount(2);
    hosted.Tick({{5, NoteRow(0x51)}});  // not applied: track 5 is out of use
    m->Silence();                       // does not reach voice 5
    std::vector<float> buffer(256, 7.0f);
    EXPECT_FALSE(m->Render(buffer.data(), 256, 0));

    m->SetTrackCount(8);
    // Voice 5 sounds on from where it stopped, as if nothing had happened.
    EXPECT_EQ(hosted.RenderSamples(4000), reference.RenderSamples(4000));
}

// With a count of 0 or -3 no track is in use: ticks and Silence are ignored and Render reports
// silence. Voice 0 keeps its first note underneath.
TEST_F(MachineTest, ZeroOrNegativeTrackCountDoesNothing) {
    hosted.Tick({{0, NoteRow(0x41)}});
    for (int32_t count : {0, -3}) {
        m->SetTrackCount(count);
        hosted.Tick({{0, NoteRow(0x51)}});
        m->Silence();
        float buffer[16] = {};
        EXPECT_FALSE(m->Render(buffer, 16, 0)) << count;
    }
    m->SetTrackCount(1);
    float buffer[16];
    EXPECT_TRUE(m->Render(buffer, 16, 0)) << "the voice still sounds: neither ticked nor silenced";
}

// A count of 1000 behaves like 8. There are seven scratch calls for eight voices, and Silence
// reaches all of them.
TEST_F(MachineTest, TrackCountAboveEightPlaysTheEightVoices) {
    m->SetTrackCount(1000);
    for (int t = 0; t < 8; ++t) m->trackValues[t] = NoteRow(0x41);
    m->OnTick();
    std::vector<float> buffer(256);
    EXPECT_TRUE(m->Render(buffer.data(), 256, 0));
    EXPECT_EQ(hosted.host.scratchCalls, 7);
    m->Silence();
    EXPECT_FALSE(m->Render(buffer.data(), 256, 0));
}

// Counts of 0 and below return false without touching the buffer. The reference comparison below
// shows the voice was not advanced either.
TEST_F(MachineTest, BlockShorterThanOneSampleRendersNothing) {
    hosted.Tick({{0, NoteRow(0x41)}});
    for (int32_t count : {0, -1, -256}) {
        float buffer[4] = {7, 7, 7, 7};
        EXPECT_FALSE(m->Render(buffer, count, 0)) << count;
        EXPECT_EQ(buffer[0], 7.0f);
    }
    // The voice did not advance: its output equals a fresh machine's.
    HostedMachine reference{module};
    reference.Tick({{0, NoteRow(0x41)}});
    EXPECT_EQ(hosted.RenderSamples(512), reference.RenderSamples(512));
}

TEST_F(MachineTest, SilenceStopsEveryVoiceInUse) {
    hosted.Tick({{0, NoteRow(0x41)}, {1, NoteRow(0x45)}});
    hosted.RenderSamples(300);
    m->Silence();
    float buffer[64];
    EXPECT_FALSE(m->Render(buffer, 64, 0));
}

// 5853 samples stop 100 short of the tail's end. The next 256-sample block holds those last 100
// samples, so it still sounds. The block after that is silent. The buffer is sized for the largest
// Render, and later calls reuse its start.
TEST_F(MachineTest, TailEndingInsideABlockStillCountsAsSounding) {
    // One tick of 5512 samples, then a 441-sample tail: 5953 samples in all.
    hosted.Tick({{0, NoteRow(0x41)}});
    std::vector<float> buffer(5953 - 100 + 256);
    ASSERT_TRUE(m->Render(buffer.data(), 5953 - 100, 0));
    EXPECT_TRUE(m->Render(buffer.data(), 256, 0));
    EXPECT_FALSE(m->Render(buffer.data(), 256, 0));
}

// The operations get arbitrary arguments. Only Operation16 returning 0 and Operation19 returning
// -1 are checked. Render's third argument varies by block (block*7919), yet both the sounding flag
// and the samples must match the untouched reference.
TEST_F(MachineTest, RenderThirdArgumentAndUnnamedOperationsChangeNothing) {
    HostedMachine reference{module};
    hosted.Tick({{0, NoteRow(0x41, 0x70, 2, 0x45)}});
    reference.Tick({{0, NoteRow(0x41, 0x70, 2, 0x45)}});
    m->Operation5(1, 2, 3, 4);
    m->Operation7(1);
    m->Operation8();
    m->Operation9(1);
    m->Operation11(1);
    m->Operation12(1);
    m->Operation13(1, 2, 3);
    m->Operation14(1);
    EXPECT_EQ(m->Operation16(), 0);
    m->Operation17(1, 2, 3);
    m->Operation18();
    EXPECT_EQ(m->Operation19(1), -1);
    for (int block = 0; block < 20; ++block) {
        std::vector<float> a(256), b(256);
        const bool sa = m->Render(a.data(), 256, block * 7919);
        const bool sb = reference.machine->Render(b.data(), 256, 0);
        ASSERT_EQ(sa, sb);
        ASSERT_EQ(a, b) << "block " << block;
    }
}

// With nothing ticked, a whole tick of 5512 samples is exact zeros. Note 0x31 at Volume 0x80 held
// for two ticks lasts 2*5512 samples plus a 441-sample tail. After that, every sample is exactly
// zero.
TEST_F(MachineTest, ANoteSoundsWhereTheTickPutsIt) {
    // Silence until the note's tick, then tone with nothing undefined in it.
    const auto before = hosted.RenderSamples(5512);
    EXPECT_TRUE(AllZero(before, 0, before.size()));
    hosted.Tick({{0, NoteRow(0x31, 0x80, 2)}});
    const auto note = hosted.RenderSamples(2 * 5512 + 441 + 1000);
    EXPECT_FALSE(AllZero(note, 0, 1000));
    EXPECT_TRUE(std::all_of(note.begin(), note.end(), [](float x) { return std::isfinite(x); }));
    // After the release and its tail the voice is off: exact silence.
    EXPECT_TRUE(AllZero(note, 2 * 5512 + 441, note.size()));
}

}  // namespace

// The sine test machine loaded as a host loads it: the description a generic
// host reads, and voices that sound a sine of the row's pitch, level and
// length in ticks, detuned by the attribute.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "contract/host_services.h"
#include "song/note_names.h"
#include "test_host.h"

namespace {

constexpr int32_t kNoteKind = 0;
constexpr int32_t kByteKind = 2;
constexpr int32_t kRowBytes = 3;  // Level, Pitch, Length
constexpr TimingInfo kTiming{125, 4, 44100, 5512};
constexpr double kPeak = 16384.0;

TEST(SineMachine, DescribesTwoByteParametersANoteAndAnAttribute) {
    testhost::Module module(OCTOBASS_TEST_MODULE_PATH);
    const MachineDescription& d = *module.getInfo();
    EXPECT_EQ(d.lowestTrackCount, 1);
    EXPECT_EQ(d.highestTrackCount, 4);
    EXPECT_EQ(d.globalParameterCount, 0);
    ASSERT_EQ(d.trackParameterCount, kRowBytes);
    struct Expected {
        int32_t kind;
        std::string label;
        int32_t lowest, highest, empty;
    };
    const Expected expected[] = {
        {kByteKind, "Level", 0x00, 0xFE, 0xFF},
        {kNoteKind, "Pitch", 0x01, 0x9C, 0x00},
        {kByteKind, "Length", 0x01, 0xFF, 0x00},
    };
    for (int32_t i = 0; i < kRowBytes; ++i) {
        const ParameterDescriptor& p = *d.parameterList[i];
        EXPECT_EQ(p.valueKind, expected[i].kind) << i;
        EXPECT_EQ(p.label, expected[i].label);
        EXPECT_EQ(p.lowest, expected[i].lowest) << p.label;
        EXPECT_EQ(p.highest, expected[i].highest) << p.label;
        EXPECT_EQ(p.emptyValue, expected[i].empty) << p.label;
    }
    ASSERT_EQ(d.attributeCount, 1);
    EXPECT_EQ(std::string(d.attributeList[0]->label), "Detune cents");
    EXPECT_EQ(d.attributeList[0]->lowest, 0);
    EXPECT_EQ(d.attributeList[0]->highest, 100);
    EXPECT_EQ(d.attributeList[0]->initialValue, 0);
}

// The machine from the module, with its rows seen as the bytes a host writes.
class SineVoice : public ::testing::Test {
protected:
    void SetUp() override {
        machine_ = module_.createMachine();
        ASSERT_NE(machine_, nullptr);
        machine_->timing = &timing_;
        machine_->host = &host_;
        machine_->Initialize(0);
    }
    void TearDown() override { delete machine_; }

    uint8_t* Row(int32_t track) {
        return reinterpret_cast<uint8_t*>(machine_->trackValues) + track * kRowBytes;
    }
    void Write(int32_t track, uint8_t level, uint8_t pitch, uint8_t length) {
        uint8_t* row = Row(track);
        row[0] = level;
        row[1] = pitch;
        row[2] = length;
    }
    void WriteEmptyRows(int32_t tracks) {
        for (int32_t t = 0; t < tracks; ++t) Write(t, 0xFF, kNoNote, 0);
    }
    // Renders one tick in blocks of 256; false when no block sounded.
    bool RenderTick(std::vector<float>& out) {
        out.assign(timing_.tickSamples, 0.0f);
        bool sounded = false;
        for (int32_t done = 0; done < timing_.tickSamples; done += 256) {
            const int32_t count = std::min(256, timing_.tickSamples - done);
            sounded = machine_->Render(out.data() + done, count, 0) || sounded;
        }
        return sounded;
    }

    testhost::Module module_{OCTOBASS_TEST_MODULE_PATH};
    TimingInfo timing_ = kTiming;
    testhost::CountingHost host_;
    MachineBase* machine_ = nullptr;
};

TEST_F(SineVoice, SoundsTheRowsPitchAtItsLevelForItsLengthInTicks) {
    struct Case {
        uint8_t note;
        uint8_t level;
        uint8_t length;
        int32_t detuneCents;
    };
    for (const Case c : {Case{0x4A, 0xFE, 2, 0}, Case{0x21, 0x40, 3, 0}, Case{0x65, 0x80, 1, 100},
                         Case{0x01, 0x10, 1, 37}}) {
        SCOPED_TRACE(NoteName(c.note) + " level " + std::to_string(c.level) + " detune " +
                     std::to_string(c.detuneCents));
        machine_->Silence();
        machine_->SetTrackCount(1);
        machine_->attributeValues[0] = c.detuneCents;
        const double hz = NoteFrequency(c.note) * std::exp2(c.detuneCents / 1200.0);
        const double amplitude = kPeak * c.level / 0xFE;
        std::vector<float> tick;
        for (int32_t t = 0; t < c.length; ++t) {
            if (t == 0) {
                Write(0, c.level, c.note, c.length);
            } else {
                WriteEmptyRows(1);
            }
            machine_->OnTick();
            ASSERT_TRUE(RenderTick(tick)) << "tick " << t;
            double worst = 0;
            for (int32_t i = 0; i < timing_.tickSamples; ++i) {
                const double n = static_cast<double>(t) * timing_.tickSamples + i;
                const double expected = amplitude * std::sin(2 * M_PI * hz * n / timing_.sampleRate);
                worst = std::max(worst, std::abs(tick[i] - expected));
            }
            EXPECT_LT(worst, 1e-3 * kPeak) << "tick " << t;
        }
        WriteEmptyRows(1);
        machine_->OnTick();
        EXPECT_FALSE(RenderTick(tick)) << "the sine outlasts its length";
    }
}

// Tracks sound side by side and sum; a row without a note leaves a sounding
// track as it is, and a level alone changes its loudness.
TEST_F(SineVoice, TracksSumAndALevelAloneChangesLoudness) {
    machine_->SetTrackCount(4);
    WriteEmptyRows(4);
    Write(0, 0xFE, 0x4A, 4);
    Write(3, 0xFE, 0x5A, 4);
    machine_->OnTick();
    std::vector<float> tick;
    ASSERT_TRUE(RenderTick(tick));
    const auto peak = [&] {
        float p = 0;
        for (float s : tick) p = std::max(p, std::abs(s));
        return p;
    };
    EXPECT_GT(peak(), 1.5 * kPeak) << "two full-level sines sum above one";

    WriteEmptyRows(4);
    Write(0, 0x00, kNoNote, 0);
    Write(3, 0x00, kNoNote, 0);
    machine_->OnTick();
    ASSERT_TRUE(RenderTick(tick)) << "a level of zero still sounds until the length ends";
    EXPECT_EQ(peak(), 0.0f);
}

}  // namespace

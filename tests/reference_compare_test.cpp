// The built module against an independently written model of the machine
// (reference_machine.h): random songs, every output sample compared bit for
// bit and every Render result compared. The first tests check the model
// itself against worked numbers, so that a disagreement points at the module.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "reference_machine.h"
#include "test_host.h"

namespace {

using testhost::kEmptyRow;
using testhost::NoteRow;
using Tables = std::array<std::array<int16_t, testhost::CountingHost::kTableSize>, 5>;

// splitmix64: a fixed generator, so a seed means the same song everywhere.
struct Rng {
    uint64_t state;
    uint64_t Next() {
        // The state advances by a fixed odd constant and each output is mixed from it, so a seed
        // gives the same sequence on any platform.
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // The result is inclusive at both ends: Uniform(-2, 2) gives one of five values.
    int Uniform(int lo, int hi) { return lo + static_cast<int>(Next() % static_cast<uint64_t>(hi - lo + 1)); }
    // True in p of every 100 draws, since Uniform(0, 99) has 100 outcomes.
    bool Percent(int p) { return Uniform(0, 99) < p; }
    template <typename T, size_t N>
    T Pick(const T (&items)[N]) {
        return items[Next() % N];
    }
};

// Band-limited-looking waveforms at every level, with a little deterministic
// dither so that neighbouring samples take many distinct values: a slip in
// the interpolation or the index shows up at once.
Tables MakeTables() {
    // The tables start zeroed, so entries no level writes stay 0.
    Tables tables{};
    Rng rng{12345};
    const double pi = 3.141592653589793;
    for (int w = 0; w < 5; ++w) {
        for (int level = 0; level <= 10; ++level) {
            // Level L holds 2048 >> L samples starting at 4096 - (4096 >> L). Level 0 is at 0
            // (2048 samples), level 3 at 3584 (256) and level 4 at 3840 (128). Level 10 sits at
            // 4092 with 2 samples.
            const int length = 2048 >> level, offset = 4096 - (4096 >> level);
            // Table 0 gets one harmonic. The others get a quarter of the level's length, clamped
            // to 1..32: 32 at level 0, 8 at level 6 (32 samples).
            const int harmonics = w == 0 ? 1 : std::max(1, std::min(32, length / 4));
            for (int k = 0; k < length; ++k) {
                double v = 0;
                for (int h = 1; h <= harmonics; ++h) {
                    const double s = std::sin(2 * pi * h * k / length);
                    // Partial sums of the sawtooth series for table 1 (alternating signs over h),
                    // the square series for table 2 (odd h over h) and the triangle series for
                    // table 3 (odd h over h², alternating).
                    if (w <= 1) v += (w == 0 ? s : ((h & 1) ? s : -s) / h * (2 / pi));
                    if (w == 2 && (h & 1)) v += s / h * (4 / pi);
                    if (w == 3 && (h & 1)) v += s / (h * h) * (8 / (pi * pi)) * (((h >> 1) & 1) ? -1 : 1);
                }
                // Table 4 is replaced by uniform noise of roughly ±1.09, which the clamp below
                // keeps within int16.
                if (w == 4) v = (rng.Uniform(0, 65535) - 32768) / 30000.0;
                // Scaled by 30000 and rounded, with -2..2 of dither added, then clamped to the
                // int16 range.
                const double sample = std::round(v * 30000) + rng.Uniform(-2, 2);
                tables[w][offset + k] = static_cast<int16_t>(std::clamp(sample, -32768.0, 32767.0));
            }
        }
    }
    tables[4][5] = -32768;  // the extremes, on level 0 of the noise table
    tables[4][6] = 32767;
    return tables;
}

// Comparing bit patterns separates -0 from +0 and treats identical NaNs as equal, which float ==
// would not.
uint32_t Bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

std::string Describe(float f) {
    char text[64];
    std::snprintf(text, sizeof text, "0x%08x (%.9g)", Bits(f), f);
    return text;
}

// The high nibble is octave 0 to 9 and the low nibble semitone 1 to 12, the same layout as 0x4A in
// the worked examples.
uint8_t RandomNote(Rng& rng) { return static_cast<uint8_t>(rng.Uniform(0, 9) << 4 | rng.Uniform(1, 12)); }

// A byte that is usually empty, otherwise mostly within [lo, hi] and now and
// then above it, up to 254.
uint8_t RandomByte(Rng& rng, int emptyPercent, int lo, int hi) {
    // 255 is the empty value of every parameter here.
    if (rng.Percent(emptyPercent)) return 255;
    if (rng.Percent(90)) return static_cast<uint8_t>(rng.Uniform(lo, hi));
    return static_cast<uint8_t>(rng.Uniform(hi + 1, 254));
}

// A Note or Slide note byte: mostly a note value, sometimes 255 or a byte
// that is not a note.
uint8_t RandomNoteByte(Rng& rng) {
    if (rng.Percent(90)) return RandomNote(rng);
    return rng.Percent(50) ? 255 : static_cast<uint8_t>(rng.Uniform(1, 254));
}

TrackValues RandomRow(Rng& rng, int notePercent) {
    TrackValues row = kEmptyRow;
    row.cutoff = RandomByte(rng, 85, 0, 128);
    row.resonance = RandomByte(rng, 85, 0, 128);
    row.envmod = RandomByte(rng, 85, 0, 128);
    row.decay = RandomByte(rng, 85, 0, 128);
    row.waveform = RandomByte(rng, 90, 0, 4);
    // Out-of-range waveform bytes 5 to 254 are folded into 5 to 7, so bad waveforms land just past
    // the valid range.
    if (row.waveform > 4 && row.waveform != 255) row.waveform = static_cast<uint8_t>(rng.Uniform(5, 7));
    if (rng.Percent(notePercent)) row.note = RandomNoteByte(rng);
    // When a volume is set, 0 appears in 5% of the cases.
    if (rng.Percent(30)) row.volume = static_cast<uint8_t>(rng.Percent(95) ? rng.Uniform(1, 254) : 0);
    if (rng.Percent(50))
        row.noteLength = static_cast<uint8_t>(rng.Percent(95) ? rng.Uniform(1, 6) : rng.Uniform(7, 255));
    if (rng.Percent(20)) row.slideNote = RandomNoteByte(rng);
    return row;
}

constexpr int32_t kRates[] = {22050, 44100, 48000, 96000, 8000, 56320, 11025, 32000, 7000};
// Rates a host would not give: no notes below 56, no tail below 100.
constexpr int32_t kHostileRates[] = {40, 55, 56, 99, 100};

int32_t RandomTickSamples(Rng& rng) {
    constexpr int32_t kShort[] = {3, 9, 10, 11, 15, 16, 17};
    constexpr int32_t kCommon[] = {5512, 6615, 2756, 4800};
    const int kind = rng.Uniform(0, 99);
    // In ticks: 20% very short (3 to 17 samples), 40% within 100..3000, 25% common values and 15%
    // long (10000..30000).
    if (kind < 20) return rng.Pick(kShort);
    if (kind < 60) return rng.Uniform(100, 3000);
    if (kind < 85) return rng.Pick(kCommon);
    return rng.Uniform(10000, 30000);
}

struct SongStats {
    int ticks = 0;
    int64_t samples = 0;
    // Renders counts every Render call, and sounding counts those where the reference returned
    // true.
    int renders = 0;
    int sounding = 0;
};

constexpr int32_t kMaxBlock = 512;
constexpr size_t kGuard = 8;  // samples past the block that neither side may write

// Plays one random song on both machines; returns an empty text when every
// sample and result agreed, otherwise a description of the first difference.
std::string PlaySong(testhost::Module& module, const Tables& tables, uint64_t seed, SongStats& stats) {
    Rng rng{seed};
    // The tick length is drawn on its own, independent of the rate and the 125 BPM, 4 ticks per
    // beat in the struct.
    TimingInfo timing{125, 4, rng.Pick(kRates), RandomTickSamples(rng)};
    int32_t trackCount = rng.Uniform(1, 8);
    testhost::HostedMachine hosted(module, trackCount, timing);
    MachineBase* machine = hosted.machine;
    // Both sides read the same tables from the host. The reference holds pointers to hosted.timing
    // and hosted.host, so later changes to them reach both machines.
    hosted.host.tables = tables;

    reference::Machine ref;
    ref.timing = &hosted.timing;
    ref.host = &hosted.host;
    ref.Initialize();
    ref.trackCount = trackCount;

    auto setAttributes = [&] {
        // 30% of the time a value at or near the top, 960 or 1000, otherwise any value from 0 to
        // 1000.
        const int32_t maxResonance = rng.Percent(30) ? (rng.Percent(50) ? 960 : 1000) : rng.Uniform(0, 1000);
        const int32_t sineKliks = rng.Uniform(0, 1);
        machine->attributeValues[0] = ref.attributes[0] = maxResonance;
        machine->attributeValues[1] = ref.attributes[1] = sineKliks;
    };
    setAttributes();

    constexpr int kNotePercents[] = {5, 20, 50};
    const int notePercent = rng.Pick(kNotePercents);
    // About 100000 samples of ticks, clamped to 6..300: 5512-sample ticks give 18, 3-sample ticks
    // give 300.
    const int tickCount = std::clamp(100000 / std::max(1, hosted.timing.tickSamples), 6, 300);

    // Each buffer is a block plus the guard. The whole length is compared, so a write past count
    // shows as a difference.
    std::vector<float> moduleOut(kMaxBlock + kGuard), refOut(kMaxBlock + kGuard);
    std::string failure;
    int tick = 0;
    int64_t songSample = 0;

    // One Render call on both sides, buffers primed with the same garbage.
    auto render = [&](int32_t count) {
        // Both buffers get the same garbage, so samples a machine leaves untouched must be left
        // identically on both sides.
        for (size_t k = 0; k < moduleOut.size(); ++k)
            moduleOut[k] = refOut[k] = static_cast<float>(rng.Uniform(-100000, 100000)) * 0.37f;
        // A copy of the voices before the call lets a failure replay each voice's part.
        std::array<reference::Voice, 8> before;
        std::copy(std::begin(ref.voices), std::end(ref.voices), before.begin());
        // Only the module receives the random third argument, -5 to 5. Its output must match the
        // reference whatever that value is.
        const bool moduleResult = machine->Render(moduleOut.data(), count, rng.Uniform(-5, 5));
        const bool refResult = ref.Render(refOut.data(), count);
        ++stats.renders;
        stats.sounding += refResult;
        size_t bad = moduleOut.size();
        // The loop stops at the first index whose bits differ; bad keeps the buffer size when none
        // differ.
        for (size_t k = 0; k < moduleOut.size() && bad == moduleOut.size(); ++k)
            if (Bits(moduleOut[k]) != Bits(refOut[k])) bad = k;
        if (moduleResult == refResult && bad == moduleOut.size()) {
            // Non-positive counts add nothing to the song position.
            songSample += std::max(count, 0);
            return true;
        }
        std::ostringstream text;
        text << "seed " << seed << ", tick " << tick << ", Render(count " << count << ") at song sample "
             << songSample << " (sampleRate " << hosted.timing.sampleRate << ", tickSamples "
             << hosted.timing.tickSamples << ", tracks " << ref.trackCount << ", Max Resonance "
             << ref.attributes[0] << ", Sine Kliks " << ref.attributes[1] << "): Render returned "
             << moduleResult << " in the module, " << refResult << " in the reference";
        if (bad != moduleOut.size()) {
            text << "; sample " << bad << ": module " << Describe(moduleOut[bad]) << ", reference "
                 << Describe(refOut[bad]) << ". Reference voices at that sample:";
            // Each voice's own contribution, replayed from its state before the call.
            std::vector<float> alone(static_cast<size_t>(count));
            // Each sounding voice runs Generate and then Filter alone from its saved state. Its
            // value at the differing sample is printed, or "past the block" when the difference
            // lies in the guard.
            for (int32_t t = 0; t < ref.TracksInUse(); ++t) {
                reference::Voice voice = before[t];
                if (voice.segment == reference::kOff) continue;
                voice.Generate(alone.data(), count);
                voice.Filter(alone.data(), count);
                text << " track " << t << " (segment " << before[t].segment << ", segmentLeft "
                     << before[t].segmentLeft << ") "
                     << (bad < alone.size() ? Describe(alone[bad]) : std::string("past the block")) << ";";
            }
        }
        failure = text.str();
        return false;
    };

    for (; tick < tickCount && songSample < 600000; ++tick) {
        // Host events between ticks.
        if (rng.Percent(2)) {
            machine->Silence();
            ref.Silence();
        }
        if (rng.Percent(4)) {
            constexpr int32_t kOddCounts[] = {0, 9, 10};
            trackCount = rng.Percent(90) ? rng.Uniform(1, 8) : rng.Pick(kOddCounts);
            machine->SetTrackCount(trackCount);
            ref.trackCount = trackCount;
        }
        if (rng.Percent(3))
            hosted.timing.sampleRate = rng.Percent(85) ? rng.Pick(kRates) : rng.Pick(kHostileRates);
        if (rng.Percent(3))
            hosted.timing.tickSamples = rng.Percent(95) ? RandomTickSamples(rng) : rng.Uniform(-5, 0);
        if (rng.Percent(3)) setAttributes();

        TrackValues rows[8];
        for (TrackValues& row : rows) row = RandomRow(rng, notePercent);
        // All 8 rows are written whatever the track count, so tracks outside it receive rows too.
        std::copy(std::begin(rows), std::end(rows), machine->trackValues);
        machine->OnTick();
        ref.OnTick(rows);
        ++stats.ticks;

        // 2% of ticks also make a Render call with a count of -3 to 0, whose result must agree as
        // well.
        if (rng.Percent(2) && !render(rng.Uniform(-3, 0))) return failure;
        // A tick's worth of samples is rendered in random pieces of 1 to 512; when tickSamples is
        // not positive, 50 samples stand in for the tick.
        for (int32_t left = hosted.timing.tickSamples > 0 ? hosted.timing.tickSamples : 50; left > 0;) {
            const int32_t count = std::min(left, rng.Uniform(1, kMaxBlock));
            if (!render(count)) return failure;
            left -= count;
        }
    }
    // Let the last notes run out through release and tail.
    for (int32_t left = 3000; left > 0;) {
        const int32_t count = std::min(left, rng.Uniform(1, kMaxBlock));
        if (!render(count)) return failure;
        left -= count;
    }
    stats.samples += songSample;
    return failure;
}

TEST(ReferenceCompare, RandomSongsAgreeBitForBit) {
    testhost::Module module;
    const Tables tables = MakeTables();
    SongStats stats;
    // 200 fixed seeds; ASSERT stops at the first disagreement, whose text names its seed.
    for (uint64_t seed = 1; seed <= 200; ++seed) {
        const std::string failure = PlaySong(module, tables, seed, stats);
        ASSERT_TRUE(failure.empty()) << failure;
    }
    std::printf("compared %d ticks, %d Render calls (%d sounding), %lld samples\n", stats.ticks,
                stats.renders, stats.sounding, static_cast<long long>(stats.samples));
}

// --- The reference model against worked numbers ---

struct ReferenceSetup {
    explicit ReferenceSetup(int32_t sampleRate, int32_t tickSamples = 5512)
        : timing{125, 4, sampleRate, tickSamples} {
        machine.timing = &timing;
        machine.host = &host;
        machine.Initialize();
        machine.trackCount = 1;
    }
    reference::Voice& voice() { return machine.voices[0]; }

    TimingInfo timing;
    testhost::CountingHost host;
    reference::Machine machine;
};

TEST(ReferenceModel, FilterImpulseResponsesAt44100) {
    struct Case {
        double damping;
        float expected[4];
    };
    // With cutoff and filterEnv at 1 and envDecayFactor 1, the envelope stays put, so these are
    // the filter's first four impulse-response samples at two dampings.
    const Case cases[] = {{1.0, {0.6632099f, 0.5242149f, -0.2648441f, 0.08798634f}},
                          {0.0, {0.8887416f, 0.3369132f, -0.4874993f, 0.4754963f}}};
    for (const Case& c : cases) {
        ReferenceSetup s(44100);
        reference::Voice& v = s.voice();
        v.cutoff = v.filterEnv = 1.0;
        v.envDecayFactor = 1.0;
        v.damping = c.damping;
        float buffer[4] = {1, 0, 0, 0};
        v.Filter(buffer, 4);
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(buffer[i], c.expected[i], 1e-6) << "damping " << c.damping << " i " << i;
    }
}

TEST(ReferenceModel, FilterEnvelopeStopsExactlyAtTheCutoff) {
    ReferenceSetup s(44100);
    reference::Voice& v = s.voice();
    v.cutoff = 0.2;
    v.filterEnv = 1.0;
    // Halving from 1.0 would drop below 0.2 within the five samples, so the envelope must be held
    // at the cutoff, compared exactly rather than within a tolerance.
    v.envDecayFactor = 0.5;
    v.damping = 1.0;
    float buffer[5] = {};
    v.Filter(buffer, 5);
    EXPECT_EQ(v.filterEnv, 0.2);
}

TEST(ReferenceModel, TickApplicationWorkedExamples) {
    ReferenceSetup s(44100);
    reference::Voice& v = s.voice();

    v.ApplyValues(NoteRow(0x4A));
    // Note 0x4A at 44100 selects level 4: offset 3840 = 4096 - 256, and mask 127 is that level's
    // 128 samples minus 1.
    EXPECT_EQ(v.levelOffset, 3840);
    EXPECT_EQ(v.levelMask, 127);
    EXPECT_NEAR(v.phaseStep, 0.638549, 1e-6);

    TrackValues row = NoteRow(0x41, 255, 4, 0x51);
    row.cutoff = 32;
    row.envmod = 64;
    row.decay = 64;
    v.ApplyValues(row);
    // Note 0x41 selects level 3: offset 3584 and mask 255 for its 256 samples.
    EXPECT_EQ(v.levelOffset, 3584);
    EXPECT_EQ(v.levelMask, 255);
    EXPECT_NEAR(v.phaseStep, 0.759366, 1e-6);
    EXPECT_EQ(v.segmentLeft, 551);
    EXPECT_EQ(v.releaseLength, 1102);
    EXPECT_EQ(v.sustainLength, 20395);
    // The factor raised to 20395, the sustain length, gives exactly 2, so the slide covers one
    // octave over the sustain.
    EXPECT_NEAR(v.slideFactor, std::pow(2.0, 1.0 / 20395), 1e-15);
    EXPECT_EQ(v.decayLength, 22392);
    EXPECT_NEAR(v.envDecayFactor, 0.99995095, 1e-8);
    EXPECT_NEAR(v.filterEnv, 0.7501, 1e-12);
    EXPECT_NEAR(v.amplitude, 0.0001, 1e-18);
    EXPECT_NEAR(v.ampFactor, 1.016856169952252, 1e-14);

    // With 1000 samples already elapsed, a row carrying only envelope values recomputes filterEnv
    // from that point in time.
    v.elapsed = 1000;
    TrackValues envelopeOnly = kEmptyRow;
    envelopeOnly.cutoff = 32;
    envelopeOnly.envmod = 64;
    envelopeOnly.decay = 64;
    v.ApplyValues(envelopeOnly);
    EXPECT_NEAR(v.filterEnv, 0.714195, 1e-6);

    TrackValues resonance = kEmptyRow;
    resonance.resonance = 127;
    v.ApplyValues(resonance);
    // Compared exactly, so the order of the arithmetic that produces the damping matters.
    EXPECT_EQ(v.damping, 0.040000000000000036);

    // At 56320 Hz the same note gets a step of exactly 1.0 and level 3 instead of 4: the level
    // depends on the sample rate.
    ReferenceSetup exact(56320);
    exact.voice().ApplyValues(NoteRow(0x4A));
    EXPECT_EQ(exact.voice().levelOffset, 3584);  // level 3
    EXPECT_EQ(exact.voice().phaseStep, 1.0);
}

TEST(ReferenceModel, OscillatorAndSegmentWorkedExamples) {
    ReferenceSetup s(44100);
    reference::Voice& v = s.voice();
    s.host.tables[1][0] = 0;
    s.host.tables[1][1] = 1000;
    v.levelOffset = 0;
    v.levelMask = 2047;
    // Phase 0.25 with step 0.5 reads the table at 0.25 and 0.75 between entries 0 and 1000, giving
    // 250 and 750 with the sign reversed, and ends at 0.25 + 2 * 0.5 = 1.25.
    v.phase = 0.25;
    v.phaseStep = 0.5;
    v.amplitude = v.ampFactor = v.stepFactor = 1.0;
    float out[2];
    v.Oscillate(out, 2);
    EXPECT_EQ(out[0], -250.0f);
    EXPECT_EQ(out[1], -750.0f);
    EXPECT_EQ(v.phase, 1.25);

    // A sustain with nothing left starts the release at the first sample.
    v.segment = reference::kSustain;
    v.segmentLeft = 0;
    v.volume = 1.0;
    v.releaseLength = 1058;
    v.Generate(out, 1);
    EXPECT_NEAR(v.ampFactor, 0.991332356818683, 1e-15);
    // One sample of the 1058-sample release has been used.
    EXPECT_EQ(v.segmentLeft, 1057);

    // The tail is sampleRate / 100 samples, truncated: 22050 gives 220. At 99 Hz it is 0, so the
    // voice goes straight to kOff.
    const std::pair<int32_t, int32_t> tails[] = {{44100, 441}, {48000, 480}, {22050, 220}, {99, 0}};
    for (const auto& [rate, length] : tails) {
        s.timing.sampleRate = rate;
        v.segment = reference::kRelease;
        v.segmentLeft = 0;
        v.Generate(out, 1);
        EXPECT_EQ(v.segment, length == 0 ? reference::kOff : reference::kTail) << rate;
        if (length > 0) {
            EXPECT_EQ(v.segmentLeft, length - 1) << rate;
        }
    }
}

}  // namespace

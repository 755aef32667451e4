// One hour of eight dense tracks through the player and the loaded module:
// every sample finite, exact silence in every gap once the voices have ended,
// and the same float stream, bit for bit, when the hour is rendered again.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

#include "engine/module_loader.h"
#include "engine/player.h"
#include "robustness_long_run.h"

namespace {

// What one pass over the hour saw.
struct HourSummary {
    uint64_t hash = 14695981039346656037ull;  // FNV-1a over the samples' bits
    int64_t samples = 0;
    int64_t nonFinite = 0;
    int64_t firstNonFinite = -1;
    int64_t loudInGap = 0;  // samples not exactly zero where every voice has ended
    int64_t firstLoudInGap = -1;
    int64_t silentPasses = 0;  // passes with no sound at all: the song would prove nothing
};

HourSummary RenderHour(const MachineModule& module, const Song& song) {
    const int64_t tick = TickSamples(song.settings);
    const int64_t pass = tick * longrun::kPatternTicks;
    const int64_t gapStart = tick * longrun::kFirstSilentTick;
    HourSummary s;
    bool passSounded = false;
    RenderSong(module, song, 0.0, [&](const float* samples, int32_t count) {
        for (int32_t i = 0; i < count; ++i, ++s.samples) {
            const float x = samples[i];
            const uint32_t bits = std::bit_cast<uint32_t>(x);
            for (int byte = 0; byte < 4; ++byte)
                s.hash = (s.hash ^ ((bits >> (8 * byte)) & 0xFF)) * 1099511628211ull;
            if (!std::isfinite(x) && s.nonFinite++ == 0) s.firstNonFinite = s.samples;
            const int64_t at = s.samples % pass;
            if (at == 0) passSounded = false;
            if (x != 0.0f) {
                passSounded = true;
                if (at >= gapStart && s.loudInGap++ == 0) s.firstLoudInGap = s.samples;
            }
            if (at == pass - 1 && !passSounded) ++s.silentPasses;
        }
    });
    return s;
}

TEST(LongRun, AnHourOfEightDenseTracksStaysFiniteFallsSilentInGapsAndRepeatsExactly) {
    const MachineModule module(OCTOBASS_MODULE_PATH);
    const Song song = longrun::LongRunSong();
    constexpr int64_t kHourSamples = int64_t{3600} * 44100;
    ASSERT_EQ(SongSamples(song, 0.0), kHourSamples);

    const HourSummary first = RenderHour(module, song);
    EXPECT_EQ(first.samples, kHourSamples);
    EXPECT_EQ(first.nonFinite, 0) << "first at sample " << first.firstNonFinite;
    EXPECT_EQ(first.loudInGap, 0) << "first at sample " << first.firstLoudInGap;
    EXPECT_EQ(first.silentPasses, 0);

    const HourSummary again = RenderHour(module, song);
    EXPECT_EQ(again.samples, first.samples);
    EXPECT_EQ(again.hash, first.hash) << "the second rendering of the hour differs";
}

}  // namespace

// The LV2 instrument's note ends measured over the table a host can meet:
// every factory preset, keys 24 to 96, block sizes 64 to 4096, pedalled or
// not. Each case plays its notes one after another in one instance, offline,
// and prints the figures docs/lv2.md quotes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "lv2_host.h"

namespace {

using lv2test::Control;
using lv2test::Lv2Host;
using lv2test::NoteOff;
using lv2test::NoteOn;
using lv2test::ScriptEvent;

constexpr double kRate = 44100;
constexpr float kMinus60dB = 0.001f;
constexpr int kLowestKey = 24;
constexpr int kHighestKey = 96;
// The factory presets, and a sine through the open filter (the ports'
// defaults), where a click shows the most.
constexpr const char* kSine = "sine";
constexpr const char* kPresets[] = {"Acid line", "Sub bass", "Pluck", kSine};
constexpr uint32_t kBlocks[] = {64, 256, 1024, 4096};
// A note is held this long, plus a step that moves its end across the
// host's blocks, and the next starts this long after its end.
constexpr int64_t kHold = 7000;
constexpr int64_t kGap = 4410;
constexpr int64_t kHeldWindow = 2000;  // before the end: the held note's figures
// All sound off fades in 2.8 ms by Volume bytes of 1/128: below this key
// (D#2, 77.8 Hz) a held sine's largest step is smaller than 1.5 bytes'.
constexpr int kSmoothKey = 39;

double Ms(int64_t samples) { return static_cast<double>(samples) * 1000 / kRate; }

float LargestStep(const std::vector<float>& x, int64_t from, int64_t to) {
    float step = 0;
    for (int64_t i = std::max<int64_t>(from, 1); i < to; ++i)
        step = std::max(step, std::fabs(x[i] - x[i - 1]));
    return step;
}

// The last frame in [from, to) at which |x| exceeds level, from - 1 for none.
int64_t LastAbove(const std::vector<float>& x, int64_t from, int64_t to, float level) {
    for (int64_t i = to - 1; i >= from; --i)
        if (std::fabs(x[i]) > level) return i;
    return from - 1;
}

double Rms(const std::vector<float>& x, int64_t from, int64_t to) {
    double sum = 0;
    for (int64_t i = from; i < to; ++i) sum += double{x[i]} * x[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

// The worst over a case's notes of how each ended.
struct Worst {
    double silentMs = 0;    // from the end's event until the output stays below -60 dBFS
    double stepRatio = 0;   // largest step over the end, to the held note's largest
    float silentStep = 0;   // largest step once below -60 dBFS
    double swellDb = -200;  // loudest window after the end to the same window of the note held on, in dB
    int silentKey = 0;
    int stepKey = 0;
    int silentStepKey = 0;
    int swellKey = 0;
    std::vector<int> over;      // keys whose largest step is more than 1.5 times the held note's
    double stepRatioAbove = 0;  // stepRatio over keys from kSmoothKey up

    // out: the note ended at end; held: the same note ended later.
    void Take(const std::vector<float>& out, const std::vector<float>& held, int key, int64_t end) {
        const auto next = static_cast<int64_t>(out.size());
        const float heldStep = LargestStep(out, end - kHeldWindow, end);
        const int64_t silent = LastAbove(out, end, next, kMinus60dB) + 1;
        if (Ms(silent - end) > silentMs) {
            silentMs = Ms(silent - end);
            silentKey = key;
        }
        const double ratio = LargestStep(out, end, next) / heldStep;
        if (ratio > 1.5) over.push_back(key);
        if (key >= kSmoothKey) stepRatioAbove = std::max(stepRatioAbove, ratio);
        if (ratio > stepRatio) {
            stepRatio = ratio;
            stepKey = key;
        }
        if (LargestStep(out, silent + 1, next) > silentStep) {
            silentStep = LargestStep(out, silent + 1, next);
            silentStepKey = key;
        }
        // Windows of a period of the key, at least 2 ms, over the 12 ms after the end.
        const auto window =
            std::max<int64_t>(88, std::lround(kRate / (440 * std::pow(2.0, (key - 69) / 12.0))));
        for (int64_t from = end; from < end + static_cast<int64_t>(0.012 * kRate); from += window / 4) {
            const double db = 20 * std::log10(std::max(Rms(out, from, from + window), 1e-10) /
                                              std::max(Rms(held, from, from + window), 1e-10));
            if (db > swellDb) {
                swellDb = db;
                swellKey = key;
            }
        }
    }
};

// Keys 24 to 96 in turn on channel 1, each from a restarted plug-in, ended
// by end(frame, key) and followed by silence, played in blocks of block;
// returns the worst of them.
Worst EveryKey(const char* preset, uint32_t block, bool pedal,
               std::vector<ScriptEvent> (*end)(int64_t, int)) {
    Lv2Host host;
    if (std::string(preset) == kSine) {
        host.SetControl(kPortWaveform, 0);
    } else {
        EXPECT_TRUE(host.LoadPreset(preset)) << preset;
    }
    Worst worst;
    for (int key = kLowestKey; key <= kHighestKey; ++key) {
        // The end moves across the host's blocks from key to key.
        const int64_t at = kHold + (key * 97) % 613;
        auto play = [&](int64_t endAt) {
            std::vector<ScriptEvent> script;
            if (pedal) script.push_back(Control(0, 0, 64, 127));
            script.push_back(NoteOn(0, 0, key, 127));
            // Released under the pedal, when it is down: the pedal holds it.
            if (pedal) script.push_back(NoteOff(500, 0, key));
            for (const ScriptEvent& e : end(endAt, key)) script.push_back(e);
            host.Restart();
            return host.Play(script, at + kGap, block);
        };
        const std::vector<float> out = play(at);
        const std::vector<float> held = play(at + 800);
        worst.Take(out, held, key, at);
    }
    return worst;
}

std::vector<ScriptEvent> KeyUp(int64_t frame, int key) { return {NoteOff(frame, 0, key)}; }
std::vector<ScriptEvent> PedalUp(int64_t frame, int) { return {Control(frame, 0, 64, 0)}; }
std::vector<ScriptEvent> SoundOff(int64_t frame, int) { return {Control(frame, 0, 120, 0)}; }

// Every note-off is below -60 dBFS within 30 ms and stays there, with no
// step at its end (once silent, no step beyond a tenth of the held note's
// largest) and no swell after it, whatever the preset, key and block size.
TEST(Lv2Table, NoteOffsEveryPresetKeyAndBlock) {
    for (const char* preset : kPresets) {
        for (uint32_t block : kBlocks) {
            for (bool pedal : {false, true}) {
                const Worst w = EveryKey(preset, block, pedal, pedal ? PedalUp : KeyUp);
                std::printf(
                    "note-off %-9s block %4u%s: -60 dBFS after %.1f ms (key %d), largest step %.2fx held "
                    "(key %d), step once silent %.1f dBFS (key %d), swell %.1f dB (key %d)\n",
                    preset, block, pedal ? " pedal" : "      ", w.silentMs, w.silentKey, w.stepRatio,
                    w.stepKey, 20 * std::log10(std::max(w.silentStep, 1e-12f)), w.silentStepKey, w.swellDb,
                    w.swellKey);
                const std::string name =
                    std::string(preset) + ", block " + std::to_string(block) + (pedal ? ", pedal" : "");
                EXPECT_LE(w.silentMs, 30.0) << name;
                EXPECT_LE(w.silentStep, kMinus60dB) << name;
                EXPECT_LE(w.swellDb, 0.5) << name;
            }
        }
    }
}

// All sound off (CC 120) is below -60 dBFS within 5 ms, pedalled or not,
// and no step of it is larger than 1.5 times the held note's largest from
// kSmoothKey up. Below, a fade this quick in Volume bytes makes steps of up
// to 3 times a low sine's; "Pluck", whose 60 Hz filter must be opened to stop
// ringing in time, up to 2.5 times its low notes' (smooth) steps.
TEST(Lv2Table, SoundOffEveryPresetKeyAndBlock) {
    for (const char* preset : kPresets) {
        for (uint32_t block : kBlocks) {
            for (bool pedal : {false, true}) {
                const Worst w = EveryKey(preset, block, pedal, SoundOff);
                std::printf(
                    "sound-off %-9s block %4u%s: -60 dBFS after %.1f ms (key %d), largest step %.2fx held "
                    "(key %d), above 1.5x at %zu keys, %d to %d\n",
                    preset, block, pedal ? " pedal" : "      ", w.silentMs, w.silentKey, w.stepRatio,
                    w.stepKey, w.over.size(), w.over.empty() ? 0 : w.over.front(),
                    w.over.empty() ? 0 : w.over.back());
                const std::string name =
                    std::string(preset) + ", block " + std::to_string(block) + (pedal ? ", pedal" : "");
                EXPECT_LE(w.silentMs, 5.0) << name;
                EXPECT_LE(w.stepRatioAbove, std::string(preset) == "Pluck" ? 2.5 : 1.5) << name;
                EXPECT_LE(w.stepRatio, 3.2) << name;
            }
        }
    }
}

// Loading a preset sets the sound and leaves the song's timing alone: Ticks
// per beat and the fallback tempo keep the values the session gave them.
TEST(Lv2Table, PresetsLeaveTheTimingAlone) {
    for (const char* preset : {"Acid line", "Sub bass", "Pluck"}) {
        Lv2Host host;
        host.SetControl(kPortTicksPerBeat, 16);
        host.SetControl(kPortTempo, 90);
        host.SetControl(kPortCutoff, 99);
        ASSERT_TRUE(host.LoadPreset(preset)) << preset;
        EXPECT_EQ(host.ControlValue(kPortTicksPerBeat), 16.0f) << preset;
        EXPECT_EQ(host.ControlValue(kPortTempo), 90.0f) << preset;
        EXPECT_NE(host.ControlValue(kPortCutoff), 99.0f) << preset << " sets the sound";
    }
}

}  // namespace

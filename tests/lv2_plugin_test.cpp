// The LV2 instrument in a host of our own (lilv): the same samples as the
// command's render, notes on their frames, the MIDI behaviours the docs
// promise, and hostile input.
#include <gtest/gtest.h>
#include <lv2/presets/presets.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "lv2_host.h"
#include "player_support.h"

namespace {

using lv2test::Control;
using lv2test::Lv2Host;
using lv2test::NoteOff;
using lv2test::NoteOn;
using lv2test::ScriptEvent;

constexpr int64_t kTick = 5292;   // 44100 Hz, 125 beats per minute, 4 ticks per beat
constexpr int64_t kTail = 441;    // the voice's 10 ms of silence through which the filter rings
constexpr int64_t kAttack = 529;  // a tenth of a tick
// A note-off fades a full-volume note over 12 ms to 2/128 of its level, where
// the voice's own 2 ms release takes over: silent 575 samples after the
// note-off, where a key pressed since attacks afresh. All sound off and a key
// struck again fade in 2.8 ms and end 136 samples after the event.
constexpr int64_t kFade = 529;
constexpr int64_t kNoteEnd = 575;
constexpr int64_t kQuietEnd = 136;
constexpr float kMinus60dB = 0.001f;
// MIDI keys of the note bytes C-3, E-3, G-4, A-4 (220 Hz) and A-5 (440 Hz, key 69):
// keys keep their pitch.
constexpr int kC3 = 36, kE3 = 40, kG4 = 55, kA4 = 57, kA5 = 69;

double Rms(const std::vector<float>& x, int64_t from, int64_t to) {
    double sum = 0;
    for (int64_t i = from; i < to; ++i) sum += double{x[i]} * x[i];
    return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

int64_t LastSound(const std::vector<float>& x) {
    for (auto i = static_cast<int64_t>(x.size()) - 1; i >= 0; --i)
        if (x[i] != 0.0f) return i;
    return -1;
}

// The last frame at which |x| exceeds level, -1 for none.
int64_t LastAbove(const std::vector<float>& x, float level) {
    for (auto i = static_cast<int64_t>(x.size()) - 1; i >= 0; --i)
        if (std::fabs(x[i]) > level) return i;
    return -1;
}

// Upward zero crossings per second over [from, to).
double Pitch(const std::vector<float>& x, int64_t from, int64_t to, double rate = 44100) {
    int crossings = 0;
    for (int64_t i = from + 1; i < to; ++i)
        if (x[i - 1] < 0 && x[i] >= 0) ++crossings;
    return crossings * rate / static_cast<double>(to - from);
}

// Brightness: the first difference's RMS over the signal's.
double Brightness(const std::vector<float>& x, int64_t from, int64_t to) {
    double d = 0, s = 0;
    for (int64_t i = from + 1; i < to; ++i) {
        d += (double{x[i]} - x[i - 1]) * (double{x[i]} - x[i - 1]);
        s += double{x[i]} * x[i];
    }
    return std::sqrt(d / s);
}

TEST(Lv2Bundle, ExposesItsPortsAndPresets) {
    Lv2Host host;
    const LilvPlugin* plugin = host.Plugin();
    EXPECT_EQ(lilv_plugin_get_num_ports(plugin), static_cast<uint32_t>(kPortCount));
    LilvWorld* world = host.World();
    LilvNode* instrument = lilv_new_uri(world, LV2_CORE__InstrumentPlugin);
    LilvNode* rdfType = lilv_new_uri(world, "http://www.w3.org/1999/02/22-rdf-syntax-ns#type");
    LilvNodes* types = lilv_plugin_get_value(plugin, rdfType);
    EXPECT_TRUE(lilv_nodes_contains(types, instrument));
    lilv_nodes_free(types);

    LilvNode* preset = lilv_new_uri(world, LV2_PRESETS__Preset);
    LilvNodes* presets = lilv_plugin_get_related(plugin, preset);
    EXPECT_EQ(lilv_nodes_size(presets), 3u);
    lilv_nodes_free(presets);
    lilv_node_free(preset);
    lilv_node_free(rdfType);
    lilv_node_free(instrument);

    // Defaults are the machine's initial values.
    struct Expected {
        uint32_t port;
        const char* symbol;
        float lowest, highest, initial;
    };
    const Expected ports[] = {
        {kPortCutoff, "cutoff", 0, 128, 128},
        {kPortResonance, "resonance", 0, 128, 0},
        {kPortEnvmod, "envmod", 0, 128, 0},
        {kPortDecay, "decay", 0, 128, 64},
        {kPortWaveform, "waveform", 0, 4, 1},
        {kPortMaxResonance, "max_resonance", 0, 1000, 960},
        {kPortSineKliks, "sine_kliks", 0, 1, 0},
        {kPortTicksPerBeat, "ticks_per_beat", 1, 256, 4},
        {kPortTempo, "tempo", 1, 1000, 125},
        {kPortLevel, "level", -60, 12, 0},
        {kPortCutoffInUse, "cutoff_in_use", 0, 128, 0},
        {kPortWaveformInUse, "waveform_in_use", 0, 4, 0},
    };
    std::vector<float> lowest(kPortCount), highest(kPortCount), initial(kPortCount);
    lilv_plugin_get_port_ranges_float(plugin, lowest.data(), highest.data(), initial.data());
    for (const Expected& e : ports) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, e.port);
        EXPECT_STREQ(lilv_node_as_string(lilv_port_get_symbol(plugin, port)), e.symbol);
        EXPECT_EQ(lowest[e.port], e.lowest) << e.symbol;
        EXPECT_EQ(highest[e.port], e.highest) << e.symbol;
        EXPECT_EQ(initial[e.port], e.initial) << e.symbol;
    }
    LilvScalePoints* points =
        lilv_port_get_scale_points(plugin, lilv_plugin_get_port_by_index(plugin, kPortWaveform));
    EXPECT_EQ(lilv_scale_points_size(points), 5u);
    lilv_scale_points_free(points);
}

TEST(Lv2Bundle, SampleRatesFrom8000To192000) {
    for (double rate : {8000.0, 22050.0, 48000.0, 96000.0, 192000.0}) {
        Lv2Host host(rate);
        ASSERT_NE(host.Instance(), nullptr) << rate;
        const std::vector<float> out = host.Play({NoteOn(0, 0, kA4)}, static_cast<int64_t>(rate / 4));
        EXPECT_GT(Rms(out, 0, static_cast<int64_t>(out.size())), 0.01) << rate;
    }
    for (double rate : {7999.0, 192001.0, 0.0}) {
        Lv2Host host(rate);
        EXPECT_EQ(host.Instance(), nullptr) << rate;
    }
}

// The correspondence: every MIDI event falls on a tick. A note-on is a note
// row of the channel's Envmod and Decay, its velocity as Volume, Note lenght
// FF; a key let go and another pressed at the same frame (notes that run
// into each other) is the new note's row joining the old; CC 74 and 71 are
// Cutoff and Resonance bytes on their row; the control ports are the first
// row's Cutoff, Resonance, Envmod, Decay and Waveform. The song's last
// note-offs end both notes; there live play and the pattern part: the
// pattern's row of Note lenght 01 (after the envelope has come to rest) ends
// the note a tick later, live play ends it a release tick later.
constexpr const char* kPattern = R"(sample-rate 44100
tempo 125
ticks-per-beat 4
tracks 2
"Max Resonance" 960
"Sine Kliks" 0
block-size 256
pattern p
# Cu Re En De Wa Not Vo Nl Sn  | Cu Re En De Wa Not Vo Nl Sn
  30 40 50 20 01 C-3 80 FF ... | 30 40 50 20 01 ... .. .. ...
  .. .. .. .. .. ... .. .. ... | .. .. 50 20 .. G-4 80 FF ...
  .. .. .. .. .. ... .. .. ... | .. 66 .. .. .. ... .. .. ...
  .. .. .. .. .. ... .. .. ... | .. .. .. .. .. ... .. .. ...
  .. .. 50 20 .. E-3 65 FF ... | .. .. .. .. .. ... .. .. ...
  61 .. .. .. .. ... .. .. ... | .. .. .. .. .. ... .. .. ...
  .. .. .. .. .. ... .. .. ... | .. .. .. .. .. ... .. .. ...
  .. .. 00 .. .. E-3 65 01 ... | .. .. 00 .. .. G-4 80 01 ...
order p
)";

std::vector<ScriptEvent> PatternAsMidi() {
    return {NoteOn(0, 0, kC3, 127),     NoteOn(1 * kTick, 1, kG4, 127), Control(2 * kTick, 1, 71, 101),
            NoteOff(4 * kTick, 0, kC3), NoteOn(4 * kTick, 0, kE3, 100), Control(5 * kTick, 0, 74, 96),
            NoteOff(7 * kTick, 1, kG4), NoteOff(7 * kTick, 0, kE3)};
}

void SetPatternControls(Lv2Host& host) {
    host.SetControl(kPortCutoff, 0x30);
    host.SetControl(kPortResonance, 0x40);
    host.SetControl(kPortEnvmod, 0x50);
    host.SetControl(kPortDecay, 0x20);
    host.SetControl(kPortWaveform, 1);
}

TEST(Lv2Render, SameSamplesAsTheCommandForTheEquivalentMidi) {
    ScratchDirectory dir;
    const auto pattern = dir.Path() / "pattern.txt";
    const auto wav = dir.Path() / "render.wav";
    std::ofstream(pattern) << kPattern;
    const std::string command = std::string(OCTOBASS_CLI_PATH) + " render " + pattern.string() + " -o " +
                                wav.string() + " --format float --tail 0.5 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const AudioReadBack render = ReadAudio(wav);
    ASSERT_EQ(render.info.frames, 8 * kTick + 22050);

    const int64_t songEnd = 8 * kTick;
    // The last note-offs, at 7 ticks: up to them the samples agree.
    const int64_t agreeUntil = 7 * kTick;
    // Blocks cut as the player cuts them: 256 samples, restarting at every
    // tick. The machine's rounding depends a little on where its Render calls
    // are cut (it zeroes filter states below 1e-24 at the end of each), so
    // only the same cuts promise the same bits.
    {
        Lv2Host host;
        SetPatternControls(host);
        const std::vector<float> out = host.Play(PatternAsMidi(), render.info.frames, [&](int64_t start) {
            return static_cast<uint32_t>(start < songEnd ? std::min<int64_t>(256, kTick - start % kTick)
                                                         : 256);
        });
        ASSERT_EQ(out.size(), render.samples.size());
        int64_t differences = 0, first = -1;
        for (int64_t i = 0; i < agreeUntil; ++i) {
            if (out[i] != render.samples[i]) {
                if (first < 0) first = i;
                ++differences;
            }
        }
        EXPECT_EQ(differences, 0) << "first at sample " << first;
        EXPECT_GT(Rms(out, 0, songEnd), 0.01);
        // Then they part: live play fades out within 13 ms of the note-offs,
        // the rendered notes sound to the next tick.
        const int64_t liveEnd = 7 * kTick + 1323;  // 30 ms
        EXPECT_LT(LastAbove(out, kMinus60dB), liveEnd);
        EXPECT_GT(Rms(render.samples, liveEnd, liveEnd + 1000), 0.1);
    }
    // Other cuts (one sample, sizes that change) differ only in rounding, far below -100 dB.
    const std::vector<std::function<uint32_t(int64_t)>> otherCuts = {
        [](int64_t) { return 1u; },
        [](int64_t start) { return static_cast<uint32_t>(1 + start * 37 % 700); },
    };
    for (size_t c = 0; c < otherCuts.size(); ++c) {
        Lv2Host host;
        SetPatternControls(host);
        const std::vector<float> out = host.Play(PatternAsMidi(), render.info.frames, otherCuts[c]);
        ASSERT_EQ(out.size(), render.samples.size());
        float largest = 0;
        for (int64_t i = 0; i < agreeUntil; ++i)
            largest = std::max(largest, std::fabs(out[i] - render.samples[i]));
        EXPECT_LT(largest, 1e-5f) << "cuts " << c;
    }
}

TEST(Lv2Render, NoteStartsOnItsFrameNotAtTheBlockStart) {
    constexpr uint32_t kBlock = 64;
    constexpr int64_t kFrame = 10 * kBlock + 17;
    Lv2Host reference;
    const std::vector<float> early = reference.Play({NoteOn(0, 0, kA4)}, kTick, kBlock);
    Lv2Host host;
    const std::vector<float> late = host.Play({NoteOn(kFrame, 0, kA4)}, kFrame + kTick, kBlock);
    for (int64_t i = 0; i < kFrame; ++i) ASSERT_EQ(late[i], 0.0f) << i;
    for (int64_t i = 0; i < kTick; ++i) ASSERT_EQ(late[kFrame + i], early[i]) << i;
    EXPECT_GT(Rms(late, kFrame, kFrame + kTick), 0.01);
}

TEST(Lv2Render, ChannelsOneToEightAreTracksOneToEight) {
    auto play = [](const std::vector<ScriptEvent>& script) {
        Lv2Host host;
        return host.Play(script, 2 * kTick);
    };
    const std::vector<float> first = play({NoteOn(0, 0, kA4)});
    const std::vector<float> eighth = play({NoteOn(0, 7, kE3)});
    const std::vector<float> both = play({NoteOn(0, 0, kA4), NoteOn(0, 7, kE3)});
    const std::vector<float> ninth = play({NoteOn(0, 8, kA4), NoteOn(0, 15, kA4)});
    ASSERT_GT(Rms(eighth, 0, 2 * kTick), 0.01);
    for (int64_t i = 0; i < 2 * kTick; ++i) ASSERT_EQ(both[i], first[i] + eighth[i]) << i;
    EXPECT_EQ(LastSound(ninth), -1) << "channels 9 to 16 play nothing";
}

// What note-off, legato, the controllers and the channel modes do, as
// docs/lv2.md states it: tables of scripts and what their output shows.

float Peak(const std::vector<float>& x, int64_t from, int64_t to) {
    float peak = 0;
    for (int64_t i = from; i < to; ++i) peak = std::max(peak, std::fabs(x[i]));
    return peak;
}

// The largest sample-to-sample step over [from, to).
float LargestStep(const std::vector<float>& x, int64_t from, int64_t to) {
    float step = 0;
    for (int64_t i = std::max<int64_t>(from, 1); i < to; ++i)
        step = std::max(step, std::fabs(x[i] - x[i - 1]));
    return step;
}

int64_t TickAt(double tempo, int ticksPerBeat) {
    return static_cast<int64_t>(std::floor(44100 * 60 / (tempo * ticksPerBeat) + 0.5));
}

// At every tempo and tick a note-off brings the note below -60 dBFS within
// 30 ms (the figures docs/lv2.md quotes, printed here), without a step larger
// than the held note's. The resonant filter of "Acid line" rings the
// longest; a sine through the open filter at 0 dB shows a click the most.
TEST(Lv2NoteOff, SilentWithin30msAtEveryTempoAndTick) {
    for (double tempo : {30.0, 60.0, 125.0, 300.0}) {
        for (int ticksPerBeat : {1, 4, 16}) {
            const int64_t tick = TickAt(tempo, ticksPerBeat);
            // Well into the sustain, past the attack's tenth of a tick.
            const int64_t off = tick / 10 + 4410;
            const std::vector<ScriptEvent> script = {lv2test::Tempo(0, static_cast<float>(tempo)),
                                                     NoteOn(0, 0, kA4, 127), NoteOff(off, 0, kA4)};
            const std::string name = std::to_string(static_cast<int>(tempo)) + " bpm, " +
                                     std::to_string(ticksPerBeat) + " ticks per beat";
            Lv2Host resonant;
            ASSERT_TRUE(resonant.LoadPreset("Acid line"));
            resonant.SetControl(kPortTicksPerBeat, static_cast<float>(ticksPerBeat));
            const std::vector<float> ringing = resonant.Play(script, off + 8820);
            ASSERT_GT(Peak(ringing, off - 2000, off), 0.1f) << name;
            const double ms = static_cast<double>(LastAbove(ringing, kMinus60dB) + 1 - off) / 44.1;
            EXPECT_LE(ms, 30.0) << name;
            std::printf("note-off to -60 dBFS at %s: %.1f ms\n", name.c_str(), ms);

            Lv2Host sine;
            sine.SetControl(kPortWaveform, 0);
            sine.SetControl(kPortTicksPerBeat, static_cast<float>(ticksPerBeat));
            const std::vector<float> out = sine.Play(script, off + 8820);
            EXPECT_LE(LargestStep(out, off, off + 8820), 1.05f * LargestStep(out, off - 2000, off)) << name;
            EXPECT_LE(LastAbove(out, kMinus60dB) + 1 - off, kNoteEnd) << name;
        }
    }
}

// What ends a note, and when: every way a note ends fades it from the
// event's frame, below -60 dBFS within kNoteEnd (a note-off) or 5 ms (all
// sound off); its last sample is at most the voice's 10 ms tail later.
TEST(Lv2NoteOff, EveryWayANoteEnds) {
    struct Case {
        const char* name;
        std::vector<ScriptEvent> script;
        int64_t end;   // the frame of the event that ends the note
        int64_t fade;  // from there to below -60 dBFS
    };
    const int64_t off = 3 * kTick + 100;
    const Case cases[] = {
        {"note-off", {NoteOn(0, 0, kA4), NoteOff(off, 0, kA4)}, off, kNoteEnd},
        {"velocity 0", {NoteOn(0, 0, kA4), NoteOn(off, 0, kA4, 0)}, off, kNoteEnd},
        {"during the attack: at once", {NoteOn(0, 0, kA4), NoteOff(300, 0, kA4)}, 300, kNoteEnd},
        {"all notes off",
         {NoteOn(0, 0, kC3), NoteOn(10, 0, kE3), NoteOn(2000, 0, kA4), Control(off, 0, 123, 0)},
         off,
         kNoteEnd},
        {"a key still held keeps sounding until it too is let go",
         {NoteOn(0, 0, kC3), NoteOn(kTick, 0, kA4), NoteOff(2 * kTick, 0, kA4), NoteOff(off, 0, kC3)},
         off,
         kNoteEnd},
        {"keys let go under the sustain pedal sound until it goes up",
         {Control(0, 0, 64, 127), NoteOn(0, 0, kC3), NoteOff(kTick, 0, kC3), NoteOn(kTick + 10, 0, kA4),
          NoteOff(2 * kTick, 0, kA4), Control(off, 0, 64, 0)},
         off,
         kNoteEnd},
        {"the pedal going up leaves held keys sounding",
         {Control(0, 0, 64, 127), NoteOn(0, 0, kA4), Control(kTick, 0, 64, 0), NoteOff(off, 0, kA4)},
         off,
         kNoteEnd},
        {"CC 121 lets the pedal up",
         {Control(0, 0, 64, 100), NoteOn(0, 0, kA4), NoteOff(kTick, 0, kA4), Control(off, 0, 121, 0)},
         off,
         kNoteEnd},
        {"all sound off", {NoteOn(0, 0, kA4), Control(off, 0, 120, 0)}, off, 220},
        {"all sound off ends the pedal's notes too",
         {Control(0, 0, 64, 127), NoteOn(0, 0, kA4), NoteOff(kTick, 0, kA4), Control(off, 0, 120, 0)},
         off,
         220},
        {"all sound off during a note-off's fade",
         {NoteOn(0, 0, kA4), NoteOff(off - 100, 0, kA4), Control(off, 0, 120, 0)},
         off,
         220},
        {"all sound off during the attack", {NoteOn(0, 0, kA4), Control(300, 0, 120, 0)}, 300, 220},
    };
    for (const Case& c : cases) {
        Lv2Host host;
        const std::vector<float> out = host.Play(c.script, off + 3 * kTick);
        const int64_t silent = LastAbove(out, kMinus60dB) + 1;
        EXPECT_GT(silent, c.end + c.fade / 4) << c.name;
        EXPECT_LE(silent, c.end + c.fade) << c.name;
        EXPECT_LT(LastSound(out), c.end + c.fade + kTail + 200) << c.name;
        // Still sounding right before the end, past the attack.
        if (c.end > kAttack) {
            EXPECT_GT(Peak(out, c.end - 500, c.end), 0.1f) << c.name;
        }
    }

    // Up to its note-off the note sounds as the held one does; then it
    // fades with its cutoff envelope carried on, not started again: the
    // deep, slow envelope here is still falling at the note-off.
    Lv2Host held, released;
    for (Lv2Host* host : {&held, &released}) {
        host->SetControl(kPortCutoff, 10);
        host->SetControl(kPortEnvmod, 128);
        host->SetControl(kPortDecay, 128);
    }
    const int64_t mid = kTick + 700;
    const std::vector<float> loud = held.Play({NoteOn(0, 0, kA4)}, mid + kTick);
    const std::vector<float> fading = released.Play({NoteOn(0, 0, kA4), NoteOff(mid, 0, kA4)}, mid + kTick);
    for (int64_t i = 0; i < mid; ++i) ASSERT_EQ(fading[i], loud[i]) << i;
    const double brightness = Brightness(loud, mid, mid + kFade * 3 / 4);
    EXPECT_NEAR(Brightness(fading, mid, mid + kFade * 3 / 4), brightness, 0.03 * brightness);
    for (int64_t from = mid; from < mid + kFade; from += 100)
        EXPECT_LE(Rms(fading, from, from + 100), 1.01 * Rms(loud, from, from + 100))
            << "no swell at " << from;

    // All sound off fades without a click: no step beyond 1.5 times the held
    // sine's largest, below -60 dBFS within 5 ms.
    Lv2Host sine;
    sine.SetControl(kPortWaveform, 0);
    const std::vector<float> hushed = sine.Play({NoteOn(0, 0, kA4), Control(off, 0, 120, 0)}, off + kTick);
    EXPECT_LE(LargestStep(hushed, off, off + kTick), 1.5f * LargestStep(hushed, off - 2000, off));
    EXPECT_LE(LastAbove(hushed, kMinus60dB) - off, 220) << "under 5 ms";
}

// The level of a sine at A-5, velocity 127, once its attack is over.
double SineLevel() {
    Lv2Host plain;
    plain.SetControl(kPortWaveform, 0);
    const std::vector<float> alone = plain.Play({NoteOn(0, 0, kA5)}, 2 * kTick);
    return Rms(alone, kAttack + 200, kAttack + 1200);
}

// A key struck again, without a note-off or while the pedal holds it,
// attacks afresh: a 2.8 ms fade, then an attack from silence. Only its last
// note-off ends it.
TEST(Lv2NoteOff, AKeyStruckAgainAttacksAfresh) {
    const double level = SineLevel();
    const int64_t again = 2 * kTick;
    const int64_t firstOff = 4 * kTick;
    const int64_t lastOff = 6 * kTick;
    struct Case {
        const char* name;
        std::vector<ScriptEvent> script;
    };
    const Case cases[] = {
        {"overlapping notes of one key",
         {NoteOn(0, 0, kA5), NoteOn(again, 0, kA5), NoteOff(firstOff, 0, kA5), NoteOff(lastOff, 0, kA5)}},
        {"under the pedal",
         {Control(0, 0, 64, 127), NoteOn(0, 0, kA5), NoteOff(100, 0, kA5), NoteOn(again, 0, kA5),
          Control(firstOff, 0, 64, 0), NoteOff(lastOff, 0, kA5)}},
        {"held under the pedal",
         {Control(0, 0, 64, 127), NoteOn(0, 0, kA5), NoteOn(again, 0, kA5), NoteOff(again + 100, 0, kA5),
          NoteOff(firstOff, 0, kA5), Control(lastOff, 0, 64, 0)}},
    };
    for (const Case& c : cases) {
        Lv2Host host;
        host.SetControl(kPortWaveform, 0);
        const std::vector<float> out = host.Play(c.script, lastOff + kTick);
        // Silent where the new attack starts, then back to the note's level.
        EXPECT_LT(Rms(out, again + kQuietEnd + 30, again + kQuietEnd + 60), level / 100) << c.name;
        EXPECT_NEAR(Rms(out, again + kQuietEnd + kAttack + 300, again + kQuietEnd + kAttack + 1300), level,
                    level * 0.02)
            << c.name;
        EXPECT_LE(LargestStep(out, again, again + kTick), 1.05f * LargestStep(out, again - 2000, again))
            << c.name;
        // Sounding on after the first release, ended by the last.
        EXPECT_NEAR(Rms(out, firstOff + 1000, lastOff), level, level * 0.02) << c.name;
        EXPECT_LE(LastAbove(out, kMinus60dB) + 1, lastOff + kNoteEnd) << c.name;
    }
}

// Pitch bend, channel pressure and polyphonic aftertouch change nothing.
TEST(Lv2Behaviour, BendAndPressureAreIgnored) {
    const std::vector<ScriptEvent> notes = {NoteOn(0, 0, kA4), NoteOff(2 * kTick, 0, kA4)};
    std::vector<ScriptEvent> touched = notes;
    touched.insert(touched.begin() + 1, {{1000, {0xE0, 0x00, 0x7F}},
                                         {1100, {0xD0, 0x40}},
                                         {1200, {0xA0, static_cast<uint8_t>(kA4), 0x60}},
                                         {1300, {0xE0, 0x7F, 0x00}}});
    Lv2Host plain, bent;
    EXPECT_EQ(plain.Play(notes, 3 * kTick), bent.Play(touched, 3 * kTick));
}

// A key pressed after a note-off, whatever the gap, starts with an attack of
// its own: from silence, once the released note has ended.
TEST(Lv2NoteOff, ANoteAfterAnyGapAttacksAfresh) {
    const double level = SineLevel();
    const int64_t off = 2 * kTick;
    struct Case {
        std::vector<ScriptEvent> script;
        int64_t start;  // where the new note's attack begins
    };
    std::vector<Case> cases;
    for (int64_t gap : {int64_t{1}, int64_t{200}, kFade, kNoteEnd, int64_t{3000}, kTick + 100}) {
        cases.push_back({{NoteOn(0, 0, kA4), NoteOff(off, 0, kA4), NoteOn(off + gap, 0, kA5)},
                         off + std::max(gap, kNoteEnd)});
    }
    // Let go in its attack, the note fades at once, but its end row, which
    // would start a new attack there, waits for the attack's end (the end
    // row's tick is 440 samples); the next note after that.
    cases.push_back({{NoteOn(0, 0, kA4), NoteOff(100, 0, kA4), NoteOn(300, 0, kA5)}, kAttack + 440});
    for (const Case& c : cases) {
        const int64_t gap = c.script[2].frame - c.script[1].frame;
        Lv2Host host;
        host.SetControl(kPortWaveform, 0);
        const std::vector<float> out = host.Play(c.script, c.start + 2 * kTick);
        const int64_t start = c.start;
        EXPECT_LT(Rms(out, start, start + 40), level / 100) << gap;
        EXPECT_NEAR(Rms(out, start + kAttack + 200, start + kAttack + 1200), level, level * 0.02) << gap;
        EXPECT_NEAR(Pitch(out, start + kAttack, start + kTick), 440, 5) << gap;
    }
}

TEST(Lv2Behaviour, LegatoGlidesWithoutANewAttack) {
    Lv2Host sine;
    sine.SetControl(kPortWaveform, 0);
    const int64_t second = 2 * kTick;
    // A-4 (220 Hz) held, A-5 (440 Hz) pressed over it.
    const std::vector<float> out = sine.Play({NoteOn(0, 0, kA4), NoteOn(second, 0, kA5)}, 6 * kTick);
    EXPECT_NEAR(Pitch(out, kTick, second), 220, 5);
    EXPECT_NEAR(Pitch(out, second + kTick, 6 * kTick), 440, 5);
    const double middle = Pitch(out, second + kAttack + 1500, second + kAttack + 2500);
    EXPECT_GT(middle, 250);
    EXPECT_LT(middle, 420);
    // No new attack: the level never dips where the notes meet, nor at the glide's end.
    const double level = Rms(out, kTick, second);
    for (int64_t from = second - 1000; from < second + 2 * kTick; from += 250) {
        EXPECT_GT(Rms(out, from, from + 250), level * 0.8) << from;
    }
    // Held for long past its glide, the new note sounds on at 440 Hz.
    EXPECT_GT(Rms(out, 5 * kTick, 6 * kTick), level * 0.8);

    // Letting the upper key go glides back to the one still held.
    Lv2Host back;
    back.SetControl(kPortWaveform, 0);
    const std::vector<float> returned =
        back.Play({NoteOn(0, 0, kA4), NoteOn(second, 0, kA5), NoteOff(4 * kTick, 0, kA5)}, 7 * kTick);
    EXPECT_NEAR(Pitch(returned, 5 * kTick + 500, 7 * kTick), 220, 5);

    // A note after a note-off, within the note's last tick, joins it: no
    // attack either, but no glide: the pitch changes at once.
    Lv2Host staccato;
    staccato.SetControl(kPortWaveform, 0);
    const std::vector<float> jumped =
        staccato.Play({NoteOn(0, 0, kA4), NoteOff(second, 0, kA4), NoteOn(second, 0, kA5)}, 4 * kTick);
    EXPECT_NEAR(Pitch(jumped, second + 200, second + 2200), 440, 10);
    EXPECT_GT(Rms(jumped, second, second + 250), level * 0.8);
}

TEST(Lv2Behaviour, ControllersMoveCutoffAndResonanceOfTheirChannel) {
    const int64_t at = 2 * kTick + 33;
    struct Case {
        const char* name;
        std::vector<ScriptEvent> script;
        bool darker;  // else: only different
    };
    const Case cases[] = {
        {"CC 74 0 closes the filter", {NoteOn(0, 0, kA4), Control(at, 0, 74, 0)}, true},
        {"CC 71 raises the resonance", {NoteOn(0, 0, kA4), Control(at, 0, 71, 127)}, false},
        {"CC 1 deepens the cutoff envelope",
         {NoteOn(0, 0, kA4), Control(at, 0, 1, 127), NoteOn(at, 0, kC3)},
         false},
        {"CC 75 lengthens its decay", {NoteOn(0, 0, kA4), Control(at, 0, 75, 127)}, false},
        {"program 0 is the sine", {NoteOn(0, 0, kA4), {at, {0xC0, 0}}}, true},
    };
    Lv2Host plain;
    plain.SetControl(kPortCutoff, 100);
    plain.SetControl(kPortEnvmod, 20);
    const std::vector<float> reference = plain.Play({NoteOn(0, 0, kA4)}, 4 * kTick);
    for (const Case& c : cases) {
        Lv2Host host;
        host.SetControl(kPortCutoff, 100);
        host.SetControl(kPortEnvmod, 20);
        const std::vector<float> out = host.Play(c.script, 4 * kTick);
        for (int64_t i = 0; i < at; ++i) ASSERT_EQ(out[i], reference[i]) << c.name << " at " << i;
        int64_t changed = 0;
        for (int64_t i = at; i < 4 * kTick; ++i) changed += out[i] != reference[i];
        EXPECT_GT(changed, kTick) << c.name;
        if (c.darker) {
            EXPECT_LT(Brightness(out, at + 500, at + kTick), Brightness(reference, at + 500, at + kTick) / 2)
                << c.name;
        }
    }
    // A controller on another channel, or a program past the waveforms,
    // leaves this one as it was.
    for (const ScriptEvent& e :
         {Control(at, 1, 74, 0), ScriptEvent{at, {0xC0, 5}}, ScriptEvent{at, {0xC1, 0}}}) {
        Lv2Host other;
        other.SetControl(kPortCutoff, 100);
        other.SetControl(kPortEnvmod, 20);
        EXPECT_EQ(other.Play({NoteOn(0, 0, kA4), e}, 4 * kTick), reference);
    }
}

// A controller and the control port of its parameter: the last change wins,
// the port's value is where CC 121 returns, and the in-use output port shows
// what a controller did.
TEST(Lv2Behaviour, ControllersAndPortsLastChangeWins) {
    constexpr int64_t kBlock = 256;
    const int64_t cc = 8 * kBlock + 10;
    const int64_t later = 16 * kBlock;  // a block start
    const int64_t total = 40 * kBlock;
    // Plays script, with the Cutoff port set to cutoffLater from `later` on.
    auto play = [&](const std::vector<ScriptEvent>& script, float cutoffLater, float* inUse = nullptr) {
        Lv2Host host;
        host.SetControl(kPortCutoff, 100);
        std::vector<float> out = host.Play(script, later, kBlock);
        host.SetControl(kPortCutoff, cutoffLater);
        const std::vector<float> rest = host.Play({}, total - later, kBlock);
        out.insert(out.end(), rest.begin(), rest.end());
        if (inUse != nullptr) *inUse = host.ControlValue(kPortCutoffInUse);
        return out;
    };
    struct Case {
        const char* name;
        std::vector<ScriptEvent> script;
        float cutoffLater;
        const char* sameAs;  // the case whose sound this one's must have after `later`
        float inUse;         // what the Cutoff in use port shows at the end
    };
    const Case cases[] = {
        {"port alone at 100", {NoteOn(0, 0, kA4)}, 100, nullptr, 100},
        {"port alone at 40", {NoteOn(0, 0, kA4)}, 40, nullptr, 40},
        {"CC 74 then the port: the port wins",
         {NoteOn(0, 0, kA4), Control(cc, 0, 74, 0)},
         40,
         "port alone at 40",
         40},
        {"the port set to its own value is no change: the CC stays",
         {NoteOn(0, 0, kA4), Control(cc, 0, 74, 0)},
         100,
         "CC 74 alone",
         0},
        {"CC 74 alone", {NoteOn(0, 0, kA4), Control(cc, 0, 74, 0)}, 100, nullptr, 0},
        {"CC 121 returns to the port's value",
         {NoteOn(0, 0, kA4), Control(cc, 0, 74, 0), Control(later - 1, 0, 121, 0)},
         100,
         "port alone at 100",
         100},
    };
    std::map<std::string, std::vector<float>> sounds;
    for (const Case& c : cases) {
        float inUse = -1;
        sounds[c.name] = play(c.script, c.cutoffLater, &inUse);
        EXPECT_EQ(inUse, c.inUse) << c.name;
    }
    for (const Case& c : cases) {
        if (c.sameAs == nullptr) continue;
        const std::vector<float>& out = sounds[c.name];
        const std::vector<float>& expected = sounds[c.sameAs];
        // The filter's state remembers the past for a while; its tone does not.
        EXPECT_NEAR(Brightness(out, later + 2000, total), Brightness(expected, later + 2000, total),
                    0.01 * Brightness(expected, later + 2000, total))
            << c.name;
    }
    EXPECT_LT(Brightness(sounds["CC 74 alone"], later + 2000, total),
              Brightness(sounds["port alone at 100"], later + 2000, total) / 2);
}

// A controller or program change before a note is the port of its parameter set to the same value.
TEST(Lv2Behaviour, ControllersMatchTheirPorts) {
    struct Case {
        const char* name;
        ScriptEvent event;
        uint32_t port;
        float value;
    };
    const Case cases[] = {
        {"CC 74", Control(0, 0, 74, 40), kPortCutoff, 40},
        {"CC 71", Control(0, 0, 71, 127), kPortResonance, 128},
        {"CC 1", Control(0, 0, 1, 127), kPortEnvmod, 128},
        {"CC 75", Control(0, 0, 75, 64), kPortDecay, 65},
        {"program 3", {0, {0xC0, 3}}, kPortWaveform, 3},
    };
    for (const Case& c : cases) {
        Lv2Host byController, byPort;
        byPort.SetControl(c.port, c.value);
        const std::vector<float> expected = byPort.Play({NoteOn(0, 0, kA4)}, 2 * kTick);
        EXPECT_EQ(byController.Play({c.event, NoteOn(0, 0, kA4)}, 2 * kTick), expected) << c.name;
    }
}

TEST(Lv2Behaviour, KeysAboveTheMachineFoldDownAnOctave) {
    for (int key = 120; key < 128; ++key) {
        Lv2Host high, folded;
        const std::vector<float> out = high.Play({NoteOn(0, 0, key)}, kTick);
        EXPECT_GT(Rms(out, 0, kTick), 0.01) << key;
        EXPECT_EQ(out, folded.Play({NoteOn(0, 0, key - 12)}, kTick)) << key;
    }
}

TEST(Lv2Behaviour, HostTempoOverridesTheFallbackTempo) {
    // The tick sets the attack (a tenth of it): each pair sounds alike.
    auto play = [](float portTempo, float hostTempo) {
        Lv2Host host;
        host.SetControl(kPortTempo, portTempo);
        std::vector<ScriptEvent> script = {NoteOn(0, 0, kA4)};
        if (hostTempo > 0) script.insert(script.begin(), lv2test::Tempo(0, hostTempo));
        return host.Play(script, kTick);
    };
    EXPECT_EQ(play(60, 250), play(250, 0));
    EXPECT_EQ(play(125, 250), play(250, 0));
    EXPECT_NE(play(125, 0), play(250, 0));
}

// The Level port scales the output in dB; 0 dB is the machine's own level.
// The factory presets leave headroom: one voice at velocity 127 peaks at or
// below -1 dBFS at every octave.
TEST(Lv2Levels, LevelPortAndPresetPeaks) {
    Lv2Host unity;
    const std::vector<float> full = unity.Play({NoteOn(0, 0, kA4)}, kTick);
    for (float db : {-6.0f, -6.5f, 3.0f, -60.0f}) {
        Lv2Host scaled;
        scaled.SetControl(kPortLevel, db);
        const std::vector<float> out = scaled.Play({NoteOn(0, 0, kA4)}, kTick);
        const auto factor = static_cast<float>(std::pow(10.0, db / 20));
        for (int64_t i = 0; i < kTick; ++i)
            ASSERT_NEAR(out[i], full[i] * factor, 2e-6f) << db << " dB at " << i;
    }

    // A level change while a note sounds ramps, without a step.
    Lv2Host sine;
    sine.SetControl(kPortWaveform, 0);
    std::vector<float> out = sine.Play({NoteOn(0, 0, kA4)}, kTick);
    sine.SetControl(kPortLevel, -40);
    const std::vector<float> after = sine.Play({}, 2048);
    out.insert(out.end(), after.begin(), after.end());
    EXPECT_LE(LargestStep(out, kTick - 1, kTick + 2048), 1.05f * LargestStep(out, kTick - 2000, kTick));
    EXPECT_LT(Peak(out, kTick + 1024, kTick + 2048), 0.02f * Peak(out, kTick - 2000, kTick));

    for (const char* preset : {"Acid line", "Sub bass", "Pluck"}) {
        float loudest = 0;
        for (int key : {24, 33, 36, 45, 48, 57, 69, 81, 93}) {
            Lv2Host host;
            ASSERT_TRUE(host.LoadPreset(preset)) << preset;
            const std::vector<float> note = host.Play({NoteOn(0, 0, key, 127)}, 2 * kTick);
            loudest = std::max(loudest, Peak(note, 0, 2 * kTick));
        }
        std::printf("%s: one voice at velocity 127 peaks at %.1f dBFS\n", preset, 20 * std::log10(loudest));
        EXPECT_LE(loudest, 0.8913f) << preset;
        EXPECT_GE(loudest, 0.25f) << preset << " keeps a usable level";
    }
}

TEST(Lv2Hostile, NoCrashNoNaN) {
    Lv2Host host;
    const uint32_t midi = host.Map(LV2_MIDI__MidiEvent);
    std::vector<float> all;
    auto run = [&](uint32_t frames) {
        const float* out = host.Run(frames);
        all.insert(all.end(), out, out + frames);
    };
    // Every channel, notes and controllers, the last frame of the block.
    for (int channel = 0; channel < 16; ++channel) {
        host.AddMidi(channel, {static_cast<uint8_t>(0x90 | channel), 60, 100});
        host.AddMidi(255, {static_cast<uint8_t>(0xB0 | channel), 74, 127});
        host.AddMidi(255, {static_cast<uint8_t>(0x90 | channel), 127, 127});
    }
    run(256);
    // Out of order, past the block, running-status fragments, bad data bytes.
    host.AddMidi(200, {0x90, 40, 90});
    host.AddMidi(10, {0x80, 40, 0});
    host.AddMidi(100000, {0x91, 50, 90});
    host.AddMidi(-5, {0x92, 51, 90});
    host.AddMidi(20, {40, 90});
    host.AddMidi(21, {0x90});
    host.AddMidi(22, {0x90, 45});
    host.AddMidi(23, {0x90, 0xC5, 0x90});
    host.AddMidi(24, {0xF8});
    host.AddMidi(24, {0xC0});
    host.AddMidi(24, {0xC0, 0x85});
    host.AddMidi(24, {0xC0, 127});
    host.AddAtom(25, midi, nullptr, 0);
    host.AddAtom(26, host.Map(LV2_ATOM__Int), "\1\0\0\0", 4);
    host.AddTempo(27, NAN);
    host.AddTempo(28, -3);
    host.AddTempo(29, 1e30f);
    run(256);
    host.AddTempo(0, 0.0001f);
    for (int i = 0; i < 300; ++i) {
        host.AddMidi(0, {0x93, static_cast<uint8_t>(i % 128), 1});
        run(1);
    }
    run(0);
    host.AddMidi(8191, {0x94, 30, 127});
    run(8192);
    host.AddTempo(0, 1000.0f);
    host.SetControl(kPortTicksPerBeat, 256);
    host.SetControl(kPortResonance, 128);
    host.SetControl(kPortMaxResonance, 1000);
    host.SetControl(kPortCutoff, NAN);
    host.SetControl(kPortWaveform, 99);
    host.SetControl(kPortLevel, NAN);
    for (int i = 0; i < 64; ++i) {
        host.AddMidi(i % 7, {static_cast<uint8_t>(0x90 | (i % 8)), static_cast<uint8_t>(20 + i), 127});
        host.AddMidi(i % 5, {static_cast<uint8_t>(0x80 | (i % 8)), static_cast<uint8_t>(19 + i), 0});
        run(static_cast<uint32_t>(1 + (i * 577) % 8192));
    }
    for (size_t i = 0; i < all.size(); ++i) ASSERT_TRUE(std::isfinite(all[i])) << i;
    EXPECT_GT(Rms(all, 0, static_cast<int64_t>(all.size())), 0.0);
}

}  // namespace

// The LV2 instrument in a host of our own (lilv): the same samples as the
// command's render, notes on their frames, the MIDI behaviours the docs
// promise, and hostile input.
#include <gtest/gtest.h>
#include <lv2/presets/presets.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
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

constexpr int64_t kTick = 5292;     // 44100 Hz, 125 beats per minute, 4 ticks per beat
constexpr int64_t kTail = 441;      // the voice's 10 ms of silence through which the filter rings
constexpr int64_t kAttack = 529;    // a tenth of a tick
constexpr int64_t kRelease = 1058;  // a fifth of a tick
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
        {kPortCutoff, "cutoff", 0, 128, 128},    {kPortResonance, "resonance", 0, 128, 0},
        {kPortEnvmod, "envmod", 0, 128, 0},      {kPortDecay, "decay", 0, 128, 64},
        {kPortWaveform, "waveform", 0, 4, 1},    {kPortMaxResonance, "max_resonance", 0, 1000, 960},
        {kPortSineKliks, "sine_kliks", 0, 1, 0}, {kPortTicksPerBeat, "ticks_per_beat", 1, 256, 4},
        {kPortTempo, "tempo", 1, 1000, 125},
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
// FF; a note-off (here always after the cutoff envelope has come to rest)
// is a row of the same note and Volume with Note lenght 01 and Envmod 00;
// CC 74 and 71 are Cutoff and Resonance bytes on their row; the control
// ports are the first row's Cutoff, Resonance, Envmod, Decay and Waveform.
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
  .. .. 00 .. .. C-3 80 01 ... | .. .. .. .. .. ... .. .. ...
  .. .. 50 20 .. E-3 65 FF ... | .. .. .. .. .. ... .. .. ...
  61 .. .. .. .. ... .. .. ... | .. .. .. .. .. ... .. .. ...
  .. .. .. .. .. ... .. .. ... | .. .. 00 .. .. G-4 80 01 ...
  .. .. 00 .. .. E-3 65 01 ... | .. .. .. .. .. ... .. .. ...
order p
)";

std::vector<ScriptEvent> PatternAsMidi() {
    return {NoteOn(0, 0, kC3, 127),     NoteOn(1 * kTick, 1, kG4, 127), Control(2 * kTick, 1, 71, 101),
            NoteOff(3 * kTick, 0, kC3), NoteOn(4 * kTick, 0, kE3, 100), Control(5 * kTick, 0, 74, 96),
            NoteOff(6 * kTick, 1, kG4), NoteOff(7 * kTick, 0, kE3)};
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
        for (size_t i = 0; i < out.size(); ++i) {
            if (out[i] != render.samples[i]) {
                if (first < 0) first = static_cast<int64_t>(i);
                ++differences;
            }
        }
        EXPECT_EQ(differences, 0) << "first at sample " << first;
        EXPECT_GT(Rms(out, 0, songEnd), 0.01);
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
        for (size_t i = 0; i < out.size(); ++i)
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
TEST(Lv2Behaviour, NoteOffEndsTheNoteOneTickLater) {
    struct Case {
        const char* name;
        std::vector<ScriptEvent> script;
        int64_t releaseEnd;  // then the filter rings for at most the voice's tail
    };
    const int64_t off = 3 * kTick + 100;
    const Case cases[] = {
        {"note-off", {NoteOn(0, 0, kA4), NoteOff(off, 0, kA4)}, off + kTick},
        {"velocity 0", {NoteOn(0, 0, kA4), NoteOn(off, 0, kA4, 0)}, off + kTick},
        {"during the attack: ends a tick after the attack",
         {NoteOn(0, 0, kA4), NoteOff(100, 0, kA4)},
         kAttack + kTick},
        {"all notes off",
         {NoteOn(0, 0, kC3), NoteOn(10, 0, kE3), NoteOn(2000, 0, kA4), Control(off, 0, 123, 0)},
         off + kTick},
        {"all sound off", {NoteOn(0, 0, kA4), Control(off, 0, 120, 0)}, off + kTick},
        {"a key still held keeps sounding until it too is let go",
         {NoteOn(0, 0, kC3), NoteOn(kTick, 0, kA4), NoteOff(2 * kTick, 0, kA4), NoteOff(off, 0, kC3)},
         off + kTick},
    };
    for (const Case& c : cases) {
        Lv2Host host;
        const std::vector<float> out = host.Play(c.script, off + 3 * kTick);
        EXPECT_GE(LastSound(out), c.releaseEnd - 1) << c.name;
        EXPECT_LT(LastSound(out), c.releaseEnd + kTail) << c.name;
    }
    // All sound off drops to the lowest volume at once.
    Lv2Host held, quietened;
    const std::vector<float> loud = held.Play({NoteOn(0, 0, kA4)}, off + kTick);
    const std::vector<float> quiet =
        quietened.Play({NoteOn(0, 0, kA4), Control(off, 0, 120, 0)}, off + kTick);
    EXPECT_LT(Rms(quiet, off + 200, off + 2200), Rms(loud, off + 200, off + 2200) / 50);
    // A note-off's release begins eight tenths of a tick later.
    Lv2Host released;
    const std::vector<float> fading = released.Play({NoteOn(0, 0, kA4), NoteOff(off, 0, kA4)}, off + kTick);
    const int64_t releaseStart = off + kTick - kRelease;
    for (int64_t i = 0; i < releaseStart; ++i) ASSERT_EQ(fading[i], loud[i]) << i;
    EXPECT_LT(Rms(fading, off + kTick - 300, off + kTick), Rms(loud, off + kTick - 300, off + kTick) / 100);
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
    };
    Lv2Host plain;
    plain.SetControl(kPortCutoff, 100);
    const std::vector<float> reference = plain.Play({NoteOn(0, 0, kA4)}, 4 * kTick);
    for (const Case& c : cases) {
        Lv2Host host;
        host.SetControl(kPortCutoff, 100);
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
    // A controller on another channel leaves this one as it was.
    Lv2Host other;
    other.SetControl(kPortCutoff, 100);
    const std::vector<float> untouched = other.Play({NoteOn(0, 0, kA4), Control(at, 1, 74, 0)}, 4 * kTick);
    EXPECT_EQ(untouched, reference);
}

TEST(Lv2Behaviour, HostTempoSetsTheTick) {
    // At 250 beats per minute a tick is half as long: the note-off ends the note sooner.
    const int64_t off = 3 * kTick;
    Lv2Host host;
    const std::vector<float> out =
        host.Play({lv2test::Tempo(0, 250.0f), NoteOn(0, 0, kA4), NoteOff(off, 0, kA4)}, off + 2 * kTick);
    EXPECT_GE(LastSound(out), off + kTick / 2 - 1);
    EXPECT_LT(LastSound(out), off + kTick / 2 + kTail);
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
    for (int i = 0; i < 64; ++i) {
        host.AddMidi(i % 7, {static_cast<uint8_t>(0x90 | (i % 8)), static_cast<uint8_t>(20 + i), 127});
        host.AddMidi(i % 5, {static_cast<uint8_t>(0x80 | (i % 8)), static_cast<uint8_t>(19 + i), 0});
        run(static_cast<uint32_t>(1 + (i * 577) % 8192));
    }
    for (size_t i = 0; i < all.size(); ++i) ASSERT_TRUE(std::isfinite(all[i])) << i;
    EXPECT_GT(Rms(all, 0, static_cast<int64_t>(all.size())), 0.0);
}

}  // namespace

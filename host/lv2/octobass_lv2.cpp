// The LV2 instrument: MIDI and the host's tempo in, the Octobass machine module
// (loaded from the bundle through the engine) played through its contract, mono
// audio out. The live player writes rows at event frames and renders each
// run() in pieces cut there, so a note starts on its own frame; this file
// only turns ports and atoms into its calls.
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/options/options.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "contract/host_services.h"
#include "contract/timing_info.h"
#include "engine/machine_host.h"
#include "engine/module_loader.h"
#include "engine/wavetables.h"
#include "live/live_player.h"
#include "lv2/ports.h"

namespace {

constexpr int32_t kDefaultScratch = 4096;
constexpr int32_t kMaxScratch = 65536;
// Below ten samples a tick leaves the machine's attack no sample at all.
constexpr int32_t kMinTickSamples = 10;
constexpr double kMinTempo = 1;
constexpr double kMaxTempo = 1000;
constexpr double kMinLevelDb = -60;
constexpr double kMaxLevelDb = 12;
constexpr int32_t kMaxResonanceAttribute = 0;
constexpr int32_t kSineKliksAttribute = 1;

struct Uris {
    LV2_URID midiEvent;
    LV2_URID atomObject;
    LV2_URID atomBlank;
    LV2_URID atomFloat;
    LV2_URID atomDouble;
    LV2_URID atomInt;
    LV2_URID atomLong;
    LV2_URID timePosition;
    LV2_URID timeBeatsPerMinute;
    LV2_URID maxBlockLength;
    LV2_URID nominalBlockLength;
};

// A control port's value held to [lowest, highest] and rounded; fallback
// when the port is unconnected or not a number.
int32_t PortValue(const float* port, int32_t lowest, int32_t highest, int32_t fallback) {
    if (port == nullptr || !std::isfinite(*port)) return fallback;
    return static_cast<int32_t>(std::lround(std::clamp<double>(*port, lowest, highest)));
}

// A number atom (float, double, int or long) as a double; NaN for any other.
double NumberOf(const LV2_Atom* atom, const Uris& uris) {
    if (atom == nullptr) return NAN;
    if (atom->type == uris.atomFloat && atom->size >= sizeof(float))
        return reinterpret_cast<const LV2_Atom_Float*>(atom)->body;
    if (atom->type == uris.atomDouble && atom->size >= sizeof(double))
        return reinterpret_cast<const LV2_Atom_Double*>(atom)->body;
    if (atom->type == uris.atomInt && atom->size >= sizeof(int32_t))
        return reinterpret_cast<const LV2_Atom_Int*>(atom)->body;
    if (atom->type == uris.atomLong && atom->size >= sizeof(int64_t))
        return static_cast<double>(reinterpret_cast<const LV2_Atom_Long*>(atom)->body);
    return NAN;
}

// Samples per tick, rounded to the nearest sample with halves up as the
// pattern reader rounds, and never below kMinTickSamples.
int32_t TickSamplesFor(double sampleRate, double beatsPerMinute, int32_t ticksPerBeat) {
    const double samples = std::floor(sampleRate * 60 / (beatsPerMinute * ticksPerBeat) + 0.5);
    return static_cast<int32_t>(
        std::clamp<double>(samples, kMinTickSamples, std::numeric_limits<int32_t>::max()));
}

class OctobassPlugin {
public:
    OctobassPlugin(double sampleRate, const std::string& modulePath, const Uris& uris, int32_t scratchSamples)
        : uris_(uris),
          sampleRate_(sampleRate),
          module_(modulePath),
          timing_{125, 4, static_cast<int32_t>(sampleRate), TickSamplesFor(sampleRate, 125, 4)},
          host_(scratchSamples) {
        // The tables are built here, not on a note's first use in run().
        for (int32_t w = 0; w < kWaveformCount; ++w) WaveformTable(w);
        const MachineDescription& d = module_.Description();
        uint8_t emptyRow[kRowBytes] = {};
        for (int32_t i = 0; i < kRowBytes; ++i)
            emptyRow[i] = static_cast<uint8_t>(d.parameterList[i]->emptyValue);
        machine_ = module_.CreateMachine();
        if (!machine_) throw ModuleError(modulePath + ": CreateMachine made no machine");
        machine_->timing = &timing_;
        machine_->host = &host_;
        machine_->Initialize(0);
        machine_->SetTrackCount(LivePlayer::kTracks);
        player_.emplace(machine_.get(), &timing_, emptyRow);
        Activate();
    }

    void Connect(uint32_t port, void* data) {
        if (port == kPortEvents) {
            events_ = static_cast<const LV2_Atom_Sequence*>(data);
        } else if (port == kPortOut) {
            out_ = static_cast<float*>(data);
        } else if (port >= kPortCutoffInUse && port < kPortCount) {
            inUse_[port - kPortCutoffInUse] = static_cast<float*>(data);
        } else if (port < kPortCount) {
            controls_[port] = static_cast<const float*>(data);
        }
    }

    void Activate() {
        machine_->Initialize(0);
        hostTempo_ = 0;
        player_->Reset();
        std::fill(std::begin(applied_), std::end(applied_), kNotApplied);
    }

    void Run(uint32_t frames) {
        ReadControls();
        int64_t position = 0;
        if (events_ != nullptr) {
            LV2_ATOM_SEQUENCE_FOREACH(events_, event) {
                // Frames out of order, or past the block, are taken at the
                // latest frame reached and the block's last frame.
                int64_t frame = std::max<int64_t>(event->time.frames, position);
                frame = std::min<int64_t>(frame, frames > 0 ? frames - 1 : 0);
                Render(position, frame);
                position = frame;
                Handle(event->body);
            }
        }
        Render(position, frames);
        for (int32_t c = 0; c < kLiveControls; ++c) {
            if (inUse_[c] != nullptr) *inUse_[c] = player_->InUse(static_cast<LiveControl>(c));
        }
    }

private:
    static constexpr int32_t kNotApplied = -1;

    void Render(int64_t from, int64_t to) {
        player_->Render(out_ != nullptr ? out_ + from : nullptr, to - from, host_.ScratchSamples());
    }

    // The control ports, applied at the block's first frame where they
    // changed: a port's change wins over the controllers before it.
    void ReadControls() {
        auto changed = [this](uint32_t port, int32_t lowest, int32_t highest, int32_t fallback,
                              int32_t& value) {
            value = PortValue(controls_[port], lowest, highest, fallback);
            if (applied_[port] == value) return false;
            applied_[port] = value;
            return true;
        };
        int32_t v = 0;
        // Both ports are read, whichever changed.
        const bool ticksChanged = changed(kPortTicksPerBeat, 1, 256, 4, v);
        const bool tempoChanged = changed(kPortTempo, 1, 1000, 125, v);
        if (ticksChanged || tempoChanged) UpdateTiming();
        if (changed(kPortMaxResonance, 0, 1000, 960, v)) {
            machine_->attributeValues[kMaxResonanceAttribute] = v;
            // The attribute reaches the voices with their next Resonance.
            player_->RewriteResonance();
        }
        if (changed(kPortSineKliks, 0, 1, 0, v)) machine_->attributeValues[kSineKliksAttribute] = v;
        struct {
            uint32_t port;
            LiveControl control;
            int32_t highest, fallback;
        } const controls[] = {{kPortCutoff, kLiveCutoff, 128, 128},
                              {kPortResonance, kLiveResonance, 128, 0},
                              {kPortEnvmod, kLiveEnvmod, 128, 0},
                              {kPortDecay, kLiveDecay, 128, 64},
                              {kPortWaveform, kLiveWaveform, kWaveformCount - 1, 1}};
        for (const auto& c : controls) {
            if (changed(c.port, 0, c.highest, c.fallback, v))
                player_->SetControl(c.control, static_cast<uint8_t>(v));
        }
        // The level in tenths of a dB, so that a port moving by less is not a change.
        if (changed(kPortLevel, -600, 120, 0, v)) {
            const double db = controls_[kPortLevel] != nullptr && std::isfinite(*controls_[kPortLevel])
                                  ? std::clamp<double>(*controls_[kPortLevel], kMinLevelDb, kMaxLevelDb)
                                  : 0.0;
            player_->SetLevel(db == 0 ? 1.0f : static_cast<float>(std::pow(10.0, db / 20)));
        }
    }

    // The tick from the host's tempo when it has sent one, else the port's.
    void UpdateTiming() {
        const int32_t ticksPerBeat = applied_[kPortTicksPerBeat];
        const double tempo = hostTempo_ > 0 ? hostTempo_ : applied_[kPortTempo];
        timing_.beatsPerMinute = static_cast<int32_t>(std::lround(tempo));
        timing_.ticksPerBeat = ticksPerBeat;
        player_->SetTick(TickSamplesFor(sampleRate_, tempo, ticksPerBeat));
    }

    void Handle(const LV2_Atom& atom) {
        if (atom.type == uris_.midiEvent) {
            player_->Midi(static_cast<const uint8_t*>(LV2_ATOM_BODY_CONST(&atom)), atom.size);
        } else if (atom.type == uris_.atomObject || atom.type == uris_.atomBlank) {
            const auto* object = reinterpret_cast<const LV2_Atom_Object*>(&atom);
            if (atom.size < sizeof(LV2_Atom_Object_Body) || object->body.otype != uris_.timePosition) return;
            const LV2_Atom* bpm = nullptr;
            lv2_atom_object_get(object, uris_.timeBeatsPerMinute, &bpm, 0);
            const double tempo = NumberOf(bpm, uris_);
            if (!std::isfinite(tempo)) return;
            hostTempo_ = std::clamp(tempo, kMinTempo, kMaxTempo);
            UpdateTiming();
        }
    }

    Uris uris_;
    double sampleRate_;
    MachineModule module_;
    TimingInfo timing_;
    MachineHost host_;
    MachinePtr machine_;                // after what it borrows: destroyed first
    std::optional<LivePlayer> player_;  // made once the machine is

    const LV2_Atom_Sequence* events_ = nullptr;
    float* out_ = nullptr;
    const float* controls_[kPortCount] = {};
    float* inUse_[kLiveControls] = {};
    int32_t applied_[kPortCount] = {};  // the control values applied so far, kNotApplied none yet
    double hostTempo_ = 0;              // 0 until the host sends one
};

Uris MapUris(LV2_URID_Map* map) {
    auto m = [map](const char* uri) { return map->map(map->handle, uri); };
    return Uris{m(LV2_MIDI__MidiEvent),
                m(LV2_ATOM__Object),
                m(LV2_ATOM__Blank),
                m(LV2_ATOM__Float),
                m(LV2_ATOM__Double),
                m(LV2_ATOM__Int),
                m(LV2_ATOM__Long),
                m(LV2_TIME__Position),
                m(LV2_TIME__beatsPerMinute),
                m(LV2_BUF_SIZE__maxBlockLength),
                m(LV2_BUF_SIZE__nominalBlockLength)};
}

// The longest block the host announces (maxBlockLength, else nominal), or kDefaultScratch.
int32_t ScratchSamples(const LV2_Options_Option* options, const Uris& uris) {
    int32_t nominal = 0;
    int32_t longest = 0;
    for (const LV2_Options_Option* o = options; o != nullptr && o->key != 0; ++o) {
        if (o->type != uris.atomInt || o->size != sizeof(int32_t) || o->value == nullptr) continue;
        const int32_t value = *static_cast<const int32_t*>(o->value);
        if (o->key == uris.maxBlockLength) longest = value;
        if (o->key == uris.nominalBlockLength) nominal = value;
    }
    const int32_t samples = longest > 0 ? longest : nominal > 0 ? nominal : kDefaultScratch;
    return std::clamp(samples, 1, kMaxScratch);
}

LV2_Handle Instantiate(const LV2_Descriptor*, double sampleRate, const char* bundlePath,
                       const LV2_Feature* const* features) {
    LV2_URID_Map* map = nullptr;
    const LV2_Options_Option* options = nullptr;
    for (const LV2_Feature* const* f = features; f != nullptr && *f != nullptr; ++f) {
        if (std::strcmp((*f)->URI, LV2_URID__map) == 0) map = static_cast<LV2_URID_Map*>((*f)->data);
        if (std::strcmp((*f)->URI, LV2_OPTIONS__options) == 0) {
            options = static_cast<const LV2_Options_Option*>((*f)->data);
        }
    }
    if (map == nullptr || bundlePath == nullptr) {
        std::fprintf(stderr, "octobass: the host lends no urid:map\n");
        return nullptr;
    }
    if (!(sampleRate >= 8000 && sampleRate <= 192000)) {
        std::fprintf(stderr, "octobass: sample rate %g Hz is not within 8000 to 192000\n", sampleRate);
        return nullptr;
    }
    std::string modulePath = bundlePath;
    if (!modulePath.empty() && modulePath.back() != '/') modulePath += '/';
    modulePath += "octobass.so";
    try {
        const Uris uris = MapUris(map);
        return new OctobassPlugin(sampleRate, modulePath, uris, ScratchSamples(options, uris));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "octobass: %s\n", e.what());
        return nullptr;
    }
}

void ConnectPort(LV2_Handle instance, uint32_t port, void* data) {
    static_cast<OctobassPlugin*>(instance)->Connect(port, data);
}

void Activate(LV2_Handle instance) { static_cast<OctobassPlugin*>(instance)->Activate(); }

void Run(LV2_Handle instance, uint32_t frames) { static_cast<OctobassPlugin*>(instance)->Run(frames); }

void Cleanup(LV2_Handle instance) { delete static_cast<OctobassPlugin*>(instance); }

const void* ExtensionData(const char*) { return nullptr; }

const LV2_Descriptor kDescriptor = {
    kOctobassPluginUri, Instantiate, ConnectPort, Activate, Run, nullptr, Cleanup, ExtensionData};

}  // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    return index == 0 ? &kDescriptor : nullptr;
}

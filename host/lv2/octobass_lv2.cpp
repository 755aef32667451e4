// The LV2 instrument: MIDI and the host's tempo in, the Octobass machine module
// (loaded from the bundle through the engine) played through its contract, mono
// audio out. Rows are written at event frames and each run() is rendered in
// pieces cut there, so a note starts on its own frame.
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
#include <string>

#include "contract/host_services.h"
#include "contract/timing_info.h"
#include "engine/machine_host.h"
#include "engine/module_loader.h"
#include "engine/wavetables.h"
#include "live/midi_track.h"
#include "lv2/ports.h"
#include "song/note_names.h"

namespace {

constexpr int32_t kTracks = 8;  // MIDI channels 1 to 8
constexpr int32_t kDefaultScratch = 4096;
constexpr int32_t kMaxScratch = 65536;
constexpr float kTableFullScale = 32768.0f;  // the machine's samples are in the 16-bit table scale
// Below ten samples a tick leaves the machine's attack no sample at all.
constexpr int32_t kMinTickSamples = 10;
constexpr double kMinTempo = 1;
constexpr double kMaxTempo = 1000;
constexpr int kMidiControlCutoff = 74;
constexpr int kMidiControlResonance = 71;
constexpr int kMidiAllSoundOff = 120;
constexpr int kMidiAllNotesOff = 123;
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
        for (int32_t i = 0; i < kRowBytes; ++i)
            emptyRow_[i] = static_cast<uint8_t>(d.parameterList[i]->emptyValue);
        machine_ = module_.CreateMachine();
        if (!machine_) throw ModuleError(modulePath + ": CreateMachine made no machine");
        machine_->timing = &timing_;
        machine_->host = &host_;
        machine_->Initialize(0);
        machine_->SetTrackCount(kTracks);
        Activate();
    }

    void Connect(uint32_t port, void* data) {
        if (port == kPortEvents) {
            events_ = static_cast<const LV2_Atom_Sequence*>(data);
        } else if (port == kPortOut) {
            out_ = static_cast<float*>(data);
        } else if (port < kPortCount) {
            controls_[port] = static_cast<const float*>(data);
        }
    }

    void Activate() {
        machine_->Initialize(0);
        now_ = 0;
        hostTempo_ = 0;
        for (uint8_t* row = Row(0); row != Row(kTracks); row += kRowBytes)
            std::memcpy(row, emptyRow_, kRowBytes);
        rowsPending_ = false;
        std::fill(std::begin(applied_), std::end(applied_), -1);
        for (MidiTrack& track : tracks_) track.Reset(128, 0, 64, timing_.tickSamples);
    }

    void Run(uint32_t frames) {
        position_ = 0;
        ReadControls();
        if (events_ != nullptr) {
            LV2_ATOM_SEQUENCE_FOREACH(events_, event) {
                // Frames out of order, or past the block, are taken at the
                // latest frame reached and the block's last frame.
                int64_t frame = std::max<int64_t>(event->time.frames, position_);
                frame = std::min<int64_t>(frame, frames > 0 ? frames - 1 : 0);
                Advance(frame);
                Handle(event->body, now_ + frame);
            }
        }
        Advance(frames);
        now_ += frames;
    }

private:
    uint8_t* Row(int32_t track) {
        return reinterpret_cast<uint8_t*>(machine_->trackValues) + static_cast<ptrdiff_t>(track) * kRowBytes;
    }

    // Writes byte at column of every track's row.
    void WriteAll(int32_t column, uint8_t byte) {
        for (int32_t t = 0; t < kTracks; ++t) Row(t)[column] = byte;
        rowsPending_ = true;
    }

    // The control ports, applied at the block's first frame where they changed.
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
            for (int32_t t = 0; t < kTracks; ++t) Row(t)[kRowResonance] = resonance_[t];
            rowsPending_ = true;
        }
        if (changed(kPortSineKliks, 0, 1, 0, v)) machine_->attributeValues[kSineKliksAttribute] = v;
        if (changed(kPortCutoff, 0, 128, 128, v)) {
            WriteAll(kRowCutoff, static_cast<uint8_t>(v));
            for (MidiTrack& track : tracks_) track.SetCutoff(static_cast<uint8_t>(v));
        }
        if (changed(kPortResonance, 0, 128, 0, v)) {
            WriteAll(kRowResonance, static_cast<uint8_t>(v));
            std::fill(std::begin(resonance_), std::end(resonance_), static_cast<uint8_t>(v));
        }
        if (changed(kPortEnvmod, 0, 128, 0, v)) {
            WriteAll(kRowEnvmod, static_cast<uint8_t>(v));
            for (MidiTrack& track : tracks_) track.SetEnvmod(static_cast<uint8_t>(v));
        }
        if (changed(kPortDecay, 0, 128, 64, v)) {
            WriteAll(kRowDecay, static_cast<uint8_t>(v));
            for (MidiTrack& track : tracks_) track.SetDecay(static_cast<uint8_t>(v), timing_.tickSamples);
        }
        if (changed(kPortWaveform, 0, 4, 1, v)) WriteAll(kRowWaveform, static_cast<uint8_t>(v));
    }

    // The tick from the host's tempo when it has sent one, else the port's.
    void UpdateTiming() {
        const int32_t ticksPerBeat = applied_[kPortTicksPerBeat];
        const double tempo = hostTempo_ > 0 ? hostTempo_ : applied_[kPortTempo];
        timing_.beatsPerMinute = static_cast<int32_t>(std::lround(tempo));
        timing_.ticksPerBeat = ticksPerBeat;
        timing_.tickSamples = TickSamplesFor(sampleRate_, tempo, ticksPerBeat);
    }

    void Handle(const LV2_Atom& atom, int64_t frame) {
        if (atom.type == uris_.midiEvent) {
            HandleMidi(static_cast<const uint8_t*>(LV2_ATOM_BODY_CONST(&atom)), atom.size, frame);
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

    void HandleMidi(const uint8_t* bytes, uint32_t size, int64_t frame) {
        // Running status and fragments: an event must carry its status byte
        // and two data bytes below 80 hex.
        if (size < 3 || bytes[0] < 0x80 || bytes[1] >= 0x80 || bytes[2] >= 0x80) return;
        const int channel = bytes[0] & 0x0F;
        if (channel >= kTracks) return;
        MidiTrack& track = tracks_[channel];
        const int data1 = bytes[1];
        const int data2 = bytes[2];
        switch (bytes[0] & 0xF0) {
            case 0x90:
                if (data2 > 0) {
                    if (const auto note = NoteByteFromMidi(data1))
                        track.Press(*note, VolumeFromVelocity(data2), frame);
                    break;
                }
                [[fallthrough]];  // velocity 0 is a note-off
            case 0x80:
                if (const auto note = NoteByteFromMidi(data1)) track.Release(*note, frame);
                break;
            case 0xB0:
                HandleController(channel, data1, data2, frame);
                break;
            default:
                break;
        }
    }

    void HandleController(int channel, int controller, int value, int64_t frame) {
        MidiTrack& track = tracks_[channel];
        uint8_t* row = Row(channel);
        if (controller == kMidiControlCutoff) {
            row[kRowCutoff] = ByteFromController(value);
            track.SetCutoff(row[kRowCutoff]);
            rowsPending_ = true;
        } else if (controller == kMidiControlResonance) {
            row[kRowResonance] = resonance_[channel] = ByteFromController(value);
            rowsPending_ = true;
        } else if (controller == kMidiAllNotesOff) {
            track.ReleaseAll(frame);
        } else if (controller == kMidiAllSoundOff) {
            track.Quieten(frame);
        }
    }

    // Renders up to the block's frame `to`, writing the rows the tracks ask
    // for at their frames on the way.
    void Advance(int64_t to) {
        // Events at a frame all arrive before the tracks look at that frame.
        while (position_ < to) {
            const int64_t frame = now_ + position_;
            int64_t wake = kNever;
            for (int32_t t = 0; t < kTracks; ++t) {
                if (tracks_[t].Wake() <= frame && tracks_[t].Update(frame, timing_.tickSamples, Row(t))) {
                    rowsPending_ = true;
                }
                wake = std::min(wake, tracks_[t].Wake());
            }
            const int64_t end = wake == kNever ? to : std::min(to, wake - now_);
            Flush();
            Render(position_, end);
            position_ = end;
        }
    }

    // One OnTick for every row written at this frame, then the rows are empty again.
    void Flush() {
        if (!rowsPending_) return;
        machine_->OnTick();
        for (uint8_t* row = Row(0); row != Row(kTracks); row += kRowBytes)
            std::memcpy(row, emptyRow_, kRowBytes);
        rowsPending_ = false;
    }

    void Render(int64_t from, int64_t to) {
        if (out_ == nullptr) return;
        while (from < to) {
            const auto count = static_cast<int32_t>(std::min<int64_t>(to - from, host_.ScratchSamples()));
            float* buffer = out_ + from;
            if (machine_->Render(buffer, count, 0)) {
                for (int32_t i = 0; i < count; ++i) buffer[i] /= kTableFullScale;
            } else {
                std::fill(buffer, buffer + count, 0.0f);
            }
            from += count;
        }
    }

    Uris uris_;
    double sampleRate_;
    MachineModule module_;
    TimingInfo timing_;
    MachineHost host_;
    MachinePtr machine_;  // after what it borrows: destroyed first

    const LV2_Atom_Sequence* events_ = nullptr;
    float* out_ = nullptr;
    const float* controls_[kPortCount] = {};
    int32_t applied_[kPortCount] = {};  // the control values written so far, -1 none yet
    uint8_t emptyRow_[kRowBytes] = {};
    uint8_t resonance_[kTracks] = {};
    MidiTrack tracks_[kTracks];
    bool rowsPending_ = false;
    double hostTempo_ = 0;  // 0 until the host sends one
    int64_t now_ = 0;       // frames since activation at the block's start
    int64_t position_ = 0;  // frames of this block rendered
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

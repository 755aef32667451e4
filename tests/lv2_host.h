// A small LV2 host for the plug-in's tests and benchmark, written against
// lilv: loads octobass.lv2 from the build tree (LV2_PATH), lends it urid:map
// and the block-length options, and plays MIDI and tempo events placed at
// chosen frames through blocks of chosen sizes.
#pragma once

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/midi/midi.h>
#include <lv2/options/options.h>
#include <lv2/presets/presets.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "lv2/ports.h"

namespace lv2test {

// An event of a script, at a frame counted from the start of the run.
struct ScriptEvent {
    int64_t frame = 0;
    std::vector<uint8_t> midi;  // MIDI bytes, or empty for a tempo change
    float tempo = 0;            // beats per minute of a time:Position
};

inline ScriptEvent NoteOn(int64_t frame, int channel, int key, int velocity = 127) {
    return {
        frame,
        {static_cast<uint8_t>(0x90 | channel), static_cast<uint8_t>(key), static_cast<uint8_t>(velocity)}};
}
inline ScriptEvent NoteOff(int64_t frame, int channel, int key) {
    return {frame, {static_cast<uint8_t>(0x80 | channel), static_cast<uint8_t>(key), 0}};
}
inline ScriptEvent Control(int64_t frame, int channel, int controller, int value) {
    return {frame,
            {static_cast<uint8_t>(0xB0 | channel), static_cast<uint8_t>(controller),
             static_cast<uint8_t>(value)}};
}
inline ScriptEvent Tempo(int64_t frame, float bpm) { return {frame, {}, bpm}; }

class Lv2Host {
public:
    static constexpr uint32_t kSequenceBytes = 1 << 16;

    // Loads the bundle found on OCTOBASS_LV2_PATH and instantiates the
    // plug-in; Instance() is null when the plug-in refused.
    explicit Lv2Host(double sampleRate = 44100, int32_t maxBlock = 8192)
        : sampleRate_(sampleRate), maxBlock_(maxBlock) {
        setenv("LV2_PATH", OCTOBASS_LV2_PATH, 1);
        world_ = lilv_world_new();
        lilv_world_load_all(world_);
        LilvNode* uri = lilv_new_uri(world_, kOctobassPluginUri);
        plugin_ = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), uri);
        lilv_node_free(uri);
        if (plugin_ == nullptr) throw std::runtime_error("octobass.lv2 not found on " OCTOBASS_LV2_PATH);

        map_.handle = this;
        map_.map = [](LV2_URID_Map_Handle handle, const char* text) {
            return static_cast<Lv2Host*>(handle)->Map(text);
        };
        options_[0] = {LV2_OPTIONS_INSTANCE, 0,         Map(LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t),
                       Map(LV2_ATOM__Int),   &maxBlock_};
        options_[1] = {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr};
        mapFeature_ = {LV2_URID__map, &map_};
        optionsFeature_ = {LV2_OPTIONS__options, options_};
        features_[0] = &mapFeature_;
        features_[1] = &optionsFeature_;
        features_[2] = nullptr;
        midiEvent_ = Map(LV2_MIDI__MidiEvent);
        sequenceType_ = Map(LV2_ATOM__Sequence);

        const uint32_t ports = lilv_plugin_get_num_ports(plugin_);
        controls_.assign(ports, 0.0f);
        std::vector<float> defaults(ports);
        lilv_plugin_get_port_ranges_float(plugin_, nullptr, nullptr, defaults.data());
        for (uint32_t p = 0; p < ports; ++p) controls_[p] = defaults[p];

        sequence_.assign(kSequenceBytes / sizeof(uint64_t), 0);
        output_.assign(maxBlock_ > 0 ? maxBlock_ : 1, 0.0f);
        instance_ = lilv_plugin_instantiate(plugin_, sampleRate_, features_);
        if (instance_ == nullptr) return;
        lilv_instance_connect_port(instance_, kPortEvents, sequence_.data());
        lilv_instance_connect_port(instance_, kPortOut, output_.data());
        for (uint32_t p = kPortCutoff; p < ports; ++p)
            lilv_instance_connect_port(instance_, p, &controls_[p]);
        lilv_instance_activate(instance_);
        ClearSequence();
    }

    ~Lv2Host() {
        if (instance_ != nullptr) {
            lilv_instance_deactivate(instance_);
            lilv_instance_free(instance_);
        }
        lilv_world_free(world_);
    }
    Lv2Host(const Lv2Host&) = delete;
    Lv2Host& operator=(const Lv2Host&) = delete;

    LilvInstance* Instance() const { return instance_; }
    // Deactivates and activates the plug-in: silent, as when first made.
    void Restart() {
        lilv_instance_deactivate(instance_);
        lilv_instance_activate(instance_);
    }
    const LilvPlugin* Plugin() const { return plugin_; }
    LilvWorld* World() const { return world_; }

    uint32_t Map(const char* uri) {
        const auto found = urids_.find(uri);
        if (found != urids_.end()) return found->second;
        const auto urid = static_cast<uint32_t>(urids_.size() + 1);
        urids_.emplace(uri, urid);
        return urid;
    }

    void SetControl(uint32_t port, float value) { controls_.at(port) = value; }
    // A control port's value: what the plug-in last wrote to an output port.
    float ControlValue(uint32_t port) const { return controls_.at(port); }

    // Sets the control ports as the factory preset labelled label says;
    // false when there is no such preset.
    bool LoadPreset(const std::string& label) {
        LilvNode* presetClass = lilv_new_uri(world_, LV2_PRESETS__Preset);
        LilvNode* labelKey = lilv_new_uri(world_, LILV_NS_RDFS "label");
        LilvNodes* presets = lilv_plugin_get_related(plugin_, presetClass);
        bool found = false;
        LILV_FOREACH(nodes, i, presets) {
            const LilvNode* preset = lilv_nodes_get(presets, i);
            lilv_world_load_resource(world_, preset);
            LilvNode* name = lilv_world_get(world_, preset, labelKey, nullptr);
            if (name != nullptr && label == lilv_node_as_string(name)) {
                LilvState* state = lilv_state_new_from_world(world_, &map_, preset);
                if (state != nullptr) {
                    lilv_state_restore(state, instance_, SetPortValue, this, 0, features_);
                    lilv_state_free(state);
                    found = true;
                }
            }
            lilv_node_free(name);
        }
        lilv_nodes_free(presets);
        lilv_node_free(labelKey);
        lilv_node_free(presetClass);
        return found;
    }

    // Events for the next block, appended in the order given (frames need
    // not rise: the plug-in must cope).
    void AddAtom(int64_t frame, uint32_t type, const void* body, uint32_t size) {
        struct {
            LV2_Atom_Event header;
            uint8_t body[256];
        } event{};
        if (size > sizeof event.body) throw std::invalid_argument("event too large");
        event.header.time.frames = frame;
        event.header.body.size = size;
        event.header.body.type = type;
        if (size > 0) std::memcpy(event.body, body, size);
        if (lv2_atom_sequence_append_event(Sequence(), kSequenceBytes - sizeof(LV2_Atom), &event.header) ==
            nullptr) {
            throw std::length_error("event sequence full");
        }
    }
    void AddMidi(int64_t frame, const std::vector<uint8_t>& bytes) {
        AddAtom(frame, midiEvent_, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    // A time:Position object carrying only beatsPerMinute.
    void AddTempo(int64_t frame, float bpm) {
        struct {
            LV2_Atom_Object_Body body;
            LV2_Atom_Property_Body key;
            float value;
            uint32_t pad;
        } object{};
        object.body.otype = Map(LV2_TIME__Position);
        object.key.key = Map(LV2_TIME__beatsPerMinute);
        object.key.value = {sizeof(float), Map(LV2_ATOM__Float)};
        object.value = bpm;
        AddAtom(frame, Map(LV2_ATOM__Object), &object, sizeof object - sizeof object.pad);
    }

    // Runs one block with the events added since the last, and returns its samples.
    const float* Run(uint32_t frames) {
        if (frames > output_.size()) throw std::invalid_argument("block longer than the output buffer");
        lilv_instance_run(instance_, frames);
        ClearSequence();
        return output_.data();
    }

    // Plays script (frames from the start) over total frames, in blocks whose
    // sizes blockSize gives (block's first frame -> frames), and returns the output.
    std::vector<float> Play(const std::vector<ScriptEvent>& script, int64_t total,
                            const std::function<uint32_t(int64_t)>& blockSize) {
        std::vector<float> out;
        out.reserve(static_cast<size_t>(total));
        size_t next = 0;
        for (int64_t start = 0; start < total;) {
            const auto frames = static_cast<uint32_t>(std::min<int64_t>(blockSize(start), total - start));
            while (next < script.size() && script[next].frame < start + frames) {
                const ScriptEvent& e = script[next++];
                if (e.midi.empty()) {
                    AddTempo(e.frame - start, e.tempo);
                } else {
                    AddMidi(e.frame - start, e.midi);
                }
            }
            const float* samples = Run(frames);
            out.insert(out.end(), samples, samples + frames);
            start += frames;
        }
        return out;
    }
    std::vector<float> Play(const std::vector<ScriptEvent>& script, int64_t total, uint32_t block = 256) {
        return Play(script, total, [block](int64_t) { return block; });
    }

private:
    static void SetPortValue(const char* symbol, void* self, const void* value, uint32_t size,
                             uint32_t type) {
        auto* host = static_cast<Lv2Host*>(self);
        if (size != sizeof(float) || type != host->Map(LV2_ATOM__Float)) return;
        LilvNode* name = lilv_new_string(host->world_, symbol);
        const LilvPort* port = lilv_plugin_get_port_by_symbol(host->plugin_, name);
        lilv_node_free(name);
        if (port != nullptr)
            host->controls_.at(lilv_port_get_index(host->plugin_, port)) = *static_cast<const float*>(value);
    }

    LV2_Atom_Sequence* Sequence() { return reinterpret_cast<LV2_Atom_Sequence*>(sequence_.data()); }
    void ClearSequence() {
        LV2_Atom_Sequence* s = Sequence();
        s->atom.size = sizeof(LV2_Atom_Sequence_Body);
        s->atom.type = sequenceType_;
        s->body.unit = 0;
        s->body.pad = 0;
    }

    double sampleRate_;
    int32_t maxBlock_;
    LilvWorld* world_ = nullptr;
    const LilvPlugin* plugin_ = nullptr;
    LilvInstance* instance_ = nullptr;
    std::map<std::string, uint32_t> urids_;
    LV2_URID_Map map_{};
    LV2_Options_Option options_[2]{};
    LV2_Feature mapFeature_{};
    LV2_Feature optionsFeature_{};
    const LV2_Feature* features_[3]{};
    uint32_t midiEvent_ = 0;
    uint32_t sequenceType_ = 0;
    std::vector<float> controls_;
    std::vector<uint64_t> sequence_;  // 8-byte aligned, as atoms are
    std::vector<float> output_;
};

}  // namespace lv2test

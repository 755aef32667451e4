// A small host for the machine's tests: timing record, services with call
// counters, synthetic oscillator tables, and the dlopen'd module.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "contract/exports.h"
#include "contract/host_services.h"
#include "contract/machine_base.h"
#include "contract/timing_info.h"
#include "machine/track_values.h"

namespace testhost {

// A row that carries nothing new: every parameter at its empty value.
constexpr TrackValues kEmptyRow = kEmptyTrackValues;

inline TrackValues NoteRow(uint8_t note, uint8_t volume = 255, uint8_t length = 0, uint8_t slide = 0) {
    TrackValues row = kEmptyRow;
    row.note = note;
    row.volume = volume;
    row.noteLength = length;
    row.slideNote = slide;
    return row;
}

// Services whose tables are filled by the test: waveform w's table is tables[w].
// WaveformTable returns null outside 0 to 4, as the real host does.
class CountingHost : public HostServices {
public:
    static constexpr size_t kTableSize = 4096;

    explicit CountingHost(size_t scratchSize = 4096) : scratch(scratchSize) {
        for (size_t w = 0; w < tables.size(); ++w)
            for (size_t i = 0; i < kTableSize; ++i)
                tables[w][i] = static_cast<int16_t>((static_cast<int>(i * (w + 3)) % 2001) - 1000);
    }

    float* ScratchBuffer() override {
        ++scratchCalls;
        return scratch.data();
    }
    const int16_t* WaveformTable(int32_t waveform) override {
        ++waveformCalls;
        lastWaveform = waveform;
        if (waveform < 0 || waveform > 4) return nullptr;
        return tables[waveform].data();
    }

    // Fills level `level` of every table with `samples` (repeated to the level's length).
    void FillLevel(int level, const std::vector<int16_t>& samples) {
        const size_t offset = WaveformLevelStart(level), length = WaveformLevelLength(level);
        for (auto& table : tables)
            for (size_t i = 0; i < length; ++i) table[offset + i] = samples[i % samples.size()];
    }

    std::array<std::array<int16_t, kTableSize>, 5> tables{};
    std::vector<float> scratch;
    int scratchCalls = 0;
    int waveformCalls = 0;
    int32_t lastWaveform = -1;
};

// The built module, loaded as a host loads it. A non-empty `copyTo` loads a
// fresh copy of the file from there, with its own static data.
class Module {
public:
    explicit Module(const std::string& path = OCTOBASS_MODULE_PATH) {
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) throw std::runtime_error(dlerror());
        getInfo = reinterpret_cast<GetInfoFunction>(dlsym(handle_, kGetInfoSymbol));
        createMachine = reinterpret_cast<CreateMachineFunction>(dlsym(handle_, kCreateMachineSymbol));
        if (!getInfo || !createMachine) throw std::runtime_error("module lacks its entry points");
    }
    ~Module() { dlclose(handle_); }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    GetInfoFunction getInfo = nullptr;
    CreateMachineFunction createMachine = nullptr;

private:
    void* handle_ = nullptr;
};

// A machine created from the module with the test host's timing and
// services in place, initialised and given a track count.
struct HostedMachine {
    explicit HostedMachine(Module& module, int32_t tracks = 8, TimingInfo t = {125, 4, 44100, 5512})
        : timing(t), machine(module.createMachine()) {
        if (!machine) throw std::runtime_error("CreateMachine returned null");
        machine->timing = &timing;
        machine->host = &host;
        machine->attributeValues[0] = 960;
        machine->attributeValues[1] = 0;
        machine->Initialize(0);
        machine->SetTrackCount(tracks);
        ClearRows();
    }
    ~HostedMachine() { delete machine; }

    void ClearRows() {
        for (int i = 0; i < 8; ++i) machine->trackValues[i] = kEmptyRow;
    }
    // Writes rows for tracks 0.. and ticks; the rows are then cleared again.
    void Tick(std::initializer_list<std::pair<int, TrackValues>> rows) {
        for (const auto& [track, row] : rows) machine->trackValues[track] = row;
        machine->OnTick();
        ClearRows();
    }
    // Renders n samples in blocks; silent blocks come out as zeros.
    std::vector<float> RenderSamples(size_t n, int32_t block = 256) {
        std::vector<float> out(n);
        for (size_t done = 0; done < n;) {
            const int32_t count = static_cast<int32_t>(std::min<size_t>(block, n - done));
            if (!machine->Render(out.data() + done, count, 0))
                std::fill(out.begin() + done, out.begin() + done + count, 0.0f);
            done += count;
        }
        return out;
    }

    TimingInfo timing;
    CountingHost host;
    MachineBase* machine;
};

}  // namespace testhost

// The byte-driven host. Each call is one opcode byte followed by its operands;
// bytes missing at the end of the input read as zero.
#include "fuzz/machine_driver.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "contract/host_services.h"
#include "engine/wavetables.h"
#include "machine/synth_machine.h"
#include "machine/track_values.h"

#if defined(__clang__)
#define NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define NO_COVERAGE
#endif

namespace {

enum Op : uint8_t {
    kOpSetTrackCount,  // any int32
    kOpSetSmallCount,  // -2 to 9, the interesting neighbourhood
    kOpSetAttribute,   // attribute 0 or 1, any int32
    kOpWriteRawRow,    // track, nine raw bytes
    kOpWriteNoteRow,   // track, nine bytes with the Note byte made a real note
    kOpTick,
    kOpSetSampleRate,   // any int32
    kOpSetTickSamples,  // any int32
    kOpSetKnownTiming,  // a pair from kTimings
    kOpRender,          // one block, length -4096 to 4096
    kOpRenderMany,      // up to 256 blocks of 1 to 4096 samples
    kOpSilence,
    kOpInitialize,   // any int32 argument
    kOpValueText,    // any parameter, any value
    kOpToggleTable,  // waveform 0 to 4: the host loses its table, or gets it back
    kOpCount,
};

struct Timing {
    int32_t sampleRate;
    int32_t tickSamples;
};

// Usual rates, the edges of what the machine accepts and plain nonsense.
constexpr Timing kTimings[] = {
    {44100, 5512},
    {48000, 6000},
    {22050, 2756},
    {8000, 1000},
    {56, 7},
    {55, 7},
    {100, 9},
    {99, 10},
    {44100, 1},
    {44100, 0},
    {44100, -1},
    {1, 1},
    {0, 0},
    {-44100, -5512},
    {INT32_MAX, INT32_MAX},
    {INT32_MIN, INT32_MIN},
    {44100, INT32_MAX},
    {INT32_MAX, 1},
    {192000, 15},
    {56, INT32_MAX},
};

class Cursor {
public:
    Cursor(const uint8_t* data, size_t size) : data_(data), left_(size) {}
    bool Empty() const { return left_ == 0; }
    uint8_t Byte() {
        if (left_ == 0) return 0;
        --left_;
        return *data_++;
    }
    int16_t Int16() {
        const uint8_t low = Byte();
        return static_cast<int16_t>(low | Byte() << 8);
    }
    int32_t Int32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Byte()) << (8 * i);
        return static_cast<int32_t>(v);
    }

private:
    const uint8_t* data_;
    size_t left_;
};

// A NaN with a payload of its own: a sample the machine never wrote is seen
// both by its bits and, when Render claims to have written it, as not finite.
constexpr uint32_t kSentinelBits = 0x7FC0DEADu;

// Each table sits alone on the heap at exactly its layout's length, so a read
// past it is caught by AddressSanitizer.
class DriverHost final : public HostServices {
public:
    DriverHost() {
        for (int32_t w = 0; w < kWaveformCount; ++w) {
            tables_[w] = std::make_unique_for_overwrite<int16_t[]>(kWaveformTableSamples);
            std::memcpy(tables_[w].get(), ::WaveformTable(w), kWaveformTableSamples * sizeof(int16_t));
        }
    }

    NO_COVERAGE float* ScratchBuffer() override {
        std::fill(scratch_.get(), scratch_.get() + scratchLength_, std::bit_cast<float>(kSentinelBits));
        return scratch_.get();
    }
    const int16_t* WaveformTable(int32_t waveform) override {
        return waveform >= 0 && waveform < kWaveformCount && !missing_[waveform] ? tables_[waveform].get()
                                                                                 : nullptr;
    }

    // The scratch buffer of the coming block, exactly `samples` long.
    void SizeScratch(int32_t samples) {
        scratchLength_ = std::max(samples, 0);
        scratch_ = std::make_unique_for_overwrite<float[]>(scratchLength_);
    }

    void ToggleTable(int32_t waveform) { missing_[waveform] = !missing_[waveform]; }

    bool OwnsTable(const int16_t* table) const {
        for (const auto& t : tables_)
            if (t.get() == table) return true;
        return false;
    }

private:
    std::array<std::unique_ptr<int16_t[]>, kWaveformCount> tables_;
    std::array<bool, kWaveformCount> missing_{};
    std::unique_ptr<float[]> scratch_;
    int32_t scratchLength_ = 0;
};

class Driver {
public:
    Driver() {
        timing_ = {125, 4, 44100, 5512};
        machine_.timing = &timing_;
        machine_.host = &host_;
        machine_.attributeValues[kAttrMaxResonance] = 960;
        machine_.attributeValues[kAttrSineKliks] = 0;
        machine_.Initialize(0);
        for (int i = 0; i < kMaxTracks; ++i) machine_.trackValues[i] = kEmptyRow;
    }

    std::string Run(Cursor& in) {
        for (int call = 0; !in.Empty(); ++call) {
            std::string fault = Step(in);
            if (fault.empty()) fault = CheckVoices();
            if (!fault.empty()) return "call " + std::to_string(call) + ": " + fault;
        }
        return {};
    }

private:
    static constexpr TrackValues kEmptyRow = kEmptyTrackValues;

    std::string Step(Cursor& in) {
        const uint8_t op = in.Byte() % kOpCount;
        switch (op) {
            case kOpSetTrackCount:
                machine_.SetTrackCount(in.Int32());
                return {};
            case kOpSetSmallCount:
                machine_.SetTrackCount(in.Byte() % 12 - 2);
                return {};
            case kOpSetAttribute: {
                const int index = in.Byte() & 1;
                machine_.attributeValues[index] = in.Int32();
                return {};
            }
            case kOpWriteRawRow:
            case kOpWriteNoteRow: {
                TrackValues& row = machine_.trackValues[in.Byte() % kMaxTracks];
                uint8_t bytes[sizeof(TrackValues)];
                for (uint8_t& b : bytes) b = in.Byte();
                std::memcpy(&row, bytes, sizeof row);
                if (op == kOpWriteNoteRow) row.note = AsNote(row.note);
                return {};
            }
            case kOpTick:
                machine_.OnTick();
                return {};
            case kOpSetSampleRate:
                timing_.sampleRate = in.Int32();
                return {};
            case kOpSetTickSamples:
                timing_.tickSamples = in.Int32();
                return {};
            case kOpSetKnownTiming: {
                const Timing& t = kTimings[in.Byte() % std::size(kTimings)];
                timing_.sampleRate = t.sampleRate;
                timing_.tickSamples = t.tickSamples;
                return {};
            }
            case kOpRender: {
                const int32_t count = in.Int16() % (kDriverMaxBlock + 1);
                return RenderBlock(count);
            }
            case kOpRenderMany: {
                const int blocks = 1 + in.Byte();
                const int32_t count = 1 + static_cast<uint16_t>(in.Int16()) % kDriverMaxBlock;
                for (int b = 0; b < blocks; ++b)
                    if (std::string fault = RenderBlock(count); !fault.empty()) return fault;
                return {};
            }
            case kOpSilence:
                machine_.Silence();
                return {};
            case kOpInitialize:
                machine_.Initialize(in.Int32());
                return {};
            case kOpValueText: {
                const int32_t param = in.Int32();
                const int32_t value = in.Int32();
                const char* text = machine_.ValueText(param, value);
                // Reading it through proves it is terminated within its buffer.
                if (text != nullptr && std::strlen(text) > 15) return "ValueText longer than its buffer";
                return {};
            }
            case kOpToggleTable:
                host_.ToggleTable(in.Byte() % kWaveformCount);
                return {};
            default:
                return {};
        }
    }

    // Octave 0 to 9 in the high nibble, semitone 1 to 12 in the low one.
    static uint8_t AsNote(uint8_t b) {
        return static_cast<uint8_t>(((b >> 4) % 10) << 4 | (1 + (b & 15) % 12));
    }

    std::string RenderBlock(int32_t count) {
        // Past the budget the input has proved what it can; the rest is skipped.
        if (count > 0 && (rendered_ += count) > kDriverSampleBudget) return {};
        const std::string what = "Render(" + std::to_string(count) + ")";
        const size_t length = static_cast<size_t>(std::max(count, 0));
        auto buffer = std::make_unique_for_overwrite<float[]>(length);
        std::fill(buffer.get(), buffer.get() + length, std::bit_cast<float>(kSentinelBits));
        host_.SizeScratch(count);

        const bool sounded = machine_.Render(buffer.get(), count, 0);
        const size_t bad = FirstBadSample(buffer.get(), length, sounded);
        if (bad == length) return {};
        if (!sounded) return what + " returned false but wrote sample " + std::to_string(bad);
        return what + ": sample " + std::to_string(bad) + " is " + std::to_string(buffer[bad]);
    }

    // Index of the first sample that a silent block changed or a sounding one
    // left not finite; length when there is none. Kept out of the coverage
    // feedback: its comparisons per sample say nothing about the machine and
    // would cost the fuzzer most of its speed.
    NO_COVERAGE static size_t FirstBadSample(const float* buffer, size_t length, bool sounded) {
        for (size_t i = 0; i < length; ++i) {
            const bool bad =
                sounded ? !std::isfinite(buffer[i]) : std::bit_cast<uint32_t>(buffer[i]) != kSentinelBits;
            if (bad) return i;
        }
        return length;
    }

    std::string CheckVoices() const {
        for (int i = 0; i < kMaxTracks; ++i) {
            const TrackVoice& v = machine_.voices[i];
            const std::pair<const char*, double> fields[] = {
                {"cutoff", v.cutoff},         {"filterEnv", v.filterEnv},
                {"damping", v.damping},       {"envDecayFactor", v.envDecayFactor},
                {"bandState", v.bandState},   {"lowState", v.lowState},
                {"phase", v.phase},           {"phaseStep", v.phaseStep},
                {"stepFactor", v.stepFactor}, {"amplitude", v.amplitude},
                {"ampFactor", v.ampFactor},   {"slideFactor", v.slideFactor},
                {"volume", v.volume},         {"envMod", v.envMod},
            };
            for (const auto& [name, value] : fields)
                if (!std::isfinite(value))
                    return "voice " + std::to_string(i) + " " + name + " is " + std::to_string(value);
            if (v.segment < kAttack || v.segment > kOff)
                return "voice " + std::to_string(i) + " segment is " + std::to_string(v.segment);
            // Null only while the host has never had a sawtooth for Reset to take.
            if (v.waveTable != nullptr && !host_.OwnsTable(v.waveTable))
                return "voice " + std::to_string(i) + " reads a foreign table";
        }
        return {};
    }

    TimingInfo timing_{};
    DriverHost host_;
    SynthMachine machine_;
    int64_t rendered_ = 0;
};

}  // namespace

std::string DriveMachine(const uint8_t* data, size_t size) {
    Cursor in(data, size);
    Driver driver;
    return driver.Run(in);
}

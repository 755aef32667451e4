// A second, tiny machine module for the host's tests: up to four sine voices,
// each row a level, a pitch and a length in ticks. It knows nothing of
// Octobass and speaks to the host through the contract headers alone.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <new>

#include "contract/exports.h"
#include "contract/machine_base.h"
#include "contract/machine_description.h"
#include "contract/note_byte.h"
#include "contract/timing_info.h"

#define SINE_EXPORT __attribute__((visibility("default")))

// This machine's row, the bytes the host writes for a track before each tick:
// one per track parameter, in the description's order.
struct TrackValues {
    // The fields must stay in the order of kParameters, because the host writes byte i of a
    // track's row for parameter i; the static_assert below checks only the size, not the order.
    uint8_t level;
    uint8_t pitch;  // a note byte
    uint8_t length;
};

namespace {

constexpr int32_t kMaxTracks = 4;
// Column values double as parameter numbers, so ValueText can compare its param argument with
// kLength directly.
enum Column : int32_t { kLevel = 0, kPitch = 1, kLength = 2, kColumns = 3 };
static_assert(sizeof(TrackValues) == kColumns, "a row is one byte per track parameter");
// kNoLevel lies one above kHighestLevel, so OnTick's test of level <= kHighestLevel tells a
// written level from an empty one; kNoLength 0 lies below the length's lowest value of 1.
constexpr uint8_t kNoLevel = 0xFF;
constexpr uint8_t kNoLength = 0;
constexpr uint8_t kHighestLevel = 0xFE;

constexpr ParameterDescriptor kLevelParameter{.valueKind = kByteValue,
                                              .label = "Level",
                                              .helpText = "Level (0-FE)",
                                              .lowest = 0,
                                              .highest = kHighestLevel,
                                              .emptyValue = kNoLevel,
                                              .flagBits = 0,
                                              .initialValue = 0x80};
// The range runs from semitone 1 of octave 0 to the last semitone of the top octave; the tests
// expect this to span 0x01 to 0x9C.
constexpr ParameterDescriptor kPitchParameter{.valueKind = kNoteValue,
                                              .label = "Pitch",
                                              .helpText = "Pitch of the next sine",
                                              .lowest = MakeNoteByte(0, 1),
                                              .highest = MakeNoteByte(kNoteOctaves - 1, kSemitonesPerOctave),
                                              .emptyValue = kNoNote,
                                              .flagBits = 0,
                                              .initialValue = kNoNote};
constexpr ParameterDescriptor kLengthParameter{.valueKind = kByteValue,
                                               .label = "Length",
                                               .helpText = "Length in ticks",
                                               .lowest = 1,
                                               .highest = 0xFF,
                                               .emptyValue = kNoLength,
                                               .flagBits = 0,
                                               .initialValue = 4};
// The list's order sets the parameter numbers 0, 1 and 2, which must agree with Column and
// TrackValues.
constexpr const ParameterDescriptor* kParameters[kColumns] = {&kLevelParameter, &kPitchParameter,
                                                              &kLengthParameter};

enum Attribute : int32_t { kDetune = 0, kAttributes = 1 };
constexpr AttributeDescriptor kDetuneAttribute{"Detune cents", 0, 100, 0};
constexpr const AttributeDescriptor* kAttributeList[kAttributes] = {&kDetuneAttribute};

// There are no global parameters, so each track's row holds only the three track parameters.
constexpr MachineDescription kDescription{
    .machineKind = 1,
    .interfaceVersion = 12,
    .machineFlags = 0,
    .lowestTrackCount = 1,
    .highestTrackCount = kMaxTracks,
    .globalParameterCount = 0,
    .trackParameterCount = kColumns,
    .parameterList = kParameters,
    .attributeCount = kAttributes,
    .attributeList = kAttributeList,
    .fullName = "Sine test machine",
    .briefName = "Sine",
    .creatorName = "Octobass authors",
    .extension = nullptr,
};

constexpr double kTwoPi = 6.283185307179586;
constexpr double kA4Hz = 220.0;  // the machines' octave numbering puts A-4 at 220 Hz
constexpr int kA4Semitone = 10;  // C is 1
constexpr int kA4Octave = 4;
constexpr double kPeak = 16384.0;  // a full level reaches half of the table scale

// Each track's state persists across ticks: level and length outlive their row, so a later row can
// change one without the other, and ticksLeft counts the ticks the sine still sounds.
struct Voice {
    double phase = 0;  // in cycles, 0 to 1
    double step = 0;   // cycles per sample
    int32_t ticksLeft = 0;
    uint8_t level = kLevelParameter.initialValue;
    uint8_t length = kLengthParameter.initialValue;
};

class SineMachine final : public MachineBase {
public:
    // Pointing the base's trackValues and attributeValues at this object's arrays makes the host's
    // writes land in rows_ and attributes_. Clearing the rows means the first tick finds nothing
    // to act on.
    SineMachine() {
        trackValues = rows_;
        attributeValues = attributes_;
        ClearRows();
    }

    // The count is clamped so that the loops over rows_ and voices_ stay inside kMaxTracks; a
    // count of zero or below makes those loops do nothing.
    void SetTrackCount(int32_t count) override { trackCount_ = count < kMaxTracks ? count : kMaxTracks; }

    // The count is decremented before the row is applied, so a fresh note keeps its whole length.
    // For example, with length 2, tick 0 starts at 2, tick 1 drops to 1, and tick 2 drops to 0 and
    // goes silent: the note sounds for two ticks.
    void OnTick() override {
        for (int32_t track = 0; track < trackCount_; ++track) {
            const TrackValues& row = rows_[track];
            Voice& voice = voices_[track];
            if (voice.ticksLeft > 0) --voice.ticksLeft;
            // A level written without a note changes the loudness of a voice that is already
            // sounding and does not restart it.
            if (row.level <= kHighestLevel) voice.level = row.level;
            // A new length takes effect only at the next Start; a voice that is already sounding
            // keeps its own ticksLeft.
            if (row.length != kNoLength) voice.length = row.length;
            if (IsNoteByte(row.pitch)) Start(voice, row.pitch);
        }
        // Clearing the rows after reading them makes each written row act on one tick only.
        ClearRows();
    }

    // The first sounding voice overwrites the buffer and later voices add to it. When no voice
    // sounds, the buffer is left untouched and the method returns false. The third argument is
    // unused.
    bool Render(float* buffer, int32_t count, int32_t) override {
        if (count < 1) return false;
        bool sounded = false;
        for (int32_t track = 0; track < trackCount_; ++track) {
            Voice& voice = voices_[track];
            if (voice.ticksLeft == 0) continue;
            // At level FE the amplitude is the full kPeak; at 0x80 it is 16384 * 128 / 254, about
            // 8257.
            const double amplitude = kPeak * voice.level / kHighestLevel;
            for (int32_t i = 0; i < count; ++i) {
                const auto sample = static_cast<float>(amplitude * std::sin(kTwoPi * voice.phase));
                buffer[i] = sounded ? buffer[i] + sample : sample;
                voice.phase += voice.step;
                // Subtracting the floor keeps the phase in [0, 1), so sin never sees a large
                // argument, however long a voice runs.
                voice.phase -= std::floor(voice.phase);
            }
            sounded = true;
        }
        return sounded;
    }

    // Every voice stops, including those past trackCount_; phase, level and length are kept.
    void Silence() override {
        for (Voice& voice : voices_) voice.ticksLeft = 0;
    }

    // Only Length has texts, for example 1 gives "1 tick" and 128 gives "128 ticks". The pointer
    // refers to text_, which the next call overwrites.
    const char* ValueText(int32_t param, int32_t value) override {
        if (param != kLength || value < 1 || value > 0xFF) return nullptr;
        std::snprintf(text_, sizeof text_, "%d tick%s", static_cast<int>(value), value == 1 ? "" : "s");
        return text_;
    }

private:
    void ClearRows() {
        for (TrackValues& row : rows_) row = TrackValues{kNoLevel, kNoNote, kNoLength};
    }

    // The frequency is counted in semitones from A-4. A-4 itself gives 0 semitones, which is 220
    // Hz before detune. A detune of 100 cents adds exactly one semitone, because the attribute is
    // divided by 100 before being added.
    void Start(Voice& voice, uint8_t note) const {
        const int semitones =
            (NoteOctave(note) - kA4Octave) * kSemitonesPerOctave + NoteSemitone(note) - kA4Semitone;
        const double hz = kA4Hz * std::exp2((semitones + attributes_[kDetune] / 100.0) / kSemitonesPerOctave);
        // The rate falls back to 44100 when the host has set no timing or a rate that is not
        // positive.
        const int32_t rate = timing != nullptr && timing->sampleRate > 0 ? timing->sampleRate : 44100;
        voice.phase = 0;
        voice.step = hz / rate;
        // ticksLeft takes the length most recently set by a row, or the initial 4.
        voice.ticksLeft = voice.length;
    }

    Voice voices_[kMaxTracks];
    TrackValues rows_[kMaxTracks] = {};
    int32_t attributes_[kAttributes] = {kDetuneAttribute.initialValue};
    int32_t trackCount_ = 0;
    char text_[16] = {};
};

}  // namespace

extern "C" SINE_EXPORT const MachineDescription* GetInfo() { return &kDescription; }

// With nothrow new, a failed allocation returns null instead of throwing across the C interface;
// the tests free the machine with delete.
extern "C" SINE_EXPORT MachineBase* CreateMachine() { return new (std::nothrow) SineMachine(); }

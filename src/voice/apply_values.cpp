// Turning one tick's row of parameter bytes into the voice's per-sample
// factors: filter settings, pitch and table level, segment lengths, the attack
// ramp, the pitch slide and the cutoff envelope.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "machine/description.h"
#include "voice/track_voice.h"
#include "voice/voice_context.h"

namespace {

// Frequency in Hz of each semitone (C to B) at octave 4.
constexpr double noteFrequency[12] = {
    130.8127, 138.5913, 146.8324, 155.5635, 164.8138, 174.6141,
    184.9972, 195.9977, 207.6523, 220.0,    233.0819, 246.9417,
};

// 2 to the power (octave - 4), held in single precision.
constexpr float octaveFactor[10] = {0.0625f, 0.125f, 0.25f, 0.5f, 1.0f, 2.0f, 4.0f, 8.0f, 16.0f, 32.0f};

constexpr double kByteScale = 0.0078125;  // 1/128: byte 128 is full scale
constexpr double kCutoffFloor = 0.0001;   // cutoff byte 0 still leaves the filter a position
constexpr double kAttackRange = 10000.0;  // 1 / kMinAmplitude
// Max Resonance counts thousandths of the filter's full resonance.
constexpr double kMaxResonanceScale = 0.001;
// 1/127: a Resonance byte of 127 reaches Max Resonance (128, the top of the
// byte's range, goes just past it).
constexpr double kResonanceByteScale = 0.007874015748031496;
constexpr double kLevel0Samples = kWaveformLevel0Samples;
constexpr float kAttackShare = 0.1f;   // of a tick
constexpr float kReleaseShare = 0.2f;  // of a tick
// Level 11 is one sample, the first of level 10: the most the table layout
// offers for notes above half the sample rate.
constexpr int32_t kTopLevel = 11;

constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();

// Advance per output sample, in samples of table level 0.
double BaseStep(uint8_t note, int32_t sampleRate) {
    return kLevel0Samples / (sampleRate / noteFrequency[NoteSemitone(note) - 1]) *
           octaveFactor[NoteOctave(note)];
}

// A sample count that a 64-bit computation produced, held to what an int32_t
// segment can count.
int32_t ClampLength(int64_t samples) {
    return static_cast<int32_t>(std::clamp<int64_t>(samples, std::numeric_limits<int32_t>::min(), kInt32Max));
}

// The per-sample factor that takes a ramp through `ratio` in `length`
// samples. An empty ramp is never applied; 1.0 keeps it finite.
double RampFactor(double ratio, int32_t length) { return length > 0 ? std::pow(ratio, 1.0 / length) : 1.0; }

}  // namespace

void TrackVoice::ApplyValues(const TrackValues& row) {
    const int32_t* attributes = owner->attributes;
    bool envelopeChanged = false;

    if (row.resonance != kTrackParameters[kParamResonance]->emptyValue) {
        // Not limited here: the filter treats a damping below 0 as 0.
        damping = 1.0 - ((attributes[kAttrMaxResonance] * kMaxResonanceScale) * row.resonance) *
                            kResonanceByteScale;
    }
    if (row.cutoff != kTrackParameters[kParamCutoff]->emptyValue) {
        cutoff = std::min(kCutoffFloor + row.cutoff * kByteScale, 1.0);
        envelopeChanged = true;
    }
    if (row.envmod != kTrackParameters[kParamEnvmod]->emptyValue) {
        envMod = row.envmod * kByteScale;
        envelopeChanged = true;
    }
    if (row.decay != kTrackParameters[kParamDecay]->emptyValue) {
        // (decay + 1) sixteenths of a tick.
        decayLength = ClampLength((int64_t{row.decay} + 1) * TickSamples(*this) >> 4);
        envelopeChanged = true;
    }
    if (row.waveform != kEmptyByte) {
        // The level stays: a sounding note reads on at its level in the new table.
        if (const int16_t* table = HostWaveform(*this, row.waveform)) waveTable = table;
    }

    const uint8_t note = row.note;
    if (note == kNoNote) {
        // A volume change without a note reaches only a voice that sounds; a
        // ramp under way carries on from the new amplitude with its old factor.
        if (row.volume != kEmptyByte && segment != kOff) {
            volume = row.volume * kByteScale;
            amplitude = volume;
        }
    } else if (note != kNoteIgnored && IsNoteByte(note)) {
        const int32_t sampleRate = SampleRate(*this);
        const int32_t tickSamples = TickSamples(*this);
        // A note needs a sane clock and a table to read; without them the
        // host is misconfigured and the note is dropped.
        if (sampleRate >= kMinSampleRate && tickSamples >= 1 && waveTable != nullptr) {
            StartNote(row, sampleRate, tickSamples);
            envelopeChanged = true;
        }
    }

    if (envelopeChanged) {
        const double peak = std::min(cutoff + envMod, 1.0);
        // A decay of no samples drops the envelope straight to the cutoff.
        envDecayFactor = decayLength > 0 ? std::pow(cutoff / peak, 1.0 / decayLength) : 0.0;
        // Where the envelope would stand had these values held since the note began.
        filterEnv = peak * std::pow(envDecayFactor, elapsed);
    }
}

void TrackVoice::StartNote(const TrackValues& row, int32_t sampleRate, int32_t tickSamples) {
    const double t = BaseStep(row.note, sampleRate);

    // The sine table with Sine Kliks off always plays its full 2048-sample
    // cycle; otherwise the smallest level L with t <= 2^L keeps the step at
    // most one sample of that level per output sample.
    const int16_t* sineTable = HostWaveform(*this, 0);
    int32_t level = 0;
    if (!(waveTable == sineTable && owner->attributes[kAttrSineKliks] == 0)) {
        while (level < kTopLevel && t > static_cast<double>(int64_t{1} << level)) ++level;
    }
    const double levelScale = static_cast<double>(int32_t{1} << level);

    volume = 1.0;
    // Level 11 reads the first sample of level 10 alone.
    levelOffset = WaveformLevelStart(std::min(level, kWaveformLevels - 1));
    levelMask = WaveformLevelLength(level) - 1;
    phaseStep = t / levelScale;
    if (row.volume != kEmptyByte) volume = row.volume * kByteScale;

    const int64_t ticks = row.noteLength == kEmptyLength ? 1 : row.noteLength;
    // Attack and release are shares of one tick, the sustain the rest of the note.
    const int32_t attack = static_cast<int32_t>(tickSamples * static_cast<double>(kAttackShare));
    const int32_t release = static_cast<int32_t>(tickSamples * static_cast<double>(kReleaseShare));
    segmentLeft = attack;
    releaseLength = release;
    sustainLength = ClampLength(ticks * tickSamples - attack - release);

    if (segment == kSustain) {
        // Joins without a ramp: the sustain holds ampFactor at 1.0.
        amplitude = volume;
    } else {
        amplitude = kMinAmplitude;
        ampFactor = RampFactor(volume * kAttackRange, attack);
    }

    stepFactor = 1.0;
    slideFactor = 1.0;
    segment = kAttack;
    elapsed = 0;

    if (row.noteLength != kEmptyLength && row.slideNote != kNoNote && row.slideNote != kNoteIgnored &&
        IsNoteByte(row.slideNote)) {
        // An exponential glide that reaches the slide note's step, read at
        // this note's level, when the sustain ends.
        const double t2 = BaseStep(row.slideNote, sampleRate);
        slideFactor = RampFactor((t2 / levelScale) / phaseStep, sustainLength);
    }
}

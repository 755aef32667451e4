// A second, independently written model of the machine: plain records, one
// step per line, each formula in the operation order that makes the output
// bit-exact. The comparison test drives it and the built module side by side
// through the same songs and expects the same bits.
#pragma once

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "contract/host_services.h"
#include "contract/timing_info.h"
#include "machine/track_values.h"

namespace reference {

// Frequency in Hz of each semitone (C to B) at octave 4.
constexpr double kNoteFrequency[12] = {130.8127, 138.5913, 146.8324, 155.5635, 164.8138, 174.6141,
                                       184.9972, 195.9977, 207.6523, 220.0,    233.0819, 246.9417};
// Octave multipliers, single precision on purpose: the pitch is computed
// from these rounded values.
constexpr float kOctaveFactor[10] = {0.0625f, 0.125f, 0.25f, 0.5f, 1.0f, 2.0f, 4.0f, 8.0f, 16.0f, 32.0f};

constexpr uint8_t kByteEmpty = 255;                 // Cutoff, Resonance, Envmod, Decay, Waveform, Volume
constexpr int kHighestLevel = 11;                   // one sample of level 10: only notes above half the rate
constexpr double kMagicFloor = 6755399441055744.0;  // 1.5 * 2^52

// Order matters: Generate advances with segment++ and treats every value up to kRelease as
// sounding, so kOff has to follow kTail.
enum Segment : int32_t { kAttack = 0, kSustain = 1, kRelease = 2, kTail = 3, kOff = 4 };

// The low nibble is the semitone 1 to 12 and the high nibble the octave 0 to 9, which keeps the
// index into kOctaveFactor in range; 0x4A is semitone 10 in octave 4.
inline bool IsNoteValue(uint8_t n) {
    const int semitone = n & 15, octave = n >> 4;
    return semitone >= 1 && semitone <= 12 && octave <= 9;
}

// Advance per output sample in samples of table level 0.
inline double BaseStep(uint8_t note, int32_t sampleRate) {
    // For 0x4A at 22050 Hz: 22050 / 220.0 = 100.227 samples per cycle, 2048 / 100.227 = 20.43,
    // times the factor 1.0.
    const int semitone = note & 15, octave = note >> 4;
    return 2048.0 / (static_cast<double>(sampleRate) / kNoteFrequency[semitone - 1]) *
           static_cast<double>(kOctaveFactor[octave]);
}

// Saturates instead of wrapping, so very long notes or counts stop at the int32 limits.
inline int32_t ClampToInt32(int64_t v) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

struct Machine;

// Render calls Generate and then Filter on the same buffer, so Filter always runs over what
// Generate just wrote; ApplyValues only sets targets and restarts segments between blocks.
struct Voice {
    double cutoff = 0, filterEnv = 0, damping = 0, envDecayFactor = 0, bandState = 0, lowState = 0;
    double phase = 0, phaseStep = 0, stepFactor = 0, amplitude = 0, ampFactor = 0, slideFactor = 0;
    double volume = 0, envMod = 0;
    const int16_t* waveTable = nullptr;
    // segmentLeft counts the samples left in the current Segment; levelOffset and levelMask pick
    // one level of the wave table and wrap indices inside it.
    int32_t decayLength = 0, levelOffset = 0, levelMask = 0, segment = kOff, segmentLeft = 0;
    // elapsed counts the samples generated since the last note started, so a filter change
    // mid-note resumes the envelope where its decay has got to.
    int32_t sustainLength = 0, releaseLength = 0, elapsed = 0;
    Machine* owner = nullptr;

    void Reset();
    void Halt();
    void ApplyValues(const TrackValues& row);
    void Generate(float* out, int32_t count);
    void Oscillate(float* out, int32_t n);
    void Filter(float* buffer, int32_t count);
};

struct Machine {
    TimingInfo* timing = nullptr;  // shared with the module under comparison
    HostServices* host = nullptr;  // only its tables are used; the scratch buffer is our own
    // Index 0 scales resonance by thousandths in ApplyValues; a nonzero index 1 makes the sine
    // table pick a level like the other tables.
    int32_t attributes[2] = {960, 0};
    int32_t trackCount = 0;
    Voice voices[8];
    std::vector<float> scratch;

    // timing and host must be set first: Reset reads the tick length and a waveform table through
    // owner.
    void Initialize() {
        for (Voice& v : voices) {
            v.owner = this;
            v.Reset();
        }
    }
    int32_t TracksInUse() const { return std::min(trackCount, 8); }
    void OnTick(const TrackValues* rows) {
        for (int32_t i = 0; i < TracksInUse(); ++i) voices[i].ApplyValues(rows[i]);
    }
    void Silence() {
        for (int32_t i = 0; i < TracksInUse(); ++i) voices[i].Halt();
    }
    // Returns false for a count below 1 or when no voice sounds; in both cases the buffer is left
    // unwritten.
    bool Render(float* buffer, int32_t count) {
        if (count < 1) return false;
        bool sounded = false;
        for (int32_t i = 0; i < TracksInUse(); ++i) {
            Voice& v = voices[i];
            if (v.segment == kOff) continue;
            if (!sounded) {
                // The first sounding voice overwrites the buffer: no 0 + x, so a
                // -0.0 sample stays -0.0.
                v.Generate(buffer, count);
                v.Filter(buffer, count);
                sounded = true;
            } else {
                scratch.resize(static_cast<size_t>(count));
                v.Generate(scratch.data(), count);
                v.Filter(scratch.data(), count);
                // Voices are summed in track order, which fixes the float rounding of the mix.
                for (int32_t k = 0; k < count; ++k) buffer[k] += scratch[k];
            }
        }
        return sounded;
    }
};

inline void Voice::Reset() {
    cutoff = 1.0;
    damping = 1.0;
    bandState = 0;
    lowState = 0;
    phase = 0;
    phaseStep = 1.0;
    amplitude = 1.0;
    ampFactor = 1.0;
    envMod = 0;
    // The same length that a decay byte of 0 gives in ApplyValues: (0 + 1) * tickSamples >> 4.
    decayLength = owner->timing->tickSamples >> 4;
    segment = kOff;
    if (const int16_t* table = owner->host->WaveformTable(1)) waveTable = table;
    levelOffset = 0;
}

// Phase, amplitude and the filter settings survive, so the next note continues from them.
inline void Voice::Halt() {
    segment = kOff;
    bandState = 0;
    lowState = 0;
    ampFactor = 1.0;
}

inline void Voice::ApplyValues(const TrackValues& row) {
    const int32_t sampleRate = owner->timing->sampleRate;
    const int32_t tickSamples = owner->timing->tickSamples;
    bool envelope = false;

    if (row.resonance != kByteEmpty)
        damping = 1 - ((owner->attributes[0] * 0.001) * row.resonance) * 0.007874015748031496;
    if (row.cutoff != kByteEmpty) {
        // Byte 128 gives 1.0001, which is clamped to 1.
        cutoff = 0.0001 + row.cutoff * 0.0078125;
        if (cutoff > 1.0) cutoff = 1.0;
        envelope = true;
    }
    if (row.envmod != kByteEmpty) {
        envMod = row.envmod * 0.0078125;
        envelope = true;
    }
    if (row.decay != kByteEmpty) {
        // The product is taken in 64 bits before the shift; decay 64 with 2756-sample ticks gives
        // 65 * 2756 >> 4 = 11196 samples.
        decayLength = ClampToInt32((static_cast<int64_t>(row.decay) + 1) * tickSamples >> 4);
        envelope = true;
    }
    if (row.waveform != kByteEmpty) {
        if (const int16_t* table = owner->host->WaveformTable(row.waveform)) waveTable = table;
    }

    const uint8_t n = row.note;
    // No note only sets the volume, and only on a voice that still sounds; a note starts only with
    // a valid value, a rate of at least 56, a positive tick and a table.
    if (n == kNoNote) {
        if (row.volume != kByteEmpty && segment != kOff) {
            volume = row.volume * 0.0078125;
            amplitude = volume;
        }
    } else if (n != kNoteIgnored && IsNoteValue(n) && sampleRate >= 56 && tickSamples >= 1 &&
               waveTable != nullptr) {
        const double t = BaseStep(n, sampleRate);
        const int16_t* sine = owner->host->WaveformTable(0);
        int level = 0;
        // The sine table with attributes[1] at 0 always plays level 0; otherwise the level is the
        // smallest L with t <= 2^L, capped at 11, so t = 20.43 gives 5.
        if (!(waveTable == sine && owner->attributes[1] == 0))
            while (level < kHighestLevel && t > std::ldexp(1.0, level)) ++level;
        const double levelScale = std::ldexp(1.0, level);

        volume = 1.0;
        // Levels lie one after another, each half as long: level 0 at 0 with mask 2047, level 1 at
        // 2048, level 2 at 3072, level 5 at 0xF80 = 3968 with mask 63.
        levelOffset = ~(0xFFC >> level) & 0xFFC;
        levelMask = (2048 >> level) - 1;
        // The step in samples of the chosen level: 20.43 / 32 = 0.638.
        phaseStep = t / levelScale;
        if (row.volume != kByteEmpty) volume = row.volume * 0.0078125;
        const int32_t ticks = row.noteLength != 0 ? row.noteLength : 1;

        // 0.1f and 0.2f are widened after float rounding; with 2756-sample ticks the attack is
        // 275, the release 551 and one tick's sustain 1930.
        const int32_t attackLength = static_cast<int32_t>(tickSamples * static_cast<double>(0.1f));
        const int32_t releaseLen = static_cast<int32_t>(tickSamples * static_cast<double>(0.2f));
        segmentLeft = attackLength;
        releaseLength = releaseLen;
        sustainLength = ClampToInt32(static_cast<int64_t>(ticks) * tickSamples - attackLength - releaseLen);

        // A note arriving during sustain jumps straight to its volume; otherwise amplitude starts
        // at 0.0001 and ampFactor multiplies it up to volume after attackLength samples.
        if (segment == kSustain) {
            amplitude = volume;
        } else {
            amplitude = 0.0001;
            ampFactor = attackLength == 0 ? 1.0 : std::pow(volume * 10000, 1.0 / attackLength);
        }
        stepFactor = 1.0;
        slideFactor = 1.0;
        segment = kAttack;
        elapsed = 0;
        envelope = true;

        const uint8_t slide = row.slideNote;
        // A slide needs an explicit length; its factor carries the step from phaseStep to the
        // slide note's step, measured in the same level, over the sustain.
        if (row.noteLength != 0 && slide != 0 && slide != 255 && IsNoteValue(slide)) {
            const double t2 = BaseStep(slide, sampleRate);
            slideFactor =
                sustainLength == 0 ? 1.0 : std::pow((t2 / levelScale) / phaseStep, 1.0 / sustainLength);
        }
    }

    if (envelope) {
        // The filter envelope starts at cutoff + envMod, capped at 1, and decays to cutoff over
        // decayLength samples; elapsed places it mid-decay when the note is older.
        double peak = cutoff + envMod;
        if (peak > 1.0) peak = 1.0;
        // A decayLength of 0 gives a factor of 0, so Filter drops the envelope to cutoff after one
        // sample.
        envDecayFactor = decayLength <= 0 ? 0.0 : std::pow(cutoff / peak, 1.0 / decayLength);
        filterEnv = peak * std::pow(envDecayFactor, elapsed);
    }
}

inline void Voice::Generate(float* out, int32_t count) {
    elapsed = ClampToInt32(static_cast<int64_t>(elapsed) + count);
    int32_t remaining = count;
    do {
        const int32_t n = std::min(segmentLeft, remaining);
        // Tail and off fill the rest of the block with zeros, not only n samples, so a tail ending
        // mid-block leaves nothing unwritten when the loop returns.
        if (segment <= kRelease)
            Oscillate(out, n);
        else
            std::fill(out, out + remaining, 0.0f);
        out += n;
        remaining -= n;
        segmentLeft -= n;
        if (segmentLeft == 0) {
            // The post-increment records the segment that ended and moves on; after the tail it
            // reaches kOff.
            const int32_t ended = segment++;
            if (ended == kAttack) {
                segmentLeft = sustainLength;
                stepFactor = slideFactor;
                ampFactor = 1.0;
            } else if (ended == kSustain) {
                segmentLeft = releaseLength;
                ampFactor = (volume == 0 || releaseLength == 0)
                                ? 1.0
                                : std::pow(0.0001 / volume, 1.0 / releaseLength);
                stepFactor = 1.0;
            } else if (ended == kRelease) {
                // During the tail the filter envelope stops moving.
                envDecayFactor = 1.0;
                // The tail lasts 1% of the rate: 220 samples at 22050 Hz.
                segmentLeft = std::max(0, static_cast<int32_t>(owner->timing->sampleRate * 0.01));
            } else {
                return;  // the tail has ended: the voice is off
            }
        }
    } while (remaining > 0);
}

inline void Voice::Oscillate(float* out, int32_t n) {
    // The phase grows without bound; only the table index is wrapped, inside the level chosen in
    // ApplyValues.
    const int16_t* level = waveTable + levelOffset;
    const uint32_t mask = static_cast<uint32_t>(levelMask);
    const double af = ampFactor, sf = stepFactor;
    double p = phase, s = phaseStep;
    double negA = -amplitude;  // carried negated: its products round down as negative numbers

    // Downward rounding makes the magic-number add yield floor(p) and every product round toward
    // minus infinity; the caller's mode is restored at the end.
    const int previous = std::fegetround();
    std::fesetround(FE_DOWNWARD);
    for (int32_t k = 0; k < n; ++k) {
        const double shifted = p + kMagicFloor;
        uint64_t bits;
        std::memcpy(&bits, &shifted, sizeof bits);
        // For p between 0 and 2^51 the low 32 bits of the sum's mantissa hold floor(p) as an
        // integer, and f is the fraction in [0, 1).
        const uint32_t i = static_cast<uint32_t>(bits);
        const double f = p - (shifted - kMagicFloor);
        const double s0 = level[i & mask];
        const double s1 = level[(i + 1) & mask];
        const double v = s0 + (s1 - s0) * f;
        out[k] = static_cast<float>(negA * v);
        // Amplitude, phase and step advance after each sample, so the first sample uses the values
        // left by the previous call.
        negA = negA * af;
        p = p + s;
        s = s * sf;
    }
    phase = p;
    phaseStep = s;
    amplitude = -negA;
    std::fesetround(previous);
}

inline void Voice::Filter(float* buffer, int32_t count) {
    if (count <= 0) return;
    const int32_t sampleRate = owner->timing->sampleRate;
    if (sampleRate < 56) {
        std::fill(buffer, buffer + count, 0.0f);
        return;
    }
    // The highest cutoff is 0.45 of the rate, at most 18000 Hz: 9922.5 at 22050 Hz.
    double top = 0.45 * sampleRate;
    if (top > 18000) top = 18000;
    const double w = 3.141592653589793 / sampleRate;
    double d = damping;
    if (d > 1) d = 1;
    if (d < 0) d = 0;
    // k runs from 0.125 at damping 0 to about 1.414 at damping 1.
    const double k = 0.125 + (1.2892135623730951 * d) * d;
    const double rest = cutoff, decay = envDecayFactor;
    double e = filterEnv, b = bandState, l = lowState;
    double p = -1, a1 = 0, a2 = 0, a3 = 0;

    for (int32_t i = 0; i < count; ++i) {
        double v = std::max(rest, e);
        if (v > 1) v = 1;
        // Coefficients are recomputed only when v changes; the starting p of -1 forces them on the
        // first sample.
        if (v != p) {
            // A cubic curve from 25 Hz up to top: v = 0.5 at 22050 Hz gives 25 + 9897.5 * 0.125 =
            // 1262.2 Hz.
            const double fc = ((top - 25) * v * v * v) + 25;
            const double g = std::tan(fc * w);
            a1 = 1 / (1 + (g + k) * g);
            a2 = a1 * g;
            a3 = g * a2;
            p = v;
        }
        const double x = buffer[i];
        const double u = x - l;
        const double yb = a1 * b + a2 * u;
        const double yl = (l + a2 * b) + a3 * u;
        // Written as (y - s) + y and not as 2y - s, which fixes the rounding.
        b = (yb - b) + yb;
        l = (yl - l) + yl;
        buffer[i] = static_cast<float>(yl);

        // The envelope decays toward the cutoff and is never let below it.
        if (e > rest) {
            e = e * decay;
            if (e < rest) e = rest;
        } else {
            e = rest;
        }
    }
    filterEnv = e;
    // Tiny states are flushed to 0 so that a silent voice does not keep carrying denormal values.
    bandState = std::fabs(b) < 1e-24 ? 0 : b;
    lowState = std::fabs(l) < 1e-24 ? 0 : l;
}

}  // namespace reference

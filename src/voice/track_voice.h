// One track's monophonic voice: wavetable oscillator, segment envelope and
// resonant low-pass filter with a decaying cutoff envelope. A plain record:
// each operation copies what it needs into locals and writes fields back once.
#pragma once

#include <cstdint>

#include "machine/track_values.h"

class SynthMachine;

enum Segment : int32_t {
    kAttack = 0,
    kSustain = 1,
    kRelease = 2,
    kTail = 3,
    kOff = 4,
};

struct TrackVoice {
    double cutoff = 1.0;          // resting cutoff position, 0 to 1
    double filterEnv = 1.0;       // cutoff envelope level, same scale
    double damping = 1.0;         // 1 no resonance, 0 (or below) the most
    double envDecayFactor = 1.0;  // per-sample factor of filterEnv; 1.0 holds it
    double bandState = 0.0;       // band-pass integrator
    double lowState = 0.0;        // low-pass integrator
    double phase = 0.0;           // read position in samples of the selected level
    double phaseStep = 1.0;       // advance of phase per output sample
    double stepFactor = 1.0;      // per-sample factor of phaseStep (slide)
    double amplitude = 1.0;
    double ampFactor = 1.0;    // per-sample factor of amplitude
    double slideFactor = 1.0;  // stepFactor of the coming sustain
    double volume = 1.0;       // note volume, 128 -> 1.0
    double envMod = 0.0;       // cutoff envelope depth
    const int16_t* waveTable = nullptr;
    int32_t decayLength = 0;  // cutoff envelope decay, in samples
    int32_t levelOffset = 0;  // first sample of the selected level
    int32_t levelMask = 0;    // samples in the selected level minus one
    int32_t segment = kOff;
    int32_t segmentLeft = 0;
    int32_t sustainLength = 0;
    int32_t releaseLength = 0;
    int32_t elapsed = 0;  // samples since the note began
    SynthMachine* owner = nullptr;

    void Reset();
    void Halt();
    void ApplyValues(const TrackValues& row);
    // The note part of ApplyValues, for a row whose Note byte is a note.
    void StartNote(const TrackValues& row, int32_t sampleRate, int32_t tickSamples);
    void Generate(float* out, int32_t count);
    void Oscillate(float* out, int32_t n);
    void Filter(float* buffer, int32_t count);
};

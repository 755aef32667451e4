// One MIDI channel played on one track of the machine: which rows its notes
// become, at which frame, and when the channel next needs a row.
#pragma once

#include <cstdint>
#include <limits>

// Octobass's track parameters, in row order: the plug-in is made for this
// machine alone and names them.
enum RowByte : int32_t {
    kRowCutoff = 0,
    kRowResonance,
    kRowEnvmod,
    kRowDecay,
    kRowWaveform,
    kRowNote,
    kRowVolume,
    kRowLength,
    kRowSlide,
    kRowBytes,
};

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
// Note lenght of a note whose key is held: the longest the machine plays. A
// key held longer is renewed by a joining row before the sustain ends.
constexpr uint8_t kHeldTicks = 255;
// Note lenght of a note-off and of a glide: the note ends one tick later.
constexpr uint8_t kEndingTicks = 1;
constexpr uint8_t kQuietVolume = 1;  // the machine's lowest volume (1/128)

// Segment lengths the voice gives a note row: attack and release are a tenth
// and a fifth of a tick (in the machine's single-precision shares), the
// sustain the rest of the note.
struct NoteSegments {
    int32_t attack = 0;
    int32_t sustain = 0;
    int32_t release = 0;
};
NoteSegments SegmentsOf(int32_t tickSamples, int32_t noteTicks);

// Velocity 1 to 127 as Volume: 127 is 80 hex (100%), never below 01.
uint8_t VolumeFromVelocity(int velocity);
// A 7-bit controller value on a 0 to 128 byte scale: 127 is 128.
uint8_t ByteFromController(int value);

class MidiTrack {
public:
    // Forgets every key and note; the voice is taken to be silent.
    void Reset(uint8_t cutoff, uint8_t envmod, uint8_t decay, int32_t tickSamples);

    // Key events take effect at the next Update at or after frame.
    void Press(uint8_t note, uint8_t volume, int64_t frame);
    void Release(uint8_t note, int64_t frame);
    void ReleaseAll(int64_t frame);
    // All sound off: every key released, and the voice drops to the lowest
    // volume at once.
    void Quieten(int64_t frame);

    // The frame at which Update must next run, kNever when nothing is due.
    int64_t Wake() const { return wake_; }
    // Writes into row (the track's row in the machine, bytes at their empty
    // values or already holding this frame's control bytes) whatever the
    // channel's keys ask of the voice at frame. Returns true when it wrote.
    bool Update(int64_t frame, int32_t tickSamples, uint8_t* row);

    // Control bytes the plug-in writes into this track's row, kept so that
    // the rows here can continue the cutoff envelope where it stands.
    void SetCutoff(uint8_t cutoff) { cutoff_ = cutoff; }
    void SetEnvmod(uint8_t envmod) { envmod_ = machineEnvmod_ = envmod; }
    void SetDecay(uint8_t decay, int32_t tickSamples);

private:
    struct Key {
        uint8_t note;
        uint8_t volume;
    };
    static constexpr int kMaxKeys = 16;

    void RemoveKey(uint8_t note);
    void Ask(int64_t frame);
    // A row with a note: the voice restarts its envelope and segments there.
    void WriteNote(uint8_t* row, uint8_t note, uint8_t volume, uint8_t ticks, uint8_t slide, int64_t frame,
                   int32_t tickSamples);
    // Envmod and Decay of a new note: the channel's own.
    void WriteNoteEnvelope(uint8_t* row, int32_t tickSamples);
    // Envmod and Decay of a row that only continues the sounding note: a
    // depth and decay that carry on from the level the envelope has reached.
    // Called before WriteNote, which moves the envelope's start.
    void WriteContinuedEnvelope(uint8_t* row, int64_t frame, int32_t tickSamples);

    Key keys_[kMaxKeys] = {};
    int keyCount_ = 0;
    bool quieten_ = false;
    bool releasedAll_ = false;  // the last key went up since the last Update
    int64_t wake_ = kNever;

    // The voice as the rows written so far have set it.
    bool started_ = false;   // a note row has been written
    bool holding_ = false;   // the last note row is held for a key
    int64_t noteFrame_ = 0;  // frame of the last note row
    NoteSegments segments_;
    uint8_t note_ = 0;    // the note sounding, or the one a glide is heading to
    uint8_t volume_ = 0;  // the Volume of the note sounding

    // Cutoff envelope: the channel's bytes, and what the machine holds now.
    uint8_t cutoff_ = 128;
    uint8_t envmod_ = 0;
    uint8_t decay_ = 64;
    uint8_t machineEnvmod_ = 0;
    int32_t machineDecaySamples_ = 0;
};

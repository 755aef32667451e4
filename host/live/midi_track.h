// One MIDI channel played on one track of the machine: which rows its notes
// become, at which frame, and when the channel next needs a row.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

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
// The longest a note-off's row and an all-sound-off's row last: the note is
// silent that long after them. The release is the last fifth of it.
constexpr double kReleaseSeconds = 0.015;
constexpr double kQuietSeconds = 0.004;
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
// The note byte of a MIDI key, keys above the machine's highest octave
// folded down by octaves; nullopt for keys outside 0 to 127.
std::optional<uint8_t> NoteByteOfKey(int key);

// The ticks a channel writes its rows under. A row's tick sets its note's
// segments when the machine reads the row, so a note-off row read under a
// short tick of its own ends the note within that tick, while the note
// before it keeps the lengths of the song's tick.
struct LiveTicks {
    int32_t tick = 0;     // the song's tick: note-ons, glides, renewals
    int32_t release = 0;  // a note-off's row: at most the song's tick
    int32_t quiet = 0;    // an all-sound-off's row: at most the song's tick
};

class MidiTrack {
public:
    // Forgets every key and note; the voice is taken to be silent.
    void Reset(uint8_t cutoff, uint8_t resonance, uint8_t envmod, uint8_t decay, int32_t tickSamples);

    // Key events take effect at the next Update at or after frame.
    void Press(uint8_t note, uint8_t volume, int64_t frame);
    void Release(uint8_t note, int64_t frame);
    void ReleaseAll(int64_t frame);
    // The sustain pedal: while it is down a released key sounds on until the
    // pedal goes up.
    void Pedal(bool down, int64_t frame);
    // All sound off: every key and the pedal released, and the voice ramps
    // down within the quiet tick.
    void Quieten(int64_t frame);

    // The frame at which Update must next run, kNever when nothing is due.
    int64_t Wake() const { return wake_; }
    // Writes into row (the track's row, bytes at their empty values or
    // already holding this frame's control bytes) whatever the channel's
    // keys ask of the voice at frame. Returns the tick the machine must read
    // the row's note under, 0 when nothing was written; Envmod and Decay are
    // always read under the song's tick, after the note.
    int32_t Update(int64_t frame, const LiveTicks& ticks, uint8_t* row);

    // Control bytes written into this track's row, kept so that the rows
    // here can continue the cutoff envelope where it stands.
    void SetCutoff(uint8_t cutoff) { cutoff_ = cutoff; }
    void SetResonance(uint8_t resonance) { resonance_ = resonance; }
    void SetEnvmod(uint8_t envmod) { envmod_ = machineEnvmod_ = envmod; }
    void SetDecay(uint8_t decay, int32_t tickSamples);

private:
    struct Key {
        uint8_t note;
        uint8_t volume;
        bool pedalled;  // let go while the pedal is down
    };
    static constexpr int kMaxKeys = 16;

    void RemoveKey(uint8_t note);
    void Ask(int64_t frame);
    // The key's last holder went: the note ends at the next Update.
    void Ended(int64_t frame);
    // A row with a note: the voice restarts its envelope and segments there.
    void WriteNote(uint8_t* row, uint8_t note, uint8_t volume, uint8_t ticks, uint8_t slide, int64_t frame,
                   int32_t tickSamples);
    // A note's end: the sounding note joins itself for one tick of
    // tickSamples; its envelope bytes are read under the song's tick.
    void WriteEnding(uint8_t* row, uint8_t volume, int64_t frame, int32_t tickSamples,
                     int32_t songTickSamples);
    // Envmod and Decay of a new note: the channel's own.
    void WriteNoteEnvelope(uint8_t* row, int32_t tickSamples);
    // Envmod and Decay of a row that only continues the sounding note: a
    // depth and decay that carry on from the level the envelope has reached.
    // Called before WriteNote, which moves the envelope's start.
    void WriteContinuedEnvelope(uint8_t* row, int64_t frame, int32_t tickSamples);

    Key keys_[kMaxKeys] = {};
    int keyCount_ = 0;
    bool pedal_ = false;
    bool quieten_ = false;
    bool releasedAll_ = false;  // the last key went up since the last Update
    int64_t wake_ = kNever;

    // The voice as the rows written so far have set it.
    bool started_ = false;  // a note row has been written
    bool holding_ = false;  // the last note row is held for a key
    bool ending_ = false;   // the last note row ends the note
    // An ending note's filter loses its resonance as the note fades, so that
    // it stops ringing within the release tick; the next note brings the
    // channel's Resonance back.
    bool dampPending_ = false;
    bool damped_ = false;
    int64_t dampFrame_ = 0;
    int64_t noteFrame_ = 0;  // frame of the last note row
    NoteSegments segments_;
    uint8_t note_ = 0;    // the note sounding, or the one a glide is heading to
    uint8_t volume_ = 0;  // the Volume of the note sounding

    // Cutoff envelope: the channel's bytes, and what the machine holds now.
    uint8_t cutoff_ = 128;
    uint8_t resonance_ = 0;
    uint8_t envmod_ = 0;
    uint8_t decay_ = 64;
    uint8_t machineEnvmod_ = 0;
    int32_t machineDecaySamples_ = 0;
};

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
// Note lenght of a fade's end row and of a glide: the note ends one tick later.
constexpr uint8_t kEndingTicks = 1;
// A note ends by a fade the channel writes as Volume rows, a raised cosine
// from the note's level down (its Resonance falls alike), so no step is
// larger than a Volume byte's. Near silence the voice's own release takes
// over from kReleaseFrom bytes: a joining row of the note, read under an end
// tick whose last fifth is that release, ends the note smoothly there. Then
// the filter, its input silent, opens over the drain, so that it has rung
// out before the voice stops.
constexpr double kFadeSeconds = 0.012;  // a note-off
constexpr double kReleaseSeconds = 0.002;
constexpr double kDrainSeconds = 0.006;
constexpr double kQuietFadeSeconds = 0.0028;  // all sound off, and a key struck again
constexpr double kQuietReleaseSeconds = 0.0005;
constexpr double kQuietDrainSeconds = 0.0016;
constexpr uint8_t kQuietLift = 10;  // Cutoff bytes a quick fade opens the filter by
constexpr double kReleaseFrom = 2;  // Volume bytes
constexpr uint8_t kOpenCutoff = 128;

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

// The ticks and lengths a channel writes its rows under, in samples.
struct LiveTicks {
    int32_t tick = 0;  // the song's tick: note-ons, glides, renewals, fades
    // A note-off: its fade, the end tick of the row that ends it, the drain.
    int32_t fade = 0;
    int32_t end = 0;
    int32_t drain = 0;
    // The same for all sound off and a key struck again.
    int32_t quietFade = 0;
    int32_t quietEnd = 0;
    int32_t quietDrain = 0;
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
    // All sound off: every key released and the voice faded out quickly,
    // pedalled notes too.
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
        uint8_t presses;  // note-ons not yet matched by a note-off
        bool pedalled;    // every press let go while the pedal is down
    };
    static constexpr int kMaxKeys = 16;

    void RemoveKey(uint8_t note);
    void Ask(int64_t frame);
    // The key's last holder went: the note ends at the next Update.
    void Ended(int64_t frame);
    // A row with a note: the voice restarts its envelope and segments there.
    void WriteNote(uint8_t* row, uint8_t note, uint8_t volume, uint8_t ticks, uint8_t slide, int64_t frame,
                   int32_t tickSamples);
    // Envmod and Decay of a new note: the channel's own.
    void WriteNoteEnvelope(uint8_t* row, int32_t tickSamples);
    // Envmod and Decay of a row that only continues the sounding note: a
    // depth and decay that carry on from the level the envelope has reached.
    // Called before WriteNote, which moves the envelope's start.
    void WriteContinuedEnvelope(uint8_t* row, int64_t frame, int32_t tickSamples);

    // The sounding note's level at frame, in Volume bytes (not rounded).
    double LevelAt(int64_t frame) const;
    // Starts the fade of the sounding note from its level at frame.
    // lift: Cutoff bytes the filter opens by over the fade.
    void StartFade(int64_t frame, int32_t length, int32_t endTick, int32_t drain, uint8_t lift);
    // The fade's bytes at frame: Volume, Resonance and Cutoff.
    void FadeBytes(int64_t frame, uint8_t* bytes) const;
    uint8_t DrainCutoff(int64_t frame) const;
    // One step of the fade or of the drain; returns the tick to read row under, 0 for none.
    int32_t Fade(int64_t frame, const LiveTicks& ticks, uint8_t* row);
    int32_t Drain(int64_t frame, const LiveTicks& ticks, uint8_t* row);

    Key keys_[kMaxKeys] = {};
    int keyCount_ = 0;
    bool pedal_ = false;
    bool quieten_ = false;
    bool struck_ = false;       // the sounding key pressed again
    bool releasedAll_ = false;  // the last key went up since the last Update
    int64_t releasedAt_ = 0;    // frame the last key went up
    int64_t pressedAt_ = 0;     // frame of the newest key
    bool afresh_ = false;       // the next note follows a gap: it attacks afresh
    int64_t wake_ = kNever;

    // The voice as the rows written so far have set it.
    bool started_ = false;      // a note row has been written
    bool holding_ = false;      // the last note row is held for a key
    bool ending_ = false;       // the last note row ends a faded note
    bool freshAttack_ = false;  // the last note row rose from silence
    // A fade changes the voice's Cutoff and Resonance; the next note brings
    // the channel's back.
    bool damped_ = false;
    int64_t noteFrame_ = 0;  // frame of the last note row
    NoteSegments segments_;
    uint8_t note_ = 0;    // the note sounding, or the one a glide is heading to
    uint8_t volume_ = 0;  // the Volume of the note sounding

    // The fade under way, the row that ends it, then the drain after it.
    bool fading_ = false;
    bool endWritten_ = false;
    bool draining_ = false;
    int64_t fadeStart_ = 0;
    int32_t fadeLength_ = 1;
    uint8_t fadeLift_ = 0;
    int32_t fadeEndTick_ = 1;
    int64_t endRowFrame_ = 0;   // where the end row is due
    int64_t releaseStart_ = 0;  // where the end row's release begins: no fade rows from there
    int64_t releaseEnd_ = 0;    // and ends: the drain starts, a waiting key attacks
    int32_t drainLength_ = 1;
    double fadeLevel_ = 0;  // in Volume bytes
    uint8_t fadeResonance_ = 0;
    uint8_t fadeCutoff_ = 128;
    uint8_t written_[3] = {};  // the fade's bytes last written
    uint8_t drainCutoff_ = 128;

    // Cutoff envelope: the channel's bytes, and what the machine holds now.
    uint8_t cutoff_ = 128;
    uint8_t resonance_ = 0;
    uint8_t envmod_ = 0;
    uint8_t decay_ = 64;
    uint8_t machineEnvmod_ = 0;
    int32_t machineDecaySamples_ = 0;
};

// The machine played live as an instrument: MIDI messages and control values
// in at the frame they arrive, samples out. A front-end (the LV2 plug-in, the
// page's audio worklet) renders up to an event's frame, hands the event over,
// and renders on; this class writes the channels' rows at their frames, each
// under its own tick. A front-end that also plays a song writes the song's
// rows at their frames too, and the channels' rows go over them.
#pragma once

#include <cstdint>

#include "contract/machine_base.h"
#include "contract/timing_info.h"
#include "live/midi_track.h"

// The controls a channel's controllers move, in their row's order.
enum LiveControl : int32_t {
    kLiveCutoff = 0,
    kLiveResonance,
    kLiveEnvmod,
    kLiveDecay,
    kLiveWaveform,
    kLiveControls,
};

class LiveInstrument {
public:
    static constexpr int32_t kTracks = 8;  // MIDI channels 1 to 8
    // The machine's samples are in the 16-bit table scale; out is 1.0 full scale.
    static constexpr float kTableFullScale = 32768.0f;

    // machine: created, with trackValues for kTracks tracks; timing: the
    // record the machine reads, whose tickSamples this player sets for each
    // row it writes and puts back; emptyRow: kRowBytes empty values. All
    // three outlive the player. The player starts silent, as after Reset.
    LiveInstrument(MachineBase* machine, TimingInfo* timing, const uint8_t* emptyRow);

    // Silence: every key, controller and note forgotten, the frame back to 0.
    // The caller initializes the machine.
    void Reset();
    // Every key and note forgotten, the controllers and the frame kept: for
    // a machine the caller has just silenced.
    void Silence();

    // The song's tick, from the host's tempo or the player's own; takes
    // effect for rows written from now on.
    void SetTick(int32_t tickSamples);
    // A control's value for every channel (0 to 128, Waveform 0 to 4), as a
    // host's control port sets it: it wins over earlier controllers, and a
    // reset controller returns to it.
    void SetControl(LiveControl control, uint8_t value);
    // Writes every channel's Resonance again, for a machine attribute that
    // reaches the voices with it.
    void RewriteResonance();
    // The output level as a factor (1.0 for the machine's own level); a
    // change ramps over kLevelRampSamples.
    void SetLevel(float gain);
    // Render leaves the machine's samples in the table scale, unscaled and
    // without the level, for a front-end that scales them itself (the page's
    // live player, which scales as the offline render does).
    void KeepTableScale(bool keep) { tableScale_ = keep; }
    // A value (kRowBytes columns, in the column's range) for one track, read
    // at the current frame: the knob of a control, or any other column's byte
    // on its own. A control's value is the track's own from now on, as a
    // controller on its channel makes it.
    void SetTrackValue(int32_t track, int32_t column, uint8_t value);

    // One MIDI message (status byte first) at the current frame. Anything
    // malformed or outside channels 1 to 8 is ignored.
    void Midi(const uint8_t* bytes, uint32_t size);
    // A row of the front-end's own for a track (0 to kTracks - 1), kRowBytes
    // long, read at the current frame under the song's tick: its bytes that
    // are not empty, with whatever the track's channel writes at this frame
    // over them.
    void WriteRow(int32_t track, const uint8_t* row);

    // Renders count samples into out (nullptr: time passes unheard), in
    // pieces of at most maxPiece samples, writing the rows the channels ask
    // for at their frames on the way.
    void Render(float* out, int64_t count, int32_t maxPiece);

    // The value a control last took, from a port or a controller on any
    // channel: what a host can show of a controller's work.
    uint8_t InUse(LiveControl control) const { return inUse_[control]; }
    int64_t Frame() const { return now_; }

    static constexpr int32_t kLevelRampSamples = 256;

private:
    uint8_t* PendingRow(int32_t track) { return pending_[track]; }
    void SetTrackControl(int32_t track, LiveControl control, uint8_t value);
    void Controller(int32_t channel, int controller, int value);
    // Writes the rows due at the current frame and reads them into the
    // machine: one OnTick for each tick the rows ask for.
    void WriteRows();
    void Flush();
    void Scale(float* out, int32_t count);

    MachineBase* machine_;
    TimingInfo* timing_;
    uint8_t emptyRow_[kRowBytes] = {};
    LiveTicks ticks_;
    MidiTrack tracks_[kTracks];
    uint8_t pending_[kTracks][kRowBytes] = {};
    int32_t pendingTick_[kTracks] = {};  // tick of each pending row, 0 for the song's
    bool rowsPending_ = false;
    uint8_t ports_[kLiveControls] = {};            // the values the host's ports set
    uint8_t values_[kTracks][kLiveControls] = {};  // each channel's values in use
    uint8_t inUse_[kLiveControls] = {};
    bool tableScale_ = false;
    float gain_ = 1.0f;
    float targetGain_ = 1.0f;
    float gainStep_ = 0.0f;  // per sample, while gain_ moves to targetGain_
    int64_t now_ = 0;
};

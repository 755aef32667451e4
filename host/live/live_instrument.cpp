// Live play of the machine: channels' rows written at their frames, each read
// under the tick it asks for, and the machine rendered between them.
#include "live/live_instrument.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "song/midi_controls.h"

namespace {

// Controller numbers from the MIDI standard: sustain pedal, all sound off, reset all controllers
// and all notes off.
constexpr int kSustainPedal = 64;
constexpr int kAllSoundOff = 120;
constexpr int kResetControllers = 121;
constexpr int kAllNotesOff = 123;
constexpr int kPedalDown = 64;  // pedal values 64 to 127 hold the notes
// Pairs a MIDI controller number with the live control it sets; Controller looks a number up here
// before anything else.
struct ControllerColumn {
    uint8_t controller;
    LiveControl control;
};
// A controller listed here always sets its column through SetTrackControl, so it never reaches the
// pedal or channel-mode cases.
constexpr ControllerColumn kControllerColumns[] = {{kCutoffController, kLiveCutoff},
                                                   {kResonanceController, kLiveResonance},
                                                   {kEnvmodController, kLiveEnvmod},
                                                   {kDecayController, kLiveDecay}};
// The machine's initial Cutoff, Resonance, Envmod, Decay and Waveform.
constexpr uint8_t kInitialControls[kLiveControls] = {128, 0, 0, 64, 1};

// Seconds in samples, rounded, but never longer than a tick: 0.01 s at 48000 Hz is 480 samples,
// cut to 300 when a tick is 300 samples.
int32_t SecondsOfTick(double seconds, int32_t sampleRate, int32_t tick) {
    return std::min(tick, static_cast<int32_t>(std::lround(seconds * sampleRate)));
}

}  // namespace

// SetTick must come before Reset: Reset resets each channel's MidiTrack with ticks_.tick, which
// SetTick fills in.
LiveInstrument::LiveInstrument(MachineBase* machine, TimingInfo* timing, const uint8_t* emptyRow)
    : machine_(machine), timing_(timing) {
    std::memcpy(emptyRow_, emptyRow, kRowBytes);
    std::copy(std::begin(kInitialControls), std::end(kInitialControls), ports_);
    SetTick(timing_->tickSamples);
    Reset();
}

// Every channel's controls, and the values in use, go back to the ports' values.
void LiveInstrument::Reset() {
    for (uint8_t* values : values_) std::copy(ports_, ports_ + kLiveControls, values);
    std::copy(ports_, ports_ + kLiveControls, inUse_);
    Silence();
    // The level jumps to its target with no ramp, and now_ back at 0 lets SetLevel do the same
    // until something is rendered.
    gain_ = targetGain_;
    now_ = 0;
}

// Treats trackValues as kTracks rows of kRowBytes each, laid end to end, and empties them along
// with the pending rows.
void LiveInstrument::Silence() {
    auto* rows = reinterpret_cast<uint8_t*>(machine_->trackValues);
    for (int32_t t = 0; t < kTracks; ++t) {
        std::memcpy(rows + static_cast<ptrdiff_t>(t) * kRowBytes, emptyRow_, kRowBytes);
        std::memcpy(pending_[t], emptyRow_, kRowBytes);
        pendingTick_[t] = 0;
        const uint8_t* v = values_[t];
        tracks_[t].Reset(v[kLiveCutoff], v[kLiveResonance], v[kLiveEnvmod], v[kLiveDecay], ticks_.tick);
    }
    rowsPending_ = false;
}

// Release and quiet times are kept in samples and capped at the tick; the machine's own
// tickSamples changes too.
void LiveInstrument::SetTick(int32_t tickSamples) {
    ticks_.tick = tickSamples;
    ticks_.release = SecondsOfTick(kReleaseSeconds, timing_->sampleRate, tickSamples);
    ticks_.quiet = SecondsOfTick(kQuietSeconds, timing_->sampleRate, tickSamples);
    timing_->tickSamples = tickSamples;
}

// The value goes to three places: the channel's current controls, the row the next Flush writes,
// and the value in use; the MidiTrack hears of every control except Waveform.
void LiveInstrument::SetTrackControl(int32_t track, LiveControl control, uint8_t value) {
    values_[track][control] = value;
    pending_[track][control] = value;
    inUse_[control] = value;
    rowsPending_ = true;
    MidiTrack& t = tracks_[track];
    if (control == kLiveCutoff) t.SetCutoff(value);
    if (control == kLiveResonance) t.SetResonance(value);
    if (control == kLiveEnvmod) t.SetEnvmod(value);
    if (control == kLiveDecay) t.SetDecay(value, ticks_.tick);
}

// The port value is also what a reset-controllers message returns each channel to.
void LiveInstrument::SetControl(LiveControl control, uint8_t value) {
    ports_[control] = value;
    for (int32_t t = 0; t < kTracks; ++t) SetTrackControl(t, control, value);
}

// Out-of-range tracks or columns are ignored; columns below kLiveControls are the controls
// themselves and go through SetTrackControl.
void LiveInstrument::SetTrackValue(int32_t track, int32_t column, uint8_t value) {
    if (track < 0 || track >= kTracks || column < 0 || column >= kRowBytes) return;
    if (column < kLiveControls) {
        SetTrackControl(track, static_cast<LiveControl>(column), value);
        return;
    }
    pending_[track][column] = value;
    rowsPending_ = true;
}

// Each channel's resonance is written into its pending row again, so the next Flush sends it even
// though it has not changed.
void LiveInstrument::RewriteResonance() {
    for (int32_t t = 0; t < kTracks; ++t) pending_[t][kLiveResonance] = values_[t][kLiveResonance];
    rowsPending_ = true;
}

// Infinite, NaN or negative levels are ignored; the step spreads the change evenly over
// kLevelRampSamples samples.
void LiveInstrument::SetLevel(float gain) {
    if (!std::isfinite(gain) || gain < 0) return;
    targetGain_ = gain;
    gainStep_ = (targetGain_ - gain_) / kLevelRampSamples;
    // Before the first sample nothing can step: the level starts there.
    if (now_ == 0) gain_ = targetGain_;
}

// A status byte and at least one data byte are needed; program change is the only message read
// with two bytes, all others need three.
void LiveInstrument::Midi(const uint8_t* bytes, uint32_t size) {
    // Running-status fragments and data bytes of 80 hex or more are not ours.
    if (bytes == nullptr || size < 2 || bytes[0] < 0x80 || bytes[1] >= 0x80) return;
    const int channel = bytes[0] & 0x0F;
    if (channel >= kTracks) return;
    const int type = bytes[0] & 0xF0;
    if (type == 0xC0) {
        // Program numbers at kWaveformPrograms or above are ignored.
        if (bytes[1] < kWaveformPrograms) SetTrackControl(channel, kLiveWaveform, bytes[1]);
        return;
    }
    if (size < 3 || bytes[2] >= 0x80) return;
    MidiTrack& track = tracks_[channel];
    const int data1 = bytes[1];
    const int data2 = bytes[2];
    switch (type) {
        case 0x90:
            if (data2 > 0) {
                // A key that has no note byte presses nothing.
                if (const auto note = NoteByteOfKey(data1))
                    track.Press(*note, VolumeFromVelocity(data2), now_);
                break;
            }
            [[fallthrough]];  // velocity 0 is a note-off
        case 0x80:
            if (const auto note = NoteByteOfKey(data1)) track.Release(*note, now_);
            break;
        case 0xB0:
            Controller(channel, data1, data2);
            break;
        default:
            break;
    }
}

// Only bytes that differ from the empty row are taken, so an empty column leaves a value already
// pending in place.
void LiveInstrument::WriteRow(int32_t track, const uint8_t* row) {
    if (track < 0 || track >= kTracks) return;
    for (int32_t i = 0; i < kRowBytes; ++i) {
        if (row[i] != emptyRow_[i]) pending_[track][i] = row[i];
    }
    rowsPending_ = true;
}

void LiveInstrument::Controller(int32_t channel, int controller, int value) {
    MidiTrack& track = tracks_[channel];
    for (const ControllerColumn& c : kControllerColumns) {
        if (controller == c.controller) {
            SetTrackControl(channel, c.control, ByteFromController(value));
            return;
        }
    }
    switch (controller) {
        case kSustainPedal:
            track.Pedal(value >= kPedalDown, now_);
            break;
        case kResetControllers:
            // Back to the ports' values, and the pedal up.
            for (int32_t c = 0; c < kLiveControls; ++c) {
                const auto control = static_cast<LiveControl>(c);
                // Only controls whose value differs are written again, so an unchanged control
                // adds nothing to the pending row.
                if (values_[channel][c] != ports_[c]) SetTrackControl(channel, control, ports_[c]);
                inUse_[c] = ports_[c];
            }
            track.Pedal(false, now_);
            break;
        case kAllNotesOff:
            track.ReleaseAll(now_);
            break;
        case kAllSoundOff:
            track.Quieten(now_);
            break;
        default:
            break;
    }
}

// A channel is only updated once its wake time is reached; Update returns the length of the tick
// its row needs, or 0 for no row.
void LiveInstrument::WriteRows() {
    for (int32_t t = 0; t < kTracks; ++t) {
        if (tracks_[t].Wake() > now_) continue;
        const int32_t tick = tracks_[t].Update(now_, ticks_, pending_[t]);
        if (tick == 0) continue;
        // A row needing the full tick is stored as 0, which puts it in Flush's last pass along
        // with the envelope bytes.
        pendingTick_[t] = tick == ticks_.tick ? 0 : tick;
        rowsPending_ = true;
    }
    Flush();
}

void LiveInstrument::Flush() {
    if (!rowsPending_) return;
    auto* rows = reinterpret_cast<uint8_t*>(machine_->trackValues);
    // Rows of a note's end first, each tick its own OnTick; their cutoff
    // envelope bytes are left for the song's tick, which the envelope's
    // decay counts in, and go with the song's rows. A note row's envelope
    // read after it carries on from the row's start just the same.
    auto pass = [&](int32_t tick) {
        // One pass per tick length: the rows of that length are copied in and read by one OnTick,
        // and the machine's rows are emptied again afterwards.
        bool any = false;
        for (int32_t t = 0; t < kTracks; ++t) {
            uint8_t* row = rows + static_cast<ptrdiff_t>(t) * kRowBytes;
            if (pendingTick_[t] == tick) {
                std::memcpy(row, pending_[t], kRowBytes);
                if (tick != 0) {
                    row[kRowEnvmod] = emptyRow_[kRowEnvmod];
                    row[kRowDecay] = emptyRow_[kRowDecay];
                }
                any = true;
            } else if (tick == 0) {
                row[kRowEnvmod] = pending_[t][kRowEnvmod];
                row[kRowDecay] = pending_[t][kRowDecay];
                any =
                    any || row[kRowEnvmod] != emptyRow_[kRowEnvmod] || row[kRowDecay] != emptyRow_[kRowDecay];
            }
        }
        // With no row and no envelope byte to write, OnTick is not called for this length.
        if (!any) return;
        timing_->tickSamples = tick == 0 ? ticks_.tick : tick;
        machine_->OnTick();
        for (int32_t t = 0; t < kTracks; ++t)
            std::memcpy(rows + static_cast<ptrdiff_t>(t) * kRowBytes, emptyRow_, kRowBytes);
    };
    // Shorter ticks go first, quiet then release; a length equal to the full tick was stored as 0,
    // and equal lengths share one pass.
    if (ticks_.quiet != ticks_.tick) pass(ticks_.quiet);
    if (ticks_.release != ticks_.tick && ticks_.release != ticks_.quiet) pass(ticks_.release);
    pass(0);
    // The machine's tick goes back to the full tick for the samples rendered next.
    timing_->tickSamples = ticks_.tick;
    for (int32_t t = 0; t < kTracks; ++t) {
        std::memcpy(pending_[t], emptyRow_, kRowBytes);
        pendingTick_[t] = 0;
    }
    rowsPending_ = false;
}

// Renders up to the earliest channel wake, then writes the rows due there: with count 256, a wake
// 100 samples ahead and maxPiece 4096, one piece of 100, then the rest after WriteRows.
void LiveInstrument::Render(float* out, int64_t count, int32_t maxPiece) {
    maxPiece = std::max(maxPiece, 1);
    int64_t done = 0;
    while (done < count) {
        // Events at a frame all arrive before the channels look at it.
        WriteRows();
        int64_t wake = kNever;
        for (const MidiTrack& track : tracks_) wake = std::min(wake, track.Wake());
        const int64_t end = wake == kNever ? count : std::min(count, done + (wake - now_));
        for (int64_t from = done; from < end;) {
            const auto n = static_cast<int32_t>(std::min<int64_t>(end - from, maxPiece));
            // A null out moves time on without running the machine.
            if (out != nullptr) {
                float* piece = out + from;
                if (machine_->Render(piece, n, 0)) {
                    // With tableScale_ set the samples stay in the table scale; otherwise they are
                    // brought to full scale at the current level.
                    if (!tableScale_) Scale(piece, n);
                } else {
                    // When the machine renders nothing, the piece is silence.
                    std::fill(piece, piece + n, 0.0f);
                }
            }
            from += n;
        }
        now_ += end - done;
        done = end;
    }
}

// From gain 1 to 0.5 with a step of -0.25, the first two samples take 0.75 and 0.5; the clamp
// keeps the last step from overshooting, and the rest use one factor.
void LiveInstrument::Scale(float* out, int32_t count) {
    int32_t i = 0;
    // A level change ramps linearly, so the step it makes is spread thin.
    for (; i < count && gain_ != targetGain_; ++i) {
        gain_ = gainStep_ > 0 ? std::min(gain_ + gainStep_, targetGain_)
                              : std::max(gain_ + gainStep_, targetGain_);
        out[i] *= gain_ / kTableFullScale;
    }
    const float factor = gain_ / kTableFullScale;
    for (; i < count; ++i) out[i] *= factor;
}

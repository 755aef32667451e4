// The song, the live notes and the machine, a quantum at a time.
#include "web/live_player.h"

#include <algorithm>
#include <cstring>

#include "engine/player.h"
#include "engine/wavetables.h"
#include "song/note_names.h"

namespace {

// Controllers the live tracks answer, as the LV2 plug-in's channels do.
constexpr int32_t kControlCutoff = 74;
// Cutoff and resonance write into the track's current row, while 120 and 123 act on the live
// voices alone.
constexpr int32_t kControlResonance = 71;
constexpr int32_t kAllSoundOff = 120;
constexpr int32_t kAllNotesOff = 123;
// Synthesize divides the machine's samples by this, so a sample of 16384 becomes 0.5.
constexpr float kTableFullScale = 32768.0f;
// SetTempo checks against this limit; UpdateTickSamples takes any tempo it is given.
constexpr int32_t kHighestTempo = 1000;

}  // namespace

LivePlayer::LivePlayer(const MachineModule& module, int32_t sampleRate)
    : module_(module),
      sampleRate_(sampleRate),
      song_(EmptySong(module.Description())),
      emptyRow_(EmptyRow(module.Description())),
      host_(kMaxFrames),
      output_(kMaxFrames) {
    // Checked after the member initializers have already built the song and buffers, but before
    // the rate is used for timing.
    if (sampleRate < 1) throw PlayError("sample rate " + std::to_string(sampleRate) + " is not positive");
    // The tables are built now, not on a note's first use while playing.
    for (int32_t w = 0; w < kWaveformCount; ++w) WaveformTable(w);
    // The empty song takes the player's rate first, so the tick length below is counted in this
    // rate's frames.
    song_.settings.sampleRate = sampleRate;
    UpdateTickSamples(song_.settings.beatsPerMinute);
    // The machine starts only once timing_ and host_ hold their values. It gets the track count
    // and the song's attributes before the first Render.
    machine_ = StartMachine(module, timing_, host_);
    machine_->SetTrackCount(Tracks());
    std::copy(song_.settings.attributes.begin(), song_.settings.attributes.end(), machine_->attributeValues);
    // Each of the eight live tracks starts from the same reset, using the current tick length.
    for (MidiTrack& track : tracks_) track.Reset(128, 0, 64, timing_.tickSamples);
}

// Track rows sit rowBytes apart in the machine's track values; with rowBytes 6, track 2 starts at
// byte 12. track must be below Tracks().
uint8_t* LivePlayer::Row(int32_t track) {
    return reinterpret_cast<uint8_t*>(machine_->trackValues) + static_cast<ptrdiff_t>(track) * song_.rowBytes;
}

// Works on a copy of the settings, so song_'s own tempo stays as it is. Only timing_ takes the new
// tempo and the tick length TickSamples derives from it.
void LivePlayer::UpdateTickSamples(int32_t beatsPerMinute) {
    SongSettings settings = song_.settings;
    settings.beatsPerMinute = beatsPerMinute;
    timing_ = {beatsPerMinute, settings.ticksPerBeat, sampleRate_,
               static_cast<int32_t>(TickSamples(settings))};
}

// The rate is overwritten before the check, so the check and later tick lengths use the player's
// rate. A throw from CheckedSong leaves song_ and the machine untouched.
void LivePlayer::SetSong(Song song) {
    song.settings.sampleRate = sampleRate_;
    song = CheckedSong(std::move(song), module_.Description(), Tail{});
    const bool tracksChanged = song.settings.tracks != Tracks();
    song_ = std::move(song);
    // The machine is silenced only when the track count changes; otherwise sounding voices carry
    // on into the new song.
    if (tracksChanged) {
        machine_->Silence();
        machine_->SetTrackCount(Tracks());
    }
    std::copy(song_.settings.attributes.begin(), song_.settings.attributes.end(), machine_->attributeValues);
    timing_.ticksPerBeat = song_.settings.ticksPerBeat;
    // While playing, ticks keep their current length until a tempo change in a pattern or the next
    // Play. When stopped, the new song's tempo applies at once.
    if (!playing_) UpdateTickSamples(song_.settings.beatsPerMinute);
}

// Rows are stored tick by tick, each tick holding every track in turn. For tick 3, track 1, 4
// tracks and rowBytes 6, the row starts at (3*4+1)*6 = 78.
bool LivePlayer::EditRow(int32_t pattern, int32_t tick, int32_t track, const uint8_t* bytes, int32_t count) {
    if (pattern < 0 || static_cast<size_t>(pattern) >= song_.patterns.size()) return false;
    Pattern& p = song_.patterns[static_cast<size_t>(pattern)];
    if (tick < 0 || tick >= p.ticks || track < 0 || track >= Tracks() || count != song_.rowBytes)
        return false;
    std::memcpy(
        p.rows.data() + (static_cast<size_t>(tick) * Tracks() + static_cast<size_t>(track)) * song_.rowBytes,
        bytes, static_cast<size_t>(count));
    return true;
}

// Negative arguments become 0. tickLeft_ of 0 makes the next Render call StartTick first, and a
// tick past the pattern's end moves on there.
void LivePlayer::Play(int32_t orderPosition, int32_t tick, bool loopPattern) {
    orderPosition_ = static_cast<size_t>(std::max(orderPosition, 0));
    nextTick_ = std::max(tick, 0);
    loopPattern_ = loopPattern;
    playing_ = true;
    tickLeft_ = 0;
    playedFrames_ = 0;
    playFrame_ = now_;
    UpdateTickSamples(song_.settings.beatsPerMinute);
}

void LivePlayer::Stop() {
    playing_ = false;
    machine_->Silence();
    for (MidiTrack& track : tracks_) track.Reset(128, 0, 64, timing_.tickSamples);
}

// Only this path range-checks tempos. timing_ changes at once, but frames already counted in
// tickLeft_ are kept.
bool LivePlayer::SetTempo(int32_t beatsPerMinute) {
    if (beatsPerMinute < 1 || beatsPerMinute > kHighestTempo) return false;
    song_.settings.beatsPerMinute = beatsPerMinute;
    UpdateTickSamples(beatsPerMinute);
    return true;
}

// Out-of-range tracks are ignored. silent_ is read only in StartTick, so the change is heard from
// the next row.
void LivePlayer::SetSilent(int32_t track, bool silent) {
    if (track >= 0 && static_cast<size_t>(track) < silent_.size())
        silent_[static_cast<size_t>(track)] = silent;
}

// Velocity 0 acts as a note off, as in MIDI. Keys for which NoteByteFromMidi gives nothing are
// dropped, and frames already rendered become now_.
void LivePlayer::NoteOn(int32_t track, int32_t key, int32_t velocity, int64_t frame) {
    if (track < 0 || track >= Tracks() || velocity < 0 || velocity > 127) return;
    if (velocity == 0) return NoteOff(track, key, frame);
    if (const auto note = NoteByteFromMidi(key)) {
        tracks_[static_cast<size_t>(track)].Press(*note, VolumeFromVelocity(velocity), std::max(frame, now_));
    }
}

void LivePlayer::NoteOff(int32_t track, int32_t key, int64_t frame) {
    if (track < 0 || track >= Tracks()) return;
    if (const auto note = NoteByteFromMidi(key))
        tracks_[static_cast<size_t>(track)].Release(*note, std::max(frame, now_));
}

// Cutoff and resonance are written into the machine's current row and marked for Flush; cutoff
// also goes to the live track. Controllers other than the four named are ignored.
void LivePlayer::ControlChange(int32_t track, int32_t controller, int32_t value, int64_t frame) {
    if (track < 0 || track >= Tracks() || value < 0 || value > 127) return;
    MidiTrack& live = tracks_[static_cast<size_t>(track)];
    frame = std::max(frame, now_);
    if (controller == kControlCutoff) {
        Row(track)[kRowCutoff] = ByteFromController(value);
        live.SetCutoff(Row(track)[kRowCutoff]);
        rowsPending_ = true;
    } else if (controller == kControlResonance) {
        Row(track)[kRowResonance] = ByteFromController(value);
        rowsPending_ = true;
    } else if (controller == kAllNotesOff) {
        live.ReleaseAll(frame);
    } else if (controller == kAllSoundOff) {
        live.Quieten(frame);
    }
}

// Moves past used-up patterns until a tick is left, either to the next order entry or, when
// looping, back to tick 0 of the same pattern. For example, with order {2,5} and nextTick_ equal
// to pattern 2's ticks, nextTick_ becomes 0 and pattern 5 plays. A looped pattern of zero ticks
// stops, since it would otherwise loop forever.
void LivePlayer::StartTick() {
    while (true) {
        if (orderPosition_ >= song_.order.size()) {
            playing_ = false;
            return;
        }
        const Pattern& pattern = song_.patterns[static_cast<size_t>(song_.order[orderPosition_])];
        if (nextTick_ < pattern.ticks) break;
        nextTick_ = 0;
        if (loopPattern_) {
            if (pattern.ticks == 0) {
                playing_ = false;
                return;
            }
        } else {
            ++orderPosition_;
        }
    }
    patternIndex_ = song_.order[orderPosition_];
    const Pattern& pattern = song_.patterns[static_cast<size_t>(patternIndex_)];
    // Tempo changes apply only at their exact tick; when several share one tick, the last in the
    // list sets the length.
    for (const TempoChange& change : pattern.tempoChanges) {
        if (change.tick == nextTick_) UpdateTickSamples(change.beatsPerMinute);
    }
    const size_t rowBytes = static_cast<size_t>(song_.rowBytes);
    const uint8_t* rows = pattern.rows.data() + static_cast<size_t>(nextTick_) * Tracks() * rowBytes;
    for (int32_t t = 0; t < Tracks(); ++t) {
        const bool silent = silent_[static_cast<size_t>(t)];
        // Muted tracks get the empty row, so their song rows never reach the machine, while live
        // notes still do.
        std::memcpy(Row(t), silent ? emptyRow_.data() : rows + static_cast<size_t>(t) * rowBytes, rowBytes);
    }
    rowsPending_ = true;
    tick_ = nextTick_++;
    // Uses the tick length after any tempo change at this tick.
    tickLeft_ = timing_.tickSamples;
}

// One OnTick for the rows written at this frame, then the rows are empty again.
void LivePlayer::Flush() {
    // Rows are cleared after OnTick, so the next OnTick sees only values written since; without
    // pending rows no OnTick happens.
    if (!rowsPending_) return;
    machine_->OnTick();
    for (int32_t t = 0; t < Tracks(); ++t) std::memcpy(Row(t), emptyRow_.data(), emptyRow_.size());
    rowsPending_ = false;
}

void LivePlayer::Synthesize(float* out, int32_t count) {
    // When Render reports nothing, the span is filled with zeros rather than scaled.
    if (machine_->Render(out, count, 0)) {
        for (int32_t i = 0; i < count; ++i) out[i] /= kTableFullScale;
    } else {
        std::fill(out, out + count, 0.0f);
    }
}

// Splits the quantum at the next tick start and the next live-track wake, so each row write lands
// at its own frame. For example, with 128 frames, tickLeft_ of 50 and 100-frame ticks, it renders
// 50 frames, starts the tick and renders 78 more.
void LivePlayer::Render(int32_t frames) {
    frames = std::clamp(frames, 0, kMaxFrames);
    int32_t position = 0;
    while (position < frames) {
        const int64_t frame = now_ + position;
        if (playing_ && tickLeft_ == 0) StartTick();
        int64_t wake = kNever;
        for (int32_t t = 0; t < Tracks(); ++t) {
            MidiTrack& live = tracks_[static_cast<size_t>(t)];
            // Tracks due at this frame write their values into the rows; wake keeps the earliest
            // frame any track is next due.
            if (live.Wake() <= frame && live.Update(frame, timing_.tickSamples, Row(t))) rowsPending_ = true;
            wake = std::min(wake, live.Wake());
        }
        int64_t end = frames;
        if (playing_) end = std::min<int64_t>(end, position + tickLeft_);
        // wake is an absolute frame, so subtracting now_ makes it relative to this quantum, like
        // position.
        if (wake != kNever) end = std::min(end, wake - now_);
        // At least one frame per piece, so the loop moves forward even when a wake is already due.
        end = std::max<int64_t>(end, position + 1);
        Flush();
        const auto count = static_cast<int32_t>(end - position);
        Synthesize(output_.data() + position, count);
        if (playing_) {
            tickLeft_ -= count;
            playedFrames_ += count;
        }
        position += count;
    }
    // now_ advances by the clamped count, the same amount that was rendered.
    now_ += frames;
}

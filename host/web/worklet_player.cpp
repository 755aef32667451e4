// The song, the live notes and the machine, a quantum at a time.
#include "web/worklet_player.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/player.h"
#include "engine/wavetables.h"

namespace {

// Channel message types (song/smf.h names them too, beside a file track type
// whose name the live code also uses).
constexpr uint8_t kNoteOff = 0x80;
constexpr uint8_t kNoteOn = 0x90;
constexpr uint8_t kControlChange = 0xB0;
constexpr uint8_t kProgramChange = 0xC0;
constexpr int32_t kDataHighest = 127;

}  // namespace

WorkletPlayer::WorkletPlayer(const MachineModule& module, int32_t sampleRate)
    : module_(module),
      sampleRate_(sampleRate),
      song_(EmptySong(module.Description())),
      clock_(song_.settings),
      emptyRow_(EmptyRow(module.Description())),
      host_(kMaxBlockSize),
      output_(kMaxFrames),
      ahead_(kAheadFrames) {
    if (sampleRate < 1) throw PlayError("sample rate " + std::to_string(sampleRate) + " is not positive");
    if (song_.rowBytes != kRowBytes) throw PlayError("the machine's rows are not the live player's");
    // The tables are built now, not on a note's first use while playing.
    for (int32_t w = 0; w < kWaveformCount; ++w) WaveformTable(w);
    song_.settings.sampleRate = sampleRate;
    clock_ = RowClock(song_.settings);
    if (clock_.StraightTick() < 1)
        throw PlayError("sample rate " + std::to_string(sampleRate) + " is too low");
    timing_ = {clock_.BeatsPerMinute(), song_.settings.ticksPerBeat, sampleRate_, clock_.StraightTick()};
    machine_ = StartMachine(module, timing_, host_);
    machine_->SetTrackCount(Tracks());
    std::copy(song_.settings.attributes.begin(), song_.settings.attributes.end(), machine_->attributeValues);
    live_.emplace(machine_.get(), &timing_, emptyRow_.data());
    live_->KeepTableScale(true);
    blockSize_ = song_.settings.blockSize;
}

void WorkletPlayer::TellTick(int32_t tickSamples) {
    timing_.beatsPerMinute = clock_.BeatsPerMinute();
    timing_.ticksPerBeat = song_.settings.ticksPerBeat;
    live_->SetTick(tickSamples);
}

void WorkletPlayer::StopSong() {
    playing_ = false;
    clock_.SetTempo(song_.settings.beatsPerMinute);
    TellTick(clock_.StraightTick());
}

void WorkletPlayer::SetSong(Song song) {
    song.settings.sampleRate = sampleRate_;
    song = CheckedSong(std::move(song), module_.Description(), Tail{});
    const bool tracksChanged = song.settings.tracks != Tracks();
    song_ = std::move(song);
    if (tracksChanged) {
        machine_->Silence();
        machine_->SetTrackCount(Tracks());
        live_->Silence();
    }
    std::copy(song_.settings.attributes.begin(), song_.settings.attributes.end(), machine_->attributeValues);
    blockSize_ = song_.settings.blockSize;
    const auto patterns = static_cast<int32_t>(song_.patterns.size());
    if (queued_ >= patterns) queued_ = -1;
    if (direct_ >= patterns) direct_ = -1;
    // Its ticks per beat and swing from the next row on, and its tempo where
    // the song is: a playing song goes on at the tempo the new one has there.
    clock_ = RowClock(song_.settings);
    if (playing_) {
        clock_.SetTempo(TempoAt(song_, orderPosition_, nextTick_));
    } else {
        TellTick(clock_.StraightTick());
    }
}

bool WorkletPlayer::EditRow(int32_t pattern, int32_t tick, int32_t track, const uint8_t* bytes,
                            int32_t count) {
    if (pattern < 0 || static_cast<size_t>(pattern) >= song_.patterns.size()) return false;
    Pattern& p = song_.patterns[static_cast<size_t>(pattern)];
    if (tick < 0 || tick >= p.ticks || track < 0 || track >= Tracks() || count != song_.rowBytes)
        return false;
    std::memcpy(
        p.rows.data() + (static_cast<size_t>(tick) * Tracks() + static_cast<size_t>(track)) * song_.rowBytes,
        bytes, static_cast<size_t>(count));
    return true;
}

void WorkletPlayer::Play(int32_t orderPosition, int32_t tick, bool loopPattern) {
    orderPosition_ = static_cast<size_t>(std::max(orderPosition, 0));
    nextTick_ = std::max(tick, 0);
    loopPattern_ = loopPattern;
    queued_ = -1;
    direct_ = -1;
    playing_ = true;
    tickLeft_ = 0;
    playedFrames_ = 0;
    playFrame_ = Frame();
    liveInput_ = false;
    // The machine starts afresh, as the offline render's does: its voices
    // take their first state from the song's own tick. Live notes and
    // values set before are let go; the channels' controls stay for the
    // live notes to come.
    clock_.SetTempo(song_.settings.beatsPerMinute);
    TellTick(clock_.StraightTick());
    machine_->Initialize(0);
    live_->Silence();
    // The tempo the song has reached there, as if it had played from its start.
    clock_.SetTempo(TempoAt(song_, orderPosition_,
                            nextTick_));  // Its first row now, so that the position tells it from here.
    StartTick();
}

bool WorkletPlayer::QueuePattern(int32_t pattern) {
    if (!playing_ || pattern < 0 || static_cast<size_t>(pattern) >= song_.patterns.size()) return false;
    queued_ = pattern;
    return true;
}

void WorkletPlayer::Stop() {
    StopSong();
    machine_->Silence();
    live_->Silence();
    eventCount_ = 0;
    queued_ = -1;
    // What is rendered ahead is not heard either.
    std::fill(ahead_.begin(), ahead_.begin() + aheadCount_, 0.0f);
}

void WorkletPlayer::SetGain(double gain) {
    if (std::isfinite(gain) && gain >= 0) gain_ = gain;
}

bool WorkletPlayer::SetTempo(int32_t beatsPerMinute) {
    if (beatsPerMinute < kLowestTempo || beatsPerMinute > kHighestTempo || !clock_.SetTempo(beatsPerMinute))
        return false;
    song_.settings.beatsPerMinute = beatsPerMinute;
    if (!playing_) TellTick(clock_.StraightTick());
    return true;
}

void WorkletPlayer::SetSilent(int32_t track, bool silent) {
    if (track >= 0 && static_cast<size_t>(track) < silent_.size())
        silent_[static_cast<size_t>(track)] = silent;
}

void WorkletPlayer::NoteOn(int32_t track, int32_t key, int32_t velocity, int64_t frame) {
    Queue(track, kNoteOn, key, velocity, 3, frame);
}

void WorkletPlayer::NoteOff(int32_t track, int32_t key, int64_t frame) {
    Queue(track, kNoteOff, key, 0, 3, frame);
}

void WorkletPlayer::ControlChange(int32_t track, int32_t controller, int32_t value, int64_t frame) {
    Queue(track, kControlChange, controller, value, 3, frame);
}

void WorkletPlayer::ProgramChange(int32_t track, int32_t program, int64_t frame) {
    Queue(track, kProgramChange, program, 0, 2, frame);
}

bool WorkletPlayer::SetParameter(int32_t track, int32_t column, int32_t value, int64_t frame) {
    const MachineDescription& machine = module_.Description();
    if (track < 0 || track >= Tracks() || column < 0 || column >= kRowBytes ||
        column >= machine.trackParameterCount)
        return false;
    const ParameterDescriptor& c = *machine.parameterList[column];
    if (value < c.lowest || value > c.highest) return false;
    Insert(LiveEvent{frame,
                     EventKind::kParameter,
                     3,
                     {static_cast<uint8_t>(track), static_cast<uint8_t>(column), static_cast<uint8_t>(value)},
                     0,
                     0});
    return true;
}

bool WorkletPlayer::SetAttribute(int32_t attribute, int32_t value, int64_t frame) {
    const MachineDescription& machine = module_.Description();
    if (attribute < 0 || attribute >= machine.attributeCount) return false;
    const AttributeDescriptor& a = *machine.attributeList[attribute];
    if (value < a.lowest || value > a.highest) return false;
    Insert(LiveEvent{frame, EventKind::kAttribute, 0, {}, attribute, value});
    return true;
}

void WorkletPlayer::Queue(int32_t track, uint8_t status, int32_t data1, int32_t data2, uint8_t size,
                          int64_t frame) {
    if (track < 0 || track >= Tracks() || data1 < 0 || data1 > kDataHighest || data2 < 0 ||
        data2 > kDataHighest)
        return;
    Insert(LiveEvent{
        frame,
        EventKind::kMidi,
        size,
        {static_cast<uint8_t>(status | track), static_cast<uint8_t>(data1), static_cast<uint8_t>(data2)},
        0,
        0});
}

void WorkletPlayer::Insert(const LiveEvent& event) {
    if (eventCount_ == kMaxEvents) DeliverFirst(eventCount_);
    const int64_t frame = std::max(event.frame, Frame());
    // After every event at the same frame or earlier: arrival order is kept.
    int32_t at = eventCount_;
    while (at > 0 && events_[static_cast<size_t>(at - 1)].frame > frame) --at;
    std::copy_backward(events_.begin() + at, events_.begin() + eventCount_,
                       events_.begin() + eventCount_ + 1);
    events_[static_cast<size_t>(at)] = event;
    events_[static_cast<size_t>(at)].frame = frame;
    ++eventCount_;
}

void WorkletPlayer::Deliver() {
    int32_t due = 0;
    while (due < eventCount_ && events_[static_cast<size_t>(due)].frame <= Frame()) ++due;
    DeliverFirst(due);
}

void WorkletPlayer::DeliverFirst(int32_t count) {
    // From the first event's frame on, not from its arrival: where the blocks
    // end does not hang on when the message came.
    if (count > 0) liveInput_ = true;
    for (int32_t i = 0; i < count; ++i) {
        const LiveEvent& event = events_[static_cast<size_t>(i)];
        switch (event.kind) {
            case EventKind::kMidi:
                // A song with fewer tracks may have come since the event did.
                if ((event.bytes[0] & 0x0F) < Tracks()) live_->Midi(event.bytes, event.size);
                break;
            case EventKind::kParameter:
                if (event.bytes[0] < Tracks())
                    live_->SetTrackValue(event.bytes[0], event.bytes[1], event.bytes[2]);
                break;
            case EventKind::kAttribute:
                machine_->attributeValues[event.attribute] = event.value;
                break;
        }
    }
    std::copy(events_.begin() + count, events_.begin() + eventCount_, events_.begin());
    eventCount_ -= count;
}

int32_t WorkletPlayer::CurrentPattern() const { return direct_ >= 0 ? direct_ : song_.order[orderPosition_]; }

void WorkletPlayer::StartTick() {
    while (true) {
        if (direct_ < 0 && orderPosition_ >= song_.order.size()) {
            // The end of the song: the tail rings on at the last row's tick,
            // as in the offline render.
            playing_ = false;
            return;
        }
        const Pattern& pattern = song_.patterns[static_cast<size_t>(CurrentPattern())];
        if (nextTick_ < pattern.ticks) break;
        nextTick_ = 0;
        if (queued_ >= 0) {
            direct_ = queued_;
            queued_ = -1;
        } else if (loopPattern_ || direct_ >= 0) {
            if (pattern.ticks == 0) {
                playing_ = false;
                return;
            }
        } else {
            ++orderPosition_;
        }
    }
    patternIndex_ = CurrentPattern();
    const Pattern& pattern = song_.patterns[static_cast<size_t>(patternIndex_)];
    // The row lasts as long as in the offline render, and the machine and
    // the live notes take that length as the song's tick while it plays.
    const int32_t rowSamples = clock_.StartRow(pattern, nextTick_);
    TellTick(rowSamples);
    const size_t rowBytes = static_cast<size_t>(song_.rowBytes);
    const uint8_t* rows = pattern.rows.data() + static_cast<size_t>(nextTick_) * Tracks() * rowBytes;
    for (int32_t t = 0; t < Tracks(); ++t) {
        const bool silent = silent_[static_cast<size_t>(t)];
        live_->WriteRow(t, silent ? emptyRow_.data() : rows + static_cast<size_t>(t) * rowBytes);
    }
    tick_ = nextTick_++;
    rowFrame_ = Frame();
    tickLeft_ = rowSamples;
}

void WorkletPlayer::RenderBlock(int32_t frames) {
    // At a frame the song's rows come first, the live events' rows over them.
    if (playing_ && tickLeft_ <= 0) StartTick();
    Deliver();
    int64_t count = blockSize_;
    if (playing_) count = std::min(count, tickLeft_);
    if (eventCount_ > 0) count = std::min(count, events_[0].frame - Frame());
    if (liveInput_) count = std::min<int64_t>(count, frames - aheadCount_);
    count = std::max<int64_t>(count, 1);
    const auto n = static_cast<int32_t>(count);
    live_->Render(ahead_.data() + aheadCount_, n, n);
    if (playing_) {
        tickLeft_ -= n;
        playedFrames_ += n;
    }
    aheadCount_ += n;
}

void WorkletPlayer::Render(int32_t frames) {
    frames = std::clamp(frames, 0, kMaxFrames);
    while (aheadCount_ < frames) RenderBlock(frames);
    for (int32_t k = 0; k < frames; ++k)
        output_[static_cast<size_t>(k)] =
            static_cast<float>(static_cast<double>(ahead_[static_cast<size_t>(k)]) * gain_ / 32768.0);
    std::copy(ahead_.begin() + frames, ahead_.begin() + aheadCount_, ahead_.begin());
    aheadCount_ -= frames;
}

// The song's rows and blocks as the offline player renders them, with a
// start position, looping and songs that take over while it plays.
#include "jack/song_stream.h"

#include <algorithm>
#include <string>
#include <utility>

SongStream::SongStream(const MachineModule& module, Song song, Tail tail, bool loop, size_t orderPosition,
                       int32_t row)
    : module_(module),
      song_(CheckedSong(std::move(song), module.Description(), tail)),
      timing_{song_.settings.beatsPerMinute, song_.settings.ticksPerBeat, song_.settings.sampleRate,
              static_cast<int32_t>(TickSamples(song_.settings))},
      // Sized for any song that may take over, whose block size may differ.
      host_(kMaxBlockSize),
      block_(kMaxBlockSize),
      clock_(song_.settings),
      loop_(loop),
      tailLeft_(tail.samples),
      untilSilent_(tail.untilSilent),
      orderPosition_(orderPosition),
      nextTick_(row) {
    const bool start = orderPosition == 0 && row == 0;
    if (!start && (orderPosition >= song_.order.size() ||
                   row >= song_.patterns[static_cast<size_t>(song_.order[orderPosition])].ticks)) {
        throw PlayError("the song has no row " + std::to_string(row + 1) + " at order position " +
                        std::to_string(orderPosition + 1));
    }
    machine_ = StartMachine(module, timing_, host_);
    machine_->SetTrackCount(song_.settings.tracks);
    const std::vector<int32_t>& attributes = song_.settings.attributes;
    std::copy(attributes.begin(), attributes.end(), machine_->attributeValues);
    // The tempo the song has reached there, as if it had played from its start.
    clock_.SetTempo(TempoAt(song_, orderPosition_, nextTick_));
}

void SongStream::Replace(Song song, Tail tail, SwitchAt at) {
    if (song.settings.sampleRate != song_.settings.sampleRate)
        throw PlayError("the song's sample rate changed");
    song = CheckedSong(std::move(song), module_.Description(), tail);
    next_ = Next{std::move(song), tail, at};
}

void SongStream::TakeNext() {
    Next next = std::move(*next_);
    next_.reset();
    const bool tracksChanged = next.song.settings.tracks != song_.settings.tracks;
    song_ = std::move(next.song);
    tailLeft_ = next.tail.samples;
    untilSilent_ = next.tail.untilSilent;
    // The voices play on into the new song's rows: no gap, no click.
    if (tracksChanged) machine_->SetTrackCount(song_.settings.tracks);
    const std::vector<int32_t>& attributes = song_.settings.attributes;
    std::copy(attributes.begin(), attributes.end(), machine_->attributeValues);
    timing_.ticksPerBeat = song_.settings.ticksPerBeat;
    clock_ = RowClock(song_.settings);
    clock_.SetTempo(TempoAt(song_, orderPosition_, nextTick_));
}

bool SongStream::NextPattern() {
    ++orderPosition_;
    nextTick_ = 0;
    if (next_) TakeNext();
    if (orderPosition_ < song_.order.size()) return true;
    // A song of no rows at all would loop without end.
    if (!loop_ || SongTicks(song_) == 0) return false;
    orderPosition_ = 0;
    clock_.SetTempo(TempoAt(song_, 0, 0));
    return true;
}

void SongStream::StartTick() {
    if (next_ && next_->at == SwitchAt::kRow) TakeNext();
    // Skip patterns that hold no ticks (and rows a new song no longer has).
    while (orderPosition_ >= song_.order.size() ||
           nextTick_ >= song_.patterns[static_cast<size_t>(song_.order[orderPosition_])].ticks) {
        if (!NextPattern()) {
            inTail_ = true;
            position_.tail = true;
            return;
        }
    }
    const int32_t index = song_.order[orderPosition_];
    const Pattern& pattern = song_.patterns[static_cast<size_t>(index)];
    timing_.tickSamples = clock_.StartRow(pattern, nextTick_);
    timing_.beatsPerMinute = clock_.BeatsPerMinute();
    PlayRow(*machine_, song_, pattern, nextTick_);
    position_ = StreamPosition{orderPosition_, index, nextTick_, false};
    ++nextTick_;
    tickLeft_ = timing_.tickSamples;
}

int32_t SongStream::RenderBlock() {
    if (finished_) return 0;
    if (tickLeft_ == 0 && !inTail_) StartTick();
    const int64_t available = inTail_ ? tailLeft_ : tickLeft_;
    const auto count = static_cast<int32_t>(std::min<int64_t>(available, song_.settings.blockSize));
    if (count == 0) {
        finished_ = true;
        return 0;
    }
    float* buffer = block_.data();
    if (!machine_->Render(buffer, count, 0)) {
        if (inTail_ && untilSilent_) {
            finished_ = true;
            return 0;
        }
        std::fill(buffer, buffer + count, 0.0f);
    }
    if (inTail_) {
        tailLeft_ -= count;
    } else {
        tickLeft_ -= count;
    }
    return count;
}

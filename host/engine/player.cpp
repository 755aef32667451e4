// Plays a song through a machine: rows at every tick, blocks in between, then the tail.
#include "engine/player.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "names/quoted_name.h"
#include "song/counted.h"

namespace {

std::string Text(int64_t value) { return std::to_string(value); }

// The tick length the machine is told, checked to fit its 32-bit field.
int32_t CheckedTickSamples(const SongSettings& settings) {
    // The settings are checked before TickSamples is called, so a zero or negative sample rate,
    // tempo or ticks per beat is reported by name rather than as an out-of-range tick.
    if (settings.sampleRate <= 0 || settings.beatsPerMinute <= 0 || settings.ticksPerBeat <= 0) {
        throw PlayError("sample rate, tempo and ticks per beat must be positive");
    }
    const int64_t samples = TickSamples(settings);
    // The machine's timing holds the tick in 32 bits, so a tick must last between 1 and 2^31 - 1
    // samples.
    if (samples < 1 || samples > std::numeric_limits<int32_t>::max()) {
        throw PlayError("a tick of " + Text(samples) + " samples is out of range");
    }
    return static_cast<int32_t>(samples);
}

// Whether both rows of a swung pair at a tick of tickSamples last 1 to
// 2^31 - 1 samples, as the machine's 32-bit tick field holds them.
bool RowsFit(int64_t tickSamples, int32_t swingPercent) {
    // Only the pair's extremes are tested: row 0 against the upper bound and row 1 against the
    // lower, the rows CheckSwungRows reports as the longer and the shorter.
    return tickSamples >= 1 && RowSamples(tickSamples, swingPercent, 1) >= 1 &&
           RowSamples(tickSamples, swingPercent, 0) <= std::numeric_limits<int32_t>::max();
}

// The tick length, checked as above for both rows of a swung pair.
void CheckSwungRows(const SongSettings& settings) {
    // The straight tick is checked first and throws on its own, so the swing message only ever
    // describes a tick that fits before swing shares it out.
    const int64_t tick = CheckedTickSamples(settings);
    if (!RowsFit(tick, settings.swingPercent)) {
        const int64_t longer = RowSamples(tick, settings.swingPercent, 0);
        const int64_t shorter = RowSamples(tick, settings.swingPercent, 1);
        throw PlayError("swing " + Text(settings.swingPercent) + " makes rows of " + Text(longer) + " and " +
                        Text(shorter) + " samples, out of range");
    }
}

// Takes the settings by value and returns the copy, so each tempo change can be run through the
// same checks as the song's own tempo.
SongSettings WithTempo(SongSettings settings, int32_t beatsPerMinute) {
    settings.beatsPerMinute = beatsPerMinute;
    return settings;
}

// The tempo change at a tick of a pattern, if any.
const TempoChange* TempoChangeAt(const Pattern& pattern, int32_t tick) {
    // The binary search needs tempoChanges sorted by tick, which CheckedSong requires (strictly
    // increasing); without an exact match at the tick it returns nullptr.
    const auto found = std::lower_bound(pattern.tempoChanges.begin(), pattern.tempoChanges.end(), tick,
                                        [](const TempoChange& change, int32_t t) { return change.tick < t; });
    return found != pattern.tempoChanges.end() && found->tick == tick ? &*found : nullptr;
}

}  // namespace

// The checks run in this order and the first failure throws. Rows are measured only after the
// track count, block size and swing are known to be in range.
Song CheckedSong(Song song, const MachineDescription& description, Tail tail) {
    const SongSettings& s = song.settings;
    if (s.tracks < description.lowestTrackCount || s.tracks > description.highestTrackCount) {
        throw PlayError("the song has " + Counted(s.tracks, "track") + ", the module plays " +
                        Text(description.lowestTrackCount) + " to " + Text(description.highestTrackCount));
    }
    if (s.blockSize < 1 || s.blockSize > kMaxBlockSize) {
        throw PlayError("block size " + Text(s.blockSize) + " is not within 1 to " + Text(kMaxBlockSize));
    }
    if (s.swingPercent < kStraightSwing || s.swingPercent > kHighestSwing) {
        throw PlayError("swing " + Text(s.swingPercent) + " is not within " + Text(kStraightSwing) + " to " +
                        Text(kHighestSwing));
    }
    CheckSwungRows(s);
    // The bound is the largest tail in samples: at 44100 Hz, 3600 seconds gives 158,760,000.
    if (tail.samples < 0 || tail.samples > TailSamples(s, kMaxTailSeconds)) {
        throw PlayError("tail must be 0 to " + Text(static_cast<int64_t>(kMaxTailSeconds)) + " seconds");
    }
    // PlayRow copies rowBytes bytes per track straight into the machine, so the song's row must
    // match the module's track parameters exactly.
    if (song.rowBytes != description.trackParameterCount) {
        throw PlayError("the song's rows hold " + Counted(song.rowBytes, "value") + ", the module has " +
                        Counted(description.trackParameterCount, "track parameter"));
    }
    if (s.attributes.size() != static_cast<size_t>(description.attributeCount)) {
        throw PlayError("the song sets " + Counted(static_cast<int64_t>(s.attributes.size()), "attribute") +
                        ", the module has " + Text(description.attributeCount));
    }
    for (const Pattern& pattern : song.patterns) {
        // These are bytes per tick, not per track: with 3 parameters and 4 tracks a tick holds 12
        // bytes, so a 16-tick pattern must hold exactly 192.
        const size_t rowBytes = static_cast<size_t>(song.rowBytes) * s.tracks;
        if (pattern.ticks < 0 || pattern.rows.size() != static_cast<size_t>(pattern.ticks) * rowBytes) {
            throw PlayError("pattern '" + pattern.name + "' holds " + Text(pattern.rows.size()) +
                            " bytes, not one row per tick and track");
        }
        // Starting below 0 admits a change at tick 0. Requiring strictly rising ticks gives
        // TempoChangeAt its sorted input and gives SongSamples and TempoAt their walk in order.
        int32_t previous = -1;
        for (const TempoChange& change : pattern.tempoChanges) {
            if (change.tick <= previous || change.tick >= pattern.ticks) {
                throw PlayError("pattern '" + pattern.name + "' changes tempo at tick " + Text(change.tick) +
                                ", out of order or past its rows");
            }
            previous = change.tick;
            // Every tempo a pattern switches to must also give rows that fit, since StartRow
            // ignores a tempo that SetTempo refuses.
            CheckSwungRows(WithTempo(s, change.beatsPerMinute));
        }
    }
    // Once every index is in range, the Player can index patterns through the order list without
    // further checks.
    for (int32_t index : song.order) {
        if (index < 0 || static_cast<size_t>(index) >= song.patterns.size()) {
            throw PlayError("order list names pattern " + Text(index) + " of " + Text(song.patterns.size()));
        }
    }
    return song;
}

namespace {

// The tail of tailSeconds, checked before it is counted in samples.
Tail FixedTail(const SongSettings& settings, double tailSeconds) {
    // Written as a negation so that NaN, for which both comparisons are false, is rejected too.
    if (!(tailSeconds >= 0 && tailSeconds <= kMaxTailSeconds)) {
        throw PlayError("tail must be 0 to " + Text(static_cast<int64_t>(kMaxTailSeconds)) + " seconds");
    }
    return Tail{TailSamples(settings, tailSeconds), false};
}

}  // namespace

int64_t SongTicks(const Song& song) {
    int64_t ticks = 0;
    for (int32_t index : song.order) ticks += song.patterns.at(index).ticks;
    return ticks;
}

// Rounded to the nearest sample: 0.5 seconds at 44100 Hz gives 22050.
int64_t TailSamples(const SongSettings& settings, double tailSeconds) {
    return std::llround(tailSeconds * settings.sampleRate);
}

int64_t SongSamples(const Song& song, double tailSeconds) {
    // Tempo changes hold on from pattern to pattern, so the order list is
    // walked in play order, one stretch of ticks at one tempo at a time.
    int64_t samples = TailSamples(song.settings, tailSeconds);
    // The tick length is carried across patterns and is never reset to the song's tempo, because a
    // change holds on into later patterns. A 16-tick pattern with a change at tick 8 counts rows 0
    // to 7 at the old tick and 8 to 15 at the new one. RowsSamples is given the row indices so
    // that swing pairs fall on the right rows.
    int64_t tick = TickSamples(song.settings);
    for (int32_t index : song.order) {
        const Pattern& pattern = song.patterns.at(index);
        int32_t start = 0;
        const int32_t swing = song.settings.swingPercent;
        for (const TempoChange& change : pattern.tempoChanges) {
            samples += RowsSamples(tick, swing, start, change.tick);
            tick = TickSamples(WithTempo(song.settings, change.beatsPerMinute));
            start = change.tick;
        }
        samples += RowsSamples(tick, swing, start, pattern.ticks);
    }
    return samples;
}

RowClock::RowClock(const SongSettings& settings)
    : sampleRate_(settings.sampleRate),
      ticksPerBeat_(settings.ticksPerBeat),
      swingPercent_(settings.swingPercent) {
    // The result is ignored: a checked song's tempo always fits.
    SetTempo(settings.beatsPerMinute);
}

bool RowClock::SetTempo(int32_t beatsPerMinute) {
    // Settings of scalars alone: nothing is allocated, so the live player
    // may change tempo while it plays.
    SongSettings atTempo;
    atTempo.sampleRate = sampleRate_;
    atTempo.beatsPerMinute = beatsPerMinute;
    atTempo.ticksPerBeat = ticksPerBeat_;
    // When the rows would not fit, the previous tempo and tick stay as they were.
    const int64_t tick = TickSamples(atTempo);
    if (!RowsFit(tick, swingPercent_)) return false;
    beatsPerMinute_ = beatsPerMinute;
    straightTick_ = static_cast<int32_t>(tick);
    return true;
}

int32_t RowClock::StartRow(const Pattern& pattern, int32_t tick) {
    if (const TempoChange* change = TempoChangeAt(pattern, tick)) SetTempo(change->beatsPerMinute);
    // The row's length comes from the straight tick, shared out by swing according to the row's
    // index within the pattern.
    return static_cast<int32_t>(RowSamples(straightTick_, swingPercent_, tick));
}

// Every change at earlier order positions applies. At orderPosition itself, changes apply up to
// and including `tick`, and the loop breaks at the first later one because the changes are sorted.
// For a song at 120 with a change to 90 at tick 4 of position 0, TempoAt(song, 0, 3) is 120 and
// TempoAt(song, 0, 4) is 90.
int32_t TempoAt(const Song& song, size_t orderPosition, int32_t tick) {
    int32_t beatsPerMinute = song.settings.beatsPerMinute;
    for (size_t at = 0; at < song.order.size() && at <= orderPosition; ++at) {
        for (const TempoChange& change : song.patterns.at(static_cast<size_t>(song.order[at])).tempoChanges) {
            if (at == orderPosition && change.tick > tick) break;
            beatsPerMinute = change.beatsPerMinute;
        }
    }
    return beatsPerMinute;
}

void PlayRow(MachineBase& machine, const Song& song, const Pattern& pattern, int32_t tick) {
    // A tick's rows lie track after track, so row `tick` starts tick * tracks * rowBytes bytes
    // into the pattern.
    const size_t tickBytes = static_cast<size_t>(song.settings.tracks) * song.rowBytes;
    std::memcpy(reinterpret_cast<uint8_t*>(machine.trackValues),
                pattern.rows.data() + static_cast<size_t>(tick) * tickBytes, tickBytes);
    machine.OnTick();
}

MachinePtr StartMachine(const MachineModule& module, TimingInfo& timing, HostServices& host) {
    MachinePtr machine = module.CreateMachine();
    // The timing and host pointers are set before Initialize, so the machine can use them from its
    // first call.
    if (!machine) throw PlayError(QuotedName(module.Path()) + ": CreateMachine made no machine");
    machine->timing = &timing;
    machine->host = &host;
    machine->Initialize(0);
    return machine;
}

Player::Player(const MachineModule& module, const Song& song, double tailSeconds)
    : Player(module, song, FixedTail(song.settings, tailSeconds)) {}

// Members are initialised in declaration order. song_ comes first because every other initialiser
// reads the checked song. timing_ starts with the straight tick, which StartTick replaces with
// each row's own length.
Player::Player(const MachineModule& module, Song song, Tail tail)
    : song_(CheckedSong(std::move(song), module.Description(), tail)),
      timing_{song_.settings.beatsPerMinute, song_.settings.ticksPerBeat, song_.settings.sampleRate,
              CheckedTickSamples(song_.settings)},
      host_(song_.settings.blockSize),
      block_(song_.settings.blockSize),
      clock_(song_.settings) {
    // This is the song's rows plus the full tail. A tail that ends at silence may finish sooner,
    // through silent_.
    totalSamples_ = SongSamples(song_, 0.0) + tail.samples;
    tailLeft_ = tail.samples;
    untilSilent_ = tail.untilSilent;
    machine_ = StartMachine(module, timing_, host_);
    machine_->SetTrackCount(song_.settings.tracks);
    const std::vector<int32_t>& attributes = song_.settings.attributes;
    std::copy(attributes.begin(), attributes.end(), machine_->attributeValues);
}

// Reaching the end of the order list leaves tickLeft_ at 0, which RenderBlock takes to mean the
// tail is playing.
void Player::StartTick() {
    // Skip patterns that hold no ticks, then write the next tick's rows.
    while (orderPosition_ < song_.order.size() &&
           nextTick_ >= song_.patterns[song_.order[orderPosition_]].ticks) {
        ++orderPosition_;
        nextTick_ = 0;
    }
    if (orderPosition_ == song_.order.size()) return;
    const Pattern& pattern = song_.patterns[song_.order[orderPosition_]];
    // A swung row is told to the machine as a tick of its own length; the
    // machine reads tickSamples afresh at every use.
    timing_.tickSamples = clock_.StartRow(pattern, nextTick_);
    timing_.beatsPerMinute = clock_.BeatsPerMinute();
    PlayRow(*machine_, song_, pattern, nextTick_);
    ++nextTick_;
    tickLeft_ = timing_.tickSamples;
}

int32_t Player::RenderBlock() {
    if (tickLeft_ == 0) StartTick();
    int64_t available = tickLeft_;
    // Past the last tick, blocks are drawn from the tail. A block never crosses a tick: with a
    // 1000-sample tick and blocks of 256, the tick renders as 256, 256, 256 and 232.
    if (available == 0) available = tailLeft_;
    const int32_t count = static_cast<int32_t>(std::min<int64_t>(available, song_.settings.blockSize));
    if (count == 0) return 0;
    float* buffer = block_.data();
    // A silent block leaves the buffer as it was: the zeros are the host's to write.
    if (!machine_->Render(buffer, count, 0)) {
        // A tail that runs until silence ends at the first block the machine leaves silent past
        // the last tick. That block is not counted, so Finished turns true through silent_.
        if (tickLeft_ == 0 && untilSilent_) {
            // Past the last tick, with every voice off: nothing more will sound.
            silent_ = true;
            return 0;
        }
        // Any other silent block, whether within the song or in a fixed tail, is written as zeros
        // so the sink gets real samples.
        std::fill(buffer, buffer + count, 0.0f);
    }
    if (tickLeft_ > 0) {
        tickLeft_ -= count;
    } else {
        tailLeft_ -= count;
    }
    renderedSamples_ += count;
    return count;
}

RenderResult RenderSong(const MachineModule& module, const Song& song, double tailSeconds,
                        const SampleSink& sink, const std::atomic<bool>* stop) {
    return RenderSong(module, song, FixedTail(song.settings, tailSeconds), sink, stop);
}

RenderResult RenderSong(const MachineModule& module, const Song& song, Tail tail, const SampleSink& sink,
                        const std::atomic<bool>* stop) {
    Player player(module, song, tail);
    RenderResult result;
    while (!player.Finished()) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
            result.stopped = true;
            break;
        }
        const int32_t count = player.RenderBlock();
        // A count of 0 means the player stopped at silence or had nothing left to render.
        if (count == 0) break;
        sink(player.Block(), count);
        result.samples += count;
    }
    return result;
}

// Plays a song through a loaded machine module: writes each tick's rows,
// ticks the machine and renders its samples block by block, then a tail.
// Needs no files, so benchmarks and fuzzers drive it directly.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

#include "contract/timing_info.h"
#include "engine/machine_host.h"
#include "engine/module_loader.h"
#include "song/song.h"

// A song the player cannot play with the module at hand (tracks outside the
// module's range, a block size or tail out of bounds, a broken order list).
class PlayError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Bounds the player accepts; a pattern file cannot ask for more.
constexpr int32_t kMaxBlockSize = 65536;  // samples per Render call
constexpr double kMaxTailSeconds = 3600;

// What the player renders after the last tick.
struct Tail {
    int64_t samples = 0;  // at most this many samples
    // Fewer when the voices stop sooner: the render ends before the first
    // block in which the machine renders nothing.
    bool untilSilent = false;
};

// Ticks the order list plays, with repeats.
int64_t SongTicks(const Song& song);
// Samples of the tail: tailSeconds at the song's sample rate, rounded.
int64_t TailSamples(const SongSettings& settings, double tailSeconds);
// Everything the player renders: each tick at the tempo it plays at, then
// TailSamples.
int64_t SongSamples(const Song& song, double tailSeconds);

// The song itself, once it is known to be one the module can play with this
// tail; throws PlayError otherwise.
Song CheckedSong(Song song, const MachineDescription& description, Tail tail);

// How long each row lasts as a song plays: the tempo's tick, shared out
// between the two rows of each pair by swing (RowSamples), the tempo changed
// where a pattern changes it and held on from there in play order. Both
// players, the offline one here and the page's live one, time their rows
// with it, so a song keeps the same time in both.
class RowClock {
public:
    // At the settings' tempo, ticks per beat, sample rate and swing, which
    // are a checked song's (CheckedSong).
    explicit RowClock(const SongSettings& settings);

    // The tempo for the rows started from now on; false, with nothing
    // changed, when a row would last less than one sample or more than
    // 2^31 - 1 at that tempo.
    bool SetTempo(int32_t beatsPerMinute);
    // Row `tick` of pattern begins: the pattern's tempo change at that row, if
    // any, takes effect. Returns the row's samples, which the machine is told
    // as its tick while the row plays. A checked song's changes always fit.
    int32_t StartRow(const Pattern& pattern, int32_t tick);

    int32_t BeatsPerMinute() const { return beatsPerMinute_; }
    // The tempo's tick, before swing shares it out.
    int32_t StraightTick() const { return straightTick_; }

private:
    int32_t sampleRate_;
    int32_t ticksPerBeat_;
    int32_t swingPercent_;
    int32_t beatsPerMinute_ = 0;
    int32_t straightTick_ = 0;
};

// The tempo in force as row `tick` of the pattern at orderPosition begins,
// that row's own change included: the song's tempo, changed by every tempo
// change up to there in play order (every change of the song for a position
// past the order list's end).
int32_t TempoAt(const Song& song, size_t orderPosition, int32_t tick);

// Creates a machine and readies it as the machine requires: timing and host
// stored first, then Initialize. Throws PlayError when the module makes none.
// timing and host must outlive the machine.
MachinePtr StartMachine(const MachineModule& module, TimingInfo& timing, HostServices& host);

// Writes row `tick` of pattern into the machine, the machine's rows one
// after another, a byte per track parameter, and calls its tick.
void PlayRow(MachineBase& machine, const Song& song, const Pattern& pattern, int32_t tick);

class Player {
public:
    // Creates and starts the machine, sets the track count and writes the
    // attributes. Throws PlayError for a song it cannot play. The module must
    // outlive the player.
    Player(const MachineModule& module, const Song& song, double tailSeconds);
    Player(const MachineModule& module, Song song, Tail tail);

    // The most the player renders: all of it unless the tail ends at silence.
    int64_t TotalSamples() const { return totalSamples_; }
    int64_t RenderedSamples() const { return renderedSamples_; }
    bool Finished() const { return silent_ || renderedSamples_ == totalSamples_; }

    // Renders the next block into Block() and returns its length, 0 once
    // finished. A block that starts a tick first writes the tick's rows and
    // calls OnTick; no block runs past the end of a tick or exceeds blockSize.
    int32_t RenderBlock();
    const float* Block() const { return block_.data(); }

    const TimingInfo& Timing() const { return timing_; }
    const MachineHost& Host() const { return host_; }
    MachineBase& Machine() { return *machine_; }

private:
    void StartTick();

    Song song_;
    TimingInfo timing_;
    MachineHost host_;
    std::vector<float> block_;
    MachinePtr machine_;  // declared last: destroyed before what it borrows
    int64_t totalSamples_ = 0;
    int64_t renderedSamples_ = 0;
    int64_t tailLeft_ = 0;
    bool untilSilent_ = false;
    bool silent_ = false;   // the tail ended at a block the machine left silent
    int64_t tickLeft_ = 0;  // samples of the current tick still to render
    RowClock clock_;
    size_t orderPosition_ = 0;
    int32_t nextTick_ = 0;  // tick of the pattern at orderPosition_ to start next
};

// Receives each rendered block, in the 16-bit table scale.
using SampleSink = std::function<void(const float* samples, int32_t count)>;

struct RenderResult {
    int64_t samples = 0;   // samples handed to the sink
    bool stopped = false;  // stop was raised before the end
};

// Plays the whole song into sink. When stop is given and becomes true the
// render ends after the current block.
RenderResult RenderSong(const MachineModule& module, const Song& song, double tailSeconds,
                        const SampleSink& sink, const std::atomic<bool>* stop = nullptr);
RenderResult RenderSong(const MachineModule& module, const Song& song, Tail tail, const SampleSink& sink,
                        const std::atomic<bool>* stop = nullptr);

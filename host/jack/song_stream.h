// A song rendered as it will be heard, for a player that streams it: the
// same rows, ticks and blocks as the offline render (Player), so that the
// samples are the same, plus what a player at the keyboard asks for: a start
// anywhere in the order list, looping, and a new song taking over at a
// pattern boundary or a row while the machine plays on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/machine_host.h"
#include "engine/module_loader.h"
#include "engine/player.h"
#include "song/song.h"

// Where a song takes over from the one playing.
enum class SwitchAt { kPattern, kRow };

// The row being heard, or the tail after the last one.
struct StreamPosition {
    size_t orderPosition = 0;
    int32_t pattern = 0;  // index into Song::patterns
    int32_t row = 0;      // tick of the pattern, 0 based
    bool tail = false;
};

class SongStream {
public:
    // Plays song from row `row` of order position `orderPosition` on, with
    // the tempo it has reached there. Looping, the order list starts again
    // after its end, else the tail follows. Throws PlayError for a song the
    // module cannot play or a start outside it.
    SongStream(const MachineModule& module, Song song, Tail tail, bool loop, size_t orderPosition = 0,
               int32_t row = 0);

    // Renders the next block into Block(), in the 16-bit table scale, and
    // returns its length; 0 once finished. Blocks fall where the offline
    // render's do: at every tick, and every block size samples between.
    int32_t RenderBlock();
    const float* Block() const { return block_.data(); }
    bool Finished() const { return finished_; }

    // song takes over at the next boundary: the next pattern the order list
    // plays, or the next row. It plays from the same order position and row,
    // the start of the order list where that is past its end (the tail when
    // not looping). Throws PlayError, the playing song kept, for a song the
    // module cannot play or whose rate or block size differ.
    void Replace(Song song, Tail tail, SwitchAt at);
    bool Replacing() const { return next_.has_value(); }

    // The row the last block rendered belongs to.
    StreamPosition Position() const { return position_; }
    const Song& CurrentSong() const { return song_; }

private:
    void StartTick();
    // Moves to the next pattern the order list plays; false at its end.
    bool NextPattern();
    void TakeNext();

    const MachineModule& module_;
    Song song_;
    TimingInfo timing_;
    MachineHost host_;
    std::vector<float> block_;
    MachinePtr machine_;  // after what it borrows: destroyed first
    RowClock clock_;
    bool loop_;
    int64_t tailLeft_ = 0;
    bool untilSilent_ = false;
    bool inTail_ = false;
    bool finished_ = false;
    int64_t tickLeft_ = 0;
    size_t orderPosition_ = 0;
    int32_t nextTick_ = 0;
    StreamPosition position_;
    struct Next {
        Song song;
        Tail tail;
        SwitchAt at;
    };
    std::optional<Next> next_;
};

// How long a song's notes sound: each track's last note, where its length
// and its release end, so that a render can run until every voice is off and
// can name the note a shorter tail would cut.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "contract/machine_description.h"
#include "engine/player.h"
#include "song/song.h"

struct SoundingNote {
    int32_t track = 0;    // 0 based
    int32_t pattern = 0;  // index into Song::patterns
    int32_t row = 0;      // tick of the pattern, 0 based
    int64_t start = 0;    // first sample
    int64_t end = 0;      // the sample after its release: an audible note ends here
    int64_t off = 0;      // the voice is off from here on: after its silent tail
};

// The last note of each track that plays one, in play order. Empty when the
// machine has no columns labelled "Note" and "Note lenght".
std::vector<SoundingNote> LastNotes(const Song& song, const MachineDescription& machine);

// Samples past the song's last tick for which voices may still render: up to
// the last voice turning off, plus a block in which it does. When the machine
// names no note columns, fallbackSeconds.
int64_t RingOutSamples(const Song& song, const MachineDescription& machine, double fallbackSeconds);

// The tail a render asks for: seconds, or (nothing) until every voice is off,
// bounded by the longest the song's last notes can sound.
Tail RenderTail(const MachineDescription& machine, const Song& song,
                const std::optional<double>& tailSeconds);

// Tick length of a song's settings.
#include "song/song.h"

int64_t TickSamples(const SongSettings& settings) {
    const int64_t samplesPerMinute = int64_t{settings.sampleRate} * 60;
    const int64_t ticksPerMinute = int64_t{settings.beatsPerMinute} * settings.ticksPerBeat;
    if (samplesPerMinute <= 0 || ticksPerMinute <= 0) return 0;
    // Nearest whole sample, an exact half rounding up: floor(n / d + 1/2) in
    // integers, so no floating-point step can tip a half either way.
    return (2 * samplesPerMinute + ticksPerMinute) / (2 * ticksPerMinute);
}

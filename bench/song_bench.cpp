// Whole songs: every bundled example played through the host's player, with
// nothing written, reported as times faster than real time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_setup.h"
#include "engine/player.h"
#include "loaded_module.h"
#include "song/pattern_reader.h"

namespace {

// The tail the octobass command renders after the last tick by default.
constexpr double kTailSeconds = 0.5;

void PlaySong(benchmark::State& state, const std::string& path) {
    const Song song = ReadSongFile(path, bench::LoadedModule().Description());
    const double seconds = static_cast<double>(SongSamples(song, kTailSeconds)) / song.settings.sampleRate;
    int64_t samples = 0;
    for (auto _ : state) {
        Player player(bench::LoadedModule(), song, kTailSeconds);
        while (const int32_t count = player.RenderBlock()) {
            samples += count;
            bench::Keep(player.Block());
        }
    }
    using benchmark::Counter;
    const auto played = static_cast<double>(state.iterations()) * seconds;
    state.counters["x_real_time"] = Counter(played, Counter::kIsRate);
    state.counters["samples_per_s"] = Counter(static_cast<double>(samples), Counter::kIsRate);
    state.counters["ns_per_sample"] = Counter(static_cast<double>(samples) * bench::kSecondsPerNanosecond,
                                              Counter::kIsRate | Counter::kInvert);
    state.counters["tracks"] = song.settings.tracks;
    state.counters["song_seconds"] = seconds;
}

// One benchmark per pattern file in folder, in name order, named prefix/stem.
void RegisterFolder(const std::string& folder, const std::string& prefix) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".txt") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        benchmark::RegisterBenchmark((prefix + "/" + file.stem().string()).c_str(), PlaySong, file.string())
            ->Unit(benchmark::kMillisecond);
    }
}

// The examples, and the songs that bench/web-compare also plays in WebAssembly.
const bool registered = [] {
    RegisterFolder(OCTOBASS_EXAMPLES_DIR, "song");
    RegisterFolder(OCTOBASS_WEB_CASES_DIR, "web");
    return true;
}();

}  // namespace

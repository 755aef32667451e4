// The long run's hour (tests/robustness_long_run.h) through the player and
// the loaded module, timed minute by minute in thread CPU time. Every minute
// plays the same 25 passes of the pattern, so the last minute costs what the
// first did unless state drifts into slow arithmetic (denormals) as the hour
// goes on. Reports the cost per block of the first and last minute and their
// ratio; the goal is a ratio within 1.10.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "engine/module_loader.h"
#include "engine/player.h"
#include "robustness_long_run.h"

namespace {

constexpr double kRatioGoal = 1.10;

int64_t ThreadCpuNanoseconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

void LongRunHour(benchmark::State& state) {
    const MachineModule module(OCTOBASS_MODULE_PATH);
    const Song song = longrun::LongRunSong();
    const int64_t minuteSamples =
        TickSamples(song.settings) * longrun::kPatternTicks * longrun::kPassesPerMinute;
    std::vector<double> nsPerBlock;  // of each minute
    for (auto _ : state) {
        nsPerBlock.clear();
        Player player(module, song, 0.0);
        int64_t blocks = 0;
        int64_t start = ThreadCpuNanoseconds();
        while (const int32_t count = player.RenderBlock()) {
            benchmark::DoNotOptimize(player.Block());
            ++blocks;
            // Blocks never cross a tick, and a minute is a whole number of ticks.
            if (player.RenderedSamples() % minuteSamples == 0) {
                const int64_t now = ThreadCpuNanoseconds();
                nsPerBlock.push_back(static_cast<double>(now - start) / static_cast<double>(blocks));
                blocks = 0;
                start = now;
            }
        }
    }
    const double first = nsPerBlock.front();
    const double last = nsPerBlock.back();
    const double worst = *std::max_element(nsPerBlock.begin() + 1, nsPerBlock.end());
    state.counters["minutes"] = static_cast<double>(nsPerBlock.size());
    state.counters["first_minute_ns_per_block"] = first;
    state.counters["last_minute_ns_per_block"] = last;
    state.counters["last_over_first"] = last / first;
    state.counters["worst_over_first"] = worst / first;
    state.counters["within_goal"] = last / first <= kRatioGoal ? 1 : 0;
}

BENCHMARK(LongRunHour)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

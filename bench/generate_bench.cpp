// Songs generated and rendered per second: one octobass generate process
// making a set of 64 four-bar songs with --jobs 1 and --jobs 2, and the same
// set made by GNU parallel as two shards on one slot and on two. Wall-clock
// time; bench/run prints songs per second per core and the speed-ups.
// And a set's cost in CPU time, style by style at the default length and a
// long one, with --jobs 1 and 2, next to octobass render making the same
// songs' audio from their patterns: rendered songs per CPU-second of the
// child processes (user and kernel), and the kernel's share of it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kSongs = 64;

// A scratch directory for the sets, removed at exit; parallel keeps its
// state under HOME, which points here too.
const fs::path& Scratch() {
    static const struct Dir {
        Dir() {
            std::string pattern = (fs::temp_directory_path() / "octobass-generate-XXXXXX").string();
            if (mkdtemp(pattern.data()) == nullptr) std::abort();
            path = pattern;
        }
        ~Dir() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
        fs::path path;
    } dir;
    return dir.path;
}

std::vector<std::string> SetArgs(const fs::path& out) {
    return {OCTOBASS_CLI_PATH, "generate", "--outdir", out.string(), "--count", std::to_string(kSongs),
            "--bars",          "4",        "--style",  "any",        "--key",   "any",
            "--scale",         "any",      "--render"};
}

void Run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string home = "HOME=" + Scratch().string();
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string(*e).rfind("HOME=", 0) != 0) env.push_back(*e);
    }
    env.push_back(const_cast<char*>(home.c_str()));
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int status = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.data()) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", argv[0]);
        std::abort();
    }
    posix_spawn_file_actions_destroy(&actions);
}

void BM_GenerateJobs(benchmark::State& state) {
    std::vector<std::string> args = SetArgs(Scratch() / "jobs");
    args.insert(args.end(), {"--jobs", std::to_string(state.range(0))});
    for (auto _ : state) Run(args);
    state.counters["songs"] = kSongs;
}
BENCHMARK(BM_GenerateJobs)
    ->Name("generate/jobs")
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// parallel --jobs SLOTS over the two shards, each with --jobs 1.
void BM_GenerateParallel(benchmark::State& state) {
    std::vector<std::string> args = {"parallel", "--jobs", std::to_string(state.range(0))};
    const std::vector<std::string> set = SetArgs(Scratch() / "parallel");
    args.insert(args.end(), set.begin(), set.end());
    args.insert(args.end(), {"--jobs", "1", "--shard", "{}/2", ":::", "1", "2"});
    for (auto _ : state) Run(args);
    state.counters["songs"] = kSongs;
}
BENCHMARK(BM_GenerateParallel)
    ->Name("generate/parallel")
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// CPU seconds the finished child processes used, user and kernel.
struct ChildCpu {
    double user = 0;
    double kernel = 0;
};
ChildCpu ChildrenCpu() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
    return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

constexpr int kStyleSongs = 24;
constexpr std::array<const char*, 4> kStyleNames = {"acid", "sub", "walking", "arpeggio"};

std::vector<std::string> StyleSetArgs(const fs::path& out, int64_t style, int64_t bars) {
    return {OCTOBASS_CLI_PATH, "generate",
            "--outdir",        out.string(),
            "--count",         std::to_string(kStyleSongs),
            "--bars",          std::to_string(bars),
            "--style",         kStyleNames[static_cast<size_t>(style)],
            "--key",           "any",
            "--scale",         "any",
            "--render"};
}

// Runs args once an iteration, the output directory emptied before each,
// and reports the children's CPU time per song.
void RunCounted(benchmark::State& state, const std::vector<std::string>& args, const fs::path& out) {
    const ChildCpu before = ChildrenCpu();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out);
        state.ResumeTiming();
        Run(args);
    }
    const ChildCpu after = ChildrenCpu();
    const double cpu = (after.user - before.user) + (after.kernel - before.kernel);
    const double songs = static_cast<double>(kStyleSongs) * static_cast<double>(state.iterations());
    state.counters["songs_per_cpu_s"] = songs / cpu;
    state.counters["kernel_share"] = (after.kernel - before.kernel) / cpu;
    state.SetLabel(std::string(kStyleNames[static_cast<size_t>(state.range(0))]) + ", " +
                   std::to_string(state.range(1)) + " bars");
}

// The set: patterns, sidecars, audio, SHA-256 sums and manifest.
void BM_SetCost(benchmark::State& state) {
    const fs::path out = Scratch() / "set-cost";
    std::vector<std::string> args = StyleSetArgs(out, state.range(0), state.range(1));
    args.insert(args.end(), {"--jobs", std::to_string(state.range(2))});
    RunCounted(state, args, out);
}

// Rendering alone: the same songs' patterns, taken from a set made first,
// rendered by octobass render into one directory.
void BM_RenderCost(benchmark::State& state) {
    const fs::path source = Scratch() / "render-source";
    fs::remove_all(source);
    Run(StyleSetArgs(source, state.range(0), state.range(1)));
    std::vector<std::string> args = {OCTOBASS_CLI_PATH, "render"};
    for (int i = 0; i < kStyleSongs; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "song-%06d.txt", i);
        args.push_back((source / name).string());
    }
    const fs::path out = Scratch() / "render-cost";
    args.insert(args.end(), {"--outdir", out.string(), "--jobs", std::to_string(state.range(2))});
    RunCounted(state, args, out);
}

void StyleCases(benchmark::internal::Benchmark* b) {
    for (int64_t style = 0; style < static_cast<int64_t>(kStyleNames.size()); ++style) {
        for (const int64_t bars : {2, 16}) {
            for (const int64_t jobs : {1, 2}) b->Args({style, bars, jobs});
        }
    }
}
BENCHMARK(BM_SetCost)
    ->Name("set/cost")
    ->ArgNames({"style", "bars", "jobs"})
    ->Apply(StyleCases)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK(BM_RenderCost)
    ->Name("render/cost")
    ->ArgNames({"style", "bars", "jobs"})
    ->Apply(StyleCases)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace

// Songs generated and rendered per second: one octobass generate process
// making a set of 64 four-bar songs with --jobs 1 and --jobs 2, and the same
// set made by GNU parallel as two shards on one slot and on two. Wall-clock
// time; bench/run prints songs per second per core and the speed-ups.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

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

}  // namespace

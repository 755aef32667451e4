// Batch rendering against separate processes: 200 small patterns rendered by
// one octobass process with --jobs 1 and --jobs 2, and by 200 processes one
// after another as a shell loop would. Wall-clock time: the threads and the
// processes are what is measured. bench/run prints the speed-ups.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// The parent's environment, handed unchanged to each spawned octobass process.
extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kPatterns = 200;

// 200 one-track patterns of a few notes each, about half a second apiece.
class BatchFixture {
public:
    // mkdtemp replaces the trailing XXXXXX in place, hence the writable copy in dir; a failure
    // aborts, since every benchmark needs these files.
    BatchFixture() {
        std::string dir = (fs::temp_directory_path() / "octobass-batch-XXXXXX").string();
        if (mkdtemp(dir.data()) == nullptr) std::abort();
        dir_ = dir;
        static constexpr const char* kNotes[] = {"A-2", "C-3", "E-3", "G-3", "A-3", "D-4", "F-3", "B-2"};
        for (int i = 0; i < kPatterns; ++i) {
            const fs::path path = dir_ / ("p" + std::to_string(i) + ".txt");
            std::ofstream out(path);
            out << "tempo 125\ntracks 1\npattern p\n";
            for (int row = 0; row < 8; ++row) {
                char line[96];
                // Fields vary with pattern i and row: for i = 0, row 1 the first is 0x20 + 7 =
                // 0x27, the fifth 01 and the note kNotes[1], C-3; the first stays within 0x20 to
                // 0x6F.
                std::snprintf(line, sizeof line, "%02X 50 40 20 %02d %s 80 .. ...\n",
                              0x20 + (i + row * 7) % 0x50, (i + row) % 4, kNotes[(i + row) % 8]);
                out << line;
            }
            out << "order p\n";
            patterns_.push_back(path.string());
        }
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~BatchFixture() {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    const std::vector<std::string>& Patterns() const { return patterns_; }
    fs::path Out() const { return dir_ / "out"; }

private:
    fs::path dir_;
    std::vector<std::string> patterns_;
};

// A function-local static: the 200 files are written once, by whichever benchmark asks first,
// shared by both, and removed at exit.
BatchFixture& Fixture() {
    static BatchFixture fixture;
    return fixture;
}

// Takes args by value because argv needs the writable char pointers of its strings. The child's
// stdout goes to /dev/null and stderr stays. A failed spawn, a signal or a nonzero exit status
// aborts the whole run.
void Run(std::vector<std::string> args) {
    args.insert(args.begin(), OCTOBASS_CLI_PATH);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int status = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "octobass failed\n");
        std::abort();
    }
    posix_spawn_file_actions_destroy(&actions);
}

// One process gets all 200 paths, with the job count taken from the benchmark argument, 1 or 2.
void BM_BatchJobs(benchmark::State& state) {
    const BatchFixture& fixture = Fixture();
    std::vector<std::string> args = {"render"};
    args.insert(args.end(), fixture.Patterns().begin(), fixture.Patterns().end());
    args.insert(args.end(), {"--outdir", fixture.Out().string(), "--jobs", std::to_string(state.range(0))});
    for (auto _ : state) Run(args);
    state.counters["files"] = kPatterns;
}
// Real time, since the work happens in child processes and the parent only waits; one iteration
// renders the set once.
BENCHMARK(BM_BatchJobs)
    ->Name("batch/jobs")
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// Spawns one process per pattern, in turn, each writing its own single<i>.wav into the shared
// output directory.
void BM_Processes(benchmark::State& state) {
    const BatchFixture& fixture = Fixture();
    for (auto _ : state) {
        for (size_t i = 0; i < fixture.Patterns().size(); ++i) {
            Run({"render", fixture.Patterns()[i], "-o",
                 (fixture.Out() / ("single" + std::to_string(i) + ".wav")).string()});
        }
    }
    state.counters["files"] = kPatterns;
}
BENCHMARK(BM_Processes)->Name("batch/processes")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

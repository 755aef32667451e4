// Every wait of the command ends on SIGINT, SIGTERM and SIGHUP: a FIFO that
// no reader opens, a reader that stops reading, and the workers of a batch
// and of a generated set, in whichever thread the wait is. Each case ends
// with the signal's exit code (128 plus its number) and nothing left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.h"
#include "player_support.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPattern =
    "pattern p\n"
    "40 40 40 40 01 A-3 80 02 ...\n"
    ".. .. .. .. .. ... .. .. ...\n"
    "order p*8\n";

// The state letter of each of the process's threads ("S" sleeping, ...).
std::string ThreadStates(pid_t pid) {
    std::string states;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size()) states += line[close + 2];
    }
    return states;
}

bool MapsModule(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    return text.find(fs::path(OCTOBASS_MODULE_PATH).filename().string()) != std::string::npos;
}

// Waits (up to 30 s) until the command has loaded the module and `threads`
// threads of it sleep, twice in a row: it waits on its outputs.
bool WaitUntilWaiting(pid_t pid, size_t threads) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int sleepingTwice = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string states = ThreadStates(pid);
        const bool waiting =
            MapsModule(pid) && states.size() >= threads && states.find_first_not_of('S') == std::string::npos;
        sleepingTwice = waiting ? sleepingTwice + 1 : 0;
        if (sleepingTwice == 2) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

struct SignalCase {
    int signal;
    int exitCode;
};
constexpr SignalCase kSignals[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};

class SignalTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(dir_ / "a.txt") << kPattern;
        std::ofstream(dir_ / "b.txt") << kPattern;
        fs::create_directory(out_);
    }
    void Fifo(const std::string& name) { ASSERT_EQ(mkfifo((out_ / name).c_str(), 0600), 0); }

    // Runs args until `threads` of its threads wait, signals it, and checks
    // the exit code and that out_ holds only what it held before, besides
    // the files named in `kept`.
    void ExpectStopped(const std::vector<std::string>& args, size_t threads,
                       const std::vector<std::string>& kept = {}) {
        std::vector<std::string> before = DirectoryEntries(out_);
        before.insert(before.end(), kept.begin(), kept.end());
        std::sort(before.begin(), before.end());
        for (const SignalCase& c : kSignals) {
            SCOPED_TRACE(strsignal(c.signal));
            CliProcess command(args);
            ASSERT_TRUE(WaitUntilWaiting(command.Pid(), threads)) << "the command never waited";
            const auto signalled = std::chrono::steady_clock::now();
            kill(command.Pid(), c.signal);
            const CliResult result = command.Wait();
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
            EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
            EXPECT_EQ(DirectoryEntries(out_), before);
            // Generous for a loaded machine; a stuck wait never ends at all.
            EXPECT_LT(seconds, 10.0);
        }
    }

    ScratchDirectory scratch_;
    const fs::path dir_ = scratch_.Path();
    const fs::path out_ = dir_ / "out";
};

TEST_F(SignalTest, RenderWaitingForAFifosReader) {
    Fifo("a.wav");
    ExpectStopped({"render", (dir_ / "a.txt").string(), "-o", (out_ / "a.wav").string()}, 1);
}

// The reader opened the FIFO and reads nothing: the render waits for room.
TEST_F(SignalTest, RenderWritingToAReaderThatDoesNotRead) {
    Fifo("a.wav");
    const int reader = open((out_ / "a.wav").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ExpectStopped({"render", (dir_ / "a.txt").string(), "-o", (out_ / "a.wav").string(), "--tail", "1"}, 1);
    close(reader);
}

// Each worker thread waits on a FIFO of its own; the signal reaches one
// thread, and every one of them ends.
TEST_F(SignalTest, BatchWorkersWaitingForReaders) {
    Fifo("a.wav");
    Fifo("b.wav");
    ExpectStopped({"render", (dir_ / "a.txt").string(), (dir_ / "b.txt").string(), "--outdir", out_.string(),
                   "--jobs", "2"},
                  2);
}

TEST_F(SignalTest, GenerateWorkersWaitingForReaders) {
    Fifo("song-000000.wav");
    Fifo("song-000001.wav");
    // A stopped set keeps its description and its journal, from which
    // --resume carries on; no song file is left.
    ExpectStopped({"generate", "--outdir", out_.string(), "--count", "2", "--render", "--jobs", "2"}, 2,
                  {"manifest.sha256.part", "set.json"});
}

// generate -o writes through the same output as render, with the same
// signal handling.
TEST_F(SignalTest, GenerateWaitingForAFifosReader) {
    Fifo("line.txt");
    ExpectStopped({"generate", "-o", (out_ / "line.txt").string()}, 1);
}

}  // namespace

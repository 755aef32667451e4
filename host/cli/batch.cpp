// Many pattern files in one process: the module and the oscillator tables are
// loaded once, and N threads each render one file at a time with a machine
// of their own, through the same function as a single render, so every
// output is byte for byte what rendering that file alone writes.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/render_many.h"
#include "cli/signals.h"
#include "cli/song_files.h"
#include "engine/player.h"
#include "song/pattern_reader.h"
#include "song/smf_reader.h"

namespace {

// Three decimal digits reach this limit, matching the length check in ParseJobs.
constexpr int32_t kMaxJobs = 256;

// One render: the pattern file read and the DIR/STEM.EXT path written.
struct Job {
    std::string pattern;
    std::string output;
};

// One file, as a single render would do it; every failure stays with the file.
JobOutcome RunJob(const MachineModule& module, const ParsedArguments& args, const RenderOptions& options,
                  const Job& job) {
    // Every path below sets exitCode, which RunInOrder relies on to know the job is done.
    JobOutcome result;
    try {
        // Reading and track selection sit inside the try, so a bad pattern file fails only its own
        // job and the batch goes on.
        const Song song = SelectTracks(ReadSongInput(job.pattern, module.Description(), options.midi),
                                       module.Description(), args);
        // Checked per file, since each song carries its own sample rate.
        CheckOutputRate(job.output, options, song.settings.sampleRate, "octobass render");
        const RenderReport report = RenderToFile(module, song, job.output, options, &gStopRequested, false);
        // A render cut short by a signal writes no file and exits with the signal base plus the
        // signal number.
        if (report.stopped) {
            result.err = "octobass: " + QuotedName(job.output) + ": render stopped, not written\n";
            result.exitCode = kExitSignalBase + gStopSignal.load();
            return result;
        }
        result.out = DescribeRender(report);
        result.exitCode = kExitSuccess;
    } catch (const PatternError& error) {
        result.err = std::string(error.what()) + "\n";
        result.exitCode = kExitPatternError;
    } catch (const MidiImportStopped&) {
        result.err = "octobass: " + QuotedName(job.output) + ": render stopped, not written\n";
        result.exitCode = kExitSignalBase + gStopSignal.load();
    } catch (const MidiError& error) {
        result.err = std::string(error.what()) + "\n";
        result.exitCode = kExitPatternError;
    } catch (const MidiSongError& error) {
        result.err = std::string(error.what()) + "\n";
        result.exitCode = kExitPatternError;
    } catch (const MidiMachineError& error) {
        result.err = "octobass: " + std::string(error.what()) + "\n";
        result.exitCode = kExitModuleError;
    } catch (const UsageError& error) {
        result.err = "octobass: " + QuotedName(job.pattern) + ": " + error.what() + "\n";
        result.exitCode = kExitUsage;
    } catch (const PlayError& error) {
        result.err = "octobass: cannot play " + QuotedName(job.pattern) + ": " + error.what() + "\n";
        result.exitCode = kExitRenderFailure;
    } catch (const std::exception& error) {  // AudioFileError, out of memory
        result.err = "octobass: " + std::string(error.what()) + "\n";
        result.exitCode = kExitRenderFailure;
    }
    return result;
}

}  // namespace

int32_t ParseJobs(const ParsedArguments& args, size_t items, const std::string& command) {
    // hardware_concurrency may report 0, so the default is at least one thread.
    int32_t jobs = static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
    if (args.Has("jobs")) {
        const std::string& text = args.values.at("jobs");
        // At most three digits keeps std::stoi from overflowing; text such as "-2" or "4x" becomes
        // 0, which the range check then rejects, as it does "0" and "300".
        const bool digits =
            !text.empty() && text.size() <= 3 && text.find_first_not_of("0123456789") == std::string::npos;
        jobs = digits ? std::stoi(text) : 0;
        if (jobs < 1 || jobs > kMaxJobs)
            throw UsageError("--jobs takes 1 to " + std::to_string(kMaxJobs) + ", not '" + text + "'",
                             command);
    }
    // Never more threads than files: --jobs 8 with 3 files gives 3 threads, and no files still
    // gives 1.
    return std::max<int32_t>(1, std::min<int32_t>(jobs, static_cast<int32_t>(items)));
}

std::vector<JobOutcome> RunInOrder(size_t count, int32_t threads,
                                   const std::function<JobOutcome(size_t)>& work) {
    std::vector<JobOutcome> outcomes(count);
    // Reports go out in index order, each as soon as it and every one
    // before it are done.
    std::mutex reportMutex;
    size_t nextReport = 0;
    auto report = [&] {
        // With jobs 0 and 2 done and 1 still running, this prints job 0 and stops; when job 1
        // finishes, the same call prints 1 and then 2.
        while (nextReport < outcomes.size() && outcomes[nextReport].exitCode != -1) {
            const JobOutcome& done = outcomes[nextReport++];
            std::fputs(done.out.c_str(), stdout);
            // Standard output is flushed before the job's errors go to standard error, so the two
            // streams interleave in job order.
            FlushStandardOutput();
            std::fputs(done.err.c_str(), stderr);
        }
    };
    std::atomic<size_t> next{0};
    auto worker = [&] {
        // fetch_add hands each index to exactly one thread; a thread leaves once the counter
        // passes count.
        for (size_t i; (i = next.fetch_add(1)) < count;) {
            JobOutcome done;
            if (gStopRequested.load()) {
                // Jobs not yet started after a stop are still marked done, with empty text, so
                // reporting can move past them.
                done.exitCode = kExitSignalBase + gStopSignal.load();  // not started: nothing to report
            } else {
                done = work(i);
            }
            // One lock covers both the store and the printing, so nextReport is touched by one
            // thread at a time and reports never interleave.
            const std::lock_guard<std::mutex> lock(reportMutex);
            outcomes[i] = std::move(done);
            report();
        }
    };
    std::vector<std::thread> pool;
    // The calling thread works too, so threads = 1 starts no extra thread.
    for (int32_t t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    // Joined before returning, since the workers hold references to outcomes and the mutex.
    for (std::thread& thread : pool) thread.join();
    return outcomes;
}

int FinishJobs(const std::vector<JobOutcome>& outcomes, const char* what) {
    // A stop outweighs the individual outcomes: one message and the signal's exit code.
    if (gStopRequested.load()) {
        const int signal = gStopSignal;
        std::fprintf(stderr, "octobass: batch stopped by %s; %s not finished were not written\n",
                     StopSignals::Name(signal), what);
        return kExitSignalBase + signal;
    }
    size_t failed = 0;
    int exitCode = kExitSuccess;
    for (const JobOutcome& outcome : outcomes) {
        if (outcome.exitCode == kExitSuccess) continue;
        // The first failure in index order supplies the exit code: codes 0, 3, 5 give "2 of 3
        // files failed" and exit 3.
        if (failed++ == 0) exitCode = outcome.exitCode;
    }
    if (failed > 0) std::fprintf(stderr, "octobass: %zu of %zu %s failed\n", failed, outcomes.size(), what);
    return exitCode;
}

int RunBatch(const ParsedArguments& args, const RenderOptions& options) {
    namespace fs = std::filesystem;
    const std::string command = "octobass render";
    if (!args.Has("outdir") || args.values.at("outdir").empty())
        throw UsageError("more than one pattern file given without --outdir DIR", command);
    if (args.Has("output"))
        throw UsageError("-o names one output; with --outdir each file gets its own", command);
    if (args.Has("stems")) throw UsageError("--stems renders one pattern file, not a batch", command);
    const fs::path dir = args.values.at("outdir");
    if (dir == "-") MakeOutputDirectory("-", "--outdir", command);
    const std::string ext = args.Has("ext") ? args.values.at("ext") : "wav";
    // A slash would make the extension part of the path.
    if (ext.empty() || ext.find('/') != std::string::npos)
        throw UsageError("--ext takes a file extension such as flac", command);

    // DIR/NAME.EXT for each PATTERN; two files may not claim one name.
    std::vector<Job> jobs;
    std::map<std::string, std::string> claimed;
    for (const std::string& pattern : args.positional) {
        if (pattern == "-")
            throw UsageError("standard input (-) is for a single render with -o OUT", command);
        Job job;
        job.pattern = pattern;
        // For "songs/a.pat" with --outdir out and --ext flac this gives "out/a.flac".
        job.output = (dir / (fs::path(pattern).stem().string() + "." + ext)).string();
        // "a/x.pat" and "b/x.pat" both map to DIR/x.EXT; the clash is refused before anything is
        // written.
        const auto [at, added] = claimed.emplace(job.output, pattern);
        if (!added)
            throw UsageError(QuotedName(pattern) + " and " + QuotedName(at->second) + " would both write " +
                                 QuotedName(job.output),
                             command);
        jobs.push_back(std::move(job));
    }
    // Every output shares the directory and extension, so the first output stands for all of them
    // here.
    CheckOutput(jobs.front().output, options, command);
    std::vector<std::string> inputs = args.positional;
    // The module file joins the inputs so that no output path can overwrite it or any pattern
    // file.
    inputs.push_back(ModulePath(args));
    for (const Job& job : jobs) RefuseInputAsOutput(inputs, job.output);
    const int32_t threads = ParseJobs(args, jobs.size(), command);
    // The directory is created only once every usage check has passed.
    MakeOutputDirectory(dir.string(), "--outdir", command);

    // Loaded once and shared by reference across all worker threads, each of which builds its own
    // machine in RenderToFile.
    const MachineModule module(ModulePath(args));
    const StopSignals signals;
    const std::vector<JobOutcome> outcomes =
        RunInOrder(jobs.size(), threads, [&](size_t i) { return RunJob(module, args, options, jobs[i]); });
    return FinishJobs(outcomes, "files");
}

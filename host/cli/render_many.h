// Renders beyond one pattern into one file: stems per track, tracks muted or
// soloed, and batches of patterns rendered by several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/render.h"
#include "contract/machine_description.h"
#include "song/song.h"

// Track numbers (1 based) of a list such as "2,3"; throws UsageError for
// anything else or a track the song lacks.
std::vector<int32_t> ParseTrackList(const std::string& text, int32_t tracks, const std::string& option);
// Applies --mute and --solo to a song read from a pattern file.
Song SelectTracks(Song song, const MachineDescription& machine, const ParsedArguments& args);

// render PATTERN --stems DIR [-o OUT]
int RunStems(const ParsedArguments& args, const RenderOptions& options);
// render PATTERN... --outdir DIR [--jobs N] [--ext EXT]
int RunBatch(const ParsedArguments& args, const RenderOptions& options);

// What one item of a batch printed and how it ended.
struct JobOutcome {
    int exitCode = -1;  // -1 while not done
    std::string out;    // for stdout
    std::string err;    // for stderr
};
// --jobs N (default: the number of cores), at most one thread per item;
// throws UsageError for command.
int32_t ParseJobs(const ParsedArguments& args, size_t items, const std::string& command);
// Runs work(i) for every i below count on `threads` threads. Each outcome's
// text is printed in index order as soon as it and every one before it are
// done; items not yet started when a stop signal came are skipped.
std::vector<JobOutcome> RunInOrder(size_t count, int32_t threads,
                                   const std::function<JobOutcome(size_t)>& work);
// The exit code of a batch: a stop signal's, else the first failure's, with
// a count of failures ("3 of 10 files failed") on stderr.
int FinishJobs(const std::vector<JobOutcome>& outcomes, const char* what);

// Renders beyond one pattern into one file: stems per track, tracks muted or
// soloed, and batches of patterns rendered by several threads.
#pragma once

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

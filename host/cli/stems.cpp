// Stems, mute and solo. A track is left out by writing its rows empty, the
// way a host that knows nothing of the machine's parameters can: each
// voice plays only from its own track's rows, so the stems of a song,
// added in track order, are its mix.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cli/render_many.h"
#include "cli/signals.h"
#include "cli/song_files.h"
#include "engine/player.h"
#include "song/pattern_reader.h"

std::vector<int32_t> ParseTrackList(const std::string& text, int32_t tracks, const std::string& option) {
    std::vector<int32_t> list;
    size_t at = 0;
    while (at <= text.size()) {
        const size_t comma = std::min(text.find(',', at), text.size());
        const std::string item = text.substr(at, comma - at);
        const bool digits =
            !item.empty() && item.size() <= 3 && item.find_first_not_of("0123456789") == std::string::npos;
        const int32_t track = digits ? std::stoi(item) : 0;
        if (track < 1 || track > tracks) {
            throw UsageError("--" + option + " takes track numbers 1 to " + std::to_string(tracks) +
                                 " separated by commas, not '" + text + "'",
                             "octobass render");
        }
        list.push_back(track);
        at = comma + 1;
    }
    return list;
}

std::vector<int32_t> SilentTracks(int32_t tracks, const ParsedArguments& args) {
    std::set<int32_t> silent;
    if (args.Has("solo")) {
        for (int32_t track = 1; track <= tracks; ++track) silent.insert(track);
        for (int32_t track : ParseTrackList(args.values.at("solo"), tracks, "solo")) silent.erase(track);
    }
    if (args.Has("mute")) {
        for (int32_t track : ParseTrackList(args.values.at("mute"), tracks, "mute")) silent.insert(track);
    }
    return {silent.begin(), silent.end()};
}

Song SelectTracks(Song song, const MachineDescription& machine, const ParsedArguments& args) {
    const std::vector<int32_t> silent = SilentTracks(song.settings.tracks, args);
    if (silent.empty()) return song;
    return SilenceTracks(std::move(song), machine, silent);
}

int RunStems(const ParsedArguments& args, const RenderOptions& options) {
    namespace fs = std::filesystem;
    const std::string command = "octobass render";
    if (args.positional.size() != 1) throw UsageError("--stems renders one pattern file", command);
    const std::string patternPath = args.positional.front();
    const fs::path dir = args.values.at("stems");
    if (dir.empty()) throw UsageError("--stems takes a directory", command);
    if (dir == "-") MakeOutputDirectory("-", "--stems", command);
    // The mix goes to -o OUT when given, else into DIR beside the stems, and
    // the stems take its name and type: DIR/NAME-track1.wav ...
    const bool output = args.Has("output") && !args.values.at("output").empty();
    const fs::path mixPath =
        output ? fs::path(args.values.at("output"))
               : dir / ((patternPath == "-" ? std::string("stdin") : fs::path(patternPath).stem().string()) +
                        "." + (args.Has("ext") ? args.values.at("ext") : std::string("wav")));
    const std::string name = mixPath.stem().string();
    const std::string ext = mixPath.extension().string();
    CheckOutput(mixPath.string(), options, command);
    RefuseInputAsOutput({patternPath, ModulePath(args)}, mixPath.string());

    const MachineModule module(ModulePath(args));
    const Song song = ReadSongInput(patternPath, module.Description(), options.midi);
    CheckOutputRate(mixPath.string(), options, song.settings.sampleRate, command);
    const MachineDescription& machine = module.Description();
    const std::vector<int32_t> silent = SilentTracks(song.settings.tracks, args);
    MakeOutputDirectory(dir.string(), "--stems", command);

    // The mix first, then one song per sounding track with every other track silent.
    std::vector<std::pair<std::string, Song>> renders;
    renders.emplace_back(mixPath.string(), SilenceTracks(song, machine, silent));
    for (int32_t track = 1; track <= song.settings.tracks; ++track) {
        if (std::find(silent.begin(), silent.end(), track) != silent.end()) continue;
        std::vector<int32_t> others;
        for (int32_t other = 1; other <= song.settings.tracks; ++other)
            if (other != track) others.push_back(other);
        renders.emplace_back((dir / (name + "-track" + std::to_string(track) + ext)).string(),
                             SilenceTracks(song, machine, others));
    }
    try {
        for (const auto& render : renders) RefuseInputAsOutput({patternPath, ModulePath(args)}, render.first);
        const StopSignals signals;
        RenderOptions partOptions = options;
        for (const auto& [path, part] : renders) {
            const RenderReport report = RenderToFile(module, part, path, partOptions, &gStopRequested, true);
            if (report.stopped) {
                const int signal = gStopSignal;
                std::fprintf(stderr, "octobass: %s: render stopped by %s, not written\n",
                             QuotedName(path).c_str(), StopSignals::Name(signal));
                return kExitSignalBase + signal;
            }
            // With the mix on standard output, the reports go beside it.
            std::fputs(DescribeRender(report).c_str(),
                       IsStandardOutputName(mixPath.string()) ? stderr : stdout);
            FlushStandardOutput();
            // The stems last as long as the mix, so that they add up to it
            // sample for sample: its tail, once --tail auto has found it.
            if (!partOptions.tailSeconds) {
                partOptions.tailSeconds =
                    static_cast<double>(report.frames - SongSamples(part, 0.0)) / part.settings.sampleRate;
            }
        }
        return kExitSuccess;
    } catch (const PlayError& error) {
        std::fprintf(stderr, "octobass: cannot play %s: %s\n", QuotedName(patternPath).c_str(), error.what());
    } catch (const OutputError& error) {
        std::fprintf(stderr, "octobass: %s\n", error.what());
    }
    return kExitRenderFailure;
}

// Reads a song from a pattern file or a MIDI file, and writes output files
// whole or not at all.
#include "cli/song_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "cli/options.h"
#include "song/pattern_reader.h"
#include "song/smf_reader.h"

namespace {

constexpr mode_t kNewFileMode = 0666;

bool HasMidiExtension(const std::string& path) {
    std::string extension = std::filesystem::path(path).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".mid" || extension == ".midi";
}

std::string ErrnoText() { return std::strerror(errno); }

int32_t ParseWhole(const std::string& text, int32_t lowest, int32_t highest, const std::string& option,
                   const std::string& command) {
    size_t used = 0;
    long value = 0;
    try {
        value = std::stol(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || value < lowest || value > highest) {
        throw UsageError(option + " takes a whole number from " + std::to_string(lowest) + " to " +
                             std::to_string(highest) + ", not '" + text + "'",
                         command);
    }
    return static_cast<int32_t>(value);
}

}  // namespace

bool IsMidiFile(const std::string& path) {
    if (HasMidiExtension(path)) return true;
    if (path == "-") return false;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    uint8_t magic[4] = {};
    const size_t got = std::fread(magic, 1, sizeof magic, file);
    std::fclose(file);
    return LooksLikeMidi(std::span<const uint8_t>(magic, got));
}

Song ReadMidiSong(const std::string& path, const MachineDescription& machine,
                  const MidiImportOptions& options) {
    SongFromMidiResult result = SongFromMidi(ReadMidiFile(path), machine, options, path);
    for (const std::string& warning : result.warnings) {
        std::fprintf(stderr, "octobass: %s: warning: %s\n", path.c_str(), warning.c_str());
    }
    return std::move(result.song);
}

MidiImportOptions ParseMidiOptions(const ParsedArguments& args, const std::string& command) {
    MidiImportOptions options;
    if (args.Has("ticks-per-beat")) {
        options.ticksPerBeat =
            ParseWhole(args.values.at("ticks-per-beat"), 1, 256, "--ticks-per-beat", command);
    }
    if (args.Has("accent"))
        options.accentVelocity = ParseWhole(args.values.at("accent"), 1, 127, "--accent", command);
    if (args.Has("pattern-rows")) {
        options.patternRows = ParseWhole(args.values.at("pattern-rows"), 1, 4096, "--pattern-rows", command);
    }
    if (args.Has("channel-map")) {
        try {
            options.channelTracks = ParseChannelMap(args.values.at("channel-map"));
        } catch (const std::invalid_argument& error) {
            throw UsageError(std::string("--channel-map: ") + error.what(), command);
        }
    }
    return options;
}

void CheckMidiOptionsApply(const ParsedArguments& args, const std::vector<std::string>& inputs,
                           const std::string& command) {
    for (const OptionSpec& spec : MidiOptionSpecs()) {
        if (!args.Has(spec.longName)) continue;
        if (std::any_of(inputs.begin(), inputs.end(), IsMidiFile)) return;
        throw UsageError("--" + spec.longName + " is for MIDI files, and " +
                             (inputs.size() == 1 ? "'" + inputs.front() + "' is a pattern file"
                                                 : std::string("none of the files given is one")),
                         command);
    }
}

const std::vector<OptionSpec>& MidiOptionSpecs() {
    static const std::vector<OptionSpec> options = {{"ticks-per-beat", 0, true},
                                                    {"channel-map", 0, true},
                                                    {"accent", 0, true},
                                                    {"pattern-rows", 0, true}};
    return options;
}

Song ReadSongInput(const std::string& path, const MachineDescription& machine,
                   const MidiImportOptions& options) {
    if (IsMidiFile(path)) return ReadMidiSong(path, machine, options);
    return ReadSongFile(path, machine);
}

void WriteWholeFile(const std::string& path, std::string_view bytes) {
    if (path == "-") {
        if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0) {
            throw std::runtime_error("standard output: write failed: " + ErrnoText());
        }
        return;
    }
    const std::filesystem::path target(path);
    std::error_code ignored;
    if (!target.has_filename() || std::filesystem::is_directory(target, ignored)) {
        throw std::runtime_error(path + ": is a directory");
    }
    // A hidden name beside the output, so the final rename stays on one file system.
    std::filesystem::path directory = target.parent_path();
    if (directory.empty()) directory = ".";
    std::string temp = (directory / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = mkstemp(temp.data());
    if (fd < 0)
        throw std::runtime_error(path + ": cannot create a file in " + directory.string() + ": " +
                                 ErrnoText());
    const mode_t mask = umask(0);
    umask(mask);
    std::string failure;
    if (fchmod(fd, kNewFileMode & ~mask) != 0) failure = "cannot set permissions: " + ErrnoText();
    for (size_t done = 0; failure.empty() && done < bytes.size();) {
        const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0)
            failure = "write failed: " + ErrnoText();
        else
            done += static_cast<size_t>(wrote);
    }
    // The data must be on disk before the rename makes it the output.
    if (failure.empty() && fsync(fd) != 0) failure = "cannot flush: " + ErrnoText();
    if (close(fd) != 0 && failure.empty()) failure = "cannot close: " + ErrnoText();
    if (failure.empty() && std::rename(temp.c_str(), path.c_str()) != 0) {
        failure = "cannot move into place: " + ErrnoText();
    }
    if (!failure.empty()) {
        unlink(temp.c_str());
        throw std::runtime_error(path + ": " + failure);
    }
}

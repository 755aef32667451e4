// Reads a song from a pattern file or a MIDI file, told apart by content.
#include "cli/song_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>

#include "cli/options.h"
#include "cli/signals.h"
#include "song/pattern_reader.h"
#include "song/smf_reader.h"

namespace {

// Past the largest file either reader takes, so that each reports an
// oversized file itself; a huge file or an endless device costs no more.
constexpr size_t kMaxInputBytes = std::max(kMaxMidiFileBytes, kMaxPatternFileBytes) + 1;
// ReadInput reads in pieces of this size while it holds less than kMaxInputBytes, so the text read
// can pass that cap by less than one chunk.
constexpr size_t kReadChunkBytes = size_t{64} * 1024;

// Compares the last extension without regard to case, so "Song.MID" counts and "song.mid.txt" does
// not.
bool HasMidiExtension(const std::string& path) {
    std::string extension = std::filesystem::path(path).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".mid" || extension == ".midi" || extension == ".smf";
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The bytes of a file, or of standard input for "-"; errno on failure.
struct Input {
    std::string bytes;
    // errno saved right at the failing call, before later calls can overwrite it.
    int error = 0;
    // Null when the whole input was read.
    const char* failed = nullptr;  // "open" or "read"
};

// Standard input is used as it is and never closed; only a file opened here is owned and closed.
// On a read error the bytes already appended stay, but failed is set, so callers check failed
// before the bytes.
Input ReadInput(const std::string& path) {
    Input input;
    std::unique_ptr<std::FILE, FileCloser> owned;
    std::FILE* file = stdin;
    if (path != "-") {
        owned.reset(std::fopen(path.c_str(), "rb"));
        if (!owned) {
            input.error = errno;
            input.failed = "open";
            return input;
        }
        file = owned.get();
    }
    std::vector<char> chunk(kReadChunkBytes);
    while (input.bytes.size() < kMaxInputBytes) {
        const size_t got = std::fread(chunk.data(), 1, chunk.size(), file);
        // A full chunk is never treated as an error; a short one is checked with ferror to tell an
        // error from the end of input.
        if (got < chunk.size() && std::ferror(file)) {
            input.error = errno;
            input.failed = "read";
            return input;
        }
        input.bytes.append(chunk.data(), got);
        // A short read ends the input; a full one goes round again until the cap is reached.
        if (got < chunk.size()) break;
    }
    return input;
}

// The kind of audio file these bytes start as, or null.
const char* AudioKind(std::string_view bytes) {
    // True only when the bytes are long enough to hold magic at offset, so a short input never
    // matches.
    const auto at = [&](size_t offset, std::string_view magic) {
        return bytes.size() >= offset + magic.size() && bytes.substr(offset, magic.size()) == magic;
    };
    // WAV and AIFF need both the container tag at 0 and the form type at 8; a "RIFF" with another
    // form type matches nothing here.
    if ((at(0, "RIFF") || at(0, "RIFX") || at(0, "RF64")) && at(8, "WAVE")) return "WAV";
    if (at(0, "fLaC")) return "FLAC";
    if (at(0, "OggS")) return "Ogg";
    if (at(0, "FORM") && (at(8, "AIFF") || at(8, "AIFC"))) return "AIFF";
    if (at(0, "ID3")) return "MP3";
    if (at(0, ".snd")) return "AU";
    if (at(0, "caff")) return "CAF";
    if (at(0, std::string_view("riff\x2E\x91\xCF\x11", 8))) return "Wave64";
    if (at(0, "wvpk")) return "WavPack";
    // An MPEG audio frame: eleven bits of sync, then a valid version and layer.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        (static_cast<unsigned char>(bytes[1]) & 0xE0u) == 0xE0u && (bytes[1] & 0x06) != 0)
        return "MPEG";
    // Null for anything else, text included. In the MPEG test above, FF FB passes, as FB & E0 is
    // E0 and FB & 06 is 2; FF F9 fails, as F9 & 06 is 0.
    return nullptr;
}

// The bytes of path, read for a song; the reading errors of each kind of file.
Input ReadSongBytes(const std::string& path, bool midi) {
    Input input = ReadInput(path);
    if (input.failed != nullptr) {
        const std::string what =
            std::string("cannot ") + input.failed + " file: " + std::strerror(input.error);
        if (midi) throw MidiError(QuotedName(path), 0, what);
        throw PatternError(QuotedName(path), 1, 1, what);
    }
    return input;
}

// Parses the bytes as a MIDI file, then maps it onto the machine; each warning from the mapping is
// printed to stderr on its own line, prefixed with the quoted path.
Song MidiSongFromBytes(const std::string& path, std::string_view bytes, const MachineDescription& machine,
                       const MidiImportOptions& options) {
    const std::string name = QuotedName(path);
    const MidiFile file = ReadMidi(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), name);
    // A batch stops on a signal; a long import stops with it.
    MidiImportOptions stoppable = options;
    // The caller's options are copied, so their own stop pointer is left as it was; only this
    // import watches gStopRequested.
    stoppable.stop = &gStopRequested;
    SongFromMidiResult result = SongFromMidi(file, machine, stoppable, name);
    for (const std::string& warning : result.warnings)
        std::fprintf(stderr, "octobass: %s: warning: %s\n", name.c_str(), warning.c_str());
    return std::move(result.song);
}

bool StartsAsMidi(std::string_view bytes) {
    return LooksLikeMidi(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Accepts text only when std::stol reads all of it and the value lies within [lowest, highest]:
// "12" passes for 1 to 256; "12x" fails, as used is 2, not 3; "x" or an overflowing number fails,
// as stol throws and used is reset to 0. Leading spaces are skipped by stol and accepted.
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
    // The range check above keeps this cast exact.
    return static_cast<int32_t>(value);
}

}  // namespace

// Unlike ReadSongInput, this never falls back to a pattern: bytes that do not start as MIDI are
// refused, and are named as audio when AudioKind recognises them.
Song ReadMidiSong(const std::string& path, const MachineDescription& machine,
                  const MidiImportOptions& options) {
    const Input input = ReadSongBytes(path, true);
    if (!StartsAsMidi(input.bytes)) {
        const char* audio = AudioKind(input.bytes);
        throw MidiError(QuotedName(path), 0,
                        audio != nullptr
                            ? std::string("this is an audio file (") + audio + "), not a MIDI file"
                            : "not a MIDI file: it does not start with \"MThd\"");
    }
    return MidiSongFromBytes(path, input.bytes, machine, options);
}

// Options not given keep MidiImportOptions' defaults; each given number is range-checked by
// ParseWhole, and a channel map that ParseChannelMap rejects with invalid_argument becomes a
// UsageError carrying its message.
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

namespace {

// Whether path may hold a MIDI file, by its name or its first bytes; standard
// input cannot be looked at without being read, so it may.
bool MayBeMidi(const std::string& path) {
    // Standard input and files named as MIDI count as possible MIDI without anything being opened.
    if (path == "-" || HasMidiExtension(path)) return true;
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    // A file that cannot be opened counts as not MIDI here.
    if (!file) return false;
    uint8_t magic[4] = {};
    const size_t got = std::fread(magic, 1, sizeof magic, file.get());
    // Only the first four bytes are read; a shorter file passes however many it had.
    return LooksLikeMidi(std::span<const uint8_t>(magic, got));
}

}  // namespace

// Goes through the MIDI options in MidiOptionSpecs order, and the first one given decides. If any
// input may be MIDI, every option is allowed and the check returns; otherwise that option is named
// in the UsageError. With no MIDI option given, no file is opened.
void CheckMidiOptionsApply(const ParsedArguments& args, const std::vector<std::string>& inputs,
                           const std::string& command) {
    for (const OptionSpec& option : MidiOptionSpecs()) {
        if (!args.Has(option.longName)) continue;
        if (std::any_of(inputs.begin(), inputs.end(), MayBeMidi)) return;
        throw UsageError("--" + option.longName + " is for MIDI files, and " +
                             (inputs.size() == 1 ? QuotedName(inputs.front()) + " is a pattern file"
                                                 : std::string("none of the files given is one")),
                         command);
    }
}

// A function-local static, built on the first call, so the returned reference stays valid for the
// rest of the program.
const std::vector<OptionSpec>& MidiOptionSpecs() {
    static const std::vector<OptionSpec> options = {{"ticks-per-beat", 0, true},
                                                    {"channel-map", 0, true},
                                                    {"accent", 0, true},
                                                    {"pattern-rows", 0, true}};
    return options;
}

// Content decides first: bytes that start as MIDI are imported whatever the name. A file named as
// MIDI that does not start as one is refused instead of being read as a pattern. Recognised audio
// is refused next, and anything else goes to the pattern reader.
Song ReadSongInput(const std::string& path, const MachineDescription& machine,
                   const MidiImportOptions& options) {
    const Input input = ReadSongBytes(path, false);
    if (StartsAsMidi(input.bytes)) return MidiSongFromBytes(path, input.bytes, machine, options);
    if (HasMidiExtension(path)) {
        throw MidiError(QuotedName(path), 0,
                        "not a MIDI file: it does not start with \"MThd\" (a pattern file must not be named "
                        ".mid, .midi or .smf)");
    }
    // A wide text's byte-order mark may look like audio; the reader names it.
    const char* audio = WideTextEncoding(input.bytes) == nullptr ? AudioKind(input.bytes) : nullptr;
    if (audio != nullptr) {
        throw PatternError(QuotedName(path), 1, 1,
                           std::string("this is an audio file (") + audio + "), not a pattern");
    }
    return ReadSong(input.bytes, QuotedName(path), machine);
}

void RequireOutputExtension(const std::string& path, const std::vector<std::string>& accepted,
                            const std::string& kind, const std::string& command) {
    // A directory is refused where the file would be written, as for every writer.
    std::error_code ignored;
    // is_directory reports failures through ignored, so a path that cannot be examined is not a
    // directory here and goes on to the extension check.
    if (IsStreamOutput(path) || std::filesystem::is_directory(path, ignored)) return;
    std::string extension = std::filesystem::path(path).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The last extension, lowercased, must equal an accepted entry; an empty entry accepts a name
    // without an extension.
    if (std::find(accepted.begin(), accepted.end(), extension) != accepted.end()) return;
    std::string names;
    for (size_t i = 0; i < accepted.size(); ++i) {
        // Separators for the list in the message: {".wav", ""} reads ".wav or no extension", and
        // three entries read ".a, .b or .c".
        names += i == 0 ? "" : i + 1 == accepted.size() ? " or " : ", ";
        names += accepted[i].empty() ? "no extension" : accepted[i];
    }
    throw UsageError(QuotedName(path) + ": " + kind + " files are named " + names + ", not " +
                         (extension.empty() ? "without an extension" : QuotedName(extension)),
                     command);
}

namespace {

// What stands at path where a directory should be; empty when nothing does.
std::string InTheWay(const std::string& path) {
    // lstat looks at the entry itself: a missing entry (ENOENT) means nothing is in the way, so
    // the result is empty; other failures give errno's text.
    struct stat link;
    if (lstat(path.c_str(), &link) != 0) return errno == ENOENT ? "" : std::strerror(errno);
    struct stat target;
    // stat follows links; when it fails here, the entry exists but what it leads to cannot be
    // examined.
    if (stat(path.c_str(), &target) != 0) {
        if (errno == ELOOP) return "its symbolic links form a loop";
        std::error_code error;
        const std::string to = std::filesystem::read_symlink(path, error).string();
        if (errno == ENOENT && S_ISLNK(link.st_mode))
            return "is a symbolic link to " + QuotedName(to) + ", which does not exist";
        return std::strerror(errno);
    }
    // A directory, possibly reached through a link, is not in the way.
    if (S_ISDIR(target.st_mode)) return "";
    return S_ISREG(target.st_mode) ? "is a file, not a directory" : "is not a directory";
}

}  // namespace

// create_directories also succeeds when dir already exists as a directory, so the is_directory
// check is what tells a file in the way apart. On failure, each prefix of dir is walked from the
// start, and the first one InTheWay objects to is named in the OutputError, unless it is dir
// itself.
void MakeOutputDirectory(const std::string& dir, const std::string& option, const std::string& command) {
    if (dir == "-")
        throw UsageError(option + " takes a directory; standard output (-) takes one file, with -o -",
                         command);
    const std::string cannot =
        QuotedName(dir) + ": cannot make the " + (option == "--stems" ? "stems" : "output") + " directory: ";
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (!error && std::filesystem::is_directory(dir, error)) return;
    // The path, or the first of its folders, that is in the way.
    std::filesystem::path walked;
    for (const std::filesystem::path& part : std::filesystem::path(dir)) {
        walked /= part;
        const std::string what = InTheWay(walked.string());
        if (what.empty()) continue;
        const std::string named =
            walked == std::filesystem::path(dir) ? "" : QuotedName(walked.string()) + " ";
        throw OutputError(cannot + named + what);
    }
    // Reached when no prefix reports a problem: the message is create_directories' own error, or
    // "not a directory" when there was none.
    throw OutputError(cannot + (error ? error.message() : std::string("not a directory")));
}

// Every number goes through addNumber as a 64-bit integer, so 32-bit and 64-bit fields feed the
// hash alike. It covers the settings, attributes, pattern order, and each pattern's ticks, row
// bytes and tempo changes; songs that differ in these usually differ in hash, but 32 bits can
// collide.
uint32_t SongFingerprint(const Song& song) {
    // FNV-1a, 32 bits.
    uint32_t hash = 2166136261u;
    const auto add = [&](const void* data, size_t size) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        // Each byte is XORed in, then the hash is multiplied, wrapping modulo 2^32 as uint32_t
        // arithmetic does.
        for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 16777619u;
    };
    const auto addNumber = [&](int64_t value) { add(&value, sizeof value); };
    const SongSettings& settings = song.settings;
    for (const int64_t value :
         {int64_t{settings.sampleRate}, int64_t{settings.beatsPerMinute}, int64_t{settings.ticksPerBeat},
          int64_t{settings.tracks}, int64_t{settings.blockSize}, int64_t{song.rowBytes}})
        addNumber(value);
    for (const auto& attribute : settings.attributes) addNumber(attribute);
    for (const int32_t index : song.order) addNumber(index);
    for (const Pattern& pattern : song.patterns) {
        addNumber(pattern.ticks);
        add(pattern.rows.data(), pattern.rows.size());
        for (const TempoChange& change : pattern.tempoChanges) {
            addNumber(change.tick);
            addNumber(change.beatsPerMinute);
        }
    }
    return hash;
}

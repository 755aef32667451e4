// The set description, the shard journal and the merge of a generated set.
#include "cli/generate_set.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "cli/sha256.h"
#include "names/quoted_name.h"
#include "output/output_file.h"
#include "song/counted.h"

namespace {

namespace fs = std::filesystem;

// A manifest line: the digest in hex, two spaces, the file name.
constexpr size_t kDigestDigits = 64;
// A shard's journal sits beside its manifest under the manifest's name plus this suffix, so the
// journal for manifest-2-of-4.sha256 is manifest-2-of-4.sha256.part.
constexpr const char* kJournalSuffix = ".part";

// Returns nothing when the file cannot be opened or a read fails badly, and callers take that to
// mean the file is absent. An empty file gives an empty string, not nothing.
std::optional<std::string> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

// "SUM  NAME" with SUM 64 lowercase hex digits and a name without slashes,
// as the set's own manifests hold them.
bool ParseManifestLine(const std::string& line, std::string& digest, std::string& name) {
    // The name needs at least one character, so a line of exactly 66 characters (digest and
    // separator only) is refused.
    if (line.size() <= kDigestDigits + 2 || line.compare(kDigestDigits, 2, "  ") != 0) return false;
    digest = line.substr(0, kDigestDigits);
    name = line.substr(kDigestDigits + 2);
    // Uppercase hex is refused. Refusing slashes keeps every listed name a plain file name that
    // joins directly under the set directory.
    return digest.find_first_not_of("0123456789abcdef") == std::string::npos &&
           name.find('/') == std::string::npos && name.find('\n') == std::string::npos;
}

// Whole lines only: a last line without its newline was cut short by a stop.
std::vector<std::string> CompleteLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // Each newline ends a line, and text after the last newline is dropped. For example, "a\nb\nc"
    // gives {"a", "b"}, and empty text gives no lines.
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A whole number after `"key": ` in the description, as DescribeSet writes it.
std::optional<int64_t> DescribedNumber(const std::string& text, const std::string& key) {
    // The leading newline and two-space indent match only DescribeSet's layout. A description laid
    // out any other way yields nothing.
    const std::string label = "\n  \"" + key + "\": ";
    const size_t at = text.find(label);
    if (at == std::string::npos) return std::nullopt;
    const size_t digits = at + label.size();
    const size_t end = text.find_first_not_of("0123456789", digits);
    // This refuses a value with no digits (a minus sign included), a value that runs to the end of
    // the text, and more than 18 digits. That keeps stoll within int64_t range.
    if (end == digits || end == std::string::npos || end - digits > 18) return std::nullopt;
    return std::stoll(text.substr(digits, end - digits));
}

// The audio extension of a rendered set, "" for a set of patterns only.
std::optional<std::string> DescribedAudioExt(const std::string& text) {
    // An empty extension is what SetItemFiles takes as "no audio file".
    if (text.find("\n  \"render\": null\n") != std::string::npos) return std::string();
    const std::string label = "\n  \"render\": {\"ext\": \"";
    const size_t at = text.find(label);
    if (at == std::string::npos) return std::nullopt;
    const size_t start = at + label.size();
    const size_t end = text.find('"', start);
    // A missing closing quote leaves the extension empty, which the check below refuses.
    const std::string ext = end == std::string::npos ? "" : text.substr(start, end - start);
    // An extension JsonString had to escape is not one a set is written with.
    if (ext.empty() || ext.find('\\') != std::string::npos) return std::nullopt;
    return ext;
}

// The numbers of the shards, from 1: "3, 5 and 8".
std::string ShardList(const std::vector<int64_t>& shards) {
    // For example, {3, 5, 8} gives "3, 5 and 8", {3, 5} gives "3 and 5", and {3} gives "3".
    std::string text;
    for (size_t i = 0; i < shards.size(); ++i) {
        if (i > 0) text += i + 1 == shards.size() ? " and " : ", ";
        text += std::to_string(shards[i]);
    }
    return text;
}

}  // namespace

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string SetItemName(int64_t index, int64_t count) {
    // The width is six, or the digit count of the largest index if that is more. For count 10,
    // index 3 gives "song-000003". For count 2000000 the largest index, 1999999, has seven digits,
    // so index 3 gives "song-0000003". A count of 0 or less is treated like 1.
    const int width =
        std::max<int>(6, static_cast<int>(std::to_string(std::max<int64_t>(count - 1, 0)).size()));
    std::string digits = std::to_string(index);
    // An index wider than the width gets no padding rather than a negative count.
    return "song-" +
           std::string(static_cast<size_t>(std::max<int>(0, width - static_cast<int>(digits.size()))), '0') +
           digits;
}

std::vector<std::string> SetItemFiles(const std::string& name, const std::string& audioExt) {
    // The sidecar is always the second entry; Finished reads it as files.at(1).
    std::vector<std::string> files = {name + ".txt", name + ".json"};
    if (!audioExt.empty()) files.push_back(name + "." + audioExt);
    return files;
}

void SortManifestLines(std::vector<std::string>& lines) {
    std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
        // This compares from column 66 on, which is the name alone. Every line passed in must be
        // at least 66 characters, as parsed or built lines are.
        return a.compare(kDigestDigits + 2, std::string::npos, b, kDigestDigits + 2, std::string::npos) < 0;
    });
}

std::string DescribeSet(const GeneratorOptions& o, int64_t count, int64_t shards,
                        const ParsedArguments& args) {
    // The keys come in a fixed order with fixed indentation. ClaimSetDirectory compares
    // descriptions byte for byte, and DescribedNumber and DescribedAudioExt find values by this
    // exact text.
    std::string text = "{\n";
    text += "  \"octobass\": " + JsonString(OCTOBASS_VERSION) + ",\n";
    text += "  \"count\": " + std::to_string(count) + ",\n";
    text += "  \"seed\": " + std::to_string(o.seed) + ",\n";
    text += "  \"shards\": " + std::to_string(shards) + ",\n";
    text += "  \"options\": {\"style\": " + JsonString(o.style) + ", \"key\": " + JsonString(o.key) +
            ", \"scale\": " + JsonString(o.scale) + ", \"bars\": " + std::to_string(o.bars) +
            ", \"tracks\": " + std::to_string(o.tracks) + ", \"tempo\": " + std::to_string(o.beatsPerMinute) +
            ", \"ticks_per_beat\": " + std::to_string(o.ticksPerBeat) +
            ", \"swing\": " + std::to_string(o.swingPercent) + "},\n";
    if (args.Has("render")) {
        // Without --ext a rendered set is described with "wav".
        text += "  \"render\": {\"ext\": " + JsonString(args.Has("ext") ? args.values.at("ext") : "wav");
        // The render options as given: a flag is true, an option its text.
        for (const char* option : {"format", "dither", "gain", "normalize", "tail"}) {
            text += std::string(", \"") + option + "\": ";
            if (!args.Has(option)) {
                text += "null";
            } else {
                const std::string& value = args.values.at(option);
                // An option given with empty text is a flag and is written as true; an option not
                // given is written as null.
                text += value.empty() ? "true" : JsonString(value);
            }
        }
        // No comma follows, because render is the last key.
        text += "}\n";
    } else {
        text += "  \"render\": null\n";
    }
    return text + "}\n";
}

// Any difference at all, even in layout or version, counts as another set. When no description can
// be read, this one is written.
void ClaimSetDirectory(const fs::path& dir, const std::string& description, const std::string& command) {
    const fs::path path = dir / kSetDescriptionName;
    if (const std::optional<std::string> existing = ReadFile(path)) {
        if (*existing == description) return;
        throw UsageError(QuotedName(dir.string()) + " holds another set (its " + kSetDescriptionName +
                             " differs in size, seed, options, shard count or version); give each set a "
                             "directory of its own",
                         command);
    }
    WriteWholeFile(path.string(), description);
}

std::string ShardManifestName(int64_t shardIndex, int64_t shardCount) {
    // For a single-shard set the shard writes the final manifest name itself. Otherwise the index
    // is shown from 1: shard index 0 of 3 gives manifest-1-of-3.sha256.
    if (shardCount == 1) return "manifest.sha256";
    return "manifest-" + std::to_string(shardIndex + 1) + "-of-" + std::to_string(shardCount) + ".sha256";
}

// The journal grows a song at a time and has to survive a kill: an append
// to a file of our own, not a whole file committed through OutputFile.
ShardJournal::ShardJournal(const fs::path& dir, const std::string& manifestName, bool resume)
    : dir_(dir), path_(dir / (manifestName + kJournalSuffix)) {
    if (resume) {
        // The finished manifest is read first and the journal second. A later line for the same
        // name replaces an earlier one, so the journal's digest wins. Only complete lines count.
        for (const fs::path& earlier : {dir / manifestName, path_}) {
            const std::optional<std::string> text = ReadFile(earlier);
            if (!text) continue;
            for (const std::string& line : CompleteLines(*text)) {
                std::string digest, name;
                if (ParseManifestLine(line, digest, name)) digests_[name] = digest;
            }
        }
    }
    // A fresh run truncates here. A resumed run keeps the file open for appending and empties it
    // just below, after the digests have been read.
    fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (resume ? 0 : O_TRUNC), 0666);
    if (fd_ < 0)
        throw std::runtime_error(QuotedName(path_.string()) + ": cannot write: " + std::strerror(errno));
    // What was read stays usable; later lines for a song remade come after it.
    if (resume) {
        // The rewrite leaves one line per file name, sorted, so lines repeated by earlier runs
        // collapse into one.
        if (ftruncate(fd_, 0) != 0)
            throw std::runtime_error(QuotedName(path_.string()) + ": cannot write: " + std::strerror(errno));
        std::vector<std::string> lines;
        for (const auto& [name, digest] : digests_) lines.push_back(digest + "  " + name);
        SortManifestLines(lines);
        Record(lines);
    }
}

ShardJournal::~ShardJournal() {
    // The descriptor stays -1 only when the constructor throws before open succeeds.
    if (fd_ >= 0) close(fd_);
}

std::optional<std::vector<std::string>> ShardJournal::Finished(const std::vector<std::string>& files,
                                                               int64_t item, uint64_t seed) const {
    // A song counts only if every one of its files is recorded and its current SHA-256 equals the
    // record. Record never adds to digests_, so only songs from an earlier run are found here.
    std::vector<std::string> lines;
    try {
        for (const std::string& file : files) {
            const auto recorded = digests_.find(file);
            if (recorded == digests_.end() || Sha256OfFile((dir_ / file).string()) != recorded->second)
                return std::nullopt;
            lines.push_back(recorded->second + "  " + file);
        }
    } catch (const std::exception&) {  // gone or unreadable: made again
        return std::nullopt;
    }
    // The sidecar names the song and the seed it was made from.
    const std::optional<std::string> sidecar = ReadFile(dir_ / files.at(1));
    if (!sidecar || sidecar->find("\n  \"item\": " + std::to_string(item) +
                                  ",\n  \"seed\": " + std::to_string(seed) + ",\n") == std::string::npos)
        return std::nullopt;
    return lines;
}

void ShardJournal::Record(const std::vector<std::string>& lines) {
    std::string text;
    // The text is built before taking the lock, so the lock covers only the write loop. One call's
    // lines then never interleave with another thread's.
    for (const std::string& line : lines) text += line + "\n";
    const std::lock_guard<std::mutex> lock(mutex_);
    // O_APPEND: each song's lines land whole and after every other's.
    size_t done = 0;
    while (done < text.size()) {
        // A short write continues from where it stopped, and EINTR retries the same write.
        const ssize_t wrote = write(fd_, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0)
            throw std::runtime_error(QuotedName(path_.string()) + ": cannot write: " + std::strerror(errno));
        done += static_cast<size_t>(wrote);
    }
}

void ShardJournal::Remove() {
    std::error_code ignored;
    // Errors are ignored, so a journal that is already gone is not a failure.
    fs::remove(path_, ignored);
}

int RunMergeSet(const std::string& dirText) {
    const fs::path dir = dirText;
    const fs::path descriptionPath = dir / kSetDescriptionName;
    const std::optional<std::string> description = ReadFile(descriptionPath);
    if (!description) {
        std::fprintf(stderr,
                     "octobass: %s: no set description: not the directory of a set written by octobass "
                     "generate --outdir\n",
                     QuotedName(descriptionPath.string()).c_str());
        // A directory without a description is refused before any manifest is looked at.
        return kExitRenderFailure;
    }
    const std::optional<int64_t> count = DescribedNumber(*description, "count");
    const std::optional<int64_t> shards = DescribedNumber(*description, "shards");
    const std::optional<std::string> ext = DescribedAudioExt(*description);
    // Both count and shards must be at least 1. An empty extension is valid and means a set of
    // patterns only.
    if (!count || !shards || !ext || *count < 1 || *shards < 1) {
        std::fprintf(stderr, "octobass: %s: not a set description this version reads\n",
                     QuotedName(descriptionPath.string()).c_str());
        return kExitRenderFailure;
    }
    std::vector<int64_t> failed;
    std::string reasons;
    std::vector<std::string> lines;
    for (int64_t shard = 0; shard < *shards; ++shard) {
        const std::string name = ShardManifestName(shard, *shards);
        std::set<std::string> expected;
        // Songs are dealt round-robin. With count 10 and shards 3, shard 0 owns 0, 3, 6 and 9;
        // shard 1 owns 1, 4 and 7; shard 2 owns 2, 5 and 8.
        for (int64_t i = shard; i < *count; i += *shards) {
            for (const std::string& file : SetItemFiles(SetItemName(i, *count), *ext)) expected.insert(file);
        }
        std::string reason;
        const std::optional<std::string> manifest = ReadFile(dir / name);
        std::vector<std::string> shardLines;
        if (!manifest) {
            reason = "no " + name + " (the shard has not finished)";
        } else {
            size_t listed = 0;
            size_t absent = 0;
            bool malformed = false;
            for (const std::string& line : CompleteLines(*manifest)) {
                std::string digest, file;
                // A line that does not parse, or that names a file outside this shard, ends the
                // check of this shard.
                if (!ParseManifestLine(line, digest, file) || expected.count(file) == 0) {
                    malformed = true;
                    break;
                }
                ++listed;
                std::error_code error;
                // Only presence is checked, not contents. An error from the check counts as
                // absent, and absent files are counted so the reason can say how many.
                if (!fs::is_regular_file(dir / file, error)) ++absent;
                shardLines.push_back(line);
            }
            if (malformed || listed != expected.size()) {
                reason = name + " does not list exactly the shard's " +
                         Counted(static_cast<int64_t>(expected.size()), "file");
            } else if (absent > 0) {
                reason = name + " lists " + Counted(static_cast<int64_t>(absent), "file") + " not in the set";
            }
        }
        // Every shard is checked before refusing, so the message names all failing shards at once,
        // and the lines of a failing shard are dropped.
        if (!reason.empty()) {
            failed.push_back(shard + 1);
            reasons += "  shard " + std::to_string(shard + 1) + ": " + reason + "\n";
        } else {
            lines.insert(lines.end(), shardLines.begin(), shardLines.end());
        }
    }
    // Nothing is written when any shard fails.
    if (!failed.empty()) {
        std::fprintf(stderr,
                     "octobass: %s: not merged: %s %s of %" PRId64
                     " missing or incomplete:\n%s"
                     "Run %s again (with --resume to keep the songs already made), then merge again.\n",
                     QuotedName(dir.string()).c_str(), failed.size() == 1 ? "shard" : "shards",
                     ShardList(failed).c_str(), *shards, reasons.c_str(), failed.size() == 1 ? "it" : "them");
        return kExitRenderFailure;
    }
    // Sorting by name makes the merged manifest the same as one run's. For a single-shard set this
    // rewrites the shard's own manifest.sha256 with the same lines.
    SortManifestLines(lines);
    std::string merged;
    for (const std::string& line : lines) merged += line + "\n";
    WriteWholeFile((dir / "manifest.sha256").string(), merged);
    std::printf("Merged %s of %s into %s\n", Counted(*shards, "shard").c_str(),
                Counted(*count, "song").c_str(), QuotedName((dir / "manifest.sha256").string()).c_str());
    return kExitSuccess;
}

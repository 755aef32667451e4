// What keeps a generated set whole across shards, machines and restarts:
// the set description every shard writes, the journal of finished songs a
// restarted shard resumes from, and the merge that refuses an incomplete set.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cli/options.h"
#include "song/generator.h"

// Text safe inside a JSON string: quotes, backslashes and control bytes escaped.
std::string JsonString(const std::string& text);

// The name every shard of a set writes its description under.
inline constexpr const char* kSetDescriptionName = "set.json";

// The set as asked for: its size, base seed, song options as given (before
// "any" is resolved), render options and shard count. Every shard of one set
// writes the same bytes; --jobs and --module do not change the files, so
// they are not part of it.
std::string DescribeSet(const GeneratorOptions& o, int64_t count, int64_t shards,
                        const ParsedArguments& args);

// Writes the description into dir, or finds the same one there. A
// directory that holds another set's description is a UsageError for
// command: its shards would never merge into one set.
void ClaimSetDirectory(const std::filesystem::path& dir, const std::string& description,
                       const std::string& command);

// The manifest a shard writes at the end: manifest-K-of-N.sha256, or
// manifest.sha256 for a set in one part.
std::string ShardManifestName(int64_t shardIndex, int64_t shardCount);

// The finished songs of one shard, a manifest line each of their files,
// appended as each song is written (MANIFEST.part beside the manifest), so
// that a shard stopped at any point can be resumed. Safe to use from the
// worker threads.
class ShardJournal {
public:
    // Starts the journal afresh, or with resume reads what an earlier run
    // of the shard left: its journal and, if it finished, its manifest.
    ShardJournal(const std::filesystem::path& dir, const std::string& manifestName, bool resume);
    ~ShardJournal();
    ShardJournal(const ShardJournal&) = delete;
    ShardJournal& operator=(const ShardJournal&) = delete;

    // The manifest lines of song `item` already made from this seed, when
    // each of its files is on disk with the bytes recorded for it; nothing
    // when the song has to be made (again).
    std::optional<std::vector<std::string>> Finished(const std::vector<std::string>& files, int64_t item,
                                                     uint64_t seed) const;
    // Records a finished song's lines; throws std::runtime_error when the
    // journal cannot be written.
    void Record(const std::vector<std::string>& lines);
    // The shard's manifest is in place: the journal is no longer needed.
    void Remove();

private:
    std::filesystem::path dir_;
    std::filesystem::path path_;
    std::unordered_map<std::string, std::string> digests_;  // file name -> hex digest
    int fd_ = -1;
    std::mutex mutex_;
};

// octobass generate --merge DIR: checks that every shard the description in
// DIR asks for has written its whole manifest, with every file it lists in
// place, and writes their union as DIR/manifest.sha256. An incomplete set
// is refused (exit 1) with the missing shards named, and nothing written.
int RunMergeSet(const std::string& dir);

// A song's file name without extension: its index with at least six digits,
// as many as the largest index has, so names sort in order and every shard
// names a song alike.
std::string SetItemName(int64_t index, int64_t count);
// The files a song of the set consists of: pattern, sidecar and, when the
// set is rendered (audioExt not empty), audio.
std::vector<std::string> SetItemFiles(const std::string& name, const std::string& audioExt);
// Sorts manifest lines by file name, bytewise as LC_ALL=C sort -k2,2 does,
// so shards' manifests merge into exactly the manifest of one run.
void SortManifestLines(std::vector<std::string>& lines);

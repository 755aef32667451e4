// octobass generate as a user runs it: a song on standard output, sets with
// sidecars and manifests, shards that merge into one run's set (also through
// the GNU parallel recipe of docs/scale-out.md), and its usage errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cli_support.h"
#include "player_support.h"

namespace {

namespace fs = std::filesystem;

// Options shared by every set in these tests: seven songs from seed 100, any style, key and scale,
// one bar each, with audio rendered so that each song leaves three files. Sets that are compared
// with each other must be built from these same options.
const std::vector<std::string> kSetOptions = {"--count", "7",     "--seed",  "100",     "--style",
                                              "any",     "--key", "any",     "--scale", "any",
                                              "--bars",  "1",     "--render"};

// Builds "generate --outdir DIR", then the shared options, then `more` at the end, so shard, jobs
// and resume flags follow the set's description. For example, SetArgs(d, {"--shard", "1/3"}) ends
// in "... --render --shard 1/3".
std::vector<std::string> SetArgs(const fs::path& dir, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"generate", "--outdir", dir.string()};
    args.insert(args.end(), kSetOptions.begin(), kSetOptions.end());
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Runs a shell command line; its exit code.
int Shell(const std::string& line) { return std::system(line.c_str()); }

// The recipe's lines, between its markers in the scale-out guide.
std::string Recipe() {
    // OCTOBASS_SOURCE_DIR points the test at the checked-out guide, so the recipe that runs here
    // is the one the guide publishes.
    const std::string guide = ReadWholeFile(std::string(OCTOBASS_SOURCE_DIR) + "/docs/scale-out.md");
    const size_t begin = guide.find("# recipe: begin\n");
    const size_t end = guide.find("# recipe: end\n");
    // An empty result stands for a missing marker, and the caller reports it. Otherwise the text
    // runs from the begin marker up to, but not including, the end marker line. The kept marker
    // line starts with '#', so the shell reads it as a comment.
    if (begin == std::string::npos || end == std::string::npos) return {};
    return guide.substr(begin, end - begin);
}

TEST(GenerateCommand, WritesAPatternThatChecksAndRendersTheSameEveryRun) {
    ScratchDirectory scratch;
    const std::vector<std::string> args = {"generate", "--seed",  "9",      "--style", "walking", "--key",
                                           "E",        "--scale", "dorian", "--swing", "62"};
    const CliResult first = RunCli(args);
    ASSERT_EQ(first.exitCode, 0) << first.err;
    // Running the same arguments a second time must print the same bytes, so generation depends
    // only on its options.
    EXPECT_EQ(RunCli(args).out, first.out);
    const fs::path pattern = scratch.Path() / "walk.txt";
    std::vector<std::string> toFile = args;
    // With -o the song goes to the file instead, and the file must hold exactly what standard
    // output held.
    toFile.insert(toFile.end(), {"-o", pattern.string()});
    ASSERT_EQ(RunCli(toFile).exitCode, 0);
    EXPECT_EQ(ReadWholeFile(pattern), first.out);
    const CliResult check = RunCli({"check", pattern.string()});
    EXPECT_EQ(check.exitCode, 0) << check.err;
    EXPECT_NE(check.out.find("swing: 62%"), std::string::npos) << check.out;
    const CliResult render = RunCli({"render", pattern.string(), "-o", (scratch.Path() / "w.wav").string()});
    EXPECT_EQ(render.exitCode, 0) << render.err;
    // The first "Clipped:" found must be the start of "Clipped: 0 samples", so the rendered song
    // reports no clipped samples.
    EXPECT_EQ(render.out.find("Clipped: 0 samples"), render.out.find("Clipped:")) << render.out;
    const CliResult exported =
        RunCli({"export", pattern.string(), "-o", (scratch.Path() / "w.mid").string()});
    EXPECT_EQ(exported.exitCode, 0) << exported.err;
}

TEST(GenerateCommand, TheGuidesSetExampleStartsWithTheLineItPrints) {
    // docs/generate.md shows the first line of a 1000-song set; the first
    // song of a set of one is the same song.
    const std::string guide = ReadWholeFile(std::string(OCTOBASS_SOURCE_DIR) + "/docs/generate.md");
    // The leading newline makes the match start a line, and at + 1 then skips past that newline.
    const size_t at = guide.find("\nsong-000000: seed 1,");
    ASSERT_NE(at, std::string::npos) << "docs/generate.md lost its set example";
    // The length, (newline index) - at, runs from at + 1 through the newline itself. For example,
    // with at = 10 and the newline at 40, substr(11, 30) covers 11 to 40, so the shown line keeps
    // its trailing newline.
    const std::string shown = guide.substr(at + 1, guide.find('\n', at + 1) - at);
    ScratchDirectory scratch;
    const CliResult run =
        RunCli({"generate", "--outdir", (scratch.Path() / "set").string(), "--count", "1", "--render",
                "--style", "any", "--key", "any", "--scale", "any", "--bars", "4"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The prefix up to and including the first newline is compared, matching how the guide's line
    // was cut.
    EXPECT_EQ(run.out.substr(0, run.out.find('\n') + 1), shown);
}

TEST(GenerateCommand, ShardsAndJobsMakeExactlyTheFilesOfOneRun) {
    ScratchDirectory scratch;
    const fs::path whole = scratch.Path() / "whole";
    const CliResult one = RunCli(SetArgs(whole, {"--jobs", "1"}));
    ASSERT_EQ(one.exitCode, 0) << one.err;
    // Three files a song, the set's description and the manifest, which sha256sum accepts.
    EXPECT_EQ(DirectoryEntries(whole).size(), 7u * 3 + 2);
    // The check runs inside the directory because the manifest names files relatively. With
    // --quiet, sha256sum prints only mismatches and exits 0 only when every listed file matches.
    EXPECT_EQ(Shell("cd '" + whole.string() + "' && sha256sum --quiet -c manifest.sha256"), 0);
    const std::string sidecar = ReadWholeFile(whole / "song-000003.json");
    // Song i of a set is made from the base seed plus i, so song 3 of seed 100 records seed 103,
    // and the sidecar names its own audio file.
    EXPECT_NE(sidecar.find("\"seed\": 103,"), std::string::npos) << sidecar;
    EXPECT_NE(sidecar.find("\"audio\": \"song-000003.wav\""), std::string::npos) << sidecar;
    EXPECT_NE(sidecar.find("{\"start\": 5292, \"pattern\": \"bar1\""), std::string::npos) << sidecar;

    const fs::path shards = scratch.Path() / "shards";
    // All three shards write into one directory, each with two jobs. Each shard leaves its own
    // manifest-K-of-3.sha256 beside the songs.
    for (const char* shard : {"1/3", "2/3", "3/3"}) {
        const CliResult part = RunCli(SetArgs(shards, {"--shard", shard, "--jobs", "2"}));
        ASSERT_EQ(part.exitCode, 0) << shard << ": " << part.err;
    }
    // Sorting by the second field, the file name, in byte order (LC_ALL=C) puts the concatenated
    // shard manifests into the single-run manifest's order. The merged list is then verified
    // against the files.
    ASSERT_EQ(
        Shell("cd '" + shards.string() +
              "' && LC_ALL=C sort -k2,2 manifest-*-of-3.sha256 > merged && sha256sum --quiet -c merged"),
        0);
    // The merged manifest must equal the one-run manifest byte for byte, so neither sharding nor
    // the job count changes any file.
    EXPECT_EQ(ReadWholeFile(shards / "merged"), ReadWholeFile(whole / "manifest.sha256"));
    // The expectations in this file place song i in shard (i mod N) + 1. Song 0 therefore appears
    // only in shard 1's manifest.
    EXPECT_EQ(ReadWholeFile(shards / "manifest-2-of-3.sha256").find("song-000000"), std::string::npos)
        << "song 0 belongs to shard 1 alone";
}

TEST(GenerateCommand, TheParallelRecipeOnLocalSlotsMergesIntoOneRunsManifest) {
    ScratchDirectory scratch;
    const std::string recipe = Recipe();
    ASSERT_FALSE(recipe.empty()) << "docs/scale-out.md lost its recipe markers";
    const fs::path whole = scratch.Path() / "whole";
    // The reference is nine songs from seed 5, made in one process, for the recipe's four shards
    // to reproduce.
    ASSERT_EQ(RunCli({"generate", "--outdir", whole.string(), "--count", "9", "--seed", "5", "--style", "any",
                      "--key", "any", "--scale", "any", "--render"})
                  .exitCode,
              0);
    const fs::path set = scratch.Path() / "set";
    const fs::path hosts = scratch.Path() / "hosts";
    // In GNU parallel's sshlogin syntax, "2/:" means two job slots on the local machine, so no
    // remote host is involved.
    std::ofstream(hosts) << "2/:\n";
    const fs::path script = scratch.Path() / "recipe.sh";
    // The script sets the recipe's inputs and exports them, so both the recipe and the commands
    // parallel starts can read them. "set -e" stops the script at the first failing command, which
    // fails the exit-code check.
    std::ofstream(script) << "set -e\nOCTOBASS='" << OCTOBASS_CLI_PATH << "' HOSTS='" << hosts.string()
                          << "' SET='" << set.string() << "' COUNT=9 SEED=5 SHARDS=4\n"
                          << "export OCTOBASS HOSTS SET COUNT SEED SHARDS\n"
                          << recipe;
    // parallel keeps its state under HOME; the scratch directory holds it.
    ASSERT_EQ(Shell("HOME='" + scratch.Path().string() + "' sh '" + script.string() + "' 2> '" +
                    (scratch.Path() / "recipe.log").string() + "'"),
              0)
        << ReadWholeFile(scratch.Path() / "recipe.log");
    // Sharded over four local shards, the recipe's final manifest must equal the single run's.
    EXPECT_EQ(ReadWholeFile(set / "manifest.sha256"), ReadWholeFile(whole / "manifest.sha256"));
}

// The lines of a manifest (or journal) for the songs named.
std::string LinesOfSongs(const std::string& manifest, const std::vector<std::string>& songs) {
    // Walks the text one newline-terminated line at a time and keeps, in input order, each line
    // naming one of the songs. A last line with no newline is never examined.
    std::string lines;
    size_t start = 0;
    for (size_t end = manifest.find('\n'); end != std::string::npos; end = manifest.find('\n', start)) {
        const std::string line = manifest.substr(start, end - start + 1);
        for (const std::string& song : songs) {
            // In sha256sum's "hash  name" format the file name follows two spaces. Matching "
            // song-00000N." therefore selects that song's .txt, .json and .wav lines.
            if (line.find("  " + song + ".") != std::string::npos) lines += line;
        }
        start = end + 1;
    }
    return lines;
}

TEST(GenerateCommand, ResumeKeepsOnlySongsWhoseFilesHoldTheRecordedBytes) {
    ScratchDirectory scratch;
    // Shard 1 of 2 makes songs 0, 2, 4 and 6; the run stopped halfway
    // recorded songs 0 and 2 in its journal and left no manifest.
    const fs::path reference = scratch.Path() / "reference";
    ASSERT_EQ(RunCli(SetArgs(reference, {"--shard", "1/2"})).exitCode, 0);
    const std::string manifest = ReadWholeFile(reference / "manifest-1-of-2.sha256");
    const fs::path other = scratch.Path() / "other";
    // Same options from seed 200: the same file names with different contents, used to plant
    // foreign files and journal lines.
    ASSERT_EQ(RunCli({"generate", "--outdir", other.string(), "--count", "7", "--seed", "200", "--style",
                      "any", "--key", "any", "--scale", "any", "--bars", "1", "--render", "--shard", "1/2"})
                  .exitCode,
              0);
    const std::string otherManifest = ReadWholeFile(other / "manifest-1-of-2.sha256");
    // Overwrites all three files of `song` in `to` with those from `from`.
    const auto copyFrom = [](const fs::path& from, const fs::path& to, const std::string& song) {
        for (const char* ext : {".txt", ".json", ".wav"})
            fs::copy_file(from / (song + ext), to / (song + ext), fs::copy_options::overwrite_existing);
    };
    // `damage` runs after the common stopped-halfway setup. `remade` lists the songs the resume
    // must generate again rather than keep.
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> damage;
        std::vector<std::string> remade;
    };
    const Case cases[] = {
        {"stopped halfway", [](const fs::path&) {}, {"song-000004", "song-000006"}},
        {"a corrupted audio file",
         [](const fs::path& dir) {
             // The stream is opened for both reading and writing, so the file is not truncated and
             // only the byte at offset 1000 changes. Song 2's audio then no longer matches its
             // journal line.
             std::fstream wav(dir / "song-000002.wav", std::ios::in | std::ios::out | std::ios::binary);
             wav.seekp(1000);
             wav.put('\x55');
         },
         {"song-000002", "song-000004", "song-000006"}},
        {"another seed's pattern file",
         [&](const fs::path& dir) {
             // The pattern file now belongs to seed 200, so its hash differs from song 0's journal
             // line.
             fs::copy_file(other / "song-000000.txt", dir / "song-000000.txt",
                           fs::copy_options::overwrite_existing);
         },
         {"song-000000", "song-000004", "song-000006"}},
        {"another seed's song, recorded in the journal too",
         [&](const fs::path& dir) {
             // Here the journal is rewritten to record seed 200's hashes for song 2. File and
             // journal then agree, yet song 2 must still be remade, so agreement alone does not
             // keep a song.
             copyFrom(other, dir, "song-000002");
             std::ofstream(dir / "manifest-1-of-2.sha256.part")
                 << LinesOfSongs(manifest, {"song-000000"}) << LinesOfSongs(otherManifest, {"song-000002"});
         },
         {"song-000002", "song-000004", "song-000006"}},
        {"another song of the same seed in its place",
         [&](const fs::path& dir) {
             // Song 1 of a set from seed 101 is made from seed 102, as song 2 here is.
             const fs::path shifted = scratch.Path() / "shifted";
             // Shard 2 of 2 makes songs 1, 3 and 5. Its song 1, from base 101, is built from seed
             // 102, the same seed as song 2 here.
             ASSERT_EQ(RunCli({"generate", "--outdir", shifted.string(), "--count", "7", "--seed", "101",
                               "--style", "any", "--key", "any", "--scale", "any", "--bars", "1", "--render",
                               "--shard", "2/2"})
                           .exitCode,
                       0);
             for (const char* ext : {".txt", ".json", ".wav"})
                 fs::copy_file(shifted / (std::string("song-000001") + ext),
                               dir / (std::string("song-000002") + ext),
                               fs::copy_options::overwrite_existing);
             const std::string shiftedLines =
                 LinesOfSongs(ReadWholeFile(shifted / "manifest-2-of-2.sha256"), {"song-000001"});
             std::string renamed;
             // Renames each journal line from song-000001 to song-000002 (11 characters) so the
             // lines name the copied files. File and journal agree, but the song is still not this
             // set's song 2.
             for (size_t at = 0; at < shiftedLines.size();) {
                 const size_t end = shiftedLines.find('\n', at);
                 std::string line = shiftedLines.substr(at, end - at + 1);
                 line.replace(line.find("song-000001"), 11, "song-000002");
                 renamed += line;
                 at = end + 1;
             }
             std::ofstream(dir / "manifest-1-of-2.sha256.part")
                 << LinesOfSongs(manifest, {"song-000000"}) << renamed;
         },
         {"song-000002", "song-000004", "song-000006"}},
    };
    int number = 0;
    for (const Case& c : cases) {
        const fs::path dir = scratch.Path() / ("case" + std::to_string(++number));
        // Copying a directory with default options copies the files at its top level, which is all
        // a set holds. Each case starts from an untouched copy of the reference.
        fs::copy(reference, dir);
        // Recreates a run that stopped halfway: no final manifest, a .part journal listing songs 0
        // and 2, and no files for songs 4 and 6.
        fs::remove(dir / "manifest-1-of-2.sha256");
        std::ofstream(dir / "manifest-1-of-2.sha256.part")
            << LinesOfSongs(manifest, {"song-000000", "song-000002"});
        for (const char* song : {"song-000004", "song-000006"}) {
            for (const char* ext : {".txt", ".json", ".wav"}) fs::remove(dir / (std::string(song) + ext));
        }
        c.damage(dir);
        const CliResult resumed = RunCli(SetArgs(dir, {"--shard", "1/2", "--resume", "--jobs", "2"}));
        ASSERT_EQ(resumed.exitCode, 0) << c.what << ": " << resumed.err;
        // Whatever the damage, the resumed shard ends with the reference manifest byte for byte
        // and the journal removed.
        EXPECT_EQ(ReadWholeFile(dir / "manifest-1-of-2.sha256"), manifest) << c.what;
        EXPECT_FALSE(fs::exists(dir / "manifest-1-of-2.sha256.part")) << c.what;
        EXPECT_EQ(Shell("cd '" + dir.string() + "' && sha256sum --quiet -c manifest-1-of-2.sha256"), 0)
            << c.what;
        for (const char* song : {"song-000000", "song-000002", "song-000004", "song-000006"}) {
            const bool remade = std::find(c.remade.begin(), c.remade.end(), song) != c.remade.end();
            // song[10] is the name's last digit, so "song-000004" expects "song-000004: seed 104,
            // kept from an earlier run".
            const bool kept = resumed.out.find(std::string(song) + ": seed 10" + song[10] +
                                               ", kept from an earlier run") != std::string::npos;
            // A song must be reported kept exactly when it is not in the case's `remade` list.
            EXPECT_EQ(kept, !remade) << c.what << ": " << song << "\n" << resumed.out;
        }
    }
}

TEST(GenerateCommand, MergeRefusesASetWithAShardMissingOrIncompleteAndNamesIt) {
    ScratchDirectory scratch;
    const fs::path whole = scratch.Path() / "whole";
    ASSERT_EQ(RunCli(SetArgs(whole)).exitCode, 0);
    const fs::path shards = scratch.Path() / "shards";
    for (const char* shard : {"1/3", "2/3", "3/3"})
        ASSERT_EQ(RunCli(SetArgs(shards, {"--shard", shard})).exitCode, 0);
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> damage;
        std::vector<const char*> messages;
    };
    const Case cases[] = {
        {"a shard that never finished",
         [](const fs::path& dir) { fs::remove(dir / "manifest-2-of-3.sha256"); },
         {"not merged: shard 2 of 3 missing or incomplete", "shard 2: no manifest-2-of-3.sha256"}},
        {"two shards, one manifest short of a song",
         [](const fs::path& dir) {
             // Removes shard 1's manifest and drops the first line of shard 3's. Shard 3 holds
             // songs 2 and 5, six files, so its manifest now lists five, and the error names both
             // shards.
             fs::remove(dir / "manifest-1-of-3.sha256");
             const std::string lines = ReadWholeFile(dir / "manifest-3-of-3.sha256");
             std::ofstream(dir / "manifest-3-of-3.sha256") << lines.substr(lines.find('\n') + 1);
         },
         {"not merged: shards 1 and 3 of 3 missing or incomplete",
          "shard 3: manifest-3-of-3.sha256 does not list exactly the shard's 6 files"}},
        {"a file gone",
         [](const fs::path& dir) { fs::remove(dir / "song-000004.wav"); },
         {"shard 2: manifest-2-of-3.sha256 lists 1 file not in the set"}},
        {"no description", [](const fs::path& dir) { fs::remove(dir / "set.json"); }, {"no set description"}},
    };
    int number = 0;
    for (const Case& c : cases) {
        const fs::path dir = scratch.Path() / ("case" + std::to_string(++number));
        fs::copy(shards, dir);
        c.damage(dir);
        // Every damaged case must fail with exit 1, print each expected message, and leave no
        // manifest.sha256 behind.
        const CliResult merged = RunCli({"generate", "--merge", dir.string()});
        EXPECT_EQ(merged.exitCode, 1) << c.what;
        for (const char* message : c.messages)
            EXPECT_NE(merged.err.find(message), std::string::npos) << c.what << ": " << merged.err;
        EXPECT_FALSE(fs::exists(dir / "manifest.sha256")) << c.what;
    }
    // The undamaged shards, once merged, give the single run's manifest.
    const CliResult merged = RunCli({"generate", "--merge", shards.string()});
    ASSERT_EQ(merged.exitCode, 0) << merged.err;
    EXPECT_EQ(ReadWholeFile(shards / "manifest.sha256"), ReadWholeFile(whole / "manifest.sha256"));
    // A shard of another set is refused before it writes anything.
    const CliResult otherSet = RunCli(SetArgs(shards, {"--shard", "1/4"}));
    EXPECT_EQ(otherSet.exitCode, 2);
    EXPECT_NE(otherSet.err.find("holds another set"), std::string::npos) << otherSet.err;
}

TEST(GenerateCommand, UsageErrorsNameTheOptionAndWriteNothing) {
    ScratchDirectory scratch;
    const fs::path dir = scratch.Path() / "set";
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // Each case must exit 2 and print its message. 18446744073709551616 is one more than the
    // largest 64-bit unsigned value.
    const Case cases[] = {
        {{"generate", "--style", "techno"}, "unknown style \"techno\""},
        {{"generate", "--seed", "18446744073709551616"}, "--seed takes a whole number"},
        {{"generate", "--swing", "80"}, "--swing takes 50 to 75, not '80'"},
        {{"generate", "--tracks", "0"}, "--tracks takes 1 to 8, not '0'"},
        {{"generate", "--tracks", "9"}, "--tracks takes 1 to 8, not '9'"},
        // Refused before a song is made, with the most bars that fit.
        {{"generate", "--bars", "256", "--tracks", "8", "--ticks-per-beat", "25"},
         "the song would be some 6417653 bytes of pattern text, over the 4 MiB (4194304 bytes) a pattern "
         "file holds: use --bars 167 or fewer, or fewer --tracks or --ticks-per-beat"},
        // A slow tempo makes a song too long to play, in a file or a set.
        {{"generate", "--tempo", "1", "--bars", "256"},
         "the song would be longer than 134217728 samples (50 min 43 s at 44100 Hz), the most a pattern "
         "file plays: use --bars 12 or fewer, or --tempo 21 or faster"},
        {{"generate", "--outdir", dir.string(), "--tempo", "1", "--bars", "13", "--swing", "75"},
         "use --bars 12 or fewer, or --tempo 2 or faster"},
        {{"generate", "--render"}, "--render is for a set written with --outdir"},
        {{"generate", "--resume"}, "--resume is for a set written with --outdir"},
        {{"generate", "--merge", dir.string(), "--count", "3"}, "--merge DIR takes no other option"},
        {{"generate", "--outdir", dir.string(), "--shard", "4/3"}, "--shard takes K/N with 1 <= K <= N"},
        {{"generate", "--outdir", dir.string(), "--count", "0"}, "--count takes 1 to 1000000, not '0'"},
        {{"generate", "--outdir", dir.string(), "--gain", "3"}, "--gain needs --render"},
        {{"generate", "--outdir", dir.string(), "--render", "--ext", "xyz"}, "cannot write .xyz files"},
    };
    for (const Case& c : cases) {
        const CliResult result = RunCli(c.args);
        EXPECT_EQ(result.exitCode, 2) << c.message;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        // Several cases name `dir` as the output directory. It must not exist afterwards, so every
        // refusal happens before the directory is created.
        EXPECT_FALSE(fs::exists(dir)) << c.message;
    }
}

}  // namespace

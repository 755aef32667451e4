// octobass generate as a user runs it: a song on standard output, sets with
// sidecars and manifests, shards that merge into one run's set (also through
// the GNU parallel recipe of docs/scale-out.md), and its usage errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli_support.h"
#include "player_support.h"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kSetOptions = {"--count", "7",     "--seed",  "100",     "--style",
                                              "any",     "--key", "any",     "--scale", "any",
                                              "--bars",  "1",     "--render"};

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
    const std::string guide = ReadWholeFile(std::string(OCTOBASS_SOURCE_DIR) + "/docs/scale-out.md");
    const size_t begin = guide.find("# recipe: begin\n");
    const size_t end = guide.find("# recipe: end\n");
    if (begin == std::string::npos || end == std::string::npos) return {};
    return guide.substr(begin, end - begin);
}

TEST(GenerateCommand, WritesAPatternThatChecksAndRendersTheSameEveryRun) {
    ScratchDirectory scratch;
    const std::vector<std::string> args = {"generate", "--seed",  "9",      "--style", "walking", "--key",
                                           "E",        "--scale", "dorian", "--swing", "62"};
    const CliResult first = RunCli(args);
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(RunCli(args).out, first.out);
    const fs::path pattern = scratch.Path() / "walk.txt";
    std::vector<std::string> toFile = args;
    toFile.insert(toFile.end(), {"-o", pattern.string()});
    ASSERT_EQ(RunCli(toFile).exitCode, 0);
    EXPECT_EQ(ReadWholeFile(pattern), first.out);
    const CliResult check = RunCli({"check", pattern.string()});
    EXPECT_EQ(check.exitCode, 0) << check.err;
    EXPECT_NE(check.out.find("swing: 62%"), std::string::npos) << check.out;
    const CliResult render = RunCli({"render", pattern.string(), "-o", (scratch.Path() / "w.wav").string()});
    EXPECT_EQ(render.exitCode, 0) << render.err;
    EXPECT_EQ(render.out.find("Clipped: 0 samples"), render.out.find("Clipped:")) << render.out;
    const CliResult exported =
        RunCli({"export", pattern.string(), "-o", (scratch.Path() / "w.mid").string()});
    EXPECT_EQ(exported.exitCode, 0) << exported.err;
}

TEST(GenerateCommand, ShardsAndJobsMakeExactlyTheFilesOfOneRun) {
    ScratchDirectory scratch;
    const fs::path whole = scratch.Path() / "whole";
    const CliResult one = RunCli(SetArgs(whole, {"--jobs", "1"}));
    ASSERT_EQ(one.exitCode, 0) << one.err;
    // Three files a song, the set's description and the manifest, which sha256sum accepts.
    EXPECT_EQ(DirectoryEntries(whole).size(), 7u * 3 + 2);
    EXPECT_EQ(Shell("cd '" + whole.string() + "' && sha256sum --quiet -c manifest.sha256"), 0);
    const std::string sidecar = ReadWholeFile(whole / "song-000003.json");
    EXPECT_NE(sidecar.find("\"seed\": 103,"), std::string::npos) << sidecar;
    EXPECT_NE(sidecar.find("\"audio\": \"song-000003.wav\""), std::string::npos) << sidecar;
    EXPECT_NE(sidecar.find("{\"start\": 5292, \"pattern\": \"bar1\""), std::string::npos) << sidecar;

    const fs::path shards = scratch.Path() / "shards";
    for (const char* shard : {"1/3", "2/3", "3/3"}) {
        const CliResult part = RunCli(SetArgs(shards, {"--shard", shard, "--jobs", "2"}));
        ASSERT_EQ(part.exitCode, 0) << shard << ": " << part.err;
    }
    ASSERT_EQ(
        Shell("cd '" + shards.string() +
              "' && LC_ALL=C sort -k2,2 manifest-*-of-3.sha256 > merged && sha256sum --quiet -c merged"),
        0);
    EXPECT_EQ(ReadWholeFile(shards / "merged"), ReadWholeFile(whole / "manifest.sha256"));
    EXPECT_EQ(ReadWholeFile(shards / "manifest-2-of-3.sha256").find("song-000000"), std::string::npos)
        << "song 0 belongs to shard 1 alone";
}

TEST(GenerateCommand, TheParallelRecipeOnLocalSlotsMergesIntoOneRunsManifest) {
    ScratchDirectory scratch;
    const std::string recipe = Recipe();
    ASSERT_FALSE(recipe.empty()) << "docs/scale-out.md lost its recipe markers";
    const fs::path whole = scratch.Path() / "whole";
    ASSERT_EQ(RunCli({"generate", "--outdir", whole.string(), "--count", "9", "--seed", "5", "--style", "any",
                      "--key", "any", "--scale", "any", "--render"})
                  .exitCode,
              0);
    const fs::path set = scratch.Path() / "set";
    const fs::path hosts = scratch.Path() / "hosts";
    std::ofstream(hosts) << "2/:\n";
    const fs::path script = scratch.Path() / "recipe.sh";
    std::ofstream(script) << "set -e\nOCTOBASS='" << OCTOBASS_CLI_PATH << "' HOSTS='" << hosts.string()
                          << "' SET='" << set.string() << "' COUNT=9 SEED=5 SHARDS=4\n"
                          << "export OCTOBASS HOSTS SET COUNT SEED SHARDS\n"
                          << recipe;
    // parallel keeps its state under HOME; the scratch directory holds it.
    ASSERT_EQ(Shell("HOME='" + scratch.Path().string() + "' sh '" + script.string() + "' 2> '" +
                    (scratch.Path() / "recipe.log").string() + "'"),
              0)
        << ReadWholeFile(scratch.Path() / "recipe.log");
    EXPECT_EQ(ReadWholeFile(set / "manifest.sha256"), ReadWholeFile(whole / "manifest.sha256"));
}

TEST(GenerateCommand, UsageErrorsNameTheOptionAndWriteNothing) {
    ScratchDirectory scratch;
    const fs::path dir = scratch.Path() / "set";
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"generate", "--style", "techno"}, "unknown style \"techno\""},
        {{"generate", "--seed", "18446744073709551616"}, "--seed takes a whole number"},
        {{"generate", "--swing", "80"}, "--swing takes 50 to 75, not '80'"},
        {{"generate", "--render"}, "--render is for a set written with --outdir"},
        {{"generate", "--outdir", dir.string(), "--shard", "4/3"}, "--shard takes K/N with 1 <= K <= N"},
        {{"generate", "--outdir", dir.string(), "--count", "0"}, "--count takes 1 to 1000000, not '0'"},
        {{"generate", "--outdir", dir.string(), "--gain", "3"}, "--gain needs --render"},
        {{"generate", "--outdir", dir.string(), "--render", "--ext", "xyz"}, "cannot write .xyz files"},
    };
    for (const Case& c : cases) {
        const CliResult result = RunCli(c.args);
        EXPECT_EQ(result.exitCode, 2) << c.message;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(dir)) << c.message;
    }
}

}  // namespace

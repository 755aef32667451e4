// The module as the dynamic loader sees it: it exports its two entry points
// and nothing else, and takes DSP_Add from the host's DSP library at load
// time rather than carrying a copy of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace {

// Runs a command and returns what it printed.
std::string Output(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return {};
    std::string text;
    char chunk[4096];
    while (size_t n = fread(chunk, 1, sizeof chunk, pipe.get())) text.append(chunk, n);
    return text;
}

// Symbol names of nm's output, one per line, the name last.
std::set<std::string> Names(const std::string& listing) {
    std::set<std::string> names;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        const size_t space = line.find_last_of(' ');
        if (!line.empty()) names.insert(line.substr(space == std::string::npos ? 0 : space + 1));
    }
    return names;
}

const std::string kModule = std::string("'") + OCTOBASS_MODULE_PATH + "'";

// Octobass and the sine test machine alike.
TEST(ModuleSymbols, ExportsExactlyTheTwoEntryPoints) {
    for (const std::string module : {OCTOBASS_MODULE_PATH, OCTOBASS_TEST_MODULE_PATH}) {
        const auto exported = Names(Output("nm -D --defined-only '" + module + "'"));
        EXPECT_EQ(exported, (std::set<std::string>{"CreateMachine", "GetInfo"})) << module;
    }
}

TEST(ModuleSymbols, ImportsDspAddFromTheHostLibrary) {
    EXPECT_TRUE(Names(Output("nm -D --undefined-only " + kModule)).count("DSP_Add"));
    EXPECT_NE(Output("readelf -d " + kModule).find("[libtonekit.so]"), std::string::npos)
        << "the module must name the host's DSP library as a dependency";
}

}  // namespace

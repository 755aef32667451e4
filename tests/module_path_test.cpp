// A module argument is a file path: a bare file name opens that file in the
// current folder, never a library of that name found on the library path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "cli_support.h"
#include "player_support.h"

namespace {

namespace fs = std::filesystem;

// Octobass copied as mine.so into here/, with the DSP library it loads beside
// it; the sine test machine copied under the same name into elsewhere/.
class ModulePath : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(here_);
        fs::create_directories(elsewhere_);
        const fs::path built = fs::path(OCTOBASS_MODULE_PATH).parent_path();
        fs::copy_file(OCTOBASS_MODULE_PATH, here_ / "mine.so");
        fs::copy_file(built / "libtonekit.so", here_ / "libtonekit.so");
        fs::copy_file(OCTOBASS_TEST_MODULE_PATH, elsewhere_ / "mine.so");
    }

    ScratchDirectory scratch_;
    const fs::path here_ = scratch_.Path() / "here";
    const fs::path elsewhere_ = scratch_.Path() / "elsewhere";
};

TEST_F(ModulePath, ABareFileNameOpensTheFileInTheCurrentFolder) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> environment;
    };
    for (const Case& c : {Case{"no library path", {}}, Case{"a library path holding another mine.so",
                                                            {{"LD_LIBRARY_PATH", elsewhere_.string()}}}}) {
        SCOPED_TRACE(c.name);
        const auto inHere = [&] {
            if (chdir(here_.c_str()) != 0) _exit(126);
            for (const auto& [name, value] : c.environment) setenv(name.c_str(), value.c_str(), 1);
        };
        const CliResult result = RunCli({"info", "--module", "mine.so"}, {.childSetup = inHere});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_NE(result.out.find("Name: Octobass"), std::string::npos) << result.out;
    }
}

}  // namespace

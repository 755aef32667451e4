// Replays the machine fuzzer's seed corpus, and every finding kept there, as
// host call sequences: each must leave the machine's output and voices finite,
// never touch a buffer when Render reports silence, and stay in bounds (the
// sanitizer build checks the last).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/machine_driver.h"

namespace {

std::vector<std::filesystem::path> CorpusFiles() {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(OCTOBASS_SOURCE_DIR) /
                                                                 "fuzz/corpus/fuzz_machine"))
        files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

class MachineCorpus : public testing::TestWithParam<std::filesystem::path> {};

TEST_P(MachineCorpus, CallSequenceKeepsTheMachineSound) {
    std::ifstream in(GetParam(), std::ios::binary);
    ASSERT_TRUE(in) << GetParam();
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(DriveMachine(bytes.data(), bytes.size()), "") << GetParam().filename();
}

INSTANTIATE_TEST_SUITE_P(Inputs, MachineCorpus, testing::ValuesIn(CorpusFiles()), [](const auto& info) {
    std::string name = info.param.filename().string();
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
});

}  // namespace

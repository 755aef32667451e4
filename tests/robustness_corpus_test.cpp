// Replays the fuzzers' seed corpora, and every finding kept there, in the
// normal test suite. Machine inputs are host call sequences: each must leave
// the machine's output and voices finite and never touch a buffer when Render
// reports silence. Pattern inputs must give a playable song or a PatternError
// that points into the text; MIDI inputs a file that writes and reads back
// unchanged or a MidiError inside the bytes. The sanitizer build adds the
// memory checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/machine_driver.h"
#include "fuzz/midi_checker.h"
#include "fuzz/pattern_checker.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> FilesIn(std::initializer_list<const char*> dirs) {
    std::vector<fs::path> files;
    for (const char* dir : dirs)
        for (const auto& entry : fs::directory_iterator(fs::path(OCTOBASS_SOURCE_DIR) / dir))
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::string ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string TestName(const testing::TestParamInfo<fs::path>& info) {
    std::string name = info.param.parent_path().filename().string() + "_" + info.param.filename().string();
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

class MachineCorpus : public testing::TestWithParam<fs::path> {};

TEST_P(MachineCorpus, CallSequenceKeepsTheMachineSound) {
    const std::string bytes = ReadBytes(GetParam());
    EXPECT_EQ(DriveMachine(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), "");
}

INSTANTIATE_TEST_SUITE_P(Inputs, MachineCorpus, testing::ValuesIn(FilesIn({"fuzz/corpus/fuzz_machine"})),
                         TestName);

class PatternCorpus : public testing::TestWithParam<fs::path> {};

TEST_P(PatternCorpus, TextGivesASongOrAPlacedError) {
    EXPECT_EQ(CheckPatternText(ReadBytes(GetParam())), "");
}

INSTANTIATE_TEST_SUITE_P(Inputs, PatternCorpus,
                         testing::ValuesIn(FilesIn({"fuzz/corpus/fuzz_pattern", "examples"})), TestName);

class MidiCorpus : public testing::TestWithParam<fs::path> {};

TEST_P(MidiCorpus, BytesGiveAFileTheWriterKeepsOrAPlacedError) {
    const std::string bytes = ReadBytes(GetParam());
    EXPECT_EQ(CheckMidiBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), "");
}

INSTANTIATE_TEST_SUITE_P(Inputs, MidiCorpus, testing::ValuesIn(FilesIn({"fuzz/corpus/fuzz_midi"})), TestName);

}  // namespace

// Runs the Debian midicsv tools for the MIDI tests: csvmidi builds MIDI files
// from readable CSV text, midicsv reads MIDI files back as CSV, so the host's
// reader and writer are checked against an implementation of their own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

inline std::filesystem::path MidiCsvSource(const std::string& name) {
    return std::filesystem::path(OCTOBASS_SOURCE_DIR) / "tests/data/midi" / name;
}

inline std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFileBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The MIDI file csvmidi makes of a CSV file; csvmidi omits repeated status
// bytes unless runningStatus is false. -z makes any CSV fault fatal.
inline std::vector<uint8_t> CsvToMidi(const std::filesystem::path& csv, const std::filesystem::path& scratch,
                                      bool runningStatus = true) {
    const std::filesystem::path out = scratch / (csv.stem().string() + (runningStatus ? ".mid" : "-x.mid"));
    const std::string command = std::string("csvmidi -z ") + (runningStatus ? "" : "-x ") + "'" +
                                csv.string() + "' '" + out.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return ReadFileBytes(out);
}

// midicsv's reading of MIDI bytes, one record per line.
inline std::string MidiToCsv(const std::vector<uint8_t>& bytes, const std::filesystem::path& scratch) {
    const std::filesystem::path in = scratch / "readback.mid";
    WriteFileBytes(in, bytes);
    const std::string command = "midicsv '" + in.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return "";
    }
    std::string text;
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
    EXPECT_EQ(pclose(pipe), 0) << command;
    return text;
}

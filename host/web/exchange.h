// What crosses between JavaScript and the engine: a record of 32-bit words and
// a run of bytes, read and written in one agreed order on both sides
// (web/engine/exchange.js is the other end). Songs, descriptions, warnings
// and errors all travel this way.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "contract/machine_description.h"
#include "song/song.h"

// Input from the page that does not decode: too short, or a length out of range.
class ExchangeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Record {
    std::vector<int32_t> words;
    std::string bytes;

    void Clear() {
        words.clear();
        bytes.clear();
    }
    void Word(int32_t value) { words.push_back(value); }
    // A length word, then the bytes.
    void Text(std::string_view text);
};

class RecordReader {
public:
    explicit RecordReader(const Record& record) : record_(record) {}
    int32_t Word();
    // A word that must lie within lowest to highest.
    int32_t Count(int32_t lowest, int32_t highest);
    std::string_view Bytes(size_t count);
    std::string Text() { return std::string(Bytes(static_cast<size_t>(Count(0, kMaxTextBytes)))); }

private:
    static constexpr int32_t kMaxTextBytes = 64 << 20;
    const Record& record_;
    size_t word_ = 0;
    size_t byte_ = 0;
};

void EncodeSong(const Song& song, Record& out);
// The song as written by WriteSong; its sizes are checked against what the
// record holds, its contents are left for the player and writers to judge.
Song DecodeSong(RecordReader& in);
void EncodeDescription(const MachineDescription& machine, Record& out);

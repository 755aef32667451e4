// Standard MIDI File reader. A single pass over the bytes with every length
// checked against the end of its chunk before it is used; every fault becomes
// a MidiError naming the byte where it was found.
#include "song/smf_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace {

// Each chunk opens with a four-byte type and a four-byte big-endian length.
constexpr size_t kChunkHeaderBytes = 8;
// The header's format, track count and division take two bytes each.
constexpr size_t kMinHeaderLength = 6;
constexpr uint8_t kSysEx = 0xF0;
constexpr uint8_t kSysExContinuation = 0xF7;
// Four 7-bit groups give 28 bits, the largest value being 0x0FFFFFFF.
constexpr int kMaxQuantityBytes = 4;
constexpr size_t kFileChunkBytes = size_t{64} * 1024;

std::string Hex(uint8_t byte) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X", byte);
    return text;
}

// ReadHeader must run first, because it sets headerEnd_; each track chunk is then read in file
// order. fileName_ is held by reference, so the name must outlive the Parser.
class Parser {
public:
    Parser(std::span<const uint8_t> bytes, const std::string& fileName)
        : bytes_(bytes), fileName_(fileName) {}

    MidiFile Parse() {
        MidiFile file;
        const size_t trackCount = ReadHeader(file);
        size_t pos = headerEnd_;
        // Only MTrk chunks count toward the declared tracks, and bytes after the last of them are
        // never looked at.
        while (file.tracks.size() < trackCount) {
            if (pos == bytes_.size()) {
                Fail(pos, "file ends after " + std::to_string(file.tracks.size()) + " of " +
                              std::to_string(trackCount) + " tracks");
            }
            if (bytes_.size() - pos < kChunkHeaderBytes) Fail(pos, "file ends inside a chunk header");
            const uint32_t length = Be32(pos + 4);
            const size_t bodyStart = pos + kChunkHeaderBytes;
            // Compared with what is left rather than added to pos, so a length near 2^32 cannot
            // wrap around past the end.
            if (length > bytes_.size() - bodyStart) {
                Fail(pos + 4, "chunk length " + std::to_string(length) + " runs past the end of the file (" +
                                  std::to_string(bytes_.size() - bodyStart) + " bytes left)");
            }
            // Chunks of other types are skipped, as the file format asks.
            if (std::memcmp(bytes_.data() + pos, "MTrk", 4) == 0) {
                file.tracks.push_back(ReadTrack(bodyStart, bodyStart + length, file.tracks.size() + 1));
            }
            pos = bodyStart + length;
        }
        return file;
    }

private:
    [[noreturn]] void Fail(size_t offset, const std::string& message) const {
        throw MidiError(fileName_, offset, message);
    }

    // Big-endian reads with no bounds check; each caller has already checked that the bytes exist.
    uint32_t Be16(size_t pos) const { return uint32_t{bytes_[pos]} << 8 | bytes_[pos + 1]; }
    uint32_t Be32(size_t pos) const { return Be16(pos) << 16 | Be16(pos + 2); }

    size_t ReadHeader(MidiFile& file) {
        if (bytes_.empty()) Fail(0, "file is empty");
        // A file cut inside the magic word counts as truncated, not as foreign.
        if (std::memcmp(bytes_.data(), "MThd", std::min<size_t>(bytes_.size(), 4)) != 0) {
            Fail(0, "not a Standard MIDI File (no MThd header)");
        }
        // Fourteen bytes are needed to read the length and the three header fields, whatever
        // length the header claims.
        if (bytes_.size() < kChunkHeaderBytes + kMinHeaderLength) {
            Fail(bytes_.size(), "file ends inside the header chunk");
        }
        const uint32_t length = Be32(4);
        if (length < kMinHeaderLength) {
            Fail(4, "header chunk length must be at least 6, got " + std::to_string(length));
        }
        if (length > bytes_.size() - kChunkHeaderBytes) {
            Fail(4, "header chunk length " + std::to_string(length) + " runs past the end of the file");
        }
        headerEnd_ = kChunkHeaderBytes + length;  // a longer header's extra bytes are skipped
        file.format = static_cast<int32_t>(Be16(8));
        if (file.format > 1) {
            Fail(8, "format " + std::to_string(file.format) + " is not supported (only 0 and 1)");
        }
        const uint32_t trackCount = Be16(10);
        if (trackCount == 0) Fail(10, "the header declares no tracks");
        if (file.format == 0 && trackCount != 1) {
            Fail(10, "a format 0 file holds one track, the header declares " + std::to_string(trackCount));
        }
        const uint32_t division = Be16(12);
        // With the top bit set, the division counts SMPTE frames rather than ticks per quarter
        // note.
        if (division & 0x8000) Fail(12, "time division in SMPTE frames is not supported");
        if (division == 0) Fail(12, "ticks per quarter note must be at least 1");
        file.ticksPerQuarter = static_cast<int32_t>(division);
        return trackCount;
    }

    // A variable-length quantity inside [pos, end); advances pos past it.
    uint32_t ReadQuantity(size_t& pos, size_t end, const char* what) const {
        const size_t start = pos;
        uint32_t value = 0;
        // Each byte adds seven bits, high bits first, and a byte with its top bit clear ends the
        // number: bytes 81 00 read as 128. If the fourth byte still has its top bit set, the error
        // points at the quantity's first byte.
        for (int i = 0; i < kMaxQuantityBytes; ++i) {
            if (pos == end) Fail(pos, std::string("track ends inside ") + what);
            const uint8_t byte = bytes_[pos++];
            value = value << 7 | (byte & 0x7F);
            if (!(byte & 0x80)) return value;
        }
        Fail(start, std::string(what) + " is longer than 4 bytes");
    }

    // The data bytes of a meta or system exclusive event: its length, then
    // that many bytes inside the track. Returns where they start.
    size_t ReadPayload(size_t& pos, size_t end, uint32_t& length, const char* what) const {
        const size_t lengthAt = pos;
        length = ReadQuantity(pos, end, "a length");
        if (length > end - pos) {
            Fail(lengthAt,
                 std::string(what) + " length " + std::to_string(length) + " runs past the end of the track");
        }
        const size_t start = pos;
        pos += length;
        return start;
    }

    void Keep(MidiTrack& track, const MidiEvent& event, size_t at) {
        // The count runs over the whole file, so many small tracks cannot together pass
        // kMaxMidiEvents.
        if (++events_ > kMaxMidiEvents) {
            Fail(at, "more than " + std::to_string(kMaxMidiEvents) + " events in the file");
        }
        track.events.push_back(event);
    }

    MidiTrack ReadTrack(size_t pos, size_t end, size_t number) {
        MidiTrack track;
        // An event takes at least two bytes and most take three or more:
        // room for that many up front saves growing the list, and the pages
        // reserved and never used cost no memory.
        track.events.reserve(
            std::min((end - pos) / 3 + 1, kMaxMidiEvents - std::min(events_, kMaxMidiEvents)));
        // The running sum of delta times. It is checked after each addition and each delta is at
        // most 0x0FFFFFFF, so it stays far from int64 overflow.
        int64_t tick = 0;
        uint8_t runningStatus = 0;
        // Only the first track name and the first sequencer-specific event are kept; later ones
        // are read past.
        bool named = false;
        bool sequenced = false;
        while (pos < end) {
            const size_t eventAt = pos;
            tick += ReadQuantity(pos, end, "a delta time");
            if (tick > kMaxMidiTick) {
                Fail(eventAt, "track runs past tick " + std::to_string(kMaxMidiTick));
            }
            if (pos == end) Fail(pos, "track ends before an event's status byte");
            const size_t statusAt = pos;
            uint8_t status = bytes_[pos];
            // Under running status a byte with its top bit clear is left in place, to be read
            // below as the first data byte.
            if (status & 0x80) {
                ++pos;
            } else if (runningStatus == 0) {
                Fail(pos, "data byte " + Hex(status) + " where a status byte belongs (no running status)");
            } else {
                status = runningStatus;
            }

            // Statuses 0x80 to 0xEF are channel messages. Program change and channel pressure take
            // one data byte and the rest take two, so data2 stays 0 for the one-byte kinds.
            if (status < kSysEx) {
                const int dataBytes =
                    ((status & 0xF0) == kMidiProgramChange || (status & 0xF0) == kMidiChannelPressure) ? 1
                                                                                                       : 2;
                uint8_t data[2] = {0, 0};
                for (int i = 0; i < dataBytes; ++i) {
                    if (pos == end) Fail(pos, "track ends inside a channel message");
                    if (bytes_[pos] & 0x80) {
                        Fail(pos,
                             "byte " + Hex(bytes_[pos]) + " inside a channel message has its top bit set");
                    }
                    data[i] = bytes_[pos++];
                }
                runningStatus = status;
                MidiEvent event;
                event.tick = tick;
                event.status = status;
                event.data1 = data[0];
                event.data2 = data[1];
                // Under running status, statusAt is the first data byte, so an error about the
                // event points there.
                Keep(track, event, statusAt);
                continue;
            }
            // System exclusive and meta events end any running status.
            runningStatus = 0;
            uint32_t length = 0;
            // System exclusive data is skipped whole and leaves no event.
            if (status == kSysEx || status == kSysExContinuation) {
                ReadPayload(pos, end, length, "system exclusive");
                continue;
            }
            // Any other status from 0xF1 to 0xFE fails here.
            if (status != kMidiMetaEvent) {
                Fail(statusAt, "status byte " + Hex(status) + " does not belong in a file");
            }
            if (pos == end) Fail(pos, "track ends inside a meta event");
            const uint8_t type = bytes_[pos++];
            // After this call pos is past the payload, so each case reads the payload from data.
            const size_t data = ReadPayload(pos, end, length, "meta event");
            switch (type) {
                // The end-of-track event must be empty and must end the chunk. Its tick becomes
                // endTick, which is therefore at or after every kept event.
                case kMidiMetaEndOfTrack:
                    if (length != 0) Fail(statusAt, "end-of-track event holds data");
                    if (pos != end) Fail(pos, "bytes follow the end-of-track event");
                    track.endTick = tick;
                    return track;
                case kMidiMetaTempo: {
                    if (length != 3)
                        Fail(statusAt, "tempo event must hold 3 bytes, holds " + std::to_string(length));
                    // A 24-bit big-endian count of microseconds per quarter note: 07 A1 20 is
                    // 500000, which is 120 beats per minute. Refusing 0 keeps tempos within 1 to
                    // 0xFFFFFF.
                    const uint32_t tempo = uint32_t{bytes_[data]} << 16 | Be16(data + 1);
                    if (tempo == 0) Fail(data, "tempo of 0 microseconds per quarter note");
                    Keep(track, MidiTempoEvent(tick, tempo), statusAt);
                    break;
                }
                case kMidiMetaTimeSignature:
                    if (length != 4) {
                        Fail(statusAt,
                             "time signature event must hold 4 bytes, holds " + std::to_string(length));
                    }
                    // The four bytes are kept as stored, with the denominator still a power of
                    // two.
                    Keep(track,
                         MidiTimeSignatureEvent(tick, bytes_[data], bytes_[data + 1], bytes_[data + 2],
                                                bytes_[data + 3]),
                         statusAt);
                    break;
                case kMidiMetaTrackName:
                    if (!named) {
                        named = true;
                        // A longer name keeps only its first kMaxMidiTrackNameBytes bytes.
                        track.name.assign(reinterpret_cast<const char*>(bytes_.data() + data),
                                          std::min<size_t>(length, kMaxMidiTrackNameBytes));
                    }
                    break;
                case kMidiMetaSequencerSpecific:
                    if (!sequenced) {
                        sequenced = true;
                        // The sequencer data is kept whole, however long it is.
                        track.sequencerData.assign(bytes_.begin() + static_cast<ptrdiff_t>(data),
                                                   bytes_.begin() + static_cast<ptrdiff_t>(data + length));
                    }
                    break;
                // Other meta types are skipped; their payload has already been passed.
                default:
                    break;
            }
        }
        // Reached when the chunk's bytes run out before any end-of-track event.
        Fail(end, "track " + std::to_string(number) + " ends without an end-of-track event");
    }

    std::span<const uint8_t> bytes_;
    const std::string& fileName_;
    // Where the first chunk after the header begins, past any extra header bytes.
    size_t headerEnd_ = 0;
    // Events kept so far across all tracks of the file.
    size_t events_ = 0;
};

// Lets a unique_ptr close a file it opened; stdin is never put in one, so it stays open.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

// what() reads "file: byte N: message", with N counted from the start of the file.
MidiError::MidiError(std::string file, size_t offset, const std::string& message)
    : std::runtime_error(file + ": byte " + std::to_string(offset) + ": " + message),
      file_(std::move(file)),
      offset_(offset),
      message_(message) {}

MidiFile ReadMidi(std::span<const uint8_t> bytes, const std::string& fileName) {
    // Checked before parsing, so an oversized buffer is never walked.
    if (bytes.size() > kMaxMidiFileBytes) {
        throw MidiError(fileName, 0,
                        "file is larger than 8 MiB (" + std::to_string(kMaxMidiFileBytes) + " bytes)");
    }
    return Parser(bytes, fileName).Parse();
}

// Only the magic word is checked, so a file that passes can still fail in ReadMidi.
bool LooksLikeMidi(std::span<const uint8_t> bytes) {
    return bytes.size() >= 4 && std::memcmp(bytes.data(), "MThd", 4) == 0;
}

MidiFile ReadMidiFile(const std::string& path) {
    std::unique_ptr<std::FILE, FileCloser> owned;
    std::FILE* file = stdin;
    // "-" reads standard input, which is left unowned.
    if (path != "-") {
        owned.reset(std::fopen(path.c_str(), "rb"));
        if (!owned) throw MidiError(path, 0, std::string("cannot open file: ") + std::strerror(errno));
        file = owned.get();
    }
    // Reading stops one chunk past the limit, so a huge file or an endless
    // device costs no more than that; ReadMidi reports it as oversized.
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> chunk(kFileChunkBytes);
    while (bytes.size() <= kMaxMidiFileBytes) {
        const size_t got = std::fread(chunk.data(), 1, chunk.size(), file);
        // A short read is an error only when ferror says so, and the cause is reported from errno.
        if (got < chunk.size() && std::ferror(file)) {
            throw MidiError(path, 0, std::string("cannot read file: ") + std::strerror(errno));
        }
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(got));
        // A short read without an error means the end of the file.
        if (got < chunk.size()) break;
    }
    return ReadMidi(bytes, path);
}

// Renumbering Ogg pages on their way out.
#include "audio/ogg_serial.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace {

// An Ogg page header: "OggS", version, flags, granule position (8 bytes),
// serial number (4), page sequence (4), checksum (4), segment count, then the
// segment table whose lengths add up to the body.
constexpr size_t kHeaderBytes = 27;
// Byte offsets in that header: the serial number at 14, the checksum at 22 and the segment count
// at 26, each length in the segment table taking one byte after it.
constexpr size_t kSerialAt = 14;
constexpr size_t kChecksumAt = 22;
constexpr size_t kSegmentCountAt = 26;

// Entry i is byte i placed in the top eight bits and divided by the polynomial one bit at a time,
// most significant first, so the checksum loop handles a whole byte per lookup.
constexpr std::array<uint32_t, 256> MakeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i << 24;
        for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) != 0 ? (r << 1) ^ 0x04C11DB7u : r << 1;
        table[i] = r;
    }
    return table;
}
constexpr std::array<uint32_t, 256> kTable = MakeTable();

void PutLittleEndian(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

uint32_t OggPageChecksum(const uint8_t* page, size_t size) {
    uint32_t crc = 0;
    for (size_t i = 0; i < size; ++i) {
        // The four checksum bytes count as zeros, so a page's old checksum, still in place when
        // SendPages recomputes it, does not change the result.
        const uint8_t byte = i >= kChecksumAt && i < kChecksumAt + 4 ? 0 : page[i];
        crc = (crc << 8) ^ kTable[((crc >> 24) ^ byte) & 0xFFu];
    }
    return crc;
}

int64_t OggSerialWriter::Write(const void* data, int64_t count) {
    if (count <= 0) return 0;
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Every byte is counted as soon as it is taken, so Tell and Length include bytes still waiting
    // for the rest of their page.
    pending_.insert(pending_.end(), bytes, bytes + count);
    accepted_ += count;
    SendPages();
    return count;
}

int64_t OggSerialWriter::Seek(int64_t offset, int whence) const {
    // Any whence other than SEEK_SET is taken relative to accepted_, which is both the current
    // position and the end; only a seek that lands there succeeds.
    const int64_t target = whence == SEEK_SET ? offset : accepted_ + offset;
    return target == accepted_ ? accepted_ : -1;
}

void OggSerialWriter::SendPages() {
    size_t start = 0;
    while (!passThrough_ && pending_.size() - start >= kHeaderBytes) {
        uint8_t* page = pending_.data() + start;
        // Once bytes are found that do not begin with "OggS", the writer stops parsing for good
        // and forwards everything unchanged.
        if (std::memcmp(page, "OggS", 4) != 0) {
            passThrough_ = true;
            break;
        }
        const size_t segments = page[kSegmentCountAt];
        // The whole segment table must be held before its lengths can be summed: with three
        // segments of 255, 255 and 10 bytes, size is 27 + 3 + 520 = 550.
        if (pending_.size() - start < kHeaderBytes + segments) break;
        size_t size = kHeaderBytes + segments;
        for (size_t i = 0; i < segments; ++i) size += page[kHeaderBytes + i];
        if (pending_.size() - start < size) break;
        // The serial is written before the checksum is computed, so the new checksum covers the
        // new serial.
        PutLittleEndian(page + kSerialAt, serial_);
        PutLittleEndian(page + kChecksumAt, OggPageChecksum(page, size));
        output_.Write(page, static_cast<int64_t>(size));
        start += size;
    }
    if (passThrough_) {
        output_.Write(pending_.data() + start, static_cast<int64_t>(pending_.size() - start));
        start = pending_.size();
    }
    // Bytes already sent are dropped in one erase after the loop; an incomplete page stays at the
    // front for the next Write.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(start));
}

void OggSerialWriter::Finish() {
    // Forcing pass-through sends any trailing partial page as it stands.
    passThrough_ = true;
    SendPages();
}

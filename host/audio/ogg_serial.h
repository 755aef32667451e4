// Ogg pages with a serial number of our choosing. libsndfile numbers an Ogg
// stream at random, so two renders of one song would differ in the four
// bytes of every page that carry it (and in each page's checksum); this
// writer sits between libsndfile and the output and renumbers each page as
// it passes, so an Ogg render is the same bytes every time, as every other
// container is.
#pragma once

#include <cstdint>
#include <vector>

#include "output/output_file.h"

class OggSerialWriter {
public:
    OggSerialWriter(OutputFile& output, uint32_t serial) : output_(output), serial_(serial) {}

    // libsndfile's virtual file, written from start to end: a page goes out
    // once complete, renumbered and with its checksum made again.
    int64_t Write(const void* data, int64_t count);
    int64_t Tell() const { return accepted_; }
    int64_t Length() const { return accepted_; }
    // Only to where the writer is: an Ogg stream is never written back over.
    int64_t Seek(int64_t offset, int whence) const;
    // Sends what is left (bytes that do not make a whole page, as they are).
    void Finish();

private:
    void SendPages();

    OutputFile& output_;
    uint32_t serial_;
    std::vector<uint8_t> pending_;
    int64_t accepted_ = 0;
    bool passThrough_ = false;  // bytes that are no Ogg page: sent unchanged
};

// The checksum of an Ogg page (polynomial 0x04C11DB7, no reflection, initial
// value 0), computed with the page's own checksum field as zeros.
uint32_t OggPageChecksum(const uint8_t* page, size_t size);

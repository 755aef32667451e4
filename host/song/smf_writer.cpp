// Standard MIDI File writer: checks the MidiFile against what the format can
// hold, then lays out the header and one chunk per track.
#include "song/smf_writer.h"

#include <stdexcept>
#include <string>

namespace {

// The header stores the track count in two bytes, so 65535 is the most it can hold.
constexpr size_t kMaxTracks = 0xFFFF;
// The header's two-byte division field keeps its top bit clear here, since a set top bit would
// mark SMPTE timing instead of ticks per quarter note.
constexpr int32_t kMaxTicksPerQuarter = 0x7FFF;
// A tempo meta event carries three bytes of microseconds per quarter note.
constexpr uint32_t kMaxTempo = 0xFFFFFF;

[[noreturn]] void Refuse(const std::string& what) {
    throw std::invalid_argument("cannot write MIDI: " + what);
}

// Runs before any byte is produced, so a refused file throws before the sink sees anything. Events
// at equal ticks pass and only a decrease is refused.
void Check(const MidiFile& file) {
    if (file.format != 0 && file.format != 1) Refuse("format " + std::to_string(file.format));
    if (file.tracks.empty() || file.tracks.size() > kMaxTracks) {
        Refuse(std::to_string(file.tracks.size()) + " tracks");
    }
    if (file.format == 0 && file.tracks.size() != 1) Refuse("a format 0 file with several tracks");
    if (file.ticksPerQuarter < 1 || file.ticksPerQuarter > kMaxTicksPerQuarter) {
        Refuse(std::to_string(file.ticksPerQuarter) + " ticks per quarter note");
    }
    for (const MidiTrack& track : file.tracks) {
        if (track.name.size() > kMaxMidiTrackNameBytes) Refuse("a track name too long");
        // 0FFFFFFF hex is the largest length a four-group variable-length quantity can encode (28
        // bits).
        if (track.sequencerData.size() > 0x0FFFFFFF) Refuse("sequencer-specific data too long");
        int64_t tick = 0;
        for (const MidiEvent& event : track.events) {
            if (event.tick < tick) Refuse("events out of order at tick " + std::to_string(event.tick));
            tick = event.tick;
            switch (event.kind) {
                case MidiEventKind::kChannel:
                    if (event.status < 0x80 || event.status >= 0xF0 || event.data1 >= 0x80 ||
                        event.data2 >= 0x80) {
                        Refuse("a channel message out of range at tick " + std::to_string(event.tick));
                    }
                    break;
                case MidiEventKind::kTempo:
                    if (event.tempo < 1 || event.tempo > kMaxTempo)
                        Refuse("tempo " + std::to_string(event.tempo));
                    break;
                case MidiEventKind::kTimeSignature:
                    break;
            }
        }
        // Here tick is the last event's tick, or 0 for a track with no events, so the end may
        // equal it but not precede it.
        if (tick > kMaxMidiTick || track.endTick < tick || track.endTick > kMaxMidiTick) {
            Refuse("a track that ends at tick " + std::to_string(track.endTick));
        }
    }
}

class TrackBytes {
public:
    // Holds the chunk header; its length is filled in by Finish.
    explicit TrackBytes(std::vector<uint8_t>& out) : out_(out), start_(out.size()) {
        // The four zero bytes hold the chunk length until Finish overwrites them.
        out_.insert(out_.end(), {'M', 'T', 'r', 'k', 0, 0, 0, 0});
    }

    // Writes only the gap since the previous event: events at 96 and then 144 write deltas of 96
    // and then 48. Check keeps ticks rising, so the difference is never negative.
    void Delta(int64_t tick) {
        Quantity(static_cast<uint32_t>(tick - tick_));
        tick_ = tick;
    }

    void Channel(const MidiEvent& event) {
        Delta(event.tick);
        // Running status means that for two note-ons with status 90 hex in a row, the second is
        // written without its status byte.
        if (event.status != runningStatus_) out_.push_back(event.status);
        runningStatus_ = event.status;
        out_.push_back(event.data1);
        const uint8_t type = event.Type();
        // Program change and channel pressure carry a single data byte.
        if (type != kMidiProgramChange && type != kMidiChannelPressure) out_.push_back(event.data2);
    }

    void Meta(int64_t tick, uint8_t type, const uint8_t* data, size_t length) {
        Delta(tick);
        runningStatus_ = 0;  // a reader drops running status after a meta event
        out_.push_back(kMidiMetaEvent);
        out_.push_back(type);
        Quantity(static_cast<uint32_t>(length));
        out_.insert(out_.end(), data, data + length);
    }

    void Finish(int64_t endTick) {
        Meta(endTick, kMidiMetaEndOfTrack, nullptr, 0);
        // The chunk length excludes the 8-byte chunk header itself, and the end-of-track event
        // written just above is counted in it.
        const size_t length = out_.size() - start_ - 8;
        // Writes the length big-endian, shifting by 24, 16, 8 and then 0.
        for (int i = 0; i < 4; ++i) out_[start_ + 4 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
    }

private:
    // Splits the value into 7-bit groups, least significant first, then emits them most
    // significant first with bit 80 hex set on every group but the last. For example, 200 becomes
    // groups 48 and 1 hex and is written as 81 48.
    void Quantity(uint32_t value) {
        uint8_t groups[4];
        int count = 0;
        do {
            groups[count++] = value & 0x7F;
            value >>= 7;
        } while (value != 0);
        while (count > 1) out_.push_back(groups[--count] | 0x80);
        out_.push_back(groups[0]);
    }

    std::vector<uint8_t>& out_;
    size_t start_;
    int64_t tick_ = 0;
    uint8_t runningStatus_ = 0;
};

}  // namespace

void WriteMidi(const MidiFile& file, const MidiByteSink& sink) {
    Check(file);
    const size_t trackCount = file.tracks.size();
    // The header chunk has a fixed data length of 6.
    std::vector<uint8_t> out = {'M', 'T', 'h', 'd', 0, 0, 0, 6};
    // Format, track count and division follow, each as a big-endian 16-bit value.
    for (const size_t field : {size_t(file.format), trackCount, size_t(file.ticksPerQuarter)}) {
        out.push_back(static_cast<uint8_t>(field >> 8));
        out.push_back(static_cast<uint8_t>(field));
    }
    // Because out is cleared and reused for each track, only one track's bytes are held at a time.
    sink(out);
    for (const MidiTrack& track : file.tracks) {
        out.clear();
        TrackBytes bytes(out);
        // The name and sequencer data go at tick 0 before any event, so the first event's delta
        // counts from 0.
        if (!track.name.empty()) {
            bytes.Meta(0, kMidiMetaTrackName, reinterpret_cast<const uint8_t*>(track.name.data()),
                       track.name.size());
        }
        if (!track.sequencerData.empty()) {
            bytes.Meta(0, kMidiMetaSequencerSpecific, track.sequencerData.data(), track.sequencerData.size());
        }
        for (const MidiEvent& event : track.events) {
            switch (event.kind) {
                case MidiEventKind::kChannel:
                    bytes.Channel(event);
                    break;
                case MidiEventKind::kTempo: {
                    // The tempo is split into its three bytes, high byte first.
                    const uint8_t data[3] = {static_cast<uint8_t>(event.tempo >> 16),
                                             static_cast<uint8_t>(event.tempo >> 8),
                                             static_cast<uint8_t>(event.tempo)};
                    bytes.Meta(event.tick, kMidiMetaTempo, data, sizeof data);
                    break;
                }
                case MidiEventKind::kTimeSignature:
                    bytes.Meta(event.tick, kMidiMetaTimeSignature, event.timeSignature.data(),
                               event.timeSignature.size());
                    break;
            }
        }
        bytes.Finish(track.endTick);
        sink(out);
    }
}

// Gathers every chunk the sink receives into one contiguous vector.
std::vector<uint8_t> WriteMidi(const MidiFile& file) {
    std::vector<uint8_t> out;
    WriteMidi(file,
              [&out](std::span<const uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); });
    return out;
}

size_t MidiFileBytes(const MidiFile& file) {
    size_t total = 0;
    // Lays out the whole file but only counts bytes, so it refuses exactly the files WriteMidi
    // refuses.
    WriteMidi(file, [&total](std::span<const uint8_t> bytes) { total += bytes.size(); });
    return total;
}

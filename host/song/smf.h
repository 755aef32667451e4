// Standard MIDI File contents as the host keeps them: the header, and for each
// track its name and the timed events that matter to a sequencer.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// Channel message types, the high four bits of a status byte.
constexpr uint8_t kMidiNoteOff = 0x80;
constexpr uint8_t kMidiNoteOn = 0x90;
constexpr uint8_t kMidiPolyPressure = 0xA0;
constexpr uint8_t kMidiControlChange = 0xB0;
constexpr uint8_t kMidiProgramChange = 0xC0;
constexpr uint8_t kMidiChannelPressure = 0xD0;
constexpr uint8_t kMidiPitchBend = 0xE0;

// Meta events: the status byte, then the types the host reads or writes.
constexpr uint8_t kMidiMetaEvent = 0xFF;
constexpr uint8_t kMidiMetaTrackName = 0x03;
constexpr uint8_t kMidiMetaEndOfTrack = 0x2F;
constexpr uint8_t kMidiMetaTempo = 0x51;
constexpr uint8_t kMidiMetaTimeSignature = 0x58;
constexpr uint8_t kMidiMetaSequencerSpecific = 0x7F;

// Delta times are at most four 7-bit bytes, so no event may stand later than
// this in its track; the reader refuses a track that goes further, which also
// lets the writer store any event it is given.
constexpr int64_t kMaxMidiTick = 0x0FFFFFFF;
// Longer track names are cut to this many bytes when read.
constexpr size_t kMaxMidiTrackNameBytes = 128;

enum class MidiEventKind : uint8_t {
    kChannel,        // a channel message: note, control change, program change, ...
    kTempo,          // meta event: microseconds per quarter note
    kTimeSignature,  // meta event: numerator, denominator and metronome
};

struct MidiEvent {
    int64_t tick = 0;  // from the start of the track, in the file's ticks per quarter note
    MidiEventKind kind = MidiEventKind::kChannel;
    // kChannel: status 0x80 to 0xEF (type in the high four bits, channel 0 to
    // 15 in the low four) and its data bytes, data2 0 for the one-byte
    // messages (program change, channel pressure).
    uint8_t status = 0;
    uint8_t data1 = 0;
    uint8_t data2 = 0;
    uint32_t tempo = 0;  // kTempo: 1 to 0xFFFFFF
    // kTimeSignature: numerator, denominator as a power of two, MIDI clocks
    // per metronome click, 32nd notes per quarter note, as stored.
    std::array<uint8_t, 4> timeSignature{};

    uint8_t Type() const { return status & 0xF0; }
    int Channel() const { return status & 0x0F; }
    bool operator==(const MidiEvent&) const = default;
};

inline MidiEvent MidiChannelEvent(int64_t tick, uint8_t type, int channel, uint8_t data1, uint8_t data2 = 0) {
    MidiEvent event;
    event.tick = tick;
    event.status = static_cast<uint8_t>(type | (channel & 0x0F));
    event.data1 = data1;
    event.data2 = data2;
    return event;
}

inline MidiEvent MidiTempoEvent(int64_t tick, uint32_t microsecondsPerQuarter) {
    MidiEvent event;
    event.tick = tick;
    event.kind = MidiEventKind::kTempo;
    event.tempo = microsecondsPerQuarter;
    return event;
}

inline MidiEvent MidiTimeSignatureEvent(int64_t tick, uint8_t numerator, uint8_t denominatorPower,
                                        uint8_t clocksPerClick = 24, uint8_t notated32ndsPerQuarter = 8) {
    MidiEvent event;
    event.tick = tick;
    event.kind = MidiEventKind::kTimeSignature;
    event.timeSignature = {numerator, denominatorPower, clocksPerClick, notated32ndsPerQuarter};
    return event;
}

struct MidiTrack {
    std::string name;  // the first track name meta event's text, raw bytes
    // The data of the track's first sequencer-specific meta event, raw
    // bytes (its maker's ID first), written at tick 0; empty for none.
    std::vector<uint8_t> sequencerData;
    std::vector<MidiEvent> events;  // in play order: ticks never decrease
    int64_t endTick = 0;            // the end-of-track event, at or after the last event
    bool operator==(const MidiTrack&) const = default;
};

struct MidiFile {
    int32_t format = 1;            // 0: a single track; 1: tracks played together
    int32_t ticksPerQuarter = 96;  // 1 to 0x7FFF
    std::vector<MidiTrack> tracks;
    bool operator==(const MidiFile&) const = default;
};

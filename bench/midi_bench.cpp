// MIDI import at the reader's limit of 1,000,000 events: parsing the bytes
// alone beside the whole import (parse, pair, map to rows, split into
// patterns), for notes stacked on one key and for notes spread one per row.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "loaded_module.h"
#include "song/midi_song.h"
#include "song/smf_reader.h"
#include "song/smf_writer.h"

namespace {

constexpr int32_t kTicksPerQuarter = 96;
constexpr int64_t kTicksPerRow = kTicksPerQuarter / 4;
// With the tempo and the time signature, the reader's whole allowance.
constexpr int64_t kNotes = (kMaxMidiEvents - 2) / 2;
constexpr uint8_t kKey = 45;

enum class Layout { kStacked, kSpread };

// Stacked: every note-on of one key first, then every note-off, so that each
// note-off must find the oldest of half a million held notes. Spread: one
// short note a row, keys walking up and down two octaves.
std::vector<uint8_t> BigMidi(Layout layout) {
    MidiFile file;
    file.format = 0;
    file.ticksPerQuarter = kTicksPerQuarter;
    MidiTrack track;
    track.events.push_back(MidiTimeSignatureEvent(0, 4, 2));
    track.events.push_back(MidiTempoEvent(0, 500'000));
    for (int64_t i = 0; i < kNotes; ++i) {
        if (layout == Layout::kStacked) {
            track.events.push_back(MidiChannelEvent(i * kTicksPerRow, kMidiNoteOn, 0, kKey, 100));
        } else {
            const auto key = static_cast<uint8_t>(kKey + i % 24);
            track.events.push_back(MidiChannelEvent(i * kTicksPerRow, kMidiNoteOn, 0, key, 100));
            track.events.push_back(
                MidiChannelEvent(i * kTicksPerRow + kTicksPerRow / 2, kMidiNoteOff, 0, key));
        }
    }
    if (layout == Layout::kStacked) {
        for (int64_t i = 0; i < kNotes; ++i)
            track.events.push_back(MidiChannelEvent((kNotes + i) * kTicksPerRow, kMidiNoteOff, 0, kKey));
    }
    track.endTick = track.events.back().tick;
    file.tracks.push_back(std::move(track));
    return WriteMidi(file);
}

void SetCounters(benchmark::State& state, const std::vector<uint8_t>& bytes) {
    state.counters["events"] = static_cast<double>(kNotes * 2 + 2);
    state.counters["file_bytes"] = static_cast<double>(bytes.size());
}

void Parse(benchmark::State& state, Layout layout) {
    const std::vector<uint8_t> bytes = BigMidi(layout);
    for (auto _ : state) {
        MidiFile file = ReadMidi(bytes, "big.mid");
        benchmark::DoNotOptimize(file);
    }
    SetCounters(state, bytes);
}

void Import(benchmark::State& state, Layout layout) {
    const std::vector<uint8_t> bytes = BigMidi(layout);
    const MachineDescription& machine = bench::LoadedModule().Description();
    for (auto _ : state) {
        SongFromMidiResult result = SongFromMidi(ReadMidi(bytes, "big.mid"), machine, {}, "big.mid");
        benchmark::DoNotOptimize(result);
    }
    SetCounters(state, bytes);
}

BENCHMARK_CAPTURE(Parse, stacked, Layout::kStacked)
    ->Name("midi/parse/stacked")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Import, stacked, Layout::kStacked)
    ->Name("midi/import/stacked")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Parse, spread, Layout::kSpread)->Name("midi/parse/spread")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Import, spread, Layout::kSpread)->Name("midi/import/spread")->Unit(benchmark::kMillisecond);

}  // namespace

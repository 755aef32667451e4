// The long run: eight tracks playing one dense pattern for an hour of audio.
// Every waveform, slides up and down, notes landing on sounding notes, volume
// changes alone, high resonance and deep envelopes; and at the end of every
// pass a gap in which every voice has ended, so the output must fall to exact
// silence there. Shared by the long-run test and its benchmark.
#pragma once

#include <cstdint>
#include <vector>

#include "octobass_song.h"
#include "song/song.h"

namespace longrun {

constexpr int32_t kTracks = 8;
// Twenty ticks at 125 beats per minute and 4 ticks per beat: a minute holds
// exactly 25 passes, so every minute renders the same work.
constexpr int32_t kPatternTicks = 20;
constexpr int32_t kPasses = 1500;  // one hour
constexpr int32_t kPassesPerMinute = 25;
// Every note has ended by this tick; the tails (10 ms) are over long before
// the silent ticks, which run to the end of the pass.
constexpr int32_t kLastNoteEndTick = 17;
constexpr int32_t kFirstSilentTick = 18;

constexpr TrackValues kEmpty = kEmptyTrackValues;

struct Note {
    int32_t tick;
    TrackValues row;
};

// A note with the filter and waveform settings it brings; 255 leaves a value as it was.
constexpr TrackValues NoteRow(uint8_t note, uint8_t length, uint8_t waveform, uint8_t cutoff,
                              uint8_t resonance, uint8_t envmod, uint8_t decay, uint8_t volume = 255,
                              uint8_t slide = 0) {
    return {cutoff, resonance, envmod, decay, waveform, note, volume, length, slide};
}

// A volume change without a note.
constexpr TrackValues VolumeRow(uint8_t volume) { return {255, 255, 255, 255, 255, 0, volume, 0, 0}; }

inline Song LongRunSong() {
    // Note bytes: octave in the high nibble, semitone 1 (C) to 12 (B) in the low one.
    std::vector<Note> tracks[kTracks] = {
        // 0: sine kick gliding down three octaves within its tick
        {{0, NoteRow(0x41, 1, 0, 128, 0, 0, 255, 200, 0x11)},
         {4, NoteRow(0x41, 1, 255, 255, 255, 255, 255, 200, 0x11)},
         {8, NoteRow(0x41, 1, 255, 255, 255, 255, 255, 200, 0x11)},
         {12, NoteRow(0x41, 1, 255, 255, 255, 255, 255, 200, 0x11)}},
        // 1: resonant sawtooth bass, accents and a slide, notes retriggered while sounding
        {{0, NoteRow(0x25, 1, 1, 24, 120, 96, 24, 128)},
         {2, NoteRow(0x35, 2, 255, 255, 255, 64, 255, 96, 0x28)},
         {3, NoteRow(0x25, 1, 255, 40, 255, 96, 255)},
         {6, NoteRow(0x28, 1, 255, 255, 128, 128, 8, 160)},
         {8, NoteRow(0x25, 3, 255, 16, 255, 64, 60, 128, 0x35)},
         {11, NoteRow(0x2A, 1, 255, 255, 90, 255, 255)},
         {14, NoteRow(0x25, 2, 255, 32, 128, 128, 16, 254)}},
        // 2: pulse stabs with the cutoff wide open
        {{1, NoteRow(0x45, 2, 2, 128, 40, 0, 255, 80)},
         {5, NoteRow(0x48, 2, 255, 100, 255, 20, 40)},
         {9, NoteRow(0x4A, 2, 255, 90, 255, 40, 80)},
         {13, NoteRow(0x45, 2, 255, 128, 255, 0, 255)}},
        // 3: triangle lead, long notes, a new note landing in a sustain
        {{0, NoteRow(0x55, 4, 3, 70, 60, 30, 100, 96)},
         {2, NoteRow(0x58, 4, 255, 255, 255, 255, 255, 96)},
         {10, NoteRow(0x53, 6, 255, 90, 255, 50, 128, 110, 0x65)}},
        // 4: noise hats on every tick up to the gap (filled in below)
        {},
        // 5: high sawtooth sliding up an octave and back down
        {{2, NoteRow(0x61, 4, 1, 60, 100, 60, 64, 64, 0x71)},
         {8, NoteRow(0x71, 8, 255, 255, 255, 255, 255, 64, 0x61)}},
        // 6: pulse at the greatest resonance, the filter sweeping down slowly
        {{0, NoteRow(0x31, 8, 2, 10, 128, 128, 128, 100)},
         {9, NoteRow(0x36, 8, 255, 0, 128, 128, 128, 100, 0x31)}},
        // 7: low triangle with volume changes alone during its sustain
        {{4, NoteRow(0x1A, 12, 3, 50, 80, 20, 40, 128)},
         {5, VolumeRow(64)},
         {7, VolumeRow(200)},
         {11, VolumeRow(16)}},
    };

    Song song = EmptySong(Octobass());
    song.settings.sampleRate = 44100;
    song.settings.beatsPerMinute = 125;
    song.settings.ticksPerBeat = 4;
    song.settings.tracks = kTracks;
    song.settings.attributes[kMaxResonanceAttribute] = 1000;
    song.settings.blockSize = 256;
    Pattern pattern{"pass", kPatternTicks, RowsOf(size_t{kPatternTicks} * kTracks, kEmpty), {}};
    constexpr int32_t kHats = 4;
    tracks[kHats].push_back({0, NoteRow(0x81, 1, 4, 128, 0, 0, 0, 40)});
    for (int32_t tick = 1; tick < kLastNoteEndTick; ++tick)
        tracks[kHats].push_back({tick, NoteRow(0x81, 1, 255, 255, 255, 255, 255, tick % 2 ? 20 : 40)});
    for (int32_t track = 0; track < kTracks; ++track)
        for (const Note& n : tracks[track]) SetRow(pattern, n.tick * kTracks + track, n.row);
    song.patterns.push_back(pattern);
    song.order.assign(kPasses, 0);
    return song;
}

}  // namespace longrun

// A song played as it is heard, quantum by quantum, for the page's audio
// worklet: start anywhere, loop a pattern, change tempo, mute and solo, edit
// rows while playing, and play live notes on the tracks at their frames.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/machine_host.h"
#include "engine/module_loader.h"
#include "live/midi_track.h"
#include "song/song.h"

class LivePlayer {
public:
    // The frames one Render call may ask for at most.
    static constexpr int32_t kMaxFrames = 1024;

    // Plays at sampleRate whatever the song's own setting; starts with an
    // empty song, stopped. Throws PlayError.
    LivePlayer(const MachineModule& module, int32_t sampleRate);

    // Checks the song (PlayError) and takes it from the next row on.
    void SetSong(Song song);
    // Replaces a row of the song; false when there is no such row.
    bool EditRow(int32_t pattern, int32_t tick, int32_t track, const uint8_t* bytes, int32_t count);
    void Play(int32_t orderPosition, int32_t tick, bool loopPattern);
    // Stops the song and every voice at once.
    void Stop();
    // Beats per minute from the next row on; false when out of range.
    bool SetTempo(int32_t beatsPerMinute);
    // Tracks whose song rows are read as empty.
    void SetSilent(int32_t track, bool silent);

    // Live notes, MIDI numbers and values, from frame on (frames count from
    // the first Render).
    void NoteOn(int32_t track, int32_t key, int32_t velocity, int64_t frame);
    void NoteOff(int32_t track, int32_t key, int64_t frame);
    void ControlChange(int32_t track, int32_t controller, int32_t value, int64_t frame);

    // Renders frames (at most kMaxFrames) in full scale into Output().
    void Render(int32_t frames);
    const float* Output() const { return output_.data(); }

    bool Playing() const { return playing_; }
    int64_t Frame() const { return now_; }
    int32_t OrderPosition() const { return static_cast<int32_t>(orderPosition_); }
    int32_t PatternIndex() const { return patternIndex_; }
    int32_t Tick() const { return tick_; }
    int64_t PlayedFrames() const { return playedFrames_; }
    // The frame at which the last Play took effect.
    int64_t PlayFrame() const { return playFrame_; }

private:
    uint8_t* Row(int32_t track);
    int32_t Tracks() const { return song_.settings.tracks; }
    void UpdateTickSamples(int32_t beatsPerMinute);
    // Writes the rows of the next tick of the song; stops at its end.
    void StartTick();
    void Flush();
    void Synthesize(float* out, int32_t count);

    const MachineModule& module_;
    int32_t sampleRate_;
    Song song_;
    std::vector<uint8_t> emptyRow_;
    TimingInfo timing_{};
    MachineHost host_;
    std::vector<float> output_;
    MachinePtr machine_;  // after what it borrows: destroyed first

    std::array<MidiTrack, 8> tracks_;
    std::array<bool, 8> silent_ = {};
    bool rowsPending_ = false;
    int64_t now_ = 0;  // frames rendered

    bool playing_ = false;
    bool loopPattern_ = false;
    size_t orderPosition_ = 0;
    int32_t nextTick_ = 0;
    int64_t tickLeft_ = 0;  // frames of the current tick still to render
    int32_t patternIndex_ = -1;
    int32_t tick_ = 0;
    int64_t playedFrames_ = 0;
    int64_t playFrame_ = 0;
};

// A song played as it is heard, quantum by quantum, for the page's audio
// worklet: start anywhere, loop a pattern, queue the next one, change tempo,
// mute and solo, edit rows and set values while playing, and play live notes
// on the tracks at their frames. The live notes are the LV2 plug-in's: the
// same LiveInstrument turns them into rows (a note-off is heard within 15 ms
// whatever the tempo), and the song's rows are written under them on the
// same tracks.
//
// The machine's sound depends on where its blocks fall, so the song is
// rendered in the offline render's blocks (the song's block size, a new
// block at every row), not in the audio's quanta, and the quanta are served
// from what is rendered ahead: less than one block. A played song without
// live input is the offline render sample for sample. Live input lands at
// its frame when that frame is not rendered yet, else at the first frame
// that is not. From the first live input's frame on, blocks also end with
// each quantum until the next Play, so that nothing is rendered ahead: later input is
// heard from the next quantum, the first input at most one block late.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/machine_host.h"
#include "engine/module_loader.h"
#include "engine/player.h"
#include "live/live_instrument.h"
#include "song/song.h"

class WorkletPlayer {
public:
    // The frames one Render call may ask for at most.
    static constexpr int32_t kMaxFrames = 1024;
    // The most rendered ahead: one block at most, besides the quantum.
    static constexpr int32_t kAheadFrames = kMaxBlockSize + kMaxFrames;

    // Plays at sampleRate whatever the song's own setting; starts with an
    // empty song, stopped. Throws PlayError.
    WorkletPlayer(const MachineModule& module, int32_t sampleRate);

    // Checks the song (PlayError) and takes it from the next row on.
    void SetSong(Song song);
    // Replaces a row of the song; false when there is no such row.
    bool EditRow(int32_t pattern, int32_t tick, int32_t track, const uint8_t* bytes, int32_t count);
    void Play(int32_t orderPosition, int32_t tick, bool loopPattern);
    // While playing: pattern starts where the one playing ends, and then
    // plays in a loop. False, with nothing queued, when stopped or for no
    // such pattern.
    bool QueuePattern(int32_t pattern);
    // Stops the song and every voice at once.
    void Stop();
    // Beats per minute from the next row on; false when out of range.
    bool SetTempo(int32_t beatsPerMinute);
    // Tracks whose song rows are read as empty.
    void SetSilent(int32_t track, bool silent);
    // The output's level: each sample x (the machine's table scale) becomes
    // x * gain / 32768 as a float, the offline render's arithmetic.
    void SetGain(double gain);

    // Live notes, MIDI numbers and values (0 to 127), at frame (frames count
    // from the first Render; a frame already rendered means the next one). A
    // track plays as the LV2 plug-in's MIDI channel of the same number.
    // Events wait for their frame in arrival order, at most kMaxEvents of
    // them: one more takes every waiting event at once, so none is lost.
    void NoteOn(int32_t track, int32_t key, int32_t velocity, int64_t frame);
    void NoteOff(int32_t track, int32_t key, int64_t frame);
    void ControlChange(int32_t track, int32_t controller, int32_t value, int64_t frame);
    void ProgramChange(int32_t track, int32_t program, int64_t frame);
    // A track's column (the machine's description's index) set to value at
    // frame, as a plug-in's control port sets it; false when out of range.
    bool SetParameter(int32_t track, int32_t column, int32_t value, int64_t frame);
    // A machine attribute set to value at frame; false when out of range.
    bool SetAttribute(int32_t attribute, int32_t value, int64_t frame);
    static constexpr int32_t kMaxEvents = 1024;

    // The next frames (at most kMaxFrames) in full scale into Output().
    void Render(int32_t frames);
    const float* Output() const { return output_.data(); }

    // Where the song is at Frame(), the end of what is rendered.
    bool Playing() const { return playing_; }
    int64_t Frame() const { return live_->Frame(); }
    // The frames rendered ahead of the last Render's output.
    int32_t AheadFrames() const { return aheadCount_; }
    int32_t OrderPosition() const { return static_cast<int32_t>(orderPosition_); }
    int32_t PatternIndex() const { return patternIndex_; }
    int32_t QueuedPattern() const { return queued_; }
    int32_t Tick() const { return tick_; }
    // The frame at which the row Tick() began.
    int64_t RowFrame() const { return rowFrame_; }
    int64_t PlayedFrames() const { return playedFrames_; }
    // The frame at which the last Play took effect.
    int64_t PlayFrame() const { return playFrame_; }

private:
    enum class EventKind : uint8_t { kMidi, kParameter, kAttribute };
    struct LiveEvent {
        int64_t frame;
        EventKind kind;
        uint8_t size;
        uint8_t bytes[3];  // the MIDI message; track, column, value of a parameter
        int32_t attribute;
        int32_t value;
    };

    int32_t Tracks() const { return song_.settings.tracks; }
    // The song's tick the machine and the live notes go by from now on: the
    // row's own length while the song plays, the tempo's tick when stopped.
    void TellTick(int32_t tickSamples);
    // The song stops; live notes go on at the song's tempo.
    void StopSong();
    // Writes the rows of the next tick of the song; stops at its end.
    void StartTick();
    // A MIDI message on track's channel, queued for its frame; ignored
    // unless the track and the data bytes are in range.
    void Queue(int32_t track, uint8_t status, int32_t data1, int32_t data2, uint8_t size, int64_t frame);
    void Insert(const LiveEvent& event);
    // Renders the next block ahead: the song's block size, cut at the row's
    // end, at the next live event and, after live input, at the end of the
    // frames asked for.
    void RenderBlock(int32_t frames);
    // The pattern playing: queued ones play outside the order list.
    int32_t CurrentPattern() const;
    // Hands the events due by the current frame to the live instrument.
    void Deliver();
    void DeliverFirst(int32_t count);

    const MachineModule& module_;
    int32_t sampleRate_;
    Song song_;
    RowClock clock_;  // the song's rows timed as the offline player times them
    std::vector<uint8_t> emptyRow_;
    TimingInfo timing_{};
    MachineHost host_;
    std::vector<float> output_;
    std::vector<float> ahead_;  // rendered, in the table scale, not yet output
    int32_t aheadCount_ = 0;
    int32_t blockSize_ = 0;
    double gain_ = 1.0;
    MachinePtr machine_;  // after what it borrows: destroyed first

    std::optional<LiveInstrument> live_;  // made once the machine is
    std::array<bool, LiveInstrument::kTracks> silent_ = {};
    std::array<LiveEvent, kMaxEvents> events_ = {};  // by frame, then arrival
    int32_t eventCount_ = 0;
    bool liveInput_ = false;  // since the last Play: render no more than asked

    bool playing_ = false;
    bool loopPattern_ = false;
    size_t orderPosition_ = 0;
    int32_t nextTick_ = 0;
    int64_t tickLeft_ = 0;  // frames of the current tick still to render
    int32_t patternIndex_ = -1;
    int32_t queued_ = -1;
    int32_t direct_ = -1;  // a queued pattern that plays in a loop, or -1
    int32_t tick_ = 0;
    int64_t rowFrame_ = 0;
    int64_t playedFrames_ = 0;
    int64_t playFrame_ = 0;
};

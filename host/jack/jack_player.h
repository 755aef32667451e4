// The JACK client of octobass play: one audio output fed from a ring buffer
// that a non-real-time thread fills with the song's samples, and one MIDI
// input that plays the live instrument (the LV2 plug-in's) in the process
// callback itself. The callback allocates nothing, takes no lock and does no
// I/O; it only copies from the ring, renders the live notes and counts.
#pragma once

#include <jack/jack.h>
#include <jack/ringbuffer.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "contract/timing_info.h"
#include "engine/machine_host.h"
#include "engine/module_loader.h"

// The live instrument stays inside: its MIDI track is not the song's.
class LiveInstrument;

class JackError : public std::runtime_error {
public:
    JackError(const std::string& message, bool noServer = false)
        : std::runtime_error(message), noServer(noServer) {}
    bool noServer;  // no server was running: nothing was started either
};

class JackPlayer {
public:
    // The longest JACK period the live notes are rendered for; longer ones
    // play the song alone.
    static constexpr int32_t kMaxPeriod = 16384;

    // Opens a client named clientName (JACK adds a number when it is taken)
    // on the running server, never starting one, with ports "out" and
    // "midi_in". Throws JackError.
    JackPlayer(const std::string& clientName, const MachineModule& module);
    ~JackPlayer();
    JackPlayer(const JackPlayer&) = delete;
    JackPlayer& operator=(const JackPlayer&) = delete;

    int32_t SampleRate() const { return sampleRate_; }
    int32_t Period() const { return period_.load(); }
    std::string ClientName() const;

    // The live notes' tick; before Activate.
    void SetLiveTick(int32_t tickSamples);
    void Activate();
    // Connects the output to ports, or to the system's playback ports when
    // there are none; the MIDI input from midiPort unless it is empty.
    // Throws JackError naming a port that does not connect.
    void ConnectOutput(const std::vector<std::string>& ports);
    void ConnectMidi(const std::string& midiPort);

    // The most the ring holds ahead of what is heard, which is the latency
    // the ring adds: two periods and a block of blockSize, for the period
    // the callback reads and the block the writer may be short of, and a
    // cushion for a writer that a busy machine wakes late. Samples wait in
    // the ring only when it is this full.
    int64_t Ahead(int32_t blockSize) const;
    static constexpr double kCushionSeconds = 0.2;
    // The writer's side, one thread: the frames the ring takes now.
    int64_t Space(int32_t blockSize) const;
    // Samples in the 16-bit table scale, at most Space() of them; written in
    // full scale as the rendered file holds them.
    void Write(const float* samples, int32_t count);
    // The song may begin (its first samples written): it does in the first
    // period in which the output is connected.
    void Start() { started_ = true; }
    // Nothing more will be written; Drained once it has all been heard.
    void EndOfSong() { songEnded_ = true; }
    bool Drained() const;

    void SetPaused(bool paused) { paused_ = paused; }
    bool Paused() const { return paused_; }
    // Frames of the song heard so far.
    int64_t PlayedFrames() const { return played_.load(); }
    // Cycles the server reported late, and cycles the ring ran dry while
    // the song played (our own thread too late).
    int64_t Xruns() const { return xruns_.load(); }
    int64_t DryCycles() const { return dry_.load(); }
    // The server runs as fast as its clients go (exporting), not in time.
    bool Freewheeling() const { return freewheeling_.load(); }
    // The server shut down or dropped the client.
    bool ServerGone() const { return gone_.load(); }

private:
    static int Process(jack_nframes_t frames, void* self);
    int Process(jack_nframes_t frames);
    void RenderLive(float* out, jack_nframes_t frames);

    jack_client_t* client_ = nullptr;
    jack_port_t* out_ = nullptr;
    jack_port_t* midiIn_ = nullptr;
    jack_ringbuffer_t* ring_ = nullptr;
    int32_t sampleRate_ = 0;
    std::atomic<int32_t> period_{0};
    bool active_ = false;
    std::vector<float> converted_;

    TimingInfo timing_{};
    MachineHost host_;
    std::vector<float> liveOut_;
    MachinePtr machine_;  // after what it borrows: destroyed first
    std::unique_ptr<LiveInstrument> live_;

    std::atomic<bool> started_{false};
    bool rolling_ = false;  // the process callback's own: the song is being heard
    float level_ = 1.0f;    // the process callback's own: the song's level, 0 paused
    std::atomic<bool> songEnded_{false};
    std::atomic<bool> paused_{false};
    std::atomic<bool> freewheeling_{false};
    std::atomic<bool> gone_{false};
    std::atomic<int64_t> played_{0};
    std::atomic<int64_t> xruns_{0};
    std::atomic<int64_t> dry_{0};
};

// The JACK client: ports, the ring the song arrives through, the live notes.
#include "jack/jack_player.h"

#include <jack/midiport.h>
#include <time.h>

#include <algorithm>
#include <cmath>

#include "engine/player.h"
#include "engine/wavetables.h"
#include "live/live_instrument.h"
#include "song/song.h"

namespace {

constexpr int32_t kLiveScratch = 4096;  // the live machine's longest piece
constexpr float kTableFullScale = 32768.0f;
// In freewheel mode nothing is heard and the server waits for every client:
// the callback waits for the song's samples rather than drop them, so a
// freewheeling recorder gets the whole song. This long at most.
constexpr int64_t kFreewheelWaitNanoseconds = 10'000'000'000;
constexpr int64_t kFreewheelPollNanoseconds = 20'000;
constexpr double kPauseRampSeconds = 0.005;

std::string Describe(jack_status_t status) {
    if ((status & JackNameNotUnique) != 0) return "the client name is taken";
    if ((status & JackVersionError) != 0) return "the server speaks another protocol version";
    if ((status & JackShmFailure) != 0) return "shared memory failed";
    return "the server refused the client";
}

}  // namespace

JackPlayer::JackPlayer(const std::string& clientName, const MachineModule& module)
    : converted_(kMaxBlockSize), host_(kLiveScratch), liveOut_(kMaxPeriod) {
    // libjack's own messages would break into the command's: what went
    // wrong is reported here, in the command's words.
    jack_set_error_function([](const char*) {});
    jack_set_info_function([](const char*) {});
    jack_status_t status{};
    // Never a server of our own: one started behind the user's back would
    // hold the sound card with settings nobody chose.
    client_ = jack_client_open(clientName.c_str(), JackNoStartServer, &status);
    if (client_ == nullptr) {
        const bool noServer = (status & JackServerFailed) != 0 || (status & JackServerError) != 0;
        throw JackError(
            noServer ? "no JACK server is running" : "cannot open a JACK client: " + Describe(status),
            noServer);
    }
    sampleRate_ = static_cast<int32_t>(jack_get_sample_rate(client_));
    period_ = static_cast<int32_t>(jack_get_buffer_size(client_));
    out_ = jack_port_register(client_, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    midiIn_ = jack_port_register(client_, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    // Sized once, for the longest period and block: the writer keeps it
    // only as full as the current ones need.
    ring_ = jack_ringbuffer_create(sizeof(float) * (2 * kMaxPeriod + kMaxBlockSize));
    if (out_ == nullptr || midiIn_ == nullptr || ring_ == nullptr) {
        jack_client_close(client_);
        if (ring_ != nullptr) jack_ringbuffer_free(ring_);
        throw JackError("cannot register the client's ports");
    }
    jack_ringbuffer_mlock(ring_);

    // The live instrument, set up as the LV2 plug-in sets up its own.
    for (int32_t w = 0; w < kWaveformCount; ++w) WaveformTable(w);
    const std::vector<uint8_t> emptyRow = EmptyRow(module.Description());
    timing_ = {125, 4, sampleRate_, 1};
    machine_ = StartMachine(module, timing_, host_);
    machine_->SetTrackCount(LiveInstrument::kTracks);
    live_ = std::make_unique<LiveInstrument>(machine_.get(), &timing_, emptyRow.data());

    jack_set_process_callback(client_, &JackPlayer::Process, this);
    jack_set_xrun_callback(
        client_,
        [](void* self) {
            ++static_cast<JackPlayer*>(self)->xruns_;
            return 0;
        },
        this);
    jack_set_freewheel_callback(
        client_,
        [](int starting, void* self) { static_cast<JackPlayer*>(self)->freewheeling_ = starting != 0; },
        this);
    jack_set_buffer_size_callback(
        client_,
        [](jack_nframes_t frames, void* self) {
            static_cast<JackPlayer*>(self)->period_ = static_cast<int32_t>(frames);
            return 0;
        },
        this);
    jack_on_shutdown(
        client_, [](void* self) { static_cast<JackPlayer*>(self)->gone_ = true; }, this);
}

JackPlayer::~JackPlayer() {
    // The client goes before the ring and the instrument its callback reads.
    if (active_ && !gone_) jack_deactivate(client_);
    jack_client_close(client_);
    jack_ringbuffer_free(ring_);
}

void JackPlayer::SetLiveTick(int32_t tickSamples) { live_->SetTick(tickSamples); }

std::string JackPlayer::ClientName() const { return jack_get_client_name(client_); }

void JackPlayer::Activate() {
    if (jack_activate(client_) != 0) throw JackError("the JACK server would not activate the client");
    active_ = true;
}

void JackPlayer::ConnectOutput(const std::vector<std::string>& ports) {
    std::vector<std::string> targets = ports;
    if (targets.empty()) {
        const char** physical =
            jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsInput);
        // Mono into the first two playback ports: both speakers.
        for (int i = 0; physical != nullptr && physical[i] != nullptr && i < 2; ++i)
            targets.emplace_back(physical[i]);
        jack_free(physical);
        if (targets.empty())
            throw JackError("the JACK server has no playback ports; name one with --connect");
    }
    for (const std::string& port : targets) {
        const int result = jack_connect(client_, jack_port_name(out_), port.c_str());
        if (result != 0 && result != EEXIST)
            throw JackError("cannot connect the output to JACK port '" + port + "'");
    }
}

void JackPlayer::ConnectMidi(const std::string& midiPort) {
    const int result = jack_connect(client_, midiPort.c_str(), jack_port_name(midiIn_));
    if (result != 0 && result != EEXIST)
        throw JackError("cannot connect JACK MIDI port '" + midiPort + "' to the MIDI input");
}

int64_t JackPlayer::Ahead(int32_t blockSize) const {
    return 2 * static_cast<int64_t>(period_.load()) + blockSize + std::llround(kCushionSeconds * sampleRate_);
}

int64_t JackPlayer::Space(int32_t blockSize) const {
    const auto held = static_cast<int64_t>(jack_ringbuffer_read_space(ring_) / sizeof(float));
    const auto free = static_cast<int64_t>(jack_ringbuffer_write_space(ring_) / sizeof(float));
    // Freewheeling nothing is heard as it is made: the whole ring may fill.
    if (freewheeling_) return free;
    return std::clamp<int64_t>(Ahead(blockSize) - held, 0, free);
}

void JackPlayer::Write(const float* samples, int32_t count) {
    // As the rendered float file holds them: each sample in double, scaled.
    for (int32_t i = 0; i < count; ++i)
        converted_[static_cast<size_t>(i)] =
            static_cast<float>(static_cast<double>(samples[i]) / kTableFullScale);
    jack_ringbuffer_write(ring_, reinterpret_cast<const char*>(converted_.data()),
                          sizeof(float) * static_cast<size_t>(count));
}

bool JackPlayer::Drained() const { return songEnded_ && jack_ringbuffer_read_space(ring_) == 0; }

int JackPlayer::Process(jack_nframes_t frames, void* self) {
    return static_cast<JackPlayer*>(self)->Process(frames);
}

int JackPlayer::Process(jack_nframes_t frames) {
    auto* out = static_cast<float*>(jack_port_get_buffer(out_, frames));
    size_t got = 0;
    // Until the output is first connected the song waits: its beginning is
    // not lost into a port nobody listens to.
    if (!rolling_ && started_ && jack_port_connected(out_) > 0) rolling_ = true;
    // Pausing fades the song out over kPauseRampSeconds, going on fades it
    // in: no step at either. The faded samples are the song's next ones, so
    // nothing of it is skipped; at full level the samples pass untouched.
    const bool paused = paused_;
    const float step = 1.0f / std::max(1.0f, static_cast<float>(kPauseRampSeconds * sampleRate_));
    jack_nframes_t take = frames;
    if (paused)
        take = std::min<jack_nframes_t>(frames, static_cast<jack_nframes_t>(std::ceil(level_ / step)));
    if (rolling_ && take > 0) {
        if (freewheeling_) {
            timespec pause{0, kFreewheelPollNanoseconds};
            for (int64_t waited = 0; jack_ringbuffer_read_space(ring_) < sizeof(float) * take &&
                                     !songEnded_ && waited < kFreewheelWaitNanoseconds;
                 waited += kFreewheelPollNanoseconds)
                nanosleep(&pause, nullptr);
        }
        got = jack_ringbuffer_read(ring_, reinterpret_cast<char*>(out), sizeof(float) * take) / sizeof(float);
        played_ += static_cast<int64_t>(got);
        if (got < take && !songEnded_) ++dry_;
        for (size_t k = 0; k < got && (paused || level_ < 1.0f); ++k) {
            level_ = paused ? std::max(0.0f, level_ - step) : std::min(1.0f, level_ + step);
            out[k] *= level_;
        }
    }
    std::fill(out + got, out + frames, 0.0f);
    RenderLive(out, frames);
    return 0;
}

void JackPlayer::RenderLive(float* out, jack_nframes_t frames) {
    void* midi = jack_port_get_buffer(midiIn_, frames);
    if (frames > static_cast<jack_nframes_t>(kMaxPeriod)) return;
    float* live = liveOut_.data();
    const uint32_t count = jack_midi_get_event_count(midi);
    int64_t position = 0;
    for (uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, midi, i) != 0) continue;
        // Frames out of order, or past the period, are taken at the latest
        // frame reached and the period's last frame.
        const int64_t frame = std::min<int64_t>(std::max<int64_t>(event.time, position), frames - 1);
        live_->Render(live + position, frame - position, host_.ScratchSamples());
        position = frame;
        live_->Midi(event.buffer, static_cast<uint32_t>(event.size));
    }
    live_->Render(live + position, frames - position, host_.ScratchSamples());
    for (jack_nframes_t k = 0; k < frames; ++k) out[k] += live[k];
}

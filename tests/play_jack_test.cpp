// octobass play under a JACK server with the dummy driver, started here under
// a server name of this test's own and stopped on every way out (it also dies
// with the test, through PR_SET_PDEATHSIG). A JACK client of our own records
// play's output in freewheel mode, and plays MIDI into its input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "player_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int64_t kRate = 44100;
constexpr int kPeriod = 256;

// A program run in the background, its output in a log file and its stdin
// /dev/null; signalled and waited for. Killed when the object goes.
class Process {
public:
    Process(const std::vector<std::string>& argv, const fs::path& log) : log_(log) {
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int in = open("/dev/null", O_RDONLY);
            const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(in, STDIN_FILENO);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    ~Process() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void Signal(int signal) const {
        if (pid_ > 0) kill(pid_, signal);
    }
    // The exit code once it has ended within `seconds`, else nothing.
    std::optional<int> Wait(int seconds) {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (pid_ > 0 && Clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return exitCode_;
    }
    std::string Log() const { return ReadWholeFile(log_); }

private:
    pid_t pid_ = -1;
    std::optional<int> exitCode_;
    fs::path log_;
};

struct Event {
    int64_t frame;
    std::vector<uint8_t> midi;
};

// Our JACK client: an audio input recorded from when it is armed, in
// freewheel mode, and a MIDI output that plays events at frames counted from
// the same moment.
class Recorder {
public:
    explicit Recorder(const std::string& server) {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (client_ == nullptr && Clock::now() < deadline) {
            jack_status_t status;
            client_ =
                jack_client_open("recorder", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                 &status, server.c_str());
            if (client_ == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (client_ == nullptr) return;
        in_ = jack_port_register(client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        midi_ = jack_port_register(client_, "midi", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(client_, Process, this);
        jack_activate(client_);
    }
    ~Recorder() {
        if (client_ == nullptr) return;
        jack_set_freewheel(client_, 0);
        jack_deactivate(client_);
        jack_client_close(client_);
    }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    bool Ready() const { return client_ != nullptr; }
    jack_client_t* Client() const { return client_; }

    // Records up to `frames` from when play's output is first connected to
    // our input, and plays events at frames counted from then.
    void Arm(int64_t frames, std::vector<Event> events = {}) {
        armed_ = false;
        recording_.assign(static_cast<size_t>(frames), 0.0f);
        events_ = std::move(events);
        next_ = 0;
        frame_ = 0;
        armed_ = true;
    }
    // Once play has activated its client (its log says so), freewheels and
    // connects play's output to our input: a client learns of freewheel mode
    // only as it starts, and play's song waits for the connection.
    bool Attach(const Process& play) {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (play.Log().find("JACK client 'octobass'") == std::string::npos) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        jack_set_freewheel(client_, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return jack_connect(client_, "octobass:out", jack_port_name(in_)) == 0;
    }
    // Waits until `frames` are recorded; false after `seconds`.
    bool WaitFor(int64_t frames, int seconds = 60) const {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (frame_ < frames) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    int64_t Frames() const { return frame_; }
    std::vector<float> Stop() {
        jack_set_freewheel(client_, 0);
        armed_ = false;
        return recording_;
    }

    // The clients that own ports whose names start with prefix.
    bool HasPorts(const std::string& prefix) const {
        const char** ports = jack_get_ports(client_, ("^" + prefix).c_str(), nullptr, 0);
        const bool any = ports != nullptr && ports[0] != nullptr;
        jack_free(ports);
        return any;
    }

private:
    static int Process(jack_nframes_t n, void* self) {
        auto* r = static_cast<Recorder*>(self);
        void* midi = jack_port_get_buffer(r->midi_, n);
        jack_midi_clear_buffer(midi);
        if (!r->armed_ || jack_port_connected(r->in_) == 0) return 0;
        const int64_t at = r->frame_;
        while (r->next_ < r->events_.size() && r->events_[r->next_].frame < at + n) {
            const Event& e = r->events_[r->next_++];
            jack_midi_event_write(midi, static_cast<jack_nframes_t>(std::max<int64_t>(e.frame - at, 0)),
                                  e.midi.data(), e.midi.size());
        }
        const auto* in = static_cast<const float*>(jack_port_get_buffer(r->in_, n));
        const auto size = static_cast<int64_t>(r->recording_.size());
        for (jack_nframes_t k = 0; k < n && at + k < size; ++k)
            r->recording_[static_cast<size_t>(at + k)] = in[k];
        r->frame_ = std::min<int64_t>(at + n, size);
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* in_ = nullptr;
    jack_port_t* midi_ = nullptr;
    std::vector<float> recording_;
    std::vector<Event> events_;
    size_t next_ = 0;
    std::atomic<int64_t> frame_{0};
    std::atomic<bool> armed_{false};
};

int64_t FirstSound(const std::vector<float>& x, int64_t from = 0) {
    for (auto i = from; i < static_cast<int64_t>(x.size()); ++i)
        if (x[static_cast<size_t>(i)] != 0.0f) return i;
    return -1;
}

// Frequency from the upward zero crossings over [from, to), each placed
// between its two samples by linear interpolation.
double Frequency(const std::vector<float>& x, int64_t from, int64_t to) {
    double first = -1, last = -1;
    int crossings = 0;
    for (int64_t i = from + 1; i < to; ++i) {
        const double a = x[static_cast<size_t>(i - 1)], b = x[static_cast<size_t>(i)];
        if (a < 0 && b >= 0) {
            const double t = static_cast<double>(i - 1) + a / (a - b);
            if (first < 0) first = t;
            last = t;
            ++crossings;
        }
    }
    return crossings > 1 ? (crossings - 1) * kRate / (last - first) : 0.0;
}

double Cents(double frequency, double expected) { return 1200 * std::log2(frequency / expected); }

int Count(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Writes text to path as an editor saves: a new file renamed over the old.
void Save(const fs::path& path, const std::string& text) {
    const fs::path temporary = path.string() + ".swp";
    std::ofstream(temporary) << text;
    fs::rename(temporary, path);
}

// One sine track: a note at the first row of each of four rows, held.
std::string SineSong(const std::string& note) {
    return "sample-rate 44100\ntempo 150\nticks-per-beat 4\ntracks 1\nblock-size 256\n"
           "pattern p\n"
           "# Cu Re En De Wa Not Vo Nl Sn\n"
           "  80 00 00 40 00 " +
           note +
           " .. 04 ...\n"
           "  .. .. .. .. .. ... .. .. ...\n"
           "  .. .. .. .. .. ... .. .. ...\n"
           "  .. .. .. .. .. ... .. .. ...\n"
           "order p\n";
}

class PlayJack : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = "octobass-play-test-" + std::to_string(getpid());
        setenv("JACK_DEFAULT_SERVER", server_.c_str(), 1);
        setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
        // No client may start a server of its own: only ours runs.
        setenv("JACK_NO_START_SERVER", "1", 1);
        jack_set_error_function([](const char*) {});
        jack_set_info_function([](const char*) {});
        StartServer();
    }
    // The server and our client, started afresh: a server that has lost a
    // client while freewheeling stops running the next one's callbacks.
    void StartServer() {
        StopServer();
        jackd_ = std::make_unique<Process>(
            std::vector<std::string>{JACKD_PATH, "-r", "-n", server_, "-d", "dummy", "-r",
                                     std::to_string(kRate), "-p", std::to_string(kPeriod)},
            dir_.Path() / ("jackd" + std::to_string(++servers_) + ".log"));
        recorder_ = std::make_unique<Recorder>(server_);
    }
    void StopServer() {
        // Our clients before the server, the server last, whatever failed.
        play_.reset();
        recorder_.reset();
        if (jackd_) jackd_->Signal(SIGTERM);
        if (jackd_ && !jackd_->Wait(5)) jackd_.reset();  // killed
        jackd_.reset();
    }
    void TearDown() override { StopServer(); }

    Process& Play(std::vector<std::string> args) {
        args.insert(args.begin(), {OCTOBASS_CLI_PATH, "play"});
        // A log of each run's own: the last one's lines are not this one's.
        play_.reset();
        play_ = std::make_unique<Process>(args, dir_.Path() / ("play" + std::to_string(++runs_) + ".log"));
        return *play_;
    }

    // The render of path as a float file, at 44.1 kHz.
    std::vector<float> Render(const fs::path& path) {
        const fs::path out = dir_.Path() / "render.wav";
        const std::string command = std::string(OCTOBASS_CLI_PATH) + " render '" + path.string() + "' -o '" +
                                    out.string() + "' --format float > /dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        const AudioReadBack audio = ReadAudio(out);
        EXPECT_EQ(audio.info.samplerate, kRate);
        return audio.samples;
    }

    ScratchDirectory dir_;
    std::string server_;
    std::unique_ptr<Process> jackd_;
    std::unique_ptr<Recorder> recorder_;
    std::unique_ptr<Process> play_;
    int runs_ = 0;
    int servers_ = 0;
};

// Each bundled example, played to its end, is heard sample for sample as its
// float render (at the server's rate: resonance.txt is written at 48 kHz and
// rendered here at 44.1 kHz for the comparison), and play ends by itself.
TEST_F(PlayJack, PlaysTheExamplesAsRenderDoes) {
    ASSERT_TRUE(recorder_->Ready()) << jackd_->Log();
    for (const std::string name : {"acid.txt", "groove.txt", "resonance.txt", "walking-bass.mid"}) {
        SCOPED_TRACE(name);
        if (name != "acid.txt") StartServer();
        ASSERT_TRUE(recorder_->Ready());
        fs::path path = fs::path(OCTOBASS_SOURCE_DIR) / "examples" / name;
        if (name == "resonance.txt") {
            std::string text = ReadWholeFile(path);
            text.replace(text.find("sample-rate 48000"), 17, "sample-rate 44100");
            path = dir_.Path() / name;
            std::ofstream(path) << text;
        }
        const std::vector<float> expected = Render(path);
        ASSERT_GT(expected.size(), 0u);
        const int64_t frames = static_cast<int64_t>(expected.size()) + 4 * kRate;
        recorder_->Arm(frames);
        Process& play = Play({path.string(), "--no-connect"});
        ASSERT_TRUE(recorder_->Attach(play)) << play.Log();
        const std::optional<int> exitCode = play.Wait(120);
        if (!exitCode) {
            // Asked to say where it is, for the failure's message.
            play.Signal(SIGINT);
            play.Wait(10);
        }
        EXPECT_EQ(exitCode, 0) << play.Log();
        const std::vector<float> heard = recorder_->Stop();
        const int64_t start = FirstSound(heard) - FirstSound(expected);
        ASSERT_GE(start, 0) << play.Log();
        ASSERT_LE(start + static_cast<int64_t>(expected.size()), frames);
        int64_t differ = 0, firstDiffer = -1;
        for (size_t i = 0; i < expected.size(); ++i) {
            if (heard[static_cast<size_t>(start) + i] != expected[i]) {
                if (firstDiffer < 0) firstDiffer = static_cast<int64_t>(i);
                ++differ;
            }
        }
        EXPECT_EQ(differ, 0) << "first at sample " << firstDiffer << "\n" << play.Log();
        // Nothing after the end, and the client is gone.
        EXPECT_EQ(FirstSound(heard, start + static_cast<int64_t>(expected.size())), -1);
        EXPECT_NE(play.Log().find("played to the end"), std::string::npos) << play.Log();
        EXPECT_FALSE(recorder_->HasPorts("octobass:"));
    }
}

// --watch --loop: a save takes over at the next pattern boundary, never
// inside a pattern; a file that does not read is reported once, with where,
// and the last good song plays on. Ctrl-C then stops play, which says where
// it was and leaves no JACK client behind.
TEST_F(PlayJack, WatchSwitchesAtThePatternBoundaryAndKeepsPlayingOnABrokenFile) {
    ASSERT_TRUE(recorder_->Ready()) << jackd_->Log();
    const fs::path path = dir_.Path() / "song.txt";
    std::ofstream(path) << SineSong("A-4");
    const auto pattern =
        static_cast<int64_t>(Render(path).size());  // tail auto: one pattern, then the release
    const int64_t frames = 60 * kRate;
    recorder_->Arm(frames);
    Process& play = Play({path.string(), "--watch", "--loop", "--no-connect"});
    ASSERT_TRUE(recorder_->Attach(play)) << play.Log();
    ASSERT_TRUE(recorder_->WaitFor(5 * kRate)) << play.Log();
    Save(path, SineSong("A-5"));
    ASSERT_TRUE(recorder_->WaitFor(25 * kRate)) << play.Log();
    // Broken twice, the same way: said once.
    Save(path, SineSong("A-5") + "pattern q\n  zz\n");
    Save(path, SineSong("A-5") + "pattern q\n  zz\n");
    ASSERT_TRUE(recorder_->WaitFor(frames)) << play.Log();
    play.Signal(SIGINT);
    EXPECT_EQ(play.Wait(20), 130) << play.Log();
    const std::vector<float> heard = recorder_->Stop();
    const std::string log = play.Log();
    EXPECT_NE(log.find("song.txt read again"), std::string::npos) << log;
    EXPECT_EQ(Count(log, "song.txt:14:3:"), 1) << log;
    EXPECT_EQ(Count(log, "still playing the last version"), 1) << log;
    EXPECT_NE(log.find("stopped by SIGINT at order position 1/1, pattern p, row "), std::string::npos) << log;
    EXPECT_FALSE(recorder_->HasPorts("octobass:"));

    // The render of one pattern ends with its note's release: a loop of it
    // lasts the pattern's rows alone, which the sound tells.
    const int64_t start = FirstSound(heard);
    ASSERT_GE(start, 0);
    std::vector<int> pitches;  // 0 for 220 Hz, 1 for 440 Hz, per pattern
    int64_t rows = 0;
    {
        // The pattern's rows: 4 ticks of round(44100 * 60 / (150 * 4)).
        rows = 4 * std::llround(kRate * 60.0 / (150 * 4));
        ASSERT_LT(rows, pattern);
    }
    for (int64_t at = start; at + rows <= frames; at += rows) {
        const double early = Frequency(heard, at + 600, at + rows / 2);
        const double late = Frequency(heard, at + rows / 2, at + rows - 600);
        const int pitch = std::fabs(Cents(early, 440)) < 5 ? 1 : 0;
        EXPECT_TRUE(std::fabs(Cents(early, pitch ? 440 : 220)) < 5) << early << " Hz at " << at;
        EXPECT_TRUE(std::fabs(Cents(late, pitch ? 440 : 220)) < 5) << late << " Hz at " << at;
        pitches.push_back(pitch);
    }
    ASSERT_GT(pitches.size(), 4u);
    EXPECT_EQ(pitches.front(), 0);
    EXPECT_EQ(pitches.back(), 1);
    EXPECT_TRUE(std::is_sorted(pitches.begin(), pitches.end()));
}

// A note on channel 1 at the MIDI input, alone (--live), sounds at its pitch.
TEST_F(PlayJack, MidiInputPlaysANoteAtItsPitch) {
    ASSERT_TRUE(recorder_->Ready()) << jackd_->Log();
    // Program 0: the sine, whose zero crossings tell the pitch cleanly.
    constexpr int64_t kOn = 1000, kNote = kRate / 2;
    recorder_->Arm(kRate, {{kOn - 10, {0xC0, 0}}, {kOn, {0x90, 57, 127}}, {kOn + kNote, {0x80, 57, 0}}});
    Process& play = Play({"--live", "--no-connect", "--midi-connect", "recorder:midi"});
    // Freewheeling: a busy machine's xruns cannot drop samples of the note.
    ASSERT_TRUE(recorder_->Attach(play)) << play.Log();
    ASSERT_TRUE(recorder_->WaitFor(kRate)) << play.Log();
    const std::vector<float> heard = recorder_->Stop();
    const int64_t start = FirstSound(heard);
    ASSERT_GE(start, kOn);
    // Our note reaches play in the next period, its sound us in the one after.
    EXPECT_LE(start - kOn, 2 * kPeriod);
    EXPECT_NEAR(Cents(Frequency(heard, start + 2400, kOn + kNote - 2400), 220), 0, 1);
    play.Signal(SIGTERM);
    EXPECT_EQ(play.Wait(20), 143) << play.Log();
}

// No server: the message says how to start one, the exit code is 1, and
// none is started.
TEST(PlayWithoutJack, SaysHowToStartAServer) {
    ScratchDirectory dir;
    const std::string server = "octobass-play-none-" + std::to_string(getpid());
    const std::string command = "JACK_DEFAULT_SERVER=" + server + " " + OCTOBASS_CLI_PATH + " play " +
                                OCTOBASS_SOURCE_DIR + "/examples/acid.txt 2> " +
                                (dir.Path() / "err").string();
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string err = ReadWholeFile(dir.Path() / "err");
    EXPECT_NE(err.find("no JACK server is running"), std::string::npos) << err;
    EXPECT_NE(err.find("jackd -d alsa"), std::string::npos) << err;
    EXPECT_NE(err.find("pw-jack octobass play"), std::string::npos) << err;
    // Only the message: none of libjack's own lines.
    EXPECT_EQ(err.find("Cannot connect"), std::string::npos) << err;
}

}  // namespace

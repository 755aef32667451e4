// The plug-in in a real JACK host: jalv under a JACK server with the dummy
// driver, both started here under a server name of this test's own and
// stopped on every way out (a child also dies with the test, through
// PR_SET_PDEATHSIG). A JACK client of our own plays MIDI into the jalv
// instances and records their outputs in freewheel mode.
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
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "player_support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRate = 48000;
constexpr int kPeriod = 256;
constexpr const char* kUri = "https://octobass.invalid/plugins/octobass";

// A program run in the background: its stdin a pipe this side keeps open
// (jalv leaves when its stdin ends), its output in a log file. Stopped with
// SIGTERM, then SIGKILL, when the object goes; killed with the test too.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::filesystem::path& log) : log_(log) {
        int in[2];
        if (pipe(in) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(in[0], STDIN_FILENO);
            const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            close(in[0]);
            close(in[1]);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        stdin_ = in[1];
    }
    ~Child() { Stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == 0) return true;
        pid_ = -1;
        return false;
    }
    // A line for the program's stdin.
    void Say(const std::string& line) {
        const std::string text = line + "\n";
        if (stdin_ >= 0 && write(stdin_, text.data(), text.size()) < 0) std::perror("write");
    }
    std::string Log() const {
        std::ifstream in(log_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void Stop() {
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::filesystem::path log_;
};

struct Event {
    int64_t frame;
    std::vector<uint8_t> midi;
};

// Our JACK client: one MIDI output and one audio input per instance, played
// and recorded from the first freewheeling cycle on.
class Player {
public:
    Player(const std::string& server, int instances) {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (client_ == nullptr && Clock::now() < deadline) {
            jack_status_t status;
            client_ =
                jack_client_open("player", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                 &status, server.c_str());
            if (client_ == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (client_ == nullptr) return;
        for (int i = 0; i < instances; ++i) {
            const std::string n = std::to_string(i + 1);
            midi_.push_back(jack_port_register(client_, ("midi" + n).c_str(), JACK_DEFAULT_MIDI_TYPE,
                                               JackPortIsOutput, 0));
            audio_.push_back(
                jack_port_register(client_, ("in" + n).c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
        }
        events_.resize(instances);
        recordings_.resize(instances);
        next_.resize(instances);
        jack_set_process_callback(client_, Process, this);
        jack_activate(client_);
    }
    ~Player() {
        if (client_ == nullptr) return;
        jack_set_freewheel(client_, 0);
        jack_deactivate(client_);
        jack_client_close(client_);
    }
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    bool Ready() const { return client_ != nullptr; }

    // Waits for the jalv instance's ports and connects them to instance i's.
    bool Connect(int i, const std::string& jalvName) {
        // The ports appear before jalv activates its client, and only an
        // active client's ports connect.
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        const std::string events = jalvName + ":events", out = jalvName + ":out";
        bool midi = false, audio = false;
        while (!(midi && audio)) {
            if (Clock::now() > deadline) return false;
            midi = midi || jack_connect(client_, jack_port_name(midi_[i]), events.c_str()) == 0;
            audio = audio || jack_connect(client_, out.c_str(), jack_port_name(audio_[i])) == 0;
            if (!(midi && audio)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    // Plays each instance's events (frames in order) and records `frames`
    // of every output, freewheeling.
    std::vector<std::vector<float>> Play(const std::vector<std::vector<Event>>& events, int64_t frames) {
        for (size_t i = 0; i < events_.size(); ++i) {
            events_[i] = i < events.size() ? events[i] : std::vector<Event>{};
            recordings_[i].assign(static_cast<size_t>(frames), 0.0f);
            next_[i] = 0;
        }
        frame_ = 0;
        total_ = frames;
        done_ = false;
        jack_set_freewheel(client_, 1);
        playing_ = true;
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (!done_ && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        playing_ = false;
        jack_set_freewheel(client_, 0);
        return recordings_;
    }

private:
    static int Process(jack_nframes_t n, void* self) {
        auto* p = static_cast<Player*>(self);
        for (size_t i = 0; i < p->midi_.size(); ++i) {
            void* buffer = jack_port_get_buffer(p->midi_[i], n);
            jack_midi_clear_buffer(buffer);
            if (!p->playing_ || p->done_) continue;
            const std::vector<Event>& events = p->events_[i];
            size_t& next = p->next_[i];
            while (next < events.size() && events[next].frame < p->frame_ + n) {
                const Event& e = events[next++];
                jack_midi_event_write(buffer,
                                      static_cast<jack_nframes_t>(std::max<int64_t>(e.frame - p->frame_, 0)),
                                      e.midi.data(), e.midi.size());
            }
            const auto* in = static_cast<const float*>(jack_port_get_buffer(p->audio_[i], n));
            std::vector<float>& out = p->recordings_[i];
            for (jack_nframes_t k = 0; k < n && p->frame_ + k < p->total_; ++k) out[p->frame_ + k] = in[k];
        }
        if (p->playing_ && !p->done_) {
            p->frame_ += n;
            if (p->frame_ >= p->total_) p->done_ = true;
        }
        return 0;
    }

    jack_client_t* client_ = nullptr;
    std::vector<jack_port_t*> midi_, audio_;
    std::vector<std::vector<Event>> events_;
    std::vector<std::vector<float>> recordings_;
    std::vector<size_t> next_;
    int64_t frame_ = 0;
    int64_t total_ = 0;
    std::atomic<bool> playing_{false};
    std::atomic<bool> done_{false};
};

Event On(int64_t frame, int key, int velocity = 127) {
    return {frame, {0x90, static_cast<uint8_t>(key), static_cast<uint8_t>(velocity)}};
}
Event Off(int64_t frame, int key) { return {frame, {0x80, static_cast<uint8_t>(key), 0}}; }

int64_t FirstSound(const std::vector<float>& x, int64_t from) {
    for (auto i = from; i < static_cast<int64_t>(x.size()); ++i)
        if (x[i] != 0.0f) return i;
    return -1;
}
int64_t LastAbove(const std::vector<float>& x, int64_t from, int64_t to, float level) {
    for (int64_t i = to - 1; i >= from; --i)
        if (std::fabs(x[i]) > level) return i;
    return -1;
}
float Peak(const std::vector<float>& x, int64_t from, int64_t to) {
    float peak = 0;
    for (int64_t i = from; i < to; ++i) peak = std::max(peak, std::fabs(x[i]));
    return peak;
}

// Frequency from the upward zero crossings over [from, to), each placed
// between its two samples by linear interpolation.
double Frequency(const std::vector<float>& x, int64_t from, int64_t to) {
    double first = -1, last = -1;
    int crossings = 0;
    for (int64_t i = from + 1; i < to; ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            const double t = static_cast<double>(i - 1) + x[i - 1] / (double{x[i - 1]} - x[i]);
            if (first < 0) first = t;
            last = t;
            ++crossings;
        }
    }
    return crossings > 1 ? (crossings - 1) * kRate / (last - first) : 0.0;
}

// Asks jalv for its output control values until it prints text; false
// if it never does within 10 seconds.
bool Shows(Child& jalv, const std::string& text) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (jalv.Log().find(text) == std::string::npos) {
        if (Clock::now() > deadline) return false;
        jalv.Say("monitors");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

double Cents(double frequency, double expected) { return 1200 * std::log2(frequency / expected); }

class JackHost : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = "octobass-test-" + std::to_string(getpid());
        setenv("JACK_DEFAULT_SERVER", server_.c_str(), 1);
        setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
        // No client may start a server of its own: only ours runs.
        setenv("JACK_NO_START_SERVER", "1", 1);
        jack_set_error_function([](const char*) {});
        jack_set_info_function([](const char*) {});
        setenv("LV2_PATH", OCTOBASS_LV2_PATH, 1);
        jackd_ = std::make_unique<Child>(
            std::vector<std::string>{JACKD_PATH, "-r", "-n", server_, "-d", "dummy", "-r",
                                     std::to_string(kRate), "-p", std::to_string(kPeriod)},
            dir_.Path() / "jackd.log");
    }
    void TearDown() override {
        // jalv before the server, the server last, whatever failed.
        player_.reset();
        for (auto& j : jalv_) j->Stop();
        jalv_.clear();
        if (jackd_) jackd_->Stop();
        jackd_.reset();
    }

    Child& StartJalv(const std::string& name, const std::vector<std::string>& controls) {
        // jalv's stdout is a file here: stdbuf makes it write each line as it goes.
        std::vector<std::string> argv = {STDBUF_PATH, "-oL", JALV_PATH, "-n", name, "-x"};
        for (const std::string& c : controls) {
            argv.push_back("-c");
            argv.push_back(c);
        }
        argv.push_back(kUri);
        jalv_.push_back(std::make_unique<Child>(argv, dir_.Path() / (name + ".log")));
        return *jalv_.back();
    }

    ScratchDirectory dir_;
    std::string server_;
    std::unique_ptr<Child> jackd_;
    std::vector<std::unique_ptr<Child>> jalv_;
    std::unique_ptr<Player> player_;
};

// Two instances side by side, each played its own keys: the pitch of keys
// 45, 57 and 69 within a cent, and every note below -60 dBFS within 30 ms
// of its note-off. Then a factory preset loaded into the second through
// jalv's own preset command, and the controller it shows on its in-use port.
TEST_F(JackHost, JalvPlaysTwoInstancesInTuneAndLoadsAPreset) {
    player_ = std::make_unique<Player>(server_, 2);
    ASSERT_TRUE(player_->Ready()) << jackd_->Log();
    Child& first = StartJalv("octobass1", {"waveform=0"});
    Child& second = StartJalv("octobass2", {"waveform=0"});
    ASSERT_TRUE(player_->Connect(0, "octobass1")) << first.Log();
    ASSERT_TRUE(player_->Connect(1, "octobass2")) << second.Log();

    // Each note 0.5 s, then 0.25 s of silence.
    constexpr int64_t kNote = kRate / 2, kStep = kRate * 3 / 4;
    const int firstKeys[] = {45, 57, 69};
    const int secondKeys[] = {69, 45, 57};
    std::vector<std::vector<Event>> events(2);
    for (int n = 0; n < 3; ++n) {
        events[0].push_back(On(n * kStep + 1000, firstKeys[n]));
        events[0].push_back(Off(n * kStep + 1000 + kNote, firstKeys[n]));
        events[1].push_back(On(n * kStep + 3000, secondKeys[n], 90));
        events[1].push_back(Off(n * kStep + 3000 + kNote, secondKeys[n]));
    }
    const std::vector<std::vector<float>> out = player_->Play(events, 3 * kStep + kRate / 4);
    ASSERT_EQ(out.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        for (int n = 0; n < 3; ++n) {
            const int key = i == 0 ? firstKeys[n] : secondKeys[n];
            const int64_t on = events[i][2 * static_cast<size_t>(n)].frame;
            const int64_t start = FirstSound(out[i], on);
            ASSERT_GE(start, on) << "instance " << i + 1 << ", key " << key;
            // The output reaches us a period or two after the MIDI leaves.
            const int64_t latency = start - on;
            EXPECT_LE(latency, 2 * kPeriod);
            const double expected = 440 * std::pow(2.0, (key - 69) / 12.0);
            const double f = Frequency(out[i], start + 2400, start + kNote - 2400);
            EXPECT_NEAR(Cents(f, expected), 0, 1)
                << "instance " << i + 1 << ", key " << key << ": " << f << " Hz";
            const int64_t off = on + kNote + latency;
            const int64_t last = LastAbove(out[i], off - 100, on + kStep, 0.001f);
            const double ms = static_cast<double>(last + 1 - off) * 1000 / kRate;
            EXPECT_LE(ms, 30.0) << "instance " << i + 1 << ", key " << key;
            std::printf("instance %d, key %d: %+.3f cents, -60 dBFS %.1f ms after note-off\n", i + 1, key,
                        Cents(f, expected), ms);
            EXPECT_GT(Peak(out[i], off - 1000, off), 0.1f);
        }
    }

    // "Acid line" into the second instance through jalv's own commands: its
    // level keeps a velocity-127 note below -1 dBFS, and jalv's `monitors`
    // shows the in-use ports, the preset's Cutoff, then what CC 74 set.
    second.Say("presets");
    second.Say(std::string("preset ") + kUri + "#acid-line");
    ASSERT_TRUE(Shows(second, "cutoff_in_use = 24.000000")) << second.Log();
    const std::vector<std::vector<float>> acid =
        player_->Play({{}, {On(1000, 57), {kRate / 2, {0xB0, 74, 0}}}}, kRate);
    const float peak = Peak(acid[1], 0, kRate / 2);
    EXPECT_LE(peak, 0.8913f);
    EXPECT_GT(peak, 0.25f);
    EXPECT_TRUE(Shows(second, "cutoff_in_use = 0.000000")) << second.Log();
    EXPECT_TRUE(first.Running());
    EXPECT_TRUE(second.Running());
}

}  // namespace

// octobass play: plays a pattern or MIDI file through JACK as it is heard,
// follows the file as it is saved, and plays MIDI input live on the tracks.
#include <poll.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "cli/options.h"
#include "cli/render.h"
#include "cli/render_many.h"
#include "cli/signals.h"
#include "cli/song_files.h"
#include "engine/module_loader.h"
#include "engine/note_ends.h"
#include "engine/player.h"
#include "jack/jack_player.h"
#include "jack/song_stream.h"
#include "song/pattern_reader.h"
#include "song/smf_reader.h"

namespace {

constexpr const char* kPlayHelp = R"(Usage: octobass play PATTERN [options]
       octobass play --live [options]

Plays the pattern or MIDI file PATTERN through a JACK server (JACK itself,
or PipeWire's JACK support) as a client named "octobass", with one audio
output and one MIDI input. The song is rendered at the server's sample rate
in the same blocks as octobass render, so what is heard is sample for
sample the render's float file (at that rate). The playing position shows
on one line of stderr when it is a terminal; space or Enter pauses and goes
on when standard input is a terminal; Ctrl-C stops and says where it was.

Options:
  --loop               play the song again from its start after its end
  --pattern NAME       play only the pattern NAME (with --loop, over and over)
  --from POS[:ROW]     start at order position POS, at row ROW of its
                       pattern (both from 1)
  --mute TRACKS        leave tracks silent, e.g. --mute 2,3
  --solo TRACKS        play only these tracks, e.g. --solo 1
  --tail auto|SECONDS  what plays after the last row without --loop, as for
                       render (default auto: until every voice is off)
  --watch[=row]        read PATTERN again whenever it is saved: the new song
                       takes over at the next pattern boundary (at the next
                       row with --watch=row) with no gap; a file that does not
                       read keeps the last good one playing, its error shown
  --connect PORTS      connect the output to these JACK ports, separated by
                       commas (default: the first two system playback ports)
  --no-connect         leave the output unconnected: the song starts once
                       it is connected
  --midi-connect PORT  connect a JACK MIDI output to the MIDI input
  --live               no file: play only what arrives at the MIDI input
  --module PATH        machine module to load
  --ticks-per-beat N, --channel-map MAP, --accent VELOCITY, --pattern-rows N
                       how a MIDI file maps onto the machine, as for import
  -h, --help           show this help

MIDI input: channels 1 to 8 play the LV2 plug-in's live instrument, over
the song or alone, heard within the period in which they arrive.

The song reaches the output through a ring buffer that holds at most two
JACK periods, one of the song's blocks and 200 ms: that is the latency play
adds to the song (not to the MIDI input, nor to pausing, which act at once).
Underruns (xruns) are counted and reported at the end.

With no JACK server running, play says how to start one and exits with 1;
it never starts a server itself.

Exit codes: 0 played to the end, 1 JACK error, 2 usage error, 3 pattern
file error, 4 module error, 130/143/129 stopped by SIGINT/SIGTERM/SIGHUP.

Examples:
  octobass play examples/acid.txt
  octobass play examples/acid.txt --watch --loop
  octobass play examples/groove.txt --loop --pattern verse --solo 1
  octobass play --live --midi-connect system:midi_capture_1
)";

// Printed instead of the JACK error when no server can be reached; play then exits 1.
constexpr const char* kNoServerHelp =
    "octobass: no JACK server is running. Start one, for example:\n"
    "  jackd -d alsa                       (JACK on the default sound card)\n"
    "or, on a desktop with PipeWire and its JACK support (pipewire-jack):\n"
    "  pw-jack octobass play ...\n";

// How often the writer looks at the ring, the keys and the file, at most.
constexpr int kPollMilliseconds = 20;          // a tenth of the ring's cushion
// While the server freewheels it waits on the ring, so the loop refills it every millisecond
// instead of every 20.
constexpr int kFreewheelPollMilliseconds = 1;  // the server waits for the ring
// The status line is redrawn at most ten times a second unless forced.
constexpr auto kStatusInterval = std::chrono::milliseconds(100);

const std::string kCommand = "octobass play";

// Splits on commas and drops empty items: "a,,b," gives a and b, and "" gives nothing. The loop
// runs while start <= size, so the item after the last comma is kept.
std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = std::min(text.find(',', start), text.size());
        if (comma > start) items.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return items;
}

// --from POS[:ROW], both from 1: the order position and row from 0.
std::pair<size_t, int32_t> ParseFrom(const std::string& text) {
    const size_t colon = text.find(':');
    // A part counts only as 1 to 9 digits, which always fits in stoll; anything else becomes 0 and
    // is refused below.
    const auto number = [&](const std::string& part) -> int64_t {
        if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string::npos)
            return 0;
        return std::stoll(part);
    };
    const int64_t position = number(text.substr(0, colon));
    // No colon means row 1: "3" gives order index 2 and row index 0, "3:9" gives 2 and 8, and "3:"
    // and "0" are refused.
    const int64_t row = colon == std::string::npos ? 1 : number(text.substr(colon + 1));
    if (position < 1 || row < 1)
        throw UsageError("--from takes an order position and a row from 1, as 3 or 3:9, not '" + text + "'",
                         kCommand);
    return {static_cast<size_t>(position - 1), static_cast<int32_t>(row - 1)};
}

// Standard input unbuffered and unechoed while it is a terminal, so that a
// key press is read at once; put back as it was.
class TerminalKeys {
public:
    // Does nothing when stdin is not a terminal or its settings cannot be read; Active then stays
    // false and the destructor restores nothing.
    TerminalKeys() {
        if (isatty(STDIN_FILENO) == 0 || tcgetattr(STDIN_FILENO, &old_) != 0) return;
        termios raw = old_;
        // Turns off line buffering and echo; VMIN and VTIME of 0 make read return at once with
        // whatever is waiting, and 0 when nothing is.
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    ~TerminalKeys() {
        if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &old_);
    }
    TerminalKeys(const TerminalKeys&) = delete;
    TerminalKeys& operator=(const TerminalKeys&) = delete;
    bool Active() const { return active_; }
    // Whether space or Enter was pressed since the last call.
    bool PausePressed() const {
        bool pressed = false;
        char keys[64];
        ssize_t got = 0;
        // Drains every waiting key, and each space or Enter flips the result, so two presses
        // between calls cancel out and leave playing or pausing as it was.
        while ((got = read(STDIN_FILENO, keys, sizeof keys)) > 0)
            for (ssize_t i = 0; i < got; ++i) pressed = pressed != (keys[i] == ' ' || keys[i] == '\n');
        return pressed;
    }

private:
    termios old_{};
    bool active_ = false;
};

// Saves of one file, seen through its folder: editors save by writing a new
// file and renaming it over the old one, which a watch on the file misses.
class FileWatch {
public:
    // Watches the folder for files closed after writing and files renamed into it, the two ways a
    // save arrives. The descriptor is nonblocking, so Saved never waits; failing to set up either
    // step throws.
    explicit FileWatch(const std::string& path) {
        const std::filesystem::path file(path);
        name_ = file.filename().string();
        // A bare file name is watched in the current folder.
        const std::string folder = file.has_parent_path() ? file.parent_path().string() : ".";
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0 || inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0)
            throw std::runtime_error("cannot watch " + QuotedName(folder) + " for saves");
    }
    ~FileWatch() { close(fd_); }
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;
    int Descriptor() const { return fd_; }
    // Whether the file was saved since the last call.
    bool Saved() const {
        alignas(inotify_event) char buffer[4096];
        bool saved = false;
        ssize_t got = 0;
        // Reads until the nonblocking descriptor has nothing left, so all queued events are
        // consumed in one call.
        while ((got = read(fd_, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // Events for other files in the folder are skipped. len counts the name with its
                // padding, so each event spans the header plus len bytes.
                if (event->len > 0 && name_ == event->name) saved = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return saved;
    }

private:
    int fd_ = -1;
    std::string name_;
};

// Minutes and seconds to the millisecond: 3,000,000 frames at 48000 Hz is 62.5 s, shown as
// 1:02.500.
std::string Clock(int64_t frames, int32_t rate) {
    const double seconds = static_cast<double>(frames) / rate;
    char text[32];
    std::snprintf(text, sizeof text, "%d:%06.3f", static_cast<int>(seconds / 60),
                  seconds - 60 * static_cast<int>(seconds / 60));
    return text;
}

// Describes a position for the status line and the final report, with order positions and rows
// counted from 1.
std::string Where(const Song& song, const StreamPosition& position) {
    if (position.tail) return "after the last row";
    const Pattern& pattern = song.patterns[static_cast<size_t>(position.pattern)];
    return "order position " + std::to_string(position.orderPosition + 1) + "/" +
           std::to_string(song.order.size()) + ", pattern " + QuotedName(pattern.name) + ", row " +
           std::to_string(position.row + 1) + "/" + std::to_string(pattern.ticks);
}

// Ties a stream position to the output frame where its first block starts, so that Heard can map
// the frames JACK has played back to a position.
struct Marker {
    int64_t frame;  // the first frame of the row, counted in the song's output
    StreamPosition position;
};

// Runs one play session. Run checks options, opens the JACK client, builds the song stream and
// loops. Fill renders blocks into the ring and records markers, Heard maps played frames back to a
// position, and Reload swaps in a file read again. jack_ is set in Run before Fill or Heard is
// called; stream_ stays empty in live mode.
class Play {
public:
    Play(const ParsedArguments& args, const MachineModule& module) : args_(args), module_(module) {}

    int Run();

private:
    // A song as read, made ready to play at rate: tracks muted or soloed, the
    // one pattern chosen. Throws as the readers do, and PlayError.
    Song Prepared(Song song) const;
    Song ReadSong() const;
    // Renders and writes blocks while the ring takes them.
    void Fill();
    void Reload(SwitchAt at);
    void ShowStatus(bool force);
    void ClearStatus();
    StreamPosition Heard();

    // Both are references: the arguments and the module must outlive the Play object.
    const ParsedArguments& args_;
    const MachineModule& module_;
    std::string path_;
    MidiImportOptions midi_;
    std::optional<double> tailSeconds_;
    // The JACK server's sample rate, at which every song here is rendered.
    int32_t rate_ = 0;
    std::optional<JackPlayer> jack_;
    std::optional<SongStream> stream_;
    int32_t pending_ = 0;  // samples of the stream's block not yet in the ring
    // Frames handed to the ring so far; each marker's frame is taken from it.
    int64_t written_ = 0;
    // One marker per change of position, oldest first; Heard drops those already played past.
    std::deque<Marker> markers_;
    // Fingerprint of the song now playing, so that a save yielding the same song changes nothing.
    uint32_t fingerprint_ = 0;
    // The last reload error printed, so that the same error is not printed again on every save.
    std::string lastError_;
    // Drawn only when stderr is a terminal, because the line rewrites itself with a carriage
    // return.
    bool statusLine_ = isatty(STDERR_FILENO) != 0;
    bool statusShown_ = false;
    std::chrono::steady_clock::time_point lastStatus_{};
};

// Sets the JACK rate, applies mute and solo through SelectTracks, and with --pattern replaces the
// order by the first pattern of that name.
Song Play::Prepared(Song song) const {
    song.settings.sampleRate = rate_;
    song = SelectTracks(std::move(song), module_.Description(), args_);
    if (args_.Has("pattern")) {
        const std::string& name = args_.values.at("pattern");
        const auto found = std::find_if(song.patterns.begin(), song.patterns.end(),
                                        [&](const Pattern& pattern) { return pattern.name == name; });
        if (found == song.patterns.end()) throw PlayError("the song has no pattern " + QuotedName(name));
        // The order becomes one position holding that pattern's index, so only it plays (over and
        // over with --loop).
        song.order = {static_cast<int32_t>(found - song.patterns.begin())};
    }
    return song;
}

// Used for reloads; the first read in Run goes through ReadSongInput directly and is prepared once
// the rate is known.
Song Play::ReadSong() const { return Prepared(ReadSongInput(path_, module_.Description(), midi_)); }

// Returns when the stream is finished or renders nothing, or when the ring lacks room for the
// whole pending block. That block then stays in pending_ and is written whole on a later call,
// never split.
void Play::Fill() {
    while (stream_) {
        if (pending_ == 0) {
            if (stream_->Finished()) return;
            pending_ = stream_->RenderBlock();
            if (pending_ == 0) return;
            const StreamPosition position = stream_->Position();
            const StreamPosition* last = markers_.empty() ? nullptr : &markers_.back().position;
            // A marker is added only when the position differs from the last one, so blocks inside
            // one row share a marker.
            if (last == nullptr || last->orderPosition != position.orderPosition ||
                last->row != position.row || last->tail != position.tail || last->pattern != position.pattern)
                markers_.push_back(Marker{written_, position});
        }
        if (jack_->Space(stream_->CurrentSong().settings.blockSize) < pending_) return;
        jack_->Write(stream_->Block(), pending_);
        written_ += pending_;
        pending_ = 0;
    }
}

// Drops front markers while the next one starts at or before the played frames. With markers at 0,
// 4800 and 9600 and 7000 frames played, the front becomes the one at 4800; the last marker is
// never dropped.
StreamPosition Play::Heard() {
    const int64_t played = jack_->PlayedFrames();
    while (markers_.size() > 1 && markers_[1].frame <= played) markers_.pop_front();
    // A default position before any block has been rendered.
    return markers_.empty() ? StreamPosition{} : markers_.front().position;
}

void Play::ClearStatus() {
    if (!statusShown_) return;
    // Carriage return, then erase to the end of the line, so the next message starts on a clean
    // line.
    std::fputs("\r\033[K", stderr);
    statusShown_ = false;
}

void Play::ShowStatus(bool force) {
    if (!statusLine_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - lastStatus_ < kStatusInterval) return;
    lastStatus_ = now;
    // Live mode has no song, so the line names the MIDI input port instead.
    std::string line =
        stream_ ? Where(stream_->CurrentSong(), Heard()) + "  " + Clock(jack_->PlayedFrames(), rate_)
                : "live: MIDI input on " + jack_->ClientName() + ":midi_in";
    if (jack_->Paused()) line += "  (paused: space or Enter goes on)";
    std::fprintf(stderr, "\r\033[K%s", line.c_str());
    statusShown_ = true;
}

// Reads the file again and hands a changed song to the stream at the next row or pattern. A file
// that fails to read leaves the current song playing and prints its error once.
void Play::Reload(SwitchAt at) {
    try {
        Song song = ReadSong();
        const uint32_t fingerprint = SongFingerprint(song);
        // Cleared on every good read, so an error that comes back after a good save is printed
        // again.
        lastError_.clear();
        // Editors save more than once a save; the same song changes nothing.
        if (fingerprint == fingerprint_) return;
        // The tail is worked out for the new song in the same way as for the first.
        const Tail tail = RenderTail(module_.Description(), song, tailSeconds_);
        stream_->Replace(std::move(song), tail, at);
        // Stored only after Replace returns, so a throw keeps the old fingerprint.
        fingerprint_ = fingerprint;
        ClearStatus();
        std::fprintf(stderr, "octobass: %s read again; it plays from the next %s\n",
                     QuotedName(path_).c_str(), at == SwitchAt::kRow ? "row" : "pattern");
    } catch (const std::exception& error) {
        // Pattern and MIDI errors name the file and where in it already.
        std::string message = error.what();
        // A message that does not already start with the path gets it as a prefix.
        if (message.rfind(path_, 0) != 0) message = QuotedName(path_) + ": " + message;
        // Repeated saves with the same error stay quiet.
        if (message == lastError_) return;
        lastError_ = message;
        ClearStatus();
        std::fprintf(stderr, "%s\noctobass: still playing the last version that read\n", message.c_str());
    }
}

// Checks the options, reads the file, opens and connects the JACK client, then loops until the
// end, a signal or the loss of the server. It returns the exit code after reporting where play
// stopped and the xruns.
int Play::Run() {
    const bool live = args_.Has("live");
    if (live && !args_.positional.empty())
        throw UsageError("--live plays no file; give one or the other", kCommand);
    if (!live && args_.positional.empty()) throw UsageError("no pattern file given", kCommand);
    if (args_.positional.size() > 1) throw UsageError("play takes one pattern file", kCommand);
    if (args_.Has("connect") && args_.Has("no-connect"))
        throw UsageError("--connect and --no-connect ask for both; give one", kCommand);
    std::optional<SwitchAt> watch;
    if (args_.Has("watch")) {
        const std::string& value = args_.values.at("watch");
        // A plain --watch arrives as an empty value and means pattern.
        if (!value.empty() && value != "row" && value != "pattern")
            throw UsageError("--watch takes row or pattern, not '" + value + "'", kCommand);
        watch = value == "row" ? SwitchAt::kRow : SwitchAt::kPattern;
    }
    std::pair<size_t, int32_t> from{0, 0};
    if (args_.Has("from")) from = ParseFrom(args_.values.at("from"));
    if (args_.Has("tail")) tailSeconds_ = ParseTail(args_.values.at("tail"), kCommand);
    midi_ = ParseMidiOptions(args_, kCommand);
    if (!live) {
        path_ = args_.positional.front();
        CheckMidiOptionsApply(args_, args_.positional, kCommand);
        // Standard input cannot be watched for saves.
        if (watch && path_ == "-") throw UsageError("--watch needs a file, not standard input", kCommand);
    }
    // The file is read once before JACK is asked, so that its errors come first.
    std::optional<Song> song;
    if (!live) song = ReadSongInput(path_, module_.Description(), midi_);

    try {
        // JACK errors return 1 here rather than throwing, after printing how to start a server
        // when none is running.
        jack_.emplace("octobass", module_);
    } catch (const JackError& error) {
        if (error.noServer) {
            std::fputs(kNoServerHelp, stderr);
        } else {
            std::fprintf(stderr, "octobass: %s\n", error.what());
        }
        return kExitRenderFailure;
    }
    rate_ = jack_->SampleRate();
    int32_t liveTick = 0;
    try {
        if (song) {
            // The file's own rate is kept only to report a difference; Prepared renders at the
            // server's rate.
            const int32_t fileRate = song->settings.sampleRate;
            Song prepared = Prepared(std::move(*song));
            // Set before any reload, so that saving an unchanged file does nothing.
            fingerprint_ = SongFingerprint(prepared);
            const Tail tail = RenderTail(module_.Description(), prepared, tailSeconds_);
            // from.first and from.second are the order position and row from --from, both counted
            // from 0.
            stream_.emplace(module_, std::move(prepared), tail, args_.Has("loop"), from.first, from.second);
            liveTick = static_cast<int32_t>(TickSamples(stream_->CurrentSong().settings));
            if (fileRate != rate_)
                std::fprintf(stderr, "octobass: playing at the JACK server's %d Hz (the file says %d Hz)\n",
                             rate_, fileRate);
        } else {
            // Live mode has no song, so the tick length comes from an empty song's settings at the
            // server rate.
            SongSettings settings = EmptySong(module_.Description()).settings;
            settings.sampleRate = rate_;
            liveTick = static_cast<int32_t>(TickSamples(settings));
        }
    } catch (const PlayError& error) {
        std::fprintf(stderr, "octobass: cannot play %s: %s\n", QuotedName(live ? "--live" : path_).c_str(),
                     error.what());
        return kExitRenderFailure;
    }
    jack_->SetLiveTick(liveTick);

    // Stop signals, raw keys and the file watch are set up only after the early returns above;
    // from here their destructors restore the terminal and close the watch on every way out of
    // Run.
    const StopSignals signals;
    const TerminalKeys keys;
    std::optional<FileWatch> files;
    if (watch) files.emplace(path_);
    // The ring holds the first samples before a single one is asked for.
    Fill();
    try {
        jack_->Activate();
        if (!args_.Has("no-connect"))
            jack_->ConnectOutput(args_.Has("connect") ? SplitList(args_.values.at("connect"))
                                                      : std::vector<std::string>{});
        if (args_.Has("midi-connect")) jack_->ConnectMidi(args_.values.at("midi-connect"));
    } catch (const JackError& error) {
        std::fprintf(stderr, "octobass: %s\n", error.what());
        return kExitRenderFailure;
    }
    // Live mode has no song blocks, so 0 is passed.
    const int32_t block = stream_ ? stream_->CurrentSong().settings.blockSize : 0;
    const int64_t ahead = jack_->Ahead(block);
    std::fprintf(
        stderr,
        "octobass: JACK client '%s' at %d Hz, period %d; the song plays %lld frames (%.1f ms) ahead\n",
        jack_->ClientName().c_str(), rate_, jack_->Period(), static_cast<long long>(ahead),
        1000.0 * ahead / rate_);
    // Without a stream nothing is started, and only the live input plays.
    if (stream_) jack_->Start();

    int exitCode = kExitSuccess;
    while (true) {
        // A signal ends the loop with 128 plus its number, for example 130 for SIGINT.
        if (gStopRequested) {
            exitCode = kExitSignalBase + gStopSignal;
            break;
        }
        if (jack_->ServerGone()) {
            ClearStatus();
            std::fprintf(stderr, "octobass: the JACK server shut down or dropped the client\n");
            exitCode = kExitRenderFailure;
            break;
        }
        Fill();
        // Ending waits until rendering has finished, the last block is in the ring and the player
        // reports the ring drained.
        if (stream_ && stream_->Finished() && pending_ == 0) {
            jack_->EndOfSong();
            if (jack_->Drained()) {
                // The last period's samples leave the port in the cycle after.
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(2 * 1000 * jack_->Period() / rate_ + 1));
                break;
            }
        }
        ShowStatus(false);
        // poll ignores a descriptor of -1, so keys and the file are watched only when present.
        pollfd fds[2] = {{keys.Active() ? STDIN_FILENO : -1, POLLIN, 0},
                         {files ? files->Descriptor() : -1, POLLIN, 0}};
        const int timeout = jack_->Freewheeling() ? kFreewheelPollMilliseconds : kPollMilliseconds;
        // A timeout, or a signal interrupting poll, goes straight back to the top, where the stop
        // flag is checked.
        if (poll(fds, 2, timeout) <= 0) continue;
        if (keys.Active() && keys.PausePressed()) {
            jack_->SetPaused(!jack_->Paused());
            ShowStatus(true);
        }
        if (files && files->Saved()) Reload(*watch);
    }
    ClearStatus();
    const std::string heard =
        stream_ ? Where(stream_->CurrentSong(), Heard()) + " (" + Clock(jack_->PlayedFrames(), rate_) + ")"
                : "";
    if (exitCode >= kExitSignalBase) {
        std::fprintf(stderr, "octobass: stopped by %s%s%s\n", StopSignals::Name(gStopSignal),
                     heard.empty() ? "" : " at ", heard.c_str());
    } else if (exitCode == kExitSuccess) {
        std::fprintf(stderr, "octobass: played to the end (%s)\n",
                     Clock(jack_->PlayedFrames(), rate_).c_str());
    }
    std::fprintf(stderr, "octobass: %lld xruns", static_cast<long long>(jack_->Xruns()));
    if (jack_->DryCycles() > 0)
        std::fprintf(stderr, ", and %lld periods the song was not ready for",
                     static_cast<long long>(jack_->DryCycles()));
    std::fputs("\n", stderr);
    // Closes the JACK client here, before stream_, which is declared after jack_ and would
    // otherwise be destroyed first.
    jack_.reset();
    return exitCode;
}

}  // namespace

int RunPlay(const std::vector<std::string>& argList) {
    // --watch takes no separate value but may carry one inline, as --watch=row; the MIDI mapping
    // options shared with import are appended after this table.
    std::vector<OptionSpec> optionTable = {
        {"loop", 0, false},       {"pattern", 0, true},      {"from", 0, true},         {"mute", 0, true},
        {"solo", 0, true},        {"tail", 0, true},         {"watch", 0, false, true}, {"connect", 0, true},
        {"no-connect", 0, false}, {"midi-connect", 0, true}, {"live", 0, false},        {"module", 0, true},
        {"help", 'h', false}};
    optionTable.insert(optionTable.end(), MidiOptionSpecs().begin(), MidiOptionSpecs().end());
    const ParsedArguments args = ParseArguments(argList, optionTable, kCommand);
    if (args.Has("help")) {
        std::fputs(kPlayHelp, stdout);
        return kExitSuccess;
    }
    const MachineModule module(ModulePath(args));
    // The module is loaded before Run checks the arguments, so a bad module path fails ahead of
    // usage errors.
    return Play(args, module).Run();
}

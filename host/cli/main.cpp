// The octobass command: renders pattern and MIDI files through the machine
// module into audio files, turns MIDI files into pattern files and back, and
// shows the module's description as a host presents it.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/options.h"
#include "cli/signals.h"
#include "engine/module_loader.h"
#include "names/quoted_name.h"
#include "output/output_file.h"
#include "song/midi_song.h"
#include "song/pattern_reader.h"
#include "song/smf_reader.h"

namespace {

constexpr const char* kMainHelp =
    R"(octobass: plays pattern and MIDI files through the Octobass machine module.

Usage:
  octobass render PATTERN -o OUT [--format FORMAT] [--gain DB | --normalize [DBFS]] [--tail SECONDS]
  octobass render PATTERN... --outdir DIR [--jobs N]
  octobass render PATTERN --stems DIR [--mute TRACKS] [--solo TRACKS]
  octobass play PATTERN [--loop] [--pattern NAME] [--from POS[:ROW]] [--watch[=row]] [--live]
  octobass check PATTERN... [--module PATH]
  octobass plot INPUT -o PNG [options]
  octobass info [--module PATH]
  octobass import SONG.mid -o SONG.txt [--ticks-per-beat N] [--channel-map MAP] [--accent VELOCITY]
  octobass export PATTERN -o SONG.mid
  octobass generate [-o SONG.txt] [--seed S] [--style NAME] [--key NOTE] [--scale NAME] [--swing PERCENT]
  octobass generate --outdir DIR --count N [--render] [--shard K/N] [--jobs N]
  octobass COMMAND --help
  octobass --help | --version

Note names follow the machine's octave numbering: A-4 is 220 Hz, an octave
below the usual scientific naming (where A4 is 440 Hz). On a row with a note,
an empty Volume plays it at full volume and an empty Note length plays it for
one tick.

Commands:
  render   play a pattern or MIDI file through the module and write an audio file
  play     play a pattern or MIDI file through JACK, following its edits with --watch
  check    read pattern files without rendering: length, tracks, notes used
  plot     draw a spectrogram of a pattern's render or of an audio file
  info     show the module's description: parameters, ranges, value texts
  import   turn a MIDI file into a pattern file
  export   write a pattern file's song as a MIDI file
  generate make seeded bass lines in a key and style, or a rendered set of them

Exit codes:
  0    success
  1    rendering or writing an output failed (no output written), or
       standard output could not be written
  2    usage error
  3    pattern or MIDI file error (no output written)
  4    the module cannot be loaded or does not fit this host
  129  stopped by SIGHUP (terminal closed); no output written
  130  interrupted by SIGINT (Ctrl-C); no output written
  143  stopped by SIGTERM; no output written

Examples:
  octobass render examples/acid.txt -o acid.wav
  octobass play examples/acid.txt --watch --loop
  octobass check examples/*.txt
  octobass plot examples/acid.txt -o acid.png
  octobass info
  octobass generate --seed 7 --style acid --key E --scale phrygian -o line.txt
)";

const std::vector<std::string>& CommandNames() {
    static const std::vector<std::string> names = {"render", "check",  "plot",     "info",
                                                   "import", "export", "generate", "play"};
    return names;
}

// A word that is no command: the nearest command, or, for an option given
// before the command, the command line with the command first.
UsageError UnknownCommand(const std::vector<std::string>& args) {
    const std::string& word = args.front();
    if (!word.empty() && word[0] == '-') {
        const auto named =
            std::find_first_of(args.begin(), args.end(), CommandNames().begin(), CommandNames().end());
        if (named == args.end()) {
            return UsageError("'" + word + "' is an option, and options follow a command: octobass COMMAND " +
                                  "[options], such as octobass render PATTERN -o OUT",
                              "octobass");
        }
        std::string reordered = "octobass " + *named;
        for (auto arg = args.begin(); arg != args.end(); ++arg)
            if (arg != named) reordered += " " + *arg;
        return UsageError("options follow the command: " + reordered, "octobass");
    }
    const std::string nearest = NearestName(word, CommandNames());
    return UsageError(
        "unknown command '" + word + "'" + (nearest.empty() ? "" : "; did you mean '" + nearest + "'?"),
        "octobass");
}

int Run(const std::vector<std::string>& args) {
    if (args.empty()) throw UsageError("no command given", "octobass");
    const std::string& command = args.front();
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kMainHelp, stdout);
        return kExitSuccess;
    }
    if (command == "--version" || command == "-V") {
        std::printf("octobass %s\n", OCTOBASS_VERSION);
        return kExitSuccess;
    }
    if (command == "render") return RunRender(rest);
    if (command == "info") return RunInfo(rest);
    if (command == "check") return RunCheck(rest);
    if (command == "plot") return RunPlot(rest);
    // Whatever these write appears whole or not at all: a signal ends the
    // write (or the wait for a reader) and the file is not put in place.
    std::optional<StopSignals> signals;
    if (command == "import" || command == "export" || command == "generate") signals.emplace();
    if (command == "import") return RunImport(rest);
    if (command == "export") return RunExport(rest);
    if (command == "generate") return RunGenerate(rest);
    if (command == "play") return RunPlay(rest);
    throw UnknownCommand(args);
}

// A command that failed after a stop signal came failed because of it: its
// exit code says which signal, as every render's does.
int StoppedExitCode(int exitCode) {
    if (!gStopRequested.load() || exitCode == kExitSuccess || exitCode >= kExitSignalBase) return exitCode;
    const int signal = gStopSignal;
    std::fprintf(stderr, "octobass: stopped by %s\n", StopSignals::Name(signal));
    return kExitSignalBase + signal;
}

// Everything the command printed on standard output reached it, or the
// command fails: a full disk or a closed pipe is not success.
int CheckStandardOutput(int exitCode) {
    const int error = StandardOutputError();
    if (error == 0) return exitCode;
    std::fprintf(stderr, "octobass: cannot write to standard output: %s\n", std::strerror(error));
    return exitCode == kExitSuccess ? kExitRenderFailure : exitCode;
}

int RunCaught(int argc, char** argv) {
    try {
        return Run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& error) {
        // Usage errors repeat what was typed (option values, unknown words):
        // escaped, so that none can forge a line. Names are quoted already.
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", error.command.c_str(),
                     EscapedText(error.what()).c_str(), error.command.c_str());
        return kExitUsage;
    } catch (const PatternError& error) {
        // Already reads "file:line:column: message".
        std::fprintf(stderr, "%s\n", error.what());
        return kExitPatternError;
    } catch (const MidiError& error) {
        // Already reads "file: byte offset: message".
        std::fprintf(stderr, "%s\n", error.what());
        return kExitPatternError;
    } catch (const MidiSongError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return kExitPatternError;
    } catch (const MidiMachineError& error) {
        std::fprintf(stderr, "octobass: %s\n", error.what());
        return kExitModuleError;
    } catch (const ModuleError& error) {
        std::fprintf(stderr, "octobass: %s\n", error.what());
        return kExitModuleError;
    } catch (const std::exception& error) {  // OutputError and the like
        std::fprintf(stderr, "octobass: %s\n", error.what());
        return kExitRenderFailure;
    }
}

int RunCommand(int argc, char** argv) { return StoppedExitCode(RunCaught(argc, argv)); }

}  // namespace

int main(int argc, char** argv) {
    // A file-size limit (SIGXFSZ) or a reader that went away (SIGPIPE) would
    // kill the process mid-write, leaving no message; ignored, they fail the
    // write with EFBIG or EPIPE, which every writer reports and cleans up after.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    StopOutputsOn(&gStopRequested);
    return CheckStandardOutput(RunCommand(argc, argv));
}

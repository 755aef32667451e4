// octobass info: the module's description as a host presents it.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/options.h"
#include "engine/machine_host.h"
#include "engine/module_loader.h"
#include "engine/player.h"
#include "names/quoted_name.h"
#include "song/note_names.h"
#include "song/pattern_writer.h"
#include "song/song.h"

namespace {

constexpr const char* kInfoHelp = R"(Usage: octobass info [--module PATH]

Loads the machine module and shows its description as a host presents it:
names, track range, each track parameter's label, its column in a pattern
file, its help text (in quotes: the module's own words), kind, range, empty
and initial values, what a pattern file accepts for it, the module's texts
for sample values, and the attributes with their ranges and initial values.

Options:
  --module PATH        machine module to load (default: ../lib/octobass.so
                       beside the executable, else the module of the build)
  -h, --help           show this help

Exit codes: 0 success, 2 usage error, 4 module error.

Examples:
  octobass info
  octobass info --module build/lib/octobass.so
)";

// Shows a value in decimal and as its low byte in hex, the form a byte column takes: 200 gives
// "200 (0xC8)", and -1 gives "-1 (0xFF)" because only the low 8 bits are kept.
std::string ValueWithHex(int32_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%d (0x%02X)", value, static_cast<unsigned>(value) & 0xFFu);
    return text;
}

// Values to show texts for: all of a short range, else lowest, middle, highest.
std::vector<int32_t> SampleValues(const ParameterDescriptor& p) {
    // A span of under 8 between lowest and highest lists every value: 0 to 7 gives eight values,
    // and 0 to 8 gives 0, 4 and 8.
    constexpr int32_t kShowAllUpTo = 8;
    std::vector<int32_t> values;
    // Widened to 64 bits so that a span such as INT32_MIN to INT32_MAX cannot overflow; the
    // midpoint below is widened for the same reason.
    if (static_cast<int64_t>(p.highest) - p.lowest < kShowAllUpTo) {
        for (int32_t v = p.lowest; v <= p.highest; ++v) values.push_back(v);
    } else {
        values = {p.lowest, static_cast<int32_t>((static_cast<int64_t>(p.lowest) + p.highest) / 2),
                  p.highest};
    }
    return values;
}

// Prints one track parameter on four lines: label, column and help text; kind, range, empty,
// initial value and flags; what a pattern file accepts; and the texts the started machine gives
// for the sample values.
void PrintParameter(int32_t index, const ParameterDescriptor& p, MachineBase& machine) {
    // A kind other than note or byte is shown by its number.
    const std::string kind = p.valueKind == kNoteValue   ? "note"
                             : p.valueKind == kByteValue ? "byte"
                                                         : "kind " + std::to_string(p.valueKind);
    std::printf("  %d  %s (column %s): \"%s\"\n", index, p.label, ColumnHeading(p).c_str(), p.helpText);
    std::printf("      %s, %s to %s, empty %s, initial %s, flags %d\n", kind.c_str(),
                ValueWithHex(p.lowest).c_str(), ValueWithHex(p.highest).c_str(),
                ValueWithHex(p.emptyValue).c_str(), ValueWithHex(p.initialValue).c_str(), p.flagBits);
    // What a pattern file accepts, in its notation; the help text above is
    // the module's own and may name values outside the range.
    if (p.valueKind == kNoteValue) {
        std::printf("      in a pattern file: %s to %s, empty ...\n", NoteName(p.lowest).c_str(),
                    NoteName(p.highest).c_str());
    } else {
        // Byte columns take two hex digits and '..' for empty, so the range is shown masked to one
        // byte.
        std::printf("      in a pattern file: %02X to %02X, empty ..\n",
                    static_cast<unsigned>(p.lowest) & 0xFFu, static_cast<unsigned>(p.highest) & 0xFFu);
    }
    std::string texts;
    for (int32_t value : SampleValues(p)) {
        // The text may sit in a buffer the next call overwrites: copy it now.
        const char* text = machine.ValueText(index, value);
        // A null text means the module gives none for that value. It is left out, and "none" is
        // printed when no value had one.
        if (text == nullptr) continue;
        texts += (texts.empty() ? "" : ", ") + std::to_string(value) + " \"" + text + "\"";
    }
    std::printf("      texts: %s\n", texts.empty() ? "none" : texts.c_str());
}

}  // namespace

// Loads the module and starts one machine with default song settings so that ValueText can be
// asked. It then prints the description, each track parameter and each attribute in index order.
int RunInfo(const std::vector<std::string>& argList) {
    const std::string command = "octobass info";
    const ParsedArguments args =
        ParseArguments(argList, {{"module", 0, true}, {"help", 'h', false}}, command);
    if (args.Has("help")) {
        std::fputs(kInfoHelp, stdout);
        return kExitSuccess;
    }
    // info reads no file: any positional argument is a usage error.
    if (!args.positional.empty())
        throw UsageError("unexpected argument '" + args.positional.front() + "'", command);
    const MachineModule module(ModulePath(args));
    const MachineDescription& d = module.Description();
    // Value texts come from a machine, which is readied as for playing.
    const SongSettings settings;
    // Timing comes from default SongSettings, so the value texts are those of a machine at the
    // default tempo, tick length and sample rate.
    TimingInfo timing{settings.beatsPerMinute, settings.ticksPerBeat, settings.sampleRate,
                      static_cast<int32_t>(TickSamples(settings))};
    MachineHost host(settings.blockSize);
    MachinePtr machine;
    try {
        machine = StartMachine(module, timing, host);
    } catch (const PlayError& error) {
        std::fprintf(stderr, "octobass: %s\n", error.what());
        // A machine that fails to start counts as a module error, exit 4.
        return kExitModuleError;
    }

    std::printf("Module: %s\n", QuotedName(module.Path()).c_str());
    std::printf("Name: %s (short: %s), by %s\n", d.fullName, d.briefName, d.creatorName);
    std::printf("Machine kind %d, interface version %d, flags %d\n", d.machineKind, d.interfaceVersion,
                d.machineFlags);
    std::printf("Tracks: %d to %d\n", d.lowestTrackCount, d.highestTrackCount);
    std::printf("Global parameters: %d\n", d.globalParameterCount);
    std::printf("\nTrack parameters (%d):\n", d.trackParameterCount);
    // Entries 0 to trackParameterCount-1 of parameterList are dereferenced, so the description
    // must hold that many descriptors; the same holds for attributeList and attributeCount below.
    for (int32_t i = 0; i < d.trackParameterCount; ++i) PrintParameter(i, *d.parameterList[i], *machine);
    std::printf("\nAttributes (%d):\n", d.attributeCount);
    for (int32_t i = 0; i < d.attributeCount; ++i) {
        const AttributeDescriptor& a = *d.attributeList[i];
        std::printf("  %d  %s: %d to %d, initial %d\n", i, a.label, a.lowest, a.highest, a.initialValue);
    }
    return kExitSuccess;
}

// The columns the MIDI mapping writes, found by their labels.
#include "song/midi_mapping.h"

#include <cstring>

#include "song/midi_song.h"

namespace midi_mapping {

namespace {

// One wanted column: its label, the member of Columns that receives the parameter's index, and
// whether the parameter must hold note values rather than bytes.
struct WantedColumn {
    const char* label;
    int Columns::*field;
    bool isNote;
};

// Labels are compared exactly as spelled here, so "Note lenght" only matches a parameter labelled
// that same way.
constexpr WantedColumn kWantedColumns[] = {
    {"Cutoff", &Columns::cutoff, false},     {"Resonance", &Columns::resonance, false},
    {"Envmod", &Columns::envmod, false},     {"Decay", &Columns::decay, false},
    {"Waveform", &Columns::waveform, false}, {"Note", &Columns::note, true},
    {"Volume", &Columns::volume, false},     {"Note lenght", &Columns::length, false},
    {"Slide note", &Columns::slide, true},
};

}  // namespace

Columns FindColumns(const MachineDescription& machine) {
    Columns columns;
    std::string missing;
    for (const WantedColumn& wanted : kWantedColumns) {
        // The loop does not stop at a match: if several parameters share a label and kind, the
        // last one's index is kept.
        for (int32_t i = 0; i < machine.trackParameterCount; ++i) {
            const ParameterDescriptor& p = *machine.parameterList[i];
            if (std::strcmp(p.label, wanted.label) == 0 && (p.valueKind == kNoteValue) == wanted.isNote) {
                columns.*wanted.field = i;
            }
        }
        // This relies on every Columns member starting at -1, so a column no parameter matched is
        // still negative.
        if (columns.*wanted.field < 0) {
            missing += std::string(missing.empty() ? "" : ", ") + "\"" + wanted.label + "\"" +
                       (wanted.isNote ? " (a note)" : " (a byte)");
        }
    }
    // Every missing column goes into one message, e.g. "\"Decay\" (a byte), \"Note\" (a note)",
    // rather than throwing at the first one.
    if (!missing.empty()) {
        throw MidiMachineError(std::string("the machine ") + machine.fullName + " has no track parameter " +
                               missing +
                               "; MIDI files map to Cutoff, Resonance, Envmod, Decay, Waveform, Note, "
                               "Volume, \"Note lenght\" and \"Slide note\"");
    }
    return columns;
}

// The plural is used for every count but exactly 1, so 0 reads "0 notes".
std::string Count(int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace midi_mapping

// The extension's entry: loading the machine, its description, and the
// song code's errors turned into Python exceptions.
#include <pybind11/stl.h>

#include <memory>
#include <string>

#include "bindings.h"
#include "engine/machine_host.h"
#include "engine/player.h"
#include "song/midi_song.h"
#include "song/note_names.h"
#include "song/pattern_reader.h"
#include "song/pattern_writer.h"
#include "song/smf_reader.h"

namespace {

// Set by _load, which replaces any module loaded before; Machine() reads it.
std::unique_ptr<MachineModule> gMachine;
// The identifier of Python's main thread, taken at import, which SignalPoll compares against.
unsigned long gMainThread = 0;
// The SongError type created at import; RaiseSongError builds its instances.
PyObject* gSongError = nullptr;

// 32768 samples between signal checks, about three quarters of a second at 44.1 kHz.
constexpr int64_t kSamplesBetweenSignalChecks = int64_t{1} << 15;

py::dict Parameter(int32_t index, const ParameterDescriptor& p, MachineBase& machine) {
    py::dict d;
    d["index"] = index;
    d["label"] = p.label;
    d["column"] = ColumnHeading(p);
    d["help"] = p.helpText;
    // Only note and byte kinds are named; any other kind reads "other".
    d["kind"] = p.valueKind == kNoteValue ? "note" : p.valueKind == kByteValue ? "byte" : "other";
    d["lowest"] = p.lowest;
    d["highest"] = p.highest;
    d["empty"] = p.emptyValue;
    d["initial"] = p.initialValue;
    d["flags"] = p.flagBits;
    if (p.valueKind == kNoteValue) {
        d["pattern_range"] = py::make_tuple(NoteName(p.lowest), NoteName(p.highest));
    } else {
        char low[8], high[8];
        // Masked to the low byte and printed as two hex digits: 0 and 254 give ("00", "FE").
        std::snprintf(low, sizeof low, "%02X", static_cast<unsigned>(p.lowest) & 0xFFu);
        std::snprintf(high, sizeof high, "%02X", static_cast<unsigned>(p.highest) & 0xFFu);
        d["pattern_range"] = py::make_tuple(low, high);
    }
    // Every value's text, copied at once: the machine may keep it in a
    // buffer that the next call overwrites.
    py::dict texts;
    // Values with no text are left out of the dict; highest below lowest gives an empty one.
    for (int32_t value = p.lowest; value <= p.highest; ++value) {
        const char* text = machine.ValueText(index, value);
        if (text != nullptr) texts[py::int_(value)] = std::string(text);
    }
    d["texts"] = texts;
    return d;
}

py::dict Description() {
    const MachineModule& module = Machine();
    const MachineDescription& d = module.Description();
    // Value texts come from a machine readied as for playing, as octobass info does.
    const SongSettings settings;
    // The default song settings give the machine the same timing a default song plays with.
    TimingInfo timing{settings.beatsPerMinute, settings.ticksPerBeat, settings.sampleRate,
                      static_cast<int32_t>(TickSamples(settings))};
    MachineHost host(settings.blockSize);
    const MachinePtr machine = StartMachine(module, timing, host);
    py::dict out;
    out["module"] = module.Path();
    out["name"] = d.fullName;
    out["short_name"] = d.briefName;
    out["creator"] = d.creatorName;
    out["kind"] = d.machineKind;
    out["interface_version"] = d.interfaceVersion;
    out["flags"] = d.machineFlags;
    out["tracks"] = py::make_tuple(d.lowestTrackCount, d.highestTrackCount);
    out["global_parameters"] = d.globalParameterCount;
    py::list parameters;
    // Only track parameters get a dict each; the global count is reported as a number alone.
    for (int32_t i = 0; i < d.trackParameterCount; ++i)
        parameters.append(Parameter(i, *d.parameterList[i], *machine));
    out["parameters"] = parameters;
    py::list attributes;
    for (int32_t i = 0; i < d.attributeCount; ++i) {
        const AttributeDescriptor& a = *d.attributeList[i];
        py::dict attribute;
        attribute["index"] = i;
        attribute["label"] = a.label;
        attribute["lowest"] = a.lowest;
        attribute["highest"] = a.highest;
        attribute["initial"] = a.initialValue;
        attributes.append(attribute);
    }
    out["attributes"] = attributes;
    return out;
}

// Raises SongError with the command's message and where it points.
void RaiseSongError(const std::string& message, const py::object& file, const py::object& line,
                    const py::object& column, const py::object& offset) {
    // Calls the exception type with the message to make an instance, sets its where attributes,
    // then makes it the pending Python error that pybind11 raises once the translator returns.
    py::object error = py::reinterpret_borrow<py::object>(gSongError)(message);
    error.attr("file") = file;
    error.attr("line") = line;
    error.attr("column") = column;
    error.attr("offset") = offset;
    PyErr_SetObject(gSongError, error.ptr());
}

// By value: pybind11's translator is a plain function of that signature.
void TranslateErrors(std::exception_ptr thrown) {  // NOLINT(performance-unnecessary-value-param)
    const py::object none = py::none();
    try {
        if (thrown) std::rethrow_exception(thrown);
    } catch (const PatternError& error) {
        RaiseSongError(error.what(), py::str(error.file()), py::int_(error.line()), py::int_(error.column()),
                       none);
    } catch (const MidiError& error) {
        RaiseSongError(error.what(), py::str(error.file()), none, none, py::int_(error.offset()));
    } catch (const MidiSongError& error) {
        RaiseSongError(error.what(), none, none, none, none);
    } catch (const MidiMachineError& error) {
        RaiseSongError(error.what(), none, none, none, none);
    } catch (const PlayError& error) {
        RaiseSongError(std::string("cannot play: ") + error.what(), none, none, none, none);
    } catch (const ModuleError& error) {
        PyErr_SetString(PyExc_ImportError, error.what());
    }
}

constexpr const char* kSongErrorDoc =
    "A song the song code refuses: a malformed pattern or MIDI file, or one the machine cannot play.\n\n"
    "str(error) is the command's message, \"file:line:column: message\" for a pattern file and\n"
    "\"file: byte OFFSET: message\" for a MIDI file. The attributes file, line, column and offset\n"
    "say where, each None where it does not apply.";

}  // namespace

const MachineModule& Machine() {
    if (!gMachine) throw ModuleError("no machine module loaded");
    return *gMachine;
}

std::optional<py::int_> WholeNumber(const py::handle& value) {
    // bool is rejected first because Python's bool is an int subclass; PyIndex_Check accepts
    // anything with __index__, such as NumPy integers, and PyNumber_Index returns a new reference,
    // which is stolen.
    if (py::isinstance<py::bool_>(value) || PyIndex_Check(value.ptr()) == 0) return std::nullopt;
    return py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
}

// Compared once at construction, so a poll made on another thread never takes the lock.
SignalPoll::SignalPoll() : mainThread_(PyThread_get_thread_ident() == gMainThread) {}

void SignalPoll::Samples(int64_t count) {
    if (!mainThread_) return;
    sinceCheck_ += count;
    // The lock is taken only once per kSamplesBetweenSignalChecks samples, not on every call.
    if (sinceCheck_ < kSamplesBetweenSignalChecks) return;
    sinceCheck_ = 0;
    const py::gil_scoped_acquire lock;
    // A nonzero result means a handler raised; its exception stays pending for ThrowIfRaised, and
    // stop_ is read through Flag() by the render that is running.
    if (PyErr_CheckSignals() != 0) stop_ = true;
}

void SignalPoll::ThrowIfRaised() const {
    // Throws only when the poll set stop_ and an error is still pending; error_already_set takes
    // over that pending error.
    if (stop_ && PyErr_Occurred() != nullptr) throw py::error_already_set();
}

PYBIND11_MODULE(_octobass, m) {
    m.doc() = "The Octobass engine: songs, renders and the generator (see the octobass package).";
    // threading's main_thread ident matches PyThread_get_thread_ident on that thread.
    gMainThread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    // A ValueError subclass, so except ValueError also catches song errors.
    gSongError = PyErr_NewExceptionWithDoc("octobass.SongError", kSongErrorDoc, PyExc_ValueError, nullptr);
    if (gSongError == nullptr) throw py::error_already_set();
    m.add_object("SongError", py::handle(gSongError));
    // The translator is registered before any function is defined, so every binding's errors pass
    // through it.
    py::register_exception_translator(TranslateErrors);

    m.def(
        "_load", [](const std::string& path) { gMachine = std::make_unique<MachineModule>(path); },
        py::arg("path"), "Loads the machine module every call plays through.");
    m.def("description", &Description, R"(The machine's description, as `octobass info` shows it.

A dict: name, short_name, creator, kind, interface_version, flags, tracks (lowest, highest),
global_parameters, parameters (one dict per column: index, label, column heading, help, kind
"note" or "byte", lowest, highest, empty, initial, flags, pattern_range as a pattern file
writes it, texts: the machine's text for every value), attributes (index, label, lowest,
highest, initial), and module: the path of the machine module loaded.)");
    BindSongs(m);
    BindRender(m);
}

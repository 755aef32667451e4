// Songs from pattern text, MIDI bytes and the generator, and back to text
// and MIDI, through the command's own song code.
#include <pybind11/stl.h>

#include <algorithm>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "audio/sample_converter.h"
#include "bindings.h"
#include "engine/note_ends.h"
#include "engine/player.h"
#include "names/quoted_name.h"
#include "song/generator.h"
#include "song/midi_song.h"
#include "song/pattern_reader.h"
#include "song/pattern_writer.h"
#include "song/smf_reader.h"
#include "song/smf_writer.h"

namespace {

// Each warning becomes a Python UserWarning of the form "name: warning: text"; the stack level of
// 2 points it at the caller's line rather than at this binding.
void Warn(const std::string& name, const std::vector<std::string>& warnings) {
    for (const std::string& warning : warnings) {
        const std::string text = name + ": warning: " + warning;
        PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 2);
    }
}

// The reader gets the quoted name for its messages, while the Song keeps the name as given along
// with the text itself, so ToText can hand that text back unchanged.
PythonSong FromText(const std::string& text, const std::string& name) {
    return {ReadSong(text, QuotedName(name), Machine().Description()), name, text};
}

// A whole number argument within [lowest, highest], or ValueError naming it.
int32_t WholeArgument(const py::object& value, int64_t lowest, int64_t highest, const char* name) {
    // The range check runs on the Python int before any cast. A value such as 10**30 gives a
    // ValueError instead of overflowing, and anything inside the bounds callers pass fits an
    // int32.
    const std::optional<py::int_> whole = WholeNumber(value);
    if (!whole)
        throw py::type_error(std::string(name) + " takes a whole number, not " +
                             py::str(py::type::of(value).attr("__name__")).cast<std::string>());
    const py::int_& number = *whole;
    if (number < py::int_(lowest) || number > py::int_(highest)) {
        throw py::value_error(std::string(name) + " takes " + std::to_string(lowest) + " to " +
                              std::to_string(highest) + ", not " + py::str(value).cast<std::string>());
    }
    return number.cast<int32_t>();
}

// Both forms end up in ParseChannelMap. A dict is written out in the text form first, so {2: 1,
// 10: 2} becomes "2=1,10=2", and any key or value is passed through str for the parser to judge.
std::array<int32_t, kMidiChannels> ChannelMap(const py::object& map) {
    std::string text;
    if (py::isinstance<py::str>(map)) {
        text = map.cast<std::string>();
    } else if (py::isinstance<py::dict>(map)) {
        for (const auto& [channel, track] : map.cast<py::dict>()) {
            text += (text.empty() ? "" : ",") + py::str(channel).cast<std::string>() + "=" +
                    py::str(track).cast<std::string>();
        }
    } else {
        throw py::type_error("channel_map takes a text such as \"2=1,10=2\" or a dict {channel: track}");
    }
    // The parser's invalid_argument is raised again as a ValueError prefixed with "channel_map: ",
    // matching the other argument errors.
    try {
        return ParseChannelMap(text);
    } catch (const std::invalid_argument& error) {
        throw py::value_error(std::string("channel_map: ") + error.what());
    }
}

// Each option left as None keeps the default value held in MidiImportOptions.
PythonSong FromMidi(const py::bytes& data, const std::string& name, const py::object& ticksPerBeat,
                    const py::object& channelMap, const py::object& accent, const py::object& patternRows) {
    MidiImportOptions options;
    if (!ticksPerBeat.is_none()) options.ticksPerBeat = WholeArgument(ticksPerBeat, 1, 256, "ticks_per_beat");
    if (!accent.is_none()) options.accentVelocity = WholeArgument(accent, 1, 127, "accent");
    if (!patternRows.is_none()) options.patternRows = WholeArgument(patternRows, 1, 4096, "pattern_rows");
    if (!channelMap.is_none()) options.channelTracks = ChannelMap(channelMap);
    const std::string_view bytes = data;
    const std::string quoted = QuotedName(name);
    const std::span<const uint8_t> span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    // The header check comes before ReadMidi, so bytes that are not MIDI get this error at byte 0
    // and are not parsed any further.
    if (!LooksLikeMidi(span)) throw MidiError(quoted, 0, "not a MIDI file: it does not start with \"MThd\"");
    const MidiFile file = ReadMidi(span, quoted);
    SongFromMidiResult result = SongFromMidi(file, Machine().Description(), options, quoted);
    Warn(quoted, result.warnings);
    // No text is kept, so ToText writes a MIDI song out freshly each time it is called.
    return {std::move(result.song), name, std::nullopt};
}

std::string ToText(const PythonSong& song) {
    // A song read from text or generated returns its own text; only a song without text is written
    // by WriteSongText under the import header.
    if (song.text) return *song.text;
    return WriteSongText(song.song, Machine().Description(),
                         "Imported from " + QuotedName(song.name) + " by octobass import.");
}

py::bytes ToMidi(const PythonSong& song) {
    // Whatever the conversion cannot carry comes back as warnings, which are raised under the
    // song's quoted name before the bytes are written.
    const MidiFromSongResult result = MidiFromSong(song.song, Machine().Description());
    Warn(QuotedName(song.name), result.warnings);
    const std::vector<uint8_t> bytes = WriteMidi(result.file);
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The peak of a song rendered with the default tail, 1.0 at full scale:
// what the generator fits its volumes to, measured as the command measures it.
double RenderedPeak(const Song& song) {
    // Used by GeneratePattern as its PeakMeasure while the interpreter lock is released. It
    // touches no Python objects and may run once per fitting attempt.
    const MachineModule& module = Machine();
    LevelMeter meter;
    RenderSong(module, song, RenderTail(module.Description(), song, std::nullopt),
               [&](const float* samples, int32_t count) { meter.Add(samples, count); });
    return static_cast<double>(meter.Peak());
}

// A render whose peak is within this of the limit is generated again with
// the peak measured, which settles it exactly; one below it is already what
// the measured text would be (the generator lowers only songs above -1 dBFS).
constexpr float kRefitAbove = 0.8413951416f;  // -1.5 dBFS

// The first pattern is generated without fitting and rendered once. Only when that peak is close
// to the limit is the pattern generated again with RenderedPeak fitting its volumes.
py::object Generate(const py::object& seed, const std::string& style, const std::string& key,
                    const std::string& scale, const py::object& bars, const py::object& tracks,
                    const py::object& tempo, const py::object& ticksPerBeat, const py::object& swing,
                    bool render) {
    GeneratorOptions options;
    const std::optional<py::int_> whole = WholeNumber(seed);
    if (!whole) throw py::type_error("seed takes a whole number 0 to 18446744073709551615");
    // The seed is compared as a Python int, so a negative seed or one above 2**64-1 is a
    // ValueError rather than a wrapped cast.
    if (*whole < py::int_(0) || *whole > py::int_(std::numeric_limits<uint64_t>::max())) {
        throw py::value_error("seed takes a whole number 0 to 18446744073709551615, not " +
                              py::str(seed).cast<std::string>());
    }
    options.seed = whole->cast<uint64_t>();
    options.style = style;
    options.key = key;
    options.scale = scale;
    options.bars = WholeArgument(bars, 1, kMaxGeneratedBars, "bars");
    options.tracks = WholeArgument(tracks, 1, 1000, "tracks");
    options.beatsPerMinute = WholeArgument(tempo, kLowestTempo, kHighestTempo, "tempo");
    options.ticksPerBeat = WholeArgument(ticksPerBeat, 1, 256, "ticks_per_beat");
    options.swingPercent = WholeArgument(swing, kStraightSwing, kHighestSwing, "swing");
    // Called only for its checks; the resolved copy is dropped because GeneratePattern resolves
    // the same options again.
    ResolveGeneratorOptions(options);  // GeneratorError, a ValueError, names what is wrong
    const MachineDescription& machine = Machine().Description();
    // The song's level is fitted by rendering it: that render is kept as its
    // samples, and a second one made only when the level had to be fitted.
    std::string text;
    {
        const py::gil_scoped_release unlocked;
        // With no measure given, FitVolumes is skipped and the Volume bytes stay as generated.
        text = GeneratePattern(options, machine);
    }
    PythonSong song = FromText(text, "song.txt");
    // This render uses the defaults of octobass.render (auto tail, no gain, no mute or solo), so
    // it equals what a caller would get from render(song).
    py::array samples = RenderDefault(song.song);
    const py::array_t<float> view = samples;
    float peak = 0;
    // The peak is the largest absolute sample, so a negative swing counts as much as a positive
    // one: samples of 0.5 and -0.9 give a peak of 0.9.
    for (const float sample : std::span<const float>(view.data(), static_cast<size_t>(view.size())))
        peak = std::max(peak, sample < 0 ? -sample : sample);
    // A peak of 0.9, for example, is above 0.8414, so the song is generated again and its volumes
    // are fitted; a peak of 0.8 keeps the first text and samples.
    if (peak > kRefitAbove) {
        {
            const py::gil_scoped_release unlocked;
            text = GeneratePattern(options, machine, RenderedPeak);
        }
        // Fitting may leave every byte as it was. In that case the first render still matches the
        // song and is not repeated.
        const bool changed = text != *song.text;
        song = FromText(text, "song.txt");
        if (render && changed) samples = RenderDefault(song.song);
    }
    // Without render the first render is discarded and only the Song is returned; with it, a
    // (song, samples) tuple is returned.
    if (!render) return py::cast(std::move(song));
    return py::make_tuple(std::move(song), samples);
}

py::dict Attributes(const PythonSong& song) {
    const MachineDescription& machine = Machine().Description();
    py::dict attributes;
    // Label i of the machine is paired with value i of the song; at() throws if the song holds
    // fewer values than the machine has attributes.
    for (int32_t i = 0; i < machine.attributeCount; ++i)
        attributes[machine.attributeList[i]->label] =
            song.song.settings.attributes.at(static_cast<size_t>(i));
    return attributes;
}

std::vector<std::string> OrderNames(const PythonSong& song) {
    std::vector<std::string> names;
    // The order holds pattern indices, so a pattern played twice shows up twice here.
    for (const int32_t index : song.song.order)
        names.push_back(song.song.patterns.at(static_cast<size_t>(index)).name);
    return names;
}

std::vector<std::string> PatternNames(const PythonSong& song) {
    std::vector<std::string> names;
    for (const Pattern& pattern : song.song.patterns) names.push_back(pattern.name);
    return names;
}

}  // namespace

void BindSongs(py::module_& m) {
    py::class_<PythonSong> song(m, "Song",
                                R"(A song: the settings, patterns and order list the command reads from a
pattern file or maps from a MIDI file. Make one with Song.from_text, Song.from_midi or
octobass.generate; its settings are read-only attributes.)");
    song.def_static("from_text", &FromText, py::arg("text"), py::arg("name") = "song.txt",
                    R"(The song of a pattern file's text, read as `octobass render` reads a file called
name. Raises SongError with the command's message "name:line:column: message".)")
        .def_static("from_midi", &FromMidi, py::arg("data"), py::arg("name") = "song.mid", py::kw_only(),
                    py::arg("ticks_per_beat") = py::none(), py::arg("channel_map") = py::none(),
                    py::arg("accent") = py::none(), py::arg("pattern_rows") = py::none(),
                    R"(The song of a Standard MIDI File's bytes, mapped as `octobass import` maps it.

ticks_per_beat (1 to 256), channel_map ("2=1,10=2" or {2: 1, 10: 2}), accent (1 to 127)
and pattern_rows (1 to 4096) are the command's --ticks-per-beat, --channel-map, --accent
and --pattern-rows; None keeps the command's default. What the mapping loses is warned
about with warnings.warn. Raises SongError ("name: byte OFFSET: message").)")
        .def("to_text", &ToText, R"(The song as pattern text: the text it was read from or generated as,
else (a MIDI song) what `octobass import` writes.)")
        .def("to_midi", &ToMidi, R"(The song as Standard MIDI File bytes, as `octobass export` writes
them; what other programs will not hear is warned about with warnings.warn.)")
        .def_property_readonly(
            "name", [](const PythonSong& s) { return s.name; }, "The file name errors carry.")
        .def_property_readonly(
            "sample_rate", [](const PythonSong& s) { return s.song.settings.sampleRate; },
            "Samples per second of its renders.")
        .def_property_readonly(
            "tempo", [](const PythonSong& s) { return s.song.settings.beatsPerMinute; },
            "Beats per minute at the start.")
        .def_property_readonly(
            "ticks_per_beat", [](const PythonSong& s) { return s.song.settings.ticksPerBeat; },
            "Rows per beat.")
        .def_property_readonly(
            "tracks", [](const PythonSong& s) { return s.song.settings.tracks; },
            "Tracks, each a voice of the machine.")
        .def_property_readonly(
            "block_size", [](const PythonSong& s) { return s.song.settings.blockSize; },
            "Samples per Render call of the machine.")
        .def_property_readonly(
            "swing", [](const PythonSong& s) { return s.song.settings.swingPercent; },
            "Percent of two ticks the first row of each pair takes (50 straight).")
        .def_property_readonly("attributes", &Attributes, "The machine's attributes: {label: value}.")
        .def_property_readonly("patterns", &PatternNames, "The patterns' names.")
        .def_property_readonly("order", &OrderNames, "The order list, as pattern names, repeats written out.")
        .def_property_readonly(
            "samples", [](const PythonSong& s) { return SongSamples(s.song, 0.0); },
            "Samples of the song's ticks, before any tail.")
        .def("__repr__", [](const PythonSong& s) {
            // The count shown is the length of the order list, so repeats are included; it is not
            // the number of distinct patterns.
            return "<octobass.Song " + QuotedName(s.name) + ": " + std::to_string(s.song.settings.tracks) +
                   " track(s), " + std::to_string(s.song.order.size()) + " pattern(s) played, tempo " +
                   std::to_string(s.song.settings.beatsPerMinute) + ">";
        });
    // Shown as the package's own class, where it is used from.
    song.attr("__module__") = "octobass";

    // Only seed may be passed by position; every other option is keyword-only.
    m.def("generate", &Generate, py::arg("seed") = 1, py::kw_only(), py::arg("style") = "acid",
          py::arg("key") = "A", py::arg("scale") = "minor", py::arg("bars") = 2, py::arg("tracks") = 1,
          py::arg("tempo") = 125, py::arg("ticks_per_beat") = 4, py::arg("swing") = kStraightSwing,
          py::arg("render") = false,
          R"(A seeded bass line as a Song whose to_text() equals `octobass generate` with the same options.

seed: 0 to 2**64-1; style: acid, sub, walking, arpeggio or any; key: C to B or any; scale:
major, minor, dorian, phrygian, minor-pentatonic, chromatic or any; bars: 1 to 256;
tracks; tempo: 1 to 1000; ticks_per_beat: 1 to 256; swing: 50 to 75. "any" picks from the
seed. Raises ValueError naming an option out of range.

The generator fits the song's level by rendering it; render=True returns (song, samples)
with that render, the samples of octobass.render(song), for the cost of one render.
Gives up the interpreter lock while it generates and renders.)");
}

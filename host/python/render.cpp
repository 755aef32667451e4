// octobass.render: a song played through the machine straight into a NumPy
// array, the samples a float file of `octobass render` holds, with the
// interpreter's lock given up while the machine plays.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/sample_converter.h"
#include "bindings.h"
#include "engine/note_ends.h"
#include "engine/player.h"

namespace {

constexpr double kMaxGainDb = 100.0;
constexpr double kDefaultNormalizeDbfs = -1.0;

// A real number given as any number Python can make a float of (int, float,
// NumPy's scalars), else nothing; bool and text are no numbers here.
std::optional<double> RealNumber(const py::handle& value) {
    if (py::isinstance<py::bool_>(value) || py::isinstance<py::str>(value) ||
        PyNumber_Check(value.ptr()) == 0)
        return std::nullopt;
    const double number = PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    return number;
}

std::optional<double> TailArgument(const py::object& tail) {
    if (py::isinstance<py::str>(tail) && tail.cast<std::string>() == "auto") return std::nullopt;
    const std::string wrong = "tail takes \"auto\" or seconds from 0 to " +
                              std::to_string(static_cast<int>(kMaxTailSeconds)) + ", not " +
                              py::repr(tail).cast<std::string>();
    const std::optional<double> given = RealNumber(tail);
    if (!given) {
        if (py::isinstance<py::str>(tail)) throw py::value_error(wrong);
        throw py::type_error(wrong);
    }
    const double seconds = *given;
    if (!(seconds >= 0 && seconds <= kMaxTailSeconds)) throw py::value_error(wrong);
    return seconds;
}

// The level a render is written at: gain in decibels, or a peak to
// normalize to; as the command's --gain and --normalize.
struct Level {
    double gainDb = 0;
    std::optional<double> normalizeDbfs;
};

Level LevelArguments(const py::object& gain, const py::object& normalize) {
    Level level;
    const std::optional<double> decibels = RealNumber(gain);
    if (!decibels) throw py::type_error("gain takes decibels, -100 to 100");
    level.gainDb = *decibels;
    if (!(level.gainDb >= -kMaxGainDb && level.gainDb <= kMaxGainDb))
        throw py::value_error("gain takes decibels from -100 to 100, not " +
                              py::repr(gain).cast<std::string>());
    if (normalize.is_none() || (py::isinstance<py::bool_>(normalize) && !normalize.cast<bool>()))
        return level;
    if (py::isinstance<py::bool_>(normalize)) {
        level.normalizeDbfs = kDefaultNormalizeDbfs;
    } else if (const std::optional<double> peak = RealNumber(normalize); !peak) {
        throw py::type_error("normalize takes a peak in dBFS, -100 to 0, True for -1, or None");
    } else {
        level.normalizeDbfs = *peak;
        if (!(*level.normalizeDbfs >= -kMaxGainDb && *level.normalizeDbfs <= 0)) {
            throw py::value_error("normalize takes a peak from -100 to 0 dBFS, not " +
                                  py::repr(normalize).cast<std::string>());
        }
    }
    if (level.gainDb != 0) throw py::value_error("gain and normalize set the level twice; give one");
    return level;
}

std::vector<int32_t> TrackList(const py::object& tracks, int32_t count, const char* name) {
    const std::string wrong = std::string(name) + " takes track numbers 1 to " + std::to_string(count);
    if (py::isinstance<py::str>(tracks) || !py::isinstance<py::iterable>(tracks))
        throw py::type_error(wrong + " in a list or tuple");
    std::vector<int32_t> list;
    for (const py::handle& item : tracks.cast<py::iterable>()) {
        const std::optional<py::int_> whole = WholeNumber(item);
        if (!whole) throw py::type_error(wrong + ", not " + py::repr(item).cast<std::string>());
        const py::int_& track = *whole;
        if (track < py::int_(1) || track > py::int_(count))
            throw py::value_error(wrong + ", not " + py::repr(item).cast<std::string>());
        list.push_back(track.cast<int32_t>());
    }
    return list;
}

// Tracks left silent by solo (every other one) and mute, as the command's
// --solo and --mute.
std::vector<int32_t> SilentTracks(int32_t tracks, const py::object& mute, const py::object& solo) {
    std::set<int32_t> silent;
    const std::vector<int32_t> soloed = TrackList(solo, tracks, "solo");
    if (!soloed.empty()) {
        for (int32_t track = 1; track <= tracks; ++track) silent.insert(track);
        for (const int32_t track : soloed) silent.erase(track);
    }
    for (const int32_t track : TrackList(mute, tracks, "mute")) silent.insert(track);
    return {silent.begin(), silent.end()};
}

// Plays song into out[0], out[stride], ... (at most capacity samples) at the
// level asked, each sample as a float file holds it; returns the samples
// rendered. Called without the lock. A normalized render keeps the machine's
// samples first and scales them in place once the peak is known, which
// gives the bits of the command's two passes in one.
int64_t RenderInto(const MachineModule& module, const Song& song, const Tail& tail, const Level& level,
                   float* out, ptrdiff_t stride, int64_t capacity, SignalPoll& poll) {
    // Exactly 1 unless asked: the samples stay as the machine made them.
    const double gain = level.gainDb != 0 ? DecibelsToGain(level.gainDb) : 1.0;
    const LevelMeter writing(level.normalizeDbfs ? 1.0 : gain);
    const bool raw = level.normalizeDbfs.has_value();
    int64_t at = 0;
    RenderSong(
        module, song, tail,
        [&](const float* samples, int32_t count) {
            if (count > capacity - at) throw std::logic_error("the render ran past its length");
            float* to = out + at * stride;
            if (raw) {
                for (int32_t i = 0; i < count; ++i) to[i * stride] = samples[i];
            } else {
                for (int32_t i = 0; i < count; ++i) to[i * stride] = writing.FullScale(samples[i]);
            }
            at += count;
            poll.Samples(count);
        },
        poll.Flag());
    if (raw) {
        LevelMeter measured;
        for (int64_t i = 0; i < at; ++i) measured.Add(out[i * stride]);
        // A silent render is left as it is.
        const LevelMeter scaling(measured.Peak() > 0 ? DecibelsToGain(*level.normalizeDbfs) /
                                                           static_cast<double>(measured.Peak())
                                                     : 1.0);
        for (int64_t i = 0; i < at; ++i) out[i * stride] = scaling.FullScale(out[i * stride]);
    }
    return at;
}

py::array_t<float> Render(const PythonSong& python, const py::object& tailArgument, const py::object& gain,
                          const py::object& normalize, const py::object& mute, const py::object& solo,
                          bool stems) {
    const MachineModule& module = Machine();
    const MachineDescription& machine = module.Description();
    const Song& song = python.song;
    const std::optional<double> tailSeconds = TailArgument(tailArgument);
    const Level level = LevelArguments(gain, normalize);
    const std::vector<int32_t> silent = SilentTracks(song.settings.tracks, mute, solo);
    SignalPoll poll;
    const Song mix = silent.empty() ? song : SilenceTracks(song, machine, silent);
    const Tail tail = RenderTail(machine, mix, tailSeconds);
    const int64_t most = SongSamples(mix, 0.0) + tail.samples;

    if (!stems) {
        py::array_t<float> out(static_cast<py::ssize_t>(most));
        float* data = out.mutable_data();
        int64_t rendered = 0;
        {
            const py::gil_scoped_release unlocked;
            rendered = RenderInto(module, mix, tail, level, data, 1, most, poll);
        }
        poll.ThrowIfRaised();
        // A tail that ends at silence ends sooner: the array shrinks in place.
        if (rendered < most) out.resize({static_cast<py::ssize_t>(rendered)}, false);
        return out;
    }

    // Stems last as long as the mix, so that they add up to it sample for
    // sample: its tail, once a render of it has found where it ends.
    int64_t frames = most;
    if (tail.untilSilent) {
        const py::gil_scoped_release unlocked;
        frames =
            RenderSong(
                module, mix, tail, [&](const float*, int32_t count) { poll.Samples(count); }, poll.Flag())
                .samples;
    }
    poll.ThrowIfRaised();
    const int32_t tracks = song.settings.tracks;
    const double stemSeconds =
        tailSeconds ? *tailSeconds
                    : static_cast<double>(frames - SongSamples(mix, 0.0)) / mix.settings.sampleRate;
    py::array_t<float> out({static_cast<py::ssize_t>(frames), static_cast<py::ssize_t>(tracks)});
    float* data = out.mutable_data();
    std::fill(data, data + frames * tracks, 0.0f);
    {
        const py::gil_scoped_release unlocked;
        for (int32_t track = 1; track <= tracks && !poll.Flag()->load(); ++track) {
            if (std::find(silent.begin(), silent.end(), track) != silent.end()) continue;
            std::vector<int32_t> others;
            for (int32_t other = 1; other <= tracks; ++other)
                if (other != track) others.push_back(other);
            const Song part = SilenceTracks(song, machine, others);
            RenderInto(module, part, RenderTail(machine, part, stemSeconds), level, data + (track - 1),
                       tracks, frames, poll);
        }
    }
    poll.ThrowIfRaised();
    return out;
}

}  // namespace

py::array RenderDefault(const Song& song) {
    return Render(PythonSong{song, "", std::nullopt}, py::str("auto"), py::float_(0.0), py::none(),
                  py::tuple(), py::tuple(), false);
}

void BindRender(py::module_& m) {
    m.def("render", &Render, py::arg("song"), py::kw_only(), py::arg("tail") = "auto", py::arg("gain") = 0.0,
          py::arg("normalize") = py::none(), py::arg("mute") = py::tuple(), py::arg("solo") = py::tuple(),
          py::arg("stems") = false,
          R"(Plays song through the machine: a float32 NumPy array, mono, at song.sample_rate.

The samples equal, bit for bit, those of `octobass render SONG -o OUT.wav --format float`
with the same options: full scale is 1.0, samples beyond it are kept.
tail: "auto" (until every voice is off) or seconds, 0 to 3600.
gain: decibels, -100 to 100. normalize: a peak in dBFS (-100 to 0), True for -1, or None.
mute, solo: track numbers (from 1) to leave silent, or to play alone.
stems: an array of shape (samples, song.tracks), one column per track, each as
`octobass render --stems` writes it; silent tracks' columns hold zeros. The columns add
up to the mix.

The engine writes straight into the array, and the interpreter's lock is given up while
it plays, so threads render in parallel. Ctrl-C stops a render with KeyboardInterrupt.
Raises SongError for a song the machine cannot play, ValueError or TypeError naming a bad
argument.)");
}

// The pieces of import octobass: the loaded machine, the song a Python
// object holds, errors as Python exceptions, and renders that give the
// interpreter back its lock.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/module_loader.h"
#include "song/song.h"

namespace py = pybind11;

// The machine module every call plays through, loaded once by the package
// (_load) from its own lib/ folder; throws ModuleError before that.
const MachineModule& Machine();

// A song as Python sees it: what the command would read from a file, with
// the text it was read from when it came from one (or from the generator).
struct PythonSong {
    Song song;
    std::string name;                 // the file name its errors and texts carry
    std::optional<std::string> text;  // pattern text as given or generated
};

// Polls for Python's signals while the lock is given up: on the main thread
// only (where Python runs its handlers), every so many samples, it takes the
// lock back for PyErr_CheckSignals and raises the stop flag when a handler
// raised (Ctrl-C's KeyboardInterrupt). Other threads never wait for the lock.
class SignalPoll {
public:
    SignalPoll();  // with the lock held
    void Samples(int64_t count);
    const std::atomic<bool>* Flag() const { return &stop_; }
    // With the lock held: raises the handler's exception, if one was raised.
    void ThrowIfRaised() const;

private:
    bool mainThread_;
    int64_t sinceCheck_ = 0;
    std::atomic<bool> stop_{false};
};

// The samples of `octobass render --format float` of song with its default
// options (tail auto, no gain), rendered without the lock into a new array.
py::array RenderDefault(const Song& song);

// A whole number given as any integer Python knows (int, NumPy's), else
// nothing; bool is no number here.
std::optional<py::int_> WholeNumber(const py::handle& value);

// The bindings, one function per file.
void BindSongs(py::module_& module);
void BindRender(py::module_& module);

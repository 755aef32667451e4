// The mapping between MIDI songs and the machine's rows. Import: notes are
// paired per channel and key, quantised to rows, made monophonic per track
// (legato becomes a slide), controllers become column values on their row,
// tempo changes become tempo changes at a row. Export walks the rows in play
// order and writes them back as MIDI events. Every rule that loses something
// is counted and reported as a warning line.
#include "song/midi_song.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <queue>
#include <span>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "contract/note_byte.h"
#include "song/note_names.h"
#include "song/pattern_reader.h"
#include "song/pattern_writer.h"

namespace {

// The bits of one type read as another of the same size: std::bit_cast,
// which the WebAssembly build's C++ library (Emscripten 3.1.6) lacks.
template <typename To, typename From>
To BitCast(const From& from) {
    static_assert(sizeof(To) == sizeof(From));
    To to;
    std::memcpy(&to, &from, sizeof to);
    return to;
}

constexpr int32_t kExportTicksPerRow = 24;
constexpr uint32_t kDefaultMidiTempo = 500'000;  // 120 quarter notes per minute until a file says otherwise
constexpr int64_t kMicrosecondsPerMinute = 60'000'000;
constexpr int64_t kMaxMidiTempo = 0xFFFFFF;  // microseconds per quarter note, three bytes
constexpr int32_t kMaxTicksPerBeat = 256;
constexpr int32_t kMaxPatternRows = 4096;
constexpr int64_t kMaxPatterns = 1024;
constexpr int32_t kBarsPerPattern = 4;
constexpr int64_t kMaxBeatsPerBar = 32;
constexpr int32_t kFallbackPatternRows = 64;
constexpr int kMaxVelocity = 127;
constexpr int kMaxControllerValue = 127;
constexpr int kFullVolume = 128;  // Volume 80 hex, where velocity 127 lands

// Where each column the mapping writes sits in the machine's row.
struct Columns {
    int cutoff = -1;
    int resonance = -1;
    int envmod = -1;
    int decay = -1;
    int waveform = -1;
    int note = -1;
    int volume = -1;
    int length = -1;
    int slide = -1;
};

struct WantedColumn {
    const char* label;
    int Columns::*field;
    bool isNote;
};

constexpr WantedColumn kWantedColumns[] = {
    {"Cutoff", &Columns::cutoff, false},     {"Resonance", &Columns::resonance, false},
    {"Envmod", &Columns::envmod, false},     {"Decay", &Columns::decay, false},
    {"Waveform", &Columns::waveform, false}, {"Note", &Columns::note, true},
    {"Volume", &Columns::volume, false},     {"Note lenght", &Columns::length, false},
    {"Slide note", &Columns::slide, true},
};

Columns FindColumns(const MachineDescription& machine) {
    Columns columns;
    std::string missing;
    for (const WantedColumn& wanted : kWantedColumns) {
        for (int32_t i = 0; i < machine.trackParameterCount; ++i) {
            const ParameterDescriptor& p = *machine.parameterList[i];
            if (std::strcmp(p.label, wanted.label) == 0 && (p.valueKind == kNoteValue) == wanted.isNote) {
                columns.*wanted.field = i;
            }
        }
        if (columns.*wanted.field < 0) {
            missing += std::string(missing.empty() ? "" : ", ") + "\"" + wanted.label + "\"" +
                       (wanted.isNote ? " (a note)" : " (a byte)");
        }
    }
    if (!missing.empty()) {
        throw MidiMachineError(std::string("the machine ") + machine.fullName + " has no track parameter " +
                               missing +
                               "; MIDI files map to Cutoff, Resonance, Envmod, Decay, Waveform, Note, "
                               "Volume, \"Note lenght\" and \"Slide note\"");
    }
    return columns;
}

const ParameterDescriptor& Param(const MachineDescription& machine, int column) {
    return *machine.parameterList[column];
}

// A hash of bytes: finds candidates for equal patterns.
uint64_t HashBytes(std::span<const uint8_t> bytes) {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// n / d to the nearest whole number, an exact half rounding up (n >= 0, d > 0).
int64_t RoundDiv(int64_t n, int64_t d) { return (2 * n + d) / (2 * d); }

// A 7-bit value on a parameter's range, 127 at the top; and back.
uint8_t FromSevenBits(int value, const ParameterDescriptor& p) {
    return static_cast<uint8_t>(p.lowest +
                                RoundDiv(int64_t{value} * (p.highest - p.lowest), kMaxControllerValue));
}
uint8_t ToSevenBits(int byte, const ParameterDescriptor& p) {
    if (p.highest <= p.lowest) return 0;
    const int64_t offset = std::clamp(byte - p.lowest, 0, p.highest - p.lowest);
    return static_cast<uint8_t>(RoundDiv(offset * kMaxControllerValue, p.highest - p.lowest));
}

// Velocity as Volume: 127 is 80 hex, never below 01; and back.
uint8_t VolumeFromVelocity(int velocity, const ParameterDescriptor& p) {
    const int64_t volume = RoundDiv(int64_t{velocity} * kFullVolume, kMaxVelocity);
    return static_cast<uint8_t>(
        std::clamp<int64_t>(volume, std::max(1, p.lowest), std::min(kFullVolume, p.highest)));
}
uint8_t VelocityFromVolume(int volume) {
    return static_cast<uint8_t>(
        std::clamp<int64_t>(RoundDiv(int64_t{volume} * kMaxVelocity, kFullVolume), 1, kMaxVelocity));
}

std::string Count(int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What the import lost on one channel, or on a group of channels sharing a track.
struct Losses {
    int64_t unmappedNotes = 0;
    int64_t unended = 0;
    int64_t outOfRange = 0;
    int64_t overlapping = 0;
    int64_t tooLong = 0;
    int64_t lengthened = 0;
    int64_t replacedControls = 0;
    int64_t badPrograms = 0;
    int64_t ignored = 0;
};

// How many of a kind moved to the row grid, and the furthest, in milliseconds.
struct Moves {
    int64_t count = 0;
    double furthest = 0;
    void Add(double shift) {
        if (shift <= 0) return;
        ++count;
        furthest = std::max(furthest, shift);
    }
};

// Rows fit 32 bits: a file whose end lies past the longest song is refused
// before any note is gathered. Orders count events, at most kMaxMidiEvents.
// A note is kept from its note-on: while it is held, endRow keeps the bits of
// its start's shift (a float, in milliseconds) and order the place of the
// next newer note held on its key, so that pairing needs no second store.
struct ImportNote {
    int32_t startRow;
    int32_t endRow;
    uint32_t order;  // in play order of the note-offs, to keep sorting stable
    uint8_t note;    // the machine's note byte
    uint8_t velocity;
    // Once placed: the note it slides to (the empty value for none), and
    // its Note lenght in rows, at most the column's highest, a byte.
    uint8_t slide;
    uint8_t rows;
};

struct ImportControl {
    int32_t row;
    uint32_t order;
    uint8_t column;
    uint8_t value;
};

class Importer {
public:
    Importer(const MidiFile& file, const MachineDescription& machine, const MidiImportOptions& options,
             const std::string& fileName)
        : file_(file),
          machine_(machine),
          options_(options),
          fileName_(fileName),
          columns_(FindColumns(machine)) {}

    SongFromMidiResult Run() {
        CheckOptions();
        Gather();
        SongFromMidiResult result;
        result.song = EmptySong(machine_);
        Song& song = result.song;
        song.settings.ticksPerBeat = options_.ticksPerBeat;
        song.settings.tracks = std::max({1, machine_.lowestTrackCount, usedTracks_});
        PlaceNotes();
        const int64_t rows = SongRows();
        RefuseLength(rows);
        const int32_t patternRows = PatternRows(rows);
        SortControls();
        ReportMoves(noteMoves_, "note", "notes");
        ReportMoves(controlMoves_, "control or program change", "control and program changes");
        ReportMoves(tempoMoves_, "tempo change", "tempo changes");
        if (laterTimeSignatures_ > 0) {
            warnings_.push_back(Count(laterTimeSignatures_, "later time signature", "later time signatures") +
                                (laterTimeSignatures_ == 1 ? " was" : " were") +
                                " ignored: every pattern has the length of the first");
        }
        const std::vector<std::pair<int64_t, int32_t>> tempos = Tempos(song.settings.beatsPerMinute, rows);
        Split(song, static_cast<size_t>(song.settings.tracks), rows, patternRows, tempos);
        result.warnings = std::move(warnings_);
        for (size_t track = 0; track < kMaxTracks; ++track) ReportTrack(track, result.warnings);
        for (int channel = 0; channel < kMidiChannels; ++channel) ReportChannel(channel, result.warnings);
        return result;
    }

    // The rows the file's events make on a grid of a given size, as the
    // mapping writes them: what the song our export stores is told apart
    // from. Rows and notes past the grid are left out.
    std::vector<uint8_t> Grid(size_t tracks, int64_t rows) {
        CheckOptions();
        Gather();
        if (static_cast<size_t>(usedTracks_) > tracks) {
            throw MidiSongError(fileName_ + ": the stored song has fewer tracks than the file");
        }
        PlaceNotes();
        SortControls();
        std::vector<uint8_t> grid = EmptyRows(tracks, rows);
        RowWriter writer(*this, tracks);
        writer.Write(0, rows, grid.data());
        return grid;
    }

private:
    static constexpr size_t kMaxTracks = 8;
    static constexpr uint32_t kNoNote = UINT32_MAX;
    static constexpr uint8_t kMaxKey = 127;
    static constexpr size_t kKeys = size_t{kMidiChannels} * 128;
    // The notes held on one channel's key: a queue through notes_ from the
    // oldest, or for a key outside the machine's notes only how many.
    struct HeldKey {
        uint32_t first = kNoNote;
        uint32_t last = kNoNote;
        uint32_t outOfRange = 0;
    };

    void CheckOptions() const {
        if (options_.ticksPerBeat < 1 || options_.ticksPerBeat > kMaxTicksPerBeat) {
            throw MidiSongError(fileName_ + ": ticks per beat must be 1 to 256");
        }
        for (int channel = 0; channel < kMidiChannels; ++channel) {
            const int32_t track = options_.channelTracks[channel];
            if (track >= machine_.highestTrackCount || track >= static_cast<int32_t>(kMaxTracks)) {
                throw MidiSongError(fileName_ + ": channel " + std::to_string(channel + 1) +
                                    " is mapped to track " + std::to_string(track + 1) +
                                    "; the machine plays " + std::to_string(machine_.highestTrackCount) +
                                    " tracks");
            }
        }
    }

    // Events and rows handled between two looks at the stop flag: some
    // tens of microseconds of work.
    static constexpr size_t kStopPollEvents = 4096;

    void PollStop() const {
        if (options_.stop != nullptr && options_.stop->load(std::memory_order_relaxed)) {
            throw MidiImportStopped(fileName_ + ": import stopped");
        }
    }

    void RefuseLength(int64_t rows) const {
        if (rows > kMaxMidiSongRows) {
            throw MidiSongError(fileName_ + ": the song would be " + std::to_string(rows) + " rows long at " +
                                std::to_string(options_.ticksPerBeat) + " rows per beat; at most " +
                                std::to_string(kMaxMidiSongRows) + " are played");
        }
    }

    // How far a tick moves in milliseconds to reach its row, at the tempo
    // in force; row is Row(tick).
    double Shift(int64_t tick, int32_t row) {
        const int64_t apart = std::abs(int64_t{row} * file_.ticksPerQuarter - tick * ticksPerBeat());
        if (apart == 0) return 0;
        // Files on a grid move many events by the same amount: the last
        // answer is kept rather than divided out again.
        if (apart != shiftApart_ || tempo_ != shiftTempo_) {
            shiftApart_ = apart;
            shiftTempo_ = tempo_;
            const double ticks = static_cast<double>(apart) / ticksPerBeat();
            shift_ = ticks * tempo_ / file_.ticksPerQuarter / 1000.0;
        }
        return shift_;
    }

    int32_t ticksPerBeat() const { return options_.ticksPerBeat; }

    void ReportMoves(const Moves& moves, const char* one, const char* many) {
        if (moves.count == 0) return;
        char furthest[32];
        std::snprintf(furthest, sizeof furthest, "%.1f ms", moves.furthest);
        warnings_.push_back(Count(moves.count, one, many) + (moves.count == 1 ? " was" : " were") +
                            " moved to the row grid, " + (moves.count == 1 ? "by " : "the furthest by ") +
                            furthest);
    }

    int32_t Row(int64_t tick) const {
        return static_cast<int32_t>(RoundDiv(tick * options_.ticksPerBeat, file_.ticksPerQuarter));
    }

    // Every event in play order: by tick, then track, then place in track.
    void Gather() {
        // Room for every note up front, so that the lists never grow; and
        // the latest event, in one look at them all.
        std::array<size_t, kMaxTracks> noteOns{};
        int64_t lastTick = 0;
        for (const MidiTrack& track : file_.tracks) {
            endTick_ = std::max(endTick_, track.endTick);
            for (const MidiEvent& e : track.events) {
                lastTick = std::max(lastTick, e.tick);
                if (e.kind != MidiEventKind::kChannel || e.Type() != kMidiNoteOn || e.data2 == 0) continue;
                if (const int32_t k = options_.channelTracks[e.Channel()]; k >= 0)
                    ++noteOns[static_cast<size_t>(k)];
            }
        }
        // Notes still held at the end end there, or where they started when
        // that is later: only then is each start's tick kept.
        keepTicks_ = lastTick > endTick_;
        for (size_t k = 0; k < kMaxTracks; ++k) notes_[k].reserve(noteOns[k]);
        for (int key = 0; key < 128; ++key) {
            const std::optional<uint8_t> note = NoteByteFromMidi(key);
            const ParameterDescriptor& p = Param(machine_, columns_.note);
            noteBytes_[static_cast<size_t>(key)] =
                note && *note >= p.lowest && *note <= p.highest ? *note : int16_t{-1};
        }
        // The tracks merged: a heap of each track's next event, earliest
        // tick first, the earlier track first on a tie.
        struct Next {
            int64_t tick;
            size_t track;
            size_t index;
            bool operator>(const Next& other) const {
                return std::tie(tick, track) > std::tie(other.tick, other.track);
            }
        };
        std::priority_queue<Next, std::vector<Next>, std::greater<>> next;
        for (size_t i = 0; i < file_.tracks.size(); ++i) {
            const MidiTrack& track = file_.tracks[i];
            if (!track.events.empty()) next.push({track.events.front().tick, i, 0});
        }
        // The song lasts at least to the end of its longest track.
        RefuseLength((endTick_ * options_.ticksPerBeat + file_.ticksPerQuarter - 1) / file_.ticksPerQuarter);
        size_t polled = 0;
        while (!next.empty()) {
            const Next first = next.top();
            next.pop();
            const std::vector<MidiEvent>& events = file_.tracks[first.track].events;
            // The track's events run on while they come before every other
            // track's next one: one track alone never touches the heap.
            for (size_t index = first.index; index < events.size(); ++index) {
                if (index > first.index && !next.empty() &&
                    std::tie(events[index].tick, first.track) > std::tie(next.top().tick, next.top().track)) {
                    next.push({events[index].tick, first.track, index});
                    break;
                }
                if (++polled % kStopPollEvents == 0) PollStop();
                Take(events[index]);
            }
        }
        // A note still held when its track ends ends there.
        for (size_t index = 0; index < kKeys; ++index) {
            const int channel = static_cast<int>(index / 128);
            HeldKey& held = held_[index];
            channelLosses_[channel].unended += held.outOfRange;
            channelLosses_[channel].outOfRange += held.outOfRange;
            const auto track = static_cast<size_t>(options_.channelTracks[channel]);
            while (held.first != kNoNote) {
                ++channelLosses_[channel].unended;
                EndNote(track, held,
                        keepTicks_ ? std::max(endTick_, startTicks_[track][held.first]) : endTick_);
            }
        }
        for (std::vector<int64_t>& ticks : startTicks_) ticks = {};
    }

    // One event, in play order.
    void Take(const MidiEvent& event) {
        const int64_t tick = event.tick;
        if (event.kind == MidiEventKind::kTempo) {
            tempoMoves_.Add(Shift(tick, Row(tick)));
            tempo_ = event.tempo;
            tempos_.push_back({tick, event.tempo});
            return;
        }
        if (event.kind == MidiEventKind::kTimeSignature) {
            if (!timeSignature_) {
                timeSignature_ = event.timeSignature;
            } else if ((*timeSignature_)[0] != event.timeSignature[0] ||
                       (*timeSignature_)[1] != event.timeSignature[1]) {
                ++laterTimeSignatures_;
            }
            return;
        }
        const int channel = event.Channel();
        const int32_t track = options_.channelTracks[channel];
        const uint8_t type = event.Type();
        const bool noteOn = type == kMidiNoteOn && event.data2 > 0;
        const bool noteOff = type == kMidiNoteOff || (type == kMidiNoteOn && event.data2 == 0);
        if (track < 0) {
            if (noteOn) ++channelLosses_[channel].unmappedNotes;
            return;
        }
        trackChannels_[track] |= 1u << channel;
        // A note on a data byte past the keys is ignored: a file read from
        // bytes never holds one, one made in memory may.
        const bool key = event.data1 <= kMaxKey;
        if (noteOn && key) {
            HoldNote(static_cast<size_t>(track), Held(channel, event.data1), event.data1, event.data2, tick);
        } else if (noteOff && key) {
            HeldKey& held = Held(channel, event.data1);
            if (held.outOfRange > 0) {
                --held.outOfRange;
                ++channelLosses_[channel].outOfRange;
            } else if (held.first != kNoNote) {  // a stray note-off ends nothing
                EndNote(static_cast<size_t>(track), held, tick);
            }
        } else if (type == kMidiControlChange) {
            const int column = ControllerColumn(event.data1);
            if (column < 0) {
                ++channelLosses_[channel].ignored;
            } else {
                AddControl(track, column, FromSevenBits(event.data2, Param(machine_, column)), tick);
            }
        } else if (type == kMidiProgramChange) {
            const ParameterDescriptor& waveform = Param(machine_, columns_.waveform);
            if (event.data1 < waveform.lowest || event.data1 > waveform.highest) {
                ++channelLosses_[channel].badPrograms;
            } else {
                AddControl(track, columns_.waveform, event.data1, tick);
            }
        } else {
            ++channelLosses_[channel].ignored;
        }
    }

    int ControllerColumn(int controller) const {
        switch (controller) {
            case kCutoffController:
                return columns_.cutoff;
            case kResonanceController:
                return columns_.resonance;
            case kEnvmodController:
                return columns_.envmod;
            case kDecayController:
                return columns_.decay;
            default:
                return -1;
        }
    }

    HeldKey& Held(int channel, int key) {
        return held_[static_cast<size_t>(channel) * 128 + static_cast<size_t>(key)];
    }

    // A note-on: the note joins its track's list and its key's queue; a note
    // outside the machine's range is only counted.
    void HoldNote(size_t track, HeldKey& held, int key, uint8_t velocity, int64_t tick) {
        const int16_t note = noteBytes_[static_cast<size_t>(key)];
        if (note < 0) {
            ++held.outOfRange;
            return;
        }
        std::vector<ImportNote>& notes = notes_[track];
        const int32_t row = Row(tick);
        const auto shift = static_cast<float>(Shift(tick, row));
        const auto at = static_cast<uint32_t>(notes.size());
        notes.push_back({row, BitCast<int32_t>(shift), kNoNote, static_cast<uint8_t>(note), velocity, 0, 0});
        if (keepTicks_) startTicks_[track].push_back(tick);
        (held.first == kNoNote ? held.first : notes[held.last].order) = at;
        held.last = at;
    }

    // Ends the oldest note held on a key (there is one) at endTick.
    void EndNote(size_t track, HeldKey& held, int64_t endTick) {
        ImportNote& note = notes_[track][held.first];
        held.first = note.order;
        usedTracks_ = std::max(usedTracks_, static_cast<int32_t>(track) + 1);
        const int32_t endRow = Row(endTick);
        noteMoves_.Add(std::max<double>(BitCast<float>(note.endRow), Shift(endTick, endRow)));
        note.endRow = endRow;
        note.order = order_++;
    }

    void AddControl(int32_t track, int column, uint8_t value, int64_t tick) {
        usedTracks_ = std::max(usedTracks_, track + 1);
        const int32_t row = Row(tick);
        controlMoves_.Add(Shift(tick, row));
        controls_[track].push_back({row, order_++, static_cast<uint8_t>(column), value});
    }

    // Monophonic tracks: of notes that start on one row the lowest plays; a
    // note that starts before the one before it ends turns that one into a
    // slide to it, held one row past its start so that it joins.
    void PlaceNotes() {
        const auto noSlide = static_cast<uint8_t>(Param(machine_, columns_.slide).emptyValue);
        // The longest note the Note lenght column holds, in rows.
        const int maxNoteRows = Param(machine_, columns_.length).highest;
        for (size_t track = 0; track < kMaxTracks; ++track) {
            PollStop();
            std::vector<ImportNote>& notes = notes_[track];
            const auto before = [](const ImportNote& a, const ImportNote& b) {
                return std::tie(a.startRow, a.note, a.order) < std::tie(b.startRow, b.note, b.order);
            };
            // The notes stand in the order they start; only those that start
            // on one row need sorting. The order is total, so sorting less
            // changes nothing.
            if (!std::is_sorted(notes.begin(), notes.end(), before)) {
                const auto startsBefore = [](const ImportNote& a, const ImportNote& b) {
                    return a.startRow < b.startRow;
                };
                if (std::is_sorted(notes.begin(), notes.end(), startsBefore)) {
                    for (auto row = notes.begin(); row != notes.end();) {
                        const auto rowEnd = std::find_if(row, notes.end(), [&](const ImportNote& n) {
                            return n.startRow != row->startRow;
                        });
                        std::sort(row, rowEnd, before);
                        row = rowEnd;
                    }
                } else {
                    std::sort(notes.begin(), notes.end(), before);
                }
            }
            // The notes kept, compacted in place.
            size_t keptCount = 0;
            Losses& losses = trackLosses_[track];
            for (const ImportNote& note : notes) {
                if (keptCount > 0 && notes[keptCount - 1].startRow == note.startRow) {
                    ++losses.overlapping;
                    continue;
                }
                ImportNote& kept = notes[keptCount++];
                kept = note;
                if (kept.endRow <= note.startRow) {
                    if (kept.endRow < note.startRow + 1) ++losses.lengthened;
                    kept.endRow = kept.startRow + 1;
                }
            }
            notes.resize(keptCount);
            // Placed in place: a note's length and slide read only the note
            // after it, not yet placed.
            for (size_t i = 0; i < notes.size(); ++i) {
                ImportNote& note = notes[i];
                int64_t rows = note.endRow - note.startRow;
                note.slide = noSlide;
                if (i + 1 < notes.size() && notes[i + 1].startRow < note.endRow) {
                    const ImportNote& next = notes[i + 1];
                    rows = next.startRow - note.startRow + 1;
                    note.slide = next.note;
                    if (note.endRow > next.endRow) ++losses.overlapping;
                }
                if (rows > maxNoteRows) {
                    // Cut short, the note ends before the next one comes: no slide.
                    rows = maxNoteRows;
                    note.slide = noSlide;
                    ++losses.tooLong;
                }
                note.rows = static_cast<uint8_t>(rows);
            }
        }
    }

    int64_t SongRows() const {
        int64_t rows = (endTick_ * options_.ticksPerBeat + file_.ticksPerQuarter - 1) / file_.ticksPerQuarter;
        for (size_t track = 0; track < kMaxTracks; ++track) {
            for (const ImportNote& note : notes_[track])
                rows = std::max<int64_t>(rows, int64_t{note.startRow} + note.rows);
            for (const ImportControl& control : controls_[track])
                rows = std::max<int64_t>(rows, control.row + 1);
        }
        return std::max<int64_t>(rows, 1);
    }

    // Rows of a track count, every cell holding its column's empty value:
    // one row, then what is there doubled until all are filled.
    std::vector<uint8_t> EmptyRows(size_t tracks, int64_t rows) const {
        const std::vector<uint8_t> empty = EmptyRow(machine_);
        const size_t bytes = static_cast<size_t>(std::max<int64_t>(rows, 0)) * tracks * empty.size();
        std::vector<uint8_t> cells(bytes);
        size_t filled = std::min(empty.size(), bytes);
        std::copy_n(empty.begin(), filled, cells.begin());
        for (; filled < bytes; filled *= 2) {
            std::copy_n(cells.begin(), std::min(filled, bytes - filled),
                        cells.begin() + static_cast<ptrdiff_t>(filled));
        }
        return cells;
    }

    // Controls in the order they are written: by row, then column, then play
    // order, so that of several for one column on one row the last stays.
    void SortControls() {
        for (size_t track = 0; track < kMaxTracks; ++track) {
            std::vector<ImportControl>& controls = controls_[track];
            std::sort(controls.begin(), controls.end(), [](const ImportControl& a, const ImportControl& b) {
                return std::tie(a.row, a.column, a.order) < std::tie(b.row, b.column, b.order);
            });
            for (size_t i = 0; i + 1 < controls.size(); ++i) {
                if (controls[i + 1].row == controls[i].row && controls[i + 1].column == controls[i].column) {
                    ++trackLosses_[track].replacedControls;
                }
            }
        }
    }

    // Writes the song's controls and notes into its rows, a run of rows at a
    // time from the first on, each track's place in its lists kept between
    // runs: the rows need not all be held at once.
    class RowWriter {
    public:
        RowWriter(const Importer& importer, size_t tracks)
            : importer_(importer),
              columns_(importer.columns_),
              tracks_(tracks),
              rowBytes_(static_cast<size_t>(importer.machine_.trackParameterCount)),
              accent_(importer.options_.accentVelocity),
              volume_(Param(importer.machine_, columns_.volume)),
              emptyEnvmod_(static_cast<uint8_t>(Param(importer.machine_, columns_.envmod).emptyValue)),
              accentEnvmod_(static_cast<uint8_t>(Param(importer.machine_, columns_.envmod).highest)) {
            baseEnvmod_.fill(static_cast<uint8_t>(Param(importer.machine_, columns_.envmod).initialValue));
        }

        // Rows [start, end) into cells, which hold them empty; rows are
        // written in order, each once.
        void Write(int64_t start, int64_t end, uint8_t* cells) {
            for (size_t track = 0; track < kMaxTracks; ++track) {
                const auto at = [&](int64_t row) {
                    return cells + (static_cast<size_t>(row - start) * tracks_ + track) * rowBytes_;
                };
                const std::vector<ImportControl>& controls = importer_.controls_[track];
                size_t& control = control_[track];
                for (; control < controls.size() && controls[control].row < end; ++control) {
                    if (controls[control].row >= start)
                        at(controls[control].row)[controls[control].column] = controls[control].value;
                }
                const std::vector<ImportNote>& notes = importer_.notes_[track];
                size_t& note = note_[track];
                for (; note < notes.size() && notes[note].startRow < end; ++note) {
                    const ImportNote& n = notes[note];
                    if (n.startRow < start) continue;
                    uint8_t* row = at(n.startRow);
                    row[columns_.note] = n.note;
                    row[columns_.length] = n.rows;
                    row[columns_.volume] = VolumeFromVelocity(n.velocity, volume_);
                    row[columns_.slide] = n.slide;
                    if (accent_ > 0) {
                        // An accent takes the top of Envmod's range, any other
                        // note the last Envmod a controller set on its row or
                        // before.
                        AdvanceEnvmod(track, n.startRow);
                        row[columns_.envmod] = n.velocity >= accent_ ? accentEnvmod_ : baseEnvmod_[track];
                    }
                }
            }
        }

    private:
        // The Envmod set by controls up to this row: on each row, the value
        // the cell is left with, unless that is the empty value.
        void AdvanceEnvmod(size_t track, int32_t row) {
            const std::vector<ImportControl>& controls = importer_.controls_[track];
            size_t& i = envmod_[track];
            for (; i < controls.size() && controls[i].row <= row; ++i) {
                const ImportControl& c = controls[i];
                if (c.column != columns_.envmod || c.value == emptyEnvmod_) continue;
                if (i + 1 < controls.size() && controls[i + 1].row == c.row &&
                    controls[i + 1].column == c.column)
                    continue;  // replaced by a later one on its row
                baseEnvmod_[track] = c.value;
            }
        }

        const Importer& importer_;
        const Columns columns_;
        const size_t tracks_;
        const size_t rowBytes_;
        const int32_t accent_;
        const ParameterDescriptor& volume_;
        const uint8_t emptyEnvmod_;
        const uint8_t accentEnvmod_;
        std::array<uint8_t, kMaxTracks> baseEnvmod_{};
        std::array<size_t, kMaxTracks> control_{};  // the next control to write
        std::array<size_t, kMaxTracks> envmod_{};   // the next control AdvanceEnvmod reads
        std::array<size_t, kMaxTracks> note_{};     // the next note to write
    };

    // The tempo changes by row, rising, each a change from the one before;
    // the song's own tempo is the one in force at row 0.
    std::vector<std::pair<int64_t, int32_t>> Tempos(int32_t& songTempo, int64_t rows) {
        std::vector<std::pair<int64_t, int32_t>> changes;
        int64_t rounded = 0, clamped = 0, replaced = 0;
        songTempo = ToBeatsPerMinute(kDefaultMidiTempo, rounded, clamped);
        // tempos_ is in play order, so its rows never fall.
        for (const auto& [tick, tempo] : tempos_) {
            const int64_t row = Row(tick);
            if (row >= rows) continue;
            const int32_t bpm = ToBeatsPerMinute(tempo, rounded, clamped);
            if (!changes.empty() && changes.back().first == row) {
                ++replaced;
                changes.back().second = bpm;
            } else {
                changes.push_back({row, bpm});
            }
        }
        if (!changes.empty() && changes.front().first == 0) {
            songTempo = changes.front().second;
            changes.erase(changes.begin());
        }
        size_t keptCount = 0;
        int32_t current = songTempo;
        for (const auto& change : changes) {
            if (change.second == current) continue;
            current = change.second;
            changes[keptCount++] = change;
        }
        changes.resize(keptCount);
        if (rounded > 0) {
            warnings_.push_back(Count(rounded, "tempo was", "tempos were") +
                                " rounded to whole beats per minute");
        }
        if (clamped > 0) {
            warnings_.push_back(Count(clamped, "tempo was", "tempos were") +
                                " held to 1 to 1000 beats per minute");
        }
        if (replaced > 0) {
            warnings_.push_back(Count(replaced, "tempo change fell", "tempo changes fell") +
                                " on a row with a later one and " + (replaced == 1 ? "was" : "were") +
                                " dropped");
        }
        return changes;
    }

    static int32_t ToBeatsPerMinute(uint32_t tempo, int64_t& rounded, int64_t& clamped) {
        const int64_t bpm = RoundDiv(kMicrosecondsPerMinute, tempo);
        // A whole tempo written to the nearest microsecond, as an export
        // writes 90 beats per minute as 666667, is whole.
        if (bpm < 1 || RoundDiv(kMicrosecondsPerMinute, bpm) != tempo) ++rounded;
        if (bpm < kLowestTempo || bpm > kHighestTempo) ++clamped;
        return static_cast<int32_t>(std::clamp<int64_t>(bpm, kLowestTempo, kHighestTempo));
    }

    int32_t PatternRows(int64_t rows) {
        int64_t patternRows = options_.patternRows;
        if (patternRows <= 0) {
            // Four bars of the first time signature, 4/4 when there is none.
            const int numerator = timeSignature_ ? (*timeSignature_)[0] : 4;
            const int denominatorPower = timeSignature_ ? (*timeSignature_)[1] : 2;
            const int64_t barTimesDenominator = int64_t{numerator} * options_.ticksPerBeat * 4;
            const int64_t denominator = denominatorPower < 16 ? int64_t{1} << denominatorPower : 0;
            patternRows = kFallbackPatternRows;
            if (numerator > 0 && denominator > 0 && barTimesDenominator % denominator == 0) {
                const int64_t bar = barTimesDenominator / denominator;
                if (bar > 0 && bar * kBarsPerPattern <= kMaxPatternRows) patternRows = bar * kBarsPerPattern;
            }
        }
        // No more patterns than a pattern file holds.
        const int64_t wanted = patternRows;
        patternRows = std::max(patternRows, (rows + kMaxPatterns - 1) / kMaxPatterns);
        patternRows = std::min<int64_t>(patternRows, kMaxPatternRows);
        if (patternRows != wanted) {
            warnings_.push_back((options_.patternRows > 0
                                     ? "--pattern-rows " + std::to_string(wanted) + " was"
                                     : "patterns of " + std::to_string(wanted) + " rows were") +
                                " raised to " + std::to_string(patternRows) + ": a song holds at most " +
                                std::to_string(kMaxPatterns) + " patterns");
        }
        return static_cast<int32_t>(patternRows);
    }

    // Cuts the rows into patterns, writing each in turn; a pattern that
    // repeats an earlier one is played again from the order list rather than
    // written twice, and only the patterns kept are ever held.
    void Split(Song& song, size_t tracks, int64_t rows, int32_t patternRows,
               const std::vector<std::pair<int64_t, int32_t>>& tempos) {
        // Patterns written so far by a hash of their rows: a repeat is found
        // without keeping a second copy of every pattern.
        std::unordered_multimap<uint64_t, int32_t> known;
        const std::vector<uint8_t> empty = EmptyRows(tracks, std::min<int64_t>(patternRows, rows));
        RowWriter writer(*this, tracks);
        std::vector<uint8_t> cells;
        size_t tempo = 0;
        for (int64_t start = 0; start < rows; start += patternRows) {
            PollStop();
            const int32_t ticks = static_cast<int32_t>(std::min<int64_t>(patternRows, rows - start));
            cells.assign(empty.begin(),
                         empty.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(ticks) * tracks *
                                                                static_cast<size_t>(song.rowBytes)));
            writer.Write(start, start + ticks, cells.data());
            std::vector<TempoChange> changes;
            for (; tempo < tempos.size() && tempos[tempo].first < start + ticks; ++tempo) {
                changes.push_back({static_cast<int32_t>(tempos[tempo].first - start), tempos[tempo].second});
            }
            const uint64_t hash = HashBytes(cells);
            int32_t index = -1;
            for (auto [it, end] = known.equal_range(hash); it != end; ++it) {
                const Pattern& earlier = song.patterns[static_cast<size_t>(it->second)];
                if (earlier.rows == cells && earlier.tempoChanges == changes) {
                    index = it->second;
                    break;
                }
            }
            if (index < 0) {
                index = static_cast<int32_t>(song.patterns.size());
                known.emplace(hash, index);
                Pattern& pattern = song.patterns.emplace_back();
                pattern.name = "p" + std::to_string(song.patterns.size());
                pattern.ticks = ticks;
                pattern.rows = std::move(cells);
                pattern.tempoChanges = std::move(changes);
            }
            song.order.push_back(index);
        }
    }

    std::string ChannelsOf(size_t track) const {
        const uint32_t channels = trackChannels_[track];
        std::string text = std::popcount(channels) == 1 ? "channel " : "channels ";
        bool first = true;
        for (int channel = 0; channel < kMidiChannels; ++channel) {
            if (!(channels >> channel & 1)) continue;
            text += (first ? "" : ", ") + std::to_string(channel + 1);
            first = false;
        }
        return text;
    }

    void ReportTrack(size_t track, std::vector<std::string>& out) const {
        const Losses& t = trackLosses_[track];
        const std::string on = " on " + ChannelsOf(track);
        if (t.overlapping > 0) {
            out.push_back(Count(t.overlapping, "overlapping note", "overlapping notes") + on +
                          (t.overlapping == 1 ? " was" : " were") + " cut");
        }
        if (t.tooLong > 0) {
            const std::string maxRows = std::to_string(Param(machine_, columns_.length).highest);
            out.push_back(Count(t.tooLong, "note", "notes") + on + " longer than " + maxRows + " rows " +
                          (t.tooLong == 1 ? "was" : "were") + " cut to " + maxRows);
        }
        if (t.lengthened > 0) {
            out.push_back(Count(t.lengthened, "note", "notes") + on + " shorter than a row " +
                          (t.lengthened == 1 ? "was" : "were") + " lengthened to one row");
        }
        if (t.replacedControls > 0) {
            out.push_back(Count(t.replacedControls, "control change", "control changes") + on +
                          " fell on a row with a later one of the same kind and " +
                          (t.replacedControls == 1 ? "was" : "were") + " dropped");
        }
    }

    void ReportChannel(int channel, std::vector<std::string>& out) const {
        {
            const Losses& c = channelLosses_[channel];
            const std::string where = " on channel " + std::to_string(channel + 1);
            if (c.unmappedNotes > 0) {
                out.push_back(Count(c.unmappedNotes, "note", "notes") + where +
                              (c.unmappedNotes == 1 ? " was" : " were") +
                              " dropped: no track plays channel " + std::to_string(channel + 1) +
                              " (see --channel-map)");
            }
            if (c.unended > 0) {
                out.push_back(Count(c.unended, "note", "notes") + where + " had no note-off and " +
                              (c.unended == 1 ? "ends" : "end") + " with the song");
            }
            if (c.outOfRange > 0) {
                out.push_back(Count(c.outOfRange, "note", "notes") + where + " outside the machine's notes " +
                              (c.outOfRange == 1 ? "was" : "were") + " dropped");
            }
            if (c.badPrograms > 0) {
                out.push_back(Count(c.badPrograms, "program change", "program changes") + where +
                              " beyond the waveforms " + (c.badPrograms == 1 ? "was" : "were") + " ignored");
            }
            if (c.ignored > 0) {
                out.push_back(Count(c.ignored, "message", "messages") + where +
                              " (pitch bend, aftertouch or another controller) " +
                              (c.ignored == 1 ? "was" : "were") + " ignored");
            }
        }
    }

    const MidiFile& file_;
    const MachineDescription& machine_;
    const MidiImportOptions& options_;
    const std::string& fileName_;
    const Columns columns_;
    int64_t endTick_ = 0;
    int32_t usedTracks_ = 0;
    uint32_t order_ = 0;
    std::optional<std::array<uint8_t, 4>> timeSignature_;
    std::vector<std::pair<int64_t, uint32_t>> tempos_;
    uint32_t tempo_ = kDefaultMidiTempo;  // in force where Gather is
    std::array<HeldKey, kKeys> held_{};
    std::array<int16_t, 128> noteBytes_{};  // each MIDI key's note byte, -1 outside the machine's notes
    bool keepTicks_ = false;
    std::array<std::vector<int64_t>, kMaxTracks> startTicks_;  // each note's start tick, when kept
    // Shift's last answer, and the distance and tempo it was for.
    int64_t shiftApart_ = 0;
    uint32_t shiftTempo_ = 0;
    double shift_ = 0;
    Moves noteMoves_, controlMoves_, tempoMoves_;
    int64_t laterTimeSignatures_ = 0;
    std::array<std::vector<ImportNote>, kMaxTracks> notes_;
    std::array<std::vector<ImportControl>, kMaxTracks> controls_;
    std::array<uint32_t, kMaxTracks> trackChannels_{};  // a bit for each channel that plays there
    std::array<Losses, kMaxTracks> trackLosses_;
    std::array<Losses, kMidiChannels> channelLosses_;
    std::vector<std::string> warnings_;
};

}  // namespace

namespace {

// Our export stores what MIDI events cannot say (settings, pattern names,
// lengths and order, tempo changes as written, and every cell the events
// would bring back otherwise) in a sequencer-specific meta event of the
// conductor track, under the maker ID set aside for non-commercial use.
// Other programs pass over it; our import takes the song from it when the
// file's events are still the ones it was made with.
constexpr uint8_t kNonCommercialMakerId = 0x7D;
constexpr std::string_view kStoredSongTag = "octobass song 1\n";
constexpr size_t kMaxStoredAttributes = 256;

// A hash of the events, names and ends of every track: tells whether the
// file was changed after the song was stored in it.
uint64_t HashEvents(const MidiFile& file) {
    uint64_t hash = 0xcbf29ce484222325;
    const auto mix = [&hash](uint64_t value) {
        for (int i = 0; i < 8; ++i) hash = (hash ^ ((value >> (8 * i)) & 0xFF)) * 0x100000001b3;
    };
    mix(static_cast<uint64_t>(file.format));
    mix(static_cast<uint64_t>(file.ticksPerQuarter));
    for (const MidiTrack& track : file.tracks) {
        mix(track.name.size());
        for (const char c : track.name) mix(static_cast<uint8_t>(c));
        mix(track.events.size());
        for (const MidiEvent& e : track.events) {
            mix(static_cast<uint64_t>(e.tick));
            mix(static_cast<uint64_t>(e.kind) | uint64_t{e.status} << 8 | uint64_t{e.data1} << 16 |
                uint64_t{e.data2} << 24 | uint64_t{e.tempo} << 32);
            for (const uint8_t b : e.timeSignature) mix(b);
        }
        mix(static_cast<uint64_t>(track.endTick));
    }
    return hash;
}

struct StoredCell {
    int64_t row;  // in the layout: the order's rows, then the patterns it never plays
    int64_t track;
    int64_t column;
    int64_t value;
};

struct StoredSong {
    uint64_t check = 0;
    Song song;  // every pattern's rows empty
    std::vector<StoredCell> cells;
};

// Where each pattern's rows start in the layout, and the layout's length:
// the order's rows first, then each pattern the order never plays.
std::vector<int64_t> LayoutStarts(const Song& song, int64_t& rows) {
    std::vector<int64_t> starts(song.patterns.size(), -1);
    rows = 0;
    for (const int32_t index : song.order) {
        int64_t& start = starts.at(static_cast<size_t>(index));
        if (start < 0) start = rows;
        rows += song.patterns[static_cast<size_t>(index)].ticks;
    }
    for (size_t i = 0; i < song.patterns.size(); ++i) {
        if (starts[i] < 0) {
            starts[i] = rows;
            rows += song.patterns[i].ticks;
        }
    }
    return starts;
}

std::vector<uint8_t> EncodeStored(const StoredSong& stored) {
    const Song& song = stored.song;
    const SongSettings& s = song.settings;
    // Appended number by number rather than through a string stream, which
    // would bring the locale machinery into the WebAssembly build.
    std::string out(1, static_cast<char>(kNonCommercialMakerId));
    out += kStoredSongTag;
    const auto number = [&out](int64_t value) { out.append(" ").append(std::to_string(value)); };
    std::array<char, 16> hex{};
    const auto hexEnd = std::to_chars(hex.data(), hex.data() + hex.size(), stored.check, 16).ptr;
    out.append("check ")
        .append(hex.data(), hexEnd)
        .append("\nsettings ")
        .append(std::to_string(s.sampleRate));
    for (const int32_t v : {s.beatsPerMinute, s.ticksPerBeat, s.tracks, s.blockSize, s.swingPercent})
        number(v);
    out += "\nattributes";
    number(static_cast<int64_t>(s.attributes.size()));
    for (const int32_t a : s.attributes) number(a);
    out.append("\npatterns ").append(std::to_string(song.patterns.size())).append("\n");
    for (const Pattern& p : song.patterns) {
        out.append(p.name);
        number(p.ticks);
        number(static_cast<int64_t>(p.tempoChanges.size()));
        for (const TempoChange& c : p.tempoChanges) {
            number(c.tick);
            number(c.beatsPerMinute);
        }
        out += "\n";
    }
    out += "order";
    number(static_cast<int64_t>(song.order.size()));
    for (const int32_t i : song.order) number(i);
    out.append("\ncells ").append(std::to_string(stored.cells.size())).append("\n");
    for (const StoredCell& c : stored.cells) {
        out.append(std::to_string(c.row));
        for (const int64_t v : {c.track, c.column, c.value}) number(v);
        out += "\n";
    }
    return {out.begin(), out.end()};
}

// The stored song's words, read one at a time: numbers whole or not at all.
class StoredWords {
public:
    explicit StoredWords(std::string_view text) : text_(text) {}

    bool Next(std::string& word) {
        const std::string_view w = Word();
        word.assign(w);
        return !w.empty();
    }

    template <typename Number>
    bool Next(Number& value) {
        return Whole(Word(), value, 10);
    }

    template <typename First, typename Second, typename... Rest>
    bool Next(First& first, Second& second, Rest&... rest) {
        return Next(first) && Next(second, rest...);
    }

    bool NextHex(uint64_t& value) { return Whole(Word(), value, 16); }

private:
    static bool Space(char c) {
        return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
    }

    template <typename Number>
    static bool Whole(std::string_view w, Number& value, int base) {
        const auto [end, error] = std::from_chars(w.data(), w.data() + w.size(), value, base);
        return !w.empty() && error == std::errc() && end == w.data() + w.size();
    }

    std::string_view Word() {
        while (at_ < text_.size() && Space(text_[at_])) ++at_;
        const size_t start = at_;
        while (at_ < text_.size() && !Space(text_[at_])) ++at_;
        return text_.substr(start, at_ - start);
    }

    std::string_view text_;
    size_t at_ = 0;
};

// The stored song of a file our export wrote, or nothing. Only counts are
// bounded here; the pattern reader judges the song itself.
std::optional<StoredSong> DecodeStored(const MidiFile& file, int32_t rowBytes) {
    if (file.tracks.empty()) return std::nullopt;
    const std::vector<uint8_t>& data = file.tracks.front().sequencerData;
    if (data.size() < 1 + kStoredSongTag.size() || data[0] != kNonCommercialMakerId ||
        !std::equal(kStoredSongTag.begin(), kStoredSongTag.end(), data.begin() + 1)) {
        return std::nullopt;
    }
    StoredWords in(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())
                       .substr(1 + kStoredSongTag.size()));
    StoredSong stored;
    Song& song = stored.song;
    SongSettings& s = song.settings;
    std::string word;
    size_t count = 0;
    const auto expect = [&](const char* what) { return in.Next(word) && word == what; };
    // A count no larger than the bytes that could spell its entries (each
    // takes at least `bytes`), and no larger than `most`.
    const auto bounded = [&](size_t& n, size_t bytes, size_t most) {
        return in.Next(n) && n <= data.size() / bytes && n <= most;
    };
    if (!expect("check") || !in.NextHex(stored.check)) return std::nullopt;
    if (!expect("settings") ||
        !in.Next(s.sampleRate, s.beatsPerMinute, s.ticksPerBeat, s.tracks, s.blockSize, s.swingPercent)) {
        return std::nullopt;
    }
    if (!expect("attributes") || !bounded(count, 2, kMaxStoredAttributes)) return std::nullopt;
    s.attributes.resize(count);
    for (int32_t& a : s.attributes)
        if (!in.Next(a)) return std::nullopt;
    if (!expect("patterns") || !bounded(count, 6, kMaxPatterns)) return std::nullopt;
    song.patterns.resize(count);
    for (Pattern& p : song.patterns) {
        size_t changes = 0;
        if (!in.Next(p.name, p.ticks) || p.ticks < 1 || p.ticks > kMaxPatternRows ||
            !bounded(changes, 4, static_cast<size_t>(p.ticks)))
            return std::nullopt;
        p.tempoChanges.resize(changes);
        for (TempoChange& c : p.tempoChanges)
            if (!in.Next(c.tick, c.beatsPerMinute)) return std::nullopt;
    }
    if (!expect("order") || !bounded(count, 2, 2 * kMaxMidiSongRows)) return std::nullopt;
    song.order.resize(count);
    for (int32_t& i : song.order) {
        if (!in.Next(i) || i < 0 || static_cast<size_t>(i) >= song.patterns.size()) return std::nullopt;
    }
    if (s.tracks < 1 || s.tracks > 8 || s.ticksPerBeat < 1 || s.ticksPerBeat > kMaxTicksPerBeat)
        return std::nullopt;
    int64_t rows = 0;
    LayoutStarts(song, rows);
    if (rows > 2 * kMaxMidiSongRows) return std::nullopt;
    if (!expect("cells") || !bounded(count, 8, SIZE_MAX)) return std::nullopt;
    stored.cells.resize(count);
    for (StoredCell& c : stored.cells) {
        if (!in.Next(c.row, c.track, c.column, c.value) || c.row < 0 || c.row >= rows || c.track < 0 ||
            c.track >= s.tracks || c.column < 0 || c.column >= rowBytes || c.value < 0 || c.value > 0xFF) {
            return std::nullopt;
        }
    }
    song.rowBytes = rowBytes;
    return stored;
}

bool SameSongs(const Song& a, const Song& b) {
    const SongSettings& s = a.settings;
    const SongSettings& t = b.settings;
    if (s.sampleRate != t.sampleRate || s.beatsPerMinute != t.beatsPerMinute ||
        s.ticksPerBeat != t.ticksPerBeat || s.tracks != t.tracks || s.blockSize != t.blockSize ||
        s.swingPercent != t.swingPercent || s.attributes != t.attributes || a.rowBytes != b.rowBytes ||
        a.order != b.order || a.patterns.size() != b.patterns.size()) {
        return false;
    }
    for (size_t i = 0; i < a.patterns.size(); ++i) {
        const Pattern& p = a.patterns[i];
        const Pattern& q = b.patterns[i];
        if (p.name != q.name || p.ticks != q.ticks || p.rows != q.rows || p.tempoChanges != q.tempoChanges)
            return false;
    }
    return true;
}

bool DefaultMapping(const MidiImportOptions& options) {
    return options.accentVelocity == 0 && options.patternRows == 0 &&
           options.channelTracks == MidiImportOptions{}.channelTracks;
}

// The song our export stored in the file, when the file still holds the
// events it was stored with and the options ask for no other mapping.
std::optional<Song> StoredSongOf(const MidiFile& file, const MachineDescription& machine,
                                 const MidiImportOptions& options, const std::string& fileName,
                                 std::vector<std::string>& warnings) {
    std::optional<StoredSong> stored = DecodeStored(file, machine.trackParameterCount);
    if (!stored) return std::nullopt;
    Song& song = stored->song;
    if (!DefaultMapping(options) ||
        (options.ticksPerBeat != 0 && options.ticksPerBeat != song.settings.ticksPerBeat)) {
        warnings.push_back(
            "the song octobass stored in this file is not used: the mapping options ask for another");
        return std::nullopt;
    }
    if (HashEvents(file) != stored->check) {
        warnings.push_back(
            "the song octobass stored in this file is not used: the file was changed after it was written");
        return std::nullopt;
    }
    try {
        MidiImportOptions gridOptions = options;
        gridOptions.ticksPerBeat = song.settings.ticksPerBeat;
        int64_t rows = 0;
        const std::vector<int64_t> starts = LayoutStarts(song, rows);
        const size_t tracks = static_cast<size_t>(song.settings.tracks);
        const size_t rowBytes = static_cast<size_t>(song.rowBytes);
        std::vector<uint8_t> grid = Importer(file, machine, gridOptions, fileName).Grid(tracks, rows);
        for (const StoredCell& c : stored->cells) {
            grid[(static_cast<size_t>(c.row) * tracks + static_cast<size_t>(c.track)) * rowBytes +
                 static_cast<size_t>(c.column)] = static_cast<uint8_t>(c.value);
        }
        for (size_t i = 0; i < song.patterns.size(); ++i) {
            Pattern& p = song.patterns[i];
            const auto begin =
                grid.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(starts[i]) * tracks * rowBytes);
            p.rows.assign(begin,
                          begin + static_cast<ptrdiff_t>(static_cast<size_t>(p.ticks) * tracks * rowBytes));
        }
        // The pattern reader judges what the file claims, as for any pattern file.
        if (SameSongs(ReadSong(WriteSongText(song, machine, ""), fileName, machine), song)) return song;
    } catch (const PatternError&) {
    } catch (const MidiSongError&) {
    }
    warnings.push_back("the song octobass stored in this file is not used: it is not a valid song");
    return std::nullopt;
}

}  // namespace

SongFromMidiResult SongFromMidi(const MidiFile& file, const MachineDescription& machine,
                                const MidiImportOptions& options, const std::string& fileName) {
    std::vector<std::string> warnings;
    if (std::optional<Song> song = StoredSongOf(file, machine, options, fileName, warnings)) {
        return {std::move(*song), {}};
    }
    MidiImportOptions plain = options;
    if (plain.ticksPerBeat == 0) plain.ticksPerBeat = 4;
    SongFromMidiResult result = Importer(file, machine, plain, fileName).Run();
    result.warnings.insert(result.warnings.begin(), warnings.begin(), warnings.end());
    return result;
}

namespace {

// A note of the song as the machine plays it, found walking the rows.
struct ExportNote {
    int64_t row;
    uint8_t note;
    int64_t rows;  // Note lenght, 1 when empty
    int velocity;
    uint8_t slide;  // the empty value when none
};

// Events of one tick sort note-offs first, then controls, then note-ons, so
// that a note ending where the next starts never overlaps it.
enum EventRank { kOffRank = 0, kControlRank = 1, kOnRank = 2 };

struct RankedEvent {
    MidiEvent event;
    EventRank rank;
};

// What the MIDI events lose, the song our export stores keeps.
constexpr const char* kKeptForUs = " (kept for octobass's import)";

struct ExportLosses {
    int64_t cut = 0;
    int64_t slides = 0;
    int64_t highNotes = 0;
    int64_t loud = 0;
    int64_t volumes = 0;
};

// The time signature whose four bars are the first pattern's length, so that
// an import splits the song as it was; 4/4 when no signature of quarter or
// eighth notes fits.
std::pair<uint8_t, uint8_t> ExportTimeSignature(const Song& song) {
    if (song.order.empty()) return {4, 2};
    const int64_t ticks = song.patterns.at(static_cast<size_t>(song.order.front())).ticks;
    const int64_t wholeNote = int64_t{4} * song.settings.ticksPerBeat;  // rows
    for (uint8_t power = 2; power <= 3; ++power) {
        // Four bars of n beats of 1 / 2^power notes each.
        const int64_t scaled = ticks << power;
        if (scaled % (4 * wholeNote) != 0) continue;
        const int64_t numerator = scaled / (4 * wholeNote);
        if (numerator >= 1 && numerator <= kMaxBeatsPerBar) return {static_cast<uint8_t>(numerator), power};
    }
    return {4, 2};
}

// Stores in the file what its events cannot say: the cells where the
// events' import differs from the song, and the song's settings and layout.
void StoreSong(const Song& song, const MachineDescription& machine, MidiFile& file,
               std::vector<std::string>& warnings) {
    StoredSong stored;
    stored.check = HashEvents(file);
    stored.song = song;
    for (Pattern& p : stored.song.patterns) p.rows.clear();
    int64_t rows = 0;
    const std::vector<int64_t> starts = LayoutStarts(song, rows);
    const size_t tracks = static_cast<size_t>(song.settings.tracks);
    const size_t rowBytes = static_cast<size_t>(song.rowBytes);
    MidiImportOptions options;
    options.ticksPerBeat = song.settings.ticksPerBeat;
    std::vector<uint8_t> grid;
    try {
        grid = Importer(file, machine, options, "export").Grid(tracks, rows);
    } catch (const MidiSongError&) {
        warnings.push_back(
            "the song is too long to be stored whole in the file: an import gets only its events");
        return;
    }
    for (size_t i = 0; i < song.patterns.size(); ++i) {
        const Pattern& p = song.patterns[i];
        const size_t base = static_cast<size_t>(starts[i]) * tracks * rowBytes;
        for (size_t byte = 0; byte < p.rows.size(); ++byte) {
            if (grid[base + byte] == p.rows[byte]) continue;
            const size_t cell = (base + byte) / rowBytes;
            stored.cells.push_back({static_cast<int64_t>(cell / tracks), static_cast<int64_t>(cell % tracks),
                                    static_cast<int64_t>(byte % rowBytes), p.rows[byte]});
        }
    }
    file.tracks.front().sequencerData = EncodeStored(stored);
}

}  // namespace

MidiFromSongResult MidiFromSong(const Song& song, const MachineDescription& machine) {
    const Columns columns = FindColumns(machine);
    const SongSettings& settings = song.settings;
    const size_t tracks = static_cast<size_t>(settings.tracks);
    const size_t rowBytes = static_cast<size_t>(song.rowBytes);
    MidiFromSongResult result;
    MidiFile& file = result.file;
    file.format = 1;
    file.ticksPerQuarter = settings.ticksPerBeat * kExportTicksPerRow;

    MidiTrack conductor;
    conductor.name = machine.fullName;
    const auto [numerator, denominatorPower] = ExportTimeSignature(song);
    conductor.events.push_back(MidiTimeSignatureEvent(0, numerator, denominatorPower));
    // Below some 3.6 beats per minute a quarter note outlasts the longest a
    // tempo event holds; the stored song keeps the tempo as written.
    const auto tempoEvent = [](int64_t tick, int32_t bpm) {
        return MidiTempoEvent(tick, static_cast<uint32_t>(std::min<int64_t>(
                                        RoundDiv(kMicrosecondsPerMinute, bpm), kMaxMidiTempo)));
    };
    conductor.events.push_back(tempoEvent(0, settings.beatsPerMinute));

    const ParameterDescriptor& noteParam = Param(machine, columns.note);
    const ParameterDescriptor& volumeParam = Param(machine, columns.volume);
    const ParameterDescriptor& lengthParam = Param(machine, columns.length);
    const ParameterDescriptor& slideParam = Param(machine, columns.slide);
    const struct {
        int column;
        uint8_t controller;
    } controllers[] = {{columns.cutoff, kCutoffController},
                       {columns.resonance, kResonanceController},
                       {columns.envmod, kEnvmodController},
                       {columns.decay, kDecayController}};

    std::vector<std::vector<ExportNote>> notes(tracks);
    std::vector<std::vector<RankedEvent>> events(tracks);
    std::vector<ExportLosses> losses(tracks);
    int64_t row = 0;
    int32_t tempo = settings.beatsPerMinute;
    // The MIDI tick each row starts at, swing included, and the song's end.
    std::vector<int64_t> rowTick(1, 0);
    for (const int32_t index : song.order) {
        const Pattern& pattern = song.patterns.at(static_cast<size_t>(index));
        for (int32_t t = 0; t < pattern.ticks; ++t) {
            rowTick.push_back(rowTick.back() + RowSamples(kExportTicksPerRow, settings.swingPercent, t));
        }
    }
    // A note may outlast the song: its rows past the end are straight.
    const auto tickOfRow = [&rowTick](int64_t r) {
        const int64_t last = static_cast<int64_t>(rowTick.size()) - 1;
        return r <= last ? rowTick[static_cast<size_t>(r)] : rowTick.back() + (r - last) * kExportTicksPerRow;
    };
    for (const int32_t index : song.order) {
        const Pattern& pattern = song.patterns.at(static_cast<size_t>(index));
        size_t change = 0;
        for (int32_t t = 0; t < pattern.ticks; ++t, ++row) {
            const int64_t tick = tickOfRow(row);
            if (change < pattern.tempoChanges.size() && pattern.tempoChanges[change].tick == t) {
                const int32_t bpm = pattern.tempoChanges[change++].beatsPerMinute;
                if (bpm != tempo) conductor.events.push_back(tempoEvent(tick, bpm));
                tempo = bpm;
            }
            for (size_t k = 0; k < tracks; ++k) {
                const uint8_t* values =
                    pattern.rows.data() + (static_cast<size_t>(t) * tracks + k) * rowBytes;
                const int channel = static_cast<int>(k);
                for (const auto& c : controllers) {
                    const ParameterDescriptor& p = Param(machine, c.column);
                    if (values[c.column] == static_cast<uint8_t>(p.emptyValue)) continue;
                    events[k].push_back({MidiChannelEvent(tick, kMidiControlChange, channel, c.controller,
                                                          ToSevenBits(values[c.column], p)),
                                         kControlRank});
                }
                const ParameterDescriptor& waveform = Param(machine, columns.waveform);
                if (values[columns.waveform] != static_cast<uint8_t>(waveform.emptyValue)) {
                    events[k].push_back(
                        {MidiChannelEvent(tick, kMidiProgramChange, channel, values[columns.waveform] & 0x7F),
                         kControlRank});
                }
                const uint8_t note = values[columns.note];
                const uint8_t volume = values[columns.volume];
                const bool hasVolume = volume != static_cast<uint8_t>(volumeParam.emptyValue);
                if (note == static_cast<uint8_t>(noteParam.emptyValue) || !IsNoteByte(note)) {
                    if (hasVolume) ++losses[k].volumes;
                    continue;
                }
                const uint8_t length = values[columns.length];
                const bool hasLength = length != static_cast<uint8_t>(lengthParam.emptyValue);
                if (hasVolume && volume > kFullVolume) ++losses[k].loud;
                notes[k].push_back(
                    {row, note, hasLength ? length : 1, hasVolume ? VelocityFromVolume(volume) : kMaxVelocity,
                     hasLength ? values[columns.slide] : static_cast<uint8_t>(slideParam.emptyValue)});
            }
        }
    }
    const int64_t endTick = tickOfRow(row);
    const uint8_t noSlide = static_cast<uint8_t>(slideParam.emptyValue);

    for (size_t k = 0; k < tracks; ++k) {
        const int channel = static_cast<int>(k);
        for (size_t i = 0; i < notes[k].size(); ++i) {
            const ExportNote& note = notes[k][i];
            const std::optional<int> key = MidiFromNoteByte(note.note);
            if (!key) {
                ++losses[k].highNotes;
                continue;
            }
            int64_t endRow = note.row + note.rows;
            bool slid = false;
            if (i + 1 < notes[k].size() && notes[k][i + 1].row < endRow) {
                const ExportNote& next = notes[k][i + 1];
                // A slide that joins the next note, as the import makes it:
                // the notes overlap by a row. Anything else ends at the next note.
                if (note.slide == next.note && note.rows == next.row - note.row + 1) {
                    slid = true;
                } else {
                    endRow = next.row;
                    ++losses[k].cut;
                }
            }
            if (note.slide != noSlide && !slid) ++losses[k].slides;
            events[k].push_back(
                {MidiChannelEvent(tickOfRow(note.row), kMidiNoteOn, channel, static_cast<uint8_t>(*key),
                                  static_cast<uint8_t>(note.velocity)),
                 kOnRank});
            events[k].push_back(
                {MidiChannelEvent(tickOfRow(endRow), kMidiNoteOff, channel, static_cast<uint8_t>(*key), 0),
                 kOffRank});
        }
    }

    conductor.endTick = endTick;
    file.tracks.push_back(std::move(conductor));
    for (size_t k = 0; k < tracks; ++k) {
        std::stable_sort(events[k].begin(), events[k].end(), [](const RankedEvent& a, const RankedEvent& b) {
            return std::tie(a.event.tick, a.rank) < std::tie(b.event.tick, b.rank);
        });
        MidiTrack track;
        track.name = "Track " + std::to_string(k + 1);
        for (const RankedEvent& ranked : events[k]) track.events.push_back(ranked.event);
        // A note that outlasts the song keeps its note-off, after the song's
        // end: the track runs on to it, as a sequencer plays a note out.
        track.endTick = std::max(endTick, track.events.empty() ? 0 : track.events.back().tick);
        file.tracks.push_back(std::move(track));

        const ExportLosses& l = losses[k];
        const std::string on = " on track " + std::to_string(k + 1);
        if (l.cut > 0) {
            result.warnings.push_back(Count(l.cut, "note", "notes") + on + (l.cut == 1 ? " was" : " were") +
                                      " cut short by the next note" + kKeptForUs);
        }
        if (l.slides > 0) {
            result.warnings.push_back(Count(l.slides, "slide", "slides") + on +
                                      " without a following note to join " +
                                      (l.slides == 1 ? "was" : "were") + " left out" + kKeptForUs);
        }
        if (l.highNotes > 0) {
            result.warnings.push_back(Count(l.highNotes, "note", "notes") + on + " above MIDI note 127 " +
                                      (l.highNotes == 1 ? "was" : "were") + " left out" + kKeptForUs);
        }
        if (l.loud > 0) {
            result.warnings.push_back(Count(l.loud, "note", "notes") + on + " louder than Volume 80 " +
                                      (l.loud == 1 ? "was" : "were") + " written at velocity 127" +
                                      kKeptForUs);
        }
        if (l.volumes > 0) {
            result.warnings.push_back(Count(l.volumes, "Volume value", "Volume values") + on +
                                      " without a note " + (l.volumes == 1 ? "was" : "were") + " left out" +
                                      kKeptForUs);
        }
    }
    StoreSong(song, machine, file, result.warnings);
    return result;
}

std::array<int32_t, kMidiChannels> ParseChannelMap(const std::string& text) {
    std::array<int32_t, kMidiChannels> map;
    map.fill(-1);
    size_t start = 0;
    const auto number = [](const std::string& part, int lowest, int highest) -> std::optional<int> {
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ::isdigit))
            return std::nullopt;
        const int value = std::stoi(part);
        if (value < lowest || value > highest) return std::nullopt;
        return value;
    };
    while (true) {
        const size_t end = std::min(text.find(',', start), text.size());
        const std::string entry = text.substr(start, end - start);
        const size_t equals = entry.find('=');
        const std::optional<int> channel =
            equals == std::string::npos ? std::nullopt : number(entry.substr(0, equals), 1, kMidiChannels);
        const std::optional<int> track =
            equals == std::string::npos ? std::nullopt : number(entry.substr(equals + 1), 1, 8);
        if (!channel || !track) {
            throw std::invalid_argument("expected CHANNEL=TRACK (channel 1 to 16, track 1 to 8), got '" +
                                        entry + "'");
        }
        if (map[*channel - 1] >= 0) {
            throw std::invalid_argument("channel " + std::to_string(*channel) + " is mapped twice");
        }
        map[*channel - 1] = *track - 1;
        if (end == text.size()) break;
        start = end + 1;
    }
    return map;
}

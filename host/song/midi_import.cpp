// The MIDI import: notes are paired per channel and key, quantised to rows,
// made monophonic per track (legato becomes a slide), controllers become
// column values on their row, tempo changes become tempo changes at a row.
// Every rule that loses something is counted and reported as a warning line.
#include "song/midi_import.h"

#include <algorithm>
#include <array>
#include <bit>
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
#include "song/midi_mapping.h"
#include "song/note_names.h"
#include "song/pattern_reader.h"

using namespace midi_mapping;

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

// A hash of bytes: finds candidates for equal patterns.
uint64_t HashBytes(std::span<const uint8_t> bytes) {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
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
        RefuseDuration(song.settings, rows, tempos);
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

    // A slow tempo makes even a short song of rows take long to render:
    // the song is held to the pattern reader's limit in samples, so that
    // every song imported can be written out and read back. An import plays
    // straight (no swing), so each row is one tick.
    void RefuseDuration(SongSettings settings, int64_t rows,
                        const std::vector<std::pair<int64_t, int32_t>>& tempos) const {
        int64_t samples = 0;
        int64_t start = 0;
        for (size_t next = 0; start < rows; ++next) {
            const int64_t end = next < tempos.size() ? tempos[next].first : rows;
            const int64_t tickSamples = TickSamples(settings);
            // At most 10^6 rows of at most a few million samples each: no
            // product here overflows.
            if (tickSamples * (end - start) > kMaxSongSamples - samples) {
                const int64_t row = start + (kMaxSongSamples - samples) / tickSamples;
                throw MidiSongError(fileName_ + ": tick " +
                                    std::to_string(row * file_.ticksPerQuarter / ticksPerBeat()) +
                                    ": the song would be longer than " + std::to_string(kMaxSongSamples) +
                                    " samples (" + SongLimitDuration(settings.sampleRate) + " at " +
                                    std::to_string(settings.sampleRate) + " Hz)");
            }
            samples += tickSamples * (end - start);
            if (next < tempos.size()) settings.beatsPerMinute = tempos[next].second;
            start = end;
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

SongFromMidiResult SongFromMidiEvents(const MidiFile& file, const MachineDescription& machine,
                                      const MidiImportOptions& options, const std::string& fileName) {
    return Importer(file, machine, options, fileName).Run();
}

std::vector<uint8_t> MidiEventRows(const MidiFile& file, const MachineDescription& machine,
                                   const MidiImportOptions& options, const std::string& fileName,
                                   size_t tracks, int64_t rows) {
    return Importer(file, machine, options, fileName).Grid(tracks, rows);
}

// The mapping between MIDI songs and the machine's rows. Import: notes are
// paired per channel and key, quantised to rows, made monophonic per track
// (legato becomes a slide), controllers become column values on their row,
// tempo changes become tempo changes at a row. Export walks the rows in play
// order and writes them back as MIDI events. Every rule that loses something
// is counted and reported as a warning line.
#include "song/midi_song.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "contract/note_byte.h"
#include "song/note_names.h"

namespace {

constexpr int32_t kExportTicksPerRow = 24;
constexpr uint32_t kDefaultMidiTempo = 500'000;  // 120 quarter notes per minute until a file says otherwise
constexpr int64_t kMicrosecondsPerMinute = 60'000'000;
constexpr int32_t kLowestTempo = 1;
constexpr int32_t kHighestTempo = 1000;
constexpr int32_t kMaxTicksPerBeat = 256;
constexpr int32_t kMaxPatternRows = 4096;
constexpr int64_t kMaxPatterns = 1024;
constexpr int32_t kBarsPerPattern = 4;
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

struct HeldNote {
    int64_t tick;
    int velocity;
};

struct ImportNote {
    int64_t startRow;
    int64_t endRow;
    uint8_t note;
    int velocity;
    size_t order;  // in play order, to keep sorting stable
};

struct ImportControl {
    int64_t row;
    int column;
    uint8_t value;
    size_t order;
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
        if (rows > kMaxMidiSongRows) {
            throw MidiSongError(fileName_ + ": the song would be " + std::to_string(rows) + " rows long at " +
                                std::to_string(options_.ticksPerBeat) + " rows per beat; at most " +
                                std::to_string(kMaxMidiSongRows) + " are played");
        }
        const size_t rowBytes = static_cast<size_t>(machine_.trackParameterCount);
        const size_t tracks = static_cast<size_t>(song.settings.tracks);
        const std::vector<uint8_t> empty = EmptyRow(machine_);
        grid_.resize(static_cast<size_t>(rows) * tracks * rowBytes);
        for (size_t i = 0; i < grid_.size(); i += rowBytes)
            std::copy(empty.begin(), empty.end(), grid_.begin() + i);
        rowBytes_ = rowBytes;
        tracks_ = tracks;
        WriteControls();
        WriteNotes();
        const std::vector<int32_t> tempoAtRow = Tempos(song.settings.beatsPerMinute, rows);
        Split(song, rows, tempoAtRow);
        result.warnings = std::move(warnings_);
        for (size_t track = 0; track < kMaxTracks; ++track) ReportTrack(track, result.warnings);
        for (int channel = 0; channel < kMidiChannels; ++channel) ReportChannel(channel, result.warnings);
        return result;
    }

private:
    static constexpr size_t kMaxTracks = 8;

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

    int64_t Row(int64_t tick) const { return RoundDiv(tick * options_.ticksPerBeat, file_.ticksPerQuarter); }

    // Every event in play order: by tick, then track, then place in track.
    void Gather() {
        struct Timed {
            int64_t tick;
            const MidiEvent* event;
        };
        std::vector<Timed> timed;
        for (const MidiTrack& track : file_.tracks) {
            endTick_ = std::max(endTick_, track.endTick);
            for (const MidiEvent& event : track.events) timed.push_back({event.tick, &event});
        }
        std::stable_sort(timed.begin(), timed.end(),
                         [](const Timed& a, const Timed& b) { return a.tick < b.tick; });
        std::map<std::pair<int, int>, std::vector<HeldNote>> held;  // by channel and key, oldest first
        for (const Timed& t : timed) {
            const MidiEvent& event = *t.event;
            if (event.kind == MidiEventKind::kTempo) {
                tempos_.push_back({t.tick, event.tempo});
                continue;
            }
            if (event.kind == MidiEventKind::kTimeSignature) {
                if (!timeSignature_) timeSignature_ = event.timeSignature;
                continue;
            }
            const int channel = event.Channel();
            const int32_t track = options_.channelTracks[channel];
            const uint8_t type = event.Type();
            const bool noteOn = type == kMidiNoteOn && event.data2 > 0;
            const bool noteOff = type == kMidiNoteOff || (type == kMidiNoteOn && event.data2 == 0);
            if (track < 0) {
                if (noteOn) ++channelLosses_[channel].unmappedNotes;
                continue;
            }
            trackChannels_[track].insert(channel);
            if (noteOn) {
                held[{channel, event.data1}].push_back({t.tick, event.data2});
            } else if (noteOff) {
                std::vector<HeldNote>& keys = held[{channel, event.data1}];
                if (keys.empty()) continue;  // a stray note-off ends nothing
                AddNote(track, channel, event.data1, keys.front(), t.tick);
                keys.erase(keys.begin());
            } else if (type == kMidiControlChange) {
                const int column = ControllerColumn(event.data1);
                if (column < 0) {
                    ++channelLosses_[channel].ignored;
                } else {
                    AddControl(track, column, FromSevenBits(event.data2, Param(machine_, column)), t.tick);
                }
            } else if (type == kMidiProgramChange) {
                const ParameterDescriptor& waveform = Param(machine_, columns_.waveform);
                if (event.data1 < waveform.lowest || event.data1 > waveform.highest) {
                    ++channelLosses_[channel].badPrograms;
                } else {
                    AddControl(track, columns_.waveform, event.data1, t.tick);
                }
            } else {
                ++channelLosses_[channel].ignored;
            }
        }
        // A note still held when its track ends ends there.
        for (auto& [channelKey, keys] : held) {
            const int32_t track = options_.channelTracks[channelKey.first];
            for (const HeldNote& note : keys) {
                ++channelLosses_[channelKey.first].unended;
                AddNote(track, channelKey.first, channelKey.second, note, std::max(endTick_, note.tick));
            }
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

    void AddNote(int32_t track, int channel, int key, const HeldNote& held, int64_t endTick) {
        const std::optional<uint8_t> note = NoteByteFromMidi(key);
        const ParameterDescriptor& p = Param(machine_, columns_.note);
        if (!note || *note < p.lowest || *note > p.highest) {
            ++channelLosses_[channel].outOfRange;
            return;
        }
        usedTracks_ = std::max(usedTracks_, track + 1);
        notes_[track].push_back({Row(held.tick), Row(endTick), *note, held.velocity, order_++});
    }

    void AddControl(int32_t track, int column, uint8_t value, int64_t tick) {
        usedTracks_ = std::max(usedTracks_, track + 1);
        controls_[track].push_back({Row(tick), column, value, order_++});
    }

    // Monophonic tracks: of notes that start on one row the lowest plays; a
    // note that starts before the one before it ends turns that one into a
    // slide to it, held one row past its start so that it joins.
    void PlaceNotes() {
        const auto noSlide = static_cast<uint8_t>(Param(machine_, columns_.slide).emptyValue);
        // The longest note the Note lenght column holds, in rows.
        const int maxNoteRows = Param(machine_, columns_.length).highest;
        for (size_t track = 0; track < kMaxTracks; ++track) {
            std::vector<ImportNote>& notes = notes_[track];
            std::sort(notes.begin(), notes.end(), [](const ImportNote& a, const ImportNote& b) {
                return std::tie(a.startRow, a.note, a.order) < std::tie(b.startRow, b.note, b.order);
            });
            std::vector<ImportNote> kept;
            Losses& losses = trackLosses_[track];
            for (const ImportNote& note : notes) {
                if (!kept.empty() && kept.back().startRow == note.startRow) {
                    ++losses.overlapping;
                    continue;
                }
                kept.push_back(note);
                if (kept.back().endRow <= note.startRow) {
                    if (kept.back().endRow < note.startRow + 1) ++losses.lengthened;
                    kept.back().endRow = note.startRow + 1;
                }
            }
            placed_[track].clear();
            for (size_t i = 0; i < kept.size(); ++i) {
                const ImportNote& note = kept[i];
                Placed placed{note.startRow, note.endRow - note.startRow, note.note, noSlide, note.velocity};
                if (i + 1 < kept.size() && kept[i + 1].startRow < note.endRow) {
                    const ImportNote& next = kept[i + 1];
                    placed.rows = next.startRow - note.startRow + 1;
                    placed.slide = next.note;
                    if (note.endRow > next.endRow) ++losses.overlapping;
                }
                if (placed.rows > maxNoteRows) {
                    // Cut short, the note ends before the next one comes: no slide.
                    placed.rows = maxNoteRows;
                    placed.slide = noSlide;
                    ++losses.tooLong;
                }
                placed_[track].push_back(placed);
            }
        }
    }

    int64_t SongRows() const {
        int64_t rows = (endTick_ * options_.ticksPerBeat + file_.ticksPerQuarter - 1) / file_.ticksPerQuarter;
        for (size_t track = 0; track < kMaxTracks; ++track) {
            for (const Placed& note : placed_[track]) rows = std::max(rows, note.row + note.rows);
            for (const ImportControl& control : controls_[track]) rows = std::max(rows, control.row + 1);
        }
        return std::max<int64_t>(rows, 1);
    }

    uint8_t* Cell(size_t row, size_t track, int column) {
        return &grid_[(row * tracks_ + track) * rowBytes_ + static_cast<size_t>(column)];
    }

    // Control values on their rows; of several for one column on one row,
    // the last in play order stays.
    void WriteControls() {
        for (size_t track = 0; track < kMaxTracks; ++track) {
            std::vector<ImportControl>& controls = controls_[track];
            std::sort(controls.begin(), controls.end(), [](const ImportControl& a, const ImportControl& b) {
                return std::tie(a.row, a.column, a.order) < std::tie(b.row, b.column, b.order);
            });
            for (size_t i = 0; i < controls.size(); ++i) {
                if (i + 1 < controls.size() && controls[i + 1].row == controls[i].row &&
                    controls[i + 1].column == controls[i].column) {
                    ++trackLosses_[track].replacedControls;
                }
                *Cell(static_cast<size_t>(controls[i].row), track, controls[i].column) = controls[i].value;
            }
        }
    }

    void WriteNotes() {
        const ParameterDescriptor& envmod = Param(machine_, columns_.envmod);
        const ParameterDescriptor& volume = Param(machine_, columns_.volume);
        for (size_t track = 0; track < kMaxTracks; ++track) {
            // With accents, each note sets Envmod: the top of its range for
            // an accent, else the last Envmod a controller set.
            uint8_t baseEnvmod = static_cast<uint8_t>(envmod.initialValue);
            size_t controlRow = 0;
            for (const Placed& note : placed_[track]) {
                const size_t row = static_cast<size_t>(note.row);
                *Cell(row, track, columns_.note) = note.note;
                *Cell(row, track, columns_.length) = static_cast<uint8_t>(note.rows);
                *Cell(row, track, columns_.volume) = VolumeFromVelocity(note.velocity, volume);
                *Cell(row, track, columns_.slide) = note.slide;
                if (options_.accentVelocity > 0) {
                    for (; controlRow <= row; ++controlRow) {
                        const uint8_t set = *Cell(controlRow, track, columns_.envmod);
                        if (set != static_cast<uint8_t>(envmod.emptyValue)) baseEnvmod = set;
                    }
                    *Cell(row, track, columns_.envmod) = note.velocity >= options_.accentVelocity
                                                             ? static_cast<uint8_t>(envmod.highest)
                                                             : baseEnvmod;
                }
            }
        }
    }

    // The tempo in beats per minute from each row on, 0 where it stays; the
    // song's own tempo is the one in force at row 0.
    std::vector<int32_t> Tempos(int32_t& songTempo, int64_t rows) {
        std::vector<int32_t> atRow(static_cast<size_t>(rows), 0);
        int64_t rounded = 0, clamped = 0, replaced = 0;
        std::vector<bool> set(static_cast<size_t>(rows), false);
        songTempo = ToBeatsPerMinute(kDefaultMidiTempo, rounded, clamped);
        for (const auto& [tick, tempo] : tempos_) {
            const int64_t row = Row(tick);
            if (row >= rows) continue;
            if (set[row]) ++replaced;
            set[row] = true;
            atRow[row] = ToBeatsPerMinute(tempo, rounded, clamped);
        }
        if (atRow[0] != 0) songTempo = atRow[0];
        int32_t current = songTempo;
        for (int64_t row = 0; row < rows; ++row) {
            if (atRow[row] == current) atRow[row] = 0;
            if (atRow[row] != 0) current = atRow[row];
        }
        atRow[0] = 0;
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
        return atRow;
    }

    static int32_t ToBeatsPerMinute(uint32_t tempo, int64_t& rounded, int64_t& clamped) {
        const int64_t bpm = RoundDiv(kMicrosecondsPerMinute, tempo);
        if (kMicrosecondsPerMinute % tempo != 0) ++rounded;
        if (bpm < kLowestTempo || bpm > kHighestTempo) ++clamped;
        return static_cast<int32_t>(std::clamp<int64_t>(bpm, kLowestTempo, kHighestTempo));
    }

    int32_t PatternRows(int64_t rows) const {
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
        patternRows = std::max(patternRows, (rows + kMaxPatterns - 1) / kMaxPatterns);
        return static_cast<int32_t>(std::min<int64_t>(patternRows, kMaxPatternRows));
    }

    // Cuts the rows into patterns; a pattern that repeats an earlier one is
    // played again from the order list rather than written twice.
    void Split(Song& song, int64_t rows, const std::vector<int32_t>& tempoAtRow) {
        const int32_t patternRows = PatternRows(rows);
        const size_t tickBytes = tracks_ * rowBytes_;
        std::map<std::pair<std::vector<uint8_t>, std::vector<TempoChange>>, int32_t> known;
        for (int64_t start = 0; start < rows; start += patternRows) {
            const int32_t ticks = static_cast<int32_t>(std::min<int64_t>(patternRows, rows - start));
            Pattern pattern;
            pattern.ticks = ticks;
            pattern.rows.assign(grid_.begin() + static_cast<ptrdiff_t>(start * tickBytes),
                                grid_.begin() + static_cast<ptrdiff_t>((start + ticks) * tickBytes));
            for (int32_t t = 0; t < ticks; ++t) {
                if (const int32_t bpm = tempoAtRow[static_cast<size_t>(start + t)]; bpm != 0) {
                    pattern.tempoChanges.push_back({t, bpm});
                }
            }
            auto [found, added] = known.try_emplace({pattern.rows, pattern.tempoChanges},
                                                    static_cast<int32_t>(song.patterns.size()));
            if (added) {
                pattern.name = "p" + std::to_string(song.patterns.size() + 1);
                song.patterns.push_back(std::move(pattern));
            }
            song.order.push_back(found->second);
        }
    }

    std::string ChannelsOf(size_t track) const {
        const std::set<int>& channels = trackChannels_[track];
        std::string text = channels.size() == 1 ? "channel " : "channels ";
        bool first = true;
        for (int channel : channels) {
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

    struct Placed {
        int64_t row;
        int64_t rows;
        uint8_t note;
        uint8_t slide;
        int velocity;
    };

    const MidiFile& file_;
    const MachineDescription& machine_;
    const MidiImportOptions& options_;
    const std::string& fileName_;
    const Columns columns_;
    int64_t endTick_ = 0;
    int32_t usedTracks_ = 0;
    size_t order_ = 0;
    std::optional<std::array<uint8_t, 4>> timeSignature_;
    std::vector<std::pair<int64_t, uint32_t>> tempos_;
    std::array<std::vector<ImportNote>, kMaxTracks> notes_;
    std::array<std::vector<Placed>, kMaxTracks> placed_;
    std::array<std::vector<ImportControl>, kMaxTracks> controls_;
    std::array<std::set<int>, kMaxTracks> trackChannels_;
    std::array<Losses, kMaxTracks> trackLosses_;
    std::array<Losses, kMidiChannels> channelLosses_;
    std::vector<std::string> warnings_;
    std::vector<uint8_t> grid_;
    size_t rowBytes_ = 0;
    size_t tracks_ = 0;
};

}  // namespace

SongFromMidiResult SongFromMidi(const MidiFile& file, const MachineDescription& machine,
                                const MidiImportOptions& options, const std::string& fileName) {
    return Importer(file, machine, options, fileName).Run();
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

struct ExportLosses {
    int64_t cut = 0;
    int64_t slides = 0;
    int64_t highNotes = 0;
    int64_t loud = 0;
    int64_t volumes = 0;
};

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
    conductor.events.push_back(MidiTimeSignatureEvent(0, 4, 2));
    const auto tempoEvent = [](int64_t tick, int32_t bpm) {
        return MidiTempoEvent(tick, static_cast<uint32_t>(RoundDiv(kMicrosecondsPerMinute, bpm)));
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
        track.endTick = endTick;
        file.tracks.push_back(std::move(track));

        const ExportLosses& l = losses[k];
        const std::string on = " on track " + std::to_string(k + 1);
        if (l.cut > 0) {
            result.warnings.push_back(Count(l.cut, "note", "notes") + on + (l.cut == 1 ? " was" : " were") +
                                      " cut short by the next note");
        }
        if (l.slides > 0) {
            result.warnings.push_back(Count(l.slides, "slide", "slides") + on +
                                      " without a following note to join " +
                                      (l.slides == 1 ? "was" : "were") + " left out");
        }
        if (l.highNotes > 0) {
            result.warnings.push_back(Count(l.highNotes, "note", "notes") + on + " above MIDI note 127 " +
                                      (l.highNotes == 1 ? "was" : "were") + " left out");
        }
        if (l.loud > 0) {
            result.warnings.push_back(Count(l.loud, "note", "notes") + on + " louder than Volume 80 " +
                                      (l.loud == 1 ? "was" : "were") + " written at velocity 127");
        }
        if (l.volumes > 0) {
            result.warnings.push_back(Count(l.volumes, "Volume value", "Volume values") + on +
                                      " without a note " + (l.volumes == 1 ? "was" : "were") + " left out");
        }
    }
    const SongSettings defaults = EmptySong(machine).settings;
    for (int32_t i = 0; i < machine.attributeCount && static_cast<size_t>(i) < settings.attributes.size();
         ++i) {
        if (settings.attributes[i] != defaults.attributes[i]) {
            result.warnings.push_back(std::string("the attribute \"") + machine.attributeList[i]->label +
                                      "\" (" + std::to_string(settings.attributes[i]) +
                                      ") is not kept in a MIDI file; an import sets it to " +
                                      std::to_string(defaults.attributes[i]));
        }
    }
    if (settings.sampleRate != defaults.sampleRate || settings.blockSize != defaults.blockSize) {
        result.warnings.push_back("sample-rate and block-size are not kept in a MIDI file; an import sets " +
                                  std::to_string(defaults.sampleRate) + " and " +
                                  std::to_string(defaults.blockSize));
    }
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

// The MIDI export: walks the rows in play order and writes them as MIDI
// events, one track per machine track; what the events lose is reported as
// a warning line, and kept in the stored song.
#include <algorithm>
#include <optional>
#include <tuple>

#include "contract/note_byte.h"
#include "song/midi_mapping.h"
#include "song/midi_song.h"
#include "song/midi_stored_song.h"
#include "song/note_names.h"
#include "song/smf_reader.h"
#include "song/smf_writer.h"

using namespace midi_mapping;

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
int Rank(const MidiEvent& event) {
    switch (event.Type()) {
        case kMidiNoteOff:
            return 0;
        case kMidiNoteOn:
            return 2;
        default:
            return 1;
    }
}

// What the MIDI events lose, the song our export stores keeps.
constexpr const char* kKeptForUs = " (kept for octobass's import)";

struct ExportLosses {
    int64_t cut = 0;
    int64_t slides = 0;
    int64_t highNotes = 0;
    int64_t loud = 0;
    int64_t volumes = 0;
};

// The bar the first pattern's rows make. Four bars of it fill the pattern
// when they can, so that an import of the events alone splits the song where
// it was split (64 rows at 4 rows per beat are four bars of 4/4, 48 of 3/4,
// 24 of 3/8); else the pattern is one bar (16 rows are 4/4, 12 are 3/4);
// 4/4 when neither gives a bar of 2 to 32 quarter notes or 3 to 32 eighths.
std::pair<uint8_t, uint8_t> ExportTimeSignature(const Song& song) {
    if (song.order.empty()) return {4, 2};
    const int64_t ticks = song.patterns.at(static_cast<size_t>(song.order.front())).ticks;
    const int64_t wholeNote = int64_t{4} * song.settings.ticksPerBeat;  // rows
    for (const int64_t bars : {4, 1}) {
        for (uint8_t power = 2; power <= 3; ++power) {
            // Bars of n beats of 1 / 2^power notes each.
            const int64_t scaled = ticks << power;
            if (scaled % (bars * wholeNote) != 0) continue;
            const int64_t numerator = scaled / (bars * wholeNote);
            const int64_t fewest = power == 2 ? 2 : 3;  // 2/4, or 3/8: 2/8 and 1/4 are no bars
            if (numerator >= fewest && numerator <= kMaxBeatsPerBar)
                return {static_cast<uint8_t>(numerator), power};
        }
    }
    return {4, 2};
}

[[noreturn]] void RefuseExport(const std::string& what, const std::string& todo) {
    throw MidiExportError(what + ": " + todo);
}

// What an export would make, counted before any event is built: the import
// reads no file past its limits, so none is written.
void CheckExportLimits(const Song& song, const MachineDescription& machine, const Columns& columns) {
    const size_t tracks = static_cast<size_t>(song.settings.tracks);
    const size_t rowBytes = static_cast<size_t>(song.rowBytes);
    int64_t rows = 0;
    for (const int32_t index : song.order) rows += song.patterns.at(static_cast<size_t>(index)).ticks;
    if (rows > kMaxMidiSongRows) {
        RefuseExport("the song is " + std::to_string(rows) + " rows long, and an import reads at most " +
                         std::to_string(kMaxMidiSongRows) + " rows from a MIDI file",
                     "export fewer patterns (a shorter order), or split the song in parts");
    }
    const int controlColumns[] = {columns.cutoff, columns.resonance, columns.envmod, columns.decay,
                                  columns.waveform};
    const ParameterDescriptor& noteParam = Param(machine, columns.note);
    // The time signature and the first tempo, then each change.
    int64_t events = 2;
    int32_t tempo = song.settings.beatsPerMinute;
    for (const int32_t index : song.order) {
        const Pattern& pattern = song.patterns[static_cast<size_t>(index)];
        for (const TempoChange& change : pattern.tempoChanges) {
            if (change.beatsPerMinute != tempo) ++events;
            tempo = change.beatsPerMinute;
        }
        const uint8_t* cell = pattern.rows.data();
        for (size_t i = 0; i < static_cast<size_t>(pattern.ticks) * tracks; ++i, cell += rowBytes) {
            for (const int column : controlColumns)
                events += cell[column] != static_cast<uint8_t>(Param(machine, column).emptyValue);
            const uint8_t note = cell[columns.note];
            if (note != static_cast<uint8_t>(noteParam.emptyValue) && IsNoteByte(note) &&
                MidiFromNoteByte(note))
                events += 2;
        }
    }
    if (events > static_cast<int64_t>(kMaxMidiEvents)) {
        // Rows in proportion: the events of a song are seldom spread evenly,
        // so the figure is a start.
        const int64_t fitting = rows * static_cast<int64_t>(kMaxMidiEvents) / events;
        RefuseExport("the song makes " + std::to_string(events) +
                         " MIDI events, and an import reads at most " + std::to_string(kMaxMidiEvents) +
                         " from a file",
                     "export fewer patterns (a shorter order), or split the song in parts of some " +
                         std::to_string(fitting) + " rows or fewer");
    }
}

// What the written file would be checked against the reader's size limit;
// a stored song that alone takes it over is left out, with a warning.
void CheckExportSize(MidiFile& file, std::vector<std::string>& warnings) {
    int64_t endTick = 0;
    for (const MidiTrack& track : file.tracks) endTick = std::max(endTick, track.endTick);
    const int64_t rows = (endTick + kExportTicksPerRow - 1) / kExportTicksPerRow;
    if (rows > kMaxMidiSongRows) {
        RefuseExport("its last note ends on row " + std::to_string(rows) + ", and an import reads at most " +
                         std::to_string(kMaxMidiSongRows) + " rows from a MIDI file",
                     "export fewer patterns (a shorter order), or shorten the last notes");
    }
    if (MidiFileBytes(file) <= kMaxMidiFileBytes) return;
    std::vector<uint8_t> stored = std::move(file.tracks.front().sequencerData);
    file.tracks.front().sequencerData.clear();
    const size_t bytes = MidiFileBytes(file);
    if (bytes > kMaxMidiFileBytes) {
        RefuseExport("the MIDI file would be " + std::to_string(bytes) +
                         " bytes, and an import reads at most " + std::to_string(kMaxMidiFileBytes) +
                         " (8 MiB)",
                     "export fewer patterns (a shorter order), or split the song in parts");
    }
    if (!stored.empty()) {
        warnings.push_back("the song is too large to be stored whole in the file (" +
                           std::to_string(bytes + stored.size()) +
                           " bytes, over the 8 MiB an import reads): "
                           "an import gets only its events");
    }
}

}  // namespace

MidiFromSongResult MidiFromSong(const Song& song, const MachineDescription& machine) {
    const Columns columns = FindColumns(machine);
    const SongSettings& settings = song.settings;
    const size_t tracks = static_cast<size_t>(settings.tracks);
    const size_t rowBytes = static_cast<size_t>(song.rowBytes);
    CheckExportLimits(song, machine, columns);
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
    std::vector<std::vector<MidiEvent>> events(tracks);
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
                    events[k].push_back(MidiChannelEvent(tick, kMidiControlChange, channel, c.controller,
                                                         ToSevenBits(values[c.column], p)));
                }
                const ParameterDescriptor& waveform = Param(machine, columns.waveform);
                if (values[columns.waveform] != static_cast<uint8_t>(waveform.emptyValue)) {
                    events[k].push_back(
                        MidiChannelEvent(tick, kMidiProgramChange, channel, values[columns.waveform] & 0x7F));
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
            events[k].push_back(MidiChannelEvent(tickOfRow(note.row), kMidiNoteOn, channel,
                                                 static_cast<uint8_t>(*key),
                                                 static_cast<uint8_t>(note.velocity)));
            events[k].push_back(
                MidiChannelEvent(tickOfRow(endRow), kMidiNoteOff, channel, static_cast<uint8_t>(*key), 0));
        }
    }

    conductor.endTick = endTick;
    file.tracks.push_back(std::move(conductor));
    for (size_t k = 0; k < tracks; ++k) {
        std::stable_sort(events[k].begin(), events[k].end(), [](const MidiEvent& a, const MidiEvent& b) {
            return a.tick < b.tick || (a.tick == b.tick && Rank(a) < Rank(b));
        });
        MidiTrack track;
        track.name = "Track " + std::to_string(k + 1);
        track.events = std::move(events[k]);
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
    CheckExportSize(file, result.warnings);
    return result;
}

// The stored song: a sequencer-specific meta event of the conductor track
// that holds, as text, what the MIDI events cannot say, with a hash of the
// events it was stored with.
#include "song/midi_stored_song.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

#include "song/midi_import.h"
#include "song/midi_mapping.h"
#include "song/pattern_reader.h"
#include "song/pattern_writer.h"

using namespace midi_mapping;

namespace {

// Our export stores what MIDI events cannot say (settings, pattern names,
// lengths and order, tempo changes as written, and every cell the events
// would bring back otherwise) in a sequencer-specific meta event of the
// conductor track, under the maker ID set aside for non-commercial use.
// Other programs pass over it; our import takes the song from it when the
// file's events are still the ones it was made with.
constexpr uint8_t kNonCommercialMakerId = 0x7D;
constexpr std::string_view kStoredSongTag = "octobass song 1\n";
// What every version of the tag starts with: data that starts so and does
// not read as a song is a stored song gone bad (cut, forged or from a later
// version), reported rather than passed over.
constexpr std::string_view kStoredSongPrefix = "octobass song ";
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
std::optional<StoredSong> DecodeStored(const std::vector<uint8_t>& data, int32_t rowBytes) {
    if (data.size() < 1 + kStoredSongTag.size() ||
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
    if (in.Next(word)) return std::nullopt;  // nothing may follow the last cell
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

}  // namespace

// events it was stored with and the options ask for no other mapping.
std::optional<Song> StoredSongOf(const MidiFile& file, const MachineDescription& machine,
                                 const MidiImportOptions& options, const std::string& fileName,
                                 std::vector<std::string>& warnings) {
    if (file.tracks.empty()) return std::nullopt;
    const std::vector<uint8_t>& data = file.tracks.front().sequencerData;
    if (data.size() < 1 + kStoredSongPrefix.size() || data[0] != kNonCommercialMakerId ||
        !std::equal(kStoredSongPrefix.begin(), kStoredSongPrefix.end(), data.begin() + 1)) {
        return std::nullopt;  // none stored
    }
    const std::string notUsed = "the song octobass stored in this file is not used: ";
    std::optional<StoredSong> stored = DecodeStored(data, machine.trackParameterCount);
    if (!stored) {
        warnings.push_back(notUsed + "it is not a valid song");
        return std::nullopt;
    }
    Song& song = stored->song;
    if (HashEvents(file) != stored->check) {
        warnings.push_back(notUsed + "the file was changed after it was written");
        return std::nullopt;
    }
    if (!DefaultMapping(options) ||
        (options.ticksPerBeat != 0 && options.ticksPerBeat != song.settings.ticksPerBeat)) {
        // The stored cells are the values the events cannot hold: another
        // mapping of the events loses them too.
        const size_t lost = stored->cells.size();
        warnings.push_back(notUsed + "the mapping options ask for another" +
                           (lost == 0 ? std::string()
                                      : ", and " + Count(static_cast<int64_t>(lost), "value", "values") +
                                            " of the song that the events cannot hold " +
                                            (lost == 1 ? "comes" : "come") + " back changed"));
        return std::nullopt;
    }
    try {
        MidiImportOptions gridOptions = options;
        gridOptions.ticksPerBeat = song.settings.ticksPerBeat;
        int64_t rows = 0;
        const std::vector<int64_t> starts = LayoutStarts(song, rows);
        const size_t tracks = static_cast<size_t>(song.settings.tracks);
        const size_t rowBytes = static_cast<size_t>(song.rowBytes);
        std::vector<uint8_t> grid = MidiEventRows(file, machine, gridOptions, fileName, tracks, rows);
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
    warnings.push_back(notUsed + "it is not a valid song");
    return std::nullopt;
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
        grid = MidiEventRows(file, machine, options, "export", tracks, rows);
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

// The engine's entry points for JavaScript: plain C functions that take and
// give records (exchange.h) through two shared slots, the input the page fills
// and the output it reads back. A call returns 0 when it did what it was asked
// and 1 when the output holds an error record instead.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "contract/exports.h"
#include "engine/module_loader.h"
#include "engine/note_ends.h"
#include "engine/player.h"
#include "song/generator.h"
#include "song/midi_song.h"
#include "song/pattern_reader.h"
#include "song/pattern_writer.h"
#include "song/smf_reader.h"
#include "song/smf_writer.h"
#include "web/calls.h"
#include "web/exchange.h"

namespace {

// The kinds of error record: the word that opens it.
enum ErrorKind : int32_t {
    kPatternError = 1,  // words: line, column; texts: message, file, bare message
    kMidiError = 2,     // words: byte offset; texts: message, file, bare message
    kOtherError = 3,    // texts: message
};

Record& gInput = Input();
Record& gOutput = Output();

// A machine for value texts only: never initialised, never rendered.
MachineBase& TextMachine() {
    static const MachinePtr machine = Module().CreateMachine();
    return *machine;
}

void WriteWarnings(const std::vector<std::string>& warnings) {
    gOutput.Word(static_cast<int32_t>(warnings.size()));
    for (const std::string& warning : warnings) gOutput.Text(warning);
}

}  // namespace

Record& Input() {
    static Record record;
    return record;
}

Record& Output() {
    static Record record;
    return record;
}

const MachineModule& Module() {
    static const MachineModule module("octobass", GetInfo, CreateMachine);
    return module;
}

int32_t Guarded(const std::function<void()>& call) {
    gOutput.Clear();
    try {
        call();
        return 0;
    } catch (const PatternError& error) {
        gOutput.Clear();
        gOutput.Word(kPatternError);
        gOutput.Word(error.line());
        gOutput.Word(error.column());
        gOutput.Text(error.what());
        gOutput.Text(error.file());
        gOutput.Text(error.message());
    } catch (const MidiError& error) {
        gOutput.Clear();
        gOutput.Word(kMidiError);
        gOutput.Word(static_cast<int32_t>(error.offset()));
        gOutput.Text(error.what());
        gOutput.Text(error.file());
        gOutput.Text(error.message());
    } catch (const std::bad_alloc&) {
        gOutput.Clear();
        gOutput.Word(kOtherError);
        gOutput.Text("out of memory");
    } catch (const std::exception& error) {
        gOutput.Clear();
        gOutput.Word(kOtherError);
        gOutput.Text(error.what());
    }
    return 1;
}

namespace {

// The machine's samples are in the 16-bit table scale.
constexpr float kTableFullScale = 32768.0f;

MidiImportOptions ReadMidiOptions(RecordReader& in) {
    MidiImportOptions options;
    options.ticksPerBeat = in.Count(1, 256);
    for (int32_t& track : options.channelTracks) track = in.Count(-1, 7);
    options.accentVelocity = in.Count(0, 127);
    options.patternRows = in.Count(0, 4096);
    return options;
}

}  // namespace

// The slots: the page sizes the input and writes into it, then reads the
// output after a call. Sizing may grow the memory, so views are taken after.
OCTOBASS_WEB_EXPORT int32_t* octobass_input_words(int32_t count) {
    gInput.words.assign(static_cast<size_t>(count), 0);
    return gInput.words.data();
}
OCTOBASS_WEB_EXPORT char* octobass_input_bytes(int32_t count) {
    gInput.bytes.assign(static_cast<size_t>(count), '\0');
    return gInput.bytes.data();
}
OCTOBASS_WEB_EXPORT const int32_t* octobass_output_words() { return gOutput.words.data(); }
OCTOBASS_WEB_EXPORT int32_t octobass_output_word_count() {
    return static_cast<int32_t>(gOutput.words.size());
}
OCTOBASS_WEB_EXPORT const char* octobass_output_bytes() { return gOutput.bytes.data(); }
OCTOBASS_WEB_EXPORT int32_t octobass_output_byte_count() {
    return static_cast<int32_t>(gOutput.bytes.size());
}

OCTOBASS_WEB_EXPORT int32_t octobass_describe() {
    return Guarded([] { EncodeDescription(Module().Description(), gOutput); });
}

// Output: one text, or nothing when the machine has none for the value.
OCTOBASS_WEB_EXPORT int32_t octobass_value_text(int32_t column, int32_t value) {
    return Guarded([&] {
        if (column < 0 || column >= Module().Description().trackParameterCount) return;
        if (const char* text = TextMachine().ValueText(column, value)) gOutput.Text(text);
    });
}

OCTOBASS_WEB_EXPORT int32_t octobass_empty_song() {
    return Guarded([] { EncodeSong(EmptySong(Module().Description()), gOutput); });
}

// Input: file name, text. Output: song, warnings (none yet from this reader).
OCTOBASS_WEB_EXPORT int32_t octobass_read_pattern() {
    return Guarded([] {
        RecordReader in(gInput);
        const std::string name = in.Text();
        const std::string_view text = in.Bytes(gInput.bytes.size() - name.size());
        EncodeSong(ReadSong(text, name, Module().Description()), gOutput);
        WriteWarnings({});
    });
}

// Input: file name, options, the file's bytes. Output: song, warnings.
OCTOBASS_WEB_EXPORT int32_t octobass_read_midi() {
    return Guarded([] {
        RecordReader in(gInput);
        const std::string name = in.Text();
        const MidiImportOptions options = ReadMidiOptions(in);
        const std::string_view bytes = in.Bytes(gInput.bytes.size() - name.size());
        const MidiFile file =
            ReadMidi(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), name);
        const SongFromMidiResult result = SongFromMidi(file, Module().Description(), options, name);
        EncodeSong(result.song, gOutput);
        WriteWarnings(result.warnings);
    });
}

// Input: song. Output: the pattern text as bytes.
OCTOBASS_WEB_EXPORT int32_t octobass_write_pattern() {
    return Guarded([] {
        RecordReader in(gInput);
        gOutput.bytes = WriteSongText(DecodeSong(in), Module().Description());
    });
}

// Input: song. Output: warnings, then the file's bytes after the texts.
OCTOBASS_WEB_EXPORT int32_t octobass_write_midi() {
    return Guarded([] {
        RecordReader in(gInput);
        const MidiFromSongResult result = MidiFromSong(DecodeSong(in), Module().Description());
        WriteWarnings(result.warnings);
        // Laid out a track at a time straight into the output.
        gOutput.Word(static_cast<int32_t>(MidiFileBytes(result.file)));
        WriteMidi(result.file,
                  [](std::span<const uint8_t> bytes) { gOutput.bytes.append(bytes.begin(), bytes.end()); });
    });
}

// Offline render. Input: song, then the silent tracks (a count and their
// numbers from 1). tailSeconds below 0 is the command's --tail auto: until
// every voice is off, bounded by the last notes. Returns a player, or null
// with an error in the output.
OCTOBASS_WEB_EXPORT Player* octobass_render_start(double tailSeconds) {
    Player* player = nullptr;
    Guarded([&] {
        RecordReader in(gInput);
        Song song = DecodeSong(in);
        std::vector<int32_t> silent(static_cast<size_t>(in.Count(0, 8)));
        for (int32_t& track : silent) track = in.Count(1, song.settings.tracks);
        song = SilenceTracks(std::move(song), Module().Description(), silent);
        const Tail tail = RenderTail(Module().Description(), song,
                                     tailSeconds >= 0 ? std::optional<double>(tailSeconds) : std::nullopt);
        player = new Player(Module(), std::move(song), tail);
        gOutput.Word(static_cast<int32_t>(player->TotalSamples() >> 32));
        gOutput.Word(static_cast<int32_t>(player->TotalSamples() & 0xFFFFFFFF));
    });
    return player;
}
// The next block's length (0 at the end); its samples at octobass_render_scaled.
OCTOBASS_WEB_EXPORT int32_t octobass_render_block(Player* player) { return player->RenderBlock(); }
// The count samples of the block just rendered at the scale of the command's
// float files: x * gain / 32768, rounded once to a float (gain 1 leaves x /
// 32768). Valid until the next call; doing this here spares the page a loop
// over every sample in JavaScript.
OCTOBASS_WEB_EXPORT const float* octobass_render_scaled(const Player* player, int32_t count, double gain) {
    static std::vector<float> scaled;
    const auto n = static_cast<size_t>(std::max(count, 0));
    if (scaled.size() < n) scaled.resize(n);
    const float* block = player->Block();
    for (size_t k = 0; k < n; ++k)
        scaled[k] = static_cast<float>(static_cast<double>(block[k]) * gain / 32768.0);
    return scaled.data();
}
OCTOBASS_WEB_EXPORT void octobass_render_end(Player* player) { delete player; }

// Input: the seed as two words (low, high), bars, tracks, tempo, ticks per
// beat, swing, then the texts style, key and scale. Output: the pattern text
// `octobass generate` writes for the same options.
OCTOBASS_WEB_EXPORT int32_t octobass_generate() {
    return Guarded([] {
        RecordReader in(gInput);
        GeneratorOptions options;
        const auto low = static_cast<uint32_t>(in.Word());
        const auto high = static_cast<uint32_t>(in.Word());
        options.seed = uint64_t{high} << 32 | low;
        for (int32_t* value : {&options.bars, &options.tracks, &options.beatsPerMinute, &options.ticksPerBeat,
                               &options.swingPercent})
            *value = in.Word();
        options.style = in.Text();
        options.key = in.Text();
        options.scale = in.Text();
        // The peak the command measures: the render with its default tail,
        // each sample at full scale 1.0 as a float, as its level meter takes it.
        const PeakMeasure peak = [](const Song& song) {
            float highest = 0;
            RenderSong(Module(), song, RenderTail(Module().Description(), song, std::nullopt),
                       [&](const float* samples, int32_t count) {
                           for (int32_t i = 0; i < count; ++i)
                               highest = std::max(highest, std::fabs(samples[i] / kTableFullScale));
                       });
            return static_cast<double>(highest);
        };
        gOutput.bytes = GeneratePattern(options, Module().Description(), peak);
    });
}

// Output: the styles and scales (name and summary each) and the keys.
OCTOBASS_WEB_EXPORT int32_t octobass_generator_choices() {
    return Guarded([] {
        for (const auto& list : {GeneratorStyles(), GeneratorScales()}) {
            gOutput.Word(static_cast<int32_t>(list.size()));
            for (const GeneratorChoice& choice : list) {
                gOutput.Text(choice.name);
                gOutput.Text(choice.summary);
            }
        }
        const std::vector<std::string> keys = GeneratorKeys();
        gOutput.Word(static_cast<int32_t>(keys.size()));
        for (const std::string& key : keys) gOutput.Text(key);
    });
}

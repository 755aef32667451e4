// The containers and sample encodings the installed libsndfile can write,
// chosen by the output's extension and by the name given to --format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// How samples are stored. The integer encodings are filled by our own
// conversion (see sample_converter.h); the lossy codecs take floats.
enum class SampleFormat { kFloat, kPcm16, kPcm24, kPcm8, kPcm32, kDouble, kVorbis, kOpus, kMp3 };

// "float", "double", "pcm8", "pcm16", "pcm24", "pcm32", "vorbis", "opus",
// "mp3"; nothing for any other name.
std::optional<SampleFormat> ParseSampleFormat(std::string_view name);
const char* SampleFormatName(SampleFormat format);
// Every name ParseSampleFormat knows, for messages: "float, double, ... or mp3".
std::string SampleFormatNames();
// Bits of an integer encoding; 0 for float, double and the lossy codecs.
int IntegerBits(SampleFormat format);
bool IsLossy(SampleFormat format);

// One kind of file the installed libsndfile writes, as reached by extension.
struct Container {
    int major = 0;                                      // SF_FORMAT_WAV and so on
    std::string name;                                   // "WAV", "FLAC", "OGG", ...
    std::vector<std::string> extensions;                // lower case, without the dot
    std::vector<std::pair<SampleFormat, int>> formats;  // encodings it holds, with libsndfile's subtype
    SampleFormat defaultFormat = SampleFormat::kFloat;
    // The header carries sizes computed from the length (WAV, AIFF, ...),
    // as opposed to streams that end where they end (FLAC, Ogg, MPEG).
    bool sizedHeader = true;
};

// Asked from libsndfile once, then kept.
const std::vector<Container>& WritableContainers();
// ".aiff, .au, ... .wav": what WritableContainers() reaches, for messages.
std::string WritableExtensions();
// The container for a file name's extension (any case). A name without an
// extension, and standard output ("-"), get WAV. Nothing for an extension
// the installed libsndfile cannot write.
const Container* ContainerForPath(const std::string& path);
// The container by libsndfile major format (SF_FORMAT_WAV, ...).
const Container& ContainerByMajor(int major);

bool ContainerHolds(const Container& container, SampleFormat format);
// "pcm8, pcm16 or pcm24": what --format may pick for this container.
std::string HeldFormatNames(const Container& container);
// The SF_INFO format word; the container must hold the encoding.
int SndfileFormat(const Container& container, SampleFormat format);
// Whether libsndfile writes this container and encoding at sampleRate.
bool HoldsRate(const Container& container, SampleFormat format, int32_t sampleRate);
// The sample rates among the usual ones (8000 to 192000 Hz) this container
// holds in this encoding, rising: Opus holds 8000 to 48000 Hz alone.
std::vector<int32_t> RatesHeld(const Container& container, SampleFormat format);
// The most samples a file of this container and encoding can count: a WAV
// file's 32-bit sizes stop it short of 4 GiB of data.
int64_t MaxFrames(const Container& container, SampleFormat format);

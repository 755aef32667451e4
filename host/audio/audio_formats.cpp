// Builds the table of writable containers from what libsndfile reports.
#include "audio/audio_formats.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <limits>
#include <stdexcept>

namespace {

// One row of the format table: the enum value, its name as parsed and printed, its integer width
// in bits (0 for float, double and the lossy codecs), and the subtypes to try.
struct FormatName {
    SampleFormat format;
    const char* name;
    int bits;
    // libsndfile subtypes to try, in order: 8-bit PCM is signed in some
    // containers and unsigned in others.
    std::vector<int> subtypes;
};

// Built on the first call. Its order is the order of SampleFormatNames and of every container's
// formats, and its first row is what Describe falls back to.
const std::vector<FormatName>& FormatNames() {
    static const std::vector<FormatName> names = {
        {SampleFormat::kFloat, "float", 0, {SF_FORMAT_FLOAT}},
        {SampleFormat::kDouble, "double", 0, {SF_FORMAT_DOUBLE}},
        {SampleFormat::kPcm8, "pcm8", 8, {SF_FORMAT_PCM_S8, SF_FORMAT_PCM_U8}},
        {SampleFormat::kPcm16, "pcm16", 16, {SF_FORMAT_PCM_16}},
        {SampleFormat::kPcm24, "pcm24", 24, {SF_FORMAT_PCM_24}},
        {SampleFormat::kPcm32, "pcm32", 32, {SF_FORMAT_PCM_32}},
        {SampleFormat::kVorbis, "vorbis", 0, {SF_FORMAT_VORBIS}},
        {SampleFormat::kOpus, "opus", 0, {SF_FORMAT_OPUS}},
        {SampleFormat::kMp3, "mp3", 0, {SF_FORMAT_MPEG_LAYER_III}},
    };
    return names;
}

// A value missing from the table falls back to the first row, so it reads as "float" with 0 bits.
const FormatName& Describe(SampleFormat format) {
    for (const FormatName& name : FormatNames())
        if (name.format == format) return name;
    return FormatNames().front();
}

// Each byte goes through unsigned char because std::tolower on a negative char is undefined.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// "A, B or C".
std::string JoinAlternatives(const std::vector<std::string>& items) {
    // {"a", "b", "c"} gives "a, b or c"; two items give "a or b", one gives it alone, none gives
    // an empty string.
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += i + 1 == items.size() ? " or " : ", ";
        text += items[i];
    }
    return text;
}

// The rate is fixed at 48000 Hz, so only the pairing of container and subtype is tested; rates are
// tested on their own by HoldsRate.
bool Writable(int format) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = format;
    return sf_format_check(&info) != 0;
}

// The encodings a major format holds, among those we name; `only` narrows
// them (an .opus file holds Opus alone).
std::vector<std::pair<SampleFormat, int>> HeldFormats(int major, const std::vector<SampleFormat>& only = {}) {
    std::vector<std::pair<SampleFormat, int>> held;
    for (const FormatName& name : FormatNames()) {
        if (!only.empty() && std::find(only.begin(), only.end(), name.format) == only.end()) continue;
        // The first subtype the major accepts is kept and the rest skipped, so 8-bit PCM is signed
        // where the container takes that, else unsigned, never both.
        for (int subtype : name.subtypes) {
            if (Writable(major | subtype)) {
                held.emplace_back(name.format, subtype);
                break;
            }
        }
    }
    return held;
}

SampleFormat ChooseDefault(const Container& container) {
    // Float keeps every level; containers without it get the widest PCM.
    for (SampleFormat preferred : {SampleFormat::kFloat, SampleFormat::kPcm24, SampleFormat::kPcm16})
        if (ContainerHolds(container, preferred)) return preferred;
    // Reached only for containers without float, 24-bit or 16-bit PCM; formats is never empty here
    // because add drops containers that hold nothing.
    return container.formats.front().first;
}

std::vector<Container> QueryContainers() {
    std::vector<Container> containers;
    std::vector<std::string> claimed;
    // An extension already claimed by an earlier container is dropped, so each extension leads to
    // at most one container. A container left with no extensions or no formats is not added, and
    // then claims nothing.
    auto add = [&](int major, std::string name, std::vector<std::string> extensions,
                   std::vector<std::pair<SampleFormat, int>> formats) {
        std::erase_if(extensions, [&](const std::string& extension) {
            return std::find(claimed.begin(), claimed.end(), extension) != claimed.end();
        });
        if (extensions.empty() || formats.empty()) return;
        claimed.insert(claimed.end(), extensions.begin(), extensions.end());
        Container container;
        container.major = major;
        container.name = std::move(name);
        container.extensions = std::move(extensions);
        container.formats = std::move(formats);
        container.defaultFormat = ChooseDefault(container);
        // AudioFileWriter builds a stream's header ahead of the audio only for containers marked
        // sized; FLAC, Ogg and MPEG are not.
        container.sizedHeader = major != SF_FORMAT_FLAC && major != SF_FORMAT_OGG && major != SF_FORMAT_MPEG;
        containers.push_back(std::move(container));
    };

    int count = 0;
    // Indices whose description libsndfile fails to give are skipped.
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    std::vector<SF_FORMAT_INFO> majors;
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO info{};
        info.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) == 0) majors.push_back(info);
    }
    // Several majors share an extension ("wav" for RIFF, NIST and WAVEX); the
    // first to claim it keeps it, and RIFF WAV goes first.
    std::stable_partition(majors.begin(), majors.end(),
                          [](const SF_FORMAT_INFO& info) { return info.format == SF_FORMAT_WAV; });
    for (const SF_FORMAT_INFO& info : majors) {
        std::string name = info.name != nullptr ? info.name : "";
        // A reported name "X (Y)" is cut to "X".
        name = name.substr(0, name.find(" ("));
        std::vector<std::string> extensions;
        if (info.extension != nullptr) extensions.push_back(Lower(info.extension));
        switch (info.format) {
            case SF_FORMAT_AIFF:
                extensions.push_back("aif");
                break;
            // The Opus-only container is added before the general Ogg one, so it claims "opus"
            // first.
            case SF_FORMAT_OGG:
                // An .opus file holds Opus only; .ogg and .oga either codec.
                add(info.format, name, {"opus"}, HeldFormats(info.format, {SampleFormat::kOpus}));
                extensions.insert(extensions.begin(), "ogg");
                break;
            case SF_FORMAT_MPEG:
                name = "MPEG";
                extensions.insert(extensions.begin(), "mp3");
                break;
            default:
                break;
        }
        add(info.format, name, extensions, HeldFormats(info.format));
    }
    return containers;
}

}  // namespace

// The match is exact and case-sensitive: "PCM16" is not "pcm16".
std::optional<SampleFormat> ParseSampleFormat(std::string_view name) {
    for (const FormatName& known : FormatNames())
        if (name == known.name) return known.format;
    return std::nullopt;
}

const char* SampleFormatName(SampleFormat format) { return Describe(format).name; }

std::string SampleFormatNames() {
    std::vector<std::string> names;
    for (const FormatName& known : FormatNames()) names.push_back(known.name);
    return JoinAlternatives(names);
}

int IntegerBits(SampleFormat format) { return Describe(format).bits; }

bool IsLossy(SampleFormat format) {
    return format == SampleFormat::kVorbis || format == SampleFormat::kOpus || format == SampleFormat::kMp3;
}

// Built on the first call, so libsndfile is asked about its formats once per process.
const std::vector<Container>& WritableContainers() {
    static const std::vector<Container> containers = QueryContainers();
    return containers;
}

// Sorted and dot-prefixed, such as ".aif, .aiff, .wav", for error messages.
std::string WritableExtensions() {
    std::vector<std::string> extensions;
    for (const Container& container : WritableContainers())
        for (const std::string& extension : container.extensions) extensions.push_back("." + extension);
    std::sort(extensions.begin(), extensions.end());
    std::string text;
    for (const std::string& extension : extensions) text += (text.empty() ? "" : ", ") + extension;
    return text;
}

const Container* ContainerForPath(const std::string& path) {
    const std::string extension = Lower(std::filesystem::path(path).extension().string());
    // Standard output ("-") and a path without an extension get RIFF WAV. Extensions are compared
    // lowercased, so ".WAV" matches "wav".
    if (path == "-" || extension.empty()) return &ContainerByMajor(SF_FORMAT_WAV);
    for (const Container& container : WritableContainers()) {
        for (const std::string& known : container.extensions)
            if ("." + known == extension) return &container;
    }
    return nullptr;
}

const Container& ContainerByMajor(int major) {
    for (const Container& container : WritableContainers())
        if (container.major == major) return container;
    throw std::logic_error("libsndfile cannot write the container " + std::to_string(major));
}

bool ContainerHolds(const Container& container, SampleFormat format) {
    return std::any_of(container.formats.begin(), container.formats.end(),
                       [&](const auto& held) { return held.first == format; });
}

std::string HeldFormatNames(const Container& container) {
    std::vector<std::string> names;
    for (const auto& held : container.formats) names.push_back(SampleFormatName(held.first));
    return JoinAlternatives(names);
}

// Callers must know that the container holds the format: ContainerHolds first, as RequireContainer
// does. Otherwise this throws logic_error.
int SndfileFormat(const Container& container, SampleFormat format) {
    for (const auto& [held, subtype] : container.formats)
        if (held == format) return container.major | subtype;
    throw std::logic_error(container.name + " holds no " + SampleFormatName(format));
}

namespace {

// A file that takes every write and keeps nothing: opening one tells whether
// libsndfile starts this format at this rate, which sf_format_check does
// not always know (Opus).
sf_count_t NowhereLength(void*) { return 0; }
// Seek and tell always report position 0, so nothing libsndfile writes while opening or closing is
// kept.
sf_count_t NowhereSeek(sf_count_t, int, void*) { return 0; }
sf_count_t NowhereRead(void*, sf_count_t, void*) { return 0; }
sf_count_t NowhereWrite(const void*, sf_count_t count, void*) { return count; }
sf_count_t NowhereTell(void*) { return 0; }
SF_VIRTUAL_IO kNowhereIo{NowhereLength, NowhereSeek, NowhereRead, NowhereWrite, NowhereTell};

}  // namespace

// A rate passes only when sf_format_check accepts it and a write can really be opened on the
// nowhere file; the file is closed at once.
bool HoldsRate(const Container& container, SampleFormat format, int32_t sampleRate) {
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = 1;
    info.format = SndfileFormat(container, format);
    if (sf_format_check(&info) == 0) return false;
    SNDFILE* file = sf_open_virtual(&kNowhereIo, SFM_WRITE, &info, nullptr);
    if (file == nullptr) return false;
    sf_close(file);
    return true;
}

std::vector<int32_t> RatesHeld(const Container& container, SampleFormat format) {
    // The rates tried; the result keeps their ascending order.
    static constexpr int32_t kUsualRates[] = {8000,  11025, 12000, 16000, 22050,  24000, 32000,
                                              44100, 48000, 88200, 96000, 176400, 192000};
    std::vector<int32_t> rates;
    for (const int32_t rate : kUsualRates)
        if (HoldsRate(container, format, rate)) rates.push_back(rate);
    return rates;
}

int64_t MaxFrames(const Container& container, SampleFormat format) {
    switch (container.major) {
        case SF_FORMAT_FLAC:
            // FLAC counts samples in a 36-bit field.
            return (int64_t{1} << 36) - 1;
        case SF_FORMAT_W64:
        case SF_FORMAT_RF64:
        case SF_FORMAT_CAF:
        case SF_FORMAT_OGG:
        case SF_FORMAT_MPEG:
        case SF_FORMAT_RAW:
            // No limit is set here for these containers.
            return std::numeric_limits<int64_t>::max();
        default:
            break;
    }
    const int bits = IntegerBits(format);
    // 1, 2, 3 or 4 bytes for PCM, 8 for double, 4 for float and, by this rule, for the lossy
    // codecs.
    const int64_t bytesPerSample = bits != 0 ? bits / 8 : format == SampleFormat::kDouble ? 8 : 4;
    // 32-bit sizes; leave room for the header chunks.
    constexpr int64_t kSizeLimit = 0xFFFFFFFF;
    constexpr int64_t kHeaderReserve = 4096;
    // For pcm16 in WAV: (4294967295 − 4096) / 2 = 2147481599 samples; for float, divided by 4,
    // 1073740799.
    return (kSizeLimit - kHeaderReserve) / bytesPerSample;
}

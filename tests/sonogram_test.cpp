// Spectrograms: tones land in their band at their level whatever the pieces
// the audio arrives in, pictures read back through libpng, and octobass plot
// end to end on a pattern and on an audio file.
#include "picture/sonogram.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "cli_support.h"
#include "picture/drawing.h"
#include "picture/png_file.h"
#include "player_support.h"

namespace {

namespace fs = std::filesystem;

// Sample rate shared by Sine's phase, every builder and the WAV file written below, so one second
// of audio is kRate samples.
constexpr int32_t kRate = 44100;

// Each sample is amplitude × sin(2π·hz·i/kRate) with i counted from sample 0, so the first
// silentBefore samples stay zero and the tone then starts mid-cycle, where it would have been. For
// example, Sine(440, 1.0, 4 * kRate, 2 * kRate) gives two seconds of zeros, then two seconds of
// tone.
std::vector<float> Sine(double hz, double amplitude, int64_t count, int64_t silentBefore = 0) {
    std::vector<float> samples(static_cast<size_t>(count), 0.0f);
    for (int64_t i = silentBefore; i < count; ++i) {
        samples[static_cast<size_t>(i)] =
            static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * i / kRate));
    }
    return samples;
}

// Adds the samples in pieces of `piece` (all at once for 0).
Spectrogram Analyse(const std::vector<float>& samples, const SpectrogramSettings& settings,
                    int64_t piece = 0) {
    // The builder is told the total length up front, before any samples arrive.
    SpectrogramBuilder builder(static_cast<int64_t>(samples.size()), kRate, settings);
    const auto total = static_cast<int64_t>(samples.size());
    // A piece of 0 means one Add of the whole buffer. The max with 1 keeps the step positive when
    // the buffer is empty; then the loop adds nothing and Finish alone makes the picture.
    const int64_t step = piece > 0 ? piece : std::max<int64_t>(total, 1);
    // The last piece is cut short. With 22050 samples in pieces of 4095, there are five full
    // pieces (20475 samples) and then one of 1575.
    for (int64_t at = 0; at < total; at += step) builder.Add(samples.data() + at, std::min(step, total - at));
    return builder.Finish();
}

// Because the comparison is strict, a tie keeps the lower row, so a column that reads the same in
// every row, such as silence at the floor, gives row 0.
int32_t LoudestRow(const Spectrogram& s, int32_t column) {
    int32_t best = 0;
    for (int32_t row = 1; row < s.rows; ++row)
        if (s.Level(column, row) > s.Level(column, best)) best = row;
    return best;
}

// Each tone is one second long, analysed into 40 columns. The middle column is read so the start
// and end of the audio don't enter the window.
TEST(SpectrogramTest, ToneReadsAtItsBandAndLevel) {
    struct Case {
        double hz;
        double amplitude;
    };
    for (const Case& c : {Case{55, 1.0}, Case{220, 0.5}, Case{1000, 0.25}, Case{9000, 0.1}}) {
        SpectrogramSettings settings;
        settings.columns = 40;
        const Spectrogram s = Analyse(Sine(c.hz, c.amplitude, kRate), settings);
        const int32_t middle = s.columns / 2;
        const int32_t row = LoudestRow(s, middle);
        // The tone must lie between the loudest row's lower and upper band edges, with 3% slack on
        // each side.
        EXPECT_LE(s.BandEdge(row) / 1.03, c.hz) << c.hz;
        EXPECT_GE(s.BandEdge(row + 1) * 1.03, c.hz) << c.hz;
        // A tone between two bins reads up to 1.42 dB low through a Hann window.
        EXPECT_NEAR(s.Level(middle, row), 20 * std::log10(c.amplitude) - 0.7, 0.75) << c.hz;
        // Two octaves away there is only window leakage.
        const int32_t far = s.rows * 2 / std::log2(s.highestHz / s.lowestHz);
        // far is the number of rows in two octaves, with the rows spread evenly over
        // log2(highestHz / lowestHz) octaves. The check runs only when that row exists, so a high
        // tone near the top may skip it.
        if (row + far < s.rows) {
            // For amplitude 0.5 the tone reads near −6.72 dB, so the row two octaves up must be
            // below −46.02 dB.
            EXPECT_LT(s.Level(middle, row + far), 20 * std::log10(c.amplitude) - 40);
        }
    }
}

// The levels must match exactly, not just nearly. The piece sizes include single samples, odd
// sizes and a piece larger than the whole 22050-sample buffer.
TEST(SpectrogramTest, PiecesOfAnySizeGiveTheSamePicture) {
    SpectrogramSettings settings;
    settings.columns = 300;  // windows overlap: more columns than hops of a window
    settings.rows = 64;
    // Half a second of 440 Hz at amplitude 0.5, with the first eighth of a second (5512 samples)
    // silent.
    const std::vector<float> samples = Sine(440, 0.5, kRate / 2, kRate / 8);
    const Spectrogram whole = Analyse(samples, settings);
    for (int64_t piece : {1, 7, 256, 4095, 4097, 100000}) {
        EXPECT_EQ(Analyse(samples, settings, piece).levels, whole.levels) << "pieces of " << piece;
    }
}

// Four seconds over 100 columns is 0.04 s a column. Columns 0–49 fall in the silent half and must
// read exactly floorDb, and the full-scale tone must read within 1.5 dB of 0.
TEST(SpectrogramTest, TimeRunsAcrossTheColumns) {
    SpectrogramSettings settings;
    settings.columns = 100;
    const Spectrogram s =
        Analyse(Sine(440, 1.0, int64_t{4} * kRate, int64_t{2} * kRate), settings);  // silent first half
    // 176400 samples / 44100 Hz gives exactly 4 seconds.
    EXPECT_EQ(s.Seconds(), 4.0);
    for (int32_t column : {0, 10, 40}) EXPECT_EQ(s.Level(column, LoudestRow(s, column)), settings.floorDb);
    for (int32_t column : {60, 90, 99}) EXPECT_GT(s.Level(column, LoudestRow(s, column)), -1.5);
}

// The picture is always 50 × 20 = 1000 levels, even with 0 samples or fewer samples than columns,
// and every level stays between the floor and 0.5 dB.
TEST(SpectrogramTest, ShortEmptyAndMissingAudio) {
    SpectrogramSettings settings;
    settings.columns = 50;
    settings.rows = 20;
    for (int64_t count : {0, 1, 10, 49, 50, 51}) {
        const Spectrogram s = Analyse(Sine(1000, 1.0, count), settings);
        ASSERT_EQ(s.levels.size(), 1000u);
        for (float level : s.levels) ASSERT_TRUE(level >= settings.floorDb && level <= 0.5f) << count;
    }
    // Samples never added are silence, and extra samples are ignored.
    SpectrogramBuilder builder(kRate, kRate, settings);
    const std::vector<float> tone = Sine(1000, 1.0, int64_t{2} * kRate);
    builder.Add(tone.data(), kRate / 2);
    const Spectrogram s = builder.Finish();
    EXPECT_GT(s.Level(5, LoudestRow(s, 5)), -1.5);
    EXPECT_EQ(s.Level(45, LoudestRow(s, 45)), settings.floorDb);
}

// Construction itself throws: for a zero rate, for zero columns, and when the lowest band starts
// at 22050 Hz, half of kRate.
TEST(SpectrogramTest, RefusesSettingsItCannotDraw) {
    const SpectrogramSettings good;
    EXPECT_THROW(SpectrogramBuilder(100, 0, good), PictureError);
    SpectrogramSettings noColumns = good;
    noColumns.columns = 0;
    EXPECT_THROW(SpectrogramBuilder(100, kRate, noColumns), PictureError);
    SpectrogramSettings aboveNyquist = good;
    aboveNyquist.lowestHz = kRate / 2.0;
    EXPECT_THROW(SpectrogramBuilder(100, kRate, aboveNyquist), PictureError);
}

// Reads a PNG back through libpng as RGB.
Image ReadPng(const fs::path& path) {
    // The zero-initialised header followed by the version is what libpng's simplified read API
    // expects before begin_read.
    png_image header{};
    header.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&header, path.c_str())) {
        ADD_FAILURE() << path << ": " << header.message;
        // On failure an empty image is returned, so the caller's checks fail on size rather than
        // reading a buffer that was never filled.
        return Image(0, 0, {});
    }
    // Setting the format after begin_read makes libpng convert whatever the file holds to 8-bit
    // RGB.
    header.format = PNG_FORMAT_RGB;
    Image image(static_cast<int32_t>(header.width), static_cast<int32_t>(header.height), {});
    // A row stride of 0 lets libpng compute the stride from width and format. This relies on
    // image.rgb already holding width × height × 3 bytes.
    EXPECT_TRUE(png_image_finish_read(&header, nullptr, image.rgb.data(), 0, nullptr)) << header.message;
    return image;
}

// Writing through a symlink must replace the target's content, leave the link a link and leave no
// other entries. Writing to a directory path, or into a missing directory, must throw.
TEST(PngFileTest, WrittenWholeAndReadBackThroughLinks) {
    ScratchDirectory scratch;
    SpectrogramSettings settings;
    settings.columns = 64;
    settings.rows = 32;
    const Image image = DrawSpectrogram(Analyse(Sine(1000, 0.5, kRate), settings), settings.floorDb);
    const fs::path target = scratch.Path() / "target.png";
    const fs::path link = scratch.Path() / "link.png";
    // The target starts with other content, so a pixel-for-pixel match proves it was replaced.
    std::ofstream(target) << "old";
    // A relative link target, resolved against the link's own directory.
    fs::create_symlink("target.png", link);
    WritePng(image, link.string());
    EXPECT_TRUE(fs::is_symlink(link)) << "the link stays a link";
    const Image back = ReadPng(target);
    EXPECT_EQ(back.width, image.width);
    EXPECT_EQ(back.height, image.height);
    EXPECT_EQ(back.rgb, image.rgb);
    // Exactly these two names: nothing extra, such as a temporary file, is left beside them.
    EXPECT_EQ(DirectoryEntries(scratch.Path()), (std::vector<std::string>{"link.png", "target.png"}));
    EXPECT_THROW(WritePng(image, scratch.Path().string()), PictureError);
    EXPECT_THROW(WritePng(image, (scratch.Path() / "no-such-dir" / "x.png").string()), PictureError);
}

// scratch_ is declared before dir_, and members are built in declaration order, so the scratch
// directory exists when dir_ copies its path. Swapping the two would break this.
class PlotCommandTest : public ::testing::Test {
protected:
    ScratchDirectory scratch_;
    const fs::path dir_ = scratch_.Path();
};

// Writes a one-second mono float WAV of 1000 Hz with libsndfile, plots it at 200 × 100, then finds
// the tone's row in the picture.
TEST_F(PlotCommandTest, AudioFileToneSitsAtItsFrequencyInThePicture) {
    const fs::path wav = dir_ / "tone.wav";
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(wav.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    const std::vector<float> tone = Sine(1000, 0.5, kRate);
    sf_write_float(file, tone.data(), static_cast<sf_count_t>(tone.size()));
    sf_close(file);

    const fs::path png = dir_ / "tone.png";
    const CliResult result =
        RunCli({"plot", wav.string(), "-o", png.string(), "--width", "200", "--height", "100"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const Image image = ReadPng(png);
    // shape carries only the column and row counts that SpectrogramPlotArea needs to place the
    // plot inside the image.
    Spectrogram shape;
    shape.columns = 200;
    shape.rows = 100;
    const PlotArea area = SpectrogramPlotArea(shape);
    ASSERT_GE(image.width, area.left + area.width);
    ASSERT_GE(image.height, area.top + area.height);
    // The brightest pixel of the middle column is the tone's band: 20 Hz at
    // the bottom to 22050 Hz at the top, logarithmically.
    const int32_t x = area.left + area.width / 2;
    int32_t brightest = area.top;
    auto brightness = [&](int32_t y) {
        const Rgb c = image.At(x, y);
        return c.r + c.g + c.b;
    };
    for (int32_t y = area.top; y < area.top + area.height; ++y)
        if (brightness(y) > brightness(brightest)) brightest = y;
    // Rows count up from the bottom: log2(50) / log2(1102.5) ≈ 5.64 / 10.11 ≈ 0.558, so the tone
    // sits about 55.8 rows up a 100-row area.
    const double expectedRow = std::log2(1000.0 / 20) / std::log2(22050.0 / 20) * area.height;
    // The brightest pixel's y is turned into its distance from the area's bottom row before it is
    // compared.
    EXPECT_NEAR(area.top + area.height - 1 - brightest, expectedRow, 1.5);
}

// The cases run in order against one out/ directory. Only the first writes a file, and every
// failing case must leave out/ holding p.png alone.
TEST_F(PlotCommandTest, PatternsErrorsAndOutputs) {
    const fs::path pattern = dir_ / "p.txt";
    // A one-track pattern with one note row and one empty row, played once.
    std::ofstream(pattern)
        << "tracks 1\npattern p\n40 40 40 40 01 A-3 80 02 ...\n.. .. .. .. .. ... .. .. ...\norder p\n";
    const fs::path bad = dir_ / "bad.txt";
    // Declares 9 tracks and nothing else; the command must reject it with exit code 3.
    std::ofstream(bad) << "tracks 9\n";
    fs::create_directory(dir_ / "out");
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::vector<std::string> outputs;  // what out/ holds afterwards
    };
    const std::string out = (dir_ / "out").string();
    const Case cases[] = {
        {{"plot", pattern.string(), "-o", out + "/p.png"}, 0, {"p.png"}},
        {{"plot", bad.string(), "-o", out + "/bad.png"}, 3, {"p.png"}},
        {{"plot", pattern.string(), "-o", out}, 1, {"p.png"}},
        {{"plot", pattern.string(), "-o", out + "/q.png", "--floor", "3"}, 2, {"p.png"}},
        {{"plot", pattern.string()}, 2, {"p.png"}},
    };
    for (const Case& c : cases) {
        const CliResult result = RunCli(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.args[1] << " " << c.args.back() << "\n" << result.err;
        EXPECT_EQ(DirectoryEntries(dir_ / "out"), c.outputs) << c.args.back();
    }
    // The p.png written by the first case is still a readable picture after the failing runs.
    EXPECT_GT(ReadPng(dir_ / "out" / "p.png").width, 0);
}

}  // namespace

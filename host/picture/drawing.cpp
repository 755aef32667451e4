// Draws spectrograms: colour cells, axes with ticks, and labels in a small
// built-in bitmap font that holds only what the labels need.
#include "picture/drawing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>

namespace {

constexpr Rgb kBackground{255, 255, 255};
constexpr Rgb kInk{0, 0, 0};
// The left margin holds the frequency ticks and their right-aligned labels, which end 10 pixels
// left of the plot.
constexpr int32_t kLeftMargin = 76;
constexpr int32_t kRightMargin = 100;  // the dBFS scale
constexpr int32_t kTopMargin = 16;
// The bottom margin holds the time ticks, the time labels 6 pixels below them, and a second line
// for the unit labels "Hz", "s" at bottom + 30, ending by bottom + 44.
constexpr int32_t kBottomMargin = 52;
constexpr int32_t kTickLength = 6;
constexpr int32_t kScale = 2;  // font pixels per glyph dot
constexpr int32_t kGlyphWidth = 5;
constexpr int32_t kGlyphHeight = 7;
// One glyph plus a one-dot gap, scaled: (5 + 1) * 2 = 12 pixels per character; kTextHeight is 7 *
// 2 = 14.
constexpr int32_t kAdvance = (kGlyphWidth + 1) * kScale;
constexpr int32_t kTextHeight = kGlyphHeight * kScale;
constexpr int32_t kMinTimeTickSpacing = 90;  // pixels between time labels

// 5x7 glyphs, one byte a row, the leftmost dot in bit 4.
struct Glyph {
    char c;
    std::array<uint8_t, kGlyphHeight> rows;
};
// Each entry is a character and its seven row bytes; only digits, '.', '-' and the letters of
// "kHz", "s" and "dBFS" are present, which covers every label this file draws.
constexpr Glyph kGlyphs[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}}, {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {'k', {0x10, 0x10, 0x12, 0x14, 0x18, 0x14, 0x12}}, {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'z', {0x00, 0x00, 0x1F, 0x02, 0x04, 0x08, 0x1F}}, {'s', {0x00, 0x00, 0x0E, 0x10, 0x0E, 0x01, 0x1E}},
    {'d', {0x01, 0x01, 0x0D, 0x13, 0x11, 0x11, 0x0F}}, {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}}, {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
};

// The last character's trailing gap is not counted, so n characters are n * 12 - 2 pixels wide:
// "Hz" is 22, and an empty string is 0.
int32_t TextWidth(const std::string& text) {
    return text.empty() ? 0 : static_cast<int32_t>(text.size()) * kAdvance - kScale;
}

// Characters without a glyph are left blank.
void DrawText(Image& image, int32_t x, int32_t y, const std::string& text) {
    for (char c : text) {
        for (const Glyph& glyph : kGlyphs) {
            if (glyph.c != c) continue;
            for (int32_t row = 0; row < kGlyphHeight; ++row) {
                for (int32_t dot = 0; dot < kGlyphWidth; ++dot) {
                    // Dot 0 reads bit 4 and dot 4 reads bit 0, so the glyph is drawn left to right
                    // as its bytes are written.
                    if (((glyph.rows[static_cast<size_t>(row)] >> (kGlyphWidth - 1 - dot)) & 1) == 0)
                        continue;
                    for (int32_t dy = 0; dy < kScale; ++dy)
                        for (int32_t dx = 0; dx < kScale; ++dx)
                            image.Set(x + dot * kScale + dx, y + row * kScale + dy, kInk);
                }
            }
        }
        // The pen advances whether or not a glyph matched, so an unknown character leaves a blank
        // cell of the full width.
        x += kAdvance;
    }
}

// Both ends are inclusive; x0 > x1 (or y0 > y1 below) draws nothing.
void HorizontalLine(Image& image, int32_t x0, int32_t x1, int32_t y, Rgb colour) {
    for (int32_t x = x0; x <= x1; ++x) image.Set(x, y, colour);
}
void VerticalLine(Image& image, int32_t x, int32_t y0, int32_t y1, Rgb colour) {
    for (int32_t y = y0; y <= y1; ++y) image.Set(x, y, colour);
}

// %g keeps labels short: 20 gives "20", 500 gives "500", 2000 gives "2k", 10000 gives "10k".
std::string HzLabel(double hz) {
    char text[16];
    if (hz >= 1000) {
        std::snprintf(text, sizeof text, "%gk", hz / 1000);
    } else {
        std::snprintf(text, sizeof text, "%g", hz);
    }
    return text;
}

// The smallest step of 1, 2 or 5 times a power of ten that keeps labels apart.
double TimeStep(double seconds, int32_t width) {
    // least is the seconds spanned by kMinTimeTickSpacing pixels: 10 s over 1000 pixels gives 0.9
    // s, and the search 0.001, 0.002, 0.005, 0.01 … 0.5, 1 returns 1 s; max(width, 1) avoids
    // dividing by zero, and least ≤ 0 returns 0.001 at once.
    const double least = seconds * kMinTimeTickSpacing / std::max(width, 1);
    for (double decade = 0.001;; decade *= 10) {
        for (double factor : {1.0, 2.0, 5.0}) {
            if (factor * decade >= least) return factor * decade;
        }
    }
}

}  // namespace

// Pixels are filled one RGB triple at a time, so the buffer is w * h * 3 bytes.
Image::Image(int32_t w, int32_t h, Rgb fill) : width(w), height(h) {
    rgb.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = fill.r;
        rgb[i + 1] = fill.g;
        rgb[i + 2] = fill.b;
    }
}

Rgb Image::At(int32_t x, int32_t y) const {
    // Row-major: pixel (x, y) starts at byte (y * width + x) * 3.
    const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

void Image::Set(int32_t x, int32_t y, Rgb colour) {
    // Clipping here lets ticks and labels near the edges be drawn without their own range checks.
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
    rgb[i] = colour.r;
    rgb[i + 1] = colour.g;
    rgb[i + 2] = colour.b;
}

PlotArea SpectrogramPlotArea(const Spectrogram& spectrogram) {
    // The plot starts after the left and top margins and has one pixel per cell.
    return {kLeftMargin, kTopMargin, spectrogram.columns, spectrogram.rows};
}

Rgb LevelColour(double db, double floorDb) {
    struct Stop {
        double at;
        double r, g, b;
    };
    static constexpr Stop kStops[] = {{0.00, 0, 0, 0},      {0.25, 40, 10, 100},  {0.50, 170, 20, 90},
                                      {0.75, 245, 120, 10}, {0.92, 255, 230, 70}, {1.00, 255, 255, 255}};
    // t maps the level linearly: floorDb gives 0 (black), 0 dBFS gives 1 (white); levels above 0
    // clamp to 1, and a non-finite level reads as 0. With floorDb -96, -48 dB gives t = 0.5,
    // exactly the stop (170, 20, 90).
    const double t = std::clamp(std::isfinite(db) ? 1.0 - db / floorDb : 0.0, 0.0, 1.0);
    size_t i = 1;
    while (i + 1 < std::size(kStops) && kStops[i].at < t) ++i;
    const Stop& a = kStops[i - 1];
    const Stop& b = kStops[i];
    // Example t = 0.6: a is 0.5, b is 0.75, w = 0.4, giving (200, 60, 58).
    const double w = (t - a.at) / (b.at - a.at);
    auto mix = [w](double x, double y) { return static_cast<uint8_t>(std::lround(x + (y - x) * w)); };
    return {mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b)};
}

Image DrawSpectrogram(const Spectrogram& s, double floorDb) {
    const PlotArea area = SpectrogramPlotArea(s);
    // With 1000 columns and 400 rows the image is 76 + 1000 + 100 by 16 + 400 + 52, i.e. 1176 by
    // 468.
    Image image(area.left + area.width + kRightMargin, area.top + area.height + kBottomMargin, kBackground);
    // Rows are flipped: spectrogram row 0 (the lowest band) lands on pixel row bottom, and higher
    // bands go up.
    const int32_t bottom = area.top + area.height - 1;
    const int32_t right = area.left + area.width - 1;

    for (int32_t row = 0; row < s.rows; ++row)
        for (int32_t column = 0; column < s.columns; ++column)
            image.Set(area.left + column, bottom - row, LevelColour(s.Level(column, row), floorDb));

    // Frame.
    HorizontalLine(image, area.left - 1, right + 1, area.top - 1, kInk);
    HorizontalLine(image, area.left - 1, right + 1, bottom + 1, kInk);
    // Each frame line sits one pixel outside the plot, so no cell is covered.
    VerticalLine(image, area.left - 1, area.top - 1, bottom + 1, kInk);
    VerticalLine(image, right + 1, area.top - 1, bottom + 1, kInk);

    // Frequency axis: 1, 2 and 5 times powers of ten within the bands.
    const double octaves = std::log2(s.highestHz / s.lowestHz);
    // Candidates run 1, 2, 5, 10, 20, 50 … Hz and only those inside the bands get a tick: 20 Hz to
    // 22050 Hz gives 20, 50, 100 … 10k, 20k.
    for (double decade = 1; decade <= s.highestHz; decade *= 10) {
        for (double factor : {1.0, 2.0, 5.0}) {
            const double hz = factor * decade;
            if (hz < s.lowestHz || hz > s.highestHz) continue;
            const auto y = static_cast<int32_t>(
                std::lround(bottom + 0.5 - std::log2(hz / s.lowestHz) / octaves * s.rows));
            // The tick is six pixels long and ends beside the frame column left - 1.
            HorizontalLine(image, area.left - 1 - kTickLength, area.left - 2, y, kInk);
            const std::string label = HzLabel(hz);
            // Right-aligned three pixels left of the tick and centred on it vertically.
            DrawText(image, area.left - kTickLength - 4 - TextWidth(label), y - kTextHeight / 2, label);
        }
    }
    // The unit sits under the frequency labels, level with the "s" of the time axis.
    DrawText(image, area.left - kTickLength - 4 - TextWidth("Hz"), bottom + kTickLength + 10 + kTextHeight,
             "Hz");

    // Time axis in seconds.
    const double seconds = s.Seconds();
    // Empty audio, or a zero sample rate, has no length to divide by, so no time ticks are drawn.
    if (seconds > 0) {
        const double step = TimeStep(seconds, area.width);
        // Computing t as i * step, rather than by adding step repeatedly, keeps each tick an exact
        // multiple; the last tick is at or before the end.
        for (int64_t i = 0; i * step <= seconds; ++i) {
            const double t = static_cast<double>(i) * step;
            // t = seconds maps to left + width, the column of the right frame line.
            const auto x = static_cast<int32_t>(std::lround(area.left + t / seconds * area.width));
            VerticalLine(image, x, bottom + 2, bottom + 1 + kTickLength, kInk);
            char text[24];
            // Rounded to the millisecond, the finest step TimeStep returns, so a label shows at
            // most three decimals.
            std::snprintf(text, sizeof text, "%g", std::round(t * 1000) / 1000);
            DrawText(image, x - TextWidth(text) / 2, bottom + kTickLength + 6, text);
        }
    }
    DrawText(image, area.left + area.width / 2 - TextWidth("s") / 2, bottom + kTickLength + 10 + kTextHeight,
             "s");

    // Level scale: the colours from floorDb to 0 dBFS, labelled every 12 dB
    // (no tick marks: beside a label they would read as minus signs).
    const int32_t barLeft = right + 18;
    constexpr int32_t kBarWidth = 14;
    // Row top shows 0 dB and row bottom shows floorDb; max(…, 1) keeps a one-row plot from
    // dividing by zero.
    for (int32_t y = area.top; y <= bottom; ++y) {
        const double db = floorDb * (y - area.top) / std::max(area.height - 1, 1);
        HorizontalLine(image, barLeft, barLeft + kBarWidth - 1, y, LevelColour(db, floorDb));
    }
    // The tolerance keeps a label at floorDb when the 12 dB steps reach it: -96 gives nine labels,
    // 0 to -96.
    for (double db = 0; db >= floorDb - 1e-9; db -= 12) {
        // The same mapping as the bar above, so each label centres on the row of its colour.
        const auto y = static_cast<int32_t>(std::lround(area.top + db / floorDb * (area.height - 1)));
        char text[16];
        std::snprintf(text, sizeof text, "%g", db);
        DrawText(image, barLeft + kBarWidth + 6, y - kTextHeight / 2, text);
    }
    // Placed on the time labels' line, under the bar.
    DrawText(image, barLeft, bottom + kTickLength + 6, "dBFS");
    return image;
}

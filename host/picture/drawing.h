// A spectrogram drawn as a picture: the levels in colour, a time axis in
// seconds below, a frequency axis in Hz on the left and a dBFS scale.
#pragma once

#include <cstdint>
#include <vector>

#include "picture/sonogram.h"

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};

struct Image {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> rgb;  // rows top to bottom, three bytes a pixel

    Image(int32_t w, int32_t h, Rgb fill);
    Rgb At(int32_t x, int32_t y) const;
    void Set(int32_t x, int32_t y, Rgb colour);  // outside the image: ignored
};

// Where DrawSpectrogram puts the plot: one pixel per spectrogram cell, the
// lowest band at the bottom.
struct PlotArea {
    int32_t left;
    int32_t top;
    int32_t width;
    int32_t height;
};
PlotArea SpectrogramPlotArea(const Spectrogram& spectrogram);

// The colour of a level: dark at floorDb, through purple, red and yellow to
// white at 0 dBFS and above.
Rgb LevelColour(double db, double floorDb);

Image DrawSpectrogram(const Spectrogram& spectrogram, double floorDb);

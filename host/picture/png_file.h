// PNG files from images, encoded by libpng in memory and written whole or
// not at all.
#pragma once

#include <string>

#include "picture/drawing.h"

// Writes image to path through WriteWholeFile (see output/output_file.h):
// whole or not at all, streams in place, links kept. Throws PictureError
// naming path.
void WritePng(const Image& image, const std::string& path);

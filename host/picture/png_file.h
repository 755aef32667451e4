// PNG files from images, encoded by libpng in memory and written whole or
// not at all.
#pragma once

#include <string>

#include "picture/drawing.h"

// Writes image to path: "-" is standard output; a FIFO or device is written
// in place; a regular file or a new name gets a temporary file beside it that
// is renamed over path once complete (through a symbolic link, beside the
// link's target). Throws PictureError naming path.
void WritePng(const Image& image, const std::string& path);

// PNG encoding with libpng's simplified API, then the output path every file
// the command writes takes.
#include "picture/png_file.h"

#include <png.h>

#include <string_view>
#include <vector>

#include "output/output_file.h"

namespace {

// Encodes with two passes of libpng's in-memory writer: the first learns the size, the second
// fills a buffer of that size.
std::vector<uint8_t> EncodePng(const Image& image) {
    png_image header{};
    header.version = PNG_IMAGE_VERSION;
    header.width = static_cast<png_uint_32>(image.width);
    header.height = static_cast<png_uint_32>(image.height);
    header.format = PNG_FORMAT_RGB;
    // Bytes per row; Image rows are packed top to bottom with no padding, as libpng expects here.
    const png_int_32 stride = image.width * 3;
    png_alloc_size_t size = 0;
    // With a null buffer, libpng only stores the bytes needed in size.
    if (!png_image_write_to_memory(&header, nullptr, &size, 0, image.rgb.data(), stride, nullptr))
        throw PictureError(std::string("cannot encode PNG: ") + header.message);
    std::vector<uint8_t> bytes(size);
    if (!png_image_write_to_memory(&header, bytes.data(), &size, 0, image.rgb.data(), stride, nullptr))
        throw PictureError(std::string("cannot encode PNG: ") + header.message);
    // The second call sets size to the bytes it wrote, which may be fewer than were reserved.
    bytes.resize(size);
    return bytes;
}

}  // namespace

void WritePng(const Image& image, const std::string& path) {
    // Encoding finishes before any file is touched, so an encoding failure leaves path alone;
    // output errors are rethrown as PictureError so callers catch one type.
    const std::vector<uint8_t> bytes = EncodePng(image);
    try {
        WriteWholeFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (const OutputError& error) {
        throw PictureError(error.what());
    }
}

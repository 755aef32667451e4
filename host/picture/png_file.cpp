// PNG encoding with libpng's simplified API, then one checked write.
#include "picture/png_file.h"

#include <fcntl.h>
#include <png.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace {

std::vector<uint8_t> EncodePng(const Image& image) {
    png_image header{};
    header.version = PNG_IMAGE_VERSION;
    header.width = static_cast<png_uint_32>(image.width);
    header.height = static_cast<png_uint_32>(image.height);
    header.format = PNG_FORMAT_RGB;
    const png_int_32 stride = image.width * 3;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&header, nullptr, &size, 0, image.rgb.data(), stride, nullptr))
        throw PictureError(std::string("cannot encode PNG: ") + header.message);
    std::vector<uint8_t> bytes(size);
    if (!png_image_write_to_memory(&header, bytes.data(), &size, 0, image.rgb.data(), stride, nullptr))
        throw PictureError(std::string("cannot encode PNG: ") + header.message);
    bytes.resize(size);
    return bytes;
}

void WriteAll(int fd, const std::vector<uint8_t>& bytes, const std::string& path) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw PictureError(path + ": " + std::strerror(n < 0 ? errno : EIO));
        done += static_cast<size_t>(n);
    }
}

// Through a temporary file beside path, renamed over it once flushed.
void ReplaceFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    namespace fs = std::filesystem;
    const fs::path target(path);
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = mkstemp(temp.data());
    if (fd < 0) throw PictureError(path + ": cannot create a file beside it: " + std::strerror(errno));
    try {
        const mode_t mask = umask(0);
        umask(mask);
        if (fchmod(fd, 0666 & ~mask) != 0) throw PictureError(path + ": " + std::strerror(errno));
        WriteAll(fd, bytes, path);
        if (fsync(fd) != 0) throw PictureError(path + ": " + std::strerror(errno));
    } catch (...) {
        close(fd);
        unlink(temp.c_str());
        throw;
    }
    if (close(fd) != 0) {
        const int error = errno;
        unlink(temp.c_str());
        throw PictureError(path + ": " + std::strerror(error));
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        unlink(temp.c_str());
        throw PictureError(path + ": " + std::strerror(error));
    }
}

}  // namespace

void WritePng(const Image& image, const std::string& path) {
    const std::vector<uint8_t> bytes = EncodePng(image);
    if (path == "-") {
        WriteAll(STDOUT_FILENO, bytes, "standard output");
        return;
    }
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) throw PictureError(path + ": is a directory");
        if (!S_ISREG(info.st_mode)) {
            const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) throw PictureError(path + ": " + std::strerror(errno));
            try {
                WriteAll(fd, bytes, path);
            } catch (...) {
                close(fd);
                throw;
            }
            close(fd);
            return;
        }
    }
    // A symbolic link stays a link: the file it points to is replaced.
    char* resolved = realpath(path.c_str(), nullptr);
    const std::string real = resolved != nullptr ? resolved : path;
    free(resolved);
    ReplaceFile(real, bytes);
}

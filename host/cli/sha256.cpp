// SHA-256 through libcrypto's EVP digest interface, the file read in chunks.
#include "cli/sha256.h"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "names/quoted_name.h"

namespace {

// Deleters that let unique_ptr free the digest context and close the file on every way out, thrown
// errors included.
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Wraps one SHA-256 computation: construct, Add any number of times, then call Hex once, since
// finishing the digest ends the context's use for further updates.
class Digest {
public:
    Digest() : context_(EVP_MD_CTX_new()) {
        if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
            throw std::runtime_error("SHA-256: libcrypto cannot start a digest");
        }
    }
    void Add(const void* bytes, size_t size) {
        if (EVP_DigestUpdate(context_.get(), bytes, size) != 1)
            throw std::runtime_error("SHA-256: update failed");
    }
    std::string Hex() {
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(context_.get(), digest.data(), &size) != 1)
            throw std::runtime_error("SHA-256: final failed");
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string hex;
        for (unsigned int i = 0; i < size; ++i) {
            // Each byte becomes two digits, high nibble first: 0xA7 gives 10 then 7, so "a7";
            // SHA-256's 32 bytes give 64 digits.
            hex += kDigits[digest[i] >> 4];
            hex += kDigits[digest[i] & 15];
        }
        return hex;
    }

private:
    std::unique_ptr<EVP_MD_CTX, ContextFree> context_;
};

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
    Digest digest;
    digest.Add(bytes.data(), bytes.size());
    return digest.Hex();
}

std::string Sha256OfFile(const std::string& path) {
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) throw std::runtime_error(QuotedName(path) + ": cannot open to hash: " + std::strerror(errno));
    Digest digest;
    std::array<char, 1 << 16> chunk{};
    // A read shorter than the 64 KiB chunk means end of file or an error, and ferror below tells
    // them apart. An empty file, or one whose size is a multiple of the chunk, ends on a read of
    // zero bytes, which adds nothing.
    for (;;) {
        const size_t got = std::fread(chunk.data(), 1, chunk.size(), file.get());
        digest.Add(chunk.data(), got);
        if (got < chunk.size()) break;
    }
    if (std::ferror(file.get())) throw std::runtime_error(QuotedName(path) + ": read failed while hashing");
    return digest.Hex();
}

// SHA-256 digests for the manifests of generated sets, by OpenSSL's libcrypto.
#pragma once

#include <string>
#include <string_view>

// The digest of bytes as 64 lowercase hex digits.
std::string Sha256Hex(std::string_view bytes);
// The digest of a file's contents; throws std::runtime_error naming path.
std::string Sha256OfFile(const std::string& path);

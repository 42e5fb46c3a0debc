#pragma once
// SHA-256 in lower-case hexadecimal: how the window tests and their probe name files and images.

#include <openssl/sha.h>

#include <string>
#include <string_view>

namespace tovra_window_test {

inline std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    std::string hex;
    for (unsigned char c : digest)
        hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
    return hex;
}

}  // namespace tovra_window_test

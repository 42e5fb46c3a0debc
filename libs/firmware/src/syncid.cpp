#include "tovra/firmware/syncid.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace tovra::firmware {

std::array<std::uint8_t, 16> md5_digest(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, 16> out{};
    unsigned int len = 0;
    // Fails only when the crypto library cannot hand out MD5 at all; no digest is better than a
    // wrong sync id sent to a headset.
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_md5(), nullptr) != 1 ||
        len != out.size())
        std::abort();
    return out;
}

std::uint32_t md5_sync_id(std::span<const std::uint8_t> image) {
    const auto d = md5_digest(image);
    return static_cast<std::uint32_t>(d[12]) | static_cast<std::uint32_t>(d[13]) << 8 |
           static_cast<std::uint32_t>(d[14]) << 16 | static_cast<std::uint32_t>(d[15]) << 24;
}

}  // namespace tovra::firmware

// Feeds arbitrary bytes to the key and signature readers and, for what they accept, to the
// verifier; a signature that parses must never verify an arbitrary message with a made-up key.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovra/minisign/minisign.hpp"

namespace ms = tovra::minisign;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)ms::base64_decode(text);
    if (auto key = ms::parse_public_key(text)) (void)key->key_id;
    (void)ms::parse_public_key_base64(text);
    if (auto sig = ms::parse_signature(text)) {
        if (sig->trusted_comment.find('\n') != std::string_view::npos) std::abort();
        ms::PublicKey key;
        key.key_id = sig->key_id;
        key.key[0] = 1;
        if (ms::verify(key, *sig, {data, size})) std::abort();
    }
    return 0;
}

// Fuzzes the public-key parser; an accepted key must read back from its own
// re-encoded blob to the same values.
#include "ssh_key.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto key = velmora::parse_ssh_public_key(text);
    if (!key) {
        return 0;
    }
    const auto again = velmora::parse_ssh_public_key(key->key_type + " " + key->key_content);
    if (!again || again->fingerprint != key->fingerprint || again->key_size != key->key_size ||
        again->key_content != key->key_content || key->fingerprint.size() != 47) {
        std::abort();
    }
    return 0;
}

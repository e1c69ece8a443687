// Base64 encoding through OpenSSL.
#include "common/base64.hpp"

#include <algorithm>

#include <openssl/evp.h>

namespace common {

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // EVP_EncodeBlock takes an int length, so very large input goes in whole groups of three.
  constexpr std::size_t chunk = 3 * (std::size_t{1} << 28);
  std::string out;
  for (std::size_t pos = 0; pos < bytes.size(); pos += chunk) {
    const std::size_t n = std::min(chunk, bytes.size() - pos);
    const std::size_t old = out.size();
    out.resize(old + 4 * ((n + 2) / 3));
    // Also writes a NUL just past the end, which std::string keeps there anyway.
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + old), bytes.data() + pos, static_cast<int>(n));
  }
  return out;
}

}  // namespace common

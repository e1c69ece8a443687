// Base64 with the standard alphabet and "=" padding, on one line: the form in which
// key blobs go into authorized_keys and known_hosts lines.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace common {

std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace common

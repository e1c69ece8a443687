// Strict UTF-8 decoding shared by the quoting, message escapes and environment checks.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace logging::detail {

// Decodes the code point at text[pos] and advances pos past it; nullopt (pos unchanged)
// for a byte that does not start a well-formed sequence (overlong forms and surrogates
// included).
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos);

bool is_valid_utf8(std::string_view text);

}  // namespace logging::detail

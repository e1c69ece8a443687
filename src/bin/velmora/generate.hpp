// The generate run: connect, collect the keys that the options select in their fixed
// order, and hand them to the authorized_keys writer.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "error.hpp"
#include "options.hpp"

namespace velmora {

// `value` escaped for an attribute value inside a DN (RFC 4514): a backslash before '"',
// '+', ',', ';', '<', '>' and '\', before a leading blank or '#' and a trailing blank;
// NUL as "\00".
[[nodiscard]] std::string escape_dn_value(std::string_view value);

// The whole subcommand; the first failure ends it and nothing is printed before every key
// has been collected and the key options have passed the version checks.
[[nodiscard]] std::expected<void, AuthorizedKeysError> generate(const Generate& o);

}  // namespace velmora

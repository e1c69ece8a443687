// The authorized_keys writer: one option prefix for every key, checked against the
// target's OpenSSH version before anything is printed, then one line per key.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "keys.hpp"
#include "options.hpp"

namespace velmora {

// The key options that `o` asks for, in output order, or the first option (in that order)
// whose minimum OpenSSH version is above `o.openssh_version`; OpenSshVersionParseError when
// that is no version number.
[[nodiscard]] std::expected<std::vector<std::string>, AuthorizedKeysError> key_options(const Generate& o);

// The RFC 4716 block of one key: markers, the fixed comment header, the base64 text in
// lines of 70.
[[nodiscard]] std::string rfc4716_block(std::string_view key_content);

// Checks the options, then prints each key line (and its RFC 4716 block when asked for),
// each with one write to standard output.
[[nodiscard]] std::expected<void, AuthorizedKeysError> print_authorized_keys(const Generate& o,
                                                                             std::vector<SSHPublicKey> keys);

}  // namespace velmora

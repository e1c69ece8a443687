// The ldapify subcommand: one OpenSSH public key file as the LDIF that stores it below a
// key owner, in the layout that load_ssh_keys reads back.
#pragma once

#include <expected>
#include <string>

#include "options.hpp"
#include "error.hpp"
#include "keys.hpp"

namespace velmora {

// Reads one key text (optionally behind authorized_keys options) into the values the
// directory stores. A text that is not one public key is OpenSSHKeyParseError.
[[nodiscard]] std::expected<SSHPublicKey, AuthorizedKeysError> parse_public_key(std::string s);

// Prints the LDIF for the key in `o.pub_key` below `o.base_dn` (used as given), one line
// per write. An unreadable or non-UTF-8 file is ReadPubKeyError, a content that is not one
// key ParsePubKeyError; nothing is printed in either case.
[[nodiscard]] std::expected<void, AuthorizedKeysError> ldapify(const Ldapify& o);

}  // namespace velmora

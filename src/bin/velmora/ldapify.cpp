// The public key file to LDIF writer.
#include "ldapify.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "dirlink/read_file.hpp"
#include "logging/logging.hpp"
#include "ssh_key.hpp"

namespace velmora {

// Turns one public key file into LDIF text. The file is read and parsed before the first print, so
// a failure in either step leaves the output empty. parse_public_key moves the parser's fields
// over unchanged, and ldapify wraps its error together with the file's path.
std::expected<SSHPublicKey, AuthorizedKeysError> parse_public_key(std::string s) {
  LOG_SPAN(span, logging::Level::info, "velmora", "parse_public_key", [&](logging::Fields& f) { f.field("s", s); });
  auto parsed = parse_ssh_public_key(s);
  if (!parsed) return std::unexpected(AuthorizedKeysError::OpenSSHKeyParseError{std::move(parsed.error())});
  return SSHPublicKey{
      .fingerprint = std::move(parsed->fingerprint),
      .key_size = std::move(parsed->key_size),
      .key_type = std::move(parsed->key_type),
      .key_content = std::move(parsed->key_content),
      .key_comment = std::move(parsed->key_comment),
  };
}

std::expected<void, AuthorizedKeysError> ldapify(const Ldapify& o) {
  auto text = dirlink::read_text_file(o.pub_key);
  if (!text) return std::unexpected(AuthorizedKeysError::ReadPubKeyError{std::move(text.error())});
  auto key = parse_public_key(std::move(*text));
  if (!key) {
    return std::unexpected(AuthorizedKeysError::ParsePubKeyError{
        o.pub_key, std::make_unique<AuthorizedKeysError>(std::move(key.error()))});
  }

  // The parent entry comes first, since an LDIF load adds records in order and the key entry lives
  // below it. The blank line ends this record.
  logging::print(fmt::format("dn: ou=sshkeys,{}\n", o.base_dn));
  logging::print("objectClass: organizationalUnit\n");
  logging::print("ou: sshkeys\n");
  logging::print("\n");
  // An LDIF comment line, so the key's comment is shown but not stored.
  if (key->key_comment) logging::print(fmt::format("# comment was {}\n", *key->key_comment));
  logging::print(fmt::format("dn: sshPublicKeyFingerprint={},ou=sshkeys,{}\n", key->fingerprint, o.base_dn));
  logging::print("objectClass: sshPublicKey\n");
  logging::print(fmt::format("sshPublicKeyFingerprint: {}\n", key->fingerprint));
  logging::print(fmt::format("sshPublicKeySize: {}\n", key->key_size));
  logging::print(fmt::format("sshPublicKeyType: {}\n", key->key_type));
  // The double colon marks a base64 value, so the directory stores the decoded blob.
  logging::print(fmt::format("sshPublicKeyContent:: {}\n", key->key_content));
  return {};
}

}  // namespace velmora

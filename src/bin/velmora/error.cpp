// The texts of AuthorizedKeysError.
#include "error.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace velmora {
namespace {

// How `s` starts: the length of its valid UTF-8 sequence (`valid`), or else the length of
// the longest start of one, which stands for a single replacement character (at least 1).
struct Utf8Start {
  std::size_t length;
  bool valid;
};

Utf8Start utf8_start(std::string_view s) {
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  if (b0 < 0x80) return {1, true};
  std::size_t len = 0;
  if (b0 >= 0xc2 && b0 <= 0xdf) len = 2;
  else if (b0 >= 0xe0 && b0 <= 0xef) len = 3;
  else if (b0 >= 0xf0 && b0 <= 0xf4) len = 4;
  else return {1, false};
  // The second byte's range excludes overlong forms, surrogates and code points above U+10FFFF.
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xbf;
  if (b0 == 0xe0) lo = 0xa0;
  if (b0 == 0xed) hi = 0x9f;
  if (b0 == 0xf0) lo = 0x90;
  if (b0 == 0xf4) hi = 0x8f;
  for (std::size_t i = 1; i < len; ++i) {
    if (i >= s.size()) return {i, false};
    const auto b = static_cast<std::uint8_t>(s[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xbf)) return {i, false};
  }
  return {len, true};
}

// A path as text: each maximal invalid piece becomes one U+FFFD, as a lossy UTF-8 reading
// does everywhere else.
std::string lossy_path(const std::filesystem::path& path) {
  std::string_view in = path.native();
  std::string out;
  while (!in.empty()) {
    const auto start = utf8_start(in);
    if (start.valid) {
      out.append(in.substr(0, start.length));
    } else {
      out.append("\xef\xbf\xbd");
    }
    in.remove_prefix(start.length);
  }
  return out;
}

using E = AuthorizedKeysError;

struct Display {
  template <class V>
    requires requires(const V& v) { common::to_string(v); }
  std::string operator()(const V& v) const {
    return common::to_string(v);
  }
  std::string operator()(const E::OpenSSHKeyParseError& v) const {
    return fmt::format("OpenSSH key parsing error: {}", v.source);
  }
  std::string operator()(const E::JsonError& v) const {
    return fmt::format("JSON serialization error: {}", v.message);
  }
  std::string operator()(const E::RegexError& v) const { return fmt::format("Regex error: {}", v.message); }
  std::string operator()(const E::OpenSshVersionParseError& v) const {
    return fmt::format("Failed to parse OpenSSH version '{}'", v.version);
  }
  std::string operator()(const E::UnknownDn& v) const {
    return fmt::format(
        "Do not know how to find key owners for DN '{}', expected a DN below ou=people, ou=projects, "
        "ou=organizations or ou=devices",
        v.dn);
  }
  std::string operator()(const E::ReferencesTooDeep& v) const {
    return fmt::format("Not following the references of '{}': they are nested more than {} deep", v.dn, v.depth);
  }
  std::string operator()(const E::UnsupportedOpenSshVersionFeature& v) const {
    return fmt::format(
        "OpenSSH feature '{}' is only supported in version {} or higher but the OpenSSH version given with "
        "--openssh-version is {}",
        v.feature, v.min_version, v.given_version);
  }
  std::string operator()(const E::ReadPubKeyError& v) const {
    return fmt::format("Error reading public key file: {}", v.source);
  }
  std::string operator()(const E::ParsePubKeyError& v) const {
    return fmt::format("Error parsing public key file {}: {}", lossy_path(v.path), display(*v.source));
  }
  std::string operator()(const E::KeyOwnerNotFound& v) const {
    return fmt::format("key owner '{}' does not exist in LDAP: {}", v.key_owner, *v.source);
  }
  std::string operator()(const E::KeyOwnerWithoutSshKeys& v) const {
    return fmt::format("key owner '{}' exists but has no ou=sshkeys entry below it: {}", v.key_owner, *v.source);
  }
  std::string operator()(const E::Referenced& v) const {
    return fmt::format("{}\n  '{}' is {}", display(*v.source), v.dn, fmt::join(v.trail, ", which is "));
  }
  std::string operator()(const E::UnsafeValue& v) const {
    return common::unsafe_value_text(v.attribute_name, v.dn);
  }

  static std::string display(const E& e) { return detail::display(e); }
};

}  // namespace

std::string detail::display(const AuthorizedKeysError& error) { return std::visit(Display{}, error.value); }

}  // namespace velmora

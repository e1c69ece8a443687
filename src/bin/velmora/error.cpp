// The texts of AuthorizedKeysError.
#include "error.hpp"

#include <fmt/format.h>

#include "common/lossy_utf8.hpp"

namespace velmora {
namespace {

using E = AuthorizedKeysError;

// Visitor that std::visit calls with whichever alternative the error holds. Every alternative of
// Variant needs a text here, either its own overload or a common::to_string, so adding one without
// a text stops the build instead of failing at run time.
struct Display {
  // Takes the alternatives that common::to_string accepts. On an equal match a plain overload
  // below wins over this template, so a type that has both uses the text written here.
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
    return fmt::format("Error parsing public key file {}: {}", common::lossy_utf8(v.path.native()),
                       display(*v.source));
  }
  std::string operator()(const E::KeyOwnerNotFound& v) const {
    return fmt::format("key owner '{}' does not exist in LDAP: {}", v.key_owner, *v.source);
  }
  std::string operator()(const E::KeyOwnerWithoutSshKeys& v) const {
    return fmt::format("key owner '{}' exists but has no ou=sshkeys entry below it: {}", v.key_owner, *v.source);
  }
  // The text of the wrapped error comes first, then an indented second line with the path to the
  // owner. A trail of "A" and "B" for DN "X" ends in "'X' is A, which is B"; a single phrase gets
  // no separator.
  std::string operator()(const E::Referenced& v) const {
    return fmt::format("{}\n  '{}' is {}", display(*v.source), v.dn, fmt::join(v.trail, ", which is "));
  }
  std::string operator()(const E::UnsafeValue& v) const {
    return common::unsafe_value_text(v.attribute_name, v.dn);
  }

  // Goes back through std::visit for a wrapped error. The recursion stays shallow because a
  // Referenced never wraps another Referenced and a ParsePubKeyError wraps only a key parse error.
  static std::string display(const E& e) { return detail::display(e); }
};

}  // namespace

std::string detail::display(const AuthorizedKeysError& error) { return std::visit(Display{}, error.value); }

}  // namespace velmora

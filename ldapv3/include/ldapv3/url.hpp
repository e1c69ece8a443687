// LDAP URLs as the connection opens them: scheme, host and port, or a local socket path.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "ldapv3/error.hpp"

namespace ldapv3 {

// Where Debian's slapd listens when an "ldapi" URL names no socket.
inline constexpr std::string_view default_ldapi_socket = "/run/slapd/ldapi";

struct LdapUrl {
  enum class Scheme { ldap, ldaps, ldapi } scheme = Scheme::ldap;
  std::string host;         // ldap, ldaps: a name or an address, IPv6 without brackets
  std::uint16_t port = 0;   // ldap, ldaps: 389 and 636 unless given
  std::string socket_path;  // ldapi: the percent-decoded host part, or default_ldapi_socket
};

// Parses "scheme://hostport[/...]" for the schemes ldap, ldaps and ldapi (any case). A
// trailing "/" or "/dn?..." part is accepted and ignored. Anything else is
// Error::Kind::url with a text saying what is wrong.
[[nodiscard]] std::expected<LdapUrl, Error> parse_url(std::string_view text);

}  // namespace ldapv3

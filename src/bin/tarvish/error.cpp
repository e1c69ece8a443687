// The texts of SSHConfigError.
#include "error.hpp"

#include <type_traits>

#include <fmt/format.h>

namespace tarvish::detail {

std::string display(const SSHConfigError& error) {
  using E = SSHConfigError;
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, E::CommandLineError>) {
          return fmt::format("Error parsing CLI options: {}", v.message);
        } else if constexpr (std::is_same_v<V, E::LdapConnectError>) {
          return fmt::format("Ldap connection error: {}", v.source);
        } else if constexpr (std::is_same_v<V, E::LdapOperationError>) {
          return fmt::format("Ldap operation error: {}", v.source);
        } else if constexpr (std::is_same_v<V, E::InvalidAddressFamily>) {
          return fmt::format("Invalid sshAddressFamily '{}' in LDAP entry {}, expected inet or inet6",
                             v.address_family, v.dn);
        } else if constexpr (std::is_same_v<V, E::OpenSSHVersionParseError>) {
          return fmt::format("Could not parse OpenSSH version '{}'", v.version);
        } else if constexpr (std::is_same_v<V, E::LdapResponseParseError>) {
          return fmt::format("Could not parse LDAP response: {}", v.source);
        } else if constexpr (std::is_same_v<V, E::LdapConversionErrorVecOfFromStringInfallible>) {
          return fmt::format("Error converting a vec of string ldap attribute result to its proper type: {}",
                             v.source);
        } else if constexpr (std::is_same_v<V, E::LdapConversionErrorOptionOfFromStringInfallible>) {
          return fmt::format("Error converting an optional attribute from a string to its proper type: {}", v.source);
        } else if constexpr (std::is_same_v<V, E::LdapConversionErrorOptionOfFromStringUnexpectedStringValue>) {
          return fmt::format(
              "Error converting an optional attribute from a string to its proper type, unexpected string value: {}",
              v.source);
        } else {
          static_assert(std::is_same_v<V, E::UnsafeValue>);
          return fmt::format("Invalid {} value in LDAP entry {}, expected no line feed, carriage return or NUL",
                             v.attribute_name, v.dn);
        }
      },
      error.value);
}

}  // namespace tarvish::detail

// The texts of KnownHostsError.
#include "error.hpp"

#include <fmt/format.h>

namespace ostrel::detail {

std::string display(const KnownHostsError& error) {
  using E = KnownHostsError;
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, E::LdapConnectError>) {
          return fmt::format("Ldap connection error: {}", v.source);
        } else if constexpr (std::is_same_v<V, E::LdapOperationError>) {
          return fmt::format("Ldap operation error: {}", v.source);
        } else if constexpr (std::is_same_v<V, E::LdapResponseParseError>) {
          return fmt::format("Could not parse LDAP response: {}", v.source);
        } else if constexpr (std::is_same_v<V, E::LdapConversionErrorRequiredFromStringInfallible>) {
          return fmt::format("Error converting a string ldap attribute result to its proper type: {}", v.source);
        } else if constexpr (std::is_same_v<V, E::LdapConversionErrorRequiredFromBinaryInfallible>) {
          return fmt::format("Error converting a binary ldap attribute result to its proper type: {}", v.source);
        } else if constexpr (std::is_same_v<V, E::LdapConversionErrorVecOfFromStringInfallible>) {
          return fmt::format("Error converting a vec of string ldap attribute result to its proper type: {}",
                             v.source);
        } else if constexpr (std::is_same_v<V, E::LdapConversionErrorVecOfFromStringUnexpectedStringValue>) {
          return fmt::format(
              "Error converting a vec of string ldap attribute result to its proper type, unexpected string value: "
              "{}",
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

}  // namespace ostrel::detail

// The texts of SSHConfigError.
#include "error.hpp"

#include "common/error_variants.hpp"

#include <type_traits>

#include <fmt/format.h>

namespace tarvish::detail {

// Turns the held alternative into its message: those that common::to_string accepts are worded
// there, the others in the branches here.
std::string display(const SSHConfigError& error) {
  using E = SSHConfigError;
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        // Decided at compile time for each alternative, and ahead of the branches below.
        if constexpr (requires { common::to_string(v); }) {
          return common::to_string(v);
        } else if constexpr (std::is_same_v<V, E::InvalidAddressFamily>) {
          return fmt::format("Invalid sshAddressFamily '{}' in LDAP entry {}, expected inet or inet6",
                             v.address_family, v.dn);
        } else if constexpr (std::is_same_v<V, E::OpenSSHVersionParseError>) {
          return fmt::format("Could not parse OpenSSH version '{}'", v.version);
        } else {
          // An alternative added without a branch stops the build here instead of getting the
          // wrong text.
          static_assert(std::is_same_v<V, E::UnsafeValue>);
          return common::unsafe_value_text(v.attribute_name, v.dn);
        }
      },
      error.value);
}

}  // namespace tarvish::detail

// The texts of KnownHostsError.
#include "error.hpp"

#include "common/error_variants.hpp"

#include <fmt/format.h>

namespace ostrel::detail {

// Uses common::to_string for an alternative that has one; UnsafeValue alone may take the other
// branch, and the static_assert stops the build when a new alternative has no text.
std::string display(const KnownHostsError& error) {
  return std::visit(
      [](const auto& v) -> std::string {
        if constexpr (requires { common::to_string(v); }) {
          return common::to_string(v);
        } else {
          static_assert(std::is_same_v<std::decay_t<decltype(v)>, KnownHostsError::UnsafeValue>);
          return common::unsafe_value_text(v.attribute_name, fmt::format("{}", v.dn));
        }
      },
      error.value);
}

}  // namespace ostrel::detail

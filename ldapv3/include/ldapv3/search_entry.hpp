// The decoded form of one search result entry, and the search scope.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ldapv3 {

using Bytes = std::vector<std::uint8_t>;

enum class Scope : std::uint8_t { base = 0, one = 1, sub = 2 };

// One entry as the server sent it. An attribute whose values are all valid UTF-8 is in
// `attrs`; an attribute with at least one other value is in `bin_attrs` with all its
// values. Attributes and values keep the server's order.
struct SearchEntry {
  std::string dn;
  std::vector<std::pair<std::string, std::vector<std::string>>> attrs;
  std::vector<std::pair<std::string, std::vector<Bytes>>> bin_attrs;
};

}  // namespace ldapv3

// Search filters in the string form of RFC 4515: parsing into a tree, encoding as the
// Filter of the LDAP protocol, and escaping of values from outside input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ldapv3/ber.hpp"
#include "ldapv3/error.hpp"

namespace ldapv3 {

// Deeper nesting than this is no filter a person or program writes; the bound keeps the
// parser's recursion and the encoded message small.
inline constexpr std::size_t max_filter_depth = 32;

// One node of a parsed filter. Which fields are used depends on `kind`; values hold the
// assertion bytes with escapes decoded.
struct Filter {
  enum class Kind : std::uint8_t {
    and_,
    or_,
    not_,
    equality,
    substrings,
    greater_or_equal,
    less_or_equal,
    present,
    approx,
    extensible,
  };

  Kind kind = Kind::present;
  std::vector<Filter> children;  // and, or: one or more; not: exactly one
  std::string attr;              // attribute description; extensible: empty when absent
  std::string value;             // the assertion value (not for substrings or present)
  // substrings: at least one of the three is present, no part is empty
  std::optional<std::string> initial;
  std::vector<std::string> any;
  std::optional<std::string> final_value;
  // extensible only
  std::string matching_rule;  // empty when absent
  bool dn_attributes = false;
};

// Parses a whole filter "(...)". Error::Kind::filter with a text naming the offset and
// what was expected, e.g. "invalid filter at offset 7: expected ')'".
[[nodiscard]] std::expected<Filter, Error> parse_filter(std::string_view text);

// Writes `f` as the protocol's Filter CHOICE.
void encode_filter(ber::Writer& w, const Filter& f);

// RFC 4515 value escaping: each of "(", ")", "*", "\" and NUL becomes "\" and two
// lowercase hex digits; all other bytes are unchanged.
std::string escape_filter_value(std::string_view value);

}  // namespace ldapv3

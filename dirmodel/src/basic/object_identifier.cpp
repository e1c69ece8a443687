// Dotted-decimal object identifiers: which texts are accepted, and their printed form.
#include <charconv>
#include <iterator>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "dirmodel/dn.hpp"

namespace dirmodel {
namespace {

// One arc: a non-empty run of ASCII digits up to `max`; leading zeros are fine.
std::optional<std::uint64_t> parse_arc(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The bound is tested before multiplying, so `value * 10 + digit` can neither pass `max` nor
    // wrap. With `max` 39, value 3 and digit 9 pass because (39 - 9) / 10 is 3, while value 4 and
    // digit 0 fail because 39 / 10 is also 3. `digit > max` has to come first: for `max` 2 and
    // digit 5 the unsigned subtraction would wrap.
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::expected<ObjectIdentifier, ObjectIdentifierError> ObjectIdentifier::from_dotted(std::string_view text) {
  using E = ObjectIdentifierError;
  std::vector<std::uint64_t> arcs;
  std::size_t index = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    // A trailing dot leaves `start` at the end of the text, where substr still gives an empty arc,
    // so "1.2." is refused by parse_arc and not silently shortened.
    const std::string_view arc_text = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (index == 0) {
      const auto arc = parse_arc(arc_text, 2);
      if (!arc) return std::unexpected(E::IllegalRootNode{});
      arcs.push_back(*arc);
    } else if (index == 1) {
      const auto arc = parse_arc(arc_text, 39);
      if (!arc) return std::unexpected(E::IllegalFirstChildNode{});
      arcs.push_back(*arc);
    } else {
      const auto arc = parse_arc(arc_text, std::numeric_limits<std::uint64_t>::max());
      if (!arc) return std::unexpected(E::IllegalChildNodeValue{});
      arcs.push_back(*arc);
    }
    ++index;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A text without a dot, such as "2", leaves the loop with one valid arc; the missing second arc
  // is reported like a bad one.
  if (arcs.size() < 2) return std::unexpected(E::IllegalFirstChildNode{});
  return ObjectIdentifier(std::move(arcs));
}

std::string to_string(const ObjectIdentifier& oid) {
  std::string out;
  for (std::size_t i = 0; i < oid.arcs().size(); ++i) {
    if (i != 0) out.push_back('.');
    char buf[24];
    // The largest 64-bit value has 20 digits, so the 24 bytes always suffice and `ec` needs no
    // check.
    const auto [end, ec] = std::to_chars(std::begin(buf), std::end(buf), oid.arcs()[i]);
    out.append(buf, end);
  }
  return out;
}

}  // namespace dirmodel

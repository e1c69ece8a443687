// Distinguished names: the data model, the parser of the text form the server sends and
// the printer whose output the parser reads back to an equal value.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "dirmodel/parse_failure.hpp"

namespace dirmodel {

// An attribute type name, kept exactly as written.
struct KeyString {
  std::string text;

  bool operator==(const KeyString&) const = default;
};

// Why a dotted-decimal text is not an object identifier; the text form is the refusal's name.
struct ObjectIdentifierError {
  // First arc empty or above 2.
  struct IllegalRootNode {
    bool operator==(const IllegalRootNode&) const = default;
  };
  // Second arc missing or above 39.
  struct IllegalFirstChildNode {
    bool operator==(const IllegalFirstChildNode&) const = default;
  };
  // A further arc that does not fit in 64 bits.
  struct IllegalChildNodeValue {
    bool operator==(const IllegalChildNodeValue&) const = default;
  };

  using Variant = std::variant<IllegalRootNode, IllegalFirstChildNode, IllegalChildNodeValue>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  ObjectIdentifierError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit on purpose

  bool operator==(const ObjectIdentifierError&) const = default;

  Variant value;
};

// A dotted-decimal object identifier with at least two arcs.
class ObjectIdentifier {
 public:
  // Accepts runs of ASCII digits joined by "." (leading zeros allowed): a first arc of
  // 0 to 2, a second of 0 to 39, further arcs up to 2^64-1.
  [[nodiscard]] static std::expected<ObjectIdentifier, ObjectIdentifierError> from_dotted(std::string_view text);

  const std::vector<std::uint64_t>& arcs() const { return arcs_; }

  bool operator==(const ObjectIdentifier&) const = default;

 private:
  explicit ObjectIdentifier(std::vector<std::uint64_t> arcs) : arcs_(std::move(arcs)) {}

  std::vector<std::uint64_t> arcs_;
};

struct KeyStringOrOID {
  using Variant = std::variant<KeyString, ObjectIdentifier>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  KeyStringOrOID(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit on purpose

  bool operator==(const KeyStringOrOID&) const = default;

  Variant value;
};

// Pairs of attribute type and raw value bytes, in text order.
struct RelativeDistinguishedName {
  std::vector<std::pair<KeyStringOrOID, std::vector<std::uint8_t>>> attributes;

  bool operator==(const RelativeDistinguishedName&) const = default;
};

// RDNs leftmost (most specific) first; the empty list is the empty DN.
struct DistinguishedName {
  std::vector<RelativeDistinguishedName> rdns;

  // Parses one complete DN. On failure the ParseFailure has the description
  // "distinguished name", the whole input as source and exactly one error: the one at the
  // furthest position reached. The text is copied only into a failure.
  [[nodiscard]] static std::expected<DistinguishedName, ParseFailure> try_from(std::string_view text);

  bool operator==(const DistinguishedName&) const = default;
};

// Text forms. A value that is valid UTF-8 is written with the escapes the parser reads
// back; any other value as "#" and lowercase hex.
[[nodiscard]] std::string to_string(const ObjectIdentifier& oid);
[[nodiscard]] std::string to_string(const KeyStringOrOID& type);
[[nodiscard]] std::string to_string(const RelativeDistinguishedName& rdn);
[[nodiscard]] std::string to_string(const DistinguishedName& dn);

}  // namespace dirmodel

template <>
struct fmt::formatter<dirmodel::ObjectIdentifierError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const dirmodel::ObjectIdentifierError& e, Ctx& ctx) const {
    using E = dirmodel::ObjectIdentifierError;
    std::string_view name = std::holds_alternative<E::IllegalRootNode>(e.value)         ? "IllegalRootNode"
                            : std::holds_alternative<E::IllegalFirstChildNode>(e.value) ? "IllegalFirstChildNode"
                                                                                        : "IllegalChildNodeValue";
    return fmt::formatter<std::string_view>::format(name, ctx);
  }
};

template <>
struct fmt::formatter<dirmodel::ObjectIdentifier> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const dirmodel::ObjectIdentifier& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(dirmodel::to_string(v), ctx);
  }
};

template <>
struct fmt::formatter<dirmodel::KeyStringOrOID> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const dirmodel::KeyStringOrOID& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(dirmodel::to_string(v), ctx);
  }
};

template <>
struct fmt::formatter<dirmodel::RelativeDistinguishedName> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const dirmodel::RelativeDistinguishedName& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(dirmodel::to_string(v), ctx);
  }
};

template <>
struct fmt::formatter<dirmodel::DistinguishedName> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const dirmodel::DistinguishedName& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(dirmodel::to_string(v), ctx);
  }
};

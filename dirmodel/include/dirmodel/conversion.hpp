// Conversion of the values of one attribute of a search entry into typed values, with an
// error family per kind of conversion that names the entry and the attribute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "ldapv3/search_entry.hpp"

namespace dirmodel {

// The values of one attribute of one entry, owned copies.
struct LdapAttributeResultValues {
  std::string entry_dn;
  std::string attribute_name;
  std::vector<std::string> string_values;
  std::vector<ldapv3::Bytes> binary_values;
};

// The same, borrowed from the entry: a conversion of these copies each value once, into
// its target, and the DN and the name only into an error. Valid while the entry lives
// unchanged.
struct AttributeValues {
  std::string_view entry_dn;
  std::string_view attribute_name;
  ldapv3::ValueList<std::string> string_values;
  ldapv3::ValueList<ldapv3::Bytes> binary_values;
};

// Looks `attribute_name` up, exactly and case-sensitively, in the text and the binary
// attributes of `entry`; a map without it gives an empty list. The entry is untouched.
[[nodiscard]] LdapAttributeResultValues attribute_results(const ldapv3::SearchEntry& entry,
                                                          std::string_view attribute_name);
// The same lookup, without copying anything.
[[nodiscard]] AttributeValues attribute_values(const ldapv3::SearchEntry& entry, std::string_view attribute_name);

// A target that must come from the binary values of an attribute.
struct Binary {
  ldapv3::Bytes bytes;

  bool operator==(const Binary&) const = default;
};

// A text value that did not convert to `conversion_target_name`.
struct UnexpectedStringValue {
  std::string source_entry_dn;
  std::string source_attribute_name;
  std::string conversion_target_name;
  std::string unexpected_value;

  bool operator==(const UnexpectedStringValue&) const = default;
};

// The wrapped error of a conversion that takes values as they are: a family instantiated
// with it has no PrimitiveValueConversionError alternative.
struct Infallible {
  bool operator==(const Infallible&) const = default;
};

namespace detail {
template <class W, class Primitive, class... Own>
using FamilyVariant =
    std::conditional_t<std::is_same_v<W, Infallible>, std::variant<Own...>, std::variant<Own..., Primitive>>;
}  // namespace detail

template <class W>
struct VecOfFromStringLdapTypeError {
  struct LdapShouldNotReturnBinaryResult {
    std::string entry_dn;
    std::string attribute_name;
    bool operator==(const LdapShouldNotReturnBinaryResult&) const = default;
  };
  struct PrimitiveValueConversionError {
    W source;
    bool operator==(const PrimitiveValueConversionError&) const = default;
  };

  using Variant = detail::FamilyVariant<W, PrimitiveValueConversionError, LdapShouldNotReturnBinaryResult>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  VecOfFromStringLdapTypeError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit on purpose

  bool operator==(const VecOfFromStringLdapTypeError&) const = default;

  Variant value;
};

template <class W>
struct OptionOfFromStringLdapTypeError {
  struct LdapShouldNotReturnBinaryResult {
    std::string entry_dn;
    std::string attribute_name;
    bool operator==(const LdapShouldNotReturnBinaryResult&) const = default;
  };
  struct LdapShouldNotReturnMultipleResults {
    std::string entry_dn;
    std::string attribute_name;
    bool operator==(const LdapShouldNotReturnMultipleResults&) const = default;
  };
  struct PrimitiveValueConversionError {
    W source;
    bool operator==(const PrimitiveValueConversionError&) const = default;
  };

  using Variant = detail::FamilyVariant<W, PrimitiveValueConversionError, LdapShouldNotReturnBinaryResult,
                                        LdapShouldNotReturnMultipleResults>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  OptionOfFromStringLdapTypeError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit on purpose

  bool operator==(const OptionOfFromStringLdapTypeError&) const = default;

  Variant value;
};

template <class W>
struct RequiredFromStringLdapTypeError {
  struct LdapShouldNotReturnBinaryResult {
    std::string entry_dn;
    std::string attribute_name;
    bool operator==(const LdapShouldNotReturnBinaryResult&) const = default;
  };
  struct LdapShouldReturnExactlyOneResult {
    std::string entry_dn;
    std::string attribute_name;
    std::size_t count;
    bool operator==(const LdapShouldReturnExactlyOneResult&) const = default;
  };
  struct PrimitiveValueConversionError {
    W source;
    bool operator==(const PrimitiveValueConversionError&) const = default;
  };

  using Variant = detail::FamilyVariant<W, PrimitiveValueConversionError, LdapShouldNotReturnBinaryResult,
                                        LdapShouldReturnExactlyOneResult>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  RequiredFromStringLdapTypeError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit on purpose

  bool operator==(const RequiredFromStringLdapTypeError&) const = default;

  Variant value;
};

template <class W>
struct RequiredFromBinaryLdapTypeError {
  struct LdapShouldNotReturnStringResult {
    std::string entry_dn;
    std::string attribute_name;
    bool operator==(const LdapShouldNotReturnStringResult&) const = default;
  };
  struct LdapShouldReturnExactlyOneResult {
    std::string entry_dn;
    std::string attribute_name;
    std::size_t count;
    bool operator==(const LdapShouldReturnExactlyOneResult&) const = default;
  };
  struct PrimitiveValueConversionError {
    W source;
    bool operator==(const PrimitiveValueConversionError&) const = default;
  };

  using Variant = detail::FamilyVariant<W, PrimitiveValueConversionError, LdapShouldNotReturnStringResult,
                                        LdapShouldReturnExactlyOneResult>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  RequiredFromBinaryLdapTypeError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit on purpose

  bool operator==(const RequiredFromBinaryLdapTypeError&) const = default;

  Variant value;
};

// Conversion of one text value; the value is taken over, the two names only read and
// copied into the error.
template <class T>
struct FromStringLdapType;

// One or more ASCII digits after an optional "+", at most 2^64-1.
template <>
struct FromStringLdapType<std::uint64_t> {
  using Error = UnexpectedStringValue;
  [[nodiscard]] static std::expected<std::uint64_t, Error> parse(std::string_view entry_dn,
                                                                 std::string_view attribute_name, std::string value);
};

// As for u64, at most 65535.
template <>
struct FromStringLdapType<std::uint16_t> {
  using Error = UnexpectedStringValue;
  [[nodiscard]] static std::expected<std::uint16_t, Error> parse(std::string_view entry_dn,
                                                                 std::string_view attribute_name, std::string value);
};

// Exactly "TRUE" or "FALSE".
template <>
struct FromStringLdapType<bool> {
  using Error = UnexpectedStringValue;
  [[nodiscard]] static std::expected<bool, Error> parse(std::string_view entry_dn, std::string_view attribute_name,
                                                        std::string value);
};

// Conversion of all values of one attribute; each target checks, in a fixed order, the
// kind of values, their number, then the value itself.
template <class T>
struct FromLdapType;

// Exactly one text value.
template <>
struct FromLdapType<std::string> {
  using Error = RequiredFromStringLdapTypeError<Infallible>;
  [[nodiscard]] static std::expected<std::string, Error> parse(LdapAttributeResultValues values);
  [[nodiscard]] static std::expected<std::string, Error> parse(const AttributeValues& values);
};

// All text values in order; an absent attribute gives the empty list.
template <>
struct FromLdapType<std::vector<std::string>> {
  using Error = VecOfFromStringLdapTypeError<Infallible>;
  [[nodiscard]] static std::expected<std::vector<std::string>, Error> parse(LdapAttributeResultValues values);
  [[nodiscard]] static std::expected<std::vector<std::string>, Error> parse(const AttributeValues& values);
};

// Exactly one binary value.
template <>
struct FromLdapType<Binary> {
  using Error = RequiredFromBinaryLdapTypeError<Infallible>;
  [[nodiscard]] static std::expected<Binary, Error> parse(LdapAttributeResultValues values);
  [[nodiscard]] static std::expected<Binary, Error> parse(const AttributeValues& values);
};

// Exactly one text value, as u64.
template <>
struct FromLdapType<std::uint64_t> {
  using Error = RequiredFromStringLdapTypeError<UnexpectedStringValue>;
  [[nodiscard]] static std::expected<std::uint64_t, Error> parse(LdapAttributeResultValues values);
  [[nodiscard]] static std::expected<std::uint64_t, Error> parse(const AttributeValues& values);
};

// At most one text value.
template <>
struct FromLdapType<std::optional<std::string>> {
  using Error = OptionOfFromStringLdapTypeError<Infallible>;
  [[nodiscard]] static std::expected<std::optional<std::string>, Error> parse(LdapAttributeResultValues values);
  [[nodiscard]] static std::expected<std::optional<std::string>, Error> parse(const AttributeValues& values);
};

// At most one text value, as bool.
template <>
struct FromLdapType<std::optional<bool>> {
  using Error = OptionOfFromStringLdapTypeError<UnexpectedStringValue>;
  [[nodiscard]] static std::expected<std::optional<bool>, Error> parse(LdapAttributeResultValues values);
  [[nodiscard]] static std::expected<std::optional<bool>, Error> parse(const AttributeValues& values);
};

// At most one text value, as u16.
template <>
struct FromLdapType<std::optional<std::uint16_t>> {
  using Error = OptionOfFromStringLdapTypeError<UnexpectedStringValue>;
  [[nodiscard]] static std::expected<std::optional<std::uint16_t>, Error> parse(LdapAttributeResultValues values);
  [[nodiscard]] static std::expected<std::optional<std::uint16_t>, Error> parse(const AttributeValues& values);
};

// Every text value as u16, in order; the first failure ends the conversion.
template <>
struct FromLdapType<std::vector<std::uint16_t>> {
  using Error = VecOfFromStringLdapTypeError<UnexpectedStringValue>;
  [[nodiscard]] static std::expected<std::vector<std::uint16_t>, Error> parse(LdapAttributeResultValues values);
  [[nodiscard]] static std::expected<std::vector<std::uint16_t>, Error> parse(const AttributeValues& values);
};

}  // namespace dirmodel

template <>
struct fmt::formatter<dirmodel::UnexpectedStringValue> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const dirmodel::UnexpectedStringValue& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "Unexpected value in conversion of {} attribute {} to {}: {}", e.source_entry_dn,
                          e.source_attribute_name, e.conversion_target_name, e.unexpected_value);
  }
};

template <class W>
struct fmt::formatter<dirmodel::VecOfFromStringLdapTypeError<W>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const dirmodel::VecOfFromStringLdapTypeError<W>& e, Ctx& ctx) const {
    using E = dirmodel::VecOfFromStringLdapTypeError<W>;
    return std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, typename E::LdapShouldNotReturnBinaryResult>) {
            return fmt::format_to(ctx.out(),
                                  "encountered binary values in input for {} attribute {} when converting a Vec of a "
                                  "type that only supports String inputs",
                                  v.entry_dn, v.attribute_name);
          } else {
            static_assert(std::is_same_v<V, typename E::PrimitiveValueConversionError>);
            return fmt::format_to(ctx.out(), "encountered error converting a primitive value from String: {}", v.source);
          }
        },
        e.value);
  }
};

template <class W>
struct fmt::formatter<dirmodel::OptionOfFromStringLdapTypeError<W>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const dirmodel::OptionOfFromStringLdapTypeError<W>& e, Ctx& ctx) const {
    using E = dirmodel::OptionOfFromStringLdapTypeError<W>;
    return std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, typename E::LdapShouldNotReturnBinaryResult>) {
            return fmt::format_to(ctx.out(),
                                  "encountered binary values in input for {} attribute {} when converting an Option "
                                  "of a type that only supports String inputs",
                                  v.entry_dn, v.attribute_name);
          } else if constexpr (std::is_same_v<V, typename E::LdapShouldNotReturnMultipleResults>) {
            return fmt::format_to(ctx.out(),
                                  "encountered multiple string values in input for {} attribute {} when converting "
                                  "an Option of a type that only supports String inputs",
                                  v.entry_dn, v.attribute_name);
          } else {
            static_assert(std::is_same_v<V, typename E::PrimitiveValueConversionError>);
            return fmt::format_to(ctx.out(), "encountered error converting a primitive value from String: {}", v.source);
          }
        },
        e.value);
  }
};

template <class W>
struct fmt::formatter<dirmodel::RequiredFromStringLdapTypeError<W>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const dirmodel::RequiredFromStringLdapTypeError<W>& e, Ctx& ctx) const {
    using E = dirmodel::RequiredFromStringLdapTypeError<W>;
    return std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, typename E::LdapShouldNotReturnBinaryResult>) {
            return fmt::format_to(ctx.out(),
                                  "encountered binary values in input for {} attribute {} when converting a required "
                                  "value of a type that only supports String inputs",
                                  v.entry_dn, v.attribute_name);
          } else if constexpr (std::is_same_v<V, typename E::LdapShouldReturnExactlyOneResult>) {
            return fmt::format_to(ctx.out(),
                                  "encountered {} string values (expected exactly one) in input for {} attribute {} "
                                  "when converting a required value of a type that only supports String inputs",
                                  v.count, v.entry_dn, v.attribute_name);
          } else {
            static_assert(std::is_same_v<V, typename E::PrimitiveValueConversionError>);
            return fmt::format_to(ctx.out(), "encountered error converting a primitive value from String: {}", v.source);
          }
        },
        e.value);
  }
};

template <class W>
struct fmt::formatter<dirmodel::RequiredFromBinaryLdapTypeError<W>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const dirmodel::RequiredFromBinaryLdapTypeError<W>& e, Ctx& ctx) const {
    using E = dirmodel::RequiredFromBinaryLdapTypeError<W>;
    return std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, typename E::LdapShouldNotReturnStringResult>) {
            return fmt::format_to(ctx.out(),
                                  "encountered String values in input for {} attribute {} when converting a required "
                                  "value of a type that only supports binary inputs",
                                  v.entry_dn, v.attribute_name);
          } else if constexpr (std::is_same_v<V, typename E::LdapShouldReturnExactlyOneResult>) {
            return fmt::format_to(ctx.out(),
                                  "encountered {} binary values (expected exactly one) in input for {} attribute {} "
                                  "when converting a required value of a type that only supports binary inputs",
                                  v.count, v.entry_dn, v.attribute_name);
          } else {
            // No binary conversion checks its value today; kept for a family that wraps one.
            static_assert(std::is_same_v<V, typename E::PrimitiveValueConversionError>);
            return fmt::format_to(ctx.out(), "encountered error converting a primitive value from binary: {}", v.source);
          }
        },
        e.value);
  }
};

// attribute_results and the FromLdapType / FromStringLdapType conversions.
#include "dirmodel/conversion.hpp"

#include <limits>

namespace dirmodel {
namespace {

// One or more ASCII digits after an optional "+", at most `max`; nothing else.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  // Only one sign is dropped: "+5" reads as 5, "+" alone fails the empty test, and "++5" or "-5"
  // fails at the digit test.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before the multiplication so that nothing wraps. With `max` 65535 and value 6553,
    // digit 5 passes since 65530 / 10 is 6553, but digit 6 fails since 65529 / 10 is 6552.
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Takes the rejected text by value so that callers can move it in; the error then carries the
// exact text that failed.
UnexpectedStringValue unexpected(std::string_view entry_dn, std::string_view attribute_name,
                                 std::string_view target, std::string value) {
  return UnexpectedStringValue{std::string(entry_dn), std::string(attribute_name), std::string(target),
                               std::move(value)};
}

// Every target reads its values the same way from owned copies and from borrowed values.
// The owned ones are moved out, the borrowed ones copied once into the target.
std::string take_text(LdapAttributeResultValues& v, std::size_t i) { return std::move(v.string_values[i]); }
// Overload resolution picks between moving and copying by the type of `v`, which lets the
// templates below be written once for both sources.
std::string take_text(const AttributeValues& v, std::size_t i) { return std::string(v.string_values[i]); }
// The element is left moved-from, so an index may be taken only once.
ldapv3::Bytes take_binary(LdapAttributeResultValues& v, std::size_t i) { return std::move(v.binary_values[i]); }
ldapv3::Bytes take_binary(const AttributeValues& v, std::size_t i) {
  const auto bytes = v.binary_values[i];
  return ldapv3::Bytes(bytes.begin(), bytes.end());
}

// The DN and the name go into an error as copies.
template <class Variant, class Src>
Variant named(const Src& v) {
  // Fits any error alternative whose members are the DN and the name, in that order. Taking values
  // does not touch these two fields, so they can still be read afterwards.
  return Variant{std::string(v.entry_dn), std::string(v.attribute_name)};
}
template <class Variant, class Src>
Variant counted(const Src& v, std::size_t count) {
  // As `named`, with the number of values found as a third member.
  return Variant{std::string(v.entry_dn), std::string(v.attribute_name), count};
}

// Optional targets: at most one text value, passed through `convert`.
template <class T, class E, class Src, class Convert>
std::expected<std::optional<T>, E> parse_optional(Src& values, Convert convert) {
  // Binary values are tested before anything else, so an attribute with both kinds is reported as
  // binary even if it has one usable text value.
  if (!values.binary_values.empty()) {
    return std::unexpected(E{named<typename E::LdapShouldNotReturnBinaryResult>(values)});
  }
  // A missing attribute is a success with an empty optional, and `convert` is not called.
  if (values.string_values.empty()) return std::optional<T>();
  if (values.string_values.size() > 1) {
    return std::unexpected(E{named<typename E::LdapShouldNotReturnMultipleResults>(values)});
  }
  // Reached only with exactly one text value, so index 0 exists. `convert` decides the final
  // result, including its conversion error.
  return convert(values.entry_dn, values.attribute_name, take_text(values, 0));
}

// `Src` is deduced as LdapAttributeResultValues or as const AttributeValues, which selects the
// matching take_text. The same holds for the other templates taking `Src&`.
template <class Src>
std::expected<std::string, FromLdapType<std::string>::Error> parse_text(Src& values) {
  using E = FromLdapType<std::string>::Error;
  if (!values.binary_values.empty()) return std::unexpected(E{named<E::LdapShouldNotReturnBinaryResult>(values)});
  if (values.string_values.size() == 1) return take_text(values, 0);
  // Both none and several values end here; the count tells them apart, 0 meaning that the
  // attribute had no value.
  return std::unexpected(E{counted<E::LdapShouldReturnExactlyOneResult>(values, values.string_values.size())});
}

// Any number of texts is accepted, in their order and with duplicates kept. No values give an
// empty vector, where parse_text would fail.
template <class Src>
std::expected<std::vector<std::string>, FromLdapType<std::vector<std::string>>::Error> parse_texts(Src& values) {
  using E = FromLdapType<std::vector<std::string>>::Error;
  if (!values.binary_values.empty()) return std::unexpected(E{named<E::LdapShouldNotReturnBinaryResult>(values)});
  std::vector<std::string> out;
  out.reserve(values.string_values.size());
  for (std::size_t i = 0; i < values.string_values.size(); ++i) out.push_back(take_text(values, i));
  return out;
}

template <class Src>
std::expected<Binary, FromLdapType<Binary>::Error> parse_binary(Src& values) {
  using E = FromLdapType<Binary>::Error;
  // Text values mean the server found the value to be UTF-8: not what a binary target wants.
  if (!values.string_values.empty()) return std::unexpected(E{named<E::LdapShouldNotReturnStringResult>(values)});
  if (values.binary_values.size() == 1) return Binary{take_binary(values, 0)};
  // Counts binary values only, since text values have already been refused above. An absent
  // attribute is therefore reported here with count 0.
  return std::unexpected(E{counted<E::LdapShouldReturnExactlyOneResult>(values, values.binary_values.size())});
}

template <class Src>
std::expected<std::uint64_t, FromLdapType<std::uint64_t>::Error> parse_u64(Src& values) {
  using E = FromLdapType<std::uint64_t>::Error;
  if (!values.binary_values.empty()) return std::unexpected(E{named<E::LdapShouldNotReturnBinaryResult>(values)});
  if (values.string_values.size() == 1) {
    // The text is moved into the conversion, which hands it back inside the error when it is not a
    // number, so the message can still show it.
    auto n = FromStringLdapType<std::uint64_t>::parse(values.entry_dn, values.attribute_name, take_text(values, 0));
    // Wraps the plain conversion error in this target's own error type, keeping it apart from the
    // errors about kind and count.
    if (!n) return std::unexpected(E{E::PrimitiveValueConversionError{std::move(n.error())}});
    return *n;
  }
  return std::unexpected(E{counted<E::LdapShouldReturnExactlyOneResult>(values, values.string_values.size())});
}

template <class Src>
std::expected<std::optional<std::string>, FromLdapType<std::optional<std::string>>::Error> parse_optional_text(
    Src& values) {
  using E = FromLdapType<std::optional<std::string>>::Error;
  // The conversion only wraps the text and cannot fail; the checks on kind and count come from
  // parse_optional.
  return parse_optional<std::string, E>(
      values, [](std::string_view, std::string_view, std::string v) -> std::expected<std::optional<std::string>, E> {
        return std::optional<std::string>(std::move(v));
      });
}

template <class T, class Src>
std::expected<std::optional<T>, typename FromLdapType<std::optional<T>>::Error> parse_optional_converted(
    Src& values) {
  using E = typename FromLdapType<std::optional<T>>::Error;
  // Adds a conversion to the checks of parse_optional. Having no value is not an error, but a
  // value that is present and malformed is, and it does not fall back to an empty optional.
  return parse_optional<T, E>(values,
                              [](std::string_view dn, std::string_view name,
                                 std::string v) -> std::expected<std::optional<T>, E> {
                                auto converted = FromStringLdapType<T>::parse(dn, name, std::move(v));
                                if (!converted) {
                                  return std::unexpected(E{typename E::PrimitiveValueConversionError{
                                      std::move(converted.error())}});
                                }
                                // The result holds a value even when that value is false or 0, so
                                // a "FALSE" attribute stays distinct from a missing one. Callers
                                // must test for presence separately from the value.
                                return *converted;
                              });
}

// All or nothing: "80" and "443" give {80, 443}, but "80" and "70000" give an error for "70000"
// and no partial list. Conversion stops at the first bad value, and no values give an empty
// vector.
template <class Src>
std::expected<std::vector<std::uint16_t>, FromLdapType<std::vector<std::uint16_t>>::Error> parse_ports(Src& values) {
  using E = FromLdapType<std::vector<std::uint16_t>>::Error;
  if (!values.binary_values.empty()) return std::unexpected(E{named<E::LdapShouldNotReturnBinaryResult>(values)});
  std::vector<std::uint16_t> out;
  out.reserve(values.string_values.size());
  for (std::size_t i = 0; i < values.string_values.size(); ++i) {
    auto n = FromStringLdapType<std::uint16_t>::parse(values.entry_dn, values.attribute_name, take_text(values, i));
    if (!n) return std::unexpected(E{E::PrimitiveValueConversionError{std::move(n.error())}});
    out.push_back(*n);
  }
  return out;
}

}  // namespace

LdapAttributeResultValues attribute_results(const ldapv3::SearchEntry& entry, std::string_view attribute_name) {
  // Uses the same lookup as the borrowing form, so both see the same values; to_vector then makes
  // the lists the result owns.
  const auto found = attribute_values(entry, attribute_name);
  return LdapAttributeResultValues{entry.dn, std::string(attribute_name), found.string_values.to_vector(),
                                   found.binary_values.to_vector()};
}

// An attribute missing from either map becomes an empty list, so absence is not an error at this
// point. Each target decides: single values fail with count 0, optionals are empty and vectors
// have no elements. The result borrows from `entry`, which must outlive it.
AttributeValues attribute_values(const ldapv3::SearchEntry& entry, std::string_view attribute_name) {
  return AttributeValues{entry.dn, attribute_name,
                         entry.attrs.find(attribute_name).value_or(ldapv3::ValueList<std::string>()),
                         entry.bin_attrs.find(attribute_name).value_or(ldapv3::ValueList<ldapv3::Bytes>())};
}

std::expected<std::uint64_t, UnexpectedStringValue> FromStringLdapType<std::uint64_t>::parse(
    std::string_view entry_dn, std::string_view attribute_name, std::string value) {
  // `value` is only viewed here and is moved below after a failed parse, so the error still has
  // the whole text.
  if (auto n = parse_unsigned(value, std::numeric_limits<std::uint64_t>::max())) return *n;
  return std::unexpected(unexpected(entry_dn, attribute_name, "u64", std::move(value)));
}

std::expected<std::uint16_t, UnexpectedStringValue> FromStringLdapType<std::uint16_t>::parse(
    std::string_view entry_dn, std::string_view attribute_name, std::string value) {
  // The cast loses nothing, because parse_unsigned has already refused anything above 65535.
  if (auto n = parse_unsigned(value, std::numeric_limits<std::uint16_t>::max())) return static_cast<std::uint16_t>(*n);
  return std::unexpected(unexpected(entry_dn, attribute_name, "u16", std::move(value)));
}

std::expected<bool, UnexpectedStringValue> FromStringLdapType<bool>::parse(std::string_view entry_dn,
                                                                           std::string_view attribute_name,
                                                                           std::string value) {
  // The comparison is exact: "true", "1" or a value with a blank around it is an error, not false.
  if (value == "TRUE") return true;
  if (value == "FALSE") return false;
  return std::unexpected(unexpected(entry_dn, attribute_name, "bool", std::move(value)));
}

// Each target, from owned copies and from borrowed values.
template <class T>
using Parsed = std::expected<T, typename FromLdapType<T>::Error>;

// Taking the argument by value gives the parser its own copy to empty. A caller that no longer
// needs the values can pass them with std::move and avoid copying the strings.
Parsed<std::string> FromLdapType<std::string>::parse(LdapAttributeResultValues values) {
  return parse_text(values);
}
// The source is const here, so the text is copied and the same values can be parsed again, also as
// another target.
Parsed<std::string> FromLdapType<std::string>::parse(const AttributeValues& values) {
  return parse_text(values);
}

Parsed<std::vector<std::string>> FromLdapType<std::vector<std::string>>::parse(LdapAttributeResultValues values) {
  return parse_texts(values);
}
Parsed<std::vector<std::string>> FromLdapType<std::vector<std::string>>::parse(const AttributeValues& values) {
  return parse_texts(values);
}

Parsed<Binary> FromLdapType<Binary>::parse(LdapAttributeResultValues values) {
  return parse_binary(values);
}
// The returned bytes are a copy and do not depend on the borrowed values afterwards.
Parsed<Binary> FromLdapType<Binary>::parse(const AttributeValues& values) {
  return parse_binary(values);
}

Parsed<std::uint64_t> FromLdapType<std::uint64_t>::parse(LdapAttributeResultValues values) {
  return parse_u64(values);
}
// On failure the error too owns its DN, name and text, so it may outlive `values`.
Parsed<std::uint64_t> FromLdapType<std::uint64_t>::parse(const AttributeValues& values) {
  return parse_u64(values);
}

Parsed<std::optional<std::string>> FromLdapType<std::optional<std::string>>::parse(LdapAttributeResultValues values) {
  return parse_optional_text(values);
}
Parsed<std::optional<std::string>> FromLdapType<std::optional<std::string>>::parse(const AttributeValues& values) {
  return parse_optional_text(values);
}

// Three outcomes besides an error: empty for no value, true for "TRUE" and false for "FALSE".
Parsed<std::optional<bool>> FromLdapType<std::optional<bool>>::parse(LdapAttributeResultValues values) {
  return parse_optional_converted<bool>(values);
}
Parsed<std::optional<bool>> FromLdapType<std::optional<bool>>::parse(const AttributeValues& values) {
  return parse_optional_converted<bool>(values);
}

Parsed<std::optional<std::uint16_t>> FromLdapType<std::optional<std::uint16_t>>::parse(
    LdapAttributeResultValues values) {
  return parse_optional_converted<std::uint16_t>(values);
}
// "0" gives a present 0 and "65536" an error; only an attribute without values gives an empty
// optional.
Parsed<std::optional<std::uint16_t>> FromLdapType<std::optional<std::uint16_t>>::parse(const AttributeValues& values) {
  return parse_optional_converted<std::uint16_t>(values);
}

Parsed<std::vector<std::uint16_t>> FromLdapType<std::vector<std::uint16_t>>::parse(LdapAttributeResultValues values) {
  return parse_ports(values);
}
// Each port's text is copied before conversion, so a failure part way through leaves the borrowed
// values unchanged.
Parsed<std::vector<std::uint16_t>> FromLdapType<std::vector<std::uint16_t>>::parse(const AttributeValues& values) {
  return parse_ports(values);
}

}  // namespace dirmodel

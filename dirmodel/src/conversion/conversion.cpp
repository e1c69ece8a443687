// attribute_results and the FromLdapType / FromStringLdapType conversions.
#include "dirmodel/conversion.hpp"

#include <limits>

namespace dirmodel {
namespace {

// One or more ASCII digits after an optional "+", at most `max`; nothing else.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

UnexpectedStringValue unexpected(std::string_view entry_dn, std::string_view attribute_name,
                                 std::string_view target, std::string value) {
  return UnexpectedStringValue{std::string(entry_dn), std::string(attribute_name), std::string(target),
                               std::move(value)};
}

// Optional targets: at most one text value, passed through `convert`.
template <class T, class E, class Convert>
std::expected<std::optional<T>, E> parse_optional(LdapAttributeResultValues values, Convert convert) {
  if (!values.binary_values.empty()) {
    return std::unexpected(
        E{typename E::LdapShouldNotReturnBinaryResult{std::move(values.entry_dn), std::move(values.attribute_name)}});
  }
  if (values.string_values.empty()) return std::optional<T>();
  if (values.string_values.size() > 1) {
    return std::unexpected(E{typename E::LdapShouldNotReturnMultipleResults{std::move(values.entry_dn),
                                                                            std::move(values.attribute_name)}});
  }
  return convert(values.entry_dn, values.attribute_name, std::move(values.string_values.front()));
}

}  // namespace

LdapAttributeResultValues attribute_results(const ldapv3::SearchEntry& entry, std::string_view attribute_name) {
  LdapAttributeResultValues out{entry.dn, std::string(attribute_name), {}, {}};
  for (const auto& [name, values] : entry.attrs) {
    if (name == attribute_name) {
      out.string_values = values;
      break;
    }
  }
  for (const auto& [name, values] : entry.bin_attrs) {
    if (name == attribute_name) {
      out.binary_values = values;
      break;
    }
  }
  return out;
}

std::expected<std::uint64_t, UnexpectedStringValue> FromStringLdapType<std::uint64_t>::parse(
    std::string_view entry_dn, std::string_view attribute_name, std::string value) {
  if (auto n = parse_unsigned(value, std::numeric_limits<std::uint64_t>::max())) return *n;
  return std::unexpected(unexpected(entry_dn, attribute_name, "u64", std::move(value)));
}

std::expected<std::uint16_t, UnexpectedStringValue> FromStringLdapType<std::uint16_t>::parse(
    std::string_view entry_dn, std::string_view attribute_name, std::string value) {
  if (auto n = parse_unsigned(value, std::numeric_limits<std::uint16_t>::max())) return static_cast<std::uint16_t>(*n);
  return std::unexpected(unexpected(entry_dn, attribute_name, "u16", std::move(value)));
}

std::expected<bool, UnexpectedStringValue> FromStringLdapType<bool>::parse(std::string_view entry_dn,
                                                                           std::string_view attribute_name,
                                                                           std::string value) {
  if (value == "TRUE") return true;
  if (value == "FALSE") return false;
  return std::unexpected(unexpected(entry_dn, attribute_name, "bool", std::move(value)));
}

std::expected<std::string, FromLdapType<std::string>::Error> FromLdapType<std::string>::parse(
    LdapAttributeResultValues values) {
  using E = Error;
  if (!values.binary_values.empty()) {
    return std::unexpected(
        E{E::LdapShouldNotReturnBinaryResult{std::move(values.entry_dn), std::move(values.attribute_name)}});
  }
  if (values.string_values.size() == 1) return std::move(values.string_values.front());
  return std::unexpected(E{E::LdapShouldReturnExactlyOneResult{
      std::move(values.entry_dn), std::move(values.attribute_name), values.string_values.size()}});
}

std::expected<std::vector<std::string>, FromLdapType<std::vector<std::string>>::Error>
FromLdapType<std::vector<std::string>>::parse(LdapAttributeResultValues values) {
  using E = Error;
  if (!values.binary_values.empty()) {
    return std::unexpected(
        E{E::LdapShouldNotReturnBinaryResult{std::move(values.entry_dn), std::move(values.attribute_name)}});
  }
  return std::move(values.string_values);
}

std::expected<Binary, FromLdapType<Binary>::Error> FromLdapType<Binary>::parse(LdapAttributeResultValues values) {
  using E = Error;
  // Text values mean the server found the value to be UTF-8: not what a binary target wants.
  if (!values.string_values.empty()) {
    return std::unexpected(
        E{E::LdapShouldNotReturnStringResult{std::move(values.entry_dn), std::move(values.attribute_name)}});
  }
  if (values.binary_values.size() == 1) return Binary{std::move(values.binary_values.front())};
  return std::unexpected(E{E::LdapShouldReturnExactlyOneResult{
      std::move(values.entry_dn), std::move(values.attribute_name), values.binary_values.size()}});
}

std::expected<std::uint64_t, FromLdapType<std::uint64_t>::Error> FromLdapType<std::uint64_t>::parse(
    LdapAttributeResultValues values) {
  using E = Error;
  if (!values.binary_values.empty()) {
    return std::unexpected(
        E{E::LdapShouldNotReturnBinaryResult{std::move(values.entry_dn), std::move(values.attribute_name)}});
  }
  if (values.string_values.size() == 1) {
    auto n = FromStringLdapType<std::uint64_t>::parse(values.entry_dn, values.attribute_name,
                                                      std::move(values.string_values.front()));
    if (!n) return std::unexpected(E{E::PrimitiveValueConversionError{std::move(n.error())}});
    return *n;
  }
  return std::unexpected(E{E::LdapShouldReturnExactlyOneResult{
      std::move(values.entry_dn), std::move(values.attribute_name), values.string_values.size()}});
}

std::expected<std::optional<std::string>, FromLdapType<std::optional<std::string>>::Error>
FromLdapType<std::optional<std::string>>::parse(LdapAttributeResultValues values) {
  return parse_optional<std::string, Error>(
      std::move(values), [](const std::string&, const std::string&, std::string v) -> std::expected<std::optional<std::string>, Error> {
        return std::optional<std::string>(std::move(v));
      });
}

std::expected<std::optional<bool>, FromLdapType<std::optional<bool>>::Error> FromLdapType<std::optional<bool>>::parse(
    LdapAttributeResultValues values) {
  return parse_optional<bool, Error>(
      std::move(values),
      [](const std::string& dn, const std::string& name, std::string v) -> std::expected<std::optional<bool>, Error> {
        auto b = FromStringLdapType<bool>::parse(dn, name, std::move(v));
        if (!b) return std::unexpected(Error{Error::PrimitiveValueConversionError{std::move(b.error())}});
        return *b;
      });
}

std::expected<std::optional<std::uint16_t>, FromLdapType<std::optional<std::uint16_t>>::Error>
FromLdapType<std::optional<std::uint16_t>>::parse(LdapAttributeResultValues values) {
  return parse_optional<std::uint16_t, Error>(
      std::move(values),
      [](const std::string& dn, const std::string& name,
         std::string v) -> std::expected<std::optional<std::uint16_t>, Error> {
        auto n = FromStringLdapType<std::uint16_t>::parse(dn, name, std::move(v));
        if (!n) return std::unexpected(Error{Error::PrimitiveValueConversionError{std::move(n.error())}});
        return *n;
      });
}

std::expected<std::vector<std::uint16_t>, FromLdapType<std::vector<std::uint16_t>>::Error>
FromLdapType<std::vector<std::uint16_t>>::parse(LdapAttributeResultValues values) {
  using E = Error;
  if (!values.binary_values.empty()) {
    return std::unexpected(
        E{E::LdapShouldNotReturnBinaryResult{std::move(values.entry_dn), std::move(values.attribute_name)}});
  }
  std::vector<std::uint16_t> out;
  out.reserve(values.string_values.size());
  for (std::string& v : values.string_values) {
    auto n = FromStringLdapType<std::uint16_t>::parse(values.entry_dn, values.attribute_name, std::move(v));
    if (!n) return std::unexpected(E{E::PrimitiveValueConversionError{std::move(n.error())}});
    out.push_back(*n);
  }
  return out;
}

}  // namespace dirmodel

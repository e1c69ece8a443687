// attribute_results, the single-value conversions and every FromLdapType target with
// the exact texts of its errors.
#include "dirmodel/conversion.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace dirmodel {
namespace {

// Pins the conversion layer by comparing whole results and complete error texts. It covers three
// layers in turn: finding an attribute's values in an entry, parsing one string, and converting a
// full set of string and binary values. Each table names its target type as text, a helper picks
// the matching template instantiation, and the outcome is flattened to a string so that one table
// can hold many result types. This DN is repeated literally in the expected texts and in kAt, so
// changing it means changing them too.
constexpr std::string_view kDn = "cn=h,ou=devices,dc=x";

// sshPort sits in both maps, so one lookup has to fill both lists and keep the string values in
// their stored order.
TEST(AttributeResultsTest, LooksUpBothMapsExactly) {
  const ldapv3::SearchEntry entry{
      std::string(kDn),
      {{"sshPort", {"22", "2222"}}, {"cn", {"h"}}},
      {{"sshPort", {{0xff}}}, {"jpegPhoto", {{0x01, 0x02}}}},
  };
  const auto port = attribute_results(entry, "sshPort");
  EXPECT_EQ(port.entry_dn, kDn);
  EXPECT_EQ(port.attribute_name, "sshPort");
  EXPECT_EQ(port.string_values, (std::vector<std::string>{"22", "2222"}));
  EXPECT_EQ(port.binary_values, (std::vector<ldapv3::Bytes>{{0xff}}));

  // An attribute present only in the binary map leaves the string list empty; the lookup itself
  // does not fail.
  const auto photo = attribute_results(entry, "jpegPhoto");
  EXPECT_TRUE(photo.string_values.empty());
  EXPECT_EQ(photo.binary_values, (std::vector<ldapv3::Bytes>{{0x01, 0x02}}));

  // Names match by exact case and full length: "sshport" and "CN" differ only in case and "ssh" is
  // a prefix of "sshPort", yet none finds a value. The result still carries the name as it was
  // asked for.
  for (std::string_view name : {"sshport", "CN", "ssh", "absent"}) {
    SCOPED_TRACE(name);
    const auto v = attribute_results(entry, name);
    EXPECT_EQ(v.attribute_name, name);
    EXPECT_TRUE(v.string_values.empty());
    EXPECT_TRUE(v.binary_values.empty());
  }
}

// Flattens success and failure into one string. The "error: " prefix keeps a refusal apart from a
// parsed value, and the text after it is what the error's formatter prints.
template <class T>
std::string outcome(std::string_view value) {
  auto r = FromStringLdapType<T>::parse(kDn, "attr", std::string(value));
  if (!r) return fmt::format("error: {}", r.error());
  if constexpr (std::is_same_v<T, bool>) return *r ? "true" : "false";
  else return fmt::format("{}", *r);
}

// Numbers may have one leading plus and leading zeros, so "+42" gives 42 and "007" gives 7, but a
// second plus, a minus, blanks or trailing letters are refused. The limits are tested on both
// sides: 65535 fits u16 and 65536 does not, and an overflowing number is refused instead of
// wrapping. Booleans are exactly TRUE or FALSE. The refused value is echoed unchanged, which is
// why " 1" shows two blanks after the colon and an empty value leaves the text ending in a blank.
TEST(FromStringLdapTypeTest, ConvertsOrNamesTheValue) {
  const struct {
    std::string_view target;
    std::string_view value;
    std::string_view result;
  } cases[] = {
      {"u64", "0", "0"},
      {"u64", "42", "42"},
      {"u64", "+42", "42"},
      {"u64", "007", "7"},
      {"u64", "18446744073709551615", "18446744073709551615"},
      {"u64", "18446744073709551616", "error: Unexpected value in conversion of cn=h,ou=devices,dc=x attribute attr to u64: 18446744073709551616"},
      {"u64", "", "error: Unexpected value in conversion of cn=h,ou=devices,dc=x attribute attr to u64: "},
      {"u64", "+", "error: Unexpected value in conversion of cn=h,ou=devices,dc=x attribute attr to u64: +"},
      {"u64", "++1", "error: Unexpected value in conversion of cn=h,ou=devices,dc=x attribute attr to u64: ++1"},
      {"u64", "-1", "error: Unexpected value in conversion of cn=h,ou=devices,dc=x attribute attr to u64: -1"},
      {"u64", " 1", "error: Unexpected value in conversion of cn=h,ou=devices,dc=x attribute attr to u64:  1"},
      {"u64", "1 ", "error: Unexpected value in conversion of cn=h,ou=devices,dc=x attribute attr to u64: 1 "},
      {"u64", "4x", "error: Unexpected value in conversion of cn=h,ou=devices,dc=x attribute attr to u64: 4x"},
      {"u16", "65535", "65535"},
      {"u16", "+22", "22"},
      {"u16", "65536", "error: Unexpected value in conversion of cn=h,ou=devices,dc=x attribute attr to u16: 65536"},
      {"u16", "99999999999999999999999", "error: Unexpected value in conversion of cn=h,ou=devices,dc=x attribute attr to u16: 99999999999999999999999"},
      {"u16", "", "error: Unexpected value in conversion of cn=h,ou=devices,dc=x attribute attr to u16: "},
      {"bool", "TRUE", "true"},
      {"bool", "FALSE", "false"},
      {"bool", "true", "error: Unexpected value in conversion of cn=h,ou=devices,dc=x attribute attr to bool: true"},
      {"bool", "True", "error: Unexpected value in conversion of cn=h,ou=devices,dc=x attribute attr to bool: True"},
      {"bool", "yes", "error: Unexpected value in conversion of cn=h,ou=devices,dc=x attribute attr to bool: yes"},
      {"bool", "TRUE ", "error: Unexpected value in conversion of cn=h,ou=devices,dc=x attribute attr to bool: TRUE "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.target, c.value));
    // Any target other than "u64" or "u16" runs as bool, so a new target in the table needs its
    // own branch here.
    const std::string got = c.target == "u64"   ? outcome<std::uint64_t>(c.value)
                            : c.target == "u16" ? outcome<std::uint16_t>(c.value)
                                                : outcome<bool>(c.value);
    EXPECT_EQ(got, c.result);
  }

  // The same error is also compared by its fields: entry DN, attribute name, target type name and
  // offending value. Another attribute name is used here to show that it comes from the argument.
  auto e = FromStringLdapType<std::uint16_t>::parse(kDn, "sshPort", "x");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error(), (UnexpectedStringValue{std::string(kDn), "sshPort", "u16", "x"}));
}

// These plain overloads must stay above the optional and vector templates. Those call show on
// their element, and for built-in and standard library element types argument-dependent lookup
// would not find an overload declared later in this namespace.
std::string show(const std::string& v) { return v; }
std::string show(std::uint64_t v) { return fmt::format("{}", v); }
std::string show(std::uint16_t v) { return fmt::format("{}", v); }
std::string show(bool v) { return v ? "true" : "false"; }
// Each byte takes two hex digits, so {0x00, 0xff} becomes 0x00ff and a leading zero byte stays
// visible.
std::string show(const Binary& v) {
  std::string out = "0x";
  for (auto b : v.bytes) out += fmt::format("{:02x}", b);
  return out;
}
// The "some " prefix separates a present value from an absent one, even if the present text were
// itself "none".
template <class T>
std::string show(const std::optional<T>& v) {
  return v ? "some " + show(*v) : "none";
}
// Elements are joined by bare commas without quoting, so {"a,b"} and {"a", "b"} would print alike;
// case values should contain no commas. An empty vector prints as [].
template <class T>
std::string show(const std::vector<T>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + show(v[i]);
  return out + "]";
}

// The result of converting the values, owned and borrowed from an entry; the two must agree.
template <class T>
std::string convert(std::vector<std::string> strings, std::vector<ldapv3::Bytes> binaries) {
  // The unrelated attribute "b" makes a lookup that ignores the name visible, because "other"
  // would then turn up in the borrowed result.
  ldapv3::SearchEntry entry{std::string(kDn), {{"b", {"other"}}}, {}};
  // Empty lists are not added, so a case without values tests an absent attribute on the borrowed
  // side and empty vectors on the owned side. The lists are copied into the entry because they are
  // moved from further down.
  if (!strings.empty()) entry.attrs.emplace_back("a", strings);
  if (!binaries.empty()) entry.bin_attrs.emplace_back("a", binaries);
  // The borrowed values refer to the entry's own copies, so moving the arguments into the owned
  // input below cannot disturb them. The entry must stay alive while they are parsed.
  auto borrowed = FromLdapType<T>::parse(attribute_values(entry, "a"));
  auto r = FromLdapType<T>::parse(LdapAttributeResultValues{std::string(kDn), "a", std::move(strings), std::move(binaries)});
  const std::string owned_text = r ? show(*r) : fmt::format("error: {}", r.error());
  const std::string borrowed_text = borrowed ? show(*borrowed) : fmt::format("error: {}", borrowed.error());
  // A disagreement is returned as a text that equals no expected result, so the caller's
  // comparison fails and shows both sides.
  if (owned_text != borrowed_text) return fmt::format("owned: {}; borrowed: {}", owned_text, borrowed_text);
  return owned_text;
}

// Maps the table's target names to instantiations. A name not listed falls through to the vector
// of u16, which the table calls "u16 list"; a new target therefore needs a line before the last
// return.
std::string convert_to(std::string_view target, std::vector<std::string> s, std::vector<ldapv3::Bytes> b) {
  if (target == "text") return convert<std::string>(std::move(s), std::move(b));
  if (target == "texts") return convert<std::vector<std::string>>(std::move(s), std::move(b));
  if (target == "binary") return convert<Binary>(std::move(s), std::move(b));
  if (target == "u64") return convert<std::uint64_t>(std::move(s), std::move(b));
  if (target == "opt text") return convert<std::optional<std::string>>(std::move(s), std::move(b));
  if (target == "opt bool") return convert<std::optional<bool>>(std::move(s), std::move(b));
  if (target == "opt u16") return convert<std::optional<std::uint16_t>>(std::move(s), std::move(b));
  return convert<std::vector<std::uint16_t>>(std::move(s), std::move(b));
}

// The entry DN and attribute name of every case below.
constexpr std::string_view kAt = "cn=h,ou=devices,dc=x attribute a";

// The order of checks shows where a case breaks two rules at once. Two strings plus one binary
// value for a binary target report the String kind, not a count, and {"x", "y"} for an optional
// bool reports multiple values although neither is a boolean.
TEST(FromLdapTypeTest, ChecksKindThenCountThenValue) {
  const std::string vec_binary = fmt::format(
      "error: encountered binary values in input for {} when converting a Vec of a type that only supports String inputs", kAt);
  const std::string opt_binary = fmt::format(
      "error: encountered binary values in input for {} when converting an Option of a type that only supports String inputs", kAt);
  // An optional takes zero or one string, so only a second one is a count error, and its text
  // gives no number. A vector takes any count and has no such error.
  const std::string opt_multiple = fmt::format(
      "error: encountered multiple string values in input for {} when converting an Option of a type that only supports "
      "String inputs", kAt);
  const std::string req_binary = fmt::format(
      "error: encountered binary values in input for {} when converting a required value of a type that only supports "
      "String inputs", kAt);
  // The actual count is part of the text, so zero values and two values give different messages
  // from the same error.
  const auto req_count = [](int n) {
    return fmt::format("error: encountered {} string values (expected exactly one) in input for {} when converting a "
                       "required value of a type that only supports String inputs", n, kAt);
  };
  const std::string bin_string = fmt::format(
      "error: encountered String values in input for {} when converting a required value of a type that only supports "
      "binary inputs", kAt);
  const auto bin_count = [](int n) {
    return fmt::format("error: encountered {} binary values (expected exactly one) in input for {} when converting a "
                       "required value of a type that only supports binary inputs", n, kAt);
  };
  // Wraps the single-value error text in an outer prefix. With "u64" and "-1" the end reads
  // "attribute a to u64: -1".
  const auto primitive = [](std::string_view target, std::string_view value) {
    return fmt::format("error: encountered error converting a primitive value from String: Unexpected value in "
                       "conversion of {} to {}: {}", kAt, target, value);
  };

  // Binary input is refused for string targets even when its bytes would spell a good value: 0x31
  // is the character 1, yet u64 still refuses it. The reverse holds too, as readable text is no
  // Binary. Vectors keep input order, so {"b", "a"} is not sorted.
  const struct {
    std::string_view target;
    std::vector<std::string> strings;
    std::vector<ldapv3::Bytes> binaries;
    std::string result;
  } cases[] = {
      {"text", {"x"}, {}, "x"},
      {"text", {}, {}, req_count(0)},
      {"text", {"x", "y"}, {}, req_count(2)},
      {"text", {"x"}, {{0xff}}, req_binary},
      {"texts", {}, {}, "[]"},
      {"texts", {"b", "a"}, {}, "[b,a]"},
      {"texts", {}, {{0xff}}, vec_binary},
      {"binary", {}, {{0x00, 0xff}}, "0x00ff"},
      {"binary", {}, {}, bin_count(0)},
      {"binary", {}, {{0x01}, {0x02}}, bin_count(2)},
      {"binary", {"valid utf-8"}, {}, bin_string},
      {"binary", {"x", "y"}, {{0x01}}, bin_string},
      {"u64", {"+18446744073709551615"}, {}, "18446744073709551615"},
      {"u64", {}, {}, req_count(0)},
      {"u64", {"1", "2"}, {}, req_count(2)},
      {"u64", {"1"}, {{0x31}}, req_binary},
      {"u64", {"-1"}, {}, primitive("u64", "-1")},
      {"opt text", {}, {}, "none"},
      {"opt text", {"x"}, {}, "some x"},
      {"opt text", {"x", "y"}, {}, opt_multiple},
      {"opt text", {}, {{0xff}}, opt_binary},
      {"opt bool", {}, {}, "none"},
      {"opt bool", {"TRUE"}, {}, "some true"},
      {"opt bool", {"FALSE"}, {}, "some false"},
      {"opt bool", {"True"}, {}, primitive("bool", "True")},
      {"opt bool", {"x", "y"}, {}, opt_multiple},
      {"opt bool", {}, {{0xff}}, opt_binary},
      {"opt u16", {}, {}, "none"},
      {"opt u16", {"22"}, {}, "some 22"},
      {"opt u16", {"65536"}, {}, primitive("u16", "65536")},
      {"opt u16", {"x", "y"}, {}, opt_multiple},
      {"opt u16", {}, {{0xff}}, opt_binary},
      {"u16 list", {}, {}, "[]"},
      {"u16 list", {"22", "+2222"}, {}, "[22,2222]"},
      {"u16 list", {"22", "x", "y"}, {}, primitive("u16", "x")},
      {"u16 list", {}, {{0xff}}, vec_binary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} text, {} binary", c.target, c.strings.size(), c.binaries.size()));
    EXPECT_EQ(convert_to(c.target, c.strings, c.binaries), c.result);
  }
}

TEST(FromLdapTypeTest, ErrorsCarryTheirFields) {
  using E = FromLdapType<std::string>::Error;
  auto r = FromLdapType<std::string>::parse({std::string(kDn), "cn", {"a", "b", "c"}, {}});
  ASSERT_FALSE(r.has_value());
  const E expected{E::LdapShouldReturnExactlyOneResult{std::string(kDn), "cn", 3}};
  EXPECT_EQ(r.error(), expected);

  using V = FromLdapType<std::vector<std::uint16_t>>::Error;
  // Conversion of a list is all or nothing and reports the first bad value: 22 is dropped, "x" is
  // named and "y" does not appear.
  auto ports = FromLdapType<std::vector<std::uint16_t>>::parse({std::string(kDn), "sshPort", {"22", "x", "y"}, {}});
  ASSERT_FALSE(ports.has_value());
  const V expected_ports{V::PrimitiveValueConversionError{UnexpectedStringValue{std::string(kDn), "sshPort", "u16", "x"}}};
  EXPECT_EQ(ports.error(), expected_ports);

  // Without a wrapped error the family has no alternative for it.
  static_assert(std::variant_size_v<FromLdapType<std::string>::Error::Variant> == 2);
  // A vector of strings can fail only on binary input, since any count is accepted and a string
  // needs no parsing.
  static_assert(std::variant_size_v<FromLdapType<std::vector<std::string>>::Error::Variant> == 1);
  // An optional number has all three failures: binary input, more than one string, and a string
  // that does not parse.
  static_assert(std::variant_size_v<FromLdapType<std::optional<std::uint16_t>>::Error::Variant> == 3);
}

}  // namespace
}  // namespace dirmodel

// DN grammar, stored bytes, the furthest-failure report, printing and round trips.
#include "dirmodel/dn.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace dirmodel {
namespace {

// Runs the DN parser and printer over tables of accepted and refused text, using helpers that
// flatten a parsed DN or a parse error into one short string. Accepted input is printed and parsed
// again, and the second DN must equal the first. Refused input must yield a single error with an
// exact byte span and an exact, ordered list of expected items. Further tests print values built
// by hand, run inputs of about a million characters and check object identifiers on their own.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// "type=hexbytes" per pair, pairs joined by " + ", RDNs by " | "; OID types marked "oid:".
std::string structure(const DistinguishedName& dn) {
  std::string out;
  for (std::size_t i = 0; i < dn.rdns.size(); ++i) {
    if (i != 0) out += " | ";
    const auto& attrs = dn.rdns[i].attributes;
    for (std::size_t j = 0; j < attrs.size(); ++j) {
      if (j != 0) out += " + ";
      // to_string shows only the text of a type, so the mark is what reveals which alternative the
      // parser stored.
      if (std::holds_alternative<ObjectIdentifier>(attrs[j].first.value)) out += "oid:";
      out += to_string(attrs[j].first) + "=" + hex(attrs[j].second);
    }
  }
  return out;
}

// Identifier and Any have no branch here and come out as "?". The DN cases expect neither.
std::string item_text(const ExpectedItem& item) {
  if (const auto* c = std::get_if<ExpectedItem::Char>(&item.value)) return fmt::format("'{}'", static_cast<char>(c->value));
  if (const auto* l = std::get_if<ExpectedItem::Label>(&item.value)) return l->text;
  if (std::holds_alternative<ExpectedItem::SomethingElse>(item.value)) return "something else";
  if (std::holds_alternative<ExpectedItem::EndOfInput>(item.value)) return "end of input";
  return "?";
}

// "start..end found X: items" or "start..end custom: message".
std::string describe(const ParseError& e) {
  std::string out = fmt::format("{}..{} ", e.span.start, e.span.end);
  if (const auto* c = std::get_if<ParseErrorReason::Custom>(&e.reason.value)) return out + "custom: " + c->message;
  const auto& ef = std::get<ParseErrorReason::ExpectedFound>(e.reason.value);
  // A missing found character means the input ended, and the span is then empty, as in 2..2 for
  // "cn".
  if (!ef.found) {
    out += "found end:";
  } else if (*ef.found < 0x80) {
    out += fmt::format("found '{}':", static_cast<char>(*ef.found));
  } else {
    // Characters outside ASCII are shown by code point, which makes the U+FFFD reported for an
    // undecodable byte readable in the tables.
    out += fmt::format("found U+{:04X}:", static_cast<std::uint32_t>(*ef.found));
  }
  for (std::size_t i = 0; i < ef.expected.size(); ++i) out += (i == 0 ? " " : ", ") + item_text(ef.expected[i]);
  return out;
}

// The printed form is the printer's choice and may differ from the input: "cn=#4142" comes back as
// "cn=AB".
struct Accepted {
  std::string_view input;
  std::string_view structure;
  std::string_view printed;
};

// dn := [ rdn *( "," rdn ) ] end-of-input; rdn := ava *( "+" ava ); ava := type "=" value
TEST(DistinguishedNameTest, AcceptsAndStoresBytes) {
  // A hex escape names a code point, not a raw byte: \e9 is U+00E9 and is stored as c3 a9, while
  // \C3\A9 becomes two characters and four bytes. The # form does give raw bytes, so #FF stores
  // the single byte ff. Bytes that form valid UTF-8 print as text and others print in the # form.
  // Unescaped blanks around a value belong to it and print escaped. Identifiers lose leading
  // zeros, so 001.02.0003 becomes 1.2.3.
  const Accepted cases[] = {
      {"", "", ""},
      {"cn=a,ou=b", "cn=61 | ou=62", "cn=a,ou=b"},
      {"cn=a+sn=b", "cn=61 + sn=62", "cn=a+sn=b"},
      {"cn=a,ou=b+l=c,dc=d", "cn=61 | ou=62 + l=63 | dc=64", "cn=a,ou=b+l=c,dc=d"},
      {"cn=a=b", "cn=613d62", "cn=a=b"},
      {"cn=a#b", "cn=612362", "cn=a#b"},
      {"cn= a ", "cn=206120", "cn=\\ a\\ "},
      {"cn=a ", "cn=6120", "cn=a\\ "},
      {"cn=  ", "cn=2020", "cn=\\ \\ "},
      {"cn=", "cn=", "cn="},
      {"cn=#", "cn=", "cn="},
      {"cn=#4142", "cn=4142", "cn=AB"},
      {"cn=#FF", "cn=ff", "cn=#ff"},
      {"cn=#fF00", "cn=ff00", "cn=#ff00"},
      {"cn=#2c", "cn=2c", "cn=\\,"},
      {"cn=a\\,b", "cn=612c62", "cn=a\\,b"},
      {"cn=a\\2Cb", "cn=612c62", "cn=a\\,b"},
      {"cn=\\ \\,\\+\\\"\\\\\\<\\>\\;", "cn=202c2b225c3c3e3b", "cn=\\ \\,\\+\\\"\\\\\\<\\>\\;"},
      {"cn=\\41\\62", "cn=4162", "cn=Ab"},
      {"cn=\\23a", "cn=2361", "cn=\\23a"},
      {"cn=a\\23", "cn=6123", "cn=a#"},
      {"cn=\\00", "cn=00", "cn=\\00"},
      {"cn=\\C3\\A9", "cn=c383c2a9", "cn=\u00c3\u00a9"},
      {"cn=\\e9", "cn=c3a9", "cn=\u00e9"},
      {"cn=\u00e9", "cn=c3a9", "cn=\u00e9"},
      {"cn=\u65e5\u672c", "cn=e697a5e69cac", "cn=\u65e5\u672c"},
      {"cn=line\nbreak", "cn=6c696e650a627265616b", "cn=line\nbreak"},
      {"2.5.4.3=x", "oid:2.5.4.3=78", "2.5.4.3=x"},
      {"001.02.0003=x", "oid:1.2.3=78", "1.2.3=x"},
      {"cn;lang-en=x", "cn;lang-en=78", "cn;lang-en=x"},
      {"c-1;x=v", "c-1;x=76", "c-1;x=v"},
      {"CN=X", "CN=58", "CN=X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto dn = DistinguishedName::try_from(std::string(c.input));
    ASSERT_TRUE(dn.has_value()) << fmt::format("{}", dn.error());
    EXPECT_EQ(structure(*dn), c.structure);
    EXPECT_EQ(to_string(*dn), c.printed);
    EXPECT_EQ(fmt::format("{}", *dn), c.printed);
    // The round trip compares parsed DNs and not texts, because several spellings of one value
    // share a single printed form.
    auto again = DistinguishedName::try_from(to_string(*dn));
    ASSERT_TRUE(again.has_value()) << fmt::format("{}", again.error());
    EXPECT_EQ(*again, *dn);
  }
}

// The error column uses the format that describe builds.
struct Rejected {
  std::string_view input;
  std::string_view error;
};

TEST(DistinguishedNameTest, ReportsTheFurthestFailure) {
  // The error that got furthest into the input is the one reported. In "1.99=x" the second number
  // is out of range, but the digits were read up to offset 4, so the complaint is about '='. Right
  // after "cn=" the list also offers '#', which is gone once an ordinary character has been read.
  // In "cn=#414" the pair 41 is taken and the single 4 at offset 6 is the failure.
  const Rejected cases[] = {
      // Where an attribute type should begin, the empty OID's refusal wins.
      {",cn=a", "0..0 custom: IllegalRootNode"},
      {" cn=a", "0..0 custom: IllegalRootNode"},
      {"cn=a,", "5..5 custom: IllegalRootNode"},
      {"cn=a,,ou=b", "5..5 custom: IllegalRootNode"},
      {"cn=a+", "5..5 custom: IllegalRootNode"},
      {"cn=a, ou=b", "5..5 custom: IllegalRootNode"},
      {"=x", "0..0 custom: IllegalRootNode"},
      // Past a digit run, the run's end lies further than the refusal at its start.
      {"1=x", "1..2 found '=': digit, '.'"},
      {"3=x", "1..2 found '=': digit, '.'"},
      {"1.99=x", "4..5 found '=': digit, '.'"},
      {"1.2.=x", "4..5 found '=': digit"},
      {"cn=a,1", "6..6 found end: digit, '.'"},
      {"cn", "2..2 found end: '='"},
      {"cn =a", "2..3 found ' ': '='"},
      {"c!=x", "1..2 found '!': '='"},
      {"cn=<", "3..4 found '<': '#', something else, '\\', '+', ',', end of input"},
      {"cn=a<b", "4..5 found '<': something else, '\\', '+', ',', end of input"},
      {"cn=a>", "4..5 found '>': something else, '\\', '+', ',', end of input"},
      {"cn=a;", "4..5 found ';': something else, '\\', '+', ',', end of input"},
      {"cn=a\"", "4..5 found '\"': something else, '\\', '+', ',', end of input"},
      // Hex forms end at the first character that is not a hex digit; an incomplete
      // pair fails where it starts.
      {"cn=#41x", "6..7 found 'x': '+', ',', end of input"},
      {"cn=#414", "6..7 found '4': '+', ',', end of input"},
      // Backslash escapes.
      {"cn=\\", "4..4 found end: ' ', ',', '+', '\"', '\\', '<', '>', ';'"},
      {"cn=\\#", "4..5 found '#': ' ', ',', '+', '\"', '\\', '<', '>', ';'"},
      {"cn=\\=", "4..5 found '=': ' ', ',', '+', '\"', '\\', '<', '>', ';'"},
      {"cn=\\x1", "4..5 found 'x': ' ', ',', '+', '\"', '\\', '<', '>', ';'"},
      // An incomplete hex pair fails where the pair starts.
      {"cn=\\4", "4..5 found '4': ' ', ',', '+', '\"', '\\', '<', '>', ';'"},
      {"cn=\\4g", "4..5 found '4': ' ', ',', '+', '\"', '\\', '<', '>', ';'"},
      // Bytes that are not UTF-8 are no character of any rule.
      {"cn=a\xff", "4..5 found U+FFFD: something else, '\\', '+', ',', end of input"},
      {"cn=\xc3\xa9\xed\xa0\x80", "5..6 found U+FFFD: something else, '\\', '+', ',', end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto dn = DistinguishedName::try_from(std::string(c.input));
    // The streamed text is evaluated only when the assertion fails, that is, when a DN exists to
    // print.
    ASSERT_FALSE(dn.has_value()) << to_string(*dn);
    const ParseFailure& f = dn.error();
    EXPECT_EQ(f.description, "distinguished name");
    // The source keeps the original bytes, including those that are not UTF-8.
    EXPECT_EQ(f.source, c.input);
    ASSERT_EQ(f.errors.size(), 1u);
    EXPECT_EQ(describe(f.errors[0]), c.error);
    EXPECT_TRUE(f.errors[0].contexts.empty());
  }
}

KeyStringOrOID key(std::string text) { return KeyString{std::move(text)}; }
// Taking a view lets a caller pass a length. The value with a zero byte needs its explicit 3,
// since a plain literal would end at the zero and leave only "a".
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The printer must make every value readable again, not only those that came from text.
TEST(DistinguishedNameTest, PrintsAnyValueSoThatItParsesBack) {
  // Only a # at the very start is escaped: "##" prints as \23# and " # " keeps its # plain. It is
  // written as \23 because the parser refuses a backslash directly before #. One invalid sequence
  // turns the whole value into hex, so {0x00, 0xff} prints as #00ff and not with \00.
  const struct {
    std::vector<std::uint8_t> value;
    std::string_view printed;
  } cases[] = {
      {bytes(""), "cn="},
      {bytes(" "), "cn=\\ "},
      {bytes("#"), "cn=\\23"},
      {bytes("##"), "cn=\\23#"},
      {bytes(" # "), "cn=\\ #\\ "},
      {bytes("a=b"), "cn=a=b"},
      {bytes(std::string_view("a\0b", 3)), "cn=a\\00b"},
      {bytes(",+\"\\<>;"), "cn=\\,\\+\\\"\\\\\\<\\>\\;"},
      {bytes("\u00e9 "), "cn=\u00e9\\ "},
      {{0xc3}, "cn=#c3"},
      {{0xed, 0xa0, 0x80}, "cn=#eda080"},
      {{0x00, 0xff}, "cn=#00ff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    DistinguishedName dn{{RelativeDistinguishedName{{{key("cn"), c.value}}}}};
    EXPECT_EQ(to_string(dn), c.printed);
    // Invalid bytes survive this step only through the # form. Printed as \c3, the byte c3 would
    // be read back as U+00C3 and stored as two bytes.
    auto again = DistinguishedName::try_from(to_string(dn));
    ASSERT_TRUE(again.has_value()) << fmt::format("{}", again.error());
    EXPECT_EQ(*again, dn);
  }

  // A printed DN goes into a template unchanged: the comma stays inside its value.
  auto dn = DistinguishedName::try_from("cn=a\\,b,ou=c");
  ASSERT_TRUE(dn.has_value());
  // If the comma were printed bare, "b" would start a new RDN with no '=' and this parse would
  // fail.
  auto child = DistinguishedName::try_from(fmt::format("ou=sshkeys,{}", *dn));
  ASSERT_TRUE(child.has_value());
  ASSERT_EQ(child->rdns.size(), 3u);
  EXPECT_EQ(child->rdns[1], dn->rdns[0]);
}

TEST(DistinguishedNameTest, LongInputsTakeLinearTime) {
  // Nothing measures time here. With 1048576 characters, quadratic work would mean around 10^12
  // steps, and the run would visibly stall.
  const std::size_t n = 1 << 20;
  // Each input stresses another loop: one long value, the same value failing at its very end, many
  // RDNs, many identifier numbers, one endless number, escapes, hex pairs and bare commas. The
  // length is even, so the backslashes and the hex digits pair up completely.
  const std::vector<std::string> inputs = {
      "cn=" + std::string(n, 'a'),
      "cn=" + std::string(n, 'a') + "<",
      [&] {
        // The last repetition leaves a trailing comma, so this input is refused only after all its
        // RDNs have been read.
        std::string s;
        while (s.size() < n) s += "cn=a+sn=b,";
        return s;
      }(),
      [&] {
        std::string s = "1";
        while (s.size() < n) s += ".1";
        return s + "=x";
      }(),
      std::string(n, '9'),
      "cn=" + std::string(n, '\\'),
      "cn=#" + std::string(n, 'a'),
      std::string(n, ','),
  };
  for (const auto& input : inputs) {
    // The table does not say which inputs are accepted. Either outcome is checked: a round trip on
    // success, exactly one error on refusal.
    auto dn = DistinguishedName::try_from(input);
    if (dn) {
      auto again = DistinguishedName::try_from(to_string(*dn));
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, *dn);
    } else {
      EXPECT_EQ(dn.error().errors.size(), 1u);
    }
  }
}

TEST(ObjectIdentifierTest, AcceptsPrintsAndRefuses) {
  // The error tells which number was at fault. The first must be 0 to 2, the second at most 39
  // even below 2, and later ones must fit 64 bits. A number too large for any integer type is
  // reported by its position in the same way. A trailing dot counts as a bad next number, so "1."
  // fails on the first child and "1.2.3." on a later one.
  const struct {
    std::string_view text;
    std::string_view result;
  } cases[] = {
      {"0.0", "0.0"},
      {"2.39", "2.39"},
      {"1.2.840.113549", "1.2.840.113549"},
      {"01.002.0", "1.2.0"},
      {"1.2.18446744073709551615", "1.2.18446744073709551615"},
      {"", "IllegalRootNode"},
      {"3.1", "IllegalRootNode"},
      {"99999999999999999999999.1", "IllegalRootNode"},
      {"1", "IllegalFirstChildNode"},
      {"1.", "IllegalFirstChildNode"},
      {"1.40", "IllegalFirstChildNode"},
      {"2.40", "IllegalFirstChildNode"},
      {"1.2.18446744073709551616", "IllegalChildNodeValue"},
      {"1.2.3.", "IllegalChildNodeValue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto oid = ObjectIdentifier::from_dotted(c.text);
    EXPECT_EQ(oid ? fmt::format("{}", *oid) : fmt::format("{}", oid.error()), c.result);
  }
}

}  // namespace
}  // namespace dirmodel

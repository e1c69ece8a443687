// Filter strings: the accepted grammar, its errors with offsets, the protocol encoding,
// and that escaped outside values never change a filter's structure.
#include "ldapv3/filter.hpp"

#include <gtest/gtest.h>

#include "testsupport/text.hpp"

#include <string>

namespace ldapv3 {
namespace {

using testsupport::hex;

// Canonical string form of a parsed filter; values escaped with the function under test,
// so a round trip through the parser must give the same tree again.
std::string print(const Filter& f) {
  // Literal text goes through this on its way into the output. Attribute names, options and
  // matching rules are written as they are, because the parser gives them no escape form to undo.
  const auto v = [](const std::string& s) { return escape_filter_value(s); };
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a kind is added.
  switch (f.kind) {
    case Filter::Kind::and_:
    case Filter::Kind::or_:
    case Filter::Kind::not_: {
      // The three composite kinds differ only in their prefix. For (!(cn=x)) this gives "(!", the
      // recursive call adds "(cn=x)", and the return closes it with ")".
      std::string out = f.kind == Filter::Kind::and_ ? "(&" : f.kind == Filter::Kind::or_ ? "(|" : "(!";
      for (const auto& c : f.children) out += print(c);
      return out + ")";
    }
    case Filter::Kind::equality:
      return "(" + f.attr + "=" + v(f.value) + ")";
    case Filter::Kind::approx:
      return "(" + f.attr + "~=" + v(f.value) + ")";
    case Filter::Kind::greater_or_equal:
      return "(" + f.attr + ">=" + v(f.value) + ")";
    case Filter::Kind::less_or_equal:
      return "(" + f.attr + "<=" + v(f.value) + ")";
    // Presence carries no value. Its bare star must not go through the escape, or it would read
    // back as an equality test for a literal star.
    case Filter::Kind::present:
      return "(" + f.attr + "=*)";
    case Filter::Kind::substrings: {
      // The star after the initial part is written even when that part is absent, and each middle
      // part brings its own trailing star. So a, [b], c prints as "a*", "b*", "c", while [b, c]
      // with no ends prints as "*b*c*".
      std::string out = "(" + f.attr + "=" + (f.initial ? v(*f.initial) : "") + "*";
      for (const auto& a : f.any) out += v(a) + "*";
      return out + (f.final_value ? v(*f.final_value) : "") + ")";
    }
    case Filter::Kind::extensible:
      // The order is fixed: attribute, ":dn", rule, ":=". The tree holds ":dn" as a flag, so
      // (cn:DN:=x) comes out in lower case as (cn:dn:=x). An empty rule stands for no rule and
      // leaves out its colon too.
      return "(" + f.attr + (f.dn_attributes ? ":dn" : "") +
             (f.matching_rule.empty() ? "" : ":" + f.matching_rule) + ":=" + v(f.value) + ")";
  }
  // Reached only for a kind outside the cases above. The text is not a filter, so a comparison or
  // a second parse fails visibly.
  return "?";
}

// filter = LPAREN filtercomp RPAREN; filtercomp = and / or / not / item
TEST(ParseFilter, AcceptedForms) {
  // In most rows both columns are equal. They differ where the parser drops spelling: \41 becomes
  // a plain A, \2A comes back as \2a, and DN comes back as dn.
  const struct {
    const char* input;
    const char* canonical;
  } cases[] = {
      {"(cn=h1)", "(cn=h1)"},
      {"(cn=)", "(cn=)"},
      {"(cn=a b)", "(cn=a b)"},
      {"(cn=*)", "(cn=*)"},
      {"(cn=a*)", "(cn=a*)"},
      {"(cn=*a)", "(cn=*a)"},
      {"(cn=a*b*c)", "(cn=a*b*c)"},
      {"(cn=*b*c*)", "(cn=*b*c*)"},
      {"(cn~=x)", "(cn~=x)"},
      {"(sshPort>=22)", "(sshPort>=22)"},
      {"(sshPort<=22)", "(sshPort<=22)"},
      {"(cn;lang-en=x)", "(cn;lang-en=x)"},
      {"(cn;a;b-2=x)", "(cn;a;b-2=x)"},
      {"(2.5.4.3=x)", "(2.5.4.3=x)"},
      {"(cn=\\2a)", "(cn=\\2a)"},
      {"(cn=\\2A\\28\\29\\5C\\00)", "(cn=\\2a\\28\\29\\5c\\00)"},
      {"(cn=\\41)", "(cn=A)"},
      {"(cn=h\xc3\xa9)", "(cn=h\xc3\xa9)"},
      {"(cn=a=b)", "(cn=a=b)"},
      {"(cn==)", "(cn==)"},
      {"(cn=>=x)", "(cn=>=x)"},
      {"(cn=a&|!~<>:)", "(cn=a&|!~<>:)"},
      {"(cn:=x)", "(cn:=x)"},
      {"(cn:dn:=x)", "(cn:dn:=x)"},
      {"(cn:DN:=x)", "(cn:dn:=x)"},
      {"(cn:caseExactMatch:=x)", "(cn:caseExactMatch:=x)"},
      {"(cn:dn:caseExactMatch:=x)", "(cn:dn:caseExactMatch:=x)"},
      {"(:dn:2.5.13.5:=x)", "(:dn:2.5.13.5:=x)"},
      {"(:caseExactMatch:=x)", "(:caseExactMatch:=x)"},
      {"(cn:dn:=)", "(cn:dn:=)"},
      {"(&(objectClass=sshServer)(cn=h1))", "(&(objectClass=sshServer)(cn=h1))"},
      {"(&(a=1))", "(&(a=1))"},
      {"(|(a=1)(b=2)(c=3))", "(|(a=1)(b=2)(c=3))"},
      {"(!(cn=x))", "(!(cn=x))"},
      {"(&(|(a=1)(!(b=*)))(c:dn:=z))", "(&(|(a=1)(!(b=*)))(c:dn:=z))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto f = parse_filter(c.input);
    // Stops the test before *f is read, since reading the value of a failed result is undefined
    // behaviour.
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(print(*f), c.canonical);
    // Parsing the printed form again shows that the canonical text is a fixed point: it is
    // accepted and prints as itself.
    auto again = parse_filter(print(*f));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(print(*again), c.canonical);
  }
}

// Splitting at stars must come before unescaping. The \2a is data and becomes the initial part
// "*", while the two bare stars separate the parts. An escaped \ff is accepted here, although the
// raw byte ff is refused as invalid UTF-8 in the rejected forms. The explicit length 2 keeps the
// leading NUL in the expected string.
TEST(ParseFilter, SubstringPartsAndEscapedBytes) {
  auto f = parse_filter("(cn=\\2a*\\00\\ff*x)");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->kind, Filter::Kind::substrings);
  EXPECT_EQ(f->initial, "*");
  EXPECT_EQ(f->any, (std::vector<std::string>{std::string("\0\xff", 2)}));
  EXPECT_EQ(f->final_value, "x");
}

// Offsets count bytes from 0 and are part of the tested contract. In (cn=a**b) the stars stand at
// 5 and 6, and the second one is reported. When text runs out, as in "(cn=x", the offset is the
// input's length, 5. A bad escape is reported at its backslash, not at the wrong digit.
TEST(ParseFilter, RejectedForms) {
  const struct {
    const char* input;
    const char* error;
  } cases[] = {
      {"", "invalid filter at offset 0: expected '('"},
      {"cn=x", "invalid filter at offset 0: expected '('"},
      {"(cn=x", "invalid filter at offset 5: expected ')'"},
      {"(cn=x))", "invalid filter at offset 6: unexpected text after the filter"},
      {"(cn=x) ", "invalid filter at offset 6: unexpected text after the filter"},
      {" (cn=x)", "invalid filter at offset 0: expected '('"},
      {"( cn=x)", "invalid filter at offset 1: expected an attribute type or object identifier"},
      {"(cn =x)", "invalid filter at offset 3: expected '=', '~=', '>=', '<=' or ':'"},
      {"(cn~x)", "invalid filter at offset 3: expected '=', '~=', '>=', '<=' or ':'"},
      {"(cn>", "invalid filter at offset 3: expected '=', '~=', '>=', '<=' or ':'"},
      {"(cn)", "invalid filter at offset 3: expected '=', '~=', '>=', '<=' or ':'"},
      {"(=x)", "invalid filter at offset 1: expected an attribute type or object identifier"},
      {"(1cn=x)", "invalid filter at offset 1: an object identifier needs at least two numbers"},
      {"(2.5.04.3=x)", "invalid filter at offset 5: leading zero in an object identifier"},
      {"(2=x)", "invalid filter at offset 1: an object identifier needs at least two numbers"},
      {"(2.=x)", "invalid filter at offset 3: expected a number"},
      {"(cn;=x)", "invalid filter at offset 4: expected an attribute option"},
      {"(c_n=x)", "invalid filter at offset 2: expected '=', '~=', '>=', '<=' or ':'"},
      {"(cn=a(b)", "invalid filter at offset 5: '(' must be escaped in a value"},
      {"(cn~=a*)", "invalid filter at offset 6: '*' must be escaped in a value"},
      {"(cn>=*)", "invalid filter at offset 5: '*' must be escaped in a value"},
      {"(cn=**)", "invalid filter at offset 5: empty substring between '*'"},
      {"(cn=a**b)", "invalid filter at offset 6: empty substring between '*'"},
      {"(cn=\\2)", "invalid filter at offset 4: expected two hex digits after '\\'"},
      {"(cn=\\g0)", "invalid filter at offset 4: expected two hex digits after '\\'"},
      {"(cn=\\", "invalid filter at offset 4: expected two hex digits after '\\'"},
      {"(cn=\xff)", "invalid filter at offset 4: value is not valid UTF-8"},
      {"(&)", "invalid filter at offset 2: expected '('"},
      {"(&(a=1)x)", "invalid filter at offset 7: expected ')'"},
      {"(!(a=1)(b=2))", "invalid filter at offset 7: expected ')'"},
      {"(!a=1)", "invalid filter at offset 2: expected '('"},
      {"(:=x)", "invalid filter at offset 2: extensible match without an attribute needs a matching rule"},
      {"(:dn:=x)", "invalid filter at offset 5: extensible match without an attribute needs a matching rule"},
      {"(cn:rule:dn:=x)", "invalid filter at offset 9: expected ':='"},
      {"(cn:dn)", "invalid filter at offset 6: expected ':'"},
      {"(cn:=x*)", "invalid filter at offset 6: '*' must be escaped in a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto f = parse_filter(c.input);
    // The tree is printed only when the assertion fails, which is just when f holds a value to
    // print.
    ASSERT_FALSE(f) << print(*f);
    EXPECT_EQ(f.error().kind(), Error::Kind::filter);
    EXPECT_EQ(f.error().message(), c.error);
  }
  // A NUL byte in the text is not a value character.
  auto nul = parse_filter(std::string_view("(cn=a\0)", 7));
  // This input needs its explicit length of 7 and so cannot sit in the table: read as a C string
  // it would end at the NUL and look like an unclosed filter.
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "invalid filter at offset 5: NUL must be escaped in a value");
}

TEST(ParseFilter, NestingDepthIsBounded) {
  // The loops start at 1 because the innermost (cn=x) counts as a level: nested(3) is
  // (!(!(cn=x))).
  const auto nested = [](std::size_t levels) {
    std::string s;
    for (std::size_t i = 1; i < levels; ++i) s += "(!";
    s += "(cn=x)";
    for (std::size_t i = 1; i < levels; ++i) s += ")";
    return s;
  };
  EXPECT_TRUE(parse_filter(nested(max_filter_depth)));
  // One level too many puts max_filter_depth copies of the two-byte "(!" before the innermost
  // filter, so its parenthesis, the one refused, stands at offset 2 * max_filter_depth.
  auto deep = parse_filter(nested(max_filter_depth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(),
            fmt::format("invalid filter at offset {}: filter nested too deeply", 2 * max_filter_depth));
  // Far deeper input must fail the same way, not exhaust the stack.
  EXPECT_FALSE(parse_filter(std::string(1'000'000, '(')));
}

// ASSERT macros return void and cannot be used in a function with a result. A failed parse is
// therefore recorded by EXPECT and gives empty bytes, which then also fail the caller's
// comparison.
Bytes encoded(std::string_view text) {
  auto f = parse_filter(text);
  EXPECT_TRUE(f) << f.error().message();
  if (!f) return {};
  ber::Writer w;
  encode_filter(w, *f);
  return w.take();
}

// Filter ::= CHOICE { and [0], or [1], not [2], equalityMatch [3], substrings [4],
//   greaterOrEqual [5], lessOrEqual [6], present [7], approxMatch [8], extensibleMatch [9] }
TEST(EncodeFilter, EveryChoice) {
  // The first octet is 0x80 for the context class, plus 0x20 if constructed, plus the choice
  // number: equality is a3, but present is the primitive 87. In (a=x*y*z) the length 0e is 3 for
  // the attribute, 2 for the inner header and 9 for the three parts. Extensible fields go out in
  // tag order 81 rule, 82 attribute, 83 value, 84 dn flag, and absent ones, including an unset dn
  // flag, are left out.
  const struct {
    const char* input;
    const char* bytes;
  } cases[] = {
      {"(a=b)", "a3 06 04 01 61 04 01 62"},
      {"(a>=b)", "a5 06 04 01 61 04 01 62"},
      {"(a<=b)", "a6 06 04 01 61 04 01 62"},
      {"(a~=b)", "a8 06 04 01 61 04 01 62"},
      {"(a=*)", "87 01 61"},
      {"(a=\\00)", "a3 06 04 01 61 04 01 00"},
      {"(a=x*y*z)", "a4 0e 04 01 61 30 09 80 01 78 81 01 79 82 01 7a"},
      {"(a=*y*)", "a4 08 04 01 61 30 03 81 01 79"},
      {"(&(a=*)(b=*))", "a0 06 87 01 61 87 01 62"},
      {"(|(a=*))", "a1 03 87 01 61"},
      {"(!(a=*))", "a2 03 87 01 61"},
      {"(a:=v)", "a9 06 82 01 61 83 01 76"},
      {"(a:dn:=v)", "a9 09 82 01 61 83 01 76 84 01 ff"},
      {"(:dn:1.2:=v)", "a9 0b 81 03 31 2e 32 83 01 76 84 01 ff"},
      {"(a:r:=v)", "a9 09 81 01 72 82 01 61 83 01 76"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(encoded(c.input), hex(c.bytes));
  }
}

TEST(EscapeFilterValue, SpecialBytesOnly) {
  // The input is a std::string so that a row can hold a NUL. Operators such as = & | and
  // multi-byte UTF-8 pass unchanged, since the parser takes them as plain value characters.
  const struct {
    std::string input;
    const char* escaped;
  } cases[] = {
      {"host.example.org", "host.example.org"},
      {"", ""},
      {"*", "\\2a"},
      {"(", "\\28"},
      {")", "\\29"},
      {"\\", "\\5c"},
      {std::string("\0", 1), "\\00"},
      {"a*)(uid=*", "a\\2a\\29\\28uid=\\2a"},
      {"h\xc3\xa9=&|!~<>: ", "h\xc3\xa9=&|!~<>: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(escape_filter_value(c.input), c.escaped);
  }
}

// An escaped outside value stays one assertion value, whatever it holds.
TEST(EscapeFilterValue, ValuesNeverChangeTheStructure) {
  // The value \2a is itself a trap: its backslash must become \5c, giving \5c2a, so that it reads
  // back as three characters and not as a star.
  const std::string values[] = {
      "*", "(", ")", "\\", std::string("\0", 1), "x)(objectClass=*", "*)(|(uid=*", "\\2a", "a*b*c", ")(!(a=b))(",
      std::string("\0*\0", 3),
  };
  for (const auto& v : values) {
    SCOPED_TRACE(escape_filter_value(v));
    auto eq = parse_filter("(cn=" + escape_filter_value(v) + ")");
    ASSERT_TRUE(eq) << eq.error().message();
    EXPECT_EQ(eq->kind, Filter::Kind::equality);
    EXPECT_EQ(eq->value, v);

    // The star added after the escaped value is the one real wildcard. The value must come back
    // whole as the initial part, with no middle or final part, and the count of two children shows
    // that it opened no sibling filter.
    auto both = parse_filter("(&(objectClass=device)(cn=" + escape_filter_value(v) + "*))");
    ASSERT_TRUE(both) << both.error().message();
    // The size is asserted first because the lines below index the second child.
    ASSERT_EQ(both->children.size(), 2u);
    EXPECT_EQ(both->children[1].kind, Filter::Kind::substrings);
    EXPECT_EQ(both->children[1].initial, v);
    EXPECT_TRUE(both->children[1].any.empty());
    EXPECT_FALSE(both->children[1].final_value);
  }
}

}  // namespace
}  // namespace ldapv3

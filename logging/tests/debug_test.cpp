// Single-line and multi-line debug forms of records, variants, lists, optionals and texts.
#include "logging/debug.hpp"

#include <variant>

#include <gtest/gtest.h>

namespace sample {

// Renders sample values through debug_string and debug_pretty and compares the exact text. The
// sample types nest records, a variant, a list and an optional, and their debug_form overloads sit
// in the same namespace, where argument-dependent lookup finds them when an outer form hands a
// member on. Two tables cover the single-line form and the escapes inside quoted text; the
// remaining tests fix the indented layout and the parts that stay inline in it.
struct Generate {
  std::string fqdn;
  std::vector<std::string> key_owners;
  bool restrict_;
  std::optional<std::uint16_t> port;
};
struct Ldapify {
  std::filesystem::path pub_key;
};
struct Command {
  std::variant<Generate, Ldapify> v;
};
struct Options {
  Command command;
};
struct Empty {};

// The printed names are these literals, not the member names, so restrict_ comes out as restrict.
// Fields appear in the order of the calls.
void debug_form(logging::DebugOut& out, const Generate& g) {
  out.record("Generate")
      .field("fqdn", g.fqdn)
      .field("key_owners", g.key_owners)
      .field("restrict", g.restrict_)
      .field("port", g.port)
      .finish();
}
void debug_form(logging::DebugOut& out, const Ldapify& l) {
  out.record("Ldapify").field("pub_key", l.pub_key).finish();
}
// The variant and the record inside it both write their name, hence texts such as Ldapify(Ldapify
// { ... }).
void debug_form(logging::DebugOut& out, const Command& c) {
  if (auto* g = std::get_if<Generate>(&c.v)) {
    out.variant("Generate").item(*g).finish();
  } else {
    // Reached only when the variant does not hold Generate; a third alternative would need its own
    // branch, or std::get would throw.
    out.variant("Ldapify").item(std::get<Ldapify>(c.v)).finish();
  }
}
void debug_form(logging::DebugOut& out, const Options& o) {
  out.record("Options").field("command", o.command).finish();
}
void debug_form(logging::DebugOut& out, const Empty&) { out.record("Empty").finish(); }

}  // namespace sample

namespace {

// Used by the single-line and the multi-line test, so a changed member alters both expected texts.
const sample::Generate generate{"host.example", {"cn=a", "cn=b"}, false, 22};

TEST(DebugForm, SingleLine) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"record with list and Some", logging::debug_string(generate),
       R"(Generate { fqdn: "host.example", key_owners: ["cn=a", "cn=b"], restrict: false, port: Some(22) })"},
      {"nested variant and record",
       logging::debug_string(sample::Options{{sample::Ldapify{"/tmp/k.pub"}}}),
       R"(Options { command: Ldapify(Ldapify { pub_key: "/tmp/k.pub" }) })"},
      {"empty list", logging::debug_string(std::vector<int>{}), "[]"},
      {"None", logging::debug_string(std::optional<std::string>{}), "None"},
      {"Some text", logging::debug_string(std::optional<std::string>{"x"}), R"(Some("x"))"},
      {"record without fields", logging::debug_string(sample::Empty{}), "Empty"},
      {"numbers", logging::debug_string(std::vector<std::uint64_t>{0, 18446744073709551615u}),
       "[0, 18446744073709551615]"},
      {"booleans", logging::debug_string(std::vector<bool>{true, false}), "[true, false]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(DebugForm, QuotedTextEscapes) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l\nc\rt\t", R"("l\nc\rt\t")"},
      {std::string_view("n\0l", 3), R"("n\0l")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"\xc2\x85 c1", R"("\u{85} c1")"},
      {"\xc3\xa9\xe2\x82\xac", "\"\xc3\xa9\xe2\x82\xac\""},  // printable non-ASCII kept
      {"bad\xff\xc3", R"("bad\xFF\xC3")"},
      {"'single'", R"("'single'")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(logging::debug_string(c.in), c.want);
  }
  EXPECT_EQ(logging::debug_string(std::filesystem::path("/p/\xff.pub")), R"("/p/\xFF.pub")");
}

// Nesting adds four spaces per level, and an item ends in a comma even when it is the last.
// Some(22) is spread over three lines like a list of one item.
TEST(DebugForm, MultiLineOptions) {
  const std::string want =
      "Options {\n"
      "    command: Generate(\n"
      "        Generate {\n"
      "            fqdn: \"host.example\",\n"
      "            key_owners: [\n"
      "                \"cn=a\",\n"
      "                \"cn=b\",\n"
      "            ],\n"
      "            restrict: false,\n"
      "            port: Some(\n"
      "                22,\n"
      "            ),\n"
      "        },\n"
      "    ),\n"
      "}";
  EXPECT_EQ(logging::debug_pretty(sample::Options{{generate}}), want);
}

// An empty list, None and a record without fields have nothing to spread out, so they keep the
// single-line form, also when they are the outermost value.
TEST(DebugForm, MultiLineEmptyPartsStayInline) {
  const sample::Generate g{"h", {}, true, std::nullopt};
  EXPECT_EQ(logging::debug_pretty(g),
            "Generate {\n"
            "    fqdn: \"h\",\n"
            "    key_owners: [],\n"
            "    restrict: true,\n"
            "    port: None,\n"
            "}");
  EXPECT_EQ(logging::debug_pretty(sample::Empty{}), "Empty");
  EXPECT_EQ(logging::debug_pretty(std::vector<std::string>{}), "[]");
}

}  // namespace

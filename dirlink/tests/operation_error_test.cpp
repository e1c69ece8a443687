// Failed-operation texts, the noSuchObject classification with its DN helpers, and the
// reproduce line run through a real shell.
#include "dirlink/operation_error.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace fs = std::filesystem;
using dirlink::FailedLdapOperation;
using dirlink::LdapOperationError;
using dirlink::NoSuchObject;
using K = dirlink::NoSuchObjectKind;
using Strings = std::vector<std::string>;

namespace {

// Describes one search by value. The same description feeds failed() for the error texts and
// ldapsearch_command() for the reproduce line, so both are tested on equal input.
FailedLdapOperation::Search search(std::string base, ldapv3::Scope scope, std::string filter, Strings attrs) {
  return {std::move(base), scope, std::move(filter), std::move(attrs)};
}

// The error holds its operation through a unique_ptr, so each call allocates a new one. Both
// parameters are taken by value: the const rows of a table are copied here and stay usable, while
// temporaries are moved.
LdapOperationError failed(FailedLdapOperation::Search s, ldapv3::Error source) {
  return LdapOperationError::OperationFailed{std::make_unique<FailedLdapOperation>(std::move(s)), std::move(source)};
}

// A result as the server would send it. With the defaults, server(32) is a noSuchObject that
// carries neither a matched DN nor a message.
ldapv3::Error server(std::uint32_t rc, std::string matched = "", std::string text = "") {
  return ldapv3::Error::result({rc, std::move(matched), std::move(text), {}});
}

// A wholly blank DN has no components, yet an empty part beside a comma counts as one, so "a,"
// gives two. Escapes are kept as written and only decide where to split: in cn=a\,b the comma
// belongs to the value, while in cn=a\\,dc=x the backslash is itself escaped and the comma
// separates. A lone backslash at the end is kept, and the blanks trimmed from the parts include
// U+00A0 and U+3000.
TEST(SplitDn, Components) {
  struct Case {
    std::string dn;
    Strings want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"   ", {}},
      {"dc=x", {"dc=x"}},
      {"a,", {"a", ""}},
      {",a", {"", "a"}},
      {"a,,b", {"a", "", "b"}},
      {" cn=a , dc=x ", {"cn=a", "dc=x"}},
      {"cn=a\\,b,dc=x", {"cn=a\\,b", "dc=x"}},
      {"cn=a\\\\,dc=x", {"cn=a\\\\", "dc=x"}},
      {"cn=a\\2cb,dc=x", {"cn=a\\2cb", "dc=x"}},
      {"cn=x\\", {"cn=x\\"}},
      {"cn=\xc3\x84rger,\xc2\xa0ou=x\xe3\x80\x80", {"cn=\xc3\x84rger", "ou=x"}},
      {"cn=\\\xc3\xa9,dc=x", {"cn=\\\xc3\xa9", "dc=x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dn);
    EXPECT_EQ(dirlink::split_dn(c.dn), c.want);
  }
}

// Blanks go around the whole RDN and beside "=" and "+", but stay inside a value: "cn=A\2C B"
// keeps its space and only changes case. Lowercasing covers all of Unicode and looks at context,
// so a capital sigma that ends a word becomes the final form. Input that is not UTF-8 comes back
// untouched, which is why the 0x41, a capital A, is not lowered.
TEST(NormalizeRdn, CaseAndBlanks) {
  struct Case {
    std::string rdn;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"CN=P", "cn=p"},
      {" CN = P + UID = Q ", "cn=p+uid=q"},
      {"cn=a=B", "cn=a=b"},
      {"A+", "a+"},
      {"+", "+"},
      {"NoEquals", "noequals"},
      {"cn=A\\2C B", "cn=a\\2c b"},
      {"cn=\xc3\x89\xce\xa3", "cn=\xc3\xa9\xcf\x82"},      // final sigma
      {"cn=\xc4\xb0", "cn=i\xcc\x87"},                     // full mapping, not Turkish
      {"cn=\xe3\x80\x80X\xc2\xa0", "cn=x"},                // Unicode blanks
      {"cn=\xff\x41", "cn=\xff\x41"},                       // not UTF-8: kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rdn);
    EXPECT_EQ(dirlink::normalize_rdn(c.rdn), c.want);
  }
}

// The matched DN has to be a proper tail of the requested one, compared component by component
// without regard to case or blanks. One component left over means the entry itself is missing;
// more mean that an ancestor is. In the first row five components less two matched leave three,
// and the one next to the matched part, cn=h, is the topmost missing entry. A matched DN that is
// equal, longer or from another branch is Unclassified, and a blank one is NothingMatched whatever
// was requested.
TEST(NoSuchObject, Classify) {
  struct Case {
    std::string requested;
    std::string matched;
    K want;
  };
  const std::vector<Case> cases = {
      {"uid=k,ou=accounts,cn=h,ou=devices,dc=x", "ou=devices,dc=x", K::AncestorMissing{"cn=h,ou=devices,dc=x"}},
      {"uid=k, ou=accounts, cn=h, ou=devices, dc=x", "ou=devices,dc=x", K::AncestorMissing{"cn=h,ou=devices,dc=x"}},
      {"ou=sshkeys,cn=p,ou=people,dc=x", "cn=p,ou=people,dc=x", K::EntryMissing{}},
      {"ou=sshkeys,cn=p,ou=people,dc=x", "CN=P, OU=People,dc=x", K::EntryMissing{}},
      {"ou=sshkeys,cn=p,ou=people,dc=x", "", K::NothingMatched{}},
      {"ou=sshkeys,cn=p,ou=people,dc=x", "  \t", K::NothingMatched{}},
      {"", "", K::NothingMatched{}},
      {"cn=p,dc=x", "cn=p,dc=x", K::Unclassified{}},
      {"cn=p,dc=x", "ou=q,cn=p,dc=x", K::Unclassified{}},
      {"cn=p,dc=x", "dc=y", K::Unclassified{}},
      {"cn=p,ou=a,dc=x", "ou=b,dc=x", K::Unclassified{}},
      {"", "dc=x", K::Unclassified{}},
      // The escaped comma keeps the requested DN at two components.
      {"cn=a\\,b,dc=x", "dc=x", K::EntryMissing{}},
      {"cn=a\\,b,dc=x", "b,dc=x", K::Unclassified{}},
      {"cn=\xc3\xa9\xcf\x82,ou=\xc3\x89\xce\xa3,dc=x", "OU=\xc3\x89\xce\xa3,dc=x", K::EntryMissing{}},
      {"cn=a+uid=b,dc=x", "dc=x", K::EntryMissing{}},
      {"a,,dc=x", "dc=x", K::AncestorMissing{",dc=x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested + " / " + c.matched);
    NoSuchObject n = NoSuchObject::classify(c.requested, c.matched);
    EXPECT_EQ(n.kind, c.want);
    // Both DNs are kept as they were passed in, with their case and blanks, although the
    // comparison normalizes them.
    EXPECT_EQ(n.requested, c.requested);
    EXPECT_EQ(n.matched, c.matched);
  }
}

TEST(NoSuchObject, OnlyForResultCode32) {
  const auto base = search("ou=sshkeys,cn=p,ou=people,dc=x", ldapv3::Scope::one, "(objectClass=*)", {});
  auto hit = dirlink::no_such_object(failed(base, server(32, "cn=p,ou=people,dc=x")));
  ASSERT_TRUE(hit.has_value());
  EXPECT_TRUE(std::holds_alternative<K::EntryMissing>(hit->kind.value));
  EXPECT_EQ(hit->requested, "ou=sshkeys,cn=p,ou=people,dc=x");

  // The matched DN is the one that classified above; only the code differs, so the code alone must
  // rule this out.
  EXPECT_FALSE(dirlink::no_such_object(failed(base, server(50, "cn=p,ou=people,dc=x"))).has_value());
  EXPECT_FALSE(
      dirlink::no_such_object(failed(base, ldapv3::Error::failure(ldapv3::Error::Kind::io, "reset"))).has_value());
}

// The table has gaps, and a code in a gap is "unknown" instead of borrowing a neighbour's name: 14
// is named and 15 is not, 122 is named and 121 is not. Codes far outside the dense range, such as
// 16654, are found too.
TEST(ResultCodeName, Table) {
  const std::vector<std::pair<std::uint32_t, std::string_view>> cases = {
      {0, "success"},     {7, "authMethodNotSupported"}, {9, "unknown"},       {14, "saslBindInProgress"},
      {15, "unknown"},    {21, "invalidAttributeSyntax"}, {22, "unknown"},     {31, "unknown"},
      {33, "aliasProblem"}, {35, "unknown"},             {50, "insufficientAccessRights"},
      {71, "affectsMultipleDSAs"}, {80, "other"},        {88, "abandoned"},    {118, "unknown"},
      {121, "unknown"},   {122, "assertionFailed"},      {4711, "unknown"},    {16654, "noOperation"},
  };
  for (const auto& [rc, name] : cases) {
    SCOPED_TRACE(rc);
    EXPECT_EQ(dirlink::result_code_name(rc), name);
  }
}

TEST(LdapOperationError, Texts) {
  // This search names attributes, so they appear in the text and end the command. The one for
  // "(cn=it's)" below names none.
  const auto keys = search("ou=sshkeys,cn=h,ou=devices,dc=x", ldapv3::Scope::one, "(objectClass=sshPublicKey)",
                           {"sshPublicKeyType", "sshPublicKeyContent"});
  const std::string keys_op =
      "LDAP search (base: 'ou=sshkeys,cn=h,ou=devices,dc=x', scope: one, filter: '(objectClass=sshPublicKey)', "
      "attributes: sshPublicKeyType sshPublicKeyContent) failed: ";
  const std::string keys_cmd =
      "\n  to reproduce: ldapsearch -Q -LLL -o ldif-wrap=no -b 'ou=sshkeys,cn=h,ou=devices,dc=x' -s one "
      "'(objectClass=sshPublicKey)' sshPublicKeyType sshPublicKeyContent";
  // An empty attribute list reads "all" in the text, but adds nothing to the command, which then
  // ends in a space. The quote in the filter is shown plainly in the text; in the command it
  // closes the quoted word, adds an escaped quote and opens the word again.
  const auto all = search("dc=x", ldapv3::Scope::sub, "(cn=it's)", {});
  const std::string all_op = "LDAP search (base: 'dc=x', scope: sub, filter: '(cn=it's)', attributes: all) failed: ";
  const std::string all_cmd = "\n  to reproduce: ldapsearch -Q -LLL -o ldif-wrap=no -b 'dc=x' -s sub '(cn=it'\\''s)' ";

  struct Case {
    const char* name;
    FailedLdapOperation::Search op;
    ldapv3::Error source;
    std::string want;
  };
  // Code 32 is worded by its classification, one row for each kind. Other codes show the number
  // and name, followed by the matched DN and the server message when there are any.
  const std::vector<Case> cases = {
      {"entry missing", keys, server(32, "cn=h,ou=devices,dc=x"),
       keys_op +
           "entry 'ou=sshkeys,cn=h,ou=devices,dc=x' does not exist (noSuchObject, its parent "
           "'cn=h,ou=devices,dc=x' does exist)" +
           keys_cmd},
      {"ancestor missing, with server message", keys, server(32, "ou=devices,dc=x", "no such entry"),
       keys_op +
           "'cn=h,ou=devices,dc=x' does not exist, so neither does 'ou=sshkeys,cn=h,ou=devices,dc=x' "
           "(noSuchObject, deepest existing ancestor: 'ou=devices,dc=x'), server message: no such entry" +
           keys_cmd},
      {"nothing matched", keys, server(32),
       keys_op +
           "no part of 'ou=sshkeys,cn=h,ou=devices,dc=x' exists on this server, not even the base of the "
           "directory (noSuchObject without matched DN); check the server and the base DN, entries hidden by "
           "access controls look the same" +
           keys_cmd},
      {"unclassified", keys, server(32, "dc=y"),
       keys_op +
           "'ou=sshkeys,cn=h,ou=devices,dc=x' does not exist (noSuchObject, matched DN reported by the server: "
           "'dc=y')" +
           keys_cmd},
      {"other code, nothing else", all, server(50), all_op + "rc=50 (insufficientAccessRights)" + all_cmd},
      {"unknown code with matched DN and message", all, server(4711, "dc=x", "odd"),
       all_op + "rc=4711 (unknown) (matched DN: 'dc=x'), server message: odd" + all_cmd},
      {"transport failure", all, ldapv3::Error::failure(ldapv3::Error::Kind::io, "connection reset by peer"),
       all_op + "connection reset by peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the whole text also proves what is absent: the transport failure ends after its
    // own message, without a result code or a reproduce line.
    EXPECT_EQ(fmt::format("{}", failed(c.op, c.source)), c.want);
  }
}

// A stand-in `ldapsearch` first on PATH that prints its arguments NUL-separated, so the
// words that a shell makes of the reproduce line can be compared byte for byte.
class ReproduceLine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "dirlinkcfg-sh-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's writable buffer, and
    // tmpl holds the real path only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    const fs::path script = dir_ / "ldapsearch";
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before a shell runs it. The quoted "$@" keeps every argument whole, even an empty one.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done\n";
    fs::permissions(script, fs::perms::owner_all);
    // Copied into a string, because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    if (const char* p = std::getenv("PATH")) saved_path_ = p;
    ::setenv("PATH", (dir_.string() + ":" + saved_path_).c_str(), 1);
  }
  // PATH is put back first, so it never names a directory that has been removed.
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    fs::remove_all(dir_);
  }

  // popen runs the line with `sh -c`.
  static Strings run(const std::string& line) {
    FILE* f = ::popen(line.c_str(), "r");
    // The failure is returned as a word, so it shows up in the caller's comparison instead of
    // passing for a command without arguments.
    if (f == nullptr) return {"popen failed"};
    std::string out;
    char buf[4096];
    // Appends by length, since the output contains NUL bytes that would cut a C string short.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    // A line that the shell cannot parse gives a nonzero status, which is reported here together
    // with the line.
    EXPECT_EQ(::pclose(f), 0) << line;
    Strings words;
    // A NUL ends each word, it does not merely separate two. The output "-b", NUL, NUL therefore
    // gives the words "-b" and "", and an empty argument is not lost.
    for (std::size_t start = 0, nul; (nul = out.find('\0', start)) != std::string::npos; start = nul + 1) {
      words.push_back(out.substr(start, nul - start));
    }
    return words;
  }

  fs::path dir_;
  std::string saved_path_;
};

TEST_F(ReproduceLine, ShellReadsBackBaseAndFilter) {
  // Each value would come out changed if it were quoted carelessly: quotes of both kinds,
  // expansions, backslashes at the end, newlines, runs of blanks, globs and operators. The empty
  // string must still arrive as an argument of its own.
  const Strings values = {
      "dc=example,dc=org",
      "",
      "'",
      "''",
      "cn=it's,dc=x",
      "cn=\"quoted\",dc=x",
      "cn=$HOME $(false) `false` ${x:-y},dc=x",
      "cn=a\\,b\\\\,dc=x\\",
      "line one\nline two\n",
      "tab\tand  blanks ",
      "glob * ? [a] ~ ! # ; & | < > ( )",
      "(&(cn=*)(!(uid=\\2a)))",
      "cn=\xc3\xa9\xcf\x82\xf0\x9f\x94\x91,dc=x",
  };
  for (const auto& base : values) {
    // Every value is tried as the base beside a plain filter, then as base and filter at once, so
    // a quote left open in the first cannot be hidden by the second.
    for (const auto& filter : {std::string("(objectClass=*)"), base}) {
      SCOPED_TRACE(base + " | " + filter);
      const std::string line = dirlink::ldapsearch_command(search(base, ldapv3::Scope::sub, filter, {"cn", "uid"}));
      EXPECT_EQ(run(line), (Strings{"-Q", "-LLL", "-o", "ldif-wrap=no", "-b", base, "-s", "sub", filter, "cn", "uid"}));
    }
  }
}

TEST_F(ReproduceLine, ScopesAndNoAttributes) {
  for (auto [scope, name] : {std::pair{ldapv3::Scope::base, "base"}, std::pair{ldapv3::Scope::one, "one"},
                             std::pair{ldapv3::Scope::sub, "sub"}}) {
    SCOPED_TRACE(name);
    const std::string line = dirlink::ldapsearch_command(search("dc=x", scope, "(cn=a)", {}));
    // The scope name and the attribute list stand unquoted in the line. With no attributes the
    // space after the filter remains.
    EXPECT_EQ(line, fmt::format("ldapsearch -Q -LLL -o ldif-wrap=no -b 'dc=x' -s {} '(cn=a)' ", name));
    // That last space must not turn into an extra empty argument.
    EXPECT_EQ(run(line), (Strings{"-Q", "-LLL", "-o", "ldif-wrap=no", "-b", "dc=x", "-s", name, "(cn=a)"}));
  }
}

}  // namespace

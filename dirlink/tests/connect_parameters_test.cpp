// The builder, the defaults, the OpenLDAP configuration reader and the whole-file reader.
#include "dirlink/connect_parameters.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "connect_parameters_detail.hpp"
#include "dirlink/read_file.hpp"
#include "logging/logging.hpp"

namespace fs = std::filesystem;
using dirlink::ConnectParametersBuilder;
using Opt = std::optional<std::string>;

namespace {

// A temporary tree: a home directory and the two ldap.conf locations, none of them
// created until a test writes them.
class ConfigTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "dirlinkcfg-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer, and tmpl holds the real
    // name only after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directory(home());
  }
  void TearDown() override {
    // Permissions come back before the removal, because a test may have taken them away. The root
    // goes first so that the iterator can open it.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      // Links are skipped because fs::permissions follows them and would throw on the dangling one
      // that a test creates. A directory gets its permissions back before the iterator descends
      // into it.
      if (!e.is_symlink()) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add);
    }
    fs::remove_all(root_);
  }

  fs::path home() const { return root_ / "home"; }
  fs::path ldaprc() const { return home() / ".ldaprc"; }
  fs::path etc_ldap() const { return root_ / "etc-ldap" / "ldap.conf"; }
  fs::path etc_openldap() const { return root_ / "etc-openldap" / "ldap.conf"; }

  // Creates the parent directories as needed and replaces an existing file, so table-driven tests
  // can call it once per case. Binary mode writes CR and NUL bytes as given.
  static void write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  // Both ldap.conf locations point into the temporary tree, which keeps the machine's own
  // configuration out of the tests. Passing nullopt stands for having no home directory.
  auto read(ConnectParametersBuilder& b, std::optional<fs::path> home_dir) {
    return dirlink::detail::openldap_connect_parameters(b, {std::move(home_dir), etc_ldap(), etc_openldap()});
  }
  auto read(ConnectParametersBuilder& b) { return read(b, home()); }

  fs::path root_;
};

// Optional members keep "never set" apart from "set to an empty string", a difference that the
// reader, the defaults and build() all respect. Expected values are written in the order ca, cert,
// key, url.
struct Fields {
  Opt ca, cert, key, url;
  friend bool operator==(const Fields&, const Fields&) = default;
};
// GoogleTest prints failed comparisons through this; the quotes tell an empty value from an unset
// one.
std::ostream& operator<<(std::ostream& os, const Fields& f) {
  auto show = [&](const Opt& o) { os << (o ? "\"" + *o + "\"" : std::string("unset")) << " "; };
  show(f.ca);
  show(f.cert);
  show(f.key);
  show(f.url);
  return os;
}
Fields fields_of(const ConnectParametersBuilder& b) {
  return {b.ca_cert_path(), b.client_cert_path(), b.client_key_path(), b.url()};
}

TEST_F(ConfigTree, LdaprcLines) {
  struct Case {
    const char* name;
    std::string content;
    Fields want;
  };
  // The keyword is a plain prefix with no separator required, so "TLS_CACERTDIR /etc/ssl/certs"
  // yields "DIR /etc/ssl/certs". Contents with a NUL give their length explicitly, since a string
  // built from a bare literal would end there: 18 bytes before the NUL, the NUL, "junk" and the
  // line feed make 24.
  const std::vector<Case> cases = {
      {"all three keys", "TLS_CACERT /c/ca.pem\nTLS_CERT /c/me.pem\nTLS_KEY /c/me.key\n",
       {"/c/ca.pem", "/c/me.pem", "/c/me.key", {}}},
      {"blanks before and after are kept after the first run", "TLS_CACERT   /p/ca.pem  \n", {"/p/ca.pem  ", {}, {}, {}}},
      {"a tab is part of the value", "TLS_CACERT\t/p/ca.pem\n", {"\t/p/ca.pem", {}, {}, {}}},
      {"keyword alone", "TLS_CACERT\n", {"", {}, {}, {}}},
      {"indented", "  TLS_CACERT /p\n", {}},
      {"lower case", "tls_cacert /p\n", {}},
      {"comment", "# TLS_CACERT /p\n", {}},
      {"longer keyword with the same start", "TLS_CACERTDIR /etc/ssl/certs\n", {"DIR /etc/ssl/certs", {}, {}, {}}},
      {"last match wins", "TLS_CERT /a\nTLS_CERT /b\n", {{}, "/b", {}, {}}},
      {"CR LF endings", "TLS_CACERT /c\r\nTLS_CERT /d\r\nTLS_KEY /k\r\n", {"/c", "/d", "/k", {}}},
      {"final CR without LF stays", "TLS_KEY /k\r", {{}, {}, "/k\r", {}}},
      {"no final LF", "TLS_KEY /k", {{}, {}, "/k", {}}},
      {"lone CR inside a line stays", "TLS_KEY /a\rb\n", {{}, {}, "/a\rb", {}}},
      {"URI is not read from .ldaprc", "URI ldap://x\n", {}},
      {"a NUL byte is part of the value", std::string("TLS_CERT /c/me.pem\0junk\n", 24),
       {{}, std::string("/c/me.pem\0junk", 14), {}, {}}},
      {"non-ASCII path", "TLS_CERT /tmp/zertifikat-\xc3\xa4\xc3\xb6.pem\n", {{}, "/tmp/zertifikat-\xc3\xa4\xc3\xb6.pem", {}, {}}},
      {"empty file", "", {}},
      {"empty lines only", "\n\r\n\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(ldaprc(), c.content);
    ConnectParametersBuilder b;
    auto r = read(b);
    ASSERT_TRUE(r.has_value()) << fmt::format("{}", r.error());
    // The reader must hand back the caller's own builder, not a copy.
    EXPECT_EQ(&r->get(), &b);
    EXPECT_EQ(fields_of(b), c.want);
  }
}

TEST_F(ConfigTree, LdapConfLines) {
  struct Case {
    const char* name;
    std::string content;
    Opt want;
  };
  const std::vector<Case> cases = {
      {"one URL", "URI ldaps://ldap.example.org\n", "ldaps://ldap.example.org"},
      {"a list stays one text", "URI ldaps://a ldaps://b\n", "ldaps://a ldaps://b"},
      {"no blank after the keyword", "URIX\n", "X"},
      {"last match wins", "BASE dc=x\nURI ldap://a\n#URI ldap://c\nURI ldap://b\r\n", "ldap://b"},
      {"TLS keys are not read from ldap.conf", "TLS_CACERT /x\n", std::nullopt},
      {"indented", " URI ldap://a\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(etc_ldap(), c.content);
    ConnectParametersBuilder b;
    ASSERT_TRUE(read(b).has_value());
    // Comparing all four fields also shows that ldap.conf never sets a certificate path.
    EXPECT_EQ(fields_of(b), (Fields{{}, {}, {}, c.want}));
  }
}

TEST_F(ConfigTree, ChoiceOfLdapConf) {
  struct Case {
    const char* name;
    std::optional<std::string> etc_ldap, etc_openldap;
    Opt want;
  };
  // The choice depends on whether the first file is there, not on what it holds: without a URI
  // line it still keeps the fallback from being read.
  const std::vector<Case> cases = {
      {"first location wins", "URI ldap://first\n", "URI ldap://second\n", "ldap://first"},
      {"first without URI still wins", "BASE dc=x\n", "URI ldap://second\n", std::nullopt},
      {"fallback when the first is absent", std::nullopt, "URI ldap://second\n", "ldap://second"},
      {"neither present", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both locations are cleared so that a file from the previous case cannot decide this one;
    // remove_all accepts a path that does not exist.
    fs::remove_all(etc_ldap().parent_path());
    fs::remove_all(etc_openldap().parent_path());
    if (c.etc_ldap) write(etc_ldap(), *c.etc_ldap);
    if (c.etc_openldap) write(etc_openldap(), *c.etc_openldap);
    ConnectParametersBuilder b;
    ASSERT_TRUE(read(b).has_value());
    EXPECT_EQ(b.url(), c.want);
  }
}

TEST_F(ConfigTree, UnreadableFilesFailWithoutFallback) {
  write(ldaprc(), "TLS_CACERT /ca\n");
  write(etc_openldap(), "URI ldap://second\n");
  // A directory in place of the file: its metadata reads, its content does not (also as root).
  fs::create_directories(etc_ldap());
  ConnectParametersBuilder b;
  auto r = read(b);
  ASSERT_FALSE(r.has_value());
  // The text says "read" and not "open" because a directory can be opened read-only and fails only
  // at the first read().
  EXPECT_EQ(fmt::format("{}", r.error()),
            fmt::format("I/O error: failed to read from file `{}`: Is a directory", etc_ldap().string()));
  // What .ldaprc set stays; the fallback was not read.
  EXPECT_EQ(fields_of(b), (Fields{"/ca", {}, {}, {}}));
}

TEST_F(ConfigTree, LdaprcErrors) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
  };
  // In the first case the TLS_CACERT line is valid, yet it must not be applied: the whole file is
  // checked for UTF-8 before any line is used.
  std::vector<Case> cases = {
      {"not UTF-8", [&] { write(ldaprc(), "TLS_CACERT /ca\nTLS_CERT /\xff\n"); },
       fmt::format("I/O error: failed to read from file `{}`: the content is not valid UTF-8", ldaprc().string())},
      {"a directory", [&] { fs::create_directory(ldaprc()); },
       fmt::format("I/O error: failed to read from file `{}`: Is a directory", ldaprc().string())},
  };
  // Root can open files whatever their permission bits say, so this case would not fail for it.
  if (::geteuid() != 0) {
    cases.push_back({"no read permission",
                     [&] {
                       write(ldaprc(), "TLS_CACERT /ca\n");
                       fs::permissions(ldaprc(), fs::perms::none);
                     },
                     fmt::format("I/O error: failed to open file `{}`: Permission denied", ldaprc().string())});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have left a regular file or a directory under this name, and either
    // would get in the way of the next arrangement.
    fs::remove_all(ldaprc());
    c.arrange();
    // With a readable URI in place, an unset URL below shows that the reader stopped at the
    // .ldaprc error.
    write(etc_ldap(), "URI ldap://x\n");
    ConnectParametersBuilder b;
    auto r = read(b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(fmt::format("{}", r.error()), c.want);
    // Nothing is set when the read fails, and ldap.conf is not reached.
    EXPECT_EQ(fields_of(b), Fields{});
  }
}

TEST_F(ConfigTree, MissingLdaprcCountsAsAbsent) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    fs::path home_dir;
  };
  // None of these is an error: the reader moves on to ldap.conf. The NUL is added with an explicit
  // length of 2, because the literal alone would give an empty string.
  const std::vector<Case> cases = {
      {"no file", [] {}, home()},
      {"dangling symbolic link", [&] { fs::create_symlink(root_ / "nowhere", ldaprc()); }, home()},
      {"home directory does not exist", [] {}, root_ / "no-such-home"},
      // Up to the NUL the path names the home directory itself.
      {"home path holding a NUL", [] {}, fs::path(home().string() + std::string("\0x", 2))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes a dangling link itself; remove_all does not follow links.
    fs::remove_all(ldaprc());
    c.arrange();
    write(etc_ldap(), "URI ldap://x\n");
    ConnectParametersBuilder b;
    ASSERT_TRUE(read(b, c.home_dir).has_value());
    EXPECT_EQ(fields_of(b), (Fields{{}, {}, {}, "ldap://x"}));
    // The defaults supply the three certificate paths that the absent file left unset, while the
    // URL comes from ldap.conf.
    dirlink::default_connect_parameters(b);
    ASSERT_TRUE(b.build().has_value());
    EXPECT_EQ(*b.build(), (dirlink::ConnectParameters{"ca.crt", "client.crt", "client.key", "ldap://x"}));
  }
}

// Both files exist and are readable, so the empty result comes from the missing home directory
// alone; it switches off ldap.conf as well.
TEST_F(ConfigTree, NoHomeReadsNothing) {
  write(ldaprc(), "TLS_CACERT /ca\n");
  write(etc_ldap(), "URI ldap://x\n");
  ConnectParametersBuilder b;
  ASSERT_TRUE(read(b, std::nullopt).has_value());
  EXPECT_EQ(fields_of(b), Fields{});
  auto built = dirlink::default_connect_parameters(b).build();
  ASSERT_FALSE(built.has_value());
  // The defaults have no URL, which makes it the one field still missing.
  EXPECT_EQ(fmt::format("{}", built.error()), "`url` must be initialized");
}

TEST_F(ConfigTree, HugeFileWithLongLines) {
  // 8 << 20 is 8,388,608 characters, or 128 times the 64 KiB buffer of read_whole, so the value
  // has to be pieced together from many reads.
  const std::string long_value(8 << 20, 'x');
  std::string content;
  for (int i = 0; i < 100000; ++i) content += "# filler line\n";
  // The short line after the long one shows that parsing carries on correctly behind it.
  content += "TLS_KEY /" + long_value + "\nTLS_CERT /last\n";
  write(ldaprc(), content);
  ConnectParametersBuilder b;
  ASSERT_TRUE(read(b).has_value());
  EXPECT_EQ(b.client_key_path(), "/" + long_value);
  EXPECT_EQ(b.client_cert_path(), "/last");
}

TEST_F(ConfigTree, DebugEventsInsideTheSpan) {
  std::vector<std::string> lines;
  // The sink stores each line in a local vector, so it must be replaced before that vector goes
  // away.
  logging::reinstall_for_testing({"dirlink=debug", false}, [&](std::string_view l) { lines.emplace_back(l); });
  write(ldaprc(), "TLS_CACERT /ca\nTLS_KEY k\\ey\n");
  write(etc_openldap(), "URI ldap://x\n");
  ConnectParametersBuilder b;
  ASSERT_TRUE(read(b).has_value());
  // Swaps the capturing sink out before the lines are edited below.
  logging::reinstall_for_testing({"off", false}, [](std::string_view) {});

  // Unstyled lines start with a fixed-width timestamp such as 2024-01-02T03:04:05.123456Z.
  constexpr std::size_t timestamp_width = 28;
  // Checks that the timestamp ends where expected, then cuts it off, which leaves text that can be
  // compared exactly. The example stamp has 27 characters, and the space after it makes 28.
  for (auto& l : lines) {
    ASSERT_GT(l.size(), timestamp_width);
    EXPECT_EQ(l.substr(timestamp_width - 2, 2), "Z ") << l;
    l.erase(0, timestamp_width);
  }
  const std::string prefix = "DEBUG openldap_connect_parameters: dirlink: ";
  // The order shows .ldaprc being handled before ldap.conf. TLS_CERT is absent and logs nothing,
  // and the backslash in k\ey shows that values are printed unescaped.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       prefix + "Using .ldaprc at \"" + ldaprc().string() + "\"\n",
                       prefix + "Extracted .ldaprc TLS_CACERT value /ca\n",
                       prefix + "Extracted .ldaprc TLS_KEY value k\\ey\n",
                       prefix + "Using ldap.conf at \"" + etc_openldap().string() + "\"\n",
                       prefix + "Extracted ldap.conf URI value ldap://x\n",
                   }));
}

// HOME is process-wide; each case restores it.
class HomeVariable : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied, since a later setenv may invalidate the pointer from getenv. An unset
    // HOME leaves saved_ empty, which TearDown turns back into unsetenv.
    if (const char* h = std::getenv("HOME")) saved_ = h;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(HomeVariable, FallsBackToTheAccountEntry) {
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // Copied into a path at once, because getpwuid returns static storage that a later account
  // lookup may overwrite.
  const fs::path account_home = pw->pw_dir;

  ::setenv("HOME", "/some/where", 1);
  EXPECT_EQ(dirlink::detail::home_directory(), fs::path("/some/where"));
  ::setenv("HOME", "", 1);
  EXPECT_EQ(dirlink::detail::home_directory(), account_home);
  ::unsetenv("HOME");
  EXPECT_EQ(dirlink::detail::home_directory(), account_home);
}

TEST(ConnectParametersBuilder, BuildNamesTheFirstUnsetField) {
  struct Case {
    std::function<void(ConnectParametersBuilder&)> fill;
    const char* want;
  };
  // The order of the checks is fixed as CA, certificate, key, URL, whatever order the setters ran
  // in: with the URL set and the key missing, the key is named. Empty strings count as set.
  const std::vector<Case> cases = {
      {[](ConnectParametersBuilder&) {}, "`ca_cert_path` must be initialized"},
      {[](ConnectParametersBuilder& b) { b.ca_cert_path("a"); }, "`client_cert_path` must be initialized"},
      {[](ConnectParametersBuilder& b) { b.ca_cert_path("a").client_cert_path("b"); },
       "`client_key_path` must be initialized"},
      {[](ConnectParametersBuilder& b) { b.client_cert_path("b").ca_cert_path("a").url("u"); },
       "`client_key_path` must be initialized"},
      {[](ConnectParametersBuilder& b) { b.ca_cert_path("").client_cert_path("").client_key_path(""); },
       "`url` must be initialized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ConnectParametersBuilder b;
    c.fill(b);
    auto r = b.build();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(fmt::format("{}", r.error()), c.want);
  }
}

TEST(ConnectParametersBuilder, BuildCopiesAndLeavesTheBuilder) {
  ConnectParametersBuilder b;
  // Setting a field twice keeps the later value, and the setters return the builder so that calls
  // can be chained.
  b.ca_cert_path("old").ca_cert_path("ca").client_cert_path("").client_key_path("k").url("ldaps://h");
  auto first = b.build();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (dirlink::ConnectParameters{"ca", "", "k", "ldaps://h"}));
  ASSERT_TRUE(b.build().has_value());
  // A second build gives the same values, so the first one did not move them out of the builder.
  EXPECT_EQ(*b.build(), *first);
}

TEST(ConnectParametersBuilder, DefaultsFillOnlyUnsetCertificatePaths) {
  ConnectParametersBuilder b;
  // The empty CA path was set on purpose and must survive; only the client certificate path gets
  // its default.
  b.ca_cert_path("").client_key_path("/my.key");
  EXPECT_EQ(&dirlink::default_connect_parameters(b), &b);
  EXPECT_EQ(fields_of(b), (Fields{"", "client.crt", "/my.key", {}}));

  ConnectParametersBuilder fresh;
  dirlink::default_connect_parameters(fresh);
  EXPECT_EQ(fields_of(fresh), (Fields{"ca.crt", "client.crt", "client.key", {}}));
}

TEST(ConnectParameters, DebugForm) {
  // The values hold a quote, a backslash, a tab and a line feed, each of which must appear escaped
  // in the debug form.
  const dirlink::ConnectParameters p{"ca \"1\".pem", "a\\b", "tab\there\n", "ldaps://h:636"};
  EXPECT_EQ(logging::debug_string(p),
            "ConnectParameters { ca_cert_path: \"ca \\\"1\\\".pem\", client_cert_path: \"a\\\\b\", "
            "client_key_path: \"tab\\there\\n\", url: \"ldaps://h:636\" }");
}

TEST_F(ConfigTree, ReadTextFile) {
  // The name holds a byte that is not valid UTF-8, which POSIX file names may contain.
  const fs::path missing = root_ / "no\xff-such";
  auto r = dirlink::read_text_file(missing);
  ASSERT_FALSE(r.has_value());
  // The path's bytes are printed as they are.
  EXPECT_EQ(fmt::format("{}", r.error()),
            "failed to open file `" + root_.string() + "/no\xff-such`: No such file or directory");
  EXPECT_EQ(r.error().message(), "No such file or directory");

  const fs::path bin = root_ / "bin";
  // The length is explicit because the content starts with a NUL. The text reader must refuse
  // these bytes, while the binary reader returns them unchanged.
  write(bin, std::string("\x00\xff\xfe", 3));
  EXPECT_FALSE(dirlink::read_text_file(bin).has_value());
  auto bytes = dirlink::read_binary_file(bin);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{0x00, 0xff, 0xfe}));

  // Up to the NUL the path names a file that can be read.
  write(root_ / "text", "readable\n");
  // The length 5 covers the NUL and "junk"; without the check in read_whole, open() would stop at
  // the NUL and read the file "text".
  const fs::path cut(root_.string() + "/text" + std::string("\0junk", 5));
  auto text = dirlink::read_text_file(cut);
  auto raw = dirlink::read_binary_file(cut);
  ASSERT_FALSE(text.has_value());
  ASSERT_FALSE(raw.has_value());
  for (const auto* error : {&text.error(), &raw.error()}) {
    EXPECT_TRUE(std::holds_alternative<dirlink::FileError::OpenFailed>(error->value));
    // This is the system text for EINVAL, which read_whole reports itself without calling open().
    EXPECT_EQ(error->message(), "Invalid argument");
  }

  struct Case {
    std::string content;
    bool valid;
  };
  // The rejected sequences are a two-byte form of "/", the surrogate U+D800, a three-byte
  // character without its last byte, and U+110000, the first value past the Unicode range.
  const std::vector<Case> utf8 = {
      {"plain\n", true},
      {"\xc3\xa9\xf0\x9f\x94\x91", true},
      {"overlong \xc0\xaf", false},
      {"surrogate \xed\xa0\x80", false},
      {"cut at the end \xe2\x82", false},
      {"beyond U+10FFFF \xf4\x90\x80\x80", false},
  };
  for (const auto& c : utf8) {
    SCOPED_TRACE(c.content);
    write(bin, c.content);
    auto t = dirlink::read_text_file(bin);
    EXPECT_EQ(t.has_value(), c.valid);
    if (t) {
      // Valid text must come back byte for byte, with its final line feed.
      EXPECT_EQ(*t, c.content);
    }
  }
}

}  // namespace

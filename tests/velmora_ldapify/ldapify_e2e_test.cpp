// velmora ldapify as a user runs it: keys made by ssh-keygen, the LDIF compared byte for
// byte, the failures' ERROR lines, and the LDIF stored in a real slapd and read back by
// `velmora generate`.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testsupport/paths.hpp"
#include "testsupport/run_program.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/test_server.hpp"
#include "testsupport/text.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::RunResult;
using testsupport::run_tool;
using testsupport::TempDir;

// The owner below which most cases put their keys. The round trip adds entries under this DN, so
// people.ldif must contain it: LDAP refuses an entry whose parent is missing.
constexpr const char* alice = "uid=alice,ou=people,dc=example,dc=org";

using testsupport::mask_timestamps;
using testsupport::words;

// A key made by ssh-keygen, with the values ssh-keygen itself reports for it.
struct Key {
  fs::path pub;
  std::string text;  // the .pub file as written
  // The first word of the .pub file, such as "ssh-ed25519", and not the shorter name given to
  // ssh-keygen -t.
  std::string type;
  std::string content;
  std::string size;
  std::string md5;  // without "MD5:"
};

Key make_key(const TempDir& dir, const std::string& name, const std::string& type, const std::string& bits,
             const std::string& comment) {
  const auto path = dir.path() / name;
  // The empty -N means no passphrase, so ssh-keygen does not stop to ask for one. It ignores -b
  // for Ed25519 keys.
  auto made = run_tool({"ssh-keygen", "-q", "-t", type, "-b", bits, "-N", "", "-C", comment, "-f", path});
  if (made.status != 0) throw std::runtime_error("ssh-keygen failed: " + made.err);
  Key k;
  k.pub = path.string() + ".pub";
  k.text = read_file(k.pub);
  // at() throws if a word is missing. The comment is not taken from the words, since splitting
  // would lose its inner blanks; the tests state it themselves.
  k.type = words(k.text).at(0);
  k.content = words(k.text).at(1);
  auto listed = run_tool({"ssh-keygen", "-l", "-E", "md5", "-f", k.pub});
  if (listed.status != 0) throw std::runtime_error("ssh-keygen -l failed: " + listed.err);
  k.size = words(listed.out).at(0);
  // The second word reads "MD5:aa:bb:..."; dropping four characters leaves the bare form that the
  // entries' DNs use.
  k.md5 = words(listed.out).at(1).substr(4);
  return k;
}

// The LDIF expected for `k` below `base_dn`, built from ssh-keygen's values.
std::string expected_ldif(const Key& k, const std::string& base_dn, const std::string& comment) {
  // The container entry comes first because the key entry lies below it and a directory adds
  // entries in order. These four lines, the blank one included, and the six of the key entry make
  // the ten lines of the case without a comment.
  std::string out = fmt::format("dn: ou=sshkeys,{}\nobjectClass: organizationalUnit\nou: sshkeys\n\n", base_dn);
  if (!comment.empty()) out += fmt::format("# comment was {}\n", comment);
  // The double colon marks a base64 value in LDIF, so the text from the .pub file goes in
  // unchanged. {0} appears twice because the naming attribute of the DN must also be an attribute
  // of the entry.
  out += fmt::format(
      "dn: sshPublicKeyFingerprint={0},ou=sshkeys,{1}\nobjectClass: sshPublicKey\n"
      "sshPublicKeyFingerprint: {0}\nsshPublicKeySize: {2}\nsshPublicKeyType: {3}\n"
      "sshPublicKeyContent:: {4}\n",
      k.md5, base_dn, k.size, k.type, k.content);
  return out;
}

// Program and arguments are replaced whatever `options` holds, while NO_COLOR is added to its
// environment. Callers use `options` for the LDAP settings, and ldapify runs without them.
RunResult velmora(std::vector<std::string> args, testsupport::RunOptions options = {}) {
  options.program = VELMORA_PROGRAM;
  options.args = std::move(args);
  options.env.emplace_back("NO_COLOR", "1");
  return testsupport::run_program(options);
}

RunResult ldapify(const fs::path& pub_key, const std::string& base_dn) {
  return velmora({"ldapify", "--pub-key", pub_key.string(), "--base-dn", base_dn});
}

// The keys are made once and only read afterwards. The tests share the directory too, so they
// write under different names: case-N.pub, failing-N.pub, key.ldif and authorized_keys.
class LdapifyE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Comes first because the key files are created inside it, and is deleted last for the same
    // reason.
    dir_ = new TempDir("ldapify-e2e");
    ed25519_ = new Key(make_key(*dir_, "ed25519", "ed25519", "256", "alice laptop  at home"));
    ecdsa_ = new Key(make_key(*dir_, "ecdsa", "ecdsa", "384", ""));
    rsa_ = new Key(make_key(*dir_, "rsa", "rsa", "2048", "build@ci"));
  }
  static void TearDownTestSuite() {
    delete ed25519_;
    delete ecdsa_;
    delete rsa_;
    delete dir_;
  }

  static inline TempDir* dir_ = nullptr;
  static inline Key* ed25519_ = nullptr;
  static inline Key* ecdsa_ = nullptr;
  static inline Key* rsa_ = nullptr;
};

TEST_F(LdapifyE2E, PrintsTheLdifOfOneKey) {
  struct Case {
    const char* name;
    const Key& key;
    std::string file;  // content of the public key file
    std::string base_dn;
    std::string comment;  // expected in "# comment was"
  };
  // Makes sure that an empty -C really left the file with type and content alone; otherwise the
  // case without a comment would not test what its name says.
  ASSERT_EQ(words(ecdsa_->text).size(), 2u) << "ssh-keygen wrote a comment";
  // The quoted command contains blanks, so taking the first blank as the end of the options would
  // misread the line. The expected LDIF is built from the key and not from the file's text, which
  // is how the altered files must still give the plain result.
  const std::vector<Case> cases = {
      {"ssh-keygen's file, final line feed, inner blanks kept", *ed25519_, ed25519_->text, alice,
       "alice laptop  at home"},
      {"no comment: ten lines", *ecdsa_, ecdsa_->text, alice, ""},
      {"no final line feed, surrounding blanks", *rsa_, " \t" + rsa_->text.substr(0, rsa_->text.size() - 1) + "  ",
       "cn=web.example.org,ou=devices,dc=example,dc=org", "build@ci"},
      {"authorized_keys options are left out", *rsa_,
       "no-pty,command=\"echo a b\" " + rsa_->text, alice, "build@ci"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The distance from the first element is the case's index, so the third case writes
    // case-2.pub.
    const auto path = dir_->write(fmt::format("case-{}.pub", &c - cases.data()), c.file);
    auto r = ldapify(path, c.base_dn);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, expected_ldif(c.key, c.base_dn, c.comment));
  }
}

TEST_F(LdapifyE2E, FailuresPrintOnlyTheErrorLine) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file at that path
    std::string text;                 // "{}" is the path
  };
  // In the last case the byte e9 opens a three-byte UTF-8 sequence, and the line feed after it
  // cannot continue one. The key before it is valid, so the comment alone causes the failure.
  const std::vector<Case> cases = {
      {"two key lines", ed25519_->text + rsa_->text,
       "Error parsing public key file {}: OpenSSH key parsing error: invalid key format"},
      {"missing file", std::nullopt,
       "Error reading public key file: failed to open file `{}`: No such file or directory"},
      {"not UTF-8", "ssh-ed25519 " + ed25519_->content + " caf\xe9\n",
       "Error reading public key file: failed to read from file `{}`: the content is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_->path() / fmt::format("failing-{}.pub", &c - cases.data());
    if (c.file) testsupport::write_file(path, *c.file);
    auto r = ldapify(path, alice);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    // The inner call puts the path into the case's text, which needs fmt::runtime because that
    // pattern is not a compile-time constant. The outer call adds the record's start and line
    // feed.
    EXPECT_EQ(mask_timestamps(r.out),
              fmt::format("<ts> ERROR velmora: {}\n", fmt::format(fmt::runtime(c.text), path.string())));
  }
}

// What ldapify prints is what the directory takes and what generate gives back.
TEST_F(LdapifyE2E, RoundTripThroughTheDirectory) {
  auto ldif = ldapify(ed25519_->pub, alice);
  ASSERT_EQ(ldif.status, 0) << ldif.out;

  // This test adds entries, so it starts a server for itself, which ends with the test.
  auto server = testsupport::TestServer::start({.ldif_files = {fs::path(LDAPIFY_FIXTURE_DIR) / "people.ldif"}});
  // Added online, as an operator would feed it to the directory.
  const auto ldif_file = dir_->write("key.ldif", ldif.out);
  auto added = run_tool({testsupport::ldapserver_script().string(), "add", server.dir().string(), "-f", ldif_file});
  ASSERT_EQ(added.status, 0) << added.out << added.err;
  auto r = velmora({"generate", "--fqdn", "web.example.org", "--uid", "alice", "--openssh-version", "9.2p1",
                    "--key-owner", alice},
                   {.ldaprc = server.ldaprc(),
                    .ldap_conf = fmt::format("URI {}\n", server.ldaps_url())});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // ldapify names the entry after the MD5 fingerprint, and generate prints the entry's DN as the
  // comment. The comment "alice laptop  at home" from the .pub file therefore does not come back.
  const auto entry_dn = fmt::format("sshPublicKeyFingerprint={},ou=sshkeys,{}", ed25519_->md5, alice);
  EXPECT_EQ(r.out, fmt::format("{} {} {}\n", ed25519_->type, ed25519_->content, entry_dn));

  // OpenSSH reads the line back as the same key.
  const auto authorized_keys = dir_->write("authorized_keys", r.out);
  auto listed = run_tool({"ssh-keygen", "-l", "-E", "md5", "-f", authorized_keys});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(words(listed.out).at(1), "MD5:" + ed25519_->md5);
}

}  // namespace

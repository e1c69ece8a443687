// parse_public_key's record and error, and the failures of ldapify before anything is
// printed; the printed LDIF itself is checked end to end.
#include "ldapify.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testsupport/run_program.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/text.hpp"

namespace velmora {
namespace {

using testsupport::read_file;
using testsupport::run_tool;
using testsupport::TempDir;

using testsupport::words;

// The keys are new on each run, so the expected values come from ssh-keygen and from the .pub file
// instead of constants.
TEST(ParsePublicKey, FillsEveryFieldFromTheKey) {
  TempDir dir;
  struct Case {
    const char* type;
    const char* bits;
    const char* comment;
    std::optional<std::string> expected_comment;
  };
  // An empty comment must become nullopt and not an empty string. A comment with blanks must stay
  // whole, although the fields of the key line are themselves separated by blanks.
  const std::vector<Case> cases = {
      {"ed25519", "256", "alice laptop at home", "alice laptop at home"},
      {"ecdsa", "384", "", std::nullopt},
      {"rsa", "2048", "build", "build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const auto key = dir.path() / c.type;
    auto made = run_tool({"ssh-keygen", "-q", "-t", c.type, "-b", c.bits, "-N", "", "-C", c.comment, "-f", key});
    ASSERT_EQ(made.status, 0) << made.err;
    const auto pub = read_file(key.string() + ".pub");
    // ssh-keygen shows SHA256 fingerprints unless told otherwise, so -E md5 is needed to get the
    // kind of fingerprint the parser computes.
    auto listed = run_tool({"ssh-keygen", "-l", "-E", "md5", "-f", key.string() + ".pub"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const auto listing = words(listed.out);  // bits, "MD5:" fingerprint, ...

    auto parsed = parse_public_key(pub);
    ASSERT_TRUE(parsed.has_value()) << fmt::format("{}", parsed.error());
    // The parser returns the bare "aa:bb:..." form, so the prefix that ssh-keygen prints is added
    // before comparing.
    EXPECT_EQ("MD5:" + parsed->fingerprint, listing.at(1));
    EXPECT_EQ(parsed->key_size, listing.at(0));
    EXPECT_EQ(parsed->key_type, words(pub).at(0));
    // The parser encodes the blob anew. For a key written by ssh-keygen the result must equal the
    // base64 text in the file.
    EXPECT_EQ(parsed->key_content, words(pub).at(1));
    EXPECT_EQ(parsed->key_comment, c.expected_comment);
  }
}

// A type name without a blob is refused. The parser's own text follows the prefix of the wrapping
// error unchanged.
TEST(ParsePublicKey, WrapsTheParserError) {
  auto parsed = parse_public_key("ssh-ed25519");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_TRUE(std::holds_alternative<AuthorizedKeysError::OpenSSHKeyParseError>(parsed.error().value));
  EXPECT_EQ(fmt::format("{}", parsed.error()), "OpenSSH key parsing error: invalid key format");
}

TEST(Ldapify, FailsBeforePrinting) {
  TempDir dir;
  const auto key = dir.path() / "k";
  ASSERT_EQ(run_tool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "x", "-f", key}).status, 0);
  // A valid key that ends in a line feed. Written twice, it gives a file with two key lines, which
  // is refused because one file must hold one key.
  const auto pub = read_file(key.string() + ".pub");

  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file at all
    bool read_error;                     // else a parse error
    std::string text;                    // "{}" is the path
  };
  // The first two rows fail while the file is read and the third while its content is parsed.
  // Bytes that are not UTF-8 count as a read failure, so that text does not get as far as the key
  // parser.
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, true,
       "Error reading public key file: failed to open file `{}`: No such file or directory"},
      {"not UTF-8", "ssh-ed25519 AAAA \xff\n", true,
       "Error reading public key file: failed to read from file `{}`: the content is not valid UTF-8"},
      {"two keys", pub + pub, false, "Error parsing public key file {}: OpenSSH key parsing error: invalid key format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / c.name;
    // For the row without content no file is written, so opening the path fails.
    if (c.content) testsupport::write_file(path, *c.content);
    // The base DN is the same well-formed one in each row, so the outcome depends on the file.
    auto result = ldapify(Ldapify{.pub_key = path, .base_dn = "uid=alice,ou=people,dc=example,dc=org"});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(std::holds_alternative<AuthorizedKeysError::ReadPubKeyError>(result.error().value), c.read_error);
    // The template is chosen at run time, so fmt needs fmt::runtime to accept it. Its "{}" is
    // filled with the path in the temporary directory.
    EXPECT_EQ(fmt::format("{}", result.error()), fmt::format(fmt::runtime(c.text), path.string()));
    // A parse failure keeps the path and holds the error of parse_public_key as its source. The
    // source must not be null before it is read.
    if (auto* p = std::get_if<AuthorizedKeysError::ParsePubKeyError>(&result.error().value)) {
      EXPECT_EQ(p->path, path);
      ASSERT_NE(p->source, nullptr);
      EXPECT_TRUE(std::holds_alternative<AuthorizedKeysError::OpenSSHKeyParseError>(p->source->value));
    }
  }
}

}  // namespace
}  // namespace velmora

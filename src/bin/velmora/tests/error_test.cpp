// The texts of AuthorizedKeysError, above all those that wrap other errors.
#include "error.hpp"

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velmora {
namespace {

using E = AuthorizedKeysError;

// Builds the error of a one-level search below `base` that ended in LDAP result code 32,
// noSuchObject. `matched` is the part of the DN that the server did find. The operation is handed
// over in a unique_ptr, so the tests call this again for each error they need instead of sharing
// one.
dirlink::LdapOperationError no_such_object_below(const std::string& base, const std::string& matched) {
  return dirlink::LdapOperationError::OperationFailed{
      std::make_unique<dirlink::FailedLdapOperation>(
          dirlink::FailedLdapOperation::Search{base, ldapv3::Scope::one, "(objectClass=sshPublicKey)", {"cn"}}),
      ldapv3::Error::result(ldapv3::LdapResult{32, matched, "", {}})};
}

// The wrapped operation error is formatted on its own first and the expected texts are built from
// it. That way the test pins the wording of the wrappers and stays independent of how the LDAP
// error itself reads.
TEST(AuthorizedKeysErrorText, KeyOwnerErrorsShowTheOperationErrorWithoutItsPrefix) {
  const std::string base = "ou=sshkeys,uid=p,ou=people,dc=x";
  const std::string op_text = fmt::format("{}", no_such_object_below(base, "dc=x"));

  // An operation error converted straight to E gets the prefix "Ldap operation error: ". The two
  // key-owner errors below hold the same operation error, yet their texts go from the colon
  // directly to op_text without that prefix.
  EXPECT_EQ(fmt::format("{}", E(no_such_object_below(base, "dc=x"))), "Ldap operation error: " + op_text);
  EXPECT_EQ(fmt::format("{}", E(E::KeyOwnerNotFound{
                                  "uid=p,ou=people,dc=x",
                                  std::make_unique<dirlink::LdapOperationError>(no_such_object_below(base, "dc=x"))})),
            "key owner 'uid=p,ou=people,dc=x' does not exist in LDAP: " + op_text);
  // The cause is the same as in the case above, but the message differs: here the owner entry
  // exists and the container below it is what is missing.
  EXPECT_EQ(fmt::format("{}", E(E::KeyOwnerWithoutSshKeys{
                                  "uid=p,ou=people,dc=x",
                                  std::make_unique<dirlink::LdapOperationError>(no_such_object_below(base, "dc=x"))})),
            "key owner 'uid=p,ou=people,dc=x' exists but has no ou=sshkeys entry below it: " + op_text);
}

// The text of Referenced is the full text of the error it holds, a line feed, and one line made
// from the DN and the trail.
TEST(AuthorizedKeysErrorText, ReferencedEndsWithTheTrailLine) {
  // Equal in content to the error nested in the loop below. It is formatted once as the reference
  // text, while each Referenced gets a newly built one because it takes over its inner error.
  const E inner = E::KeyOwnerWithoutSshKeys{
      "P", std::make_unique<dirlink::LdapOperationError>(no_such_object_below("ou=sshkeys,P", "P"))};
  const std::string inner_text = fmt::format("{}", inner);

  struct Case {
    std::vector<std::string> trail;
    std::string last_line;
  };
  // The first trail entry describes the DN itself and follows "is". Each later entry describes the
  // object named before it and follows ", which is", so with two entries 'P' owns 'O' and 'O' owns
  // 'D'.
  const std::vector<Case> cases{
      {{"an owner of device 'D'"}, "  'P' is an owner of device 'D'"},
      {{"an owner of organization 'O'", "an owner of device 'D'"},
       "  'P' is an owner of organization 'O', which is an owner of device 'D'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last_line);
    const std::string text = fmt::format(
        "{}", E(E::Referenced{"P", c.trail, std::make_unique<E>(E::KeyOwnerWithoutSshKeys{
                                                "P", std::make_unique<dirlink::LdapOperationError>(
                                                         no_such_object_below("ou=sshkeys,P", "P"))})}));
    // The comparison is exact, so a line feed after the trail line would fail here.
    EXPECT_EQ(text, inner_text + "\n" + c.last_line);
  }
}

// Each row pairs an error with its complete text. Values must appear as given: the line feed in
// the first row and the blanks around ' cn=x ' stay in the message.
TEST(AuthorizedKeysErrorText, FixedTemplates) {
  struct Case {
    std::string expected;
    // Rows may give a plain KeyParseError or an LDAP conversion error, since both convert to E
    // without naming an alternative.
    E error;
  };
  // Filled with push_back so that the rows are moved in. An initializer list would have to copy
  // each row from const storage, which a move-only error does not allow.
  std::vector<Case> cases;
  cases.push_back({"Error parsing CLI options: x\ny", E::CommandLineError{"x\ny"}});
  cases.push_back({"OpenSSH key parsing error: invalid key format", KeyParseError{"invalid key format"}});
  cases.push_back({"Failed to parse OpenSSH version ''", E::OpenSshVersionParseError{""}});
  cases.push_back({"Do not know how to find key owners for DN ' cn=x ', expected a DN below ou=people, "
                   "ou=projects, ou=organizations or ou=devices",
                   E::UnknownDn{" cn=x "}});
  cases.push_back({"Not following the references of 'cn=p,ou=projects,dc=x': they are nested more than 256 deep",
                   E::ReferencesTooDeep{"cn=p,ou=projects,dc=x", 256}});
  // The required version is a parsed value, while the given one stays the string the user typed,
  // so its suffix "+x" shows up in the message.
  cases.push_back({"OpenSSH feature 'restrict' is only supported in version 7.2p1 or higher but the OpenSSH "
                   "version given with --openssh-version is 6.6p1+x",
                   E::UnsupportedOpenSshVersionFeature{"restrict", *common::OpenSshVersion::parse("7.2p1"),
                                                       "6.6p1+x"}});
  // The byte 0xff cannot occur in UTF-8, so the path shows U+FFFD (ef bf bd) in its place. The
  // inner error keeps its own prefix here, unlike the operation errors inside the key-owner
  // errors.
  cases.push_back({"Error parsing public key file /k/\xef\xbf\xbd.pub: OpenSSH key parsing error: invalid key format",
                   E::ParsePubKeyError{"/k/\xff.pub", std::make_unique<E>(KeyParseError{"invalid key format"})}});
  // A cut-off sequence is one replacement character; a stray continuation byte is one each.
  cases.push_back({"Error parsing public key file \xef\xbf\xbd.\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xc3\xa9: OpenSSH key "
                   "parsing error: invalid key format",
                   E::ParsePubKeyError{"\xe2\x82.\x80\xed\xa0\xc3\xa9",
                                       std::make_unique<E>(KeyParseError{"invalid key format"})}});
  cases.push_back({"Error reading public key file: failed to open file `k.pub`: No such file or directory",
                   E::ReadPubKeyError{dirlink::FileError::OpenFailed{"k.pub", "No such file or directory"}}});
  // The error carries the entry's DN and the attribute name but not the value, so the refused
  // control characters cannot reach the message through it.
  cases.push_back({"Invalid sshPublicKeyType value in LDAP entry cn=k,dc=x, expected no line feed, carriage "
                   "return or NUL",
                   E::UnsafeValue{"cn=k,dc=x", "sshPublicKeyType"}});
  cases.push_back({"Error converting a string ldap attribute result to its proper type: encountered 2 string values "
                   "(expected exactly one) in input for cn=k attribute cn when converting a required value of a "
                   "type that only supports String inputs",
                   dirmodel::RequiredFromStringLdapTypeError<dirmodel::Infallible>(
                       dirmodel::RequiredFromStringLdapTypeError<dirmodel::Infallible>::LdapShouldReturnExactlyOneResult{
                           "cn=k", "cn", 2})});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(fmt::format("{}", c.error), c.expected);
  }
}

}  // namespace
}  // namespace velmora

// The text of every KnownHostsError variant: the fixed prefix and the wrapped error's own text.
#include "error.hpp"

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ostrel {
namespace {

using dirmodel::Infallible;
using dirmodel::UnexpectedStringValue;

// Builds one error value per case, formats it with fmt and compares the whole string, so a change
// in a prefix, in a nested text or in the punctuation between them fails the test. The errors that
// serve more than one purpose are made first, since some expected strings are computed from them.
// A table then pairs each error with its expected text, and one loop at the end checks the pairs.
// The wrapped errors are put straight into the table and convert to KnownHostsError on the way.
TEST(KnownHostsError, Texts) {
  // Shared by the vector and the optional sshPort cases below. Its four parts come out in the
  // order entry, attribute, target type, value: "conversion of cn=h,... attribute sshPort to u16:
  // ssh".
  const UnexpectedStringValue bad_port{"cn=h,ou=devices,dc=example,dc=org", "sshPort", "u16", "ssh"};
  // "cn" has no equals sign and so is no distinguished name; error() is valid only because this
  // parse fails.
  auto parse_failure = dirmodel::DistinguishedName::try_from("cn").error();
  dirlink::LdapOperationError operation_error(dirlink::LdapOperationError::OperationFailed{
      std::make_unique<dirlink::FailedLdapOperation>(
          dirlink::FailedLdapOperation::Search{"ou=devices,dc=example,dc=org", ldapv3::Scope::one, "(objectClass=*)", {"cn"}}),
      ldapv3::Error::failure(ldapv3::Error::Kind::io, "connection reset")});
  // Taken now because operation_error is moved into the table below and could not be formatted
  // after that.
  const std::string operation_text = fmt::format("{}", operation_error);

  struct Case {
    KnownHostsError error;
    std::string expected;
  };
  // Filled by push_back, which moves each temporary in; an initializer list would copy its
  // elements, and the operation error owns its failed search through a unique_ptr.
  std::vector<Case> cases;
  cases.push_back({dirlink::ConnectError(dirlink::ConnectError::IOError{"No such file"}),
                   "Ldap connection error: I/O error: No such file"});
  cases.push_back({std::move(operation_error), "Ldap operation error: " + operation_text});
  // Passed without a move, since the expected text in the same braces still reads parse_failure
  // after the error has been built from it.
  cases.push_back({parse_failure, "Could not parse LDAP response: " + fmt::format("{}", parse_failure)});
  // The 0 is the number of values found and reappears in the text as "encountered 0 string
  // values".
  cases.push_back({dirmodel::RequiredFromStringLdapTypeError<Infallible>(
                       dirmodel::RequiredFromStringLdapTypeError<Infallible>::LdapShouldReturnExactlyOneResult{
                           "cn=k", "sshPublicKeyType", 0}),
                   "Error converting a string ldap attribute result to its proper type: encountered 0 string values "
                   "(expected exactly one) in input for cn=k attribute sshPublicKeyType when converting a required "
                   "value of a type that only supports String inputs"});
  cases.push_back({dirmodel::RequiredFromBinaryLdapTypeError<Infallible>(
                       dirmodel::RequiredFromBinaryLdapTypeError<Infallible>::LdapShouldNotReturnStringResult{
                           "cn=k", "sshPublicKeyContent"}),
                   "Error converting a binary ldap attribute result to its proper type: encountered String values in "
                   "input for cn=k attribute sshPublicKeyContent when converting a required value of a type that "
                   "only supports binary inputs"});
  cases.push_back({dirmodel::VecOfFromStringLdapTypeError<Infallible>(
                       dirmodel::VecOfFromStringLdapTypeError<Infallible>::LdapShouldNotReturnBinaryResult{"cn=h", "cn"}),
                   "Error converting a vec of string ldap attribute result to its proper type: encountered binary "
                   "values in input for cn=h attribute cn when converting a Vec of a type that only supports String "
                   "inputs"});
  // Same template as the case before, but with a conversion error that carries a value. Its prefix
  // gains "unexpected string value", so the two instantiations need separate cases.
  cases.push_back({dirmodel::VecOfFromStringLdapTypeError<UnexpectedStringValue>(
                       dirmodel::VecOfFromStringLdapTypeError<UnexpectedStringValue>::PrimitiveValueConversionError{
                           bad_port}),
                   "Error converting a vec of string ldap attribute result to its proper type, unexpected string "
                   "value: encountered error converting a primitive value from String: Unexpected value in "
                   "conversion of cn=h,ou=devices,dc=example,dc=org attribute sshPort to u16: ssh"});
  cases.push_back({dirmodel::OptionOfFromStringLdapTypeError<Infallible>(
                       dirmodel::OptionOfFromStringLdapTypeError<Infallible>::LdapShouldNotReturnMultipleResults{
                           "cn=h", "sshHostname"}),
                   "Error converting an optional attribute from a string to its proper type: encountered multiple "
                   "string values in input for cn=h attribute sshHostname when converting an Option of a type that "
                   "only supports String inputs"});
  cases.push_back({dirmodel::OptionOfFromStringLdapTypeError<UnexpectedStringValue>(
                       dirmodel::OptionOfFromStringLdapTypeError<UnexpectedStringValue>::PrimitiveValueConversionError{
                           bad_port}),
                   "Error converting an optional attribute from a string to its proper type, unexpected string "
                   "value: encountered error converting a primitive value from String: Unexpected value in "
                   "conversion of cn=h,ou=devices,dc=example,dc=org attribute sshPort to u16: ssh"});
  // The name is printed from its parsed form, not from the input: the hex pair 2c is a comma, so
  // the value is "a,b" and comes out as "a\,b".
  cases.push_back({KnownHostsError::UnsafeValue{
                       *dirmodel::DistinguishedName::try_from("cn=a\\2cb,ou=devices,dc=example,dc=org"), "cn"},
                   "Invalid cn value in LDAP entry cn=a\\,b,ou=devices,dc=example,dc=org, expected no line feed, "
                   "carriage return or NUL"});

  for (const auto& c : cases) {
    // The expected text names the failing case, as EXPECT_EQ lets the loop run on.
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(fmt::format("{}", c.error), c.expected);
  }
}

}  // namespace
}  // namespace ostrel

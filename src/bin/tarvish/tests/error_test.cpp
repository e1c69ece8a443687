// The texts of the program's own error variants and of the wrapping ones.
#include "error.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvish {
namespace {

using dirmodel::Infallible;
using dirmodel::UnexpectedStringValue;
using OptionText = dirmodel::OptionOfFromStringLdapTypeError<Infallible>;
using OptionChecked = dirmodel::OptionOfFromStringLdapTypeError<UnexpectedStringValue>;
using Texts = dirmodel::VecOfFromStringLdapTypeError<Infallible>;

// Formats one error of each listed kind and compares the text. Errors with a fixed wording of
// their own are compared whole. Those that wrap an error of the directory model are checked by
// prefix, which leaves the wording of the inner error to that library.
TEST(SshConfigError, Texts) {
  using E = SSHConfigError;
  struct Case {
    std::function<E()> make;  // the error is move-only
    std::string text;         // whole text, or for wrapping variants the prefix before the wrapped text
    bool wraps;
  };
  // The last three makers return a dirmodel error, which std::function converts to SSHConfigError.
  // The cases therefore also depend on those implicit conversions: without them the table doesn't
  // compile.
  const std::vector<Case> cases = {
      {[] { return E::CommandLineError{"error: x\n\nUsage: y"}; }, "Error parsing CLI options: error: x\n\nUsage: y",
       false},
      {[] { return E::OpenSSHVersionParseError{"nine"}; }, "Could not parse OpenSSH version 'nine'", false},
      {[] { return E::InvalidAddressFamily{"cn=a,dc=b", "any"}; },
       "Invalid sshAddressFamily 'any' in LDAP entry cn=a,dc=b, expected inet or inet6", false},
      {[] { return E::UnsafeValue{"cn=a,dc=b", "sshUser"}; },
       "Invalid sshUser value in LDAP entry cn=a,dc=b, expected no line feed, carriage return or NUL", false},
      {[] { return OptionText(OptionText::LdapShouldNotReturnMultipleResults{"cn=a,dc=b", "sshHostname"}); },
       "Error converting an optional attribute from a string to its proper type: ", true},
      {[] {
         return OptionChecked(OptionChecked::PrimitiveValueConversionError{{"cn=a,dc=b", "sshPort", "u16", "ssh"}});
       },
       "Error converting an optional attribute from a string to its proper type, unexpected string value: ", true},
      {[] { return Texts(Texts::LdapShouldNotReturnBinaryResult{"cn=a,dc=b", "cn"}); },
       "Error converting a vec of string ldap attribute result to its proper type: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The maker runs inside the loop because a move-only error couldn't be stored in the
    // initializer list, whose elements are copied into the vector.
    const std::string text = fmt::format("{}", c.make());
    if (c.wraps) {
      // The length check matters: a text that is just the prefix would pass starts_with although
      // the wrapped error's own text had been lost.
      EXPECT_TRUE(text.starts_with(c.text) && text.size() > c.text.size()) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
  }
}

}  // namespace
}  // namespace tarvish

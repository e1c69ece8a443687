// SSHConfigError: every way a tarvish run can fail, each variant wrapping what it met.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/error_variants.hpp"
#include "dirlink/connect.hpp"
#include "dirlink/operation_error.hpp"
#include "dirmodel/conversion.hpp"
#include "dirmodel/parse_failure.hpp"

namespace tarvish {

// Carries one failure as a variant, so that functions can return it through std::expected and
// leave the wording to whoever reports it. A constructor for each alternative picks it from the
// type of the error passed in. Formatting goes the other way: the fmt formatter calls
// detail::display, which visits the value. A new kind of failure therefore needs an alternative, a
// constructor and, unless common::to_string covers it, a branch in display.
class SSHConfigError {
 public:
  // Variants shared with the other programs; their texts are in common/error_variants.
  using CommandLineError = common::CommandLineError;
  using LdapConnectError = common::LdapConnectError;
  using LdapOperationError = common::LdapOperationError;
  struct InvalidAddressFamily {
    std::string dn;
    // The text as the directory gave it, quoted in the message beside the entry's name.
    std::string address_family;
  };
  struct OpenSSHVersionParseError {
    std::string version;
  };
  using LdapResponseParseError = common::LdapResponseParseError;
  using LdapConversionErrorVecOfFromStringInfallible = common::LdapConversionErrorVecOfFromStringInfallible;
  using LdapConversionErrorOptionOfFromStringInfallible = common::LdapConversionErrorOptionOfFromStringInfallible;
  using LdapConversionErrorOptionOfFromStringUnexpectedStringValue = common::LdapConversionErrorOptionOfFromStringUnexpectedStringValue;
  // A directory value that would break the ssh_config line it goes into.
  struct UnsafeValue {
    std::string dn;
    // The message names this attribute and the entry but does not show the value itself.
    std::string attribute_name;
  };

  using Variant =
      std::variant<CommandLineError, LdapConnectError, LdapOperationError, InvalidAddressFamily,
                   OpenSSHVersionParseError, LdapResponseParseError, LdapConversionErrorVecOfFromStringInfallible,
                   LdapConversionErrorOptionOfFromStringInfallible,
                   LdapConversionErrorOptionOfFromStringUnexpectedStringValue, UnsafeValue>;

  // Implicit from each wrapped error and each own variant, so failures pass on by construction.
  // NOLINTBEGIN(google-explicit-constructor)
  SSHConfigError(dirlink::ConnectError e) : value(LdapConnectError{std::move(e)}) {}
  // Taken by value and moved on, so a caller that moves its error in pays for no copy.
  SSHConfigError(dirlink::LdapOperationError e) : value(LdapOperationError{std::move(e)}) {}
  SSHConfigError(dirmodel::ParseFailure e) : value(LdapResponseParseError{std::move(e)}) {}
  SSHConfigError(dirmodel::VecOfFromStringLdapTypeError<dirmodel::Infallible> e)
      : value(LdapConversionErrorVecOfFromStringInfallible{std::move(e)}) {}
  // The template argument selects the alternative: the same outer type with UnexpectedStringValue,
  // below, becomes another one with its own text.
  SSHConfigError(dirmodel::OptionOfFromStringLdapTypeError<dirmodel::Infallible> e)
      : value(LdapConversionErrorOptionOfFromStringInfallible{std::move(e)}) {}
  SSHConfigError(dirmodel::OptionOfFromStringLdapTypeError<dirmodel::UnexpectedStringValue> e)
      : value(LdapConversionErrorOptionOfFromStringUnexpectedStringValue{std::move(e)}) {}
  // For the variant's own structs and shared wrappers, its converting constructor finds the
  // alternative by type, which works because no type is listed twice.
  SSHConfigError(CommandLineError e) : value(std::move(e)) {}
  SSHConfigError(InvalidAddressFamily e) : value(std::move(e)) {}
  SSHConfigError(OpenSSHVersionParseError e) : value(std::move(e)) {}
  SSHConfigError(UnsafeValue e) : value(std::move(e)) {}
  // NOLINTEND(google-explicit-constructor)

  Variant value;
};

namespace detail {
// Declared here because the formatter template below calls it from every file that formats the
// error.
std::string display(const SSHConfigError& error);
}  // namespace detail

}  // namespace tarvish

// The base class supplies parse(), so only format() has to be written.
template <>
struct fmt::formatter<tarvish::SSHConfigError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tarvish::SSHConfigError& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", tarvish::detail::display(e));
  }
};

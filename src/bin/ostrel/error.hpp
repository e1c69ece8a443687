// KnownHostsError: every way an ostrel run can fail, each wrapping the error it met.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/error_variants.hpp"
#include "dirlink/connect.hpp"
#include "dirlink/operation_error.hpp"
#include "dirmodel/conversion.hpp"
#include "dirmodel/dn.hpp"
#include "dirmodel/parse_failure.hpp"

namespace ostrel {

// Carries one failure of a run as a variant, filled by converting constructors from the errors of
// the connection, search and conversion layers. Functions returning std::expected can therefore
// pass a lower error on without naming the alternative. Formatting goes through detail::display,
// which visits the variant. A new kind of failure needs an alternative, a constructor and a text;
// display does not compile without the last.
class KnownHostsError {
 public:
  // Variants shared with the other programs; their texts are in common/error_variants.
  using LdapConnectError = common::LdapConnectError;
  using LdapOperationError = common::LdapOperationError;
  using LdapResponseParseError = common::LdapResponseParseError;
  using LdapConversionErrorRequiredFromStringInfallible = common::LdapConversionErrorRequiredFromStringInfallible;
  using LdapConversionErrorRequiredFromBinaryInfallible = common::LdapConversionErrorRequiredFromBinaryInfallible;
  using LdapConversionErrorVecOfFromStringInfallible = common::LdapConversionErrorVecOfFromStringInfallible;
  using LdapConversionErrorVecOfFromStringUnexpectedStringValue = common::LdapConversionErrorVecOfFromStringUnexpectedStringValue;
  using LdapConversionErrorOptionOfFromStringInfallible = common::LdapConversionErrorOptionOfFromStringInfallible;
  using LdapConversionErrorOptionOfFromStringUnexpectedStringValue = common::LdapConversionErrorOptionOfFromStringUnexpectedStringValue;
  // A directory value that would break the known_hosts line it goes into.
  struct UnsafeValue {
    // The entry that holds the value, which need not be the device being walked: for a looked-up
    // address it is the host entry, for a key type the key entry.
    dirmodel::DistinguishedName dn;
    // Names the attribute only. The value itself is not kept, so the text cannot repeat the
    // characters that would break a line.
    std::string attribute_name;
  };

  using Variant =
      std::variant<LdapConnectError, LdapOperationError, LdapResponseParseError,
                   LdapConversionErrorRequiredFromStringInfallible, LdapConversionErrorRequiredFromBinaryInfallible,
                   LdapConversionErrorVecOfFromStringInfallible,
                   LdapConversionErrorVecOfFromStringUnexpectedStringValue,
                   LdapConversionErrorOptionOfFromStringInfallible,
                   LdapConversionErrorOptionOfFromStringUnexpectedStringValue, UnsafeValue>;

  // Implicit from each wrapped error, so failures pass on by construction.
  // NOLINTBEGIN(google-explicit-constructor)
  KnownHostsError(dirlink::ConnectError e) : value(LdapConnectError{std::move(e)}) {}
  // The parameter is the error from dirlink, while the unqualified name in the initializer is the
  // wrapper from common, so the qualification matters.
  KnownHostsError(dirlink::LdapOperationError e) : value(LdapOperationError{std::move(e)}) {}
  KnownHostsError(dirmodel::ParseFailure e) : value(LdapResponseParseError{std::move(e)}) {}
  // The conversion errors differ by template and by its argument, so overload resolution alone
  // picks the matching alternative.
  KnownHostsError(dirmodel::RequiredFromStringLdapTypeError<dirmodel::Infallible> e)
      : value(LdapConversionErrorRequiredFromStringInfallible{std::move(e)}) {}
  KnownHostsError(dirmodel::RequiredFromBinaryLdapTypeError<dirmodel::Infallible> e)
      : value(LdapConversionErrorRequiredFromBinaryInfallible{std::move(e)}) {}
  KnownHostsError(dirmodel::VecOfFromStringLdapTypeError<dirmodel::Infallible> e)
      : value(LdapConversionErrorVecOfFromStringInfallible{std::move(e)}) {}
  KnownHostsError(dirmodel::VecOfFromStringLdapTypeError<dirmodel::UnexpectedStringValue> e)
      : value(LdapConversionErrorVecOfFromStringUnexpectedStringValue{std::move(e)}) {}
  KnownHostsError(dirmodel::OptionOfFromStringLdapTypeError<dirmodel::Infallible> e)
      : value(LdapConversionErrorOptionOfFromStringInfallible{std::move(e)}) {}
  KnownHostsError(dirmodel::OptionOfFromStringLdapTypeError<dirmodel::UnexpectedStringValue> e)
      : value(LdapConversionErrorOptionOfFromStringUnexpectedStringValue{std::move(e)}) {}
  // UnsafeValue is itself an alternative and is moved in without a wrapper, which lets a handler
  // return it directly in std::unexpected.
  KnownHostsError(UnsafeValue e) : value(std::move(e)) {}
  // NOLINTEND(google-explicit-constructor)

  Variant value;
};

namespace detail {
// Declared here for the formatter below, while the visiting code stays in the source file.
std::string display(const KnownHostsError& error);
}  // namespace detail

}  // namespace ostrel

// Parsing of the format spec is inherited from the string_view formatter; only the text comes from
// display.
template <>
struct fmt::formatter<ostrel::KnownHostsError> : fmt::formatter<std::string_view> {
  // A template on the context, so the error can be formatted into whichever output fmt is writing
  // to.
  template <class Ctx>
  auto format(const ostrel::KnownHostsError& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", ostrel::detail::display(e));
  }
};

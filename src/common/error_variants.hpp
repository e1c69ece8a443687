// The error variants that the three programs share: the same name wraps the same library
// error everywhere and prints one fixed text, so each text stands in one place.
#pragma once

#include <string>

#include "dirlink/connect.hpp"
#include "dirlink/operation_error.hpp"
#include "dirmodel/conversion.hpp"
#include "dirmodel/parse_failure.hpp"

namespace common {

// The command-line parser's complaint or the requested help text, already rendered.
struct CommandLineError {
  std::string message;
};
struct LdapConnectError {
  dirlink::ConnectError source;
};
struct LdapOperationError {
  dirlink::LdapOperationError source;
};
struct LdapResponseParseError {
  dirmodel::ParseFailure source;
};
struct LdapConversionErrorRequiredFromStringInfallible {
  dirmodel::RequiredFromStringLdapTypeError<dirmodel::Infallible> source;
};
struct LdapConversionErrorRequiredFromStringUnexpectedStringValue {
  dirmodel::RequiredFromStringLdapTypeError<dirmodel::UnexpectedStringValue> source;
};
struct LdapConversionErrorRequiredFromBinaryInfallible {
  dirmodel::RequiredFromBinaryLdapTypeError<dirmodel::Infallible> source;
};
struct LdapConversionErrorVecOfFromStringInfallible {
  dirmodel::VecOfFromStringLdapTypeError<dirmodel::Infallible> source;
};
struct LdapConversionErrorVecOfFromStringUnexpectedStringValue {
  dirmodel::VecOfFromStringLdapTypeError<dirmodel::UnexpectedStringValue> source;
};
struct LdapConversionErrorOptionOfFromStringInfallible {
  dirmodel::OptionOfFromStringLdapTypeError<dirmodel::Infallible> source;
};
struct LdapConversionErrorOptionOfFromStringUnexpectedStringValue {
  dirmodel::OptionOfFromStringLdapTypeError<dirmodel::UnexpectedStringValue> source;
};

// The text of each shared variant.
std::string to_string(const CommandLineError& e);
std::string to_string(const LdapConnectError& e);
std::string to_string(const LdapOperationError& e);
std::string to_string(const LdapResponseParseError& e);
std::string to_string(const LdapConversionErrorRequiredFromStringInfallible& e);
std::string to_string(const LdapConversionErrorRequiredFromStringUnexpectedStringValue& e);
std::string to_string(const LdapConversionErrorRequiredFromBinaryInfallible& e);
std::string to_string(const LdapConversionErrorVecOfFromStringInfallible& e);
std::string to_string(const LdapConversionErrorVecOfFromStringUnexpectedStringValue& e);
std::string to_string(const LdapConversionErrorOptionOfFromStringInfallible& e);
std::string to_string(const LdapConversionErrorOptionOfFromStringUnexpectedStringValue& e);

// The text of a directory value refused because it would break the generated line
// it goes into.
std::string unsafe_value_text(std::string_view attribute_name, std::string_view dn);

// True when `value` holds a line feed, a carriage return or a NUL: written into a line of
// generated text it would end or cut that line.
bool breaks_line(std::string_view value);

}  // namespace common

// Texts of the error variants the programs share.
#include "common/error_variants.hpp"

#include <fmt/format.h>

namespace common {

// The prefix goes in front of whatever the message holds, a help text included. The message is an
// argument, not part of the format text, so braces in it are printed as they are.
std::string to_string(const CommandLineError& e) { return fmt::format("Error parsing CLI options: {}", e.message); }
// Here and below the source is printed by its own formatter; this file fixes only the words in
// front of it. The overload is picked by the wrapper's type, so a new variant needs its own.
std::string to_string(const LdapConnectError& e) { return fmt::format("Ldap connection error: {}", e.source); }
std::string to_string(const LdapOperationError& e) { return fmt::format("Ldap operation error: {}", e.source); }
std::string to_string(const LdapResponseParseError& e) {
  return fmt::format("Could not parse LDAP response: {}", e.source);
}
std::string to_string(const LdapConversionErrorRequiredFromStringInfallible& e) {
  return fmt::format("Error converting a string ldap attribute result to its proper type: {}", e.source);
}
std::string to_string(const LdapConversionErrorRequiredFromStringUnexpectedStringValue& e) {
  return fmt::format("Error converting a string ldap attribute result to its proper type, unexpected string value: {}",
                     e.source);
}
std::string to_string(const LdapConversionErrorRequiredFromBinaryInfallible& e) {
  return fmt::format("Error converting a binary ldap attribute result to its proper type: {}", e.source);
}
std::string to_string(const LdapConversionErrorVecOfFromStringInfallible& e) {
  return fmt::format("Error converting a vec of string ldap attribute result to its proper type: {}", e.source);
}
std::string to_string(const LdapConversionErrorVecOfFromStringUnexpectedStringValue& e) {
  return fmt::format(
      "Error converting a vec of string ldap attribute result to its proper type, unexpected string value: {}",
      e.source);
}
std::string to_string(const LdapConversionErrorOptionOfFromStringInfallible& e) {
  return fmt::format("Error converting an optional attribute from a string to its proper type: {}", e.source);
}
std::string to_string(const LdapConversionErrorOptionOfFromStringUnexpectedStringValue& e) {
  return fmt::format(
      "Error converting an optional attribute from a string to its proper type, unexpected string value: {}",
      e.source);
}

// Names the attribute and the entry but leaves out the refused value, whose line breaks would
// otherwise end up in the message. The characters listed must stay the same as those breaks_line
// tests for.
std::string unsafe_value_text(std::string_view attribute_name, std::string_view dn) {
  return fmt::format("Invalid {} value in LDAP entry {}, expected no line feed, carriage return or NUL",
                     attribute_name, dn);
}

bool breaks_line(std::string_view value) {
  // A plain loop: find_first_of searches the set once per byte of the value.
  for (const char c : value) {
    // The view carries its length, so a NUL in the middle is found and does not end the search.
    // "a\nb" is refused, while a tab or a space passes.
    if (c == '\n' || c == '\r' || c == '\0') return true;
  }
  // An empty value also ends here: it has nothing that could break a line.
  return false;
}

}  // namespace common

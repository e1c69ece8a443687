// The one error type of velmora: every failure of `generate` and `ldapify`, with the fixed
// text that the final ERROR line shows.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/openssh_version.hpp"
#include "common/error_variants.hpp"
#include "dirlink/connect.hpp"
#include "dirlink/operation_error.hpp"
#include "dirlink/read_file.hpp"
#include "dirmodel/conversion.hpp"
#include "dirmodel/parse_failure.hpp"
#include "ssh_key.hpp"

namespace velmora {

class AuthorizedKeysError {
 public:
  // Variants shared with the other programs; their texts are in common/error_variants.
  using CommandLineError = common::CommandLineError;
  using LdapConnectError = common::LdapConnectError;
  using LdapOperationError = common::LdapOperationError;
  struct OpenSSHKeyParseError {
    KeyParseError source;
  };
  struct JsonError {
    std::string message;
  };
  struct RegexError {
    std::string message;
  };
  // The value of --openssh-version as given.
  struct OpenSshVersionParseError {
    std::string version;
  };
  using LdapResponseParseError = common::LdapResponseParseError;
  using LdapConversionErrorRequiredFromStringInfallible = common::LdapConversionErrorRequiredFromStringInfallible;
  using LdapConversionErrorRequiredFromStringUnexpectedStringValue = common::LdapConversionErrorRequiredFromStringUnexpectedStringValue;
  using LdapConversionErrorRequiredFromBinaryInfallible = common::LdapConversionErrorRequiredFromBinaryInfallible;
  using LdapConversionErrorVecOfFromStringInfallible = common::LdapConversionErrorVecOfFromStringInfallible;
  struct UnknownDn {
    std::string dn;
  };
  // The walk met references nested deeper than it follows; going on would risk the
  // stack, and stopping quietly would leave keys out of a file that looks complete.
  struct ReferencesTooDeep {
    std::string dn;
    std::size_t depth;
  };
  struct UnsupportedOpenSshVersionFeature {
    std::string feature;
    common::OpenSshVersion min_version;
    std::string given_version;  // as typed
  };
  struct ReadPubKeyError {
    dirlink::FileError source;
  };
  // `source` is the OpenSSHKeyParseError of the key text; never null.
  struct ParsePubKeyError {
    std::filesystem::path path;
    std::unique_ptr<AuthorizedKeysError> source;
  };
  // The search below the key owner failed because the owner (or an entry above it) is
  // missing; `source` is never null.
  struct KeyOwnerNotFound {
    std::string key_owner;
    std::unique_ptr<dirlink::LdapOperationError> source;
  };
  // The key owner exists but has no ou=sshkeys child; `source` is never null.
  struct KeyOwnerWithoutSshKeys {
    std::string key_owner;
    std::unique_ptr<dirlink::LdapOperationError> source;
  };
  // An error met while loading or walking an owner found through references; `trail`
  // holds at least one phrase, newest first, and `source` is never a Referenced.
  struct Referenced {
    std::string dn;
    std::vector<std::string> trail;
    std::unique_ptr<AuthorizedKeysError> source;
  };
  // A directory value that would go into a generated line holds a line feed, a carriage
  // return or a NUL, which would let it add lines of its own.
  struct UnsafeValue {
    std::string dn;
    std::string attribute_name;
  };

  using Variant =
      std::variant<CommandLineError, LdapConnectError, LdapOperationError, OpenSSHKeyParseError, JsonError,
                   RegexError, OpenSshVersionParseError, LdapResponseParseError,
                   LdapConversionErrorRequiredFromStringInfallible,
                   LdapConversionErrorRequiredFromStringUnexpectedStringValue,
                   LdapConversionErrorRequiredFromBinaryInfallible, LdapConversionErrorVecOfFromStringInfallible,
                   UnknownDn, UnsupportedOpenSshVersionFeature, ReadPubKeyError, ParsePubKeyError,
                   KeyOwnerNotFound, KeyOwnerWithoutSshKeys, Referenced, UnsafeValue, ReferencesTooDeep>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  AuthorizedKeysError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit on purpose

  // The wrapping variants are made from the wrapped error wherever a failure passes on.
  AuthorizedKeysError(dirlink::ConnectError e) : value(LdapConnectError{std::move(e)}) {}  // NOLINT
  AuthorizedKeysError(dirlink::LdapOperationError e) : value(LdapOperationError{std::move(e)}) {}  // NOLINT
  AuthorizedKeysError(KeyParseError e) : value(OpenSSHKeyParseError{std::move(e)}) {}  // NOLINT
  AuthorizedKeysError(dirmodel::ParseFailure e) : value(LdapResponseParseError{std::move(e)}) {}  // NOLINT
  AuthorizedKeysError(dirmodel::RequiredFromStringLdapTypeError<dirmodel::Infallible> e)  // NOLINT
      : value(LdapConversionErrorRequiredFromStringInfallible{std::move(e)}) {}
  AuthorizedKeysError(dirmodel::RequiredFromStringLdapTypeError<dirmodel::UnexpectedStringValue> e)  // NOLINT
      : value(LdapConversionErrorRequiredFromStringUnexpectedStringValue{std::move(e)}) {}
  AuthorizedKeysError(dirmodel::RequiredFromBinaryLdapTypeError<dirmodel::Infallible> e)  // NOLINT
      : value(LdapConversionErrorRequiredFromBinaryInfallible{std::move(e)}) {}
  AuthorizedKeysError(dirmodel::VecOfFromStringLdapTypeError<dirmodel::Infallible> e)  // NOLINT
      : value(LdapConversionErrorVecOfFromStringInfallible{std::move(e)}) {}

  AuthorizedKeysError(AuthorizedKeysError&&) noexcept = default;
  AuthorizedKeysError& operator=(AuthorizedKeysError&&) noexcept = default;
  ~AuthorizedKeysError() = default;

  Variant value;
};

namespace detail {
std::string display(const AuthorizedKeysError& error);
}  // namespace detail

}  // namespace velmora

template <>
struct fmt::formatter<velmora::AuthorizedKeysError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const velmora::AuthorizedKeysError& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", velmora::detail::display(e));
  }
};

// The single entry into the directory: connection parameters from the OpenLDAP client
// configuration, TLS with the client certificate, SASL EXTERNAL bind and the base DN.
#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "dirlink/connect_parameters.hpp"
#include "ldapv3/connection.hpp"
#include "ldapv3/error.hpp"

namespace dirlink {

// The failure of `connect`, one variant per cause.
struct ConnectError {
  struct ParametersBuilderError {
    ConnectParametersBuilderError source;
  };
  struct OpenLdapConnectParameterError {
    ::dirlink::OpenLdapConnectParameterError source;
  };
  // Reading one of the three PEM files; the system's text alone, without the path.
  struct IOError {
    std::string message;
  };
  // Building the client identity, reading the CA certificate or building the connector.
  struct TlsError {
    std::string message;
  };
  // Opening the connection (the TLS handshake included), the bind or WhoAmI.
  struct LdapError {
    ldapv3::Error source;
  };
  struct RegexError {
    std::string message;
  };
  // Reading the client certificate or key, building or serialising the PKCS#12 bundle;
  // holds OpenSSL's error queue as text.
  struct OpenSSLError {
    std::string message;
  };

  using Variant = std::variant<ParametersBuilderError, OpenLdapConnectParameterError, IOError, TlsError,
                               LdapError, RegexError, OpenSSLError>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  ConnectError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit on purpose

  Variant value;
};

// An open, bound connection and the base DN derived from the bound identity.
struct Connected {
  ldapv3::Connection ldap;
  std::string base_dn;
};

// Reads the OpenLDAP client configuration (falling back to the default certificate file
// names when a path is unset), then runs `connect_with_parameters`. Logs the ERROR events
// of a configuration that leaves parameters unset.
[[nodiscard]] std::expected<Connected, ConnectError> connect();

// Reads the PEM files, opens `url`, binds with SASL EXTERNAL and derives the base DN from
// the WhoAmI identity. Everything obtained before a failure is released.
[[nodiscard]] std::expected<Connected, ConnectError> connect_with_parameters(ConnectParameters connect_parameters);

}  // namespace dirlink

template <>
struct fmt::formatter<dirlink::ConnectError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const dirlink::ConnectError& e, Ctx& ctx) const {
    using E = dirlink::ConnectError;
    return std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, E::ParametersBuilderError>) {
            return fmt::format_to(ctx.out(), "Parameters builder error: {}", v.source);
          } else if constexpr (std::is_same_v<V, E::OpenLdapConnectParameterError>) {
            return fmt::format_to(ctx.out(), "Error retrieving OpenLDAP connect parameters: {}", v.source);
          } else if constexpr (std::is_same_v<V, E::IOError>) {
            return fmt::format_to(ctx.out(), "I/O error: {}", v.message);
          } else if constexpr (std::is_same_v<V, E::TlsError>) {
            return fmt::format_to(ctx.out(), "openssl: TLS error: {}", v.message);
          } else if constexpr (std::is_same_v<V, E::LdapError>) {
            return fmt::format_to(ctx.out(), "ldapv3: Ldap error: {}", v.source);
          } else if constexpr (std::is_same_v<V, E::RegexError>) {
            return fmt::format_to(ctx.out(), "regex error: {}", v.message);
          } else {
            static_assert(std::is_same_v<V, E::OpenSSLError>);
            return fmt::format_to(ctx.out(), "openssl error: {}", v.message);
          }
        },
        e.value);
  }
};

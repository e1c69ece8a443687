// The parameters of a directory connection and how they are found: the OpenLDAP client
// configuration (`.ldaprc` in the home directory, the system's ldap.conf), then defaults.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "dirlink/read_file.hpp"
#include "logging/debug.hpp"

namespace dirlink {

// Everything a connection needs. Paths are used unchanged (relative to the working
// directory); the url is used as text.
struct ConnectParameters {
  std::string ca_cert_path;
  std::string client_cert_path;
  std::string client_key_path;
  std::string url;

  friend bool operator==(const ConnectParameters&, const ConnectParameters&) = default;
};

// ConnectParameters { ca_cert_path: "…", client_cert_path: "…", client_key_path: "…", url: "…" }
void debug_form(logging::DebugOut& out, const ConnectParameters& p);

// The failure of `build`.
struct ConnectParametersBuilderError {
  // The first unset field, in declaration order.
  struct UninitializedField {
    std::string_view field_name;  // always one of the four static field names
  };

  using Variant = std::variant<UninitializedField>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  ConnectParametersBuilderError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit on purpose

  Variant value;
};

// Collects the four parameters piece by piece; a new builder has all of them unset.
class ConnectParametersBuilder {
 public:
  // Each setter replaces any earlier value and returns this builder for chaining.
  ConnectParametersBuilder& ca_cert_path(std::string value);
  ConnectParametersBuilder& client_cert_path(std::string value);
  ConnectParametersBuilder& client_key_path(std::string value);
  ConnectParametersBuilder& url(std::string value);

  const std::optional<std::string>& ca_cert_path() const { return ca_cert_path_; }
  const std::optional<std::string>& client_cert_path() const { return client_cert_path_; }
  const std::optional<std::string>& client_key_path() const { return client_key_path_; }
  const std::optional<std::string>& url() const { return url_; }

  // Copies of the four texts, or UninitializedField naming the first unset one. An empty
  // text counts as set. The builder is left unchanged.
  [[nodiscard]] std::expected<ConnectParameters, ConnectParametersBuilderError> build() const;

 private:
  std::optional<std::string> ca_cert_path_;
  std::optional<std::string> client_cert_path_;
  std::optional<std::string> client_key_path_;
  std::optional<std::string> url_;
};

// The failure of `openldap_connect_parameters`.
struct OpenLdapConnectParameterError {
  struct RegexError {
    std::string message;  // the pattern compiler's text
  };
  struct IOError {
    FileError source;
  };

  using Variant = std::variant<RegexError, IOError>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  OpenLdapConnectParameterError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit on purpose

  Variant value;
};

// Sets the certificate paths from TLS_CACERT, TLS_CERT and TLS_KEY of `.ldaprc` in the
// home directory and the url from URI of "/etc/ldap/ldap.conf" (or, when that file's
// metadata cannot be read, "/etc/openldap/ldap.conf"). Without a home directory nothing is
// read. A file that exists but cannot be read, or is not UTF-8, is IOError; the builder
// then keeps what was set before. Returns the same builder.
[[nodiscard]] std::expected<std::reference_wrapper<ConnectParametersBuilder>, OpenLdapConnectParameterError>
openldap_connect_parameters(ConnectParametersBuilder& builder);

// Sets each unset certificate path to "ca.crt", "client.crt" or "client.key"; fields that
// are set, also to empty text, and the url are left alone. Returns the same builder.
ConnectParametersBuilder& default_connect_parameters(ConnectParametersBuilder& builder);

}  // namespace dirlink

template <>
struct fmt::formatter<dirlink::ConnectParametersBuilderError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const dirlink::ConnectParametersBuilderError& e, Ctx& ctx) const {
    const auto& v = std::get<dirlink::ConnectParametersBuilderError::UninitializedField>(e.value);
    return fmt::format_to(ctx.out(), "`{}` must be initialized", v.field_name);
  }
};

template <>
struct fmt::formatter<dirlink::OpenLdapConnectParameterError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const dirlink::OpenLdapConnectParameterError& e, Ctx& ctx) const {
    using E = dirlink::OpenLdapConnectParameterError;
    if (const auto* r = std::get_if<E::RegexError>(&e.value)) {
      return fmt::format_to(ctx.out(), "regex error: {}", r->message);
    }
    return fmt::format_to(ctx.out(), "I/O error: {}", std::get<E::IOError>(e.value).source);
  }
};

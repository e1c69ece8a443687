// The steps of connect_with_parameters that need no server: PEM reading, the transient
// PKCS#12 identity, the TLS connector, and the base DN from the WhoAmI identity.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "dirlink/connect.hpp"
#include "ldapv3/connection.hpp"

namespace dirlink::detail {

// The bundle never leaves the process, so one fixed password (also its friendly name)
// is enough.
inline constexpr const char* pkcs12_password = "bundle";
inline constexpr int pkcs12_iterations = 2048;

template <auto Free>
struct OpenSslDeleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY_free>>;

using Bytes = std::vector<std::uint8_t>;

// The client identity as opened from the PKCS#12 bundle.
struct ClientIdentity {
  PkeyPtr key;
  X509Ptr cert;
  std::vector<X509Ptr> chain;
};

// The whole file; the error is IOError with the system's text alone.
std::expected<Bytes, ConnectError> read_file_bytes(const std::string& path);

// The first PEM certificate / private key in `pem` (OpenSSLError).
std::expected<X509Ptr, ConnectError> first_client_certificate(std::span<const std::uint8_t> pem);
std::expected<PkeyPtr, ConnectError> first_private_key(std::span<const std::uint8_t> pem);

// A DER PKCS#12 bundle of the key and certificate, no further certificates (OpenSSLError).
std::expected<Bytes, ConnectError> pkcs12_bundle(EVP_PKEY& key, X509& cert);

// Opens the DER bundle with the fixed password (TlsError).
std::expected<ClientIdentity, ConnectError> open_identity(std::span<const std::uint8_t> der);

// The first PEM certificate of the CA file (TlsError).
std::expected<X509Ptr, ConnectError> ca_certificate(std::span<const std::uint8_t> pem);

// The trust locations besides OpenSSL's defaults: the CA bundle file and the directories
// that exist, after SSL_CERT_FILE and SSL_CERT_DIR.
struct TrustLocations {
  std::optional<std::string> file;
  std::vector<std::string> dirs;
};
TrustLocations trust_locations();

// The TLS connector with our fixed defaults, the identity and `ca` as extra root (TlsError).
std::expected<std::shared_ptr<SSL_CTX>, ConnectError> tls_connector(const ClientIdentity& identity, X509& ca);

// The WhoAmI response value as UTF-8 text; missing or not UTF-8 is LdapError.
std::expected<std::string, ConnectError> authzid_of(const ldapv3::ExtendedResponse& response);

// Removes the part up to and including the last ",ou=<lowercase letters>," (RegexError
// only if the fixed pattern does not compile).
std::expected<std::string, ConnectError> base_dn_from_authzid(std::string_view authzid);

}  // namespace dirlink::detail

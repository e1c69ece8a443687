// connect and connect_with_parameters: configuration, PEM files, the transient PKCS#12
// identity, the TLS connector, the SASL EXTERNAL bind and the base DN from WhoAmI.
#include "dirlink/connect.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509_vfy.h>
#include <re2/re2.h>

#include "connect_detail.hpp"
#include "dirlink/read_file.hpp"
#include "logging/logging.hpp"
#include "ldapv3/utf8.hpp"

namespace dirlink {
namespace detail {
namespace {

using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO_free>>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, OpenSslDeleter<PKCS12_free>>;

// Takes OpenSSL's error queue of this thread as one text, leaving the queue empty.
std::string take_openssl_errors(std::string_view when_empty) {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += ", ";
    text += buf;
  }
  return text.empty() ? std::string(when_empty) : text;
}

BioPtr memory_bio(std::span<const std::uint8_t> bytes) {
  // The span may be empty; BIO_new_mem_buf wants a non-null pointer either way.
  static const std::uint8_t none = 0;
  const void* data = bytes.empty() ? &none : bytes.data();
  return BioPtr(BIO_new_mem_buf(data, static_cast<int>(bytes.size())));
}

// No prompt on the terminal for an encrypted key: the programs run unattended.
int no_password(char*, int, int, void*) { return 0; }

X509Ptr read_first_certificate(std::span<const std::uint8_t> pem) {
  BioPtr bio = memory_bio(pem);
  if (!bio) return nullptr;
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, no_password, nullptr));
}

}  // namespace

std::expected<Bytes, ConnectError> read_file_bytes(const std::string& path) {
  auto bytes = read_binary_file(path);
  if (!bytes) return std::unexpected(ConnectError::IOError{bytes.error().message()});
  return std::move(*bytes);
}

std::expected<X509Ptr, ConnectError> first_client_certificate(std::span<const std::uint8_t> pem) {
  ERR_clear_error();
  X509Ptr cert = read_first_certificate(pem);
  if (!cert) return std::unexpected(ConnectError::OpenSSLError{take_openssl_errors("no PEM certificate found")});
  return cert;
}

std::expected<PkeyPtr, ConnectError> first_private_key(std::span<const std::uint8_t> pem) {
  ERR_clear_error();
  BioPtr bio = memory_bio(pem);
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr) : nullptr);
  if (!key) return std::unexpected(ConnectError::OpenSSLError{take_openssl_errors("no PEM private key found")});
  return key;
}

std::expected<Bytes, ConnectError> pkcs12_bundle(EVP_PKEY& key, X509& cert) {
  ERR_clear_error();
  // nid 0 selects OpenSSL's default algorithms for the key and certificate bags; mac_iter
  // with the default digest.
  Pkcs12Ptr p12(PKCS12_create(pkcs12_password, pkcs12_password, &key, &cert, nullptr, 0, 0, pkcs12_iterations,
                              pkcs12_iterations, 0));
  if (!p12) return std::unexpected(ConnectError::OpenSSLError{take_openssl_errors("PKCS#12 bundle not built")});
  int len = i2d_PKCS12(p12.get(), nullptr);
  if (len <= 0) return std::unexpected(ConnectError::OpenSSLError{take_openssl_errors("PKCS#12 bundle not serialised")});
  Bytes der(static_cast<std::size_t>(len));
  unsigned char* out = der.data();
  if (i2d_PKCS12(p12.get(), &out) != len) {
    return std::unexpected(ConnectError::OpenSSLError{take_openssl_errors("PKCS#12 bundle not serialised")});
  }
  return der;
}

std::expected<ClientIdentity, ConnectError> open_identity(std::span<const std::uint8_t> der) {
  ERR_clear_error();
  const unsigned char* in = der.data();
  Pkcs12Ptr p12(d2i_PKCS12(nullptr, &in, static_cast<long>(der.size())));
  if (!p12) return std::unexpected(ConnectError::TlsError{take_openssl_errors("invalid PKCS#12 bundle")});
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* chain = nullptr;
  if (PKCS12_parse(p12.get(), pkcs12_password, &key, &cert, &chain) != 1) {
    return std::unexpected(ConnectError::TlsError{take_openssl_errors("PKCS#12 bundle not opened")});
  }
  ClientIdentity identity{PkeyPtr(key), X509Ptr(cert), {}};
  if (chain) {
    while (X509* c = sk_X509_shift(chain)) identity.chain.emplace_back(c);
    sk_X509_free(chain);
  }
  if (!identity.key || !identity.cert) {
    return std::unexpected(ConnectError::TlsError{"PKCS#12 bundle without key or certificate"});
  }
  return identity;
}

std::expected<X509Ptr, ConnectError> ca_certificate(std::span<const std::uint8_t> pem) {
  ERR_clear_error();
  X509Ptr cert = read_first_certificate(pem);
  if (!cert) return std::unexpected(ConnectError::TlsError{take_openssl_errors("no PEM certificate found")});
  return cert;
}

TrustLocations trust_locations() {
  auto exists = [](const std::string& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
  };
  static constexpr const char* bundle_files[] = {
      "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
      "/etc/pki/tls/certs/ca-bundle.crt",   "/etc/ssl/ca-bundle.pem",
      "/etc/pki/tls/cacert.pem",            "/etc/ssl/cert.pem",
      "/opt/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs/cacert.pem",
  };
  static constexpr const char* cert_dirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs", "/etc/security/certificates"};

  TrustLocations where;
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && exists(f)) {
    where.file = f;
  } else {
    for (const char* candidate : bundle_files) {
      if (exists(candidate)) {
        where.file = candidate;
        break;
      }
    }
  }
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && exists(d)) where.dirs.emplace_back(d);
  for (const char* candidate : cert_dirs) {
    if (exists(candidate)) where.dirs.emplace_back(candidate);
  }
  return where;
}

namespace {

// The bundle files of the trust anchors, read into the store only when it is asked for a
// certificate it does not hold: parsing the system bundle costs more than the rest of a
// short run, and the configured CA usually completes the chain by itself.
struct LazyBundles {
  X509_LOOKUP* lookup = nullptr;
  std::vector<std::string> files;  // in precedence order
  std::size_t read = 0;            // files[0, read) are in the store
  std::mutex mutex;                // a store may verify on several threads at once
};

LazyBundles* bundles_of(X509_LOOKUP* lookup) { return static_cast<LazyBundles*>(X509_LOOKUP_get_method_data(lookup)); }

int bundles_index() {
  static const int index = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Reads the next unread file into the store; false when all are read. A file that fails
// to load is skipped, and its errors do not reach the TLS layer's error queue.
bool read_next_bundle(LazyBundles& b) {
  if (b.read == b.files.size()) return false;
  ERR_set_mark();
  X509_load_cert_crl_file(b.lookup, b.files[b.read++].c_str(), X509_FILETYPE_PEM);
  ERR_pop_to_mark();
  return true;
}

// The store's own object for `name`, handed out the way OpenSSL's lookups do.
bool object_in_store(X509_STORE* store, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  if (X509_STORE_lock(store) != 1) return false;
  X509_OBJECT* found = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), type, name);
  bool ok = false;
  // set1 takes a reference and so does the caller of the lookup: give one back, as
  // X509_LOOKUP_meth_new(3) says; the store keeps the object alive.
  if (X509* cert = found ? X509_OBJECT_get0_X509(found) : nullptr) {
    ok = X509_OBJECT_set1_X509(ret, cert) == 1;
    if (ok) X509_free(cert);
  } else if (X509_CRL* crl = found ? X509_OBJECT_get0_X509_CRL(found) : nullptr) {
    ok = X509_OBJECT_set1_X509_CRL(ret, crl) == 1;
    if (ok) X509_CRL_free(crl);
  }
  X509_STORE_unlock(store);
  return ok;
}

// OpenSSL asks the lookups only for a subject that the store does not hold: read the
// files one after another until one of them brings it.
int lazy_get_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  LazyBundles* b = bundles_of(lookup);
  if (!b) return 0;
  std::lock_guard lock(b->mutex);
  while (read_next_bundle(*b)) {
    if (object_in_store(X509_LOOKUP_get_store(lookup), type, name, ret)) return 1;
  }
  return 0;
}

void lazy_free(X509_LOOKUP* lookup) { delete bundles_of(lookup); }

X509_LOOKUP_METHOD* lazy_bundle_method() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("dirlink lazy CA bundles");
    if (m) {
      X509_LOOKUP_meth_set_get_by_subject(m, lazy_get_by_subject);
      X509_LOOKUP_meth_set_free(m, lazy_free);
    }
    return m;
  }();
  return method;
}

bool currently_valid(X509_STORE_CTX* ctx, X509* cert) {
  const X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  const unsigned long flags = X509_VERIFY_PARAM_get_flags(param);
  if (flags & X509_V_FLAG_NO_CHECK_TIME) return true;
  time_t at = X509_VERIFY_PARAM_get_time(param);
  time_t* when = (flags & X509_V_FLAG_USE_CHECK_TIME) ? &at : nullptr;
  return X509_cmp_time(X509_get0_notBefore(cert), when) < 0 && X509_cmp_time(X509_get0_notAfter(cert), when) > 0;
}

// A store that already holds a certificate named like the issuer never asks the lookups,
// although an unread bundle may hold the one that really signed it (another key under
// the same name, or a renewed copy of an expired one). Read them before giving up.
int issuer_reading_bundles(X509** issuer, X509_STORE_CTX* ctx, X509* cert) {
  const int found = X509_STORE_CTX_get1_issuer(issuer, ctx, cert);
  if (found < 0 || (found == 1 && currently_valid(ctx, *issuer))) return found;
  X509_STORE* store = X509_STORE_CTX_get0_store(ctx);
  auto* b = static_cast<LazyBundles*>(X509_STORE_get_ex_data(store, bundles_index()));
  if (!b) return found;
  {
    std::lock_guard lock(b->mutex);
    if (!read_next_bundle(*b)) return found;
    while (read_next_bundle(*b)) {
    }
  }
  if (found == 1) {
    X509_free(*issuer);
    *issuer = nullptr;
  }
  return X509_STORE_CTX_get1_issuer(issuer, ctx, cert);
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The trust anchors of the TLS defaults, in OpenSSL's order: its default file, default
// directory and default store (all following SSL_CERT_FILE and SSL_CERT_DIR), the bundle
// and directories of trust_locations, and the configured CA. The directories are read by
// subject hash on demand; the files only when the chain needs them.
void add_trust_anchors(X509_STORE* store, X509& ca) {
  auto bundles = std::make_unique<LazyBundles>();
  const char* env_file = ::secure_getenv(X509_get_default_cert_file_env());
  bundles->files.emplace_back(env_file ? env_file : X509_get_default_cert_file());
  TrustLocations where = trust_locations();
  // Usually the same system bundle under another name: reading it twice would add nothing.
  if (where.file && !same_file(*where.file, bundles->files.front())) bundles->files.push_back(*where.file);

  if (X509_LOOKUP_METHOD* method = lazy_bundle_method()) {
    if (X509_LOOKUP* lazy = X509_STORE_add_lookup(store, method); lazy && !bundles_of(lazy)) {
      bundles->lookup = lazy;
      X509_STORE_set_ex_data(store, bundles_index(), bundles.get());
      X509_LOOKUP_set_method_data(lazy, bundles.release());
      X509_STORE_set_get_issuer(store, issuer_reading_bundles);
    }
  }
  if (X509_LOOKUP* dirs = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir())) {
    X509_LOOKUP_add_dir(dirs, nullptr, X509_FILETYPE_DEFAULT);
    if (X509_LOOKUP* uri = X509_STORE_add_lookup(store, X509_LOOKUP_store())) {
      X509_LOOKUP_add_store_ex(uri, nullptr, nullptr, nullptr);
    }
    for (const auto& dir : where.dirs) X509_LOOKUP_add_dir(dirs, dir.c_str(), X509_FILETYPE_PEM);
  }
  X509_STORE_add_cert(store, &ca);
}

}  // namespace

std::expected<std::shared_ptr<SSL_CTX>, ConnectError> tls_connector(const ClientIdentity& identity, X509& ca) {
  auto tls_error = [](std::string_view what) {
    return std::unexpected(ConnectError::TlsError{take_openssl_errors(what)});
  };
  ERR_clear_error();
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return tls_error("TLS context not created");
  SSL_CTX* c = ctx.get();
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1) return tls_error("minimum TLS version not set");

  // Exactly these options, not OpenSSL's own defaults added to them: empty fragments
  // stay in (they guard CBC in old protocols).
  SSL_CTX_clear_options(c, SSL_CTX_get_options(c));
  SSL_CTX_set_options(c, (SSL_OP_ALL & ~SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS) | SSL_OP_NO_COMPRESSION | SSL_OP_NO_SSLv3);
  SSL_CTX_set_mode(c, SSL_MODE_AUTO_RETRY | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE |
                          SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_set_cipher_list(c, "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK") != 1) {
    return tls_error("cipher list not accepted");
  }
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);

  // Trust anchors: every location is best effort, a failing one is skipped.
  add_trust_anchors(SSL_CTX_get_cert_store(c), ca);
  ERR_clear_error();

  if (SSL_CTX_use_certificate(c, identity.cert.get()) != 1) return tls_error("client certificate not accepted");
  if (SSL_CTX_use_PrivateKey(c, identity.key.get()) != 1) return tls_error("client key not accepted");
  for (const auto& extra : identity.chain) {
    if (SSL_CTX_add1_chain_cert(c, extra.get()) != 1) return tls_error("chain certificate not accepted");
  }
  return ctx;
}

std::expected<std::string, ConnectError> authzid_of(const ldapv3::ExtendedResponse& response) {
  if (!response.value) {
    return std::unexpected(ConnectError::LdapError{
        ldapv3::Error::failure(ldapv3::Error::Kind::protocol, "WhoAmI response without a value")});
  }
  std::string text(response.value->begin(), response.value->end());
  if (!ldapv3::is_valid_utf8(text)) {
    return std::unexpected(ConnectError::LdapError{
        ldapv3::Error::failure(ldapv3::Error::Kind::protocol, "WhoAmI response value is not valid UTF-8")});
  }
  return text;
}

std::expected<std::string, ConnectError> base_dn_from_authzid(std::string_view authzid) {
  RE2 pattern("^.*,ou=[a-z]+,", RE2::Quiet);
  if (!pattern.ok()) return std::unexpected(ConnectError::RegexError{pattern.error()});
  std::string base_dn(authzid);
  RE2::Replace(&base_dn, pattern, "");
  return base_dn;
}

}  // namespace detail

std::expected<Connected, ConnectError> connect() {
  LOG_SPAN(span, logging::Level::info, "dirlink", "connect");
  ConnectParametersBuilder builder;
  if (auto read = openldap_connect_parameters(builder); !read) {
    return std::unexpected(ConnectError::OpenLdapConnectParameterError{std::move(read.error())});
  }
  auto params = builder.build();
  if (!params) {
    LOG_ERROR("dirlink", "Building of ConnectParameters based on OpenLDAP config files failed: {}", params.error());
    default_connect_parameters(builder);
    params = builder.build();
    if (!params) {
      LOG_ERROR("dirlink",
                "Building of ConnectParameters based on OpenLDAP config files and substituting default values for "
                "missing values failed: {}",
                params.error());
      return std::unexpected(ConnectError::ParametersBuilderError{std::move(params.error())});
    }
  }
  return connect_with_parameters(std::move(*params));
}

std::expected<Connected, ConnectError> connect_with_parameters(ConnectParameters connect_parameters) {
  LOG_SPAN(span, logging::Level::info, "dirlink", "connect_with_parameters",
           [&](logging::Fields& f) { f.field("connect_parameters", connect_parameters); });

  auto cert_pem = detail::read_file_bytes(connect_parameters.client_cert_path);
  if (!cert_pem) return std::unexpected(std::move(cert_pem.error()));
  auto cert = detail::first_client_certificate(*cert_pem);
  if (!cert) return std::unexpected(std::move(cert.error()));

  auto key_pem = detail::read_file_bytes(connect_parameters.client_key_path);
  if (!key_pem) return std::unexpected(std::move(key_pem.error()));
  auto key = detail::first_private_key(*key_pem);
  if (!key) return std::unexpected(std::move(key.error()));

  auto bundle = detail::pkcs12_bundle(**key, **cert);
  if (!bundle) return std::unexpected(std::move(bundle.error()));

  auto ca_pem = detail::read_file_bytes(connect_parameters.ca_cert_path);
  if (!ca_pem) return std::unexpected(std::move(ca_pem.error()));

  auto identity = detail::open_identity(*bundle);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto ca = detail::ca_certificate(*ca_pem);
  if (!ca) return std::unexpected(std::move(ca.error()));

  auto connector = detail::tls_connector(*identity, **ca);
  if (!connector) return std::unexpected(std::move(connector.error()));

  ldapv3::Settings settings;
  settings.tls = std::move(*connector);
  settings.on_driver_error = [](const ldapv3::Error& e) { LOG_WARN("dirlink", "LDAP connection error: {}", e); };

  auto ldap = ldapv3::Connection::open(connect_parameters.url, std::move(settings));
  if (!ldap) return std::unexpected(ConnectError::LdapError{std::move(ldap.error())});

  // Empty credentials: the server takes the identity from the connection itself.
  if (auto bound = ldap->sasl_bind("EXTERNAL", {}); !bound) {
    return std::unexpected(ConnectError::LdapError{std::move(bound.error())});
  }
  auto whoami = ldap->extended("1.3.6.1.4.1.4203.1.11.3", std::nullopt);
  if (!whoami) return std::unexpected(ConnectError::LdapError{std::move(whoami.error())});
  auto authzid = detail::authzid_of(*whoami);
  if (!authzid) return std::unexpected(std::move(authzid.error()));

  auto base_dn = detail::base_dn_from_authzid(*authzid);
  if (!base_dn) return std::unexpected(std::move(base_dn.error()));
  return Connected{std::move(*ldap), std::move(*base_dn)};
}

}  // namespace dirlink

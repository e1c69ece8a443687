// The server-free steps of connect: PEM reading, the PKCS#12 identity, the TLS connector
// and the base DN from the WhoAmI identity.
#include "dirlink/connect.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include "connect_detail.hpp"

namespace dirlink::detail {
namespace {

// A self-signed EC P-256 certificate and its key, as PEM text.
struct Pem {
  // Kept apart so that tests can pair a certificate with another key or join blocks in any order.
  std::string cert;
  std::string key;
};

// The memory still belongs to the BIO and has no terminating NUL, so the text is copied by its
// length before the BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// Each call makes a new key, so two certificates differ even with the same name. Subject and
// issuer are equal and the key signs its own certificate, which lets it serve as a client
// certificate, a CA or a trust anchor.
Pem make_pem(const std::string& cn) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr cert(X509_new());
  // The field counts from zero: 2 means an X.509 v3 certificate.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  // Valid from now for an hour, as the tests that verify a chain check it against the current
  // time.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Edits the certificate's own subject in place. The first -1 lets OpenSSL measure the string,
  // the second appends the entry at the end, and 0 makes it a new RDN.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  // Copies the name, so it has to come after the CN has been added.
  X509_set_issuer_name(cert.get(), name);
  // Signing comes last because the signature covers all the fields set above.
  X509_sign(cert.get(), key.get(), EVP_sha256());

  std::unique_ptr<BIO, OpenSslDeleter<BIO_free>> cert_bio(BIO_new(BIO_s_mem()));
  std::unique_ptr<BIO, OpenSslDeleter<BIO_free>> key_bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cert_bio.get(), cert.get());
  // No cipher and no password: the key is written unencrypted and can be read back without a
  // prompt.
  PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return {bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

// A view, not a copy. Passing a temporary, as in bytes(a + b), works because the temporary lives
// until the end of the full expression and so through the call that reads it.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string subject_cn(X509& cert) {
  char buf[256];
  X509_NAME_get_text_by_NID(X509_get_subject_name(&cert), NID_commonName, buf, sizeof buf);
  return buf;
}

std::string text(const ConnectError& e) { return fmt::format("{}", e); }

TEST(PemFiles, ReadErrorsCarryTheSystemTextAlone) {
  auto missing = read_file_bytes("/nonexistent/dirlink/client.crt");
  ASSERT_FALSE(missing);
  // Compared whole, which shows that the text does not carry the path.
  EXPECT_EQ(text(missing.error()), "I/O error: No such file or directory");

  // A directory can be opened for reading on Linux, but reading from it fails, so this exercises
  // the read error rather than the open error.
  auto directory = read_file_bytes("/");
  ASSERT_FALSE(directory);
  EXPECT_EQ(text(directory.error()), "I/O error: Is a directory");
}

TEST(Pkcs12Identity, RoundTripKeepsKeyAndCertificateAndUsesFixedParameters) {
  Pem pem = make_pem("client");
  auto cert = first_client_certificate(bytes(pem.cert));
  auto key = first_private_key(bytes(pem.key));
  ASSERT_TRUE(cert && key);
  // The first star unwraps the result, the second the owning pointer; the bundle function takes
  // plain references and leaves ownership here.
  auto der = pkcs12_bundle(**key, **cert);
  ASSERT_TRUE(der) << text(der.error());

  // d2i_PKCS12 moves the pointer it is given past the bytes it has read, so it gets a separate
  // variable.
  const unsigned char* in = der->data();
  std::unique_ptr<PKCS12, OpenSslDeleter<PKCS12_free>> p12(d2i_PKCS12(nullptr, &in, static_cast<long>(der->size())));
  ASSERT_TRUE(p12);
  // Borrowed from p12 and not freed here; the null arguments below are outputs the test does not
  // need.
  const ASN1_INTEGER* mac_iter = nullptr;
  PKCS12_get0_mac(nullptr, nullptr, nullptr, &mac_iter, p12.get());
  ASSERT_NE(mac_iter, nullptr);
  EXPECT_EQ(ASN1_INTEGER_get(mac_iter), 2048);
  // With -1 OpenSSL measures the password itself. A result of 1 means that the MAC matches.
  EXPECT_EQ(PKCS12_verify_mac(p12.get(), "bundle", -1), 1);
  // The friendly name travels with the certificate bag.
  EVP_PKEY* k = nullptr;
  X509* c = nullptr;
  // Hands over ownership of key and certificate, hence the two frees below. The last argument is
  // null because no further certificates are wanted.
  ASSERT_EQ(PKCS12_parse(p12.get(), "bundle", &k, &c, nullptr), 1);
  int alias_len = 0;
  // OpenSSL exposes the friendly name as the certificate's alias. It comes with a length, and the
  // string is built from that instead of relying on a NUL.
  const unsigned char* alias = X509_alias_get0(c, &alias_len);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(alias), static_cast<std::size_t>(alias_len)), "bundle");
  EVP_PKEY_free(k);
  X509_free(c);

  auto identity = open_identity(*der);
  ASSERT_TRUE(identity) << text(identity.error());
  // The two comparisons report equality differently: X509_cmp returns 0 for equal certificates,
  // EVP_PKEY_eq returns 1 for equal keys.
  EXPECT_EQ(X509_cmp(identity->cert.get(), cert->get()), 0);
  EXPECT_EQ(EVP_PKEY_eq(identity->key.get(), key->get()), 1);
  // Only the client certificate went into the bundle, so no chain comes out.
  EXPECT_TRUE(identity->chain.empty());
}

TEST(Pkcs12Identity, BadInputsGiveTheirVariants) {
  Pem pem = make_pem("client");
  Pem other = make_pem("other");
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    const char* prefix;
  };
  // The first two cases fail on the certificate, the next two on the key. In the last one both
  // parse, and only building the bundle notices that they do not belong together.
  const Case cases[] = {
      {"empty certificate file", "", pem.key, "openssl error: "},
      {"certificate file holding only a key", pem.key, pem.key, "openssl error: "},
      {"garbage key file", pem.cert, "not pem at all\n", "openssl error: "},
      {"key file holding only a certificate", pem.cert, pem.cert, "openssl error: "},
      {"key of another certificate", pem.cert, other.key, "openssl error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs the steps in order and returns the first error, or nothing if all succeed, which the
    // assertion below turns into a failure.
    auto err = [&]() -> std::optional<ConnectError> {
      auto cert = first_client_certificate(bytes(c.cert));
      if (!cert) return cert.error();
      auto key = first_private_key(bytes(c.key));
      if (!key) return key.error();
      auto der = pkcs12_bundle(**key, **cert);
      if (!der) return der.error();
      return std::nullopt;
    }();
    ASSERT_TRUE(err);
    EXPECT_TRUE(std::holds_alternative<ConnectError::OpenSSLError>(err->value));
    EXPECT_TRUE(text(*err).starts_with(c.prefix)) << text(*err);
    // Something has to follow the prefix: OpenSSL's own reason.
    EXPECT_GT(text(*err).size(), std::string_view(c.prefix).size());
    // The queue belongs to the thread, so an entry left behind could be taken for the error of a
    // later, unrelated OpenSSL call.
    EXPECT_EQ(ERR_peek_error(), 0u) << "the error queue is taken into the text";
  }
}

TEST(Pkcs12Identity, FirstCertificateAfterOtherBlocksIsTaken) {
  Pem first = make_pem("first");
  Pem second = make_pem("second");
  // The key block in front is skipped, and of the two certificates the earlier one wins.
  auto cert = first_client_certificate(bytes(first.key + first.cert + second.cert));
  ASSERT_TRUE(cert);
  EXPECT_EQ(subject_cn(**cert), "first");

  // The order is swapped here, so the result shows that position decides and not the name.
  auto ca = ca_certificate(bytes(second.cert + first.cert));
  ASSERT_TRUE(ca);
  EXPECT_EQ(subject_cn(**ca), "second");
}

TEST(Pkcs12Identity, CaFileWithoutCertificateIsTlsError) {
  // Empty, no PEM at all, and PEM of another kind. The same contents in a client certificate file
  // give an OpenSSLError, while for the CA file the variant is TlsError.
  for (const std::string& content : {std::string(), std::string("junk\n"), make_pem("x").key}) {
    SCOPED_TRACE(content);
    auto ca = ca_certificate(bytes(content));
    ASSERT_FALSE(ca);
    EXPECT_TRUE(std::holds_alternative<ConnectError::TlsError>(ca.error().value));
    EXPECT_TRUE(text(ca.error()).starts_with("openssl: TLS error: ")) << text(ca.error());
  }
}

TEST(Pkcs12Identity, DamagedBundleIsTlsError) {
  Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x03};
  auto identity = open_identity(junk);
  ASSERT_FALSE(identity);
  // Opening a bundle reports TlsError, whereas failing to build one reports OpenSSLError.
  EXPECT_TRUE(std::holds_alternative<ConnectError::TlsError>(identity.error().value));
}

TEST(TlsConnector, HasTheFixedDefaultsIdentityAndExtraRoot) {
  Pem client = make_pem("client");
  Pem ca_pem = make_pem("test ca");
  auto cert = first_client_certificate(bytes(client.cert));
  auto key = first_private_key(bytes(client.key));
  auto identity = open_identity(*pkcs12_bundle(**key, **cert));
  auto ca = ca_certificate(bytes(ca_pem.cert));
  ASSERT_TRUE(identity && ca);

  auto ctx = tls_connector(*identity, **ca);
  ASSERT_TRUE(ctx) << text(ctx.error());
  SSL_CTX* c = ctx->get();
  // Compares the whole option mask, so one option more or less fails the test.
  EXPECT_EQ(SSL_CTX_get_options(c), 0x82020050u);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(c), TLS1_2_VERSION);
  // Zero means no upper limit: the library's highest protocol version is allowed.
  EXPECT_EQ(SSL_CTX_get_max_proto_version(c), 0);
  const long modes = SSL_MODE_AUTO_RETRY | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE |
                     SSL_MODE_RELEASE_BUFFERS;
  // Masked, so other modes may be set as well without failing the test.
  EXPECT_EQ(SSL_CTX_get_mode(c) & modes, modes);
  // On the client side this makes the handshake fail when the server's certificate does not
  // verify.
  EXPECT_EQ(SSL_CTX_get_verify_mode(c), SSL_VERIFY_PEER);
  EXPECT_EQ(X509_cmp(SSL_CTX_get0_certificate(c), cert->get()), 0);

  // The list belongs to the context and must not be freed.
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(c);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    std::string name = SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i));
    SCOPED_TRACE(name);
    // Matched as parts of OpenSSL's cipher names, so DES-CBC also catches DES-CBC3-SHA.
    for (const char* banned : {"NULL", "MD5", "RC4", "3DES", "DES-CBC", "IDEA", "SEED", "PSK", "SRP", "DSS"}) {
      EXPECT_EQ(name.find(banned), std::string::npos);
    }
  }

  // The extra root verifies a certificate it issued.
  std::unique_ptr<X509_STORE_CTX, OpenSslDeleter<X509_STORE_CTX_free>> vctx(X509_STORE_CTX_new());
  // The CA is checked against the context's own store, with no extra chain certificates. Being
  // self-signed it is its own issuer, so it verifies only if the store trusts it.
  X509_STORE_CTX_init(vctx.get(), SSL_CTX_get_cert_store(c), ca->get(), nullptr);
  EXPECT_EQ(X509_verify_cert(vctx.get()), 1);
}

// Sets a variable for one scope and puts the old state back in the destructor, which also runs
// when a failing ASSERT leaves the test early.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv can invalidate the pointer from getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  // Empty means that the variable was not set, which differs from being set to an empty string:
  // the first is unset again, the second restored.
  std::optional<std::string> old_;
};

TEST(TlsConnector, TrustLocationsFollowTheEnvironmentWhenThePathsExist) {
  // The process id keeps test runs going on at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("dirlink-trust-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto bundle = dir / "bundle.pem";
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is used.
  std::ofstream(bundle) << make_pem("anchor").cert;

  {
    ScopedEnv file("SSL_CERT_FILE", bundle.string());
    ScopedEnv certs("SSL_CERT_DIR", dir.string());
    TrustLocations where = trust_locations();
    EXPECT_EQ(where.file, bundle.string());
    ASSERT_FALSE(where.dirs.empty());
    // The directory from the environment comes first in the list; what may follow is left open.
    EXPECT_EQ(where.dirs.front(), dir.string());
  }
  {
    ScopedEnv file("SSL_CERT_FILE", (dir / "missing.pem").string());
    ScopedEnv certs("SSL_CERT_DIR", (dir / "missing").string());
    TrustLocations where = trust_locations();
    // A path that does not exist is not taken over. What is used instead depends on the machine,
    // so the test only says what it must not be.
    EXPECT_NE(where.file, (dir / "missing.pem").string());
    for (const auto& d : where.dirs) EXPECT_NE(d, (dir / "missing").string());
  }
  std::filesystem::remove_all(dir);
}

// The store starts with the configured CA alone and reads the bundle only when asked for
// a certificate it does not hold.
TEST(TlsConnector, TheBundleIsReadOnlyForACertificateTheStoreLacks) {
  auto dir = std::filesystem::temp_directory_path() / ("dirlink-lazy-" + std::to_string(::getpid()));
  // This directory stays empty, so lookups by directory find nothing and certificates can come
  // only from the bundle.
  std::filesystem::create_directories(dir / "no-hashes");
  Pem in_bundle = make_pem("in the bundle");
  // The wanted certificate stands between two others, so reading just the first one would not be
  // enough.
  std::ofstream(dir / "bundle.pem") << make_pem("first").cert << in_bundle.cert << make_pem("last").cert;
  // Both variables are set before tls_connector is called and stay set through the verifications,
  // since the bundle is read only later.
  ScopedEnv file("SSL_CERT_FILE", (dir / "bundle.pem").string());
  ScopedEnv certs("SSL_CERT_DIR", (dir / "no-hashes").string());

  Pem client = make_pem("client");
  auto cert = first_client_certificate(bytes(client.cert));
  auto key = first_private_key(bytes(client.key));
  auto identity = open_identity(*pkcs12_bundle(**key, **cert));
  auto ca = ca_certificate(bytes(make_pem("configured").cert));
  ASSERT_TRUE(identity && ca);
  auto ctx = tls_connector(*identity, **ca);
  ASSERT_TRUE(ctx) << text(ctx.error());
  X509_STORE* store = SSL_CTX_get_cert_store(ctx->get());
  // Counts what the store holds at the moment of the call; the list is borrowed from the store.
  auto objects = [&] { return sk_X509_OBJECT_num(X509_STORE_get0_objects(store)); };
  // Uses a fresh context for each check but the same store, so what one check loads is there for
  // the next.
  auto verifies = [&](X509& leaf) {
    std::unique_ptr<X509_STORE_CTX, OpenSslDeleter<X509_STORE_CTX_free>> vctx(X509_STORE_CTX_new());
    X509_STORE_CTX_init(vctx.get(), store, &leaf, nullptr);
    return X509_verify_cert(vctx.get()) == 1;
  };
  EXPECT_EQ(objects(), 1);
  EXPECT_TRUE(verifies(**ca));
  EXPECT_EQ(objects(), 1) << "the configured CA needs no bundle";

  auto from_bundle = ca_certificate(bytes(in_bundle.cert));
  ASSERT_TRUE(from_bundle);
  EXPECT_TRUE(verifies(**from_bundle));
  // The configured CA and the three certificates of the bundle: 1 + 3 = 4.
  EXPECT_EQ(objects(), 4) << "the whole bundle is in the store now";

  auto unknown = ca_certificate(bytes(make_pem("unknown").cert));
  ASSERT_TRUE(unknown);
  // Neither configured nor in the bundle: having loaded the bundle does not make other self-signed
  // certificates pass.
  EXPECT_FALSE(verifies(**unknown));
  std::filesystem::remove_all(dir);
}

TEST(BaseDn, DerivedFromTheAuthorizationIdentity) {
  struct Case {
    const char* authzid;
    const char* base_dn;
  };
  // Everything up to and including the last ",ou=<lowercase>," is removed. In the second case both
  // ou=accounts and ou=devices fit, the later one counts, and dc=a,dc=b remains. An uppercase
  // letter, a space after the comma or a missing comma after the unit prevents the match, and then
  // the identity is returned unchanged.
  const Case cases[] = {
      {"dn:cn=h1,ou=devices,dc=a,dc=b", "dc=a,dc=b"},
      {"dn:uid=root,ou=accounts,cn=h1,ou=devices,dc=a,dc=b", "dc=a,dc=b"},
      {"dn:cn=a,ou=x,ou=y,dc=b", "dc=b"},
      {"dn:cn=a,ou=Devices,dc=b", "dn:cn=a,ou=Devices,dc=b"},
      {"dn:cn=a, ou=devices,dc=b", "dn:cn=a, ou=devices,dc=b"},
      {"dn:cn=a,ou=devices", "dn:cn=a,ou=devices"},
      {"dn:cn=a,dc=b", "dn:cn=a,dc=b"},
      {"u:someone", "u:someone"},
      {"", ""},
      // Greedy: the last lowercase unit followed by a comma ends the removed part.
      {"dn:cn=a,ou=x,o=org,ou=y,dc=b", "dc=b"},
      {"dn:cn=a,ou=devices,dc=b,ou=Z,dc=c", "dc=b,ou=Z,dc=c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authzid);
    auto base = base_dn_from_authzid(c.authzid);
    // An identity without a match is not an error, not even the empty one.
    ASSERT_TRUE(base);
    EXPECT_EQ(*base, c.base_dn);
  }
}

TEST(BaseDn, WhoAmIValueMustBePresentAndUtf8) {
  // A default response has no value, which is what the first check needs.
  ldapv3::ExtendedResponse response;
  auto missing = authzid_of(response);
  ASSERT_FALSE(missing);
  EXPECT_EQ(text(missing.error()), "ldapv3: Ldap error: WhoAmI response without a value");

  // 0xC3 opens a two-byte character and must be followed by a byte from 0x80 to 0xBF. 0x28 is
  // outside that range; 0xA9 in the next value is inside it.
  response.value = Bytes{'d', 'n', ':', 0xC3, 0x28};
  auto broken = authzid_of(response);
  ASSERT_FALSE(broken);
  EXPECT_EQ(text(broken.error()), "ldapv3: Ldap error: WhoAmI response value is not valid UTF-8");

  response.value = Bytes{'d', 'n', ':', 'c', 'n', '=', 0xC3, 0xA9};
  auto fine = authzid_of(response);
  ASSERT_TRUE(fine);
  EXPECT_EQ(*fine, "dn:cn=\xC3\xA9");

  response.value = Bytes{};
  // A value that is present but empty is accepted. The "?" would appear if it were treated as an
  // error.
  EXPECT_EQ(authzid_of(response).value_or("?"), "");
}

TEST(ConnectErrorText, EachVariantHasItsPrefix) {
  struct Case {
    ConnectError error;
    const char* text;
  };
  // The texts are compared whole. Where a variant wraps another error, that error's own text
  // follows the prefix, as "`url` must be initialized" does in the first case.
  const Case cases[] = {
      {ConnectError::ParametersBuilderError{ConnectParametersBuilderError::UninitializedField{"url"}},
       "Parameters builder error: `url` must be initialized"},
      {ConnectError::OpenLdapConnectParameterError{OpenLdapConnectParameterError::RegexError{"bad"}},
       "Error retrieving OpenLDAP connect parameters: regex error: bad"},
      {ConnectError::IOError{"No such file or directory"}, "I/O error: No such file or directory"},
      {ConnectError::TlsError{"bad"}, "openssl: TLS error: bad"},
      {ConnectError::LdapError{ldapv3::Error::failure(ldapv3::Error::Kind::io, "connection refused")},
       "ldapv3: Ldap error: connection refused"},
      {ConnectError::RegexError{"missing )"}, "regex error: missing )"},
      {ConnectError::OpenSSLError{"error:1"}, "openssl error: error:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text(c.error), c.text);
  }
}

// The files are read and checked in the order client certificate, client key, CA
// certificate, before any connection is tried (the URL leads nowhere).
TEST(ConnectWithParameters, FilesAreReadAndCheckedInOrder) {
  auto dir = std::filesystem::temp_directory_path() / ("dirlink-pem-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "a-directory");
  Pem client = make_pem("client");
  Pem other = make_pem("other");
  // Returns the full path of the file it wrote; the stream is closed before that, so the content
  // is on disk.
  auto write = [&](const char* name, const std::string& content) {
    std::ofstream(dir / name) << content;
    return (dir / name).string();
  };
  const std::string cert = write("client.crt", client.cert);
  const std::string key = write("client.key", client.key);
  // This certificate did not issue the client's, which does not matter here: the cases stop before
  // a server is contacted.
  const std::string ca = write("ca.crt", other.cert);
  const std::string garbage = write("garbage.pem", "no PEM here\n");
  const std::string other_key = write("other.key", other.key);
  const std::string missing = (dir / "missing").string();
  const std::string directory = (dir / "a-directory").string();
  // The explicit length keeps the NUL and the four letters after it; without it the string would
  // end at the NUL and be empty.
  const std::string nul_junk("\0junk", 5);

  struct Case {
    const char* name;
    std::string cert, key, ca;
    const char* text_prefix;
  };
  // In the ordering cases one file is bad and those after it are missing. If a later file were
  // read first, "No such file or directory" would appear instead of the expected text.
  const Case cases[] = {
      {"all missing", missing, missing, missing, "I/O error: No such file or directory"},
      {"certificate unreadable before missing key", directory, missing, missing, "I/O error: Is a directory"},
      {"certificate invalid before missing key", garbage, missing, missing, "openssl error: "},
      {"key unreadable before missing CA", cert, directory, missing, "I/O error: Is a directory"},
      {"key invalid before missing CA", cert, garbage, missing, "openssl error: "},
      {"key of another certificate before missing CA", cert, other_key, missing, "openssl error: "},
      {"CA unreadable", cert, key, directory, "I/O error: Is a directory"},
      // Up to the NUL each path names the right file; the whole path names none.
      {"certificate path holding a NUL", cert + nul_junk, key, ca, "I/O error: Invalid argument"},
      {"key path holding a NUL", cert, key + nul_junk, ca, "I/O error: Invalid argument"},
      {"CA path holding a NUL", cert, key, ca + nul_junk, "I/O error: Invalid argument"},
      {"CA without certificate", cert, key, garbage, "openssl: TLS error: "},
      {"URL that is no LDAP URL", cert, key, ca, "ldapv3: Ldap error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto params = ConnectParametersBuilder()
                      .ca_cert_path(c.ca)
                      .client_cert_path(c.cert)
                      .client_key_path(c.key)
                      .url("http://127.0.0.1:1/")
                      .build();
    // The builder accepts any text as paths and URL, so every error below comes from
    // connect_with_parameters.
    ASSERT_TRUE(params);
    auto connected = connect_with_parameters(*params);
    ASSERT_FALSE(connected);
    const std::string t = text(connected.error());
    EXPECT_TRUE(t.starts_with(c.text_prefix)) << t;
    // For I/O errors the expected string is the complete text, so nothing such as a path may
    // follow. The other entries are only prefixes, as the library's wording comes after them.
    if (std::string_view(c.text_prefix).starts_with("I/O")) {
      EXPECT_EQ(t, c.text_prefix);
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace dirlink::detail

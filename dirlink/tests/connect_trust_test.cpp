// connect against a real TLS peer where the answer depends on the machine's own files:
// which trust locations can complete the server's chain, and host names matched against
// wildcard certificates. The whole program runs in a private mount namespace, so the
// system's OpenSSL directories and /etc/hosts can be replaced by the test's own files.
#include "dirlink/connect.hpp"

#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "connect_detail.hpp"
#include "ldapv3/runtime.hpp"
#include "testsupport/paths.hpp"
#include "testsupport/run_program.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/test_server.hpp"

namespace dirlink {
namespace {

namespace fs = std::filesystem;

constexpr const char* namespace_marker = "DIRLINK_TRUST_TEST_IN_NAMESPACE";

std::string text(const ConnectError& e) { return fmt::format("{}", e); }

using detail::OpenSslDeleter;
using detail::PkeyPtr;
using detail::X509Ptr;
using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO_free>>;

BioPtr pem_file(const fs::path& path) {
  const std::string pem = testsupport::read_file(path);
  // The memory BIO reads a copy, so the text may go.
  BioPtr bio(BIO_new(BIO_s_mem()));
  BIO_write(bio.get(), pem.data(), static_cast<int>(pem.size()));
  return bio;
}

X509Ptr read_cert(const fs::path& path) {
  return X509Ptr(PEM_read_bio_X509(pem_file(path).get(), nullptr, nullptr, nullptr));
}

std::string pem_of(X509& cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), &cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// The name under which a hashed directory holds the certificate.
std::string hashed_name(const fs::path& cert_file) {
  X509Ptr cert = read_cert(cert_file);
  EXPECT_TRUE(cert) << cert_file;
  if (!cert) return "missing.0";
  return fmt::format("{:08x}.0", X509_NAME_hash_ex(X509_get_subject_name(cert.get()), nullptr, nullptr, nullptr));
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A directory of the test seen at a system path until the end of the scope.
class BindMount {
 public:
  BindMount(const fs::path& source, const fs::path& target) : target_(target) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ADD_FAILURE() << "bind mount over " << target << ": " << std::strerror(errno);
      target_.clear();
    }
  }
  ~BindMount() {
    if (!target_.empty()) ::umount2(target_.c_str(), MNT_DETACH);
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;

 private:
  fs::path target_;
};

ConnectParameters params(const std::string& url, const fs::path& ca, const testsupport::ClientCert& client) {
  auto built = ConnectParametersBuilder()
                   .ca_cert_path(ca.string())
                   .client_cert_path(client.cert.string())
                   .client_key_path(client.key.string())
                   .url(url)
                   .build();
  EXPECT_TRUE(built);
  return *built;
}

// Expects a bound connection, or a failure while the server's certificate was checked.
void expect_outcome(const std::expected<Connected, ConnectError>& connected, bool accepted) {
  if (accepted) {
    ASSERT_TRUE(connected) << text(connected.error());
    EXPECT_EQ(connected->base_dn, "dc=example,dc=org");
    return;
  }
  ASSERT_FALSE(connected) << "connected as " << connected->base_dn;
  const auto* ldap = std::get_if<ConnectError::LdapError>(&connected.error().value);
  ASSERT_NE(ldap, nullptr) << text(connected.error());
  EXPECT_EQ(ldap->source.kind(), ldapv3::Error::Kind::tls) << text(connected.error());
}

class TrustAnchorsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_.emplace(testsupport::TestServer::start());
    files_.emplace("dirlink-trust");
    const fs::path dir = files_->path();
    auto openssl = [](std::vector<std::string> args) {
      args.insert(args.begin(), "openssl");
      auto r = testsupport::run_tool(args);
      ASSERT_EQ(r.status, 0) << r.err;
    };
    // A CA that issued nothing the server shows, and one that carries the test CA's name
    // under another key.
    for (const auto& [name, subject] :
         {std::pair{"foreign", "/CN=Foreign CA"}, {"impostor", "/O=ldapssh tests/CN=Test CA"}}) {
      openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", subject,
               "-days", "1", "-keyout", (dir / (std::string(name) + ".key")).string(), "-out",
               (dir / (std::string(name) + ".crt")).string()});
    }
    // The test CA again with its own key and name, but expired.
    X509Ptr ca = read_cert(server_->ca_cert());
    PkeyPtr key(PEM_read_bio_PrivateKey(pem_file(server_->dir() / "ca.key").get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(ca && key);
    X509_gmtime_adj(X509_getm_notBefore(ca.get()), -2 * 86400);
    X509_gmtime_adj(X509_getm_notAfter(ca.get()), -86400);
    ASSERT_GT(X509_sign(ca.get(), key.get(), EVP_sha256()), 0);
    files_->write("expired.crt", pem_of(*ca));
    files_->write("garbage.pem", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
  }
  static void TearDownTestSuite() {
    server_.reset();
    files_.reset();
  }

  static fs::path file(const char* name) { return files_->path() / name; }

  static std::optional<testsupport::TestServer> server_;
  static std::optional<testsupport::TempDir> files_;
};
std::optional<testsupport::TestServer> TrustAnchorsTest::server_;
std::optional<testsupport::TempDir> TrustAnchorsTest::files_;

// Where a case puts certificates. A bundle is a list of PEM files concatenated; a hashed
// directory holds each file under its subject hash.
struct Place {
  std::vector<fs::path> bundle{};
  std::vector<fs::path> hashed{};
};

struct TrustCase {
  const char* name;
  const char* ca;  // the configured CA: "server" or a file made by the suite
  std::optional<Place> ssl_cert_file{};
  std::optional<Place> ssl_cert_dir{};
  Place openssl_default{};  // OpenSSL's default file and directory
  Place etc_ssl_certs{};    // /etc/ssl/certs: the first probed bundle and the first fixed directory
  bool verifies = true;
};

TEST_F(TrustAnchorsTest, EachTrustLocationCanCompleteTheServersChain) {
  // OpenSSL's default file and directory lie in its own directory, which the cases replace.
  const fs::path area = X509_get_default_cert_area();
  const fs::path default_file = X509_get_default_cert_file();
  const fs::path default_dir = X509_get_default_cert_dir();
  ASSERT_EQ(default_file.parent_path(), area);
  ASSERT_EQ(default_dir.parent_path(), area);
  ASSERT_TRUE(fs::is_directory("/etc/ssl/certs"));

  const fs::path ca = server_->ca_cert();
  const fs::path foreign = file("foreign.crt");
  const fs::path impostor = file("impostor.crt");
  const fs::path garbage = file("garbage.pem");
  const Place nothing_useful{{foreign}, {foreign}};
  const TrustCase cases[] = {
      {.name = "the configured CA", .ca = "server"},
      {.name = "no location knows the CA",
       .ca = "foreign",
       .ssl_cert_file = nothing_useful,
       .ssl_cert_dir = nothing_useful,
       .openssl_default = nothing_useful,
       .etc_ssl_certs = nothing_useful,
       .verifies = false},
      {.name = "SSL_CERT_FILE", .ca = "foreign", .ssl_cert_file = Place{{foreign, ca}}},
      {.name = "SSL_CERT_DIR", .ca = "foreign", .ssl_cert_dir = Place{{}, {ca}}},
      {.name = "the probed bundle", .ca = "foreign", .etc_ssl_certs = Place{{foreign, ca}}},
      {.name = "the probed bundle when SSL_CERT_FILE does not exist",
       .ca = "foreign",
       .ssl_cert_file = Place{},
       .etc_ssl_certs = Place{{foreign, ca}}},
      {.name = "not the probed bundle when SSL_CERT_FILE exists",
       .ca = "foreign",
       .ssl_cert_file = Place{{foreign}},
       .etc_ssl_certs = Place{{ca}},
       .verifies = false},
      {.name = "OpenSSL's default file", .ca = "foreign", .openssl_default = Place{{foreign, ca}}},
      {.name = "OpenSSL's default directory", .ca = "foreign", .openssl_default = Place{{}, {ca}}},
      {.name = "the fixed directory /etc/ssl/certs", .ca = "foreign", .etc_ssl_certs = Place{{}, {ca}}},
      {.name = "a bundle that does not load is skipped",
       .ca = "foreign",
       .ssl_cert_file = Place{{garbage}},
       .ssl_cert_dir = Place{{}, {ca}}},
      {.name = "another key under the configured CA's name", .ca = "impostor", .ssl_cert_file = Place{{ca}}},
      {.name = "an expired copy of the configured CA", .ca = "expired", .ssl_cert_file = Place{{ca}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir scratch("dirlink-trust-case");
    // Writes the bundle of `place` to `bundle` and its hashed files into `hashed`.
    auto lay_out = [](const Place& place, const fs::path& bundle, const fs::path& hashed) {
      fs::create_directories(bundle.parent_path());
      fs::create_directories(hashed);
      if (!place.bundle.empty()) {
        std::string pem;
        for (const auto& f : place.bundle) pem += testsupport::read_file(f);
        testsupport::write_file(bundle, pem);
      }
      for (const auto& f : place.hashed) testsupport::write_file(hashed / hashed_name(f), testsupport::read_file(f));
    };
    const fs::path area_dir = scratch.path() / "area";
    lay_out(c.openssl_default, area_dir / default_file.filename(), area_dir / default_dir.filename());
    const fs::path certs_dir = scratch.path() / "etc-ssl-certs";
    lay_out(c.etc_ssl_certs, certs_dir / "ca-certificates.crt", certs_dir);
    std::optional<std::string> cert_file;
    if (c.ssl_cert_file) {
      cert_file = (scratch.path() / "env-file" / "bundle.pem").string();
      lay_out(*c.ssl_cert_file, *cert_file, scratch.path() / "env-file");
    }
    std::optional<std::string> cert_dir;
    if (c.ssl_cert_dir) {
      cert_dir = (scratch.path() / "env-dir").string();
      lay_out(*c.ssl_cert_dir, *cert_dir + "/unused.pem", *cert_dir);
    }

    BindMount openssl_area(area_dir, area);
    BindMount etc_ssl_certs(certs_dir, "/etc/ssl/certs");
    ScopedEnv file_env("SSL_CERT_FILE", cert_file);
    ScopedEnv dir_env("SSL_CERT_DIR", cert_dir);
    const fs::path configured = std::string_view(c.ca) == "server" ? ca : file((std::string(c.ca) + ".crt").c_str());
    auto connected = connect_with_parameters(params(server_->ldaps_url(), configured, server_->client_cert()));
    expect_outcome(connected, c.verifies);
  }
}

// A server whose certificate carries the given subjectAltName, from the test server script
// itself (the server of the harness always names 127.0.0.1 and localhost).
class NamedServer {
 public:
  explicit NamedServer(const std::string& names) : dir_("dirlink-named-server") {
    auto r = testsupport::run_tool({testsupport::ldapserver_script().string(), "start",
                                    (dir_.path() / "server").string(), "--server-names", names});
    if (r.status != 0) throw std::runtime_error("ldapserver start failed: " + r.err);
    const std::string env = testsupport::read_file(dir_.path() / "server" / "env");
    for (std::size_t at = 0; at < env.size();) {
      std::size_t end = env.find('\n', at);
      if (end == std::string::npos) end = env.size();
      const std::string line = env.substr(at, end - at);
      if (line.starts_with("LDAPS_URL=")) ldaps_url_ = line.substr(10);
      if (line.starts_with("SLAPD_PID=")) pid_ = std::stoi(line.substr(10));
      at = end + 1;
    }
  }
  ~NamedServer() {
    testsupport::run_tool({testsupport::ldapserver_script().string(), "stop", (dir_.path() / "server").string()});
    // slapd was handed to this process (a subreaper) when the script ended.
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  NamedServer(const NamedServer&) = delete;
  NamedServer& operator=(const NamedServer&) = delete;

  // The URL for `host` at this server's ldaps port.
  std::string url(const std::string& host) const {
    return "ldaps://" + host + ldaps_url_.substr(ldaps_url_.rfind(':'));
  }
  fs::path ca() const { return file("ca.crt"); }
  testsupport::ClientCert client() const { return {file("client.crt"), file("client.key")}; }
  fs::path server_cert() const { return file("server.crt"); }

 private:
  fs::path file(const char* name) const { return dir_.path() / "server" / name; }

  testsupport::TempDir dir_;
  std::string ldaps_url_;
  pid_t pid_ = -1;
};

TEST(WildcardServerNames, AFullWildcardCoversOneLabelAndAPartialOneNothing) {
  // The names resolve to the loopback address through our own /etc/hosts.
  testsupport::TempDir hosts("dirlink-hosts");
  const fs::path hosts_file = hosts.write("hosts", "127.0.0.1 localhost fox.example.test a.fox.example.test\n");
  BindMount etc_hosts(hosts_file, "/etc/hosts");

  NamedServer full("DNS:*.example.test");
  NamedServer partial("DNS:f*.example.test");
  // The partial wildcard would match if partial wildcards were allowed: the refusal
  // below is the client's doing.
  X509Ptr partial_cert = read_cert(partial.server_cert());
  ASSERT_TRUE(partial_cert);
  EXPECT_EQ(X509_check_host(partial_cert.get(), "fox.example.test", 0, 0, nullptr), 1);

  struct Case {
    const char* name;
    const NamedServer& server;
    const char* host;
    bool accepted;
  };
  const Case cases[] = {
      {"full wildcard, one label", full, "fox.example.test", true},
      {"full wildcard, two labels", full, "a.fox.example.test", false},
      {"partial wildcard", partial, "fox.example.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connected = connect_with_parameters(params(c.server.url(c.host), c.server.ca(), c.server.client()));
    expect_outcome(connected, c.accepted);
  }
}

}  // namespace
}  // namespace dirlink

// Starts this program again inside a private mount namespace (as root there, so it may
// mount), where the bind mounts of the tests are seen by this process alone.
int main(int argc, char** argv) {
  using dirlink::namespace_marker;
  if (!std::getenv(namespace_marker)) {
    std::error_code ec;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) {
      std::fprintf(stderr, "cannot find this program: %s\n", ec.message().c_str());
      return 1;
    }
    ::setenv(namespace_marker, "1", 1);
    std::vector<const char*> args = {"unshare"};
    if (::geteuid() != 0) args.insert(args.end(), {"--user", "--map-root-user"});
    args.insert(args.end(), {"--mount", "--", self.c_str()});
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("unshare", const_cast<char* const*>(args.data()));
    std::perror("unshare");
    return 1;
  }
  // The configuration is read now, before any case hides OpenSSL's directory.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  // The test server script leaves slapd running when it ends; as a subreaper this process
  // inherits it and can wait for it.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  ::testing::InitGoogleTest(&argc, argv);
  asio::thread_pool pool(2);
  ldapv3::set_runtime(pool.get_executor());
  return RUN_ALL_TESTS();
}

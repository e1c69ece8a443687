// connect against a real slapd: ldaps with the client certificate, ldap and ldapi, the
// TLS failures that must surface as LDAP client errors, and the configuration events.
#include "dirlink/connect.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "dirlink/search.hpp"
#include "ldapv3/runtime.hpp"
#include "logging/logging.hpp"
#include "testsupport/run_program.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/test_server.hpp"
#include "testsupport/text.hpp"

namespace dirlink {
namespace {

// Registered below as a global environment, so its SetUp runs before the first suite's
// SetUpTestSuite, and the pool lives until the framework destroys the environment after the last
// test.
class Runtime : public ::testing::Environment {
 public:
  void SetUp() override { ldapv3::set_runtime(pool_.get_executor()); }

 private:
  // The executor handed out in SetUp is usable only while this pool exists, which is why the pool
  // is a member and not a local of SetUp.
  asio::thread_pool pool_{2};
};
// The call runs during static initialization, before the tests start. GoogleTest takes ownership
// of the object, so it must not be deleted here; the pointer only gives the call a place to run.
const auto* const runtime_env = ::testing::AddGlobalTestEnvironment(new Runtime);

// Captures the log lines of the test, without styling.
class LogCapture {
 public:
  // The sink holds `this`, so the object has to stay at its address for as long as the sink is
  // installed. Create it before the call whose log lines are wanted.
  explicit LogCapture(std::string filter) {
    logging::reinstall_for_testing({std::move(filter), false}, [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      // Copies the text, because the view need not outlive the callback.
      lines_.emplace_back(line);
    });
  }
  // Replaces the sink before the members are destroyed; a later log line would otherwise write
  // into a dead vector. It does not bring back an earlier configuration: afterwards the filter is
  // "error" and lines are dropped.
  ~LogCapture() {
    logging::reinstall_for_testing({"error", false}, [](std::string_view) {});
  }
  // Returns a copy made under the lock, so a test can walk the lines while the sink is still being
  // called.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

std::string text(const ConnectError& e) { return fmt::format("{}", e); }

class ConnectTest : public ::testing::Test {
 protected:
  // Runs once per suite, not once per test. ConnectConfigTest inherits it, so that suite gets a
  // server and a foreign CA of its own, put into the same static members after the teardown has
  // emptied them.
  static void SetUpTestSuite() {
    // Two entries are enough: the suffix that the base DN must equal, and the unit that the search
    // test reads back.
    server_.emplace(testsupport::TestServer::start({.ldif_texts = {R"(dn: dc=example,dc=org
objectClass: dcObject
objectClass: organization
dc: example
o: Example

dn: ou=devices,dc=example,dc=org
objectClass: organizationalUnit
ou: devices
)"}}));
    foreign_ca_.emplace("dirlink-foreign-ca");
    // A CA of its own that issued neither the server's nor the client's certificate.
    auto r = testsupport::run_tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=Foreign CA", "-days", "1",
                                    "-keyout", (foreign_ca_->path() / "ca.key").string(), "-out",
                                    (foreign_ca_->path() / "ca.crt").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // Also self-signed, so the server's CA has not issued it. Its subject follows the served tree
    // down to ou=devices, which leaves the issuer, not an odd name, as the ground for rejection.
    r = testsupport::run_tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                               "-nodes", "-subj", "/DC=org/DC=example/OU=devices/CN=rogue", "-days", "1", "-keyout",
                               (foreign_ca_->path() / "rogue.key").string(), "-out",
                               (foreign_ca_->path() / "rogue.crt").string()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Destroys both while the test program is still running instead of leaving them to static
  // destruction.
  static void TearDownTestSuite() {
    server_.reset();
    foreign_ca_.reset();
  }

  // Each test overrides only what it is about: the CA path, the client pair or neither, with the
  // rest taken from the running server. Building does not look at the files, so a path such as
  // /nonexistent/ca.crt gets through here and fails in connect_with_parameters.
  static ConnectParameters params(const std::string& url, std::optional<std::string> ca = std::nullopt,
                                  std::optional<testsupport::ClientCert> client = std::nullopt) {
    auto cert = client.value_or(server_->client_cert());
    auto built = ConnectParametersBuilder()
                     .ca_cert_path(ca.value_or(server_->ca_cert().string()))
                     .client_cert_path(cert.cert.string())
                     .client_key_path(cert.key.string())
                     .url(url)
                     .build();
    // ASSERT_TRUE cannot be used here, since it returns without a value and this function has a
    // result.
    EXPECT_TRUE(built);
    return *built;
  }

  // Names a file in the foreign directory: ca.crt, ca.key, rogue.crt or rogue.key.
  static std::string foreign(const char* name) { return (foreign_ca_->path() / name).string(); }

  static std::optional<testsupport::TestServer> server_;
  static std::optional<testsupport::TempDir> foreign_ca_;
};
std::optional<testsupport::TestServer> ConnectTest::server_;
std::optional<testsupport::TempDir> ConnectTest::foreign_ca_;

TEST_F(ConnectTest, LdapsBindsWithTheClientCertificateAndDerivesTheBaseDn) {
  auto connected = connect_with_parameters(params(server_->ldaps_url()));
  ASSERT_TRUE(connected) << text(connected.error());
  EXPECT_EQ(connected->base_dn, "dc=example,dc=org");

  // The connection stays usable for any number of searches, and the identity can read.
  for (int i = 0; i < 3; ++i) {
    // Scope base returns the named entry alone, hence exactly one result for each search.
    auto entries = ldap_search(connected->ldap, "ou=devices," + connected->base_dn, ldapv3::Scope::base,
                               "(objectClass=*)", {"ou"});
    ASSERT_TRUE(entries) << fmt::format("{}", entries.error());
    ASSERT_EQ(entries->size(), 1u);
  }
}

TEST_F(ConnectTest, IdentityWithoutLowercaseUnitKeepsItsPrefix) {
  // This subject has no unit at all, so there is nothing to cut off, and the identity comes back
  // whole with its "dn:" in front. The DN form lists the subject's parts in reverse:
  // /DC=org/DC=example/CN=upper becomes cn=upper,dc=example,dc=org.
  auto cert = server_->make_client_cert("upper", "/DC=org/DC=example/CN=upper");
  auto connected = connect_with_parameters(params(server_->ldaps_url(), std::nullopt, cert));
  ASSERT_TRUE(connected) << text(connected.error());
  EXPECT_EQ(connected->base_dn, "dn:cn=upper,dc=example,dc=org");
}

TEST_F(ConnectTest, LdapiBindsAsThePeerCredentials) {
  auto connected = connect_with_parameters(params(server_->ldapi_url()));
  ASSERT_TRUE(connected) << text(connected.error());
  // No ",ou=<unit>," in the peer identity: the base DN is the whole identity.
  EXPECT_TRUE(connected->base_dn.starts_with("dn:gidNumber=")) << connected->base_dn;
  // The middle depends on the account that runs the tests, so only the fixed start and end are
  // compared.
  EXPECT_TRUE(connected->base_dn.ends_with(",cn=peercred,cn=external,cn=auth")) << connected->base_dn;
}

TEST_F(ConnectTest, PlainLdapStillNeedsThePemFilesAndGetsNoExternal) {
  // Only the CA path is wrong and the URL needs no TLS, yet the call fails on the file: the PEM
  // files are read whatever the scheme is.
  auto missing = connect_with_parameters(params(server_->ldap_url(), "/nonexistent/ca.crt"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(text(missing.error()), "I/O error: No such file or directory");

  // Without TLS the server has no identity to take: authMethodNotSupported.
  auto plain = connect_with_parameters(params(server_->ldap_url()));
  ASSERT_FALSE(plain);
  const auto* ldap = std::get_if<ConnectError::LdapError>(&plain.error().value);
  ASSERT_NE(ldap, nullptr) << text(plain.error());
  // A server result means that the server answered the bind; a broken connection would leave this
  // pointer null.
  ASSERT_NE(ldap->source.server_result(), nullptr) << text(plain.error());
  EXPECT_EQ(ldap->source.server_result()->rc, 7u);
  EXPECT_TRUE(text(plain.error()).starts_with("ldapv3: Ldap error: ")) << text(plain.error());
}

TEST_F(ConnectTest, ServerCertificateThatDoesNotVerifyFailsOpeningTheConnection) {
  struct Case {
    const char* name;
    std::string url;
    std::string ca;
  };
  const std::string port = server_->ldaps_url().substr(server_->ldaps_url().rfind(':'));
  const Case cases[] = {
      {"server certificate from another CA", server_->ldaps_url(), foreign("ca.crt")},
      // The same address written so that it is no IP address: a host name the
      // certificate does not carry.
      {"host name the certificate does not name", "ldaps://127.1" + port, server_->ca_cert().string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connected = connect_with_parameters(params(c.url, c.ca));
    ASSERT_FALSE(connected);
    const auto* ldap = std::get_if<ConnectError::LdapError>(&connected.error().value);
    ASSERT_NE(ldap, nullptr) << text(connected.error());
    EXPECT_EQ(ldap->source.kind(), ldapv3::Error::Kind::tls) << text(connected.error());
  }
  // The control: the same server by its address, with the right CA.
  auto control = connect_with_parameters(params("ldaps://localhost" + port));
  // Built from the same port string as the host name case, so a wrongly cut port would show here
  // as well.
  EXPECT_TRUE(control) << text(control.error());
}

TEST_F(ConnectTest, TrustFromSslCertFileWorksWithoutTheCaFile) {
  // The CA file names a foreign CA; the server's CA comes from SSL_CERT_FILE.
  const std::string path = server_->ca_cert().string();
  const char* old = std::getenv("SSL_CERT_FILE");
  // Copied before setenv, which may invalidate the pointer from getenv. An unset variable stays
  // distinct from an empty one, so that it can be unset again.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("SSL_CERT_FILE", path.c_str(), 1);
  auto connected = connect_with_parameters(params(server_->ldaps_url(), foreign("ca.crt")));
  // Restored before the assertions, because a failing ASSERT_TRUE leaves the test at once and
  // would pass the changed variable on to later tests.
  if (saved) {
    ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  ASSERT_TRUE(connected) << text(connected.error());
  EXPECT_EQ(connected->base_dn, "dc=example,dc=org");
}

TEST_F(ConnectTest, ClientCertificateTheServerRejectsFailsTheBind) {
  LogCapture log("dirlink=warn");
  // Certificate and key belong together, so the local check of the pair passes and the failure has
  // to come from the server's side.
  auto connected = connect_with_parameters(
      params(server_->ldaps_url(), std::nullopt, testsupport::ClientCert{foreign("rogue.crt"), foreign("rogue.key")}));
  ASSERT_FALSE(connected);
  const auto* ldap = std::get_if<ConnectError::LdapError>(&connected.error().value);
  ASSERT_NE(ldap, nullptr) << text(connected.error());
  // The server closes the connection after the handshake; no LDAP result ever comes.
  EXPECT_EQ(ldap->source.server_result(), nullptr) << text(connected.error());

  auto lines = log.lines();
  // Guards the calls to front() below.
  ASSERT_FALSE(lines.empty()) << text(connected.error());
  EXPECT_NE(lines.front().find(" WARN "), std::string::npos) << lines.front();
  EXPECT_NE(lines.front().find("dirlink: LDAP connection error: "), std::string::npos) << lines.front();
}

// connect() itself, with HOME and /etc/ldap made for each run by the program runner.
class ConnectConfigTest : public ConnectTest {
 protected:
  // Runs the probe as a separate process, since connect() reads fixed places. The tests pass
  // std::nullopt for a configuration file that is to be absent.
  static testsupport::RunResult run_probe(std::optional<std::string> ldaprc, std::optional<std::string> ldap_conf,
                                          bool default_files) {
    testsupport::RunOptions run;
    run.program = CONNECT_PROBE_PATH;
    // The tests match plain text such as " ERROR ", which styling codes could break up.
    run.env = {{"NO_COLOR", "1"}};
    run.ldaprc = std::move(ldaprc);
    run.ldap_conf = std::move(ldap_conf);
    // The file names are the ones connect() falls back to when the configuration gives no paths.
    // The contents are copied because the probe has a home of its own.
    if (default_files) {
      auto cert = server_->client_cert();
      run.home_files = {{"ca.crt", testsupport::read_file(server_->ca_cert())},
                        {"client.crt", testsupport::read_file(cert.cert)},
                        {"client.key", testsupport::read_file(cert.key)}};
    }
    return testsupport::run_program(run);
  }
};

constexpr std::string_view first_event =
    "dirlink: Building of ConnectParameters based on OpenLDAP config files failed: ";
constexpr std::string_view second_event =
    "dirlink: Building of ConnectParameters based on OpenLDAP config files and substituting default values for "
    "missing values failed: ";

TEST_F(ConnectConfigTest, CompleteConfigurationLogsNothing) {
  // Without the default files, success shows that the paths came from .ldaprc. Comparing the whole
  // output also rules out any log line.
  auto r = run_probe(server_->ldaprc(), "URI " + server_->ldaps_url() + "\n", false);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "connected: dc=example,dc=org\n");
}

TEST_F(ConnectConfigTest, MissingLdaprcLogsOnceAndUsesTheDefaultFiles) {
  auto r = run_probe(std::nullopt, "URI " + server_->ldaps_url() + "\n", true);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  auto lines = testsupport::split_lines(r.out);
  // One event and the result; a second event would make three lines.
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_NE(lines[0].find(" ERROR "), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(std::string(first_event) + "`ca_cert_path` must be initialized")) << lines[0];
  EXPECT_EQ(lines[1], "connected: dc=example,dc=org");
}

TEST_F(ConnectConfigTest, NoUriAnywhereLogsBothEventsAndFails) {
  // The default files can stand in for the three paths, but the URL has no default, so the second
  // attempt fails too, now on `url`.
  auto r = run_probe(std::nullopt, "# no URI here\nBASE dc=example,dc=org\n", true);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  auto lines = testsupport::split_lines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_TRUE(lines[0].ends_with(std::string(first_event) + "`ca_cert_path` must be initialized")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(std::string(second_event) + "`url` must be initialized")) << lines[1];
  EXPECT_EQ(lines[2], "failed: Parameters builder error: `url` must be initialized");

  // With every path in .ldaprc the first event names the url too.
  r = run_probe("TLS_CACERT ca.crt\nTLS_CERT client.crt\nTLS_KEY client.key\n", std::nullopt, true);
  lines = testsupport::split_lines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_TRUE(lines[0].ends_with(std::string(first_event) + "`url` must be initialized")) << lines[0];
}

TEST_F(ConnectConfigTest, UnreadableLdapConfIsAConfigurationError) {
  // The byte \xff cannot occur in UTF-8 text. Unlike a missing value, this ends the call with an
  // error that no default can cover.
  auto r = run_probe(std::nullopt, "URI \xff\n", true);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  auto lines = testsupport::split_lines(r.out);
  ASSERT_FALSE(lines.empty());
  // Only the prefix is compared, which leaves the rest of the I/O text open.
  EXPECT_TRUE(lines.back().starts_with("failed: Error retrieving OpenLDAP connect parameters: I/O error: "))
      << lines.back();
}

}  // namespace
}  // namespace dirlink

// A private slapd for one test: throwaway CA, our test schema, the test's LDIF, loopback
// listeners for ldaps (client certificate demanded), ldap and ldapi. Stopped on destruction.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "testsupport/run_program.hpp"

namespace testsupport {

struct ServerOptions {
  // Loaded in this order: first the files, then the texts. Both may hold
  // {{sshkey:TYPE:NAME:FIELD}} placeholders (see tests/server/ldapserver).
  std::vector<std::filesystem::path> ldif_files{};
  std::vector<std::string> ldif_texts{};
  // Schema in which the ssh attributes take any value any number of times.
  bool lax = false;
  std::string suffix = "dc=example,dc=org";
  // slapd `limits` clauses, e.g. size_limit("cn=web.example.org,ou=devices,dc=example,dc=org", 3).
  std::vector<std::string> limits{};
};

// A limits clause capping the entries returned to one bound identity.
std::string size_limit(std::string_view identity_dn, int entries);

struct ClientCert {
  std::filesystem::path cert{};
  std::filesystem::path key{};
};

// The subject that the default client certificate carries, as bound through EXTERNAL.
inline constexpr std::string_view default_client_identity =
    "cn=web.example.org,ou=devices,dc=example,dc=org";

class TestServer {
 public:
  // Starts a server; throws HarnessError (with slapd's or slapadd's words) on failure.
  static TestServer start(const ServerOptions& options = {});

  TestServer(TestServer&& other) noexcept;
  TestServer& operator=(TestServer&& other) noexcept;
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  ~TestServer();

  const std::string& ldaps_url() const { return ldaps_url_; }
  const std::string& ldap_url() const { return ldap_url_; }
  const std::string& ldapi_url() const { return ldapi_url_; }
  const std::string& base_dn() const { return base_dn_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path ca_cert() const { return dir_ / "ca.crt"; }
  pid_t slapd_pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  // The certificate for "/DC=org/DC=example/OU=devices/CN=web.example.org".
  ClientCert client_cert() const;
  // Issues another client certificate from the test CA; `subject` in openssl -subj form.
  ClientCert make_client_cert(const std::string& name, const std::string& subject) const;
  // A .ldaprc naming this server's CA and the given client certificate and key.
  std::string ldaprc(const ClientCert& cert) const;
  std::string ldaprc() const { return ldaprc(client_cert()); }
  // The private key generated for an {{sshkey:...:NAME:...}} placeholder (".pub" beside it).
  std::filesystem::path ssh_key(std::string_view name) const;

  // ldapsearch over ldaps with the default client certificate and SASL EXTERNAL.
  // Returns its output; throws HarnessError when it exits with another status than 0.
  std::string ldapsearch(const std::vector<std::string>& args) const;
  // The same, returning the whole result whatever the status.
  RunResult ldapsearch_result(const std::vector<std::string>& args) const;

  // Stops slapd and waits for it to end; safe to call more than once.
  void stop();

 private:
  TestServer() = default;
  void release() noexcept;

  std::filesystem::path dir_;
  std::string ldaps_url_;
  std::string ldap_url_;
  std::string ldapi_url_;
  std::string base_dn_;
  pid_t pid_ = -1;
};

}  // namespace testsupport

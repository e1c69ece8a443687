// TestServer drives tests/server/ldapserver and reaps the slapd it leaves running.
#include "testsupport/test_server.hpp"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>

#include <fmt/format.h>
#include <fmt/std.h>

#include "process.hpp"
#include "testsupport/harness_error.hpp"
#include "testsupport/paths.hpp"
#include "testsupport/temp_dir.hpp"

namespace testsupport {
namespace {

// The script returns while slapd runs on; as a subreaper this process inherits the
// orphan and can wait for it, instead of it lingering as a zombie under PID 1.
void become_subreaper() {
  static std::once_flag once;
  std::call_once(once, [] { prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); });
}

RunResult script(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ldapserver_script().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_tool(argv);
}

// Reads DIR/env: VAR=value lines, the value possibly single-quoted.
std::string env_value(const std::string& env, std::string_view name) {
  std::string_view rest(env);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == '=') {
      auto value = line.substr(name.size() + 1);
      if (!value.starts_with('\'')) return std::string(value);
      std::string out;
      // 'a'\''b' style: drop the quotes, keep escaped quotes.
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
          out += value[++i];
        } else if (value[i] != '\'') {
          out += value[i];
        }
      }
      return out;
    }
  }
  throw HarnessError(fmt::format("server env file lacks {}", name));
}

}  // namespace

std::string size_limit(std::string_view identity_dn, int entries) {
  return fmt::format("dn.exact=\"{}\" size={}", identity_dn, entries);
}

TestServer TestServer::start(const ServerOptions& options) {
  become_subreaper();
  TempDir dir("ldapssh-slapd");
  TestServer server;
  std::vector<std::string> args = {"start", dir.path().string()};
  if (options.lax) args.emplace_back("--lax");
  args.insert(args.end(), {"--suffix", options.suffix});
  for (const auto& l : options.limits) args.insert(args.end(), {"--limits", l});
  for (const auto& f : options.ldif_files) args.push_back(f.string());
  // Inline LDIF lives outside DIR, which the script wants empty.
  TempDir inline_ldif("ldapssh-ldif");
  for (std::size_t i = 0; i < options.ldif_texts.size(); ++i) {
    args.push_back(inline_ldif.write(fmt::format("{}.ldif", i), options.ldif_texts[i]).string());
  }
  auto r = script(args);
  // From here the server object owns the directory and cleans it up on any throw.
  server.dir_ = dir.release();
  if (r.status != 0) {
    throw HarnessError(fmt::format("ldapserver start failed ({}): {}{}", r.status, r.out, r.err));
  }
  auto env = read_file(server.dir_ / "env");
  server.pid_ = std::stoi(env_value(env, "SLAPD_PID"));
  server.ldaps_url_ = env_value(env, "LDAPS_URL");
  server.ldap_url_ = env_value(env, "LDAP_URL");
  server.ldapi_url_ = env_value(env, "LDAPI_URL");
  server.base_dn_ = env_value(env, "BASE_DN");
  return server;
}

TestServer::TestServer(TestServer&& other) noexcept
    : dir_(std::move(other.dir_)),
      ldaps_url_(std::move(other.ldaps_url_)),
      ldap_url_(std::move(other.ldap_url_)),
      ldapi_url_(std::move(other.ldapi_url_)),
      base_dn_(std::move(other.base_dn_)),
      pid_(other.pid_) {
  other.dir_.clear();
  other.pid_ = -1;
}

TestServer& TestServer::operator=(TestServer&& other) noexcept {
  if (this != &other) {
    release();
    dir_ = std::move(other.dir_);
    ldaps_url_ = std::move(other.ldaps_url_);
    ldap_url_ = std::move(other.ldap_url_);
    ldapi_url_ = std::move(other.ldapi_url_);
    base_dn_ = std::move(other.base_dn_);
    pid_ = other.pid_;
    other.dir_.clear();
    other.pid_ = -1;
  }
  return *this;
}

TestServer::~TestServer() { release(); }

void TestServer::release() noexcept {
  try {
    stop();
  } catch (...) {
    // A destructor must not throw; the process is reaped below regardless.
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

void TestServer::stop() {
  if (pid_ <= 0) return;
  auto r = script({"stop", dir_.string()});
  // slapd is our child by now (subreaper); without the script it still must end.
  detail::terminate_and_reap(pid_, std::chrono::seconds(5));
  pid_ = -1;
  if (r.status != 0) throw HarnessError(fmt::format("ldapserver stop failed: {}", r.err));
}

ClientCert TestServer::client_cert() const { return {dir_ / "client.crt", dir_ / "client.key"}; }

ClientCert TestServer::make_client_cert(const std::string& name, const std::string& subject) const {
  auto r = script({"cert", dir_.string(), name, subject});
  if (r.status != 0) throw HarnessError(fmt::format("ldapserver cert failed: {}", r.err));
  return {dir_ / (name + ".crt"), dir_ / (name + ".key")};
}

std::string TestServer::ldaprc(const ClientCert& cert) const {
  return fmt::format("TLS_CACERT {}\nTLS_CERT {}\nTLS_KEY {}\n", ca_cert().string(), cert.cert.string(),
                     cert.key.string());
}

std::filesystem::path TestServer::ssh_key(std::string_view name) const { return dir_ / "keys" / name; }

RunResult TestServer::ldapsearch_result(const std::vector<std::string>& args) const {
  std::vector<std::string> a = {"search", dir_.string()};
  a.insert(a.end(), args.begin(), args.end());
  return script(a);
}

std::string TestServer::ldapsearch(const std::vector<std::string>& args) const {
  auto r = ldapsearch_result(args);
  if (r.status != 0) throw HarnessError(fmt::format("ldapsearch exited with {}: {}", r.status, r.err));
  return r.out;
}

}  // namespace testsupport

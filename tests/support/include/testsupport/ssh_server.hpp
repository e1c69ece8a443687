// A real sshd on a free loopback port, for checking generated files with OpenSSH itself.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

#include "testsupport/run_program.hpp"

namespace testsupport {

struct SshServerOptions {
  // Content of the AuthorizedKeysFile.
  std::string authorized_keys{};
  // Private host keys to serve; when empty a fresh ed25519 key is made.
  std::vector<std::filesystem::path> host_keys{};
  // Further sshd_config lines.
  std::string extra_config{};
};

struct SshClientOptions {
  std::filesystem::path identity{};
  std::filesystem::path known_hosts{};
  // Login name; the current user when empty.
  std::string user{};
  // Host to connect to (the known_hosts lookup uses it with the port).
  std::string host = "127.0.0.1";
  std::vector<std::string> extra_options{};  // each passed as "-o VALUE"
};

class SshServer {
 public:
  // Throws HarnessError when sshd does not come up.
  static SshServer start(const SshServerOptions& options);

  SshServer(SshServer&& other) noexcept;
  SshServer& operator=(SshServer&& other) noexcept;
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;
  ~SshServer();

  int port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path authorized_keys_path() const { return dir_ / "authorized_keys"; }
  // The public host keys, one "type base64" line each, in the order served.
  const std::vector<std::string>& host_public_keys() const { return host_public_keys_; }
  // The known_hosts line that trusts this server's first host key under `host`.
  std::string known_hosts_line(const std::string& host = "127.0.0.1") const;

  void set_authorized_keys(const std::string& content) const;

  // Runs `ssh ... command` against this server: BatchMode, StrictHostKeyChecking=yes,
  // no configuration file, only the given identity and known_hosts file.
  RunResult ssh(const SshClientOptions& client, const std::string& command) const;

  void stop();

 private:
  SshServer() = default;
  void release() noexcept;

  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::vector<std::string> host_public_keys_;
};

}  // namespace testsupport

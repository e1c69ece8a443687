// Runs a built program as a user would, with a fresh HOME and a private view of
// /etc/ldap (and /etc/openldap), so the machine's own LDAP configuration is never read.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct RunResult {
  // Exit status; 128 + signal number when the program was killed by a signal.
  int status = -1;
  std::string out{};
  std::string err{};
};

enum class StdoutMode {
  capture,      // a pipe read to its end into RunResult::out
  closed,       // descriptor 1 closed when the program starts
  broken_pipe,  // a pipe whose reading end is already closed, so every write fails with EPIPE
};

struct RunOptions {
  std::filesystem::path program{};
  std::vector<std::string> args{};
  // Added to a clean environment of PATH and HOME (and sanitizer options when set);
  // an entry here replaces one of those.
  std::vector<std::pair<std::string, std::string>> env{};
  // Names removed from the environment, e.g. "HOME".
  std::vector<std::string> unset_env{};
  // Written to HOME/.ldaprc when set.
  std::optional<std::string> ldaprc{};
  // Further files created in HOME: relative name and content.
  std::vector<std::pair<std::string, std::string>> home_files{};
  // Content of /etc/ldap/ldap.conf; when unset, /etc/ldap is seen empty.
  std::optional<std::string> ldap_conf{};
  // Content of /etc/openldap/ldap.conf; when unset, /etc/openldap is seen empty or absent.
  std::optional<std::string> openldap_conf{};
  // Working directory; the HOME directory when unset.
  std::optional<std::filesystem::path> cwd{};
  StdoutMode stdout_mode = StdoutMode::capture;
  // The program is killed after this long; the result then says so in `err`.
  std::chrono::milliseconds timeout{60'000};
};

// Runs `options.program` inside a private mount namespace (`unshare --mount`, with a user
// namespace when not root), standard input /dev/null, output captured separately.
// Throws HarnessError only when the program cannot be started at all.
RunResult run_program(const RunOptions& options);

// Runs a tool directly (no namespace) with the current environment plus `env`.
RunResult run_tool(const std::vector<std::string>& argv,
                   const std::vector<std::pair<std::string, std::string>>& env = {},
                   std::chrono::milliseconds timeout = std::chrono::milliseconds{60'000});

}  // namespace testsupport

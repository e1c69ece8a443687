// SshServer: sshd as a direct child on a random loopback port, ready once it says so.
#include "testsupport/ssh_server.hpp"

#include <chrono>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/std.h>

#include "process.hpp"
#include "testsupport/harness_error.hpp"
#include "testsupport/temp_dir.hpp"

namespace testsupport {
namespace {

// First two words of a .pub line: "type base64".
std::string public_key_of(const std::filesystem::path& private_key) {
  // Derives the public half from the private key, so no .pub file has to lie beside it.
  auto r = run_tool({"ssh-keygen", "-y", "-f", private_key.string()});
  if (r.status != 0) throw HarnessError(fmt::format("ssh-keygen -y {}: {}", private_key, r.err));
  auto line = r.out.substr(0, r.out.find('\n'));
  auto first = line.find(' ');
  auto second = line.find(' ', first + 1);
  // "ssh-ed25519 AAAA... user@host" is cut at its second blank. Without a trailing comment
  // `second` is npos and the whole line stays.
  return line.substr(0, second);
}

// Gives a port from 20000 to 59999 without checking that it is free; start finds that out from
// sshd and draws again.
int random_port() {
  static std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<int>(20000, 59999)(gen);
}

// Asks for the name of the effective user id, whatever USER says in the environment.
std::string current_user() {
  auto r = run_tool({"id", "-un"});
  return r.out.substr(0, r.out.find('\n'));
}

}  // namespace

// Prepares a directory with keys and configuration, then tries up to ten ports until sshd logs
// that it listens. `server` owns the directory from early on, so its destructor cleans up when a
// later step throws. It learns the pid only on success; until then this function has to reap the
// child itself.
SshServer SshServer::start(const SshServerOptions& options) {
  // sshd refuses to start as root without its privilege separation directory.
  if (geteuid() == 0) mkdir("/run/sshd", 0755);

  TempDir dir("ldapssh-sshd");
  SshServer server;
  server.dir_ = dir.release();
  write_file(server.authorized_keys_path(), options.authorized_keys);

  std::vector<std::filesystem::path> keys = options.host_keys;
  if (keys.empty()) {
    // This key goes through the copy loop below like any supplied one and is served as host_key_0.
    auto key = server.dir_ / "host_ed25519";
    auto r = run_tool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string()});
    if (r.status != 0) throw HarnessError(fmt::format("ssh-keygen: {}", r.err));
    keys.push_back(key);
  }
  std::string host_key_lines;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // sshd insists on private host keys that only their owner can read.
    auto copy = server.dir_ / fmt::format("host_key_{}", i);
    // Serving copies leaves the caller's key files and their permissions untouched.
    std::filesystem::copy_file(keys[i], copy, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    host_key_lines += fmt::format("HostKey {}\n", copy);
    // Keeps the order of the HostKey lines; known_hosts_line relies on entry 0 being the first
    // key.
    server.host_public_keys_.push_back(public_key_of(copy));
  }

  auto log = server.dir_ / "sshd.log";
  for (int attempt = 0; attempt < 10; ++attempt) {
    int port = random_port();
    auto config = server.dir_ / "sshd_config";
    // sshd keeps the first value it reads for most keywords, so extra_config can add settings but
    // hardly override those above it. Standing last, it may also open a Match block without
    // drawing the fixed lines into it.
    write_file(config, fmt::format("Port {}\n"
                                   "ListenAddress 127.0.0.1\n"
                                   "{}"
                                   "AuthorizedKeysFile {}\n"
                                   "StrictModes no\n"
                                   "UsePAM no\n"
                                   "PidFile none\n"
                                   "PasswordAuthentication no\n"
                                   "KbdInteractiveAuthentication no\n"
                                   "PubkeyAuthentication yes\n"
                                   "PermitRootLogin prohibit-password\n"
                                   "{}\n",
                                   port, host_key_lines, server.authorized_keys_path(), options.extra_config));
    // Empties the log for each attempt; otherwise "Address already in use" from the previous port
    // could be taken for this one's failure.
    write_file(log, "");
    // With -D sshd stays in the foreground, so `pid` is the server itself, and -e sends its
    // messages to stderr and thus into the log searched below. sshd demands an absolute path to
    // its own binary.
    pid_t pid = detail::spawn_background({"/usr/sbin/sshd", "-D", "-e", "-f", config.string()}, log);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
      auto text = read_file(log);
      if (text.find("Server listening on") != std::string::npos) {
        server.pid_ = pid;
        server.port_ = port;
        return server;
      }
      int wstatus = 0;
      if (waitpid(pid, &wstatus, WNOHANG) == pid) {
        // Leaves only the inner loop, and the next attempt draws a new port. The child is already
        // reaped here.
        if (text.find("Address already in use") != std::string::npos) break;
        throw HarnessError(fmt::format("sshd failed: {}", text));
      }
      if (std::chrono::steady_clock::now() > deadline) {
        // `server` does not know this pid yet, so its destructor would leave the child running.
        detail::terminate_and_reap(pid, std::chrono::seconds(1));
        throw HarnessError(fmt::format("sshd did not start within 10 s: {}", text));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  throw HarnessError("no free port for sshd after 10 attempts");
}

// The source keeps neither directory nor pid, so its destructor stops and deletes nothing.
SshServer::SshServer(SshServer&& other) noexcept
    : dir_(std::move(other.dir_)),
      port_(other.port_),
      pid_(other.pid_),
      host_public_keys_(std::move(other.host_public_keys_)) {
  other.dir_.clear();
  other.pid_ = -1;
}

SshServer& SshServer::operator=(SshServer&& other) noexcept {
  if (this != &other) {
    // Ends the server held so far and removes its directory before the members are overwritten. On
    // self-assignment this would destroy the very server being kept, hence the check.
    release();
    dir_ = std::move(other.dir_);
    port_ = other.port_;
    pid_ = other.pid_;
    host_public_keys_ = std::move(other.host_public_keys_);
    other.dir_.clear();
    other.pid_ = -1;
  }
  return *this;
}

SshServer::~SshServer() { release(); }

void SshServer::release() noexcept {
  // sshd must end before the directory with its keys and configuration goes.
  stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

// Resetting the pid makes a second call do nothing. The directory stays until release, so the log
// can still be read.
void SshServer::stop() {
  detail::terminate_and_reap(pid_, std::chrono::seconds(5));
  pid_ = -1;
}

std::string SshServer::known_hosts_line(const std::string& host) const {
  return fmt::format("[{}]:{} {}\n", host, port_, host_public_keys_.at(0));
}

void SshServer::set_authorized_keys(const std::string& content) const {
  // sshd reads this file at each login attempt, so new content counts from the next connection
  // without a restart.
  write_file(authorized_keys_path(), content);
}

RunResult SshServer::ssh(const SshClientOptions& client, const std::string& command) const {
  TempDir home("ldapssh-ssh-home");
  std::vector<std::string> argv = {"ssh",
                                   "-F",
                                   "/dev/null",
                                   "-o",
                                   "BatchMode=yes",
                                   "-o",
                                   "StrictHostKeyChecking=yes",
                                   "-o",
                                   "UserKnownHostsFile=" + client.known_hosts.string(),
                                   "-o",
                                   "GlobalKnownHostsFile=/dev/null",
                                   "-o",
                                   "IdentitiesOnly=yes",
                                   "-o",
                                   "IdentityAgent=none",
                                   "-o",
                                   "ConnectTimeout=10",
                                   "-i",
                                   client.identity.string(),
                                   "-p",
                                   std::to_string(port_),
                                   "-l",
                                   client.user.empty() ? current_user() : client.user};
  // ssh also keeps the first value given for most options, so these add to the fixed ones above
  // rather than replace them.
  for (const auto& o : client.extra_options) {
    argv.push_back("-o");
    argv.push_back(o);
  }
  argv.push_back(client.host);
  argv.push_back(command);
  // The limit lies well above ConnectTimeout, so an unanswered connection ends with ssh's own
  // error, status 255, before the harness kills it.
  return run_tool(argv, {{"HOME", home.path().string()}}, std::chrono::seconds(30));
}

}  // namespace testsupport

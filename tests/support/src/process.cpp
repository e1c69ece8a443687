// posix_spawn rather than fork: the test process may already run threads (LDAP runtime).
#include "process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "testsupport/harness_error.hpp"

// Starts child processes and collects how they end. run blocks: it wires the standard streams,
// drains both pipes in one poll loop under a deadline, then reaps the child. spawn_background
// returns at once with a pid that its caller must later reap, for instance through
// terminate_and_reap. Both start the child through do_spawn, so it gets the same signal state
// either way.
extern char** environ;

namespace testsupport::detail {
namespace {

// The pointers borrow the strings of `v`, which must outlive the result unchanged. The final null
// ends the list for posix_spawnp.
std::vector<char*> c_strings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Owns both ends of a pipe; -1 marks an end already closed. Code that closes one early must set it
// to -1, or the destructor closes that descriptor number a second time.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child; the copies that dup2 puts
    // on 1 and 2 stay open.
    if (pipe2(fds, O_CLOEXEC) != 0) throw HarnessError(fmt::format("pipe: {}", std::strerror(errno)));
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    if (read >= 0) close(read);
    if (write >= 0) close(write);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
};

// Attributes that give the child default signal dispositions and an empty mask, whatever
// the test process changed (the programs under test ignore SIGPIPE themselves).
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() {
    posix_spawnattr_init(&attr);
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    // Without these flags posix_spawn ignores the two signal sets above.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

int decode_status(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  // The shell's convention: a child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

pid_t do_spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               FileActions& actions) {
  SpawnAttr attr;
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions.fa, &attr.attr, args.data(), envp.data());
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) throw HarnessError(fmt::format("cannot start {}: {}", argv[0], std::strerror(rc)));
  return pid;
}

}  // namespace

std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // "HOME=/root" gives "HOME"; an entry without '=' counts as a name in full.
    auto name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : overrides) replaced = replaced || k == name;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [k, v] : overrides) env.push_back(k + "=" + v);
  return env;
}

RunResult run(const SpawnRequest& request) {
  if (request.argv.empty()) throw HarnessError("nothing to run");
  Pipe out;
  Pipe err;
  FileActions actions;
  posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  switch (request.stdout_mode) {
    case StdoutMode::capture:
    case StdoutMode::broken_pipe:
      posix_spawn_file_actions_adddup2(&actions.fa, out.write, 1);
      break;
    case StdoutMode::closed:
      posix_spawn_file_actions_addclose(&actions.fa, 1);
      break;
  }
  posix_spawn_file_actions_adddup2(&actions.fa, err.write, 2);
  if (request.cwd) posix_spawn_file_actions_addchdir_np(&actions.fa, request.cwd->c_str());
  if (request.stdout_mode == StdoutMode::broken_pipe) {
    // The read end must be gone before the child starts, so that its first write to stdout already
    // meets a broken pipe. The -1 also keeps it out of the poll list.
    close(out.read);
    out.read = -1;
  }

  pid_t pid = do_spawn(request.argv, request.env, actions);
  // While this process holds a write end, the read end never reports end of file and the loop
  // below would run into the timeout.
  close(out.write);
  out.write = -1;
  close(err.write);
  err.write = -1;

  RunResult result;
  auto deadline = std::chrono::steady_clock::now() + request.timeout;
  bool timed_out = false;
  std::vector<pollfd> fds;
  if (out.read >= 0) fds.push_back({out.read, POLLIN, 0});
  fds.push_back({err.read, POLLIN, 0});
  char buf[65536];
  while (!fds.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    int n = poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size();) {
      if (fds[i].revents == 0) {
        ++i;
        continue;
      }
      // A hang-up also sets revents; read then returns the remaining bytes first and 0 after them,
      // which drops the pipe from the list.
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (fds[i].fd == out.read ? result.out : result.err).append(buf, static_cast<std::size_t>(got));
        ++i;
      } else if (got < 0 && errno == EINTR) {
        ++i;
      } else {
        // The next entry moves into slot i, so i stays as it is.
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  result.status = decode_status(wstatus);
  if (timed_out) {
    result.err += fmt::format("\n[harness: {} killed after {} ms]\n", request.argv[0], request.timeout.count());
  }
  return result;
}

pid_t spawn_background(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  FileActions actions;
  posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions.fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Follows the open of 1, so both streams share the log's one open file.
  posix_spawn_file_actions_adddup2(&actions.fa, 1, 2);
  return do_spawn(argv, environment_with({}), actions);
}

void terminate_and_reap(pid_t pid, std::chrono::milliseconds grace) {
  // Servers that were never started or are already stopped hold -1, and kill(-1) would signal
  // every process it may reach.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  int wstatus = 0;
  while (true) {
    pid_t r = waitpid(pid, &wstatus, WNOHANG);
    // An error other than EINTR means there is no such child left to wait for.
    if (r == pid || (r < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace testsupport::detail

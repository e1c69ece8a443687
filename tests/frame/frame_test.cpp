// The frame seen from outside: exit statuses, the final ERROR line, standard streams,
// closed descriptors at start, a standard output whose reader has gone, and a runtime
// that cannot start its threads.
#include "common/frame.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testsupport/text.hpp"

namespace {

enum class Stdout { file, closed, broken_pipe };

// A resource limit for the probe. RLIMIT_NPROC does not bind root, so under that limit a
// root test run gives the probe an unprivileged account first.
struct Limit {
  int resource;
  rlim_t value;
};

constexpr uid_t unprivileged_id = 65534;

// A run that has not ended by then is killed and counts as hanging.
constexpr int hang_guard_ms = 10'000;

struct ProbeRun {
  int status = -1;  // exit status, or 128 + signal
  bool hung = false;
  std::string out;
  std::string err;
};

// In the child, before exec: drop root, then lower the limit. In this order the kernel
// has not marked the account as over its limit at the change of identity, so exec works
// however many processes the account has elsewhere; thread creation is what fails.
bool drop_root() {
  if (::geteuid() != 0) return true;
  return ::setgroups(0, nullptr) == 0 && ::setresgid(unprivileged_id, unprivileged_id, unprivileged_id) == 0 &&
         ::setresuid(unprivileged_id, unprivileged_id, unprivileged_id) == 0;
}

bool apply(const Limit& limit) {
  const rlimit r{limit.value, limit.value};
  return (limit.resource != RLIMIT_NPROC || drop_root()) && ::setrlimit(limit.resource, &r) == 0;
}

// Waits for the child, killing it when the guard runs out.
int wait_guarded(pid_t pid, bool& hung) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    if (::poll(&p, 1, hang_guard_ms) == 0) {
      hung = true;
      ::kill(pid, SIGKILL);
    }
    ::close(pidfd);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

ProbeRun run_probe(std::string mode, std::vector<std::string> env, Stdout out_kind = Stdout::file,
                   bool close_stdin = false, std::optional<Limit> limit = std::nullopt) {
  char dir_template[] = "/tmp/frame_test.XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const std::string out_path = dir + "/out", err_path = dir + "/err";

  int pipe_fds[2] = {-1, -1};
  if (out_kind == Stdout::broken_pipe) {
    EXPECT_EQ(::pipe(pipe_fds), 0);
    ::close(pipe_fds[0]);  // the reader is gone before the program writes
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, 2);
    switch (out_kind) {
      case Stdout::file: ::dup2(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1); break;
      case Stdout::closed: ::close(1); break;
      case Stdout::broken_pipe: ::dup2(pipe_fds[1], 1); break;
    }
    if (close_stdin) ::close(0);
    ::closefrom(3);
    if (limit && !apply(*limit)) ::_exit(126);
    std::vector<char*> argv{const_cast<char*>(FRAME_PROBE), mode.data(), nullptr};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(FRAME_PROBE, argv.data(), envp.data());
    ::_exit(127);
  }
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  ProbeRun run;
  run.status = wait_guarded(pid, run.hung);
  run.out = slurp(out_path);
  run.err = slurp(err_path);
  std::filesystem::remove_all(dir);
  return run;
}

using testsupport::mask_timestamps;

TEST(Frame, StatusesAndStreams) {
  struct Case {
    std::string name;
    std::string mode;
    std::vector<std::string> env;
    int status;
    std::string out;
    std::string err_pattern;  // ECMAScript regex over standard error
  };
  const std::vector<Case> cases = {
      {"success, default filter", "ok", {}, 0, "generated\n", ""},
      {"success, info", "ok", {"LDAPSSH_LOG=info", "NO_COLOR=1"}, 0,
       "<ts>  INFO frame_probe: working\ngenerated\n", ""},
      // The report is outside the span the work had entered.
      {"error report", "fail", {"LDAPSSH_LOG=info", "NO_COLOR=1"}, 1,
       "<ts>  INFO work: frame_probe: inside\n<ts> ERROR frame_probe: Ldap connection error: refused\n",
       ""},
      {"error report, default filter, styled", "fail", {}, 1,
       "\x1b[2m<ts>\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mframe_probe\x1b[0m\x1b[2m:\x1b[0m "
       "Ldap connection error: refused\n",
       ""},
      {"error hidden by off", "fail", {"LDAPSSH_LOG=off"}, 1, "", ""},
      {"invalid directive", "fail", {"LDAPSSH_LOG=frame_probe=loud,off", "NO_COLOR=1"}, 1, "",
       "^ignoring `frame_probe=loud`: [^\n]*\n$"},
      {"internal failure", "internal", {}, 101, "",
       "^thread 'main' failed at [^\n]*frame_probe\\.cpp:\\d+:\\d+:\nbroken invariant\n$"},
      {"runtime on workers", "runtime", {"LDAPSSH_WORKER_THREADS=2"}, 0, "ran on a worker\n", ""},
      {"worker count zero", "ok", {"LDAPSSH_WORKER_THREADS=0"}, 101, "",
       "Failed building the Runtime: LDAPSSH_WORKER_THREADS must be a positive whole number, "
       "not `0`\n$"},
      {"worker count not a number", "ok", {"LDAPSSH_WORKER_THREADS=2x"}, 101, "",
       "Failed building the Runtime: [^\n]*`2x`\n$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProbeRun run = run_probe(c.mode, c.env);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(mask_timestamps(run.out), c.out);
    if (c.err_pattern.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_TRUE(std::regex_search(run.err, std::regex(c.err_pattern))) << run.err;
    }
  }
}

// Why the probe cannot run as the unprivileged account, or nothing.
std::optional<std::string> cannot_run_unprivileged() {
  if (::geteuid() != 0) return std::nullopt;  // the limit binds this account itself
  // Every directory on the way and the file itself must be executable by others.
  for (std::filesystem::path p = FRAME_PROBE; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
      return fmt::format("{} is not executable by others", p.string());
    }
  }
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(drop_root() ? 0 : 1);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
    return fmt::format("cannot change to uid {}", unprivileged_id);
  }
  return std::nullopt;
}

rlim_t available_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return static_cast<rlim_t>(CPU_COUNT(&set));
}

TEST(Frame, RuntimeThatCannotStartAllItsThreadsFailsAtOnce) {
  if (const auto why = cannot_run_unprivileged()) GTEST_SKIP() << "cannot drop privileges for the probe: " << *why;
  struct Case {
    std::string name;
    std::vector<std::string> env;
    rlim_t processes;  // the main thread counts as one
  };
  // Each limit lets some workers start before one fails, when the account has no other
  // processes; with other processes fewer start, and the outcome is the same.
  const std::vector<Case> cases = {
      {"one worker per processor", {}, available_processors()},
      {"LDAPSSH_WORKER_THREADS above the limit", {"LDAPSSH_WORKER_THREADS=64"}, 32},
      {"no thread at all", {"LDAPSSH_WORKER_THREADS=4"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProbeRun run = run_probe("ok", c.env, Stdout::file, false, Limit{RLIMIT_NPROC, c.processes});
    EXPECT_FALSE(run.hung) << "killed after " << hang_guard_ms << " ms";
    EXPECT_EQ(run.status, 101);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(std::regex_match(run.err, std::regex("thread 'main' failed at [^\n]*frame\\.cpp:\\d+:\\d+:\n"
                                                     "Failed building the Runtime: Resource temporarily "
                                                     "unavailable\n")))
        << run.err;
  }
}

TEST(Frame, RuntimeWithoutDescriptorsForItsIoDriverFails) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own object checks need free descriptors (a pipe) and fail first";
#endif
  // Standard input, output and error leave one descriptor; the I/O driver needs three.
  const ProbeRun run = run_probe("ok", {"LDAPSSH_WORKER_THREADS=2"}, Stdout::file, false, Limit{RLIMIT_NOFILE, 4});
  EXPECT_FALSE(run.hung) << "killed after " << hang_guard_ms << " ms";
  EXPECT_EQ(run.status, 101);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(std::regex_search(run.err, std::regex("\nFailed building the Runtime: Too many open files\n$")))
      << run.err;
}

TEST(Frame, ClosedDescriptorsAreReopenedOnDevNull) {
  const ProbeRun run = run_probe("fds", {}, Stdout::closed, true);
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(std::regex_search(run.err, std::regex("^/dev/null /dev/null /"))) << run.err;
}

TEST(Frame, BrokenPipeOnStandardOutput) {
  // The log line is lost with a notice; the generated text is an internal failure, and
  // the process is not killed by SIGPIPE.
  const ProbeRun run = run_probe("log-then-print", {"NO_COLOR=1"}, Stdout::broken_pipe);
  EXPECT_EQ(run.status, 101);
  EXPECT_TRUE(std::regex_match(
      run.err, std::regex("could not write a log line to standard output: Broken pipe\n\n"
                          "thread 'main' failed at [^\n]*frame_probe\\.cpp:\\d+:\\d+:\n"
                          "failed printing to stdout: Broken pipe\n")))
      << run.err;
}

}  // namespace

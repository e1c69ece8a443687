// The frame seen from outside: exit statuses, the final ERROR line, standard streams,
// closed descriptors at start and a standard output whose reader has gone.
#include "common/frame.hpp"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testsupport/text.hpp"

namespace {

enum class Stdout { file, closed, broken_pipe };

struct ProbeRun {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

ProbeRun run_probe(std::string mode, std::vector<std::string> env, Stdout out_kind = Stdout::file,
              bool close_stdin = false) {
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
    std::vector<char*> argv{const_cast<char*>(FRAME_PROBE), mode.data(), nullptr};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(FRAME_PROBE, argv.data(), envp.data());
    ::_exit(127);
  }
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  ProbeRun run;
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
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

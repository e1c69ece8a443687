// The program runner: private /etc/ldap and /etc/openldap, a fresh HOME, a clean
// environment, and the stdout variants.
#include "testsupport/run_program.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/temp_dir.hpp"

namespace testsupport {
namespace {

// Runs small shell scripts through run_program and compares their exit status, stdout and stderr
// with what each option should bring about. sh fixes the program and its arguments and passes the
// other options through, so a test names only the setting it is about. The scripts report what
// they see of files, variables and streams, which makes the child's own view the thing under test.
RunResult sh(const std::string& script, RunOptions options = {}) {
  options.program = "/bin/sh";
  options.args = {"-c", script};
  return run_program(options);
}

TEST(RunProgram, SeesOnlyTheGivenLdapConfiguration) {
  struct Case {
    const char* name;
    RunOptions options;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"ldap.conf given", {.ldap_conf = "URI ldaps://127.0.0.1:1\n"}, "ldap:URI ldaps://127.0.0.1:1\nopenldap:-\n"},
      {"no ldap.conf", {}, "ldap:-\nopenldap:-\n"},
      {"only /etc/openldap", {.openldap_conf = "URI ldap://x\n"}, "ldap:-\nopenldap:URI ldap://x\n"},
      {"both", {.ldap_conf = "URI a\n", .openldap_conf = "URI b\n"}, "ldap:URI a\nopenldap:URI b\n"},
  };
  // Compared again after the runs, so a run that changed the caller's own file would be noticed.
  auto before = read_file("/etc/ldap/ldap.conf");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = sh("for d in ldap openldap; do printf '%s:' $d; cat /etc/$d/ldap.conf 2>/dev/null || echo -; done",
                c.options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.expected);
  }
  EXPECT_EQ(read_file("/etc/ldap/ldap.conf"), before);
}

TEST(RunProgram, FreshHomeWithLdaprcIsTheWorkingDirectory) {
  // ls -A also lists dot files, so the output shows that HOME holds nothing but the two given
  // items. tr turns each line feed into a space, hence the space at the end of the expected text.
  auto r = sh("test \"$(pwd)\" = \"$HOME\" && cat .ldaprc && cat sub/file && ls -A | sort | tr '\\n' ' '",
              {.ldaprc = "TLS_CERT client.crt\n", .home_files = {{"sub/file", "x\n"}}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "TLS_CERT client.crt\nx\n.ldaprc sub ");

  TempDir elsewhere;
  auto w = sh("pwd", {.cwd = elsewhere.path()});
  EXPECT_EQ(w.out, elsewhere.path().string() + "\n");
}

TEST(RunProgram, CleanEnvironmentWithOverrides) {
  // Set in the test's own process to show that the child does not inherit it. ${LDAPSSH_LOG-unset}
  // prints unset only for an absent variable, not for an empty one.
  setenv("LDAPSSH_LOG", "trace", 1);
  auto r = sh("echo \"log=${LDAPSSH_LOG-unset} extra=$EXTRA home=${HOME-unset}\"",
              {.env = {{"EXTRA", "1"}}, .unset_env = {"HOME"}});
  unsetenv("LDAPSSH_LOG");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "log=unset extra=1 home=unset\n");
}

TEST(RunProgram, StatusStreamsAndStdin) {
  // cat returns only at the end of stdin, so this also shows that stdin is at its end when none is
  // given.
  auto r = sh("echo out; echo err >&2; cat; exit 3");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");

  auto killed = sh("kill -TERM $$");
  // A death by signal is reported as 128 plus the signal number: SIGTERM gives 143, and the
  // timeout's SIGKILL below gives 137.
  EXPECT_EQ(killed.status, 128 + 15);

  auto slow = sh("sleep 5", {.timeout = std::chrono::milliseconds(200)});
  EXPECT_EQ(slow.status, 128 + 9);
}

TEST(RunProgram, StdoutClosedOrBroken) {
  // SIGPIPE ignored, as the programs do, so the write fails instead of killing the shell.
  const std::string script = "trap '' PIPE; echo x 2>/dev/null; echo rc=$? >&2";
  auto closed = sh(script, {.stdout_mode = StdoutMode::closed});
  EXPECT_EQ(closed.err, "rc=1\n");
  auto broken = sh(script, {.stdout_mode = StdoutMode::broken_pipe});
  EXPECT_EQ(broken.err, "rc=1\n");
  EXPECT_EQ(sh("echo x", {.stdout_mode = StdoutMode::broken_pipe}).status, 128 + 13);
}

}  // namespace
}  // namespace testsupport

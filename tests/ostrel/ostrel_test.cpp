// ostrel run as a user runs it: a private slapd, a temporary HOME with .ldaprc, a private
// /etc/ldap/ldap.conf; exact standard output and exit status, and the lines checked with
// real OpenSSH.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testsupport/run_program.hpp"
#include "testsupport/ssh_server.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/test_server.hpp"
#include "testsupport/text.hpp"

namespace {

using testsupport::RunResult;
using testsupport::TestServer;

// OSTREL_FIXTURES and OSTREL_PATH are macros that have to be defined when this file is compiled.
// The fixtures directory supplies devices.ldif, shared by the Devices suite, and errors-base.ldif,
// to which the Ostrel tests add their own entries.
const std::filesystem::path fixtures = OSTREL_FIXTURES;

RunResult run_ostrel(const TestServer& server, std::vector<std::string> args = {},
                     std::vector<std::pair<std::string, std::string>> env = {}) {
  // ostrel's log lines share standard output with the known_hosts lines, so colour codes would
  // break the exact comparisons made on that text.
  env.emplace_back("NO_COLOR", "1");
  return testsupport::run_program({.program = OSTREL_PATH,
                                   .args = std::move(args),
                                   .env = std::move(env),
                                   .ldaprc = server.ldaprc(),
                                   .ldap_conf = "URI " + server.ldaps_url() + "\n"});
}

using testsupport::mask_timestamps;

// "type base64" of a key the server generated for a placeholder.
std::string key(const TestServer& server, std::string_view name) {
  // A .pub file reads "type base64 comment". The inner find gives the first blank, the outer one
  // the second, and the text before that is kept: "ssh-ed25519 AAAA me@host" becomes "ssh-ed25519
  // AAAA". Without a second blank, find yields npos and the whole text is returned.
  const auto pub = testsupport::read_file(server.ssh_key(name).string() + ".pub");
  return pub.substr(0, pub.find(' ', pub.find(' ') + 1));
}

// The known_hosts lines that devices.ldif yields.
std::string devices_lines(const TestServer& s) {
  // These keys appear on more than one expected line, so each is read once here; the keys used on
  // a single line are read directly in the argument list below.
  const std::string alpha = key(s, "alpha"), app1 = key(s, "app1"), self = key(s, "self"),
                    wild1 = key(s, "wild1"), wild2 = key(s, "wild2"), delta = key(s, "delta");
  return fmt::format(
      "10.0.0.10 {alpha}\n"
      "10.0.0.9 {alpha}\n"
      "10.0.1.1 {app1}\n"
      "10.0.1.100 {app1}\n"
      "10.0.2.1 {self}\n"
      "10.0.3.1 {wild2}\n"
      "Zulu {zulu}\n"
      "alpha {alpha}\n"
      "app* {wild1}\n"
      "app*(x)\\y {wild2}\n"
      "app.example.org {app1}\n"
      "app1 {app1}\n"
      "[beta]:2222 {beta_ec}\n"
      "[beta]:2222 {beta_ed}\n"
      "[delta]:10022 {delta}\n"
      "[delta]:2222 {delta}\n"
      "[delta]:30 {delta}\n"
      "delta {delta}\n"
      "gamma {gamma}\n"
      "legacy x-legacy@example.org AAECA/8=\n"
      "odd,name {odd}\n"
      "self.example.org {self}\n"
      "wild1 {wild1}\n"
      "wild2 {wild2}\n",
      fmt::arg("alpha", alpha), fmt::arg("app1", app1), fmt::arg("self", self), fmt::arg("wild1", wild1),
      fmt::arg("wild2", wild2), fmt::arg("delta", delta), fmt::arg("zulu", key(s, "zulu")),
      fmt::arg("beta_ec", key(s, "beta-ec")), fmt::arg("beta_ed", key(s, "beta-ed")),
      fmt::arg("gamma", key(s, "gamma")), fmt::arg("odd", key(s, "odd")));
}

// The tests of this suite share one server because they only read from it. A test that needs other
// entries must start its own server, as the Ostrel tests do, or it would change what devices_lines
// has to yield.
class Devices : public ::testing::Test {
 protected:
  // gtest calls this once before the first test of the suite. The server is held by pointer so
  // that it starts here and not during static initialisation. If start throws, server_ stays null.
  static void SetUpTestSuite() {
    server_ = new TestServer(TestServer::start({.ldif_files = {fixtures / "devices.ldif"}}));
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also holds when the server was never created.
    delete server_;
    server_ = nullptr;
  }
  static TestServer* server_;
};
TestServer* Devices::server_ = nullptr;

TEST_F(Devices, SortedDuplicateFreeLinesWhateverTheArguments) {
  const auto& s = *server_;
  // The expected text is built once and compared with each run, so a case passes only if its
  // arguments and environment change nothing at all.
  const std::string expected = devices_lines(s);

  // Arguments are ignored; the compare_ports and do_search spans never show a line of their own.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
  };
  // Options that usually print help or a version must still give the full listing. The last case
  // turns on info level for ostrel, where a span that logged its own opening or closing would add
  // a line to standard output.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"--help"}, {}},
      {{"-h", "--version", "extra"}, {}},
      {{}, {{"LDAPSSH_LOG", "ostrel=info"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("arguments: {}; environment: {}", fmt::join(c.args, " "), c.env.size()));
    auto r = run_ostrel(s, c.args, c.env);
    EXPECT_EQ(r.status, 0) << r.err;
    // Equality of the whole output covers order, duplicates and stray log lines in one check.
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Devices, BrokenStdoutIsAnInternalFailure) {
  const auto& s = *server_;
  // run_ostrel has no parameter for the stdout mode, so the options are spelled out here. With
  // broken_pipe the first write to standard output fails with EPIPE.
  auto r = testsupport::run_program({.program = OSTREL_PATH,
                                     .ldaprc = s.ldaprc(),
                                     .ldap_conf = "URI " + s.ldaps_url() + "\n",
                                     .stdout_mode = testsupport::StdoutMode::broken_pipe});
  // Status 101 sets this apart from the status 1 of directory and configuration failures. It also
  // shows that the program handled the write error itself: death by SIGPIPE would be reported as
  // 128 + 13 = 141.
  EXPECT_EQ(r.status, 101);
  EXPECT_NE(r.err.find("failed printing to stdout: "), std::string::npos) << r.err;
}

TEST_F(Devices, DebugEventsCarryTheSpanAndPrecedeEveryLine) {
  auto r = run_ostrel(*server_, {}, {{"LDAPSSH_LOG", "ostrel=debug"}});
  // The checks below search the output of a complete run, so there is no point in going on after a
  // failed one.
  ASSERT_EQ(r.status, 0) << r.err;
  // With the varying timestamps replaced by "<ts>", several consecutive events can be searched for
  // as one string.
  const std::string out = mask_timestamps(r.out);
  // One device's events, in order, with the address lookup between device and key.
  const std::string app1 =
      "<ts> DEBUG do_search: ostrel: Found device cn=app1,ou=devices,dc=example,dc=org\n"
      "<ts> DEBUG do_search: ostrel: sshHostname set to app.example.org, searching for additional IPs in the "
      "device entry for that\n"
      "<ts> DEBUG do_search: ostrel: Found cn=app.example.org,ou=devices,dc=example,dc=org as host with "
      "additional IPs\n"
      "<ts> DEBUG do_search: ostrel: Found ssh key entry cn=host,ou=sshkeys,cn=app1,ou=devices,dc=example,dc=org\n";
  // The four events are searched for as one block, so an event of another device between them, or
  // a change of order, fails the test.
  EXPECT_NE(out.find(app1), std::string::npos) << out;
  // These are DNs as logged, with LDAP escaping on top of C++ escaping: the name odd,name appears
  // as "odd\,name", and the single backslash of app*(x)\y is doubled. The spare and nokeys entries
  // are reported as found even though they yield no known_hosts line.
  for (const char* dn : {"cn=odd\\,name,ou=devices,dc=example,dc=org", "cn=app*(x)\\\\y,ou=devices,dc=example,dc=org",
                         "ou=spare,ou=devices,dc=example,dc=org", "cn=nokeys,ou=devices,dc=example,dc=org"}) {
    // The closing line feed ties the match to the complete DN, so a longer DN that merely begins
    // the same way does not count.
    EXPECT_NE(out.find(fmt::format("<ts> DEBUG do_search: ostrel: Found device {}\n", dn)), std::string::npos) << dn;
  }
  EXPECT_NE(out.find("Found ssh key entry cn=host,ou=sshkeys,cn=odd\\,name,ou=devices,dc=example,dc=org\n"),
            std::string::npos);
  // All directory work is done before the first known_hosts line.
  const auto last_log = out.rfind("<ts> ");
  const auto first_line = out.find("\n10.0.0.10 ");
  ASSERT_NE(first_line, std::string::npos);
  // If there were no log line at all, rfind would return npos, the largest value, and this
  // comparison would fail too.
  EXPECT_LT(last_log, first_line);
  EXPECT_EQ(out.find("INFO"), std::string::npos);
}

// connect's events carry the do_search span only when the filter enables it for ostrel.
TEST_F(Devices, ConnectEventsInsideTheRunSpanAsTheFilterAllows) {
  // Both event texts start after the span prefix, since that prefix is what differs between the
  // filters below.
  const std::string ldap_conf_event = "dirlink: Using ldap.conf at \"/etc/ldap/ldap.conf\"\n";
  const std::string device_event = "ostrel: Found device cn=alpha,ou=devices,dc=example,dc=org\n";
  struct Case {
    std::string filter;
    std::vector<std::string> present, absent;
  };
  // A span shows in the prefix only if the filter enables its own target. "debug" enables both,
  // giving "do_search:connect:". "dirlink=debug" drops do_search, which belongs to ostrel, but
  // keeps connect. "ostrel=debug" silences the connect events altogether.
  const std::vector<Case> cases = {
      {"debug",
       {"<ts> DEBUG do_search:connect:openldap_connect_parameters: " + ldap_conf_event,
        "<ts> DEBUG do_search: " + device_event},
       {}},
      {"dirlink=debug",
       {"<ts> DEBUG connect:openldap_connect_parameters: " + ldap_conf_event},
       {"ostrel:", "do_search"}},
      {"ostrel=debug", {"<ts> DEBUG do_search: " + device_event}, {"dirlink", "connect"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    auto r = run_ostrel(*server_, {}, {{"LDAPSSH_LOG", c.filter}});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string out = mask_timestamps(r.out);
    for (const auto& text : c.present) EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
    // The absent texts are searched for in the whole output, known_hosts lines included, so they
    // must not occur in any host name of devices.ldif.
    for (const auto& text : c.absent) EXPECT_EQ(out.find(text), std::string::npos) << text << "\n" << out;
  }
}

// Without .ldaprc the certificates are found under their default names in the working
// directory: the run succeeds, and the configuration event is on standard output anyway.
TEST_F(Devices, DefaultCertificateNamesStillReportTheMissingSettings) {
  const auto& s = *server_;
  const auto cert = s.client_cert();
  // The message is the same for both filters; only the span prefix in front of it changes.
  const std::string event =
      "dirlink: Building of ConnectParameters based on OpenLDAP config files failed: `ca_cert_path` must be "
      "initialized\n";
  struct Case {
    std::string filter;
    std::string first_line;
  };
  // An error is reported even with an empty filter, but then without spans. At info level the
  // do_search and connect spans are enabled and appear in the prefix.
  const std::vector<Case> cases = {
      {"", "<ts> ERROR " + event},
      {"info", "<ts> ERROR do_search:connect: " + event},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    // No ldaprc is given, and cwd is left unset, so the program runs in HOME, where home_files
    // places the three certificate files.
    auto r = testsupport::run_program({.program = OSTREL_PATH,
                                       .env = {{"NO_COLOR", "1"}, {"LDAPSSH_LOG", c.filter}},
                                       .home_files = {{"ca.crt", testsupport::read_file(s.ca_cert())},
                                                      {"client.crt", testsupport::read_file(cert.cert)},
                                                      {"client.key", testsupport::read_file(cert.key)}},
                                       .ldap_conf = "URI " + s.ldaps_url() + "\n"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The event must come first and exactly once, followed by the same lines as in a run with a
    // full configuration.
    EXPECT_EQ(mask_timestamps(r.out), c.first_line + devices_lines(s));
    EXPECT_EQ(r.err, "");
  }
}

// The base entry and ou=devices exist but hold no device, so the search succeeds with zero
// results. That is a successful run, not an error.
TEST(Ostrel, EmptyDeviceContainerPrintsNothing) {
  auto server = TestServer::start({.ldif_texts = {"dn: dc=example,dc=org\nobjectClass: dcObject\nobjectClass: "
                                                  "organization\ndc: example\no: Example\n\n"
                                                  "dn: ou=devices,dc=example,dc=org\nobjectClass: "
                                                  "organizationalUnit\nou: devices\n"}});
  auto r = run_ostrel(server);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(Ostrel, LeadingZeroPortIsPort22) {
  // The key content differs from the one that errors-base.ldif gives its device "good", so each
  // output line can be traced to its device.
  auto server = TestServer::start(
      {.ldif_files = {fixtures / "errors-base.ldif"},
       .ldif_texts = {"dn: cn=zero,ou=devices,dc=example,dc=org\nobjectClass: device\nobjectClass: "
                      "deviceRelations\ncn: zero\nsshPort: 022\nsshAdditionalPort: 0443\n\n"
                      "dn: ou=sshkeys,cn=zero,ou=devices,dc=example,dc=org\nobjectClass: organizationalUnit\nou: "
                      "sshkeys\n\n"
                      "dn: cn=host,ou=sshkeys,cn=zero,ou=devices,dc=example,dc=org\nobjectClass: sshPublicKey\n"
                      "cn: host\nsshPublicKeyType: ssh-ed25519\nsshPublicKeyContent:: AP8=\n"},
       .lax = true});
  auto r = run_ostrel(server);
  EXPECT_EQ(r.status, 0) << r.err;
  // Ports are compared as numbers, not as text: "022" becomes 22 and gives the plain name "zero",
  // while "0443" becomes 443 and gives "[zero]:443". The first two lines come from
  // errors-base.ldif.
  EXPECT_EQ(r.out,
            "10.0.0.1 ssh-ed25519 AAECA/8=\n"
            "good ssh-ed25519 AAECA/8=\n"
            "[zero]:443 ssh-ed25519 AP8=\n"
            "zero ssh-ed25519 AP8=\n");
}

// Each case adds entries to errors-base.ldif (lax schema); the run must end with exactly
// one ERROR line and no known_hosts line.
TEST(Ostrel, FailuresEndTheRunWithTheirText) {
  // The suffix begins with a comma so that it can be appended directly to a "cn=..." part.
  const std::string dev = ",ou=devices,dc=example,dc=org";
  // attrs holds complete LDIF lines, each with its line feed, or nothing. The line feed after {2}
  // then makes the blank line that ends the record. A "cn::" line in attrs adds a second cn value
  // beside the one in the DN.
  auto device = [&](const std::string& cn, const std::string& attrs, bool sshkeys = true) {
    std::string s = fmt::format("dn: cn={0}{1}\nobjectClass: device\nobjectClass: deviceRelations\ncn: {0}\n{2}\n",
                                cn, dev, attrs);
    // Leaving this container out is itself one of the failures tested.
    if (sshkeys) s += fmt::format("dn: ou=sshkeys,cn={}{}\nobjectClass: organizationalUnit\nou: sshkeys\n\n", cn, dev);
    return s;
  };
  // The entry lies below the device's ou=sshkeys, so its text must follow that of device() for the
  // same cn.
  auto key_entry = [&](const std::string& cn, const std::string& attrs) {
    return fmt::format("dn: cn=k,ou=sshkeys,cn={}{}\nobjectClass: sshPublicKey\ncn: k\n{}\n", cn, dev, attrs);
  };
  // A valid key gives the device lines to print, which leaves the damaged name or address as the
  // only reason to fail.
  const std::string good_key = "sshPublicKeyType: ssh-ed25519\nsshPublicKeyContent:: AAECA/8=\n";
  const std::string unsafe = ", expected no line feed, carriage return or NUL";
  const std::string h1 = "cn=h1" + dev;

  struct Case {
    const char* name;
    std::string ldif;
    std::string message;
  };
  // Each message names the entry and attribute at fault. For the ports 2222 and 65536 it is the
  // second, one above the u16 maximum of 65535. In the looked-up address case h1 has the key and
  // points to lb, so the error names cn=lb although h1's lines were being made.
  const std::vector<Case> cases = {
      {"device without ou=sshkeys", device("h1", "", false),
       fmt::format("Ldap operation error: LDAP search (base: 'ou=sshkeys,{0}', scope: one, filter: "
                   "'(objectClass=sshPublicKey)', attributes: sshPublicKeyType sshPublicKeyContent) failed: entry "
                   "'ou=sshkeys,{0}' does not exist (noSuchObject, its parent '{0}' does exist)\n"
                   "  to reproduce: ldapsearch -Q -LLL -o ldif-wrap=no -b 'ou=sshkeys,{0}' -s one "
                   "'(objectClass=sshPublicKey)' sshPublicKeyType sshPublicKeyContent",
                   h1)},
      {"sshPort not a number", device("h1", "sshPort: ssh\n"),
       "Error converting an optional attribute from a string to its proper type, unexpected string value: "
       "encountered error converting a primitive value from String: Unexpected value in conversion of " +
           h1 + " attribute sshPort to u16: ssh"},
      {"sshAdditionalPort out of range", device("h1", "sshAdditionalPort: 2222\nsshAdditionalPort: 65536\n"),
       "Error converting a vec of string ldap attribute result to its proper type, unexpected string value: "
       "encountered error converting a primitive value from String: Unexpected value in conversion of " +
           h1 + " attribute sshAdditionalPort to u16: 65536"},
      {"two sshHostname values", device("h1", "sshHostname: a\nsshHostname: b\n"),
       "Error converting an optional attribute from a string to its proper type: encountered multiple string "
       "values in input for " +
           h1 + " attribute sshHostname when converting an Option of a type that only supports String inputs"},
      {"key without type", device("h1", "") + key_entry("h1", "sshPublicKeyContent:: AAECA/8=\n"),
       "Error converting a string ldap attribute result to its proper type: encountered 0 string values (expected "
       "exactly one) in input for cn=k,ou=sshkeys," +
           h1 +
           " attribute sshPublicKeyType when converting a required value of a type that only supports String "
           "inputs"},
      {"key content as text", device("h1", "") + key_entry("h1", "sshPublicKeyType: ssh-ed25519\n"
                                                                 "sshPublicKeyContent: not a key\n"),
       "Error converting a binary ldap attribute result to its proper type: encountered String values in input "
       "for cn=k,ou=sshkeys," +
           h1 +
           " attribute sshPublicKeyContent when converting a required value of a type that only supports binary "
           "inputs"},
      // Base64 LDIF values: "bad\nname", "10.0.0.2\r", "h\0x", "ssh-ed25519\n".
      {"cn with line feed", device("h1", "cn:: YmFkCm5hbWU=\n") + key_entry("h1", good_key),
       "Invalid cn value in LDAP entry " + h1 + unsafe},
      {"ipHostNumber with carriage return", device("h1", "ipHostNumber:: MTAuMC4wLjIN\n") + key_entry("h1", good_key),
       "Invalid ipHostNumber value in LDAP entry " + h1 + unsafe},
      {"sshHostname with NUL", device("h1", "sshHostname:: aAB4\n") + key_entry("h1", good_key),
       "Invalid sshHostname value in LDAP entry " + h1 + unsafe},
      {"looked-up address with line feed",
       device("h1", "sshHostname: lb\n") + key_entry("h1", good_key) + device("lb", "ipHostNumber:: YmFkCm5hbWU=\n"),
       "Invalid ipHostNumber value in LDAP entry cn=lb" + dev + unsafe},
      {"key type with line feed", device("h1", "") + key_entry("h1", "sshPublicKeyType:: c3NoLWVkMjU1MTkK\n"
                                                                     "sshPublicKeyContent:: AAECA/8=\n"),
       "Invalid sshPublicKeyType value in LDAP entry cn=k,ou=sshkeys," + h1 + unsafe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps the faulty entry of one from ending the run of the next.
    auto server =
        TestServer::start({.ldif_files = {fixtures / "errors-base.ldif"}, .ldif_texts = {c.ldif}, .lax = true});
    // Debug level makes the run log what it did before failing, which gives the loop below lines
    // to check.
    auto r = run_ostrel(server, {}, {{"LDAPSSH_LOG", "ostrel=debug"}});
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string out = mask_timestamps(r.out);
    // The report is the last line, outside the span; only DEBUG lines of the span come before it.
    const std::string report = "<ts> ERROR ostrel: " + c.message + "\n";
    // The subtraction below is unsigned and would wrap around if the output were shorter than the
    // report.
    ASSERT_GE(out.size(), report.size()) << out;
    EXPECT_EQ(out.substr(out.size() - report.size()), report);
    std::string_view before(out.data(), out.size() - report.size());
    // The line is cut with its line feed, so removing it leaves the view at the start of the next
    // one. A known_hosts line lacks the debug prefix and would fail here, including those of
    // "good", which errors-base.ldif supplies in each case.
    while (!before.empty()) {
      auto line = before.substr(0, before.find('\n') + 1);
      EXPECT_TRUE(line.starts_with("<ts> DEBUG do_search: ostrel: ")) << line;
      before.remove_prefix(line.size());
    }
  }
}

// A value that would break a line is refused only when a line is made of it: a device
// whose ou=sshkeys holds no key contributes nothing, whatever its names hold.
TEST(Ostrel, ValuesOfDevicesWithoutKeysAreNotRefused) {
  const std::string dev = ",ou=devices,dc=example,dc=org";
  // The device gets an ou=sshkeys container but no key entry: the search for keys succeeds and
  // finds nothing. Without the container the run would fail for a different reason.
  auto device = [&](const std::string& cn, const std::string& attrs) {
    return fmt::format(
        "dn: cn={0}{1}\nobjectClass: device\nobjectClass: deviceRelations\ncn: {0}\n{2}\n"
        "dn: ou=sshkeys,cn={0}{1}\nobjectClass: organizationalUnit\nou: sshkeys\n\n",
        cn, dev, attrs);
  };
  struct Case {
    const char* name;
    std::string ldif;
  };
  // Base64 LDIF values: "nokeys\nevil", "10.0.0.2\r", "h\0x", "bad\nname".
  const std::vector<Case> cases = {
      {"cn with line feed", device("nokeys", "cn:: bm9rZXlzCmV2aWw=\n")},
      {"ipHostNumber with carriage return", device("nokeys", "ipHostNumber:: MTAuMC4wLjIN\n")},
      {"sshHostname with NUL", device("nokeys", "sshHostname:: aAB4\n")},
      {"looked-up address with line feed",
       device("nokeys", "sshHostname: lb\n") + device("lb", "ipHostNumber:: YmFkCm5hbWU=\n")},
  };
  // The faulty values match those of the failure test above; the missing key is what turns status
  // 1 into 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server =
        TestServer::start({.ldif_files = {fixtures / "errors-base.ldif"}, .ldif_texts = {c.ldif}, .lax = true});
    auto r = run_ostrel(server);
    EXPECT_EQ(r.status, 0) << r.err;
    // Only the device from errors-base.ldif appears, so the keyless device neither ends the run
    // nor adds a line.
    EXPECT_EQ(r.out, "10.0.0.1 ssh-ed25519 AAECA/8=\ngood ssh-ed25519 AAECA/8=\n");
  }
}

TEST(Ostrel, NoUriConfigured) {
  auto server = TestServer::start({.ldif_files = {fixtures / "errors-base.ldif"}, .lax = true});
  // With ldap_conf unset, /etc/ldap is seen empty, so .ldaprc is the only configuration and no
  // server URI is found.
  auto r = testsupport::run_program({.program = OSTREL_PATH, .env = {{"NO_COLOR", "1"}}, .ldaprc = server.ldaprc()});
  EXPECT_EQ(r.status, 1) << r.err;
  // connect's two configuration events, then the report; nothing else.
  const std::string out = mask_timestamps(r.out);
  std::vector<std::string> lines;
  // The output is split into lines that keep their line feed, so the line lengths add up to the
  // whole text and nothing goes unchecked.
  for (std::string_view rest = out; !rest.empty();) {
    auto line = rest.substr(0, rest.find('\n') + 1);
    lines.emplace_back(line);
    rest.remove_prefix(line.size());
  }
  // The checks below index three lines, so the test must stop here if there are fewer.
  ASSERT_EQ(lines.size(), 3u) << r.out;
  // Only the beginnings are compared. The first two events tell the attempts apart: configuration
  // files alone, then the files with default values filled in. The third is ostrel's own report of
  // the failed connection.
  EXPECT_TRUE(lines[0].starts_with("<ts> ERROR dirlink: Building of ConnectParameters based on OpenLDAP config "
                                   "files failed: "))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with("<ts> ERROR dirlink: Building of ConnectParameters based on OpenLDAP config "
                                   "files and substituting default values for missing values failed: "))
      << lines[1];
  EXPECT_TRUE(lines[2].starts_with("<ts> ERROR ostrel: Ldap connection error: Parameters builder error: "))
      << lines[2];
}

// The generated file accepted by ssh for the served host key under the device's names, with
// and without port, and refused for a device that stores another key.
TEST(Ostrel, OpenSshTrustsTheStoredHostKey) {
  // Holds the generated keys and the known_hosts file, so it must outlive the ssh runs that read
  // them.
  testsupport::TempDir dir;
  // Returns the path of the private key together with the type and base64 parts of the public key,
  // which LDAP stores in separate attributes.
  auto keygen = [&](const std::string& name) {
    auto path = dir.path() / name;
    // The empty argument to -N sets no passphrase, so neither ssh-keygen nor a later login prompts
    // for one.
    auto r = testsupport::run_tool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path.string()});
    // An ASSERT cannot be used here, because gtest allows it only in functions that return void.
    EXPECT_EQ(r.status, 0) << r.err;
    auto pub = testsupport::read_file(path.string() + ".pub");
    auto blank = pub.find(' ');
    // For "ssh-ed25519 AAAA... comment" the first blank is at 11. With 68 characters of base64 the
    // second is at 80, and the length is 80 - 11 - 1 = 68.
    return std::pair{path, std::pair{pub.substr(0, blank), pub.substr(blank + 1, pub.find(' ', blank + 1) - blank - 1)}};
  };
  // The server presents the host key and accepts the user key. The other key is stored in the
  // directory but never served, which makes it the mismatch.
  const auto [host_key, host_pub] = keygen("host");
  const auto [user_key, user_pub] = keygen("user");
  const auto [other_key, other_pub] = keygen("other");
  auto sshd = testsupport::SshServer::start(
      {.authorized_keys = testsupport::read_file(user_key.string() + ".pub"), .host_keys = {host_key}});
  // The server is started before the LDIF is written because the devices must store the port it
  // listens on.
  const std::string port = std::to_string(sshd.port());

  // The base64 text from the .pub file goes after "::" unchanged, so the directory stores the
  // binary key.
  auto device = [&](const std::string& cn, const std::string& attrs, const std::pair<std::string, std::string>& pub) {
    const std::string dn = "cn=" + cn + ",ou=devices,dc=example,dc=org";
    return fmt::format(
        "dn: {0}\nobjectClass: device\nobjectClass: deviceRelations\ncn: {1}\n{2}\n"
        "dn: ou=sshkeys,{0}\nobjectClass: organizationalUnit\nou: sshkeys\n\n"
        "dn: cn=host,ou=sshkeys,{0}\nobjectClass: sshPublicKey\ncn: host\nsshPublicKeyFingerprint: SHA256:x\n"
        "sshPublicKeySize: 256\nsshPublicKeyType: {3}\nsshPublicKeyContent:: {4}\n\n",
        dn, cn, attrs, pub.first, pub.second);
  };
  // Parents come before their children. The web device has both the server's port and 22, so its
  // name and address each appear in bracketed and plain form. The other device has only the
  // server's port and so no plain line.
  const std::string ldif =
      "dn: dc=example,dc=org\nobjectClass: dcObject\nobjectClass: organization\ndc: example\no: Example\n\n"
      "dn: ou=devices,dc=example,dc=org\nobjectClass: organizationalUnit\nou: devices\n\n" +
      device("web.example.org", "ipHostNumber: 127.0.0.1\nsshPort: " + port + "\nsshAdditionalPort: 22\n", host_pub) +
      device("other.example.org", "sshPort: " + port + "\n", other_pub);
  auto server = TestServer::start({.ldif_texts = {ldif}});
  auto r = run_ostrel(server);
  ASSERT_EQ(r.status, 0) << r.err;
  // The program's output is written unchanged, so OpenSSH judges exactly what ostrel printed.
  const auto known_hosts = dir.write("known_hosts", r.out);

  struct Case {
    std::string alias;
    int status;
  };
  // ssh returns the status of the remote command, 0 here, or 255 for an error of its own. The two
  // refusals differ: other.example.org is listed with a different key, unknown.example.org is not
  // listed.
  const std::vector<Case> cases = {
      {"web.example.org", 0},
      {"[web.example.org]:" + port, 0},
      {"127.0.0.1", 0},
      {"[127.0.0.1]:" + port, 0},
      {"[other.example.org]:" + port, 255},
      {"unknown.example.org", 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alias);
    // Each login goes to the same local server. HostKeyAlias is looked up in known_hosts as given,
    // so the bracketed forms can be tested directly. CheckHostIP=no keeps the address from being
    // checked as well, so the result depends on the alias alone.
    auto login = sshd.ssh({.identity = user_key,
                           .known_hosts = known_hosts,
                           .host = "127.0.0.1",
                           .extra_options = {"HostKeyAlias=" + c.alias, "CheckHostIP=no"}},
                          "echo connected");
    EXPECT_EQ(login.status, c.status) << login.err;
    EXPECT_EQ(login.out, c.status == 0 ? "connected\n" : "");
    // Status 255 also covers a failed connection or login, so the message must show that the host
    // key was the cause.
    if (c.status != 0) {
      EXPECT_NE(login.err.find("Host key verification failed"), std::string::npos) << login.err;
    }

    // ssh-keygen -F only tests whether the name is listed, so other.example.org is found with
    // status 0 even though its login is refused. This shows that the refusal comes from a
    // different key and not from a missing line.
    auto found = testsupport::run_tool({"ssh-keygen", "-F", c.alias, "-f", known_hosts.string()});
    EXPECT_EQ(found.status, c.alias == "unknown.example.org" ? 1 : 0) << found.err;
  }
}

}  // namespace

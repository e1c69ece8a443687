// tarvish as a user runs it: a private slapd, a temporary HOME with .ldaprc, our own
// /etc/ldap/ldap.conf, byte-exact output and exit status, and ssh -G on the result.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "testsupport/run_program.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/test_server.hpp"
#include "testsupport/text.hpp"

namespace {

using testsupport::RunResult;
using testsupport::TestServer;
using Args = std::vector<std::string>;

// Runs the tarvish program as a child process against private slapd servers and compares its exit
// status, stdout and stderr with expected text. The constants below are the config blocks for
// single directory entries, and the tests join them in the order in which the program prints them.
// TarvishDevices covers well-formed entries, the command line and the debug log; TarvishFaults
// covers stored values that the program must refuse. Each fixture starts one server for its whole
// suite, and the tests only read from it. Timestamps vary, so log output is masked before it is
// compared.
const std::filesystem::path fixtures = TARVISH_FIXTURES;

// Runs the program once. The server's address and the client certificate reach it only through
// ldap.conf and .ldaprc; with a null server neither is written, which suits runs that must end
// before they connect. A given env replaces the default as a whole, so callers that set
// LDAPSSH_LOG have to repeat NO_COLOR.
RunResult tarvish(const TestServer* server, Args args,
                  std::vector<std::pair<std::string, std::string>> env = {{"NO_COLOR", "1"}},
                  std::optional<testsupport::ClientCert> cert = std::nullopt) {
  testsupport::RunOptions options{.program = TARVISH_PROGRAM, .args = std::move(args), .env = std::move(env)};
  if (server != nullptr) {
    // The certificate decides the identity of the login, so passing cert makes the program act as
    // somebody else on the same server.
    options.ldaprc = server->ldaprc(cert ? *cert : server->client_cert());
    options.ldap_conf = "URI " + server->ldaps_url() + "\n";
  }
  return testsupport::run_program(options);
}

// Log lines with their timestamps masked.
std::string masked(const std::string& out) { return testsupport::mask_timestamps(out, "TIME"); }

// The same run with tarvish's debug lines on, which builds each block only when it is
// written instead of as its entry comes in: its output without the debug records, masked.
// A record's further lines are indented by four or close it; no block line is either.
std::string without_debug_records(const TestServer* server, const Args& args, int status) {
  auto r = tarvish(server, args, {{"NO_COLOR", "1"}, {"LDAPSSH_LOG", "tarvish=debug"}});
  // Checked here as well, because turning the debug lines on must not change the exit status.
  EXPECT_EQ(r.status, status) << r.out;
  std::string out;
  for (const auto& line : testsupport::split_lines(masked(r.out))) {
    // The prefix holds the mask, so masking has to come first. Of a debug run, "TIME DEBUG
    // generate: tarvish: Options {", "    uid: None," and "}" are dropped, while "  Port 22",
    // blank lines and "TIME ERROR" records stay.
    if (line.starts_with("TIME DEBUG ") || line.starts_with("    ") || line == "}" || line == "]") continue;
    // split_lines has taken the line feed off, so it is put back. Output that lacked a final line
    // feed would gain one here.
    out += line + "\n";
  }
  return out;
}

// An empty alias leaves a space at the end of the Host line. The block is printed all the same,
// since it has a keyword line.
constexpr const char* nameless = "Host \n  Hostname 192.0.2.99\n\n";
// No keyword line follows the Host line, so this block is expected only with --include-empty.
constexpr const char* build = "Host Build.example.org build\n\n";
constexpr const char* star = "Host a*b\n  Hostname star.example.org\n\n";
// The counterpart of star: read as a wildcard, a*b would match axb too, so a result with star
// alone proves that the value was taken literally.
constexpr const char* axb = "Host axb\n  Hostname x.example.org\n\n";
constexpr const char* db =
    "Host db.example.org db\n"
    "  Hostname db.internal.example.org\n"
    "  AddressFamily inet\n"
    "  Port 2200\n"
    "  User postgres\n"
    "  ProxyCommand ssh -W %h:%p bastion.example.org\n"
    "  ForwardX11 no\n"
    "  ForwardX11Trusted yes\n"
    "  RemoteForward 9000 localhost:9000\n"
    "\n";
// Up to the User line, which the "{{uid}}" rule decides.
constexpr const char* web_head =
    "Host web.example.org web www.example.org\n"
    "  Hostname 192.0.2.10\n"
    "  Port 22\n";
// An attribute with several values gives one line for each value.
constexpr const char* web_forwards =
    "  ForwardAgent yes\n"
    "  LocalForward 8080 localhost:80\n"
    "  LocalForward 8443 localhost:443\n";
// A leading + adds to the default set of the ssh client. Neither line is expected for 6.9p1, and
// both are from 7.0p1 on.
constexpr const char* web_new_algorithms =
    "  KexAlgorithms +sntrup761x25519-sha512@openssh.com\n"
    "  HostKeyAlgorithms ssh-ed25519,ecdsa-sha2-nistp256\n";
// A plain list without +, which is expected for every version tested, 6.9p1 included.
constexpr const char* web_macs = "  MACs hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com\n";
constexpr const char* web_ciphers = "  Ciphers +aes128-cbc\n";

// Joins the parts in the order in which the program prints them and closes the block with a blank
// line. Both arguments must be empty or whole lines with their own line feed; an empty user_line
// is the block of a run without --uid.
std::string web(const std::string& user_line, const std::string& algorithms) {
  return std::string(web_head) + user_line + web_forwards + algorithms + "\n";
}
// The block for versions from 7.0p1 on. Only the name of the public key line varies among them:
// PubkeyAcceptedKeyTypes for 8.4p1, PubkeyAcceptedAlgorithms from 8.5p1.
std::string web_at(const std::string& pubkey_line) {
  return web("  User alice\n", std::string(web_new_algorithms) + pubkey_line + web_macs + web_ciphers);
}
const std::string web_9 = web_at("  PubkeyAcceptedAlgorithms ssh-ed25519,rsa-sha2-512\n");

// Holds one server for all tests of the suite. gtest calls SetUpTestSuite before the first of them
// and TearDownTestSuite after the last. No test changes an entry, so they can run in any order.
class TarvishDevices : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<TestServer>(TestServer::start({.ldif_files = {fixtures / "devices.ldif"}}));
  }
  // Ends the server's life here and not among the static destructors at program exit.
  static void TearDownTestSuite() { server_.reset(); }
  static std::unique_ptr<TestServer> server_;
};
std::unique_ptr<TestServer> TarvishDevices::server_;

TEST_F(TarvishDevices, OutputByRestrictionVersionUidAndIncludeEmpty) {
  struct Case {
    const char* name;
    Args args;
    std::string out;
  };
  const Args v9 = {"--openssh-version", "9.2p1", "--uid", "alice"};
  // Appends to a copy of v9, so each case keeps the version and the uid and adds only its
  // restriction.
  const auto with = [&](Args more) {
    Args a = v9;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // The expected blocks stand in byte order of their first name: the empty one, Build before the
  // lower-case names, then a*b before axb, because * sorts below x. In the case with three
  // restrictions each one brings in a different block. Left unescaped, x)(objectClass=* would
  // close its own condition and add one that matches every entry, so the empty result shows that
  // the parentheses were escaped.
  const std::vector<Case> cases = {
      {"no restriction: every sshServer one level down, sorted", v9,
       std::string(nameless) + star + axb + db + web_9},
      {"no restriction, included empty", with({"--include-empty"}),
       std::string(nameless) + build + star + axb + db + web_9},
      {"one restriction", with({"--project-only", "shop"}), web_9},
      {"physical host: the guest deeper down is not returned", with({"--physical-host-only", "hv1.example.org"}),
       web_9},
      {"three restrictions are ORed",
       with({"--host-only", "db.example.org", "--physical-host-only", "hv2.example.org", "--project-only", "shop",
             "--include-empty"}),
       std::string(build) + db + web_9},
      // Each restriction value is escaped for the filter: "*", "(", ")" and "\\" match literally.
      {"filter specials match literally", with({"--host-only", "a*b"}), star},
      {"a lone star matches nothing", with({"--host-only", "*"}), ""},
      {"an injected filter matches nothing", with({"--host-only", "x)(objectClass=*"}), ""},
      {"physical host with filter specials", with({"--physical-host-only", "h*(x)\\y"}), star},
      {"physical host: a lone star matches nothing", with({"--physical-host-only", "*"}), ""},
      {"physical host: an injected filter matches nothing", with({"--physical-host-only", "x)(objectClass=*"}), ""},
      {"project with filter specials", with({"--project-only", "p*(x)\\y"}), star},
      {"project: a lone star matches nothing", with({"--project-only", "*"}), ""},
      {"project: an injected filter matches nothing", with({"--project-only", "x)(objectClass=*"}), ""},
      {"below 7.0p1", {"--openssh-version", "6.9p1", "--uid", "alice", "--host-only", "web.example.org"},
       web("  User alice\n", web_macs)},
      {"between 7.0p1 and 8.5p1", {"--openssh-version", "8.4p1", "--uid", "alice", "--host-only", "web.example.org"},
       web_at("  PubkeyAcceptedKeyTypes ssh-ed25519,rsa-sha2-512\n")},
      {"at 8.5p1", {"--openssh-version", "8.5p1", "--uid", "alice", "--host-only", "web.example.org"}, web_9},
      {"uid absent drops its line", {"--openssh-version", "9.2p1", "--host-only", "web.example.org"},
       web("", std::string(web_new_algorithms) + "  PubkeyAcceptedAlgorithms ssh-ed25519,rsa-sha2-512\n" + web_macs +
                   web_ciphers)},
      {"uid empty", {"--openssh-version", "9.2p1", "--uid", "", "--host-only", "web.example.org"},
       web("  User \n", std::string(web_new_algorithms) + "  PubkeyAcceptedAlgorithms ssh-ed25519,rsa-sha2-512\n" +
                            web_macs + web_ciphers)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tarvish(server_.get(), c.args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(without_debug_records(server_.get(), c.args, 0), c.out);
    // Log records go to stdout, errors included, so stderr has to stay empty.
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(TarvishDevices, SshReadsEveryAliasOfTheGeneratedFile) {
  // The three restrictions select one entry each, so the file under test holds the build, db and
  // web blocks together.
  auto r = tarvish(server_.get(), {"--openssh-version", "9.2p1", "--uid", "alice", "--include-empty", "--host-only",
                                   "db.example.org", "--physical-host-only", "hv2.example.org", "--project-only",
                                   "shop"});
  ASSERT_EQ(r.status, 0) << r.out;
  testsupport::TempDir home("tarvish-ssh");
  const auto config = home.write("ssh_config", r.out);

  struct Case {
    const char* alias;
    std::vector<std::string> lines;  // expected among `ssh -G` output
  };
  // ssh -G prints keywords in lower case and puts the target host of a forward in brackets, so
  // "LocalForward 8080 localhost:80" is expected as "localforward 8080 [localhost]:80".
  const std::vector<std::string> web_lines = {
      "hostname 192.0.2.10", "port 22", "user alice", "forwardagent yes", "localforward 8080 [localhost]:80",
      "localforward 8443 [localhost]:443",
      "hostkeyalgorithms ssh-ed25519,ecdsa-sha2-nistp256", "pubkeyacceptedalgorithms ssh-ed25519,rsa-sha2-512",
      "macs hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com"};
  const std::vector<std::string> db_lines = {"hostname db.internal.example.org",
                                             "port 2200",
                                             "user postgres",
                                             "addressfamily inet",
                                             "proxycommand ssh -W %h:%p bastion.example.org",
                                             "forwardx11 no",
                                             "forwardx11trusted yes",
                                             "remoteforward 9000 [localhost]:9000"};
  // The build block sets no Hostname, so ssh falls back to the name it was called with, in lower
  // case, and to port 22. For db and web, each alias has to lead to the same full set of values.
  const std::vector<Case> cases = {
      {"Build.example.org", {"hostname build.example.org", "port 22"}},
      {"build", {"hostname build", "port 22"}},
      {"db.example.org", db_lines},
      {"db", db_lines},
      {"web.example.org", web_lines},
      {"web", web_lines},
      {"www.example.org", web_lines},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alias);
    // -G prints the resulting settings without connecting, and -F makes ssh pass over the
    // system-wide configuration, so the values come from the generated file or from ssh's
    // defaults.
    auto g = testsupport::run_tool({"ssh", "-G", "-F", config.string(), c.alias}, {{"HOME", home.path().string()}});
    ASSERT_EQ(g.status, 0) << g.err;
    // The line feeds on both sides force a match of the whole line; without them "port 22" would
    // also be found in "port 2200".
    for (const auto& line : c.lines) EXPECT_NE(g.out.find("\n" + line + "\n"), std::string::npos) << line;
  }
  // The "+" values extend OpenSSH's defaults rather than replace them.
  auto g = testsupport::run_tool({"ssh", "-G", "-F", config.string(), "web"}, {{"HOME", home.path().string()}});
  // The defaults differ between ssh versions, so the patterns only ask that something stands
  // before the added name. The first accepts the name anywhere after a comma; the second wants it
  // at the end of the line.
  EXPECT_TRUE(std::regex_search(g.out, std::regex("\nkexalgorithms [^\n]*,sntrup761x25519-sha512@openssh.com")));
  EXPECT_TRUE(std::regex_search(g.out, std::regex("\nciphers [^\n]+,aes128-cbc\n")));
}

TEST_F(TarvishDevices, DebugLogShowsOptionsFilterEntriesInsideTheSpan) {
  auto r = tarvish(server_.get(), {"--openssh-version", "9.2p1", "--host-only", "db.example.org"},
                   {{"NO_COLOR", "1"}, {"LDAPSSH_LOG", "tarvish=debug"}});
  ASSERT_EQ(r.status, 0) << r.out;
  // Comparing the whole output also pins the order: options, filter, the entry found, the
  // converted entries, and the block last. The :dn: in the filter lets cn match a part of the
  // entry's DN as well as its attribute.
  EXPECT_EQ(masked(r.out),
            "TIME DEBUG generate: tarvish: Options {\n"
            "    uid: None,\n"
            "    openssh_version: \"9.2p1\",\n"
            "    host_only: Some(\n"
            "        \"db.example.org\",\n"
            "    ),\n"
            "    physical_host_only: None,\n"
            "    project_only: None,\n"
            "    include_empty: false,\n"
            "}\n"
            "TIME DEBUG generate: tarvish: Using filter: (&(objectClass=sshServer)(cn:dn:=db.example.org))\n"
            "TIME DEBUG generate: tarvish: Found SSH server cn=db.example.org,ou=devices,dc=example,dc=org\n"
            "TIME DEBUG generate: tarvish: [\n"
            "    SSHConfigEntry {\n"
            "        dn: \"cn=db.example.org,ou=devices,dc=example,dc=org\",\n"
            "        host_name: Some(\n"
            "            \"db.internal.example.org\",\n"
            "        ),\n"
            "        aliases: [\n"
            "            \"db.example.org\",\n"
            "            \"db\",\n"
            "        ],\n"
            "        address_family: Some(\n"
            "            \"inet\",\n"
            "        ),\n"
            "        port: Some(\n"
            "            2200,\n"
            "        ),\n"
            "        user: Some(\n"
            "            \"postgres\",\n"
            "        ),\n"
            "        proxy_command: Some(\n"
            "            \"ssh -W %h:%p bastion.example.org\",\n"
            "        ),\n"
            "        forward_x11: Some(\n"
            "            false,\n"
            "        ),\n"
            "        forward_x11_trusted: Some(\n"
            "            true,\n"
            "        ),\n"
            "        forward_agent: None,\n"
            "        local_forward: [],\n"
            "        remote_forward: [\n"
            "            \"9000 localhost:9000\",\n"
            "        ],\n"
            "        key_exchange_algorithms: None,\n"
            "        host_key_algorithms: None,\n"
            "        pubkey_accepted_algorithms: None,\n"
            "        message_authentication_codes: None,\n"
            "        ciphers: None,\n"
            "    },\n"
            "]\n" +
                std::string(db));
}

TEST_F(TarvishDevices, SkippedKeywordsAreLoggedInsideTheWriterSpan) {
  auto r = tarvish(server_.get(), {"--openssh-version", "6.9p1", "--uid", "u", "--host-only", "web.example.org"},
                   {{"NO_COLOR", "1"}, {"LDAPSSH_LOG", "tarvish=debug"}});
  ASSERT_EQ(r.status, 0) << r.out;
  // The span prints whole entries and options, so the pattern fixes only its outline. [^\n]* keeps
  // a match within one line, and the single group captures what follows "Skipping".
  const std::regex skip("\nTIME DEBUG generate:write_ssh_config_entries\\{ssh_config_entries=\\[SSHConfigEntry \\{ "
                        "dn: \"cn=web[^\n]*\\}\\] options=Options \\{[^\n]*\\}\\}: tarvish: Skipping ([^\n]*)");
  std::vector<std::string> skipped;
  // Needs a name of its own: the matches point into this string, and a temporary would be gone
  // before the loop reads them.
  const std::string out = masked(r.out);
  // A match stops before its closing line feed. That leaves it as the leading line feed of the
  // next match, without which every second of several adjacent records would be lost.
  for (auto it = std::sregex_iterator(out.begin(), out.end(), skip); it != std::sregex_iterator(); ++it) {
    skipped.push_back((*it)[1]);
  }
  // The order follows the lines of the block. Values with + are skipped because the set cannot be
  // extended, the other two because the keyword itself is unknown to 6.9p1.
  EXPECT_EQ(skipped,
            (std::vector<std::string>{
                "KexAlgorithms +sntrup761x25519-sha512@openssh.com since this OpenSSH version does not support "
                "extending the default set",
                "HostKeyAlgorithms ssh-ed25519,ecdsa-sha2-nistp256 because this version of OpenSSH does not support "
                "that option",
                "PubkeyAcceptedKeyTypes/PubkeyAcceptedAlgorithms ssh-ed25519,rsa-sha2-512 because this version of "
                "OpenSSH does not support that option",
                "Ciphers +aes128-cbc since this OpenSSH version does not support extending the default set"}));
  // The debug records come first, so the block is compared with the end of the output. Of the
  // algorithm lines only MACs is left.
  EXPECT_TRUE(out.ends_with(web("  User u\n", web_macs))) << out;
}

TEST_F(TarvishDevices, ErrorsBeforeAnyOutput) {
  struct Case {
    const char* name;
    Args args;
    // False runs the program without any LDAP configuration, so the message has to come from the
    // command line alone.
    bool with_server;
    std::string out;  // masked
  };
  const std::vector<Case> cases = {
      {"version that is no version number", {"--openssh-version", "OpenSSH_9.2p1"}, true,
       "TIME ERROR tarvish: Could not parse OpenSSH version 'OpenSSH_9.2p1'\n"},
      // No configuration at all: the parse fails before any connection is tried.
      {"no arguments", {}, false,
       "TIME ERROR tarvish: Error parsing CLI options: error: --openssh-version is required\n\n"
       "Usage: tarvish [OPTIONS] --openssh-version <OPENSSH_VERSION>\n\n"
       "Try '--help' for more information.\n"},
      {"word after the flag", {"--openssh-version", "9.2p1", "--include-empty", "yes"}, false,
       "TIME ERROR tarvish: Error parsing CLI options: error: The following argument was not expected: yes\n\n"
       "Usage: tarvish [OPTIONS] --openssh-version <OPENSSH_VERSION>\n\n"
       "Try '--help' for more information.\n"},
      // An option name is never taken as a value, so the server is not asked.
      {"option where a value belongs", {"--openssh-version", "9.2p1", "--uid", "--include-empty"}, true,
       "TIME ERROR tarvish: Error parsing CLI options: error: --uid: 1 required TEXT missing\n\n"
       "Usage: tarvish [OPTIONS] --openssh-version <OPENSSH_VERSION>\n\n"
       "Try '--help' for more information.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tarvish(c.with_server ? server_.get() : nullptr, c.args);
    EXPECT_EQ(r.status, 1);
    // The record goes to stdout, where the config blocks go too, so a caller has to tell a failed
    // run by its status of 1.
    EXPECT_EQ(masked(r.out), c.out);
    EXPECT_EQ(r.err, "");
  }

  // Help, also where a value would belong, and with a server that is never asked.
  for (const Args& args : {Args{"--help"}, Args{"--openssh-version", "--help"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto help = tarvish(server_.get(), args);
    // Help takes the same way as a parse error: status 1 and a record on stdout.
    EXPECT_EQ(help.status, 1);
    // Only the start and the last option line are compared, so the descriptions between them can
    // change without breaking this test.
    EXPECT_TRUE(masked(help.out).starts_with(
        "TIME ERROR tarvish: Error parsing CLI options: the CLI options\n\n"
        "Usage: tarvish [OPTIONS] --openssh-version <OPENSSH_VERSION>\n\nOptions:\n"))
        << help.out;
    EXPECT_TRUE(help.out.ends_with("\n  -h, --help                                     Print help\n")) << help.out;
    EXPECT_EQ(help.err, "");
  }
}

TEST_F(TarvishDevices, SearchBelowAMissingBaseFails) {
  // An identity whose base DN has no ou=devices: the one search fails with noSuchObject.
  auto cert = server_->make_client_cert("elsewhere", "/DC=org/DC=nowhere/OU=devices/CN=x");
  auto r = tarvish(server_.get(), {"--openssh-version", "9.2p1"}, {{"NO_COLOR", "1"}}, cert);
  EXPECT_EQ(r.status, 1);
  // More text follows this prefix, so the test asks only for the prefix and for the base DN
  // somewhere in the output.
  EXPECT_TRUE(masked(r.out).starts_with("TIME ERROR tarvish: Ldap operation error: ")) << r.out;
  EXPECT_NE(r.out.find("ou=devices,dc=nowhere,dc=org"), std::string::npos) << r.out;
}

// Shares one server among its tests as TarvishDevices does. The lax schema is essential: the
// strict one can refuse malformed values while loading, and they would never reach the program.
class TarvishFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<TestServer>(TestServer::start({.ldif_files = {fixtures / "faults.ldif"}, .lax = true}));
  }
  static void TearDownTestSuite() { server_.reset(); }
  static std::unique_ptr<TestServer> server_;
};
std::unique_ptr<TestServer> TarvishFaults::server_;

// A value is refused only in a line that is printed; the refusal keeps the blocks before it.
TEST_F(TarvishFaults, WriterErrorLeavesEarlierBlocksPrinted) {
  struct Case {
    const char* project;
    Args extra;
    int status;
    std::string out;  // masked
  };
  // The common end of the refusals of values that would break out of their line in the config
  // file.
  const std::string unsafe = ", expected no line feed, carriage return or NUL\n";
  // With --include-empty, q1 is refused first, so q2 does not appear at all. With --uid alice, q1
  // is passed over and q2 fails on its sshUser; its valid Host and Hostname lines are missing as
  // well, so a block is written whole or not at all.
  const std::vector<Case> cases = {
      {"family", {}, 1,
       "Host a.example.org\n  Hostname a.internal\n\n"
       "TIME ERROR tarvish: Invalid sshAddressFamily 'INET' in LDAP entry cn=b.example.org,ou=devices,dc=example,"
       "dc=org, expected inet or inet6\n"},
      {"unsafe", {}, 1,
       "Host a.example.org\n  Hostname a.internal\n\n"
       "Host c.example.org\n  Hostname c.internal\n\n"
       "TIME ERROR tarvish: Invalid sshProxyCommand value in LDAP entry cn=u.example.org,ou=devices,dc=example,"
       "dc=org" + unsafe},
      // q1's alias is in a block without keyword lines, q2's sshUser in a line the "{{uid}}" rule removes.
      {"quiet", {}, 0, "Host q2.example.org\n  Hostname q2.internal\n\n"},
      {"quiet", {"--include-empty"}, 1,
       "TIME ERROR tarvish: Invalid sshAlias value in LDAP entry cn=q1.example.org,ou=devices,dc=example,dc=org" +
           unsafe},
      {"quiet", {"--uid", "alice"}, 1,
       "TIME ERROR tarvish: Invalid sshUser value in LDAP entry cn=q2.example.org,ou=devices,dc=example,dc=org" +
           unsafe},
  };
  for (const auto& c : cases) {
    // The project quiet occurs three times, so the extra arguments are needed to tell the cases
    // apart in a failure message.
    SCOPED_TRACE(fmt::format("{} {}", c.project, fmt::join(c.extra, " ")));
    Args args = {"--openssh-version", "9.2p1", "--project-only", c.project};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = tarvish(server_.get(), args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(masked(r.out), c.out);
    // The error record survives the filter, so this also checks that the debug run prints the same
    // blocks before it fails.
    EXPECT_EQ(without_debug_records(server_.get(), args, c.status), c.out);
  }
}

TEST_F(TarvishFaults, ValueThatDoesNotConvertEndsTheRunBeforeAnyBlock) {
  struct Case {
    const char* project;
    std::string prefix;  // masked; the conversion error's own text follows
    std::string names;   // the entry named in that text
  };
  // The two prefixes part ways after "proper type", one going on with a comma and the other with a
  // colon, so neither case can pass with the other's message.
  const std::vector<Case> cases = {
      {"port",
       "TIME ERROR tarvish: Error converting an optional attribute from a string to its proper type, unexpected "
       "string value: ",
       "cn=port.example.org,ou=devices,dc=example,dc=org"},
      {"hostname", "TIME ERROR tarvish: Error converting an optional attribute from a string to its proper type: ",
       "cn=twice.example.org,ou=devices,dc=example,dc=org"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project);
    auto r = tarvish(server_.get(), {"--openssh-version", "9.2p1", "--project-only", c.project});
    EXPECT_EQ(r.status, 1);
    const std::string out = masked(r.out);
    EXPECT_TRUE(out.starts_with(c.prefix)) << out;
    EXPECT_NE(out.find(c.names), std::string::npos) << out;
    // A single line feed means one record and nothing else: no block was printed before the
    // conversion failed, unlike the refusals in the writer.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
}

// The server sends the two ports as two elements of the entry; they are one attribute.
TEST_F(TarvishFaults, AttributeInTwoElementsHasTheValuesOfBoth) {
  auto r = tarvish(server_.get(), {"--openssh-version", "9.2p1", "--project-only", "split"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(masked(r.out),
            "TIME ERROR tarvish: Error converting an optional attribute from a string to its proper type, unexpected "
            "string value: encountered multiple string values in input for "
            "cn=split.example.org,ou=devices,dc=example,dc=org attribute sshPort when converting an Option of a type "
            "that only supports String inputs\n");
}

}  // namespace

// End-to-end runs of `velmora generate` against a private slapd: the key sources in their
// fixed order, duplicates, key options and version checks, RFC 4716 blocks, the error
// reports, the command line, and the generated file in a real sshd.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
using Args = std::vector<std::string>;
using Lines = std::vector<std::string>;

// Suffix of the DNs that the three helpers below build. It also appears in an expected error text,
// as the tail of the deepest existing ancestor, so the fixture's entries and these tests have to
// change together.
constexpr std::string_view base = "dc=example,dc=org";

// Turns "alice" into "uid=alice,ou=people,dc=example,dc=org". The value goes in unescaped, so pass
// plain names without a comma or another character that is special in a DN.
std::string person(std::string_view uid) { return fmt::format("uid={},ou=people,{}", uid, base); }
// Accounts sit below web.example.org, the host that generate_args passes as --fqdn. Changing the
// host in one place without the other would make the root and own account cases look below the
// wrong device.
std::string account(std::string_view uid) {
  return fmt::format("uid={},ou=accounts,cn=web.example.org,ou=devices,{}", uid, base);
}
// `cn` names the entry and not the key file: "one" holds the key deploy-one. These entries lie
// below ci.example.org, another device than the one named by --fqdn, so they are not part of that
// host's own subtree.
std::string deploy_entry(std::string_view cn) {
  return fmt::format("cn={},ou=deploykeys,cn=ci.example.org,ou=devices,{}", cn, base);
}

using testsupport::split_lines;

// Log records differ from run to run in their time alone, so masking lets whole outputs be
// compared with ==. A masked record starts with "TS " and its level, which the one-record check
// further down relies on.
std::string mask_timestamps(std::string_view out) { return testsupport::mask_timestamps(out, "TS"); }

// One slapd serves the whole suite. The tests read from the directory and do not write to it, so
// they can run in any order or singly; a test that changes entries needs a server of its own.
class VelmoraGenerate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<TestServer>(TestServer::start({.ldif_files = {GENERATE_FIXTURE}}));
  }
  // Ends the server while the test program is still running normally, and does not leave it to the
  // destruction of static objects after main.
  static void TearDownTestSuite() { server_.reset(); }

  // Runs velmora as a user would; `configured` false gives it no LDAP configuration at all.
  static RunResult velmora(Args args, std::optional<std::string> log_filter = std::nullopt, bool configured = true) {
    // NO_COLOR keeps colour codes out of the log lines, which are compared character by character.
    testsupport::RunOptions options{.program = VELMORA_PROGRAM, .args = std::move(args), .env = {{"NO_COLOR", "1"}}};
    // Needs the server that SetUpTestSuite started. With `configured` false both settings keep
    // their defaults and the server is not touched at all.
    if (configured) {
      options.ldaprc = server_->ldaprc();
      options.ldap_conf = fmt::format("URI {}\n", server_->ldaps_url());
    }
    // Without a filter the variable is not passed, so the program runs at its default level. The
    // exact comparisons of standard output depend on that level adding no records to a successful
    // run, as logs and keys share that stream.
    if (log_filter) options.env.emplace_back("LDAPSSH_LOG", *log_filter);
    return testsupport::run_program(options);
  }

  // Supplies the three options that the runs here have in common and appends `extra` after them.
  // An empty `version` is still passed as an argument of its own, so the program sees an empty
  // value and not a missing option.
  static Args generate_args(Args extra, std::string uid = "deploy", std::string version = "9.2p1") {
    Args args{"generate", "--fqdn", "web.example.org", "--uid", std::move(uid), "--openssh-version",
              std::move(version)};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // "TYPE BASE64" of the key generated for NAME.
  static std::string public_key(std::string_view name) {
    // The inner find gives the blank after the type, the outer one the blank after the base64
    // text, and the cut drops the comment. For "ssh-ed25519 AAAA x" the first blank is at 11, the
    // second search starts at 12, and "ssh-ed25519 AAAA" remains. Without a comment the search
    // returns npos and the whole line is kept.
    const auto line = split_lines(testsupport::read_file(server_->ssh_key(name).string() + ".pub")).at(0);
    return line.substr(0, line.find(' ', line.find(' ') + 1));
  }
  static std::string key_content(std::string_view name) {
    const auto key = public_key(name);
    // public_key leaves exactly one blank between type and content, so what follows the first
    // blank is the base64 text alone.
    return key.substr(key.find(' ') + 1);
  }

  // The fingerprint that the directory stores for NAME.
  static std::string fingerprint(std::string_view name) {
    const auto r = testsupport::run_tool({"ssh-keygen", "-l", "-E", "sha256", "-f",
                                          server_->ssh_key(name).string() + ".pub"});
    // ssh-keygen -l prints size, fingerprint, comment and type, as in "3072 SHA256:... name
    // (RSA)". The second field is taken, and it keeps its "SHA256:" prefix.
    const auto start = r.out.find(' ') + 1;
    return r.out.substr(start, r.out.find(' ', start) - start);
  }

  // The authorized_keys line of the key NAME stored at "cn=NAME,ou=sshkeys,{owner}".
  static std::string key_line(std::string_view name, std::string_view owner, std::string_view prefix = "") {
    return stored_key_line(name, name, owner, prefix);
  }
  // The same for the key NAME stored at "cn=CN,ou=sshkeys,{owner}".
  static std::string stored_key_line(std::string_view name, std::string_view cn, std::string_view owner,
                                     std::string_view prefix = "") {
    // Nothing is put between prefix and key type, so a prefix brings its own trailing blank, as in
    // "restrict ". The DN of the entry serves as the key's comment. The final line feed lets
    // expected outputs be joined with +.
    return fmt::format("{}{} cn={},ou=sshkeys,{}\n", prefix, public_key(name), cn, owner);
  }

  static std::unique_ptr<TestServer> server_;
};

// A static member that is not declared inline needs this one definition outside the class. It
// stays null until SetUpTestSuite runs.
std::unique_ptr<TestServer> VelmoraGenerate::server_;

TEST_F(VelmoraGenerate, KeySourcesAloneAndTogetherInTheirFixedOrder) {
  const std::string root = key_line("web-root", account("root"));
  const std::string self = key_line("web-deploy", account("deploy"));
  const std::string one = key_line("deploy-one", deploy_entry("one"));
  const std::string both = key_line("deploy-both", deploy_entry("both"));
  const std::string via = key_line("deploy-via", deploy_entry("via"));
  // The third key is the file "shared", stored under the name alice-3. Bob holds the same key as
  // bob-2, so the two lines have equal key text and differ in the DN at their end.
  const std::string alice = key_line("alice-1", person("alice")) + key_line("alice-2", person("alice")) +
                            stored_key_line("shared", "alice-3", person("alice"));
  const std::string bob = key_line("bob-1", person("bob")) + stored_key_line("shared", "bob-2", person("bob"));

  struct Case {
    std::string name;
    Args args;
    std::string out;
  };
  // The last case gives the options in about the reverse of the expected order, which shows that
  // the order on the command line does not decide the output. It also writes "Acme" where the case
  // before writes "acme", and both must find the same members.
  const std::vector<Case> cases{
      {"nothing asked for", generate_args({}), ""},
      {"root account", generate_args({"--include-root-key"}), root},
      {"own account", generate_args({"--include-self-key"}), self},
      // "both" matches the two searches and is printed once, where the first one found it.
      {"deploy keys", generate_args({"--include-jenkins-keys"}), one + both + via},
      {"explicit key owner", generate_args({"--key-owner", person("alice")}), alice},
      {"host standard keys", generate_args({"--include-host-standard-keys"}), bob},
      {"organization members", generate_args({"--org", "acme"}), alice},
      // bob is named and also found as the device owner: his keys come once. The shared key
      // is stored under alice and bob and is printed for each of them.
      {"everything",
       generate_args({"--org", "Acme", "--include-host-standard-keys", "--key-owner", person("bob"),
                      "--include-jenkins-keys", "--include-self-key", "--include-root-key"}),
       root + self + one + both + via + bob + alice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = velmora(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    // Log records go to standard output, so standard error has to stay empty even in runs that
    // print no key.
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(VelmoraGenerate, ValuesGoIntoDnsAndFiltersEscaped) {
  struct Case {
    std::string name;
    Args args;
    std::string out;
  };
  // The first case spells out its arguments because generate_args fixes the fqdn; an unescaped
  // comma there would split one DN component into two. As a wildcard, "de*" would also cover
  // "deploy", so a single line shows a literal match. The last value would close a filter term and
  // open a presence test if its parentheses went in as they are.
  const std::vector<Case> cases{
      {"comma in the fqdn",
       {"generate", "--fqdn", "a,b.example.org", "--uid", "deploy", "--openssh-version", "9.2p1",
        "--include-jenkins-keys"},
       key_line("deploy-comma-host", deploy_entry("comma-host"))},
      {"asterisk matched literally", generate_args({"--include-jenkins-keys"}, "de*"),
       key_line("deploy-star-user", deploy_entry("star-user"))},
      {"a lone asterisk is no presence test", generate_args({"--include-jenkins-keys"}, "*"), ""},
      {"parentheses", generate_args({"--include-jenkins-keys"}, "x)(deployUser=*"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = velmora(c.args);
    // An odd value is a search without a match and not an error, so the cases that expect no key
    // still have to exit with 0.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(VelmoraGenerate, KeyOptionsAndTheirVersionChecks) {
  const std::string owner = person("bob");
  struct Case {
    std::string name;
    Args extra;
    std::string version;
    std::string prefix;  // of every line; unset when the run fails
    // Selects the branch in the loop: empty means that the run must succeed and `prefix` applies,
    // otherwise it is the exact text of the error record.
    std::string error;
  };
  // Quoting puts a backslash before the double quotes and leaves a lone backslash and the comma
  // alone. 7.1p2 is below 7.2p1 in spite of its higher patch level. At 7.7p1 the expiry time is
  // accepted, so the report names permitlisten. "everything valued" passes tunnel first and
  // expects environment first: the options are written in a fixed order.
  const std::vector<Case> cases{
      {"quoting", {"--command", R"(echo "a" \b, c)", "--no-pty"}, "9.2p1", R"(command="echo \"a\" \b, c",no-pty )",
       ""},
      {"restrict at its minimum", {"--restrict", "--pty", "--user-rc"}, "7.2p1", "restrict,pty,user-rc ", ""},
      {"restrict below it", {"--restrict"}, "7.1p2", "",
       "OpenSSH feature 'restrict' is only supported in version 7.2p1 or higher but the OpenSSH version given with "
       "--openssh-version is 7.1p2"},
      {"expiry-time passes where permitlisten fails", {"--expiry-time", "20300101", "--permit-listen", "*:80"},
       "7.7p1", "",
       "OpenSSH feature 'permitlisten' is only supported in version 7.8p1 or higher but the OpenSSH version given "
       "with --openssh-version is 7.7p1"},
      {"everything valued",
       {"--tunnel", "0", "--from", "127.0.0.1", "--permit-open", "h:22", "--environment", "A=b",
        "--expiry-time", "20991231"},
       "7.8p1",
       R"(environment="A=b",permitopen="h:22",from="127.0.0.1",tunnel="0",expiry-time="20991231" )", ""},
      {"version that does not parse", {}, "", "", "Failed to parse OpenSSH version ''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Args extra = c.extra;
    // Gives each run keys to put the options on. Bob has two, so a prefix written to the first
    // line alone would be noticed.
    extra.insert(extra.end(), {"--key-owner", owner});
    const auto r = velmora(generate_args(extra, "deploy", c.version));
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.out, key_line("bob-1", owner, c.prefix) + stored_key_line("shared", "bob-2", owner, c.prefix));
    } else {
      EXPECT_EQ(r.status, 1);
      // Compares the whole of standard output, so a key line printed before or after the report
      // would fail the case too.
      EXPECT_EQ(mask_timestamps(r.out), "TS ERROR velmora: " + c.error + "\n");
    }
  }
}

TEST_F(VelmoraGenerate, Rfc4716BlocksFollowTheirLinesAndReadBackInSshKeygen) {
  const auto r = velmora(generate_args({"--include-rfc4716", "--include-root-key", "--include-self-key",
                                        "--key-owner", person("alice")}));
  ASSERT_EQ(r.status, 0) << r.out;

  struct Key {
    std::string name;
    std::string owner;
  };
  // RSA, ECDSA and Ed25519: several lines, two full lines of 70, one short line.
  const std::vector<Key> keys{{"web-root", account("root")}, {"web-deploy", account("deploy")},
                              {"alice-1", person("alice")}};
  // The output is a flat list of lines, and `at` below is the index of the current key's
  // authorized_keys line. Its block follows: BEGIN at at+1, the comment at at+2, the body from
  // at+3, and END right after the body.
  const Lines lines = split_lines(r.out);
  std::size_t at = 0;
  testsupport::TempDir dir;
  for (const auto& k : keys) {
    SCOPED_TRACE(k.name);
    // Division rounded up: 140 characters give 209 / 70 = 2 lines and 68 give 137 / 70 = 1, while
    // 141 would give 3. A length that is a multiple of 70 must not leave an empty line at the end.
    const std::size_t body_lines = (key_content(k.name).size() + 69) / 70;
    // The highest index read below is at + 3 + body_lines, the END line. Indexing a vector with []
    // is unchecked, so a short output has to stop the test here.
    ASSERT_LT(at + body_lines + 3, lines.size());
    EXPECT_EQ(lines[at] + "\n", key_line(k.name, k.owner));
    EXPECT_EQ(lines[at + 1], "---- BEGIN SSH2 PUBLIC KEY ----");
    EXPECT_EQ(lines[at + 2], "Comment: \"converted by velmora\"");
    std::string block = lines[at + 1] + "\n" + lines[at + 2] + "\n";
    std::string body;
    for (std::size_t i = 0; i < body_lines; ++i) {
      const auto& l = lines[at + 3 + i];
      EXPECT_LE(l.size(), 70u);
      // Only the last body line may be shorter than 70. Together with the upper limit above, this
      // fixes where the text is broken.
      if (i + 1 < body_lines) {
        EXPECT_EQ(l.size(), 70u);
      }
      body += l;
      block += l + "\n";
    }
    EXPECT_EQ(body, key_content(k.name));
    EXPECT_EQ(lines[at + 3 + body_lines], "---- END SSH2 PUBLIC KEY ----");
    block += lines[at + 3 + body_lines] + "\n";

    const auto file = dir.write(k.name + ".rfc4716", block);
    // Has OpenSSH convert the block back. The expected result is type and base64 text without a
    // comment, which is just what public_key returns.
    const auto imported = testsupport::run_tool({"ssh-keygen", "-i", "-m", "RFC4716", "-f", file.string()});
    EXPECT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(imported.out, public_key(k.name) + "\n");
    // Skips the body and four more lines: the key line, BEGIN, the comment and END. For web-deploy
    // that is 2 + 4 = 6.
    at += body_lines + 4;
  }
  // Pins the lengths that make these keys useful: 140 is exactly two full lines and 68 is one
  // short line. Other key types in the fixture would leave those edges untested without any other
  // check failing.
  EXPECT_EQ(key_content("web-deploy").size(), 140u);
  EXPECT_EQ(key_content("alice-1").size(), 68u);
  // Alice's other two keys follow, each with its block.
  EXPECT_EQ(lines.size(), at + (1 + 2 + 2 + 1) + (1 + 2 + 1 + 1)) << r.out;
}

TEST_F(VelmoraGenerate, ErrorReportsAreOneLineAndPrintNoKeys) {
  const std::string ghost = person("ghost");
  const std::string carol = person("carol");
  // The report lists the attributes twice, in the description of the search and in the ldapsearch
  // command, both times in this order.
  const std::string attrs = "sshPublicKeyFingerprint sshPublicKeySize sshPublicKeyType sshPublicKeyContent";
  struct Case {
    std::string name;
    Args args;
    std::string error;
  };
  // Kept apart because two cases expect it. {0} is the owner's DN and {1} the attribute list.
  // Carol's entry exists, so the report names her entry as the existing parent, unlike the one for
  // ghost, which falls back to ou=people.
  const std::string carol_without_keys = fmt::format(
      "key owner '{0}' exists but has no ou=sshkeys entry below it: LDAP search (base: 'ou=sshkeys,{0}', "
      "scope: one, filter: '(objectClass=sshPublicKey)', attributes: {1}) failed: entry "
      "'ou=sshkeys,{0}' does not exist (noSuchObject, its parent '{0}' does exist)\n"
      "  to reproduce: ldapsearch -Q -LLL -o ldif-wrap=no -b 'ou=sshkeys,{0}' -s one "
      "'(objectClass=sshPublicKey)' {1}",
      carol, attrs);
  // The first case also asks for the root key, which does exist, to show that one failing source
  // suppresses the keys of the others. The last two cases store a line feed in a value:
  // authorized_keys is read line by line, so printing it would begin a new line, and with
  // --restrict one that lacks the option.
  const std::vector<Case> cases{
      {"key owner missing", generate_args({"--include-root-key", "--key-owner", ghost}),
       fmt::format("key owner '{0}' does not exist in LDAP: LDAP search (base: 'ou=sshkeys,{0}', scope: one, filter: "
                   "'(objectClass=sshPublicKey)', attributes: {1}) failed: '{0}' does not exist, so neither does "
                   "'ou=sshkeys,{0}' (noSuchObject, deepest existing ancestor: 'ou=people,{2}')\n"
                   "  to reproduce: ldapsearch -Q -LLL -o ldif-wrap=no -b 'ou=sshkeys,{0}' -s one "
                   "'(objectClass=sshPublicKey)' {1}",
                   ghost, attrs, base)},
      {"key owner without keys", generate_args({"--key-owner", carol}), carol_without_keys},
      // The searches of later owners are already under way; the first failure in order counts.
      {"first failing key owner of several",
       generate_args({"--key-owner", person("alice"), "--key-owner", carol, "--key-owner", ghost, "--key-owner",
                      person("mallory")}),
       carol_without_keys},
      {"own account without keys", generate_args({"--include-self-key"}, "nokeys"),
       fmt::format("key owner '{0}' exists but has no ou=sshkeys entry below it: LDAP search (base: 'ou=sshkeys,{0}', "
                   "scope: one, filter: '(objectClass=sshPublicKey)', attributes: {1}) failed: entry "
                   "'ou=sshkeys,{0}' does not exist (noSuchObject, its parent '{0}' does exist)\n"
                   "  to reproduce: ldapsearch -Q -LLL -o ldif-wrap=no -b 'ou=sshkeys,{0}' -s one "
                   "'(objectClass=sshPublicKey)' {1}",
                   account("nokeys"), attrs)},
      {"key type with a line feed", generate_args({"--key-owner", person("mallory")}),
       fmt::format("Invalid sshPublicKeyType value in LDAP entry cn=evil,ou=sshkeys,{}, expected no line feed, "
                   "carriage return or NUL",
                   person("mallory"))},
      {"key comment with a line feed", generate_args({"--key-owner", person("trudy"), "--restrict"}),
       fmt::format("Invalid dn value in LDAP entry cn=a\nb,ou=sshkeys,{}, expected no line feed, carriage return or "
                   "NUL",
                   person("trudy"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = velmora(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(mask_timestamps(r.out), "TS ERROR velmora: " + c.error + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(VelmoraGenerate, CommandLineErrorsAndHelpNeverConnect) {
  struct Case {
    Args args;
    std::vector<std::string> parts;  // in this order in the report
  };
  // Help and a bare call are reported like errors, with the same prefix and status 1. The byte ff
  // cannot occur in UTF-8, so it has to come out as the three bytes ef bf bd, both in a subcommand
  // name and in an option's value.
  const std::vector<Case> cases{
      {{}, {"Error parsing CLI options: the CLI options\n", "Usage: velmora <COMMAND>", "ldapify", "generate", "help",
            "-h, --help"}},
      {{"help", "generate"},
       {"Error parsing CLI options: generates an authorized_keys file from LDAP\n", "--fqdn <FQDN>", "--uid <UID>",
        "--key-owner", "--include-root-key", "--include-self-key", "--include-jenkins-keys",
        "--include-host-standard-keys", "--org", "--openssh-version", "--command", "--environment", "--restrict",
        "--no-port-forwarding", "--port-forwarding", "--no-x11-forwarding", "--x11-forwarding",
        "--no-agent-forwarding", "--agent-forwarding", "--no-pty", "--pty", "--no-user-rc", "--user-rc",
        "--permit-open", "--permit-listen", "--from", "--tunnel", "--expiry-time", "--include-rfc4716",
        "-h, --help"}},
      {{"generate", "--fqdn", "h", "--uid", "u"}, {"Error parsing CLI options: ", "--openssh-version", "Usage: "}},
      {{"generate", "--fqdn", "h", "--uid", "u", "--openssh-version", "9.0", "--pty"},
       {"Error parsing CLI options: ", "--pty", "--restrict"}},
      {{"--version"}, {"Error parsing CLI options: ", "--version", "Usage: velmora <COMMAND>"}},
      // Help wins over whatever else is wrong; bytes that are not UTF-8 show as U+FFFD.
      {{"generate", "-h", "--restrict=x"},
       {"Error parsing CLI options: generates an authorized_keys file from LDAP\n", "--include-rfc4716"}},
      {{"gen\xff"}, {"Error parsing CLI options: unrecognized subcommand 'gen\xef\xbf\xbd'", "Usage: "}},
      {{"generate", "--fqdn", "h", "--uid", "u", "--openssh-version", "9.0", "--tunnel", "1\xff"},
       {"Error parsing CLI options: --tunnel: '1\xef\xbf\xbd' is not a number from 0 to 65535", "Usage: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    // Without any LDAP configuration a run that tried to connect would give itself away, which the
    // check for a second record below makes use of.
    const auto r = velmora(c.args, std::nullopt, false);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    const std::string out = mask_timestamps(r.out);
    ASSERT_TRUE(out.starts_with("TS ERROR velmora: Error parsing CLI options: ")) << out;
    // One record: a connection attempt would have logged dirlink's configuration errors.
    EXPECT_EQ(out.find("\nTS "), std::string::npos) << out;
    EXPECT_EQ(out.find('\xff'), std::string::npos) << out;
    // Each search starts behind the previous match, so the parts must come in the listed order.
    // For --version the first part is found at 18, after "TS ERROR velmora: ", and is 27
    // characters long, so "--version" is looked for from 45 on.
    std::size_t from = 0;
    for (const auto& p : c.parts) {
      const auto pos = out.find(p, from);
      ASSERT_NE(pos, std::string::npos) << p << " missing or out of order in\n" << out;
      from = pos + p.size();
    }
  }
}

TEST_F(VelmoraGenerate, DebugLogShowsOptionsFirstThenTheKeyListAsJsonInsideTheSpan) {
  const auto r = velmora(generate_args({"--include-root-key", "--tunnel", "7"}), "velmora=debug");
  ASSERT_EQ(r.status, 0) << r.out;
  const Lines lines = split_lines(mask_timestamps(r.out));
  ASSERT_FALSE(lines.empty());
  // The options are dumped over several lines in one record, so the first line alone carries time
  // and level. No span precedes the target here, whereas the later records start with one.
  EXPECT_EQ(lines[0], "TS DEBUG velmora: Options {");
  EXPECT_EQ(lines[1], "    command: Generate(");
  EXPECT_EQ(lines[2], "        Generate {");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "            tunnel: Some("), lines.end());

  // The span repeats the options on one line. Only fqdn, uid, include_root_key, openssh_version
  // and tunnel differ from what an option left out shows. A new option of `generate` that appears
  // in this dump has to be added here at its place.
  const std::string span =
      "TS DEBUG generate{o=Generate { fqdn: \"web.example.org\", uid: \"deploy\", key_owners: [], include_root_key: "
      "true, include_self_key: false, include_jenkins_keys: false, include_host_standard_keys: false, "
      "organizations: [], openssh_version: \"9.2p1\", command: None, environment: None, restrict: false, "
      "no_port_forwarding: false, port_forwarding: false, no_x11_forwarding: false, x11_forwarding: false, "
      "no_agent_forwarding: false, agent_forwarding: false, no_pty: false, pty: false, no_user_rc: false, user_rc: "
      "false, permit_open: None, permit_listen: None, from: None, tunnel: Some(7), expiry_time: None, "
      "include_rfc4716: false }}: velmora: ";
  const auto root = public_key("web-root");
  // Doubled braces stand for single ones in a fmt string. All values are JSON strings, the key
  // size included, and the comment is the entry's DN.
  const std::string json = fmt::format(
      R"([{{"fingerprint":"{}","key_size":"{}","key_type":"ssh-rsa","key_content":"{}","key_comment":"cn=web-root,ou=sshkeys,{}"}}])",
      fingerprint("web-root"), "3072",
      key_content("web-root"), account("root"));
  const auto at = std::find(lines.begin(), lines.end(), span + "Loading device root user SSH keys");
  EXPECT_NE(at, lines.end()) << r.out;
  // Finds the record by the span and the start of a JSON array, and the exact comparison follows
  // separately. A wrong field is then reported as a difference and not as a missing line.
  const auto json_line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.starts_with(span + "[{");
  });
  ASSERT_NE(json_line, lines.end()) << r.out;
  EXPECT_EQ(json_line->substr(span.size()), json);
  // Key lines follow the log records on the same stream, so the last line is the root key with its
  // option in front and its DN behind.
  EXPECT_TRUE(lines.back().starts_with("tunnel=\"7\" " + root + " ")) << lines.back();
}

TEST_F(VelmoraGenerate, RealSshdHonoursTheGeneratedFile) {
  testsupport::TempDir dir;
  const auto listed = server_->ssh_key("alice-1");
  const auto unlisted = server_->ssh_key("bob-1");
  struct Case {
    std::string name;
    Args extra;
    std::filesystem::path identity;
    std::vector<std::string> client_options;
    std::string command;
    // ssh passes on the status of the remote command and uses 255 for its own failures, so 255
    // here means that the login or the session was refused.
    int status;
    std::string out;
    // Left empty it matches any output, because find("") returns 0. Only the pty case sets it.
    std::string err = {};  // a part of standard error
  };
  // bob-1 is a valid key that is missing from alice's list, which tests the refusal. A terminal
  // turns the line feed into "\r\n", hence the different ending in the pty case. The two --from
  // cases differ in the address alone, and the client connects from 127.0.0.1.
  const std::vector<Case> cases{
      {"listed key", {}, listed, {}, "echo hello", 0, "hello\n"},
      {"unlisted key", {}, unlisted, {}, "echo hello", 255, ""},
      {"command replaces the one asked for", {"--command", "echo forced"}, listed, {}, "echo hello", 0, "forced\n"},
      {"a pty without restrict", {}, listed, {"RequestTTY=force"}, "tty >/dev/null && echo tty", 0, "tty\r\n"},
      {"restrict refuses a pty", {"--restrict"}, listed, {"RequestTTY=force"}, "tty", 255, "",
       "PTY allocation request failed"},
      {"from another address", {"--from", "10.9.9.9"}, listed, {}, "echo hello", 255, ""},
      {"from this address", {"--from", "127.0.0.1"}, listed, {}, "echo hello", 0, "hello\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Args extra = c.extra;
    extra.insert(extra.end(), {"--key-owner", person("alice")});
    const auto generated = velmora(generate_args(extra));
    ASSERT_EQ(generated.status, 0) << generated.out;
    // Each case gets its own sshd, which takes the generated text unchanged as authorized_keys and
    // lives until the end of the loop body.
    auto sshd = testsupport::SshServer::start({.authorized_keys = generated.out});
    // Has to follow the start of the server, whose host key line it stores. The file is written
    // anew for each case, so the client checks against the server of that case.
    const auto known_hosts = dir.write("known_hosts", sshd.known_hosts_line());
    const auto r = sshd.ssh({.identity = c.identity, .known_hosts = known_hosts, .extra_options = c.client_options},
                            c.command);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

}  // namespace

// The command line: which argument lists are accepted, which are refused, the help texts
// and the debug forms of the parsed options.
#include "options.hpp"

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logging/debug.hpp"

namespace velmora {
namespace {

using Args = std::vector<std::string>;

// Starts with a command line that has every option generate requires, so a refusal comes from what
// is in `extra`. The extra arguments go at the end, which makes a further --fqdn the second one.
Args generate_args(Args extra) {
  Args args{"/usr/bin/velmora", "generate", "--fqdn", "h.example.org", "--uid", "u", "--openssh-version", "8.4p1"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The message of a CommandLineError, or a failure of the test.
std::string command_line_message(const std::expected<Options, AuthorizedKeysError>& parsed) {
  // On success there is no error to read. The helper records a failure and returns an empty
  // string, so the caller's own checks still run without reading a missing error.
  if (parsed) {
    ADD_FAILURE() << "accepted";
    return {};
  }
  const auto* e = std::get_if<AuthorizedKeysError::CommandLineError>(&parsed.error().value);
  if (e == nullptr) {
    ADD_FAILURE() << "not a CommandLineError: " << fmt::format("{}", parsed.error());
    return {};
  }
  return e->message;
}

// Looks for the decisive part of each complaint. The complete wording is pinned in
// ComplaintsFollowTheArgumentOrder.
TEST(ParseOptions, RefusesWithAComplaintNamingTheArgument) {
  struct Case {
    Args args;
    std::string expected;  // a part of the message
  };
  // The rows cover a missing required option, flags that depend on --restrict, port numbers,
  // repeated options, values given to flags, and unknown words. 65536 is one above the largest
  // port number accepted, and --fq shows that a shortened option name is not taken for --fqdn.
  const std::vector<Case> cases{
      {{"velmora", "generate", "--fqdn", "h", "--uid", "u"}, "--openssh-version"},
      {generate_args({"--pty"}), "--pty"},
      {generate_args({"--restrict", "--no-pty"}), "--no-pty"},
      {generate_args({"--tunnel", "65536"}), "65536"},
      {generate_args({"--tunnel", "-1"}), "-1"},
      {generate_args({"--tunnel", "tun0"}), "tun0"},
      {generate_args({"--tunnel", ""}), "--tunnel"},
      {generate_args({"--fqdn", "again"}), "--fqdn"},
      {generate_args({"--restrict", "--restrict"}), "--restrict"},
      {generate_args({"--restrict=false"}), "--restrict"},
      {generate_args({"--include-rfc4716=true"}), "--include-rfc4716"},
      {generate_args({"--command", "a", "--command", "b"}), "--command"},
      {generate_args({"--version"}), "--version"},
      {generate_args({"--fq", "x"}), "--fq"},
      {generate_args({"extra"}), "extra"},
      {generate_args({"--command"}), "--command"},
      {generate_args({"--uid", "bad\xff"}), "UTF-8"},
      {{"velmora", "--version"}, "--version"},
      {{"velmora", "gen"}, "gen"},
      {{"velmora", "--fqdn", "h", "generate"}, "--fqdn"},
      {{"velmora", "ldapify", "--pub-key", "", "--base-dn", "x"}, "--pub-key"},
      {{"velmora", "ldapify", "--pub-key", "k.pub"}, "--base-dn"},
      {{"velmora", "help", "nothing"}, "nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const std::string message = command_line_message(parse_options(c.args));
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    // Whatever the complaint is about, the message must also show the usage line and point to
    // --help.
    EXPECT_NE(message.find("Usage: "), std::string::npos) << message;
    EXPECT_NE(message.find("--help"), std::string::npos) << message;
  }
}

// The three required options are spelled out and the others are covered by [OPTIONS]. The
// complaints and the help text share this line, so a change to the required options shows up in
// both tests.
const std::string generate_usage =
    "Usage: velmora generate [OPTIONS] --fqdn <FQDN> --uid <UID> --openssh-version <OPENSSH_VERSION>";

// The layout of a complaint: what is wrong, a blank line, the usage of the command concerned, a
// blank line, and the hint. There is no line feed at the end.
std::string complaint(std::string_view what, std::string_view usage = generate_usage) {
  return fmt::format("{}\n\n{}\n\nTry '--help' for more information.", what, usage);
}

// Arguments are read in order: the first problem is the complaint, an option name is never
// a value, arguments that are not expected are listed as given, and the required options
// and relations are checked last. Bytes that are not UTF-8 show as U+FFFD.
TEST(ParseOptions, ComplaintsFollowTheArgumentOrder) {
  struct Case {
    Args args;
    std::string message;
  };
  const std::vector<Case> cases{
      {{"velmora", "generate", "--version"}, complaint("The following argument was not expected: --version")},
      {generate_args({"--ui", "x"}), complaint("The following arguments were not expected: --ui x")},
      {generate_args({"extra", "--fqdn", "again", "more"}),
       complaint("The following arguments were not expected: extra more")},
      {generate_args({"--fqdn", "again", "extra"}), complaint("--fqdn: At Most 1 required but received 2")},
      {generate_args({"--fqdn", "a", "--fqdn=b"}), complaint("--fqdn: At Most 1 required but received 3")},
      {generate_args({"--command", "--uid=x"}), complaint("--command: 1 required COMMAND missing")},
      {generate_args({"--command", "--"}), complaint("--command: 1 required COMMAND missing")},
      {generate_args({"--key-owner", "--org", "o"}), complaint("--key-owner: 1 required KEY_OWNERS missing")},
      {generate_args({"--", "x", "--pty"}), complaint("The following arguments were not expected: x --pty")},
      {generate_args({"--restrict=false"}), complaint("unexpected value 'false' for '--restrict' found; no more were expected")},
      {generate_args({"--restrict="}), complaint("unexpected value '' for '--restrict' found; no more were expected")},
      {{"velmora", "generate", "--pty"}, complaint("--fqdn is required")},
      {generate_args({"--pty"}), complaint("--pty requires --restrict")},
      {generate_args({"--no-user-rc", "--restrict"}), complaint("--restrict excludes --no-user-rc")},
      {generate_args({"--tunnel", "99999", "--bogus"}), complaint("--tunnel: '99999' is not a number from 0 to 65535")},
      {generate_args({"--tunnel", "1\xff"}),
       complaint("--tunnel: '1\xef\xbf\xbd' is not a number from 0 to 65535")},
      {generate_args({"--bogus\xff"}), complaint("The following argument was not expected: --bogus\xef\xbf\xbd")},
      {{"velmora", "generate", "--uid=a\xff", "--bogus"}, complaint("--uid: invalid UTF-8")},
      {{"velmora", "gen\xff"}, complaint("unrecognized subcommand 'gen\xef\xbf\xbd'", "Usage: velmora <COMMAND>")},
      {{"velmora", "--fqdn", "h", "generate"}, complaint("unexpected argument '--fqdn'", "Usage: velmora <COMMAND>")},
      {{"velmora", "help", "generate", "ldapify"},
       complaint("unexpected argument 'ldapify'", "Usage: velmora help [COMMAND]")},
      {{"velmora", "help", "help", "generate"},
       complaint("unexpected argument 'generate'", "Usage: velmora help [COMMAND]")},
      {{"velmora", "help", "nope"}, complaint("unrecognized subcommand 'nope'", "Usage: velmora help [COMMAND]")},
      {{"velmora", "ldapify", "--base-dn", "x", "--pub-key"},
       complaint("--pub-key: 1 required PUB_KEY missing",
                 "Usage: velmora ldapify [OPTIONS] --pub-key <PUB_KEY> --base-dn <BASE_DN>")},
      // A path takes any bytes; only the empty path is refused.
      {{"velmora", "ldapify", "--pub-key=", "--base-dn", "x"},
       complaint("--pub-key: a value is required",
                 "Usage: velmora ldapify [OPTIONS] --pub-key <PUB_KEY> --base-dn <BASE_DN>")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    EXPECT_EQ(command_line_message(parse_options(c.args)), c.message);
  }
}

// The counterpart of the refusals: --pty is fine together with --restrict, and --no-pty is fine
// without it. Each row brings its own check of the resulting Generate.
TEST(ParseOptions, AcceptsTheRelationsAndValueShapesTheCommandAllows) {
  struct Case {
    Args args;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*check)(const Generate&);
  };
  const std::vector<Case> cases{
      {generate_args({}),
       [](const Generate& g) {
         EXPECT_EQ(g.fqdn, "h.example.org");
         EXPECT_EQ(g.openssh_version, "8.4p1");
         // An option that was not given is an empty optional. That differs from --command with an
         // empty string, which a later row expects to be kept as "".
         EXPECT_FALSE(g.command);
         EXPECT_FALSE(g.tunnel);
         EXPECT_TRUE(g.key_owners.empty());
       }},
      {generate_args({"--restrict", "--pty", "--user-rc"}),
       [](const Generate& g) { EXPECT_TRUE(g.restrict && g.pty && g.user_rc && !g.no_pty); }},
      {generate_args({"--no-pty"}), [](const Generate& g) { EXPECT_TRUE(g.no_pty && !g.restrict); }},
      {generate_args({"--tunnel", "65535"}), [](const Generate& g) { EXPECT_EQ(g.tunnel, 65535); }},
      {generate_args({"--tunnel=007"}), [](const Generate& g) { EXPECT_EQ(g.tunnel, 7); }},
      {generate_args({"--key-owner", "a", "--key-owner=b", "--key-owner", "a"}),
       [](const Generate& g) { EXPECT_EQ(g.key_owners, (Args{"a", "b", "a"})); }},
      {generate_args({"--org", "x y"}), [](const Generate& g) { EXPECT_EQ(g.organizations, (Args{"x y"})); }},
      {generate_args({"--command", ""}), [](const Generate& g) { EXPECT_EQ(g.command, ""); }},
      {{"velmora", "generate", "--fqdn=", "--uid", " u ", "--openssh-version", "7"},
       [](const Generate& g) {
         // Values of generate are not trimmed and may be empty, while ldapify refuses an empty
         // --pub-key.
         EXPECT_EQ(g.fqdn, "");
         EXPECT_EQ(g.uid, " u ");
       }},
      // As administrators write them: DNs with blanks, "=" inside values, repeated owners.
      {generate_args({"--key-owner", "cn=Web Team,ou=organizations,dc=x", "--key-owner=uid=a,ou=people,dc=x",
                      "--key-owner", "cn=Web Team,ou=organizations,dc=x", "--org=ou=a b"}),
       [](const Generate& g) {
         // Repeated owners are kept in the order given, so removing duplicates is not the parser's
         // job. An argument is split at its first "=", so "--key-owner=uid=a,ou=people,dc=x" gives
         // the value "uid=a,ou=people,dc=x".
         EXPECT_EQ(g.key_owners, (Args{"cn=Web Team,ou=organizations,dc=x", "uid=a,ou=people,dc=x",
                                       "cn=Web Team,ou=organizations,dc=x"}));
         EXPECT_EQ(g.organizations, (Args{"ou=a b"}));
       }},
      {generate_args({"--command", "/usr/bin/rsync --server -e.LsfxC . /srv", "--environment=PATH=/usr/bin:/bin",
                      "--from", "10.0.0.0/8,*.example.org", "--permit-open=db:5432", "--expiry-time", "20301231"}),
       [](const Generate& g) {
         // Each value arrives as one argument and is stored unchanged, with its blanks, commas and
         // colons. The expiry time is kept as text as well.
         EXPECT_EQ(g.command, "/usr/bin/rsync --server -e.LsfxC . /srv");
         EXPECT_EQ(g.environment, "PATH=/usr/bin:/bin");
         EXPECT_EQ(g.from, "10.0.0.0/8,*.example.org");
         EXPECT_EQ(g.permit_open, "db:5432");
         EXPECT_EQ(g.expiry_time, "20301231");
       }},
      // Only the command's own option names are kept from being values; after "=" anything is.
      {generate_args({"--command", "--bogus", "--environment=--help", "--from=--uid=x", "--"}),
       [](const Generate& g) {
         // --bogus is no option of generate, so it can be the value of --command. In
         // "--from=--uid=x" the part after the first "=" is plain text, and the uid set by
         // generate_args must remain "u". A closing "--" with nothing behind it is accepted.
         EXPECT_EQ(g.command, "--bogus");
         EXPECT_EQ(g.environment, "--help");
         EXPECT_EQ(g.from, "--uid=x");
         EXPECT_EQ(g.uid, "u");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    auto parsed = parse_options(c.args);
    ASSERT_TRUE(parsed) << fmt::format("{}", parsed.error());
    // The variant must hold Generate before the row's check may read it.
    const auto* g = std::get_if<Generate>(&parsed->command.value);
    ASSERT_NE(g, nullptr);
    c.check(*g);
  }
}

// The options come in a different order than in the usage line, which must make no difference.
TEST(ParseOptions, ReadsLdapify) {
  auto parsed = parse_options({"velmora", "ldapify", "--base-dn", "uid=a,ou=people,dc=x", "--pub-key", "k.pub"});
  ASSERT_TRUE(parsed) << fmt::format("{}", parsed.error());
  const auto& l = std::get<Ldapify>(parsed->command.value);
  EXPECT_EQ(l.pub_key, "k.pub");
  EXPECT_EQ(l.base_dn, "uid=a,ou=people,dc=x");
}

// Positions of `needles` in `text`, each searched after the previous one.
void expect_in_order(const std::string& text, const std::vector<std::string>& needles) {
  // `from` moves past each match, so one place in the text cannot satisfy two needles, and a
  // needle that stands before the previous one counts as missing.
  std::size_t from = 0;
  for (const auto& n : needles) {
    const auto at = text.find(n, from);
    // ASSERT leaves this helper and not the calling test, so the caller's loop goes on with its
    // next argument list.
    ASSERT_NE(at, std::string::npos) << n << " missing or out of order in\n" << text;
    from = at + n.size();
  }
}

TEST(ParseOptions, HelpRequestsGiveTheHelpTextOfTheCommandConcerned) {
  const std::vector<std::string> generate_options{
      "--fqdn <FQDN>", "--uid <UID>", "--key-owner <KEY_OWNERS>", "--include-root-key", "--include-self-key",
      "--include-jenkins-keys", "--include-host-standard-keys", "--org <ORGANIZATIONS>",
      "--openssh-version <OPENSSH_VERSION>", "--command <COMMAND>", "--environment <ENVIRONMENT>", "--restrict",
      "--no-port-forwarding", "--port-forwarding", "--no-x11-forwarding", "--x11-forwarding",
      "--no-agent-forwarding", "--agent-forwarding", "--no-pty", "--pty", "--no-user-rc", "--user-rc",
      "--permit-open <PERMIT_OPEN>", "--permit-listen <PERMIT_LISTEN>", "--from <FROM>", "--tunnel <TUNNEL>",
      "--expiry-time <EXPIRY_TIME>", "--include-rfc4716", "-h, --help"};
  for (const Args& args : {Args{"velmora", "help", "generate"}, Args{"/x/velmora", "generate", "--help"},
                           generate_args({"-h"}), Args{"velmora", "generate", "--pty", "-h"},
                           Args{"velmora", "help", "generate", "-h"}, generate_args({"-h", "--restrict=false"}),
                           Args{"velmora", "generate", "-h", "--restrict=x"},
                           Args{"velmora", "generate", "--restrict=x", "-h"},
                           generate_args({"--tunnel", "99999", "-h"}),
                           generate_args({"--fqdn", "a", "--fqdn", "b", "--help"}),
                           generate_args({"--command", "-h"}), generate_args({"--", "x", "--help"})}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const std::string message = command_line_message(parse_options(args));
    expect_in_order(message, {"generates an authorized_keys file from LDAP", generate_usage});
    expect_in_order(message, generate_options);
  }

  for (const Args& args : {Args{"velmora"}, Args{"velmora", "help"}, Args{"velmora", "-h"},
                           Args{"velmora", "help", "--help"}, Args{"velmora", "gen", "--fqdn", "-h"},
                           Args{"velmora", "help", "nothing", "-h"}}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const std::string message = command_line_message(parse_options(args));
    expect_in_order(message, {"the CLI options", "Usage: velmora <COMMAND>", "ldapify", "generate", "help",
                              "-h, --help"});
  }

  for (const Args& args : {Args{"velmora", "help", "help"}, Args{"velmora", "help", "help", "-h"},
                           Args{"velmora", "help", "help", "--bogus", "--help"}}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const std::string message = command_line_message(parse_options(args));
    expect_in_order(message, {"Print this message or the help of the given subcommand(s)",
                              "Usage: velmora help [COMMAND]", "[COMMAND]"});
  }

  for (const Args& args : {Args{"velmora", "ldapify", "-h"}, Args{"velmora", "ldapify", "--pub-key=", "-h"}}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const std::string message = command_line_message(parse_options(args));
    expect_in_order(message, {"turns an SSH public key file into an LDAP entry (LDIF)",
                              "Usage: velmora ldapify [OPTIONS] --pub-key <PUB_KEY> --base-dn <BASE_DN>",
                              "--pub-key <PUB_KEY>", "path to the SSH public key file", "--base-dn <BASE_DN>",
                              "the DN of the key owner", "-h, --help", "Print help"});
  }
}

TEST(ParseOptions, HelpTextsKeepTheirLayout) {
  EXPECT_EQ(command_line_message(parse_options({"velmora"})),
            "the CLI options\n"
            "\n"
            "Usage: velmora <COMMAND>\n"
            "\n"
            "Commands:\n"
            "  ldapify   turns an SSH public key file into an LDAP entry (LDIF)\n"
            "  generate  generates an authorized_keys file from LDAP\n"
            "  help      Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "  -h, --help  Print help");
  EXPECT_EQ(command_line_message(parse_options({"velmora", "help", "ldapify"})),
            "turns an SSH public key file into an LDAP entry (LDIF)\n"
            "\n"
            "Usage: velmora ldapify [OPTIONS] --pub-key <PUB_KEY> --base-dn <BASE_DN>\n"
            "\n"
            "Options:\n"
            "      --pub-key <PUB_KEY>  path to the SSH public key file\n"
            "      --base-dn <BASE_DN>  the DN of the key owner\n"
            "  -h, --help               Print help");
  EXPECT_EQ(command_line_message(parse_options({"velmora", "help", "help"})),
            "Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Usage: velmora help [COMMAND]\n"
            "\n"
            "Arguments:\n"
            "  [COMMAND]");
}

// Usage lines name the program by the last non-empty component of the first argument.
TEST(ParseOptions, MessagesNameTheProgramAsStarted) {
  struct Case {
    Args args;
    std::string name;
  };
  const std::vector<Case> cases{
      {{"/usr/bin/authorized-keys-gen"}, "authorized-keys-gen"},
      {{"sbin/"}, "sbin"},
      {{"a//b//"}, "b"},
      {{"/"}, "velmora"},
      {{""}, "velmora"},
      {{}, "velmora"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    EXPECT_NE(command_line_message(parse_options(c.args)).find("\nUsage: " + c.name + " <COMMAND>\n"),
              std::string::npos);
  }
}

// Sets one port and one key owner and leaves the organizations empty, so the same output shows a
// filled optional, a filled list and an empty list.
TEST(OptionsDebugForm, MultiLineShowsEveryFieldAndAPortOverThreeLines) {
  auto parsed = parse_options(generate_args({"--tunnel", "7", "--key-owner", "a"}));
  ASSERT_TRUE(parsed);
  const std::string pretty = logging::debug_pretty(*parsed);
  // Compares everything before the line of the uid field. If that field were missing, find would
  // return npos, the whole text would be compared, and the check would fail.
  EXPECT_EQ(pretty.substr(0, pretty.find("            uid")),
            "Options {\n"
            "    command: Generate(\n"
            "        Generate {\n"
            "            fqdn: \"h.example.org\",\n");
  // A list with elements puts each one on its own line, one level deeper and with a comma after
  // it.
  EXPECT_NE(pretty.find("            key_owners: [\n                \"a\",\n            ],\n"), std::string::npos);
  EXPECT_NE(pretty.find("            tunnel: Some(\n                7,\n            ),\n"), std::string::npos);
  // An empty list stays on one line.
  EXPECT_NE(pretty.find("            organizations: [],\n"), std::string::npos);
  // The last field of Generate, followed by the closing brackets of Generate, of the command
  // around it and of Options. Comparing the tail shows that no field comes after include_rfc4716
  // and that no line feed ends the text.
  const std::string end = "            include_rfc4716: false,\n        },\n    ),\n}";
  EXPECT_EQ(pretty.substr(pretty.size() - end.size()), end);
}

// The single-line form puts blanks inside the braces and no comma after the last field, unlike the
// multi-line form.
TEST(OptionsDebugForm, SingleLineOfLdapify) {
  EXPECT_EQ(logging::debug_string(Ldapify{"k.pub", "uid=a,dc=x"}),
            "Ldapify { pub_key: \"k.pub\", base_dn: \"uid=a,dc=x\" }");
}

}  // namespace
}  // namespace velmora

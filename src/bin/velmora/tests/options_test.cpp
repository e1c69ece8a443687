// The command line: which argument lists are accepted, which are refused, the help texts
// and the debug forms of the parsed options.
#include "options.hpp"

#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logging/debug.hpp"

namespace velmora {
namespace {

using Args = std::vector<std::string>;

Args generate_args(Args extra) {
  Args args{"/usr/bin/velmora", "generate", "--fqdn", "h.example.org", "--uid", "u", "--openssh-version", "8.4p1"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The message of a CommandLineError, or a failure of the test.
std::string command_line_message(const std::expected<Options, AuthorizedKeysError>& parsed) {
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

TEST(ParseOptions, RefusesWithAComplaintNamingTheArgument) {
  struct Case {
    Args args;
    std::string expected;  // a part of the message
  };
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
    EXPECT_NE(message.find("Usage: "), std::string::npos) << message;
    EXPECT_NE(message.find("--help"), std::string::npos) << message;
  }
}

TEST(ParseOptions, AcceptsTheRelationsAndValueShapesTheCommandAllows) {
  struct Case {
    Args args;
    void (*check)(const Generate&);
  };
  const std::vector<Case> cases{
      {generate_args({}),
       [](const Generate& g) {
         EXPECT_EQ(g.fqdn, "h.example.org");
         EXPECT_EQ(g.openssh_version, "8.4p1");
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
         EXPECT_EQ(g.fqdn, "");
         EXPECT_EQ(g.uid, " u ");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    auto parsed = parse_options(c.args);
    ASSERT_TRUE(parsed) << fmt::format("{}", parsed.error());
    const auto* g = std::get_if<Generate>(&parsed->command.value);
    ASSERT_NE(g, nullptr);
    c.check(*g);
  }
}

TEST(ParseOptions, ReadsLdapify) {
  auto parsed = parse_options({"velmora", "ldapify", "--base-dn", "uid=a,ou=people,dc=x", "--pub-key", "k.pub"});
  ASSERT_TRUE(parsed) << fmt::format("{}", parsed.error());
  const auto& l = std::get<Ldapify>(parsed->command.value);
  EXPECT_EQ(l.pub_key, "k.pub");
  EXPECT_EQ(l.base_dn, "uid=a,ou=people,dc=x");
}

// Positions of `needles` in `text`, each searched after the previous one.
void expect_in_order(const std::string& text, const std::vector<std::string>& needles) {
  std::size_t from = 0;
  for (const auto& n : needles) {
    const auto at = text.find(n, from);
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
  const std::string generate_usage =
      "Usage: velmora generate [OPTIONS] --fqdn <FQDN> --uid <UID> --openssh-version <OPENSSH_VERSION>";
  for (const Args& args : {Args{"velmora", "help", "generate"}, Args{"/x/velmora", "generate", "--help"},
                           generate_args({"-h"}), Args{"velmora", "generate", "--pty", "-h"},
                           Args{"velmora", "help", "generate", "-h"}, generate_args({"-h", "--restrict=false"})}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const std::string message = command_line_message(parse_options(args));
    expect_in_order(message, {"generates an authorized_keys file from LDAP", generate_usage});
    expect_in_order(message, generate_options);
  }

  for (const Args& args : {Args{"velmora"}, Args{"velmora", "help"}, Args{"velmora", "-h"},
                           Args{"velmora", "help", "--help"}}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const std::string message = command_line_message(parse_options(args));
    expect_in_order(message, {"the CLI options", "Usage: velmora <COMMAND>", "ldapify", "generate", "help",
                              "-h, --help"});
  }

  const std::string message = command_line_message(parse_options({"velmora", "ldapify", "-h"}));
  expect_in_order(message, {"turns an SSH public key file into an LDAP entry (LDIF)",
                            "Usage: velmora ldapify [OPTIONS] --pub-key <PUB_KEY> --base-dn <BASE_DN>",
                            "--pub-key <PUB_KEY>", "path to the SSH public key file", "--base-dn <BASE_DN>",
                            "the DN of the key owner", "-h, --help", "Print help"});
}

TEST(OptionsDebugForm, MultiLineShowsEveryFieldAndAPortOverThreeLines) {
  auto parsed = parse_options(generate_args({"--tunnel", "7", "--key-owner", "a"}));
  ASSERT_TRUE(parsed);
  const std::string pretty = logging::debug_pretty(*parsed);
  EXPECT_EQ(pretty.substr(0, pretty.find("            uid")),
            "Options {\n"
            "    command: Generate(\n"
            "        Generate {\n"
            "            fqdn: \"h.example.org\",\n");
  EXPECT_NE(pretty.find("            key_owners: [\n                \"a\",\n            ],\n"), std::string::npos);
  EXPECT_NE(pretty.find("            tunnel: Some(\n                7,\n            ),\n"), std::string::npos);
  EXPECT_NE(pretty.find("            organizations: [],\n"), std::string::npos);
  const std::string end = "            include_rfc4716: false,\n        },\n    ),\n}";
  EXPECT_EQ(pretty.substr(pretty.size() - end.size()), end);
}

TEST(OptionsDebugForm, SingleLineOfLdapify) {
  EXPECT_EQ(logging::debug_string(Ldapify{"k.pub", "uid=a,dc=x"}),
            "Ldapify { pub_key: \"k.pub\", base_dn: \"uid=a,dc=x\" }");
}

}  // namespace
}  // namespace velmora

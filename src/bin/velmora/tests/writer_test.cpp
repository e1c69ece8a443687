// The authorized_keys writer: the option prefix, its quoting and version checks, and the
// printed lines and RFC 4716 blocks.
#include "writer.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velmora {
namespace {

// Starting point for the tests: a version for the checks and no key options set. The version
// matters even then, because key_options refuses one it cannot parse.
Generate options(std::string version) {
  Generate g;
  g.fqdn = "h";
  g.uid = "u";
  g.openssh_version = std::move(version);
  return g;
}

TEST(KeyOptions, InTableOrderWithQuoting) {
  struct Case {
    std::string name;
    // The lambdas in the table capture nothing, so they convert to plain function pointers.
    void (*set)(Generate&);
    std::vector<std::string> expected;
  };
  // The setters assign in a different order from the one expected, which shows that the output
  // order comes from the writer and not from the caller.
  const std::vector<Case> cases{
      {"none", [](Generate&) {}, {}},
      {"command and no-pty",
       [](Generate& g) {
         g.no_pty = true;
         // The value is echo "hi" \n with a literal backslash. Only the double quotes gain a
         // backslash in the output; the one already there is not doubled.
         g.command = "echo \"hi\" \\n";
       },
       {R"(command="echo \"hi\" \n")", "no-pty"}},
      {"restrict with pty and user-rc",
       [](Generate& g) {
         g.user_rc = true;
         g.pty = true;
         g.restrict = true;
       },
       {"restrict", "pty", "user-rc"}},
      {"every no- flag",
       [](Generate& g) {
         g.no_user_rc = g.no_pty = g.no_agent_forwarding = g.no_x11_forwarding = g.no_port_forwarding = true;
       },
       {"no-port-forwarding", "no-X11-forwarding", "no-agent-forwarding", "no-pty", "no-user-rc"}},
      {"every valued option",
       [](Generate& g) {
         g.expiry_time = "20300101";
         // Zero is a valid tunnel number and must still be printed, so the writer has to test
         // whether the option is set and not whether it is nonzero.
         g.tunnel = 0;
         g.from = "10.0.0.0/8,a b";
         g.permit_listen = "localhost:*";
         g.permit_open = "h:22";
         g.environment = "A=\"b\"";
         g.x11_forwarding = g.agent_forwarding = g.port_forwarding = g.restrict = true;
       },
       {R"(environment="A=\"b\"")", "restrict", "port-forwarding", "X11-forwarding", "agent-forwarding",
        R"(permitopen="h:22")", R"(permitlisten="localhost:*")", R"(from="10.0.0.0/8,a b")", R"(tunnel="0")",
        R"(expiry-time="20300101")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Newer than the highest minimum that VersionChecks covers, 7.8p1, so these cases test order
    // and quoting alone.
    Generate g = options("9.0p1");
    c.set(g);
    auto list = key_options(g);
    ASSERT_TRUE(list) << fmt::format("{}", list.error());
    EXPECT_EQ(*list, c.expected);
  }
}

TEST(KeyOptions, VersionChecks) {
  struct Case {
    std::string version;
    bool restrict, permit_listen, expiry_time;
    std::string error;  // empty when accepted
  };
  // "7.2" without a patch part satisfies a minimum of 7.2p1. When several options are too new, the
  // first in output order is reported: 7.6p1 supports neither permitlisten nor expiry-time and the
  // message names permitlisten, while 6.6p1 fails on restrict.
  const std::vector<Case> cases{
      {"7.2p1", true, false, false, ""},
      {"7.2", true, false, false, ""},
      {"7.1p2", true, false, false, "OpenSSH feature 'restrict' is only supported in version 7.2p1 or higher but "
                                    "the OpenSSH version given with --openssh-version is 7.1p2"},
      {"7.7p1", false, false, true, ""},
      {"7.7p1", false, true, true, "OpenSSH feature 'permitlisten' is only supported in version 7.8p1 or higher "
                                   "but the OpenSSH version given with --openssh-version is 7.7p1"},
      {"7.6p1", false, true, true, "OpenSSH feature 'permitlisten' is only supported in version 7.8p1 or higher "
                                   "but the OpenSSH version given with --openssh-version is 7.6p1"},
      {"7.6p1", false, false, true, "OpenSSH feature 'expiry-time' is only supported in version 7.7p1 or higher "
                                    "but the OpenSSH version given with --openssh-version is 7.6p1"},
      {"6.6p1", true, true, true, "OpenSSH feature 'restrict' is only supported in version 7.2p1 or higher but "
                                  "the OpenSSH version given with --openssh-version is 6.6p1"},
      {"7.8p1", true, true, true, ""},
      {"", false, false, false, "Failed to parse OpenSSH version ''"},
      {"x y", false, false, false, "Failed to parse OpenSSH version 'x y'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {} {}", c.version, c.restrict, c.permit_listen, c.expiry_time));
    Generate g = options(c.version);
    g.restrict = c.restrict;
    // Valued options are assigned only when the case asks for them, because an option that is set
    // is checked against the version.
    if (c.permit_listen) g.permit_listen = "*:8080";
    if (c.expiry_time) g.expiry_time = "20300101";
    auto list = key_options(g);
    if (c.error.empty()) {
      EXPECT_TRUE(list) << fmt::format("{}", list.error());
    } else {
      ASSERT_FALSE(list);
      EXPECT_EQ(fmt::format("{}", list.error()), c.error);
    }
  }
}

TEST(Rfc4716Block, CutsTheContentIntoLinesOf70) {
  // Covers content shorter than a line, content that fills its lines exactly, where 140 must not
  // leave an empty third line, and a remainder: 372 is five lines of 70 and one of 22.
  for (const auto& [length, body] : std::vector<std::pair<std::size_t, std::vector<std::size_t>>>{
           {68, {68}}, {140, {70, 70}}, {372, {70, 70, 70, 70, 70, 22}}}) {
    SCOPED_TRACE(length);
    std::string content;
    // 70 is not a multiple of 26, so successive lines start with different letters, A and then S.
    // A repeated or skipped piece would show up in the comparison.
    for (std::size_t i = 0; i < length; ++i) content += static_cast<char>('A' + i % 26);
    std::string expected = "---- BEGIN SSH2 PUBLIC KEY ----\nComment: \"converted by velmora\"\n";
    std::size_t at = 0;
    for (std::size_t n : body) {
      expected += content.substr(at, n) + "\n";
      at += n;
    }
    expected += "---- END SSH2 PUBLIC KEY ----\n";
    EXPECT_EQ(rfc4716_block(content), expected);
  }
}

TEST(PrintAuthorizedKeys, OneLinePerKeyWithThePrefixAndBlocks) {
  Generate g = options("8.0p1");
  g.command = "true";
  g.no_pty = true;
  g.include_rfc4716 = true;
  // The last member is the comment. The second key has none, and its line must end right after the
  // content without a trailing blank.
  std::vector<SSHPublicKey> keys{{"f", "256", "ssh-ed25519", "AAAAC3", std::string("cn=k,dc=x")},
                                 {"f", "256", "ssh-ed25519", "AAAAC4", std::nullopt}};
  testing::internal::CaptureStdout();
  auto printed = print_authorized_keys(g, keys);
  // Fetching the text also ends the capture, so it comes before the assertion; an early return
  // would otherwise leave standard output redirected.
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(printed);
  // The blocks are built with rfc4716_block itself, whose format the test above pins down. What
  // counts here is that each block follows directly after its own key line.
  EXPECT_EQ(out,
            "command=\"true\",no-pty ssh-ed25519 AAAAC3 cn=k,dc=x\n" + rfc4716_block("AAAAC3") +
                "command=\"true\",no-pty ssh-ed25519 AAAAC4\n" + rfc4716_block("AAAAC4"));

  // A failing check prints nothing, also the lines that would come before it.
  g.openssh_version = "7.0p1";
  // restrict needs 7.2p1 and the version is now 7.0p1, so the options are refused. Both keys are
  // still valid, which shows that the check runs before the first line is written.
  g.restrict = true;
  g.no_pty = false;
  testing::internal::CaptureStdout();
  printed = print_authorized_keys(g, keys);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(printed);
}

}  // namespace
}  // namespace velmora

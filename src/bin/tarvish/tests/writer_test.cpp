// The ssh_config writer: keyword order, the version rules, the "{{uid}}" rule, the print
// rule and the errors that end it.
#include "writer.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/logging.hpp"

namespace tarvish {
namespace {

// Checks the text that the writer produces for one entry, mostly through ssh_config_block, which
// returns a block, nothing when the block is not to be printed, or an error. The tests go from
// keyword order and version limits over the logged skips to the placeholder and print rules, and
// then to refused values. Two helpers unwrap results and throw on an unexpected failure, because
// gtest's fatal assertions can't be used in functions that return a value. The last test covers
// the outer function, which parses the version itself.
common::OpenSshVersion version(std::string_view text) {
  auto v = common::OpenSshVersion::parse(text);
  if (!v) throw std::runtime_error("bad test version");
  return *v;
}

// An empty optional means that the block is left out, which isn't an error. The version is a
// separate argument, so options.openssh_version plays no part in these calls.
std::optional<std::string> block(const SSHConfigEntry& entry, std::string_view v, const Options& options = {}) {
  auto b = ssh_config_block(entry, version(v), options);
  if (!b) throw std::runtime_error(fmt::format("unexpected error: {}", b.error()));
  return *b;
}

// Sets each field that can give a line. The algorithm lists differ in their first character on
// purpose: "+" for key exchange and ciphers, "-" for MACs and none for the other two, so one entry
// exercises the different version rules.
SSHConfigEntry full_entry() {
  return {.dn = "cn=web,ou=devices,dc=example,dc=org",
          .host_name = "web.example.org",
          .aliases = {"web", "www"},
          .address_family = "inet6",
          .port = 2222,
          .user = "deploy",
          .proxy_command = "ssh -W %h:%p bastion",
          .forward_x11 = true,
          .forward_x11_trusted = false,
          .forward_agent = true,
          .local_forward = {"8080 localhost:80", "8443 localhost:443"},
          .remote_forward = {"9000 localhost:9000"},
          .key_exchange_algorithms = "+curve25519-sha256",
          .host_key_algorithms = "ssh-ed25519",
          .pubkey_accepted_algorithms = "ssh-ed25519,rsa-sha2-512",
          .message_authentication_codes = "-hmac-sha1",
          .ciphers = "+aes256-gcm@openssh.com",
          .cn_count = 1};
}

// The part of the block that is the same for each tested version. Lists give one line per value,
// as the two LocalForward lines show, and a false flag is written as "no" rather than left out.
constexpr const char* head =
    "Host web www\n"
    "  Hostname web.example.org\n"
    "  AddressFamily inet6\n"
    "  Port 2222\n"
    "  User deploy\n"
    "  ProxyCommand ssh -W %h:%p bastion\n"
    "  ForwardX11 yes\n"
    "  ForwardX11Trusted no\n"
    "  ForwardAgent yes\n"
    "  LocalForward 8080 localhost:80\n"
    "  LocalForward 8443 localhost:443\n"
    "  RemoteForward 9000 localhost:9000\n";

TEST(SshConfigBlock, KeywordsByVersion) {
  struct Case {
    const char* version;
    std::string tail;
  };
  const std::string new_algorithms =
      "  KexAlgorithms +curve25519-sha256\n"
      "  HostKeyAlgorithms ssh-ed25519\n";
  const std::string end =
      "  MACs -hmac-sha1\n"
      "  Ciphers +aes256-gcm@openssh.com\n"
      "\n";
  // The versions sit on both sides of the two limits: 6.9p1 and 7.0p1 for what may be written at
  // all, 8.4p1 and 8.5p1 for the renamed public-key keyword.
  const std::vector<Case> cases = {
      // Below 7.0p1: no "+" extension, no HostKeyAlgorithms, no public-key line; "-" passes.
      {"6.9p1", "  MACs -hmac-sha1\n\n"},
      {"6.6.1p1", "  MACs -hmac-sha1\n\n"},
      {"7.0p1", new_algorithms + "  PubkeyAcceptedKeyTypes ssh-ed25519,rsa-sha2-512\n" + end},
      {"8.4p1", new_algorithms + "  PubkeyAcceptedKeyTypes ssh-ed25519,rsa-sha2-512\n" + end},
      {"8.5p1", new_algorithms + "  PubkeyAcceptedAlgorithms ssh-ed25519,rsa-sha2-512\n" + end},
      {"9.2p1", new_algorithms + "  PubkeyAcceptedAlgorithms ssh-ed25519,rsa-sha2-512\n" + end},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(block(full_entry(), c.version), std::string(head) + c.tail);
  }
}

// A "+" counts wherever it stands, not just in front: "hmac-sha2-256+etm" loses its MACs line
// below 7.0p1. The "^" prefix isn't tested for, so the Ciphers line stays.
TEST(SshConfigBlock, ExtensionRuleTestsOnlyPlusBelow7) {
  SSHConfigEntry e{.aliases = {"h"},
                   .key_exchange_algorithms = "curve25519-sha256",
                   .message_authentication_codes = "hmac-sha2-256+etm",
                   .ciphers = "^aes128-ctr"};
  EXPECT_EQ(block(e, "6.9p1"), "Host h\n  KexAlgorithms curve25519-sha256\n  Ciphers ^aes128-ctr\n\n");
}

// Captures the log of one call. The order of the messages is the order of the keywords, and MACs
// is missing among them because its "-" list is written for 6.9p1.
TEST(SshConfigBlock, SkippedLinesAreLoggedAtDebug) {
  std::vector<std::string> lines;
  // Without styling the lines carry no colour codes, which the comparison of line endings relies
  // on.
  logging::reinstall_for_testing({.filter = "tarvish=debug", .styling = false},
                                 [&](std::string_view line) { lines.emplace_back(line); });
  (void)block(full_entry(), "6.9p1");
  // The first sink refers to the local vector `lines`, so it has to be replaced before the test
  // returns; a later message would otherwise go to a destroyed object.
  logging::reinstall_for_testing({.filter = "off", .styling = false}, [](std::string_view) {});

  const std::vector<std::string> expected = {
      "tarvish: Skipping KexAlgorithms +curve25519-sha256 since this OpenSSH version does not support extending the "
      "default set\n",
      "tarvish: Skipping HostKeyAlgorithms ssh-ed25519 because this version of OpenSSH does not support that option\n",
      "tarvish: Skipping PubkeyAcceptedKeyTypes/PubkeyAcceptedAlgorithms ssh-ed25519,rsa-sha2-512 because this "
      "version of OpenSSH does not support that option\n",
      "tarvish: Skipping Ciphers +aes256-gcm@openssh.com since this OpenSSH version does not support extending the "
      "default set\n",
  };
  // Fatal, because the loop indexes both lists by the same number.
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find(" DEBUG "), std::string::npos) << lines[i];
    // Just the end is compared, as each line starts with text that isn't part of the message, such
    // as the level.
    EXPECT_TRUE(lines[i].ends_with(expected[i])) << lines[i];
  }
}

// Without include_empty these blocks print when at least two lines remain, counting the Host line
// and not the closing empty line. "Host a" with a dropped User line leaves one and gives nothing;
// a dropped Host line with Hostname and User left still gives two.
TEST(SshConfigBlock, PlaceholderAndPrintRules) {
  struct Case {
    const char* name;
    SSHConfigEntry entry;
    Options options;
    std::optional<std::string> expected;
  };
  const std::optional<std::string> none;
  // An absent uid and an empty uid differ: the first removes the line, the second leaves "User "
  // with nothing after it. In "{{{uid}}}" the placeholder starts at the second brace, so the outer
  // pair stays around the inserted text. The uid "{{uid}}" would never come to an end if inserted
  // text were searched again.
  const std::vector<Case> cases = {
      {"two aliases, no keyword", {.aliases = {"a", "b"}}, {}, none},
      {"two aliases, no keyword, included", {.aliases = {"a", "b"}}, {.include_empty = true}, "Host a b\n\n"},
      {"empty alias list", {.port = 22}, {}, "Host \n  Port 22\n\n"},
      {"uid replaces", {.aliases = {"a"}, .user = "{{uid}}"}, {.uid = "alice"}, "Host a\n  User alice\n\n"},
      {"empty uid replaces", {.aliases = {"a"}, .user = "{{uid}}"}, {.uid = ""}, "Host a\n  User \n\n"},
      {"no uid drops the only keyword line", {.aliases = {"a"}, .user = "{{uid}}"}, {}, none},
      {"no uid, included", {.aliases = {"a"}, .user = "{{uid}}"}, {.include_empty = true}, "Host a\n\n"},
      {"no uid drops the Host line, two keyword lines stay",
       {.host_name = "box", .aliases = {"{{uid}}.box"}, .user = "root"},
       {},
       "  Hostname box\n  User root\n\n"},
      {"no uid drops the Host line, one keyword line is not enough",
       {.host_name = "box", .aliases = {"{{uid}}.box"}},
       {},
       none},
      {"everything dropped but the empty line, included",
       {.aliases = {"{{uid}}"}, .user = "{{uid}}"},
       {.include_empty = true},
       "\n"},
      {"every occurrence, left to right, inserted text not searched again",
       {.aliases = {"{{uid}}{{uid}}"}, .proxy_command = "ssh {{{uid}}} {{uid}"},
       {.uid = "{{uid}}"},
       "Host {{uid}}{{uid}}\n  ProxyCommand ssh {{{uid}}} {{uid}\n\n"},
      {"partial placeholder is no placeholder", {.aliases = {"a"}, .user = "{{uid}"}, {}, "Host a\n  User {{uid}\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(block(c.entry, "9.2p1", c.options), c.expected);
  }
}

// The message names the directory attribute, not the ssh_config keyword, so that the value can be
// found in the entry. The public-key case at 8.4p1 shows this: the keyword there is
// PubkeyAcceptedKeyTypes.
TEST(SshConfigBlock, RefusedValues) {
  struct Case {
    const char* name;
    SSHConfigEntry entry;
    const char* version;
    std::string text;
  };
  const std::string dn = "cn=x,ou=devices,dc=example,dc=org";
  const auto unsafe = [&](const char* attribute) {
    return fmt::format("Invalid {} value in LDAP entry {}, expected no line feed, carriage return or NUL", attribute,
                       dn);
  };
  // The explicit length keeps the NUL and the "b" after it; a plain literal would end at the NUL.
  const std::string nul("a\0b", 3);
  // cn_count decides which attribute an alias is blamed on. With a count of 1, the first alias is
  // reported as cn and the second as sshAlias.
  const std::vector<Case> cases = {
      {"upper-case family", {.dn = dn, .address_family = "INET"}, "9.2p1",
       "Invalid sshAddressFamily 'INET' in LDAP entry " + dn + ", expected inet or inet6"},
      {"family with trailing blank", {.dn = dn, .address_family = "inet "}, "9.2p1",
       "Invalid sshAddressFamily 'inet ' in LDAP entry " + dn + ", expected inet or inet6"},
      // The value is never written, so it is refused as a family, not as a broken line.
      {"family with line feed", {.dn = dn, .address_family = "inet\n"}, "9.2p1",
       "Invalid sshAddressFamily 'inet\n' in LDAP entry " + dn + ", expected inet or inet6"},
      // The bad family ends the writer before the block is printed, so the alias never reaches the file.
      {"unsafe alias in a block with a bad family",
       {.dn = dn, .aliases = {"a\n"}, .address_family = "INET", .cn_count = 1}, "9.2p1",
       "Invalid sshAddressFamily 'INET' in LDAP entry " + dn + ", expected inet or inet6"},
      {"cn", {.dn = dn, .aliases = {"a\nHost *"}, .cn_count = 1}, "9.2p1", unsafe("cn")},
      {"sshAlias", {.dn = dn, .aliases = {"a", "b\r"}, .cn_count = 1}, "9.2p1", unsafe("sshAlias")},
      {"sshHostname", {.dn = dn, .host_name = nul}, "9.2p1", unsafe("sshHostname")},
      {"sshUser", {.dn = dn, .user = "u\n"}, "9.2p1", unsafe("sshUser")},
      {"sshProxyCommand", {.dn = dn, .proxy_command = "nc %h %p\n  ForwardAgent yes"}, "9.2p1",
       unsafe("sshProxyCommand")},
      {"sshLocalForward", {.dn = dn, .local_forward = {"1 h:1", "2\r"}}, "9.2p1", unsafe("sshLocalForward")},
      {"sshRemoteForward", {.dn = dn, .remote_forward = {nul}}, "9.2p1", unsafe("sshRemoteForward")},
      {"sshKexAlgorithms", {.dn = dn, .key_exchange_algorithms = "a\n"}, "9.2p1", unsafe("sshKexAlgorithms")},
      {"sshHostKeyAlgorithms", {.dn = dn, .host_key_algorithms = "a\n"}, "9.2p1", unsafe("sshHostKeyAlgorithms")},
      {"sshPubkeyAcceptedAlgorithms", {.dn = dn, .pubkey_accepted_algorithms = "a\n"}, "8.4p1",
       unsafe("sshPubkeyAcceptedAlgorithms")},
      {"sshMACs", {.dn = dn, .message_authentication_codes = "a\n"}, "9.2p1", unsafe("sshMACs")},
      {"sshCiphers", {.dn = dn, .ciphers = "a\n"}, "6.9p1", unsafe("sshCiphers")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // include_empty is needed for the alias cases: they have no keyword lines, so without it the
    // block would be left out and its alias never checked.
    auto b = ssh_config_block(c.entry, version(c.version), {.uid = "u", .include_empty = true});
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(fmt::format("{}", b.error()), c.text);
  }
}

// The check belongs to lines that are really written. Checking values earlier, as they come from
// the directory, would make these blocks fail.
TEST(SshConfigBlock, ValuesOfLinesThatAreNotPrintedAreNotRefused) {
  struct Case {
    const char* name;
    SSHConfigEntry entry;
    const char* version;
    Options options;
    std::optional<std::string> expected;
  };
  // In the placeholder case the whole statement goes, including the text after the line feed.
  // Removing the placeholder's output line alone would leave "Host *" behind as a line of its own.
  const std::vector<Case> cases = {
      {"lines the version rules leave out", {.aliases = {"h"}, .key_exchange_algorithms = "+a\nb", .host_key_algorithms = "c\r"},
       "6.9p1", {.include_empty = true}, "Host h\n\n"},
      {"an alias of a block without keyword lines", {.aliases = {"a\nHost *"}, .cn_count = 1}, "9.2p1", {},
       std::nullopt},
      {"a line the placeholder rule removes", {.host_name = "h.example.org", .aliases = {"h"}, .user = "{{uid}}\nHost *"},
       "9.2p1", {}, "Host h\n  Hostname h.example.org\n\n"},
      {"a Host line the placeholder rule removes",
       {.host_name = "h.example.org", .aliases = {"{{uid}}\r"}, .user = "root", .cn_count = 1}, "9.2p1", {},
       "  Hostname h.example.org\n  User root\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(block(c.entry, c.version, c.options), c.expected);
  }
}

// The counterpart of the placeholder case above: the user value is the same, but a given uid keeps
// the line, so its line feed is now refused.
TEST(SshConfigBlock, PlaceholderValuesThatArePrintedAreRefused) {
  const std::string dn = "cn=x,ou=devices,dc=example,dc=org";
  const SSHConfigEntry e{.dn = dn, .aliases = {"h"}, .user = "{{uid}}\nHost *"};
  auto b = ssh_config_block(e, version("9.2p1"), {.uid = "alice"});
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(fmt::format("{}", b.error()),
            "Invalid sshUser value in LDAP entry " + dn + ", expected no line feed, carriage return or NUL");
}

// An empty entry list fails as well, which shows that the version is parsed whether or not there
// is anything to write.
TEST(WriteSshConfigEntries, VersionThatDoesNotParseFailsFirst) {
  for (const auto& entries : {std::vector<SSHConfigEntry>{}, std::vector<SSHConfigEntry>{full_entry()}}) {
    auto r = write_ssh_config_entries(entries, {.openssh_version = "OpenSSH_9.2"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(fmt::format("{}", r.error()), "Could not parse OpenSSH version 'OpenSSH_9.2'");
  }
  // With a version that parses, having no entries is a success and not an error.
  EXPECT_TRUE(write_ssh_config_entries({}, {.openssh_version = "9.2p1"}).has_value());
}

}  // namespace
}  // namespace tarvish

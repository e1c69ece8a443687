// SSHConfigEntry: the order of entries by alias lists and the debug form.
#include "entry.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvish {
namespace {

// Sorts small entry lists and compares the resulting order with a list of server positions, then
// checks the debug form of a single entry. The sort cases cover list comparison, byte comparison
// and stability, with texts that differ before, at and after the lengths where a comparison by
// fixed-size pieces could go wrong. The debug test pins the field order and the way absent and
// present values print.
TEST(SortSshConfigEntries, ByAliasListsBytewiseAndStable) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> aliases;  // in server order
    std::vector<std::size_t> expected;              // indexes into `aliases`
  };
  const std::vector<Case> cases = {
      {"empty list first", {{"a"}, {}}, {1, 0}},
      {"a list before its extensions", {{"web", "www"}, {"web"}}, {1, 0}},
      {"first differing element decides", {{"b", "a"}, {"a", "z"}}, {1, 0}},
      {"upper case before lower case", {{"alpha"}, {"Zulu"}}, {1, 0}},
      {"a text before its extensions", {{"web1"}, {"web"}}, {1, 0}},
      {"non-ASCII bytes after ASCII", {{"\xc3\xa9t\xc3\xa9"}, {"zoo"}}, {1, 0}},
      {"equal lists keep server order", {{"x"}, {"a"}, {"x"}, {"x"}}, {1, 0, 2, 3}},
      {"every entry moves", {{"c"}, {"a"}, {"d"}, {"b"}, {"f"}, {"e"}}, {1, 3, 0, 2, 5, 4}},
      // Beyond the first sixteen bytes, and where a shorter text ends in what pads it.
      {"differing after sixteen bytes",
       {{"host00001.example.org", "z"}, {"host00001.example.net"}, {"host00001.example.org", "a"}},
       {1, 2, 0}},
      {"differing at the ninth byte", {{"abcdefghz"}, {"abcdefgha"}, {"abcdefgh"}}, {2, 1, 0}},
      {"a NUL byte after a shorter text", {{std::string("ab\0", 3)}, {"ab"}, {std::string("ab\0\0", 4)}}, {1, 0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SSHConfigEntry> entries;
    for (std::size_t i = 0; i < c.aliases.size(); ++i) {
      // The server position goes into dn, so the order after sorting can be read back from the
      // entries. For aliases {"a"}, {} the dns are "0" and "1", and the sorted list gives {1, 0}.
      entries.push_back({.dn = std::to_string(i), .aliases = c.aliases[i]});
    }
    sort_ssh_config_entries(entries);
    std::vector<std::size_t> order;
    for (const auto& e : entries) order.push_back(std::stoul(e.dn));
    // Comparing positions rather than aliases is what shows stability: in x, a, x, x the three
    // equal entries must come out as 0, 2, 3.
    EXPECT_EQ(order, c.expected);
  }
}

TEST(SshConfigEntry, DebugFormHasTheSeventeenFields) {
  // cn_count is set here yet must not appear in the text below. forward_agent is false rather than
  // absent, to show that Some(false) and None stay distinct.
  SSHConfigEntry e{.dn = "cn=a,ou=devices,dc=example,dc=org",
                   .aliases = {"a", "b"},
                   .port = 22,
                   .forward_x11 = true,
                   .forward_agent = false,
                   .local_forward = {"1 h:2"},
                   .ciphers = "+aes",
                   .cn_count = 1};
  EXPECT_EQ(logging::debug_string(e),
            "SSHConfigEntry { dn: \"cn=a,ou=devices,dc=example,dc=org\", host_name: None, aliases: [\"a\", \"b\"], "
            "address_family: None, port: Some(22), user: None, proxy_command: None, forward_x11: Some(true), "
            "forward_x11_trusted: None, forward_agent: Some(false), local_forward: [\"1 h:2\"], remote_forward: [], "
            "key_exchange_algorithms: None, host_key_algorithms: None, pubkey_accepted_algorithms: None, "
            "message_authentication_codes: None, ciphers: Some(\"+aes\") }");
  EXPECT_EQ(logging::debug_pretty(std::vector<SSHConfigEntry>{}), "[]");
}

}  // namespace
}  // namespace tarvish

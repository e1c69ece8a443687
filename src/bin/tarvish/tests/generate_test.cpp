// The search filter from the restriction options, and the entry handler.
#include "generate.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvish {
namespace {

// Checks both ends of the directory search: the filter text built from the restriction options,
// and the entry built from the attributes of one result. The filter cases chain
// restriction_filters into search_filter, so they cover the escaping of values, the fixed order
// and the joining together. The handler case passes attributes directly and needs no server. This
// base is the suffix of the DNs expected in the filters.
constexpr const char* base = "dc=example,dc=org";

TEST(SearchFilter, RestrictionsJoinWithAndAmongThemselvesWithOr) {
  struct Case {
    const char* name;
    Options options;
    std::string expected;
  };
  // A single restriction stands directly inside the AND; from two on they are wrapped in an OR.
  // The order is fixed by the code, not by the command line.
  const std::vector<Case> cases = {
      {"none", {}, "(objectClass=sshServer)"},
      {"project only", {.project_only = "shop"},
       "(&(objectClass=sshServer)(relatedToProject=cn=shop,ou=projects,dc=example,dc=org))"},
      {"host only", {.host_only = "web.example.org"}, "(&(objectClass=sshServer)(cn:dn:=web.example.org))"},
      {"all three in fixed order",
       {.host_only = "web", .physical_host_only = "hv1", .project_only = "shop"},
       "(&(objectClass=sshServer)(|(cn:dn:=web)(physicalHost=cn=hv1,ou=devices,dc=example,dc=org)"
       "(relatedToProject=cn=shop,ou=projects,dc=example,dc=org)))"},
      {"two", {.host_only = "web", .project_only = "shop"},
       "(&(objectClass=sshServer)(|(cn:dn:=web)(relatedToProject=cn=shop,ou=projects,dc=example,dc=org)))"},
      // Only the filter specials are escaped, also inside a DN; DN specials stay as typed.
      {"filter specials", {.host_only = std::string("*)(cn=*\\\0", 9)},
       "(&(objectClass=sshServer)(cn:dn:=\\2a\\29\\28cn=\\2a\\5c\\00))"},
      {"DN specials and UTF-8", {.physical_host_only = "h,ou=x+é"},
       "(&(objectClass=sshServer)(physicalHost=cn=h,ou=x+é,ou=devices,dc=example,dc=org))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(search_filter(restriction_filters(c.options, base)), c.expected);
  }
}

TEST(EntryHandler, AliasesAreCnThenSshAliasWithDuplicates) {
  auto dn = dirmodel::DistinguishedName::try_from("cn=web,ou=devices,dc=example,dc=org");
  ASSERT_TRUE(dn.has_value());
  std::vector<SSHConfigEntry> entries;
  // Neighbouring parameters share types, so swapped arguments would still compile. The distinct
  // texts and the nullopt gaps between them make such a swap show up in the comparison.
  generated_ldap_search_entry_handler(*dn, {"web", "w2"}, {"www", "web"}, "web.example.org", std::nullopt, 2222,
                                      "deploy", std::nullopt, true, std::nullopt, false, {"1 h:1"}, {}, "kex",
                                      std::nullopt, "pk", "mac", "ciph", entries);
  // Fatal on purpose, since the next check indexes the first element.
  ASSERT_EQ(entries.size(), 1u);
  // cn_count is 2 because "web" and "w2" came from cn; the remaining aliases came from sshAlias.
  // The second "web" stays, so the count keeps marking where the cn values end.
  EXPECT_EQ(entries[0], (SSHConfigEntry{.dn = "cn=web,ou=devices,dc=example,dc=org",
                                        .host_name = "web.example.org",
                                        .aliases = {"web", "w2", "www", "web"},
                                        .port = 2222,
                                        .user = "deploy",
                                        .forward_x11 = true,
                                        .forward_agent = false,
                                        .local_forward = {"1 h:1"},
                                        .key_exchange_algorithms = "kex",
                                        .pubkey_accepted_algorithms = "pk",
                                        .message_authentication_codes = "mac",
                                        .ciphers = "ciph",
                                        .cn_count = 2}));
}

}  // namespace
}  // namespace tarvish

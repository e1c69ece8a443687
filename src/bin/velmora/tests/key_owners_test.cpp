// Unit tests of the pieces of key-owner discovery that need no directory: trails, the
// owners list, error wrapping and DN classification.
#include "key_owners.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velmora {
namespace {

using Trail = std::vector<std::string>;

// A trail runs from the nearest reference to the farthest. A new reference is therefore put in
// front: "a" before {"b", "c"} gives {"a", "b", "c"}, and the caller can go on using the shorter
// trail for other branches.
TEST(ExtendTrail, PutsTheReferenceFirstAndLeavesTheOldTrailAlone) {
  const Trail trail{"b", "c"};
  EXPECT_EQ(extend_trail("a", trail), (Trail{"a", "b", "c"}));
  EXPECT_EQ(trail, (Trail{"b", "c"}));
  EXPECT_EQ(extend_trail("a", {}), (Trail{"a"}));
}

// DNs are compared byte by byte, so a blank after a comma or another letter case makes a separate
// owner, even where a directory would treat the DNs as the same entry. Five pushes leave three
// owners, and the trail "first" survives "second" and "third".
TEST(PushKeyOwnerIfNotDup, KeepsTheFirstDiscoveryOfByteEqualDns) {
  std::vector<KeyOwner> owners;
  push_key_owner_if_not_dup(owners, "uid=a,ou=people,dc=x", {"first"});
  push_key_owner_if_not_dup(owners, "uid=a,ou=people,dc=x", {"second"});
  push_key_owner_if_not_dup(owners, "uid=a, ou=people,dc=x", {"blank"});
  push_key_owner_if_not_dup(owners, "uid=A,ou=people,dc=x", {"case"});
  // By now the equal DN is no longer the last element, so the search has to cover the whole list
  // and not just its end.
  push_key_owner_if_not_dup(owners, "uid=a,ou=people,dc=x", {"third"});
  const std::vector<KeyOwner> expected{
      {"uid=a,ou=people,dc=x", {"first"}},
      {"uid=a, ou=people,dc=x", {"blank"}},
      {"uid=A,ou=people,dc=x", {"case"}},
  };
  EXPECT_EQ(owners, expected);
}

TEST(KeyOwner, DebugForm) {
  const std::vector<KeyOwner> owners{{"uid=a,ou=people,dc=x", {"an owner of device 'D'"}}, {"o=\"q\"", {}}};
  // Quotes inside a DN are escaped in the debug form, so o="q" appears as "o=\"q\"", and an empty
  // trail appears as [].
  EXPECT_EQ(logging::debug_string(owners),
            R"([KeyOwner { dn: "uid=a,ou=people,dc=x", trail: ["an owner of device 'D'"] }, )"
            R"(KeyOwner { dn: "o=\"q\"", trail: [] }])");
}

// The text of UnknownDn for the DN X. The with_trail tests use it as the part that must stay
// unchanged in front of whatever the trail adds.
constexpr std::string_view unknown_x =
    "Do not know how to find key owners for DN 'X', expected a DN below ou=people, ou=projects, "
    "ou=organizations or ou=devices";

// An empty trail means that the DN was not reached through a reference. There is nothing to
// explain, so the error keeps its own alternative and is not wrapped in Referenced.
TEST(WithTrail, EmptyTrailReturnsTheErrorItself) {
  auto e = with_trail(AuthorizedKeysError::UnknownDn{"X"}, "X", {});
  ASSERT_TRUE(std::holds_alternative<AuthorizedKeysError::UnknownDn>(e.value));
  EXPECT_EQ(fmt::format("{}", e), unknown_x);
}

TEST(WithTrail, TrailLineTexts) {
  struct Case {
    Trail trail;
    std::string last_line;
  };
  // One, two and three entries: the first is joined with "is" and each further one with ", which
  // is".
  const std::vector<Case> cases{
      {{"an owner of device 'D'"}, "  'X' is an owner of device 'D'"},
      {{"a member of project 'P'", "a project related to device 'D'"},
       "  'X' is a member of project 'P', which is a project related to device 'D'"},
      {{"an owner of organization 'O'", "a leader of project 'P'", "an owner of device 'D'"},
       "  'X' is an owner of organization 'O', which is a leader of project 'P', which is an owner of device 'D'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last_line);
    auto e = with_trail(AuthorizedKeysError::UnknownDn{"X"}, "X", c.trail);
    const auto* referenced = std::get_if<AuthorizedKeysError::Referenced>(&e.value);
    // Stops the test here if the error was not wrapped, because the next lines read through the
    // pointer.
    ASSERT_NE(referenced, nullptr);
    EXPECT_EQ(referenced->dn, "X");
    EXPECT_EQ(referenced->trail, c.trail);
    EXPECT_EQ(fmt::format("{}", e), fmt::format("{}\n{}", unknown_x, c.last_line));
  }
}

// An error may pass through with_trail again on its way out of nested lookups. The innermost call
// already recorded the DN that failed, so the outer DN "P" and its trail are dropped instead of
// adding a second trail line.
TEST(WithTrail, AlreadyReferencedKeepsItsOwnDnAndTrail) {
  auto inner = with_trail(AuthorizedKeysError::UnknownDn{"X"}, "X", {"a member of project 'P'"});
  auto outer = with_trail(std::move(inner), "P", {"a project related to device 'D'"});
  const auto* referenced = std::get_if<AuthorizedKeysError::Referenced>(&outer.value);
  ASSERT_NE(referenced, nullptr);
  EXPECT_EQ(referenced->dn, "X");
  EXPECT_EQ(referenced->trail, Trail{"a member of project 'P'"});
  EXPECT_EQ(fmt::format("{}", outer), fmt::format("{}\n  'X' is a member of project 'P'", unknown_x));
}

// classify_dn has two layers of result: the outer one tells whether classification worked at all,
// the inner optional is empty when the DN fits no known container. An unknown DN is thus a normal
// answer and not an error.
TEST(ClassifyDn, TableOfDns) {
  struct Case {
    std::string_view dn;
    std::optional<DnClass> expected;
  };
  // The order of the rules matters. The root account's DN also lies below ou=devices, so
  // device_account has to be tried before device. Blanks between the container and dc= are
  // accepted, and a container entry such as ou=people itself gets the class of its container.
  const std::vector<Case> cases{
      {"uid=alice,ou=people,dc=example,dc=org", DnClass::person},
      {"uid=alice,ou=people,  dc=example,dc=org", DnClass::person},
      {"ou=people,dc=example,dc=org", DnClass::person},
      // The people row comes first, whatever other containers the DN names.
      {"cn=tools,ou=projects,dc=example,ou=people,dc=org", DnClass::person},
      {"cn=tools,ou=projects,dc=example,dc=org", DnClass::project},
      {"cn=tools,ou=projects, dc=example,dc=org", DnClass::project},
      {"o=acme,ou=organizations,dc=example,dc=org", DnClass::organization},
      {"uid=root,ou=accounts,cn=web,ou=devices,dc=example,dc=org", DnClass::device_account},
      {"cn=web,ou=devices,dc=example,dc=org", DnClass::device},
      {"cn=web,ou=devices, dc=example,dc=org", DnClass::device},
      // Container in another letter case, a component before dc=, another base, a tab.
      {"uid=alice,ou=People,dc=example,dc=org", std::nullopt},
      {"cn=web,OU=devices,dc=example,dc=org", std::nullopt},
      {"cn=web,ou=devices,ou=lab,dc=example,dc=org", std::nullopt},
      {"uid=alice,ou=people,o=example", std::nullopt},
      {"cn=web,ou=devices,\tdc=example,dc=org", std::nullopt},
      {"", std::nullopt},
      // ".*" stops at a line feed, so this device account is only a device.
      {"uid=root,ou=accounts,cn=a\nb,ou=devices,dc=example,dc=org", DnClass::device},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dn);
    auto got = classify_dn(c.dn);
    // Checks the outer result, which must hold even in the rows that expect nullopt. The
    // comparison below then looks at the inner optional.
    ASSERT_TRUE(got.has_value()) << fmt::format("{}", got.error());
    EXPECT_EQ(*got, c.expected);
  }
}

}  // namespace
}  // namespace velmora

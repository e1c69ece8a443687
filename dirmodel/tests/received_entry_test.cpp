// Conversions of entries as the LDAP client receives them from a scripted server that
// sends one attribute in several elements of an entry.
#include "dirmodel/conversion.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/thread_pool.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "fake_server.hpp"
#include "ldapv3/connection.hpp"
#include "ldapv3/runtime.hpp"

namespace dirmodel {
namespace {

using namespace std::string_literals;

std::string shown(const std::string& v) { return v; }
std::string shown(const std::vector<std::string>& v) { return fmt::format("{}", v); }
std::string shown(const std::optional<std::uint16_t>& v) { return v ? std::to_string(*v) : "absent"; }
std::string shown(const Binary& v) { return fmt::format("{::02x}", v.bytes); }

// The value or the error text of converting `name` to T, which the owned and the borrowed
// lookups must agree on.
template <class T>
std::string outcome(const ldapv3::SearchEntry& entry, std::string_view name) {
  auto owned = FromLdapType<T>::parse(attribute_results(entry, name));
  EXPECT_EQ(owned, FromLdapType<T>::parse(attribute_values(entry, name)));
  if (!owned) return fmt::format("error: {}", owned.error());
  return shown(*owned);
}

TEST(ReceivedEntryTest, AttributeSentInSeveralElementsConvertsWithAllItsValues) {
  asio::thread_pool pool{1};
  ldapv3::set_runtime(pool.get_executor());
  fake::FakeServer server = fake::FakeServer::tcp([](fake::Peer& peer) {
    auto request = peer.read_request();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->op, fake::search_request);
    peer.send(fake::search_entry(request->message_id, "cn=h1,ou=devices,dc=a",
                                 {{"cn", {"h1"}},
                                  {"sshAlias", {"a1", "a2"}},
                                  {"sshPort", {"2222"}},
                                  {"uid", {"alice"}},
                                  {"jpegPhoto", {"\xff\xd8"s}},
                                  {"sshHostname", {"h1.a"}},
                                  {"sshAlias", {"a3"}},
                                  {"sshPort", {"22"}},
                                  {"uid", {"bob"}},
                                  {"jpegPhoto", {"x"}}}));
    peer.send(fake::search_done(request->message_id, 0));
    peer.closed_by_client();
  });
  std::optional<ldapv3::SearchEntry> entry;
  {
    auto ldap = ldapv3::Connection::open(server.url(), {});
    ASSERT_TRUE(ldap) << fmt::format("{}", ldap.error());
    auto found = ldap->search("ou=devices,dc=a", ldapv3::Scope::one, "(objectClass=*)", {});
    ASSERT_TRUE(found) << fmt::format("{}", found.error());
    ASSERT_EQ(found->entries.size(), 1u);
    entry = std::move(found->entries[0]);
  }

  const struct {
    std::string_view attribute;
    std::string (*convert)(const ldapv3::SearchEntry&, std::string_view);
    std::string_view result;
  } cases[] = {
      {"sshAlias", &outcome<std::vector<std::string>>, R"(["a1", "a2", "a3"])"},
      {"sshPort", &outcome<std::optional<std::uint16_t>>,
       "error: encountered multiple string values in input for cn=h1,ou=devices,dc=a attribute sshPort when "
       "converting an Option of a type that only supports String inputs"},
      {"uid", &outcome<std::string>,
       "error: encountered 2 string values (expected exactly one) in input for cn=h1,ou=devices,dc=a attribute uid "
       "when converting a required value of a type that only supports String inputs"},
      // The earlier element's binary value makes the whole attribute binary.
      {"jpegPhoto", &outcome<Binary>,
       "error: encountered 2 binary values (expected exactly one) in input for cn=h1,ou=devices,dc=a attribute "
       "jpegPhoto when converting a required value of a type that only supports binary inputs"},
      {"sshHostname", &outcome<std::string>, "h1.a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attribute);
    EXPECT_EQ(c.convert(*entry, c.attribute), c.result);
  }
}

}  // namespace
}  // namespace dirmodel

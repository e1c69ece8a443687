// ldap_search against a real slapd: entries in the server's order, references, binary and
// text values, and every failure as OperationFailed describing the search.
#include "dirlink/search.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "dirlink/connect.hpp"
#include "ldapv3/runtime.hpp"
#include "testsupport/test_server.hpp"

namespace dirlink {
namespace {

// Gives the LDAP library its executor for the whole run. The pool is a member, so it lives as long
// as the environment, which googletest deletes after the tests.
class Runtime : public ::testing::Environment {
 public:
  // Global environments are set up before any SetUpTestSuite, so the connection opened there
  // already finds a runtime.
  void SetUp() override { ldapv3::set_runtime(pool_.get_executor()); }

 private:
  asio::thread_pool pool_{2};
};
// The initializer registers the environment before the tests run; the variable itself is not read.
// googletest takes ownership of the object, so nothing here may delete it.
const auto* const runtime_env = ::testing::AddGlobalTestEnvironment(new Runtime);

// "\x80\xff" is no UTF-8; "dGV4dA==" is "text", a blob that happens to be valid UTF-8.
constexpr const char* directory = R"(dn: dc=example,dc=org
objectClass: dcObject
objectClass: organization
dc: example
o: Example

dn: ou=devices,dc=example,dc=org
objectClass: organizationalUnit
ou: devices

dn: cn=alpha,ou=devices,dc=example,dc=org
objectClass: device
cn: alpha

dn: cn=beta,ou=devices,dc=example,dc=org
objectClass: device
cn: beta

dn: cn=gamma,ou=devices,dc=example,dc=org
objectClass: device
cn: gamma

dn: ou=links,dc=example,dc=org
objectClass: organizationalUnit
ou: links

dn: cn=here,ou=links,dc=example,dc=org
objectClass: device
cn: here

dn: cn=elsewhere,ou=links,dc=example,dc=org
objectClass: referral
objectClass: extensibleObject
cn: elsewhere
ref: ldap://other.example.org/cn=elsewhere,dc=example,dc=org

dn: ou=moved,dc=example,dc=org
objectClass: organizationalUnit
ou: moved

dn: cn=gone,ou=moved,dc=example,dc=org
objectClass: referral
objectClass: extensibleObject
cn: gone
ref: ldap://other.example.org/cn=gone,dc=example,dc=org

dn: ou=keys,dc=example,dc=org
objectClass: organizationalUnit
ou: keys

dn: cn=raw,ou=keys,dc=example,dc=org
objectClass: sshPublicKey
cn: raw
sshPublicKeyFingerprint: SHA256:raw
sshPublicKeySize: 256
sshPublicKeyType: ssh-ed25519
sshPublicKeyContent:: AAEC/4D/

dn: cn=texty,ou=keys,dc=example,dc=org
objectClass: sshPublicKey
cn: texty
sshPublicKeyFingerprint: SHA256:texty
sshPublicKeySize: 256
sshPublicKeyType: ssh-ed25519
sshPublicKeyContent:: dGV4dA==
)";

// The same identity in two notations: a certificate subject is written from the root down, a DN
// from the entry up. The size limit is set for the DN and the client certificate is made with the
// subject, so the two must be changed together.
constexpr const char* limited_subject = "/DC=org/DC=example/OU=devices/CN=limited";
constexpr const char* limited_dn = "cn=limited,ou=devices,dc=example,dc=org";

// Keeps the order of the entries, which the comparison with ldapsearch relies on.
std::vector<std::string> dns(const std::vector<ldapv3::SearchEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.dn);
  return out;
}

// Looks only among the text attributes and compares the name exactly. A value that was sorted into
// bin_attrs is not found, and the result is then empty, as for an attribute that is absent.
std::vector<std::string> text_values(const ldapv3::SearchEntry& entry, std::string_view name) {
  for (const auto& [attr, values] : entry.attrs) {
    if (attr == name) return values;
  }
  return {};
}

// The reference points into the error, so the caller must keep that alive. std::get throws if the
// error is of another kind.
const ldapv3::Error& source_of(const LdapOperationError& e) {
  return std::get<LdapOperationError::OperationFailed>(e.value).source;
}

// All tests share one server and one connection, which saves a slapd start for each. They only
// search, so none of them depends on the order in which they run.
class SearchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The server must exist first, since connect_as reads its CA, URL and client certificate. The
    // limit of 2 is one less than the three devices under ou=devices.
    server_.emplace(testsupport::TestServer::start(
        {.ldif_texts = {directory}, .limits = {testsupport::size_limit(limited_dn, 2)}}));
    ldap_.emplace(connect_as(server_->client_cert()));
  }
  static void TearDownTestSuite() {
    // The connection is closed while its server is still running.
    ldap_.reset();
    server_.reset();
  }

  static ldapv3::Connection connect_as(const testsupport::ClientCert& cert) {
    auto params = ConnectParametersBuilder()
                      .ca_cert_path(server_->ca_cert().string())
                      .client_cert_path(cert.cert.string())
                      .client_key_path(cert.key.string())
                      .url(server_->ldaps_url())
                      .build();
    auto connected = connect_with_parameters(*params);
    // Throws because the ASSERT macros cannot be used in a function that returns a value.
    if (!connected) throw std::runtime_error(fmt::format("{}", connected.error()));
    return std::move(connected->ldap);
  }

  // The DNs of a one-level search as ldapsearch receives them.
  static std::vector<std::string> server_order(const std::string& base, const std::string& filter) {
    // Asking for the attribute "1.1" returns entries without attributes, and turning wrapping off
    // keeps each DN on one line, so the loop below can read a DN up to the line break.
    std::string ldif = server_->ldapsearch({"-LLL", "-o", "ldif-wrap=no", "-b", base, "-s", "one", filter, "1.1"});
    std::vector<std::string> out;
    std::size_t pos = 0;
    while ((pos = ldif.find("dn: ", pos)) != std::string::npos) {
      std::size_t end = ldif.find('\n', pos);
      // Skips the four characters of the prefix. For "dn: cn=a" at position 0 the line ends at 8,
      // so 8 - 0 - 4 takes the four characters "cn=a".
      out.push_back(ldif.substr(pos + 4, end - pos - 4));
      pos = end;
    }
    return out;
  }

  // Optional, so that the server and the connection are created in SetUpTestSuite and not during
  // static initialization, and can be ended in a chosen order.
  static std::optional<testsupport::TestServer> server_;
  static std::optional<ldapv3::Connection> ldap_;
};
std::optional<testsupport::TestServer> SearchTest::server_;
std::optional<ldapv3::Connection> SearchTest::ldap_;

TEST_F(SearchTest, ReturnsEveryEntryInTheServersOrder) {
  auto entries = ldap_search(*ldap_, "ou=devices,dc=example,dc=org", ldapv3::Scope::one, "(objectClass=device)",
                             {"cn", "objectClass"});
  ASSERT_TRUE(entries) << fmt::format("{}", entries.error());
  // ldapsearch shows the order in which slapd sends them.
  EXPECT_EQ(dns(*entries), server_order("ou=devices,dc=example,dc=org", "(objectClass=device)"));
  // The equality above would also hold for two empty lists; the count rules that out.
  EXPECT_EQ(entries->size(), 3u);
  for (const auto& entry : *entries) {
    SCOPED_TRACE(entry.dn);
    // Exactly the two requested attributes come back, both as text.
    EXPECT_EQ(entry.attrs.size(), 2u);
    EXPECT_TRUE(entry.bin_attrs.empty());
    EXPECT_EQ(text_values(entry, "objectClass"), std::vector<std::string>{"device"});
  }
  // Which device comes first is up to the server, so the expected value is cut from the entry's
  // own DN. In "cn=alpha,ou=..." the comma is at 8, and 8 - 3 leaves the five characters "alpha".
  EXPECT_EQ(text_values(entries->front(), "cn"),
            std::vector<std::string>{entries->front().dn.substr(3, entries->front().dn.find(',') - 3)});

  // A filter that matches nothing under an existing base is a success with an empty list, unlike a
  // missing base, which is an error.
  auto none = ldap_search(*ldap_, "ou=devices,dc=example,dc=org", ldapv3::Scope::sub, "(cn=nothing)", {});
  ASSERT_TRUE(none) << fmt::format("{}", none.error());
  EXPECT_TRUE(none->empty());
}

TEST_F(SearchTest, ReferencesProduceNoEntries) {
  struct Case {
    const char* base;
    std::vector<std::string> dns;
  };
  // The first base holds a device and a referral, the second only a referral. The referral is
  // dropped without failing the search, even when nothing else is left.
  const Case cases[] = {
      {"ou=links,dc=example,dc=org", {"cn=here,ou=links,dc=example,dc=org"}},
      {"ou=moved,dc=example,dc=org", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto entries = ldap_search(*ldap_, c.base, ldapv3::Scope::one, "(objectClass=*)", {"cn"});
    ASSERT_TRUE(entries) << fmt::format("{}", entries.error());
    EXPECT_EQ(dns(*entries), c.dns);
  }
}

TEST_F(SearchTest, ValuesAreTextOrBinaryByTheirBytesAlone) {
  auto entries = ldap_search(*ldap_, "ou=keys,dc=example,dc=org", ldapv3::Scope::one, "(objectClass=sshPublicKey)",
                             {"sshPublicKeyContent", "sshPublicKeyType"});
  ASSERT_TRUE(entries) << fmt::format("{}", entries.error());
  ASSERT_EQ(entries->size(), 2u);

  // Finds entries by DN because their order is not fixed. The DN must be in the result, as the
  // iterator is dereferenced unchecked, and the reference is valid only while entries lives.
  auto by_dn = [&](std::string_view dn) -> const ldapv3::SearchEntry& {
    return *std::find_if(entries->begin(), entries->end(), [&](const auto& e) { return e.dn == dn; });
  };
  const auto& raw = by_dn("cn=raw,ou=keys,dc=example,dc=org");
  ASSERT_EQ(raw.bin_attrs.size(), 1u);
  EXPECT_EQ(raw.bin_attrs[0].first, "sshPublicKeyContent");
  // The base64 text AAEC/4D/ decodes to these six bytes. The 0x00 arrives intact, and the 0xff
  // cannot occur in UTF-8, so the value is binary.
  EXPECT_EQ(raw.bin_attrs[0].second, (std::vector<ldapv3::Bytes>{{0x00, 0x01, 0x02, 0xff, 0x80, 0xff}}));
  // The split is made for each attribute, not for the entry: the key type of the same entry
  // remains text.
  ASSERT_EQ(raw.attrs.size(), 1u);
  EXPECT_EQ(raw.attrs[0].first, "sshPublicKeyType");

  const auto& texty = by_dn("cn=texty,ou=keys,dc=example,dc=org");
  // The same attribute that was binary in the other entry is text here, so a caller reading it has
  // to look in both lists.
  EXPECT_TRUE(texty.bin_attrs.empty());
  EXPECT_EQ(text_values(texty, "sshPublicKeyContent"), std::vector<std::string>{"text"});
}

TEST_F(SearchTest, MissingBaseIsNoSuchObjectWithTheMatchedDn) {
  const std::vector<std::string> attrs = {"cn", "sshPublicKeyContent"};
  auto entries = ldap_search(*ldap_, "cn=missing,ou=devices,dc=example,dc=org", ldapv3::Scope::base,
                             "(objectClass=*)", attrs);
  ASSERT_FALSE(entries);
  const auto& failed = std::get<LdapOperationError::OperationFailed>(entries.error().value);
  // The error carries the search as it was asked, and the lines below compare all four arguments.
  const auto& search = std::get<FailedLdapOperation::Search>(failed.operation->value);
  EXPECT_EQ(search.base, "cn=missing,ou=devices,dc=example,dc=org");
  EXPECT_EQ(search.scope, ldapv3::Scope::base);
  EXPECT_EQ(search.filter, "(objectClass=*)");
  EXPECT_EQ(search.attrs, attrs);
  ASSERT_NE(failed.source.server_result(), nullptr);
  EXPECT_EQ(failed.source.server_result()->rc, 32u);
  // The server names the deepest entry it found. Only cn=missing is left over from the requested
  // base, hence EntryMissing below.
  EXPECT_EQ(failed.source.server_result()->matched, "ou=devices,dc=example,dc=org");
  auto classified = no_such_object(entries.error());
  ASSERT_TRUE(classified);
  EXPECT_TRUE(std::holds_alternative<NoSuchObjectKind::EntryMissing>(classified->kind.value));
}

TEST_F(SearchTest, ServerSizeLimitFailsTheWholeSearch) {
  // A connection of its own, because the limit belongs to the identity in the certificate; the
  // shared connection gets all three devices from the same search.
  auto limited = connect_as(server_->make_client_cert("limited", limited_subject));
  auto entries = ldap_search(limited, "ou=devices,dc=example,dc=org", ldapv3::Scope::one, "(objectClass=device)",
                             {"cn"});
  // Two entries fit within the limit, but the caller gets an error and not a shortened list that
  // could pass for complete.
  ASSERT_FALSE(entries);
  const auto* result = source_of(entries.error()).server_result();
  ASSERT_NE(result, nullptr) << fmt::format("{}", entries.error());
  // Result code 4 is LDAP's sizeLimitExceeded.
  EXPECT_EQ(result->rc, 4u);

  // Within the limit the same identity gets its entries.
  auto two = ldap_search(limited, "ou=links,dc=example,dc=org", ldapv3::Scope::sub, "(objectClass=device)", {"cn"});
  ASSERT_TRUE(two) << fmt::format("{}", two.error());
  // Only cn=here is a device below this base; the referral next to it adds no entry.
  EXPECT_EQ(two->size(), 1u);
}

TEST_F(SearchTest, UnparsableFilterFailsBeforeAnythingIsSent) {
  // The closing parenthesis is missing.
  auto entries = ldap_search(*ldap_, "ou=devices,dc=example,dc=org", ldapv3::Scope::one, "(cn=alpha", {"cn"});
  ASSERT_FALSE(entries);
  // This kind marks a failure to parse the filter; a refusal by the server would carry a result
  // code, as in the size limit test.
  EXPECT_EQ(source_of(entries.error()).kind(), ldapv3::Error::Kind::filter);
  const auto& failed = std::get<LdapOperationError::OperationFailed>(entries.error().value);
  // The filter is reported exactly as it was given, although it could not be parsed.
  EXPECT_EQ(std::get<FailedLdapOperation::Search>(failed.operation->value).filter, "(cn=alpha");
  // slapd drops a connection that sends a malformed filter; this one is still open.
  auto after = ldap_search(*ldap_, "cn=alpha,ou=devices,dc=example,dc=org", ldapv3::Scope::base, "(cn=alpha)", {});
  ASSERT_TRUE(after) << fmt::format("{}", after.error());
  EXPECT_EQ(after->size(), 1u);
}

}  // namespace
}  // namespace dirlink

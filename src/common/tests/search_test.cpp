// The search-and-convert pattern against a real slapd, with a small error type of the
// kind each program defines.
#include "common/search.hpp"

#include <cstdint>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "dirlink/connect.hpp"
#include "ldapv3/runtime.hpp"
#include "testsupport/test_server.hpp"

namespace common {
namespace {

using dirmodel::Infallible;
using dirmodel::UnexpectedStringValue;

// Gives the LDAP client an executor before the first test suite is set up. The pool is a member,
// so its two threads last as long as the environment object.
class Runtime : public ::testing::Environment {
 public:
  void SetUp() override { ldapv3::set_runtime(pool_.get_executor()); }

 private:
  asio::thread_pool pool_{2};
};
// The call runs during static initialisation, before the tests start. GoogleTest takes ownership
// of the environment, so nothing here deletes it.
const auto* const runtime_env = ::testing::AddGlobalTestEnvironment(new Runtime);

// One variant per wrapped error, constructible from each, as the programs do it.
struct TestError {
  // Holds the failure of the search itself, as opposed to the conversion of an entry. The wrappers
  // give the alternatives distinct names, which the tests use with std::get_if to tell where an
  // error came from.
  struct Operation {
    dirlink::LdapOperationError source;
  };
  // Set when the DN of an entry cannot be parsed, before the handler sees that entry.
  struct Parse {
    dirmodel::ParseFailure failure;
  };
  // Required, optional and list targets have separate error types, and so do text and number
  // conversions. The alternative alone therefore narrows down which listed attribute failed.
  struct RequiredText {
    dirmodel::RequiredFromStringLdapTypeError<Infallible> source;
  };
  struct RequiredNumber {
    dirmodel::RequiredFromStringLdapTypeError<UnexpectedStringValue> source;
  };
  struct RequiredBinary {
    dirmodel::RequiredFromBinaryLdapTypeError<Infallible> source;
  };
  struct Ports {
    dirmodel::VecOfFromStringLdapTypeError<UnexpectedStringValue> source;
  };
  struct OptionalPort {
    dirmodel::OptionOfFromStringLdapTypeError<UnexpectedStringValue> source;
  };
  struct Texts {
    dirmodel::VecOfFromStringLdapTypeError<Infallible> source;
  };
  struct OptionalText {
    dirmodel::OptionOfFromStringLdapTypeError<Infallible> source;
  };
  // The one alternative that the tests' own handlers produce; the others come from the search and
  // conversion code.
  struct Handler {
    std::string why;
  };

  // None of these constructors is explicit, so a library error converts by itself wherever a
  // TestError is expected. A new kind of attribute target whose error type is not listed here
  // needs its own wrapper, constructor and variant alternative.
  TestError(dirlink::LdapOperationError e) : value(Operation{std::move(e)}) {}
  TestError(dirmodel::ParseFailure e) : value(Parse{std::move(e)}) {}
  TestError(dirmodel::RequiredFromStringLdapTypeError<Infallible> e) : value(RequiredText{std::move(e)}) {}
  TestError(dirmodel::RequiredFromStringLdapTypeError<UnexpectedStringValue> e) : value(RequiredNumber{std::move(e)}) {}
  TestError(dirmodel::RequiredFromBinaryLdapTypeError<Infallible> e) : value(RequiredBinary{std::move(e)}) {}
  TestError(dirmodel::VecOfFromStringLdapTypeError<UnexpectedStringValue> e) : value(Ports{std::move(e)}) {}
  TestError(dirmodel::OptionOfFromStringLdapTypeError<UnexpectedStringValue> e) : value(OptionalPort{std::move(e)}) {}
  TestError(dirmodel::VecOfFromStringLdapTypeError<Infallible> e) : value(Texts{std::move(e)}) {}
  TestError(dirmodel::OptionOfFromStringLdapTypeError<Infallible> e) : value(OptionalText{std::move(e)}) {}
  // Lets a handler return std::unexpected(TestError::Handler{...}), which std::expected then
  // converts to its own error type.
  TestError(Handler e) : value(std::move(e)) {}

  std::variant<Operation, Parse, RequiredText, RequiredNumber, RequiredBinary, Ports, OptionalPort, Texts,
               OptionalText, Handler>
      value;
};

// alpha has every attribute, bravo none of sshHostname and sshPort, delta all again.
// Names of one length, so that slapd sends them in this order (checked in the fixture).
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
objectClass: deviceRelations
cn: alpha
sshHostname: alpha.example.org
sshPort: 22
sshAdditionalPort: 2222
sshAdditionalPort: 2223

dn: cn=bravo,ou=devices,dc=example,dc=org
objectClass: device
objectClass: deviceRelations
cn: bravo
description: no port at all

dn: cn=delta,ou=devices,dc=example,dc=org
objectClass: device
objectClass: deviceRelations
cn: delta
sshHostname: delta.example.org
sshPort: 2200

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

// With Scope::one a search from here sees the children of ou=devices, not that entry itself and
// not the keys, which sit under a sibling.
constexpr std::string_view devices = "ou=devices,dc=example,dc=org";

// Starts one server and opens one connection for the whole suite. The members are static because
// the suite setup is static, and the tests can share them because they only read the directory.
class PatternTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_.emplace(testsupport::TestServer::start({.ldif_texts = {directory}}));
    auto cert = server_->client_cert();
    auto params = dirlink::ConnectParametersBuilder()
                      .ca_cert_path(server_->ca_cert().string())
                      .client_cert_path(cert.cert.string())
                      .client_key_path(cert.key.string())
                      .url(server_->ldaps_url())
                      .build();
    auto connected = dirlink::connect_with_parameters(*params);
    ASSERT_TRUE(connected) << fmt::format("{}", connected.error());
    // The connection is moved out of the result into the static member, where it stays open until
    // the suite is torn down.
    ldap_.emplace(std::move(connected->ldap));

    // The attribute list 1.1 asks for no attributes, so the output is just the DN lines in the
    // order the server sends them. Tests that stop at bravo depend on this order, which is why a
    // different one fails the setup instead of confusing them later.
    std::string order = server_->ldapsearch({"-LLL", "-b", std::string(devices), "-s", "one", "(objectClass=device)", "1.1"});
    ASSERT_EQ(order,
              "dn: cn=alpha,ou=devices,dc=example,dc=org\n\ndn: cn=bravo,ou=devices,dc=example,dc=org\n\n"
              "dn: cn=delta,ou=devices,dc=example,dc=org\n\n");
  }
  static void TearDownTestSuite() {
    // The connection goes first, so that it is closed while its server is still running.
    ldap_.reset();
    server_.reset();
  }

  static std::optional<testsupport::TestServer> server_;
  static std::optional<ldapv3::Connection> ldap_;
};
std::optional<testsupport::TestServer> PatternTest::server_;
std::optional<ldapv3::Connection> PatternTest::ldap_;

// Records what the handler was given for one entry, so that a whole search can be compared with a
// single expected list.
struct Device {
  std::string dn;
  std::string cn;
  std::vector<std::uint16_t> additional;
  std::optional<std::uint16_t> port;
  // The comparison of the two vectors in the test needs this operator for their elements.
  bool operator==(const Device&) const = default;
};

// Shows what absence means for two kinds of target: bravo has neither port attribute, so its list
// is empty and its optional is nullopt, and neither is an error.
TEST_F(PatternTest, HandlesEachEntryWithItsConvertedValuesInOrder) {
  std::vector<Device> seen;
  // After the DN the handler takes one parameter for each listed attribute, in the same order and
  // of the type named in attr. Changing one side means changing the other.
  auto done = search<TestError>(
      *ldap_, devices, ldapv3::Scope::one, "(objectClass=device)",
      [&](const dirmodel::DistinguishedName& dn, std::string cn, std::vector<std::uint16_t> additional,
          std::optional<std::uint16_t> port) -> std::expected<void, TestError> {
        // The converted values arrive by value, so the handler may move them into its own storage.
        seen.push_back({dirmodel::to_string(dn), std::move(cn), std::move(additional), port});
        return {};
      },
      attr<std::string>("cn"), attr<std::vector<std::uint16_t>>("sshAdditionalPort"),
      attr<std::optional<std::uint16_t>>("sshPort"));
  ASSERT_TRUE(done);
  EXPECT_EQ(seen, (std::vector<Device>{
                      {"cn=alpha,ou=devices,dc=example,dc=org", "alpha", {2222, 2223}, 22},
                      {"cn=bravo,ou=devices,dc=example,dc=org", "bravo", {}, std::nullopt},
                      {"cn=delta,ou=devices,dc=example,dc=org", "delta", {}, 2200},
                  }));
}

// An empty result is a success, not an error. With no attributes listed, the handler takes the DN
// alone.
TEST_F(PatternTest, NoEntryCallsNoHandler) {
  int calls = 0;
  auto done = search<TestError>(
      *ldap_, devices, ldapv3::Scope::one, "(cn=nothing)",
      [&](const dirmodel::DistinguishedName&) -> std::expected<void, TestError> {
        ++calls;
        return {};
      });
  ASSERT_TRUE(done);
  EXPECT_EQ(calls, 0);
}

TEST_F(PatternTest, FirstFailingAttributeOfAnEntryEndsTheSearch) {
  // bravo lacks sshHostname (listed second) and sshPort (third): the second is reported,
  // after alpha was handled; delta is never reached.
  std::vector<std::string> handled;
  // The handler ignores the converted values but must still declare them, as its parameters follow
  // the attribute list.
  auto done = search<TestError>(
      *ldap_, devices, ldapv3::Scope::one, "(objectClass=device)",
      [&](const dirmodel::DistinguishedName& dn, std::string, std::string, std::uint64_t)
          -> std::expected<void, TestError> {
        handled.push_back(dirmodel::to_string(dn));
        return {};
      },
      attr<std::string>("cn"), attr<std::string>("sshHostname"), attr<std::uint64_t>("sshPort"));
  ASSERT_FALSE(done);
  // Holding alpha alone shows two things: entries before the failure were handled, and bravo's
  // handler was not called with part of its values.
  EXPECT_EQ(handled, std::vector<std::string>{"cn=alpha,ou=devices,dc=example,dc=org"});
  // The alternative tells the two missing attributes apart. sshPort is requested as a number and
  // would have given RequiredNumber, so RequiredText points to sshHostname.
  const auto* failed = std::get_if<TestError::RequiredText>(&done.error().value);
  ASSERT_NE(failed, nullptr);
  using Family = dirmodel::RequiredFromStringLdapTypeError<Infallible>;
  // The wrapped error is a variant of its own. A required target wants exactly one value, so an
  // absent attribute is reported as a wrong count, here 0.
  const auto* count = std::get_if<Family::LdapShouldReturnExactlyOneResult>(&failed->source.value);
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->entry_dn, "cn=bravo,ou=devices,dc=example,dc=org");
  EXPECT_EQ(count->attribute_name, "sshHostname");
  EXPECT_EQ(count->count, 0u);
}

TEST_F(PatternTest, AttributeNamesAreLookedUpExactlyAsListed) {
  // The server answers under the schema's spelling; a differently written name counts
  // as absent.
  std::vector<std::vector<std::string>> values;
  // Scope::base reads the ou=devices entry itself, which does have a value for ou. Listing OU must
  // therefore miss a value that is there.
  auto done = search<TestError>(
      *ldap_, devices, ldapv3::Scope::base, "(objectClass=*)",
      [&](const dirmodel::DistinguishedName&, std::vector<std::string> ou) -> std::expected<void, TestError> {
        values.push_back(std::move(ou));
        return {};
      },
      attr<std::vector<std::string>>("OU"));
  ASSERT_TRUE(done);
  // One call with an empty list proves that the entry was found and handled. A list target is used
  // because it accepts absence, where a required one would have ended the search.
  ASSERT_EQ(values.size(), 1u);
  EXPECT_TRUE(values[0].empty());
}

// Both key entries match the filter, but they differ in how their content reaches the client: raw
// arrives as bytes and converts, texty arrives as text and is refused.
TEST_F(PatternTest, BinaryTargetRefusesABlobThatArrivedAsText) {
  std::vector<dirmodel::Binary> blobs;
  auto done = search<TestError>(
      *ldap_, "ou=keys,dc=example,dc=org", ldapv3::Scope::one, "(objectClass=sshPublicKey)",
      [&](const dirmodel::DistinguishedName&, dirmodel::Binary blob) -> std::expected<void, TestError> {
        blobs.push_back(std::move(blob));
        return {};
      },
      attr<dirmodel::Binary>("sshPublicKeyContent"));
  ASSERT_FALSE(done);
  // The count of one relies on the server sending raw before texty.
  ASSERT_EQ(blobs.size(), 1u);
  // Bytes such as 0xff cannot occur in UTF-8 text, so this value cannot arrive as a string.
  EXPECT_EQ(blobs[0].bytes, (ldapv3::Bytes{0x00, 0x01, 0x02, 0xff, 0x80, 0xff}));
  const auto* failed = std::get_if<TestError::RequiredBinary>(&done.error().value);
  ASSERT_NE(failed, nullptr);
  using Family = dirmodel::RequiredFromBinaryLdapTypeError<Infallible>;
  // A binary target does not quietly turn text into bytes; it reports that it was given a string
  // result.
  EXPECT_TRUE(std::holds_alternative<Family::LdapShouldNotReturnStringResult>(failed->source.value));
}

TEST_F(PatternTest, HandlerErrorEndsTheSearchAndHandlersMaySearchAgain) {
  std::vector<std::string> handled;
  auto done = search<TestError>(
      *ldap_, devices, ldapv3::Scope::one, "(objectClass=device)",
      [&](const dirmodel::DistinguishedName& dn, std::string cn) -> std::expected<void, TestError> {
        // A nested search on the same connection while the outer one is being handled.
        int inner = 0;
        // Reads the entry that is being handled once more, by its own DN. It lists no attributes,
        // so no conversion can fail and interfere.
        auto nested = search<TestError>(
            *ldap_, dirmodel::to_string(dn), ldapv3::Scope::base, "(objectClass=*)",
            [&](const dirmodel::DistinguishedName&) -> std::expected<void, TestError> {
              ++inner;
              return {};
            });
        // Both searches use the same error type, so a nested failure can be returned as it is and
        // ends the outer search.
        if (!nested) return nested;
        // EXPECT is needed here: a failing ASSERT returns without a value, which does not compile
        // in a lambda that returns std::expected.
        EXPECT_EQ(inner, 1);
        handled.push_back(cn);
        // The name was recorded above, so bravo is in the list although its handler fails. delta
        // is missing from it because the search ends here.
        if (cn == "bravo") return std::unexpected(TestError::Handler{"stop at bravo"});
        return {};
      },
      attr<std::string>("cn"));
  ASSERT_FALSE(done);
  EXPECT_EQ(handled, (std::vector<std::string>{"alpha", "bravo"}));
  const auto* stopped = std::get_if<TestError::Handler>(&done.error().value);
  ASSERT_NE(stopped, nullptr);
  EXPECT_EQ(stopped->why, "stop at bravo");
}

// The base entry does not exist, so the server refuses the search and there is nothing to convert
// or handle.
TEST_F(PatternTest, FailedSearchBecomesTheOperationVariantUnchanged) {
  int calls = 0;
  auto done = search<TestError>(
      *ldap_, "cn=missing,ou=devices,dc=example,dc=org", ldapv3::Scope::one, "(objectClass=*)",
      [&](const dirmodel::DistinguishedName&, std::vector<std::string>) -> std::expected<void, TestError> {
        ++calls;
        return {};
      },
      attr<std::vector<std::string>>("cn"));
  ASSERT_FALSE(done);
  EXPECT_EQ(calls, 0);
  const auto* failed = std::get_if<TestError::Operation>(&done.error().value);
  ASSERT_NE(failed, nullptr);
  const auto& op = std::get<dirlink::LdapOperationError::OperationFailed>(failed->source.value);
  // The failed operation carries the request, including the attribute names. They come from the
  // attr list, which shows that search asks the server for the listed attributes by name.
  EXPECT_EQ(std::get<dirlink::FailedLdapOperation::Search>(op.operation->value).attrs,
            std::vector<std::string>{"cn"});
  // The server's own result code is still reachable through the wrapped error; this is the one it
  // gives for the missing base entry.
  EXPECT_EQ(op.source.server_result()->rc, 32u);
}

TEST_F(PatternTest, HandlerErrorWinsOverTheConversionFailureOfALaterEntry) {
  // bravo lacks sshHostname; alpha's handler fails first, so that is the result.
  std::vector<std::string> handled;
  // alpha has both attributes and converts; bravo would fail on the second. The two possible
  // errors thus belong to different entries, and the earlier entry decides.
  auto done = search<TestError>(
      *ldap_, devices, ldapv3::Scope::one, "(objectClass=device)",
      [&](const dirmodel::DistinguishedName&, std::string cn, std::string) -> std::expected<void, TestError> {
        handled.push_back(cn);
        // Fails for whichever entry it is given, so a second name in the list would mean that the
        // search had gone on.
        return std::unexpected(TestError::Handler{"stop at " + cn});
      },
      attr<std::string>("cn"), attr<std::string>("sshHostname"));
  ASSERT_FALSE(done);
  EXPECT_EQ(handled, std::vector<std::string>{"alpha"});
  const auto* stopped = std::get_if<TestError::Handler>(&done.error().value);
  ASSERT_NE(stopped, nullptr);
  EXPECT_EQ(stopped->why, "stop at alpha");
}

// Enough entries that the client reads them in batches and converts them while more are
// on their way; the entry at `bad_port` has a port that does not convert. The default
// identity may read them all, `capped_subject` only `cap` of them.
constexpr int many = 1500;
// Counted from zero, so 1200 entries come before it. The tests need bad_port < cap < many: the
// capped identity then gets past the bad entry and still runs into its limit.
constexpr int bad_port = 1200;
constexpr int cap = 1300;
// The certificate subject is written from the root down. The size limit in the fixture names the
// same identity in LDAP order, cn=capped first, and the two must stay in step.
constexpr const char* capped_subject = "/DC=org/DC=example/OU=devices/CN=capped";

// Builds the directory as LDIF, parents before children, with a blank line ending each record.
std::string many_devices() {
  std::string ldif =
      "dn: dc=example,dc=org\nobjectClass: dcObject\nobjectClass: organization\ndc: example\no: Example\n\n"
      "dn: ou=devices,dc=example,dc=org\nobjectClass: organizationalUnit\nou: devices\n\n";
  for (int i = 0; i < many; ++i) {
    // The index is padded to four digits, so all names have one length: 7 gives h0007. Entry 1200
    // gets the port text ssh, the others get 22.
    fmt::format_to(std::back_inserter(ldif),
                   "dn: cn=h{0:04},ou=devices,dc=example,dc=org\nobjectClass: device\nobjectClass: deviceRelations\n"
                   "cn: h{0:04}\nsshHostname: h{0:04}.example.org\nsshPort: {1}\n\n",
                   i, i == bad_port ? "ssh" : "22");
  }
  return ldif;
}

// Shares the server and its entry order, but no connection: the tests connect under different
// identities, and the identity decides how many entries come back.
class ManyEntriesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The size limits are set per identity: none for the default client, which the setup needs to
    // read all 1500 entries, and 1300 for the capped one.
    server_.emplace(testsupport::TestServer::start(
        {.ldif_texts = {many_devices()},
         .lax = true,
         .limits = {fmt::format("dn.exact=\"{}\" size=unlimited", testsupport::default_client_identity),
                    testsupport::size_limit("cn=capped,ou=devices,dc=example,dc=org", cap)}}));
    // The order is read from the server rather than assumed, and the expected lists are built from
    // it.
    std::istringstream dns(
        server_->ldapsearch({"-LLL", "-b", std::string(devices), "-s", "one", "(objectClass=device)", "1.1"}));
    for (std::string line; std::getline(dns, line);) {
      // Drops the four characters of the prefix. The DN lines here are 41 characters long, short
      // enough that ldapsearch does not fold them onto a second line.
      if (line.starts_with("dn: ")) order_.push_back(line.substr(4));
    }
    // Makes the later indexing up to bad_port and the use of the last element valid.
    ASSERT_EQ(order_.size(), std::size_t{many});
  }
  static void TearDownTestSuite() { server_.reset(); }

  static ldapv3::Connection connect_as(const testsupport::ClientCert& cert) {
    auto params = dirlink::ConnectParametersBuilder()
                      .ca_cert_path(server_->ca_cert().string())
                      .client_cert_path(cert.cert.string())
                      .client_key_path(cert.key.string())
                      .url(server_->ldaps_url())
                      .build();
    auto connected = dirlink::connect_with_parameters(*params);
    // An ASSERT cannot be used in a function that returns a connection, so a failure is thrown,
    // which GoogleTest reports as a failure of the test.
    if (!connected) throw std::runtime_error(fmt::format("{}", connected.error()));
    return std::move(connected->ldap);
  }

  // Each handled entry as "DN port"; the conversions of the listed attributes must pass.
  static std::expected<void, TestError> device_search(ldapv3::Connection& ldap, std::vector<std::string>& handled) {
    // No entry has sshUser or sshLocalForward, so those two targets convert from absent values.
    // With the other three they put five conversions on each entry, and sshPort comes last.
    return search<TestError>(
        ldap, devices, ldapv3::Scope::one, "(objectClass=device)",
        [&](const dirmodel::DistinguishedName& dn, std::string, std::optional<std::string>, std::optional<std::string>,
            std::vector<std::string>, std::optional<std::uint16_t> port) -> std::expected<void, TestError> {
          // A missing port would show as 0 and so could not pass for the expected 22.
          handled.push_back(fmt::format("{} {}", dirmodel::to_string(dn), port.value_or(0)));
          return {};
        },
        attr<std::string>("cn"), attr<std::optional<std::string>>("sshHostname"),
        attr<std::optional<std::string>>("sshUser"), attr<std::vector<std::string>>("sshLocalForward"),
        attr<std::optional<std::uint16_t>>("sshPort"));
  }

  // The same search through convert_each, each entry as it arrives.
  static std::expected<void, TestError> device_arrivals(ldapv3::Connection& ldap, std::vector<std::string>& arrived) {
    // The callback gets the DN as a string and returns nothing, so unlike a search handler it
    // cannot end the search.
    return convert_each<TestError, std::string>(
        ldap, devices, ldapv3::Scope::one, "(objectClass=device)",
        [&](std::string dn, std::string, std::optional<std::string>, std::optional<std::string>,
            std::vector<std::string>, std::optional<std::uint16_t> port) {
          arrived.push_back(fmt::format("{} {}", dn, port.value_or(0)));
        },
        attr<std::string>("cn"), attr<std::optional<std::string>>("sshHostname"),
        attr<std::optional<std::string>>("sshUser"), attr<std::vector<std::string>>("sshLocalForward"),
        attr<std::optional<std::uint16_t>>("sshPort"));
  }

  static std::optional<testsupport::TestServer> server_;
  static std::vector<std::string> order_;  // the DNs in the server's order
};
std::optional<testsupport::TestServer> ManyEntriesTest::server_;
std::vector<std::string> ManyEntriesTest::order_;

TEST_F(ManyEntriesTest, FirstFailureInServerOrderComesAfterTheHandlersOfTheEntriesBefore) {
  auto ldap = connect_as(server_->client_cert());
  std::vector<std::string> handled;
  auto done = device_search(ldap, handled);
  ASSERT_FALSE(done);
  std::vector<std::string> expected;
  // Takes positions 0 to 1199 of the server's order. As the failure below must name h1200, the
  // test also relies on the server sending that entry at position 1200.
  for (int i = 0; i < bad_port; ++i) expected.push_back(order_[static_cast<std::size_t>(i)] + " 22");
  EXPECT_EQ(handled, expected);
  const auto* failed = std::get_if<TestError::OptionalPort>(&done.error().value);
  // The printed index tells which alternative arrived instead, as the error type itself is not
  // printed here.
  ASSERT_NE(failed, nullptr) << done.error().value.index();
  using Family = dirmodel::OptionOfFromStringLdapTypeError<UnexpectedStringValue>;
  // A value was present but did not convert, so the error names the entry and the attribute and
  // keeps the refused text.
  const auto* value = std::get_if<Family::PrimitiveValueConversionError>(&failed->source.value);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->source.source_entry_dn, fmt::format("cn=h{:04},ou=devices,dc=example,dc=org", bad_port));
  EXPECT_EQ(value->source.source_attribute_name, "sshPort");
  EXPECT_EQ(value->source.unexpected_value, "ssh");

  // Converted as they arrive: the same entries reach the caller, and the same failure ends it.
  std::vector<std::string> arrived;
  // Runs on the connection whose last search has just ended in a conversion failure, so replies
  // left over from that search must not show up in this one.
  auto converted = device_arrivals(ldap, arrived);
  EXPECT_EQ(arrived, expected);
  ASSERT_FALSE(converted);
  EXPECT_NE(std::get_if<TestError::OptionalPort>(&converted.error().value), nullptr);

  // The connection goes on as before.
  int found = 0;
  // Asks for the last entry in the server's order, which neither search above handed out. Finding
  // exactly one shows that the connection is still usable after both.
  auto one = search<TestError>(
      ldap, order_.back(), ldapv3::Scope::base, "(objectClass=*)",
      [&](const dirmodel::DistinguishedName&) -> std::expected<void, TestError> {
        ++found;
        return {};
      });
  ASSERT_TRUE(one);
  EXPECT_EQ(found, 1);
}

TEST_F(ManyEntriesTest, FailedSearchWinsOverTheConversionFailureOfItsEntries) {
  // The capped identity receives the entry with the bad port, then sizeLimitExceeded.
  auto capped = connect_as(server_->make_client_cert("capped", capped_subject));
  std::vector<std::string> handled;
  auto done = device_search(capped, handled);
  ASSERT_FALSE(done);
  // Nothing is handled although the first 1200 entries would convert. search calls no handler when
  // the server reports a failure, whereas a conversion failure leaves the handlers of earlier
  // entries done.
  EXPECT_TRUE(handled.empty());
  const auto* failed = std::get_if<TestError::Operation>(&done.error().value);
  ASSERT_NE(failed, nullptr) << done.error().value.index();
  const auto& op = std::get<dirlink::LdapOperationError::OperationFailed>(failed->source.value);
  // The names are those listed in device_search, in the same order, so a change there has to be
  // repeated here.
  EXPECT_EQ(std::get<dirlink::FailedLdapOperation::Search>(op.operation->value).attrs,
            (std::vector<std::string>{"cn", "sshHostname", "sshUser", "sshLocalForward", "sshPort"}));
  ASSERT_NE(op.source.server_result(), nullptr);
  EXPECT_EQ(op.source.server_result()->rc, 4u);

  // Those converted as they arrived stop at the bad port at the latest (what came with the
  // failed result is dropped unseen); the failed search still wins.
  std::vector<std::string> arrived;
  auto converted = device_arrivals(capped, arrived);
  // An upper bound and not an exact count, because the number handed over depends on how the
  // replies were batched when the failure came in.
  EXPECT_LE(arrived.size(), std::size_t{bad_port});
  ASSERT_FALSE(converted);
  EXPECT_NE(std::get_if<TestError::Operation>(&converted.error().value), nullptr);
}

// slapd only returns DNs it could parse itself, so the entry list is built by hand here.
TEST(PatternEntries, UnparsableDnEndsTheSearchAfterTheEntriesBefore) {
  // The third entry is valid, so its absence from the handled names shows that the bad DN ends the
  // run instead of being skipped.
  std::vector<ldapv3::SearchEntry> entries = {
      {"cn=first,dc=example,dc=org", {{"cn", {"first"}}}, {}},
      {"no equals sign here", {{"cn", {"second"}}}, {}},
      {"cn=third,dc=example,dc=org", {{"cn", {"third"}}}, {}},
  };
  std::vector<std::string> handled;
  auto handler = [&](const dirmodel::DistinguishedName&, std::string cn) -> std::expected<void, TestError> {
    handled.push_back(cn);
    return {};
  };
  // Calls the step that works on entries already received, so no server is involved. The
  // attributes are passed as a tuple here, where search takes them as trailing arguments.
  auto done = detail::handle_entries<TestError>(std::move(entries), handler,
                                                std::tuple<Attr<std::string>>(attr<std::string>("cn")));
  ASSERT_FALSE(done);
  EXPECT_EQ(handled, std::vector<std::string>{"first"});
  const auto* parse = std::get_if<TestError::Parse>(&done.error().value);
  ASSERT_NE(parse, nullptr);
  // The failure keeps the text that could not be parsed, so a report can show which DN it was.
  EXPECT_EQ(parse->failure.source, "no equals sign here");
}

}  // namespace
}  // namespace common

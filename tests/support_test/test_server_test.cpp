// The directory server harness: TLS with client certificates, EXTERNAL identities, ldapi,
// the schema, size limits and a clean stop.
#include "testsupport/test_server.hpp"

#include <csignal>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/harness_error.hpp"
#include "testsupport/paths.hpp"
#include "testsupport/run_program.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/text.hpp"

namespace testsupport {
namespace {

// Starts private directory servers through TestServer and questions them with the LDAP command
// line tools and with signals. Most tests load this small tree, some with entries from device
// appended, and then compare the identity, the entries or the exit status that comes back. The
// rest cover the sample directory, a start that must fail, and the end of the slapd process. Each
// test starts its own servers, so none depends on another's data or order.
constexpr const char* base_ldif = R"(dn: dc=example,dc=org
objectClass: dcObject
objectClass: organization
dc: example
o: Example

dn: ou=devices,dc=example,dc=org
objectClass: organizationalUnit
ou: devices
)";

// Builds one entry below ou=devices. extra must be empty or whole attribute lines that each end in
// a line feed. LDIF separates entries by a blank line and the result does not begin with one, so
// callers put "\n" in front of it.
std::string device(const std::string& cn, const std::string& extra) {
  return "dn: cn=" + cn + ",ou=devices,dc=example,dc=org\n"
         "objectClass: device\nobjectClass: deviceRelations\nobjectClass: sshServer\n"
         "cn: " + cn + "\n" + extra;
}

// Asks the server under which identity it sees the caller. EXTERNAL takes that identity from the
// TLS layer, and a null cert leaves both certificate variables out, so the client has none to
// offer. HOME points into the server's directory, which keeps a .ldaprc in the caller's home out
// of the result.
RunResult whoami(const TestServer& server, const std::string& url, const ClientCert* cert) {
  std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", server.dir().string()}, {"LDAPTLS_CACERT", server.ca_cert().string()}};
  if (cert != nullptr) {
    env.emplace_back("LDAPTLS_CERT", cert->cert.string());
    env.emplace_back("LDAPTLS_KEY", cert->key.string());
  }
  return run_tool({"ldapwhoami", "-H", url, "-Y", "EXTERNAL", "-Q"}, env);
}

TEST(TestServer, ExternalIdentityIsTheCertificateSubjectInLowerCase) {
  auto server = TestServer::start({.ldif_texts = {base_ldif}});
  struct Case {
    std::string name;
    std::string subject;
    std::string identity;
  };
  // A subject is written from the root down and a DN from the leaf up, so
  // /DC=org/DC=Example/OU=Devices/CN=DB.example.org must come back as
  // cn=db.example.org,ou=devices,dc=example,dc=org. The case without a name uses the server's
  // ready-made client certificate.
  const std::vector<Case> cases = {
      {"", "", "dn:cn=web.example.org,ou=devices,dc=example,dc=org"},
      {"mixed", "/DC=org/DC=Example/OU=Devices/CN=DB.example.org",
       "dn:cn=db.example.org,ou=devices,dc=example,dc=org"},
      {"person", "/DC=org/DC=example/OU=people/UID=alice", "dn:uid=alice,ou=people,dc=example,dc=org"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    auto cert = c.name.empty() ? server.client_cert() : server.make_client_cert(c.name, c.subject);
    auto r = whoami(server, server.ldaps_url(), &cert);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.identity + "\n");
  }
}

TEST(TestServer, LdapsDemandsACertificateFromTheTestCa) {
  auto server = TestServer::start({.ldif_texts = {base_ldif}});
  auto without = whoami(server, server.ldaps_url(), nullptr);
  EXPECT_NE(without.status, 0);

  // Same subject, but signed by a CA that the server does not trust.
  auto other = TestServer::start({.ldif_texts = {base_ldif}});
  auto foreign = other.client_cert();
  // whoami still trusts the CA of the server it contacts, so the client has no reason to break
  // off, and the refusal concerns the foreign certificate.
  auto r = whoami(server, server.ldaps_url(), &foreign);
  EXPECT_NE(r.status, 0);
}

TEST(TestServer, LdapiAndPlainLdapListen) {
  auto server = TestServer::start({.ldif_texts = {base_ldif}});
  auto r = run_tool({"ldapwhoami", "-H", server.ldapi_url(), "-Y", "EXTERNAL", "-Q"},
                    {{"HOME", server.dir().string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  // Over the local socket the identity holds the group and user numbers of the calling process.
  // These differ between machines, so only the fixed start and end are compared.
  EXPECT_TRUE(r.out.starts_with("dn:gidNumber=")) << r.out;
  EXPECT_TRUE(r.out.ends_with(",cn=peercred,cn=external,cn=auth\n")) << r.out;

  // Anonymous over plain ldap sees nothing (access is for bound users only).
  auto anon = run_tool({"ldapsearch", "-x", "-H", server.ldap_url(), "-b", server.base_dn(), "-s", "base"},
                       {{"HOME", server.dir().string()}});
  // 32 is noSuchObject: slapd answers as if the entry did not exist when the caller may not even
  // learn of it.
  EXPECT_EQ(anon.status, 32) << anon.err;
}

TEST(TestServer, SampleDirectoryLoadsWithGeneratedKeys) {
  auto server = TestServer::start({.ldif_files = {fixture("sample.ldif")}});
  auto key = server.ssh_key("web-host-ed25519");
  auto pub = read_file(key.string() + ".pub");
  auto fp = run_tool({"ssh-keygen", "-l", "-E", "sha256", "-f", key.string() + ".pub"});
  ASSERT_EQ(fp.status, 0) << fp.err;

  // Without ldif-wrap=no, ldapsearch folds long lines, and the search for the whole key below
  // would miss it.
  auto out = server.ldapsearch({"-LLL", "-o", "ldif-wrap=no", "-b",
                                "cn=web-host-ed25519,ou=sshkeys,cn=web.example.org,ou=devices,dc=example,dc=org",
                                "-s", "base", "sshPublicKeyType", "sshPublicKeyContent", "sshPublicKeySize",
                                "sshPublicKeyFingerprint"});
  // A .pub file holds the type, the base64 data and a comment; ssh-keygen -l prints the size, the
  // fingerprint and more. Hence the indexes 0 and 1 below, where at() throws if a word is missing.
  auto pub_words = words(pub);
  auto fp_words = words(fp.out);
  EXPECT_NE(out.find("sshPublicKeyType: " + pub_words.at(0) + "\n"), std::string::npos) << out;
  // The double colon marks a base64 value in LDIF. The attribute holds the raw key bytes, so their
  // base64 form equals the second word of the .pub file.
  EXPECT_NE(out.find("sshPublicKeyContent:: " + pub_words.at(1) + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("sshPublicKeySize: 256\n"), std::string::npos) << out;
  EXPECT_NE(out.find("sshPublicKeyFingerprint: " + fp_words.at(1) + "\n"), std::string::npos) << out;

  // Every device carries an ou=sshkeys child, as the known_hosts walk requires.
  auto devices = server.ldapsearch({"-LLL", "-b", "ou=devices,dc=example,dc=org", "-s", "one", "1.1"});
  auto keys = server.ldapsearch({"-LLL", "-b", "ou=devices,dc=example,dc=org", "-s", "sub", "(ou=sshkeys)", "1.1"});
  for (std::size_t at = devices.find("dn: "); at != std::string::npos; at = devices.find("dn: ", at + 1)) {
    // The 4 is the length of "dn: ". With at 0 and the line feed at 30, this takes 26 characters
    // from position 4.
    auto dn = devices.substr(at + 4, devices.find('\n', at) - at - 4);
    SCOPED_TRACE(dn);
    EXPECT_NE(keys.find("dn: ou=sshkeys," + dn + "\n"), std::string::npos);
  }
}

TEST(TestServer, StrictSchemaRefusesMalformedValuesThatTheLaxOneStores) {
  const std::vector<std::string> cases = {
      "sshPort: ssh\n",
      "sshHostname: a.example.org\nsshHostname: b.example.org\n",
      "sshForwardAgent: yes\n",
      "sshLocalForward:: /w==\n",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    auto ldif = std::string(base_ldif) + "\n" + device("bad.example.org", c);
    EXPECT_THROW(TestServer::start({.ldif_texts = {ldif}}), HarnessError);
    // The same LDIF loads here, so the refusal above comes from the schema and not from a slip in
    // the text.
    auto lax = TestServer::start({.ldif_texts = {ldif}, .lax = true});
    auto out = lax.ldapsearch({"-LLL", "-b", "cn=bad.example.org,ou=devices,dc=example,dc=org", "-s", "base"});
    // Takes the first line of the case with its line feed. For the case with two host names that
    // is the line with a.example.org, so the second value is not looked for.
    EXPECT_NE(out.find(c.substr(0, c.find('\n') + 1)), std::string::npos) << out;
  }
}

TEST(TestServer, ReferenceAttributesKeepTheirSpacing) {
  // The two spaces before dc=example are the point: a server that stored or returned the DN in a
  // normalised form would lose them, and the exact search below would fail.
  auto ldif = std::string(base_ldif) + "\n" +
              device("web.example.org", "relatedToProject: cn=shop,ou=projects,  dc=example,dc=org\n");
  auto server = TestServer::start({.ldif_texts = {ldif}});
  auto out = server.ldapsearch(
      {"-LLL", "-b", "cn=web.example.org,ou=devices,dc=example,dc=org", "-s", "base", "relatedToProject"});
  EXPECT_NE(out.find("relatedToProject: cn=shop,ou=projects,  dc=example,dc=org\n"), std::string::npos) << out;
}

TEST(TestServer, SizeLimitForOneIdentity) {
  auto ldif = std::string(base_ldif) + "\n" + device("a", "") + "\n" + device("b", "") + "\n" + device("c", "");
  auto server = TestServer::start(
      {.ldif_texts = {ldif}, .limits = {size_limit(default_client_identity, 2)}});
  auto r = server.ldapsearch_result({"-LLL", "-b", "ou=devices,dc=example,dc=org", "-s", "one", "1.1"});
  // 4 is sizeLimitExceeded, which still delivers the entries up to the limit: two of the three
  // devices, each as a dn line and a blank line, make the four line feeds counted below.
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4) << r.out;  // two "dn:" lines, two blanks
}

TEST(TestServer, StopEndsSlapdAndRemovesTheSocket) {
  auto server = TestServer::start({.ldif_texts = {base_ldif}});
  auto pid = server.slapd_pid();
  // Has to hold before kill is called, because a pid of zero or less addresses process groups.
  // Signal 0 delivers nothing and only tells whether the process exists.
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, 0), 0);
  auto url = server.ldapi_url();
  auto socket = url.substr(std::string("ldapi://").size());
  // An ldapi URL writes the slashes of the socket path as %2F. Each pass turns one of them back,
  // and the loop ends when none is left.
  for (std::size_t at; (at = socket.find("%2F")) != std::string::npos;) socket.replace(at, 3, "/");
  ASSERT_TRUE(std::filesystem::exists(socket)) << socket;

  // Moving keeps the one server; the moved-from object owns nothing.
  TestServer moved = std::move(server);
  server.stop();
  ASSERT_EQ(kill(pid, 0), 0);

  // A copy, so that the script can still be given the directory after the stop.
  auto dir = moved.dir();
  moved.stop();
  moved.stop();
  EXPECT_FALSE(moved.running());
  // A process that has ended but was not waited for still answers signal 0, so this also needs
  // slapd to have been reaped.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(std::filesystem::exists(socket));
  // The script's own stop is idempotent as well.
  EXPECT_EQ(run_tool({ldapserver_script().string(), "stop", dir.string()}).status, 0);
}

TEST(TestServer, BrokenLdifFailsTheStartWithSlapaddsWords) {
  try {
    TestServer::start({.ldif_texts = {"dn: dc=other,dc=net\nobjectClass: dcObject\n"}});
    // FAIL records the failure and returns from the test, so a start that succeeds cannot pass
    // unnoticed.
    FAIL() << "start succeeded";
  } catch (const HarnessError& e) {
    EXPECT_NE(std::string(e.what()).find("slapadd"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace testsupport

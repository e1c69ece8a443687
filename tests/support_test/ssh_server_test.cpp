// The sshd helper: a login works only with an authorized identity and a known host key.
#include "testsupport/ssh_server.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/run_program.hpp"
#include "testsupport/temp_dir.hpp"

namespace testsupport {
namespace {

// Makes ed25519 keys in a temporary directory and tries SshServer with the real ssh and
// ssh-keyscan clients. One test authorizes a single key and logs in with right and wrong identity
// and known-hosts files; the other hands the server a host key and looks for it in what the server
// reports and in what a scan receives. keygen returns the path of the private key, and ssh-keygen
// puts the public one beside it with .pub added.
std::filesystem::path keygen(const TempDir& dir, const std::string& name) {
  auto path = dir.path() / name;
  auto r = run_tool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  return path;
}

TEST(SshServer, LoginNeedsAuthorizedKeyAndKnownHostKey) {
  TempDir dir;
  auto user_key = keygen(dir, "user");
  auto other_key = keygen(dir, "other");
  auto server = SshServer::start({.authorized_keys = read_file(user_key.string() + ".pub")});
  auto good_hosts = dir.write("known_hosts", server.known_hosts_line());
  auto other_host_key = read_file(other_key.string() + ".pub");
  // The bracketed form with a port is how known_hosts names a host on a port other than 22.
  // Cutting at the last space drops the key's trailing comment, leaving the right address with a
  // key the server was not given.
  auto wrong_hosts = dir.write("wrong_hosts", "[127.0.0.1]:" + std::to_string(server.port()) + " " +
                                                  other_host_key.substr(0, other_host_key.rfind(' ')) + "\n");
  struct Case {
    const char* name;
    std::filesystem::path identity;
    std::filesystem::path known_hosts;
    int status;
    std::string out;
  };
  // ssh exits with the remote command's status, or with 255 when it fails itself, so 255 with
  // empty output means that echo never ran.
  const std::vector<Case> cases = {
      {"authorized", user_key, good_hosts, 0, "hello\n"},
      {"unknown identity", other_key, good_hosts, 255, ""},
      {"host key mismatch", user_key, wrong_hosts, 255, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = server.ssh({.identity = c.identity, .known_hosts = c.known_hosts}, "echo hello");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(SshServer, ServesGivenHostKeys) {
  TempDir dir;
  auto host_key = keygen(dir, "host");
  auto server = SshServer::start({.host_keys = {host_key}});
  auto pub = read_file(host_key.string() + ".pub");
  ASSERT_EQ(server.host_public_keys().size(), 1u);
  EXPECT_EQ(pub.substr(0, pub.rfind(' ')), server.host_public_keys()[0]);

  // Asks the listening server itself. The scan puts the host in front of the key, so the key is
  // searched for, not compared whole.
  auto scan = run_tool({"ssh-keyscan", "-t", "ed25519", "-p", std::to_string(server.port()), "127.0.0.1"});
  EXPECT_NE(scan.out.find(server.host_public_keys()[0]), std::string::npos) << scan.out << scan.err;
}

}  // namespace
}  // namespace testsupport

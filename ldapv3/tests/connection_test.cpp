// The connection driver against a scripted fake server: operations, routing by message
// ID, wire faults, the end of the driver and what every later operation sees.
#include "ldapv3/connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include "fake_server.hpp"
#include "ldapv3/runtime.hpp"
#include "logging/logging.hpp"

namespace ldapv3 {
namespace {

using fake::FakeServer;
using fake::Peer;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Object identifiers of the "Who am I?" extended operation and of the notice of disconnection,
// which a server sends unasked with message ID 0.
constexpr std::string_view whoami_oid = "1.3.6.1.4.1.4203.1.11.3";
constexpr std::string_view notice_oid = "1.3.6.1.4.1.1466.20036";

// Both the collected driver errors and the assertions go through this one conversion, so a change
// to how Error is formatted shows in the expected strings of these tests.
std::string text(const Error& e) { return fmt::format("{}", e); }

// Reads one request and checks its message ID and operation.
bool expect_request(Peer& peer, std::int32_t id, std::uint8_t op) {
  // The checks are EXPECT and the outcome is returned, because a fatal assertion would leave only
  // this helper. The script must itself return on false, or it would answer a request that never
  // came.
  auto req = peer.read_request();
  EXPECT_TRUE(req) << "no request " << id;
  if (!req) return false;
  EXPECT_EQ(req->message_id, id);
  EXPECT_EQ(req->op, op);
  return req->message_id == id && req->op == op;
}

// A loopback port on which nobody listens for as long as it lives: bound, so that no one
// else can take it, but not listening, so that a connect is refused.
class RefusingPort {
 public:
  // The address is zeroed, so the port asked for is 0 and the kernel picks a free one.
  // SOCK_CLOEXEC keeps the descriptor out of child processes.
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    // The order matters: without a socket the rest is skipped, and getsockname can report the
    // chosen port only after bind. It overwrites `addr`, from which the port is read below.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      ADD_FAILURE() << "cannot bind a loopback port";
    }
    port_ = ntohs(addr.sin_port);
  }
  // The destructor closes the descriptor, so a copy would close it a second time and perhaps hit
  // one opened since.
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  ~RefusingPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// A bind on this thread and a search from another one, started once the server has read
// the bind (so the bind has message ID 1) and sent while the bind waits: both in flight.
struct BindAndSearch {
  std::expected<LdapResult, Error> bound;
  std::expected<SearchResult, Error> found;
};

BindAndSearch bind_while_searching(Connection& ldap, std::future<void> bind_read) {
  // The result needs some value before the thread starts. If the search never assigned one, the
  // assertions would show "not run".
  std::expected<SearchResult, Error> found = std::unexpected(Error::failure(Error::Kind::io, "not run"));
  std::thread searcher([&] {
    // The server script must fulfil the promise behind this future on each path, also when the
    // bind did not arrive as expected. Otherwise the search never starts and the join below
    // blocks.
    bind_read.wait();
    found = ldap.search("dc=a", Scope::sub, "(cn=*)", {"cn"});
  });
  // This call blocks until the bind is answered, which is why the search needs a thread of its
  // own.
  auto bound = ldap.sasl_bind("EXTERNAL", {});
  // `found` is written by the other thread without a lock. The join makes that write visible here,
  // so the result must not be touched before it.
  searcher.join();
  return {std::move(bound), std::move(found)};
}

// Runs `run`; when it has not returned after `limit`, the test program fails at once: a
// thread left waiting for ever can be neither joined nor stopped.
template <class F>
void within(std::chrono::seconds limit, std::string_view what, F&& run) {
  std::promise<void> done;
  std::thread watchdog([&, finished = done.get_future()] {
    if (finished.wait_for(limit) == std::future_status::timeout) {
      fmt::print(stderr, "{} did not finish within {} s\n", what, limit.count());
      std::_Exit(1);
    }
  });
  struct Finish {
    std::promise<void>& done;
    std::thread& watchdog;
    ~Finish() {
      done.set_value();
      watchdog.join();
    }
  } finish{done, watchdog};
  run();
}

// Gives each test its own thread pool and its own list of driver errors. GoogleTest builds a new
// fixture object for each test, so nothing is carried over between them.
class ConnectionTest : public ::testing::Test {
 protected:
  // The executor is one global of the library. Each test must set it again, because the pool of
  // the test before is gone.
  void SetUp() override { set_runtime(pool_.get_executor()); }

  Settings settings() {
    Settings s;
    // The callback holds a pointer to the fixture, so a connection made with these settings must
    // not outlive the test. It may run on whichever thread meets the end of the connection, hence
    // the lock.
    s.on_driver_error = [this](const Error& e) {
      std::lock_guard lock(mutex_);
      driver_errors_.push_back(text(e));
    };
    return s;
  }

  Connection open(const FakeServer& server) {
    auto c = Connection::open(server.url(), settings());
    if (!c) ADD_FAILURE() << text(c.error());
    // When open failed, value() throws, so the test ends here with the error already recorded and
    // does not go on without a connection.
    return std::move(c.value());
  }

  // The errors reported so far: a report is made before the operation that met the end
  // returns, so there is nothing to wait for.
  std::vector<std::string> driver_errors() {
    // The list is copied under the lock, so callers can look at it while a connection may still
    // report. A caller that already holds `mutex_` must not call this, as the mutex is not
    // recursive.
    std::lock_guard lock(mutex_);
    return driver_errors_;
  }

  // Guards `driver_errors_`, which the callback fills and the test's own thread reads and clears.
  std::mutex mutex_;
  std::vector<std::string> driver_errors_;
  // Last, so that it stops before the members its handlers may still touch.
  asio::thread_pool pool_{2};
};

TEST_F(ConnectionTest, BindThenWhoAmIWithMessageIdsFromOne) {
  // The script is the server's side of the exchange. It stops at the first unexpected request,
  // which leaves the client's operation without an answer.
  FakeServer server = FakeServer::tcp([](Peer& peer) {
    if (!expect_request(peer, 1, fake::bind_request)) return;
    peer.send(fake::bind_response(1, 0));
    if (!expect_request(peer, 2, fake::extended_request)) return;
    peer.send(fake::extended_response(2, 0, std::nullopt, "dn:cn=h1,ou=devices,dc=a,dc=b"));
    EXPECT_TRUE(peer.closed_by_client()) << "expected the client to close without sending an unbind";
  });
  {
    // The inner scope ends the connection while the server object still exists, so the script can
    // see the close, and before the error list is read.
    Connection ldap = open(server);
    auto bound = ldap.sasl_bind("EXTERNAL", {});
    ASSERT_TRUE(bound) << text(bound.error());
    EXPECT_EQ(bound->rc, 0u);
    auto who = ldap.extended(whoami_oid, std::nullopt);
    ASSERT_TRUE(who) << text(who.error());
    ASSERT_TRUE(who->value);
    // The response value is raw bytes, so it is turned into a string for the comparison.
    EXPECT_EQ(std::string(who->value->begin(), who->value->end()), "dn:cn=h1,ou=devices,dc=a,dc=b");
  }
  // Dropping the handle is not an error of the driver; once it is gone nothing can report.
  EXPECT_TRUE(driver_errors().empty());
}

TEST_F(ConnectionTest, NonSuccessResultsAreServerResults) {
  FakeServer server = FakeServer::tcp([](Peer& peer) {
    if (!expect_request(peer, 1, fake::bind_request)) return;
    // In LDAP, 49 means invalid credentials and 53, used below, unwilling to perform. Any non-zero
    // code must come back as an error that keeps the code and the text.
    peer.send(fake::bind_response(1, 49, "", "bad credentials"));
    if (!expect_request(peer, 2, fake::extended_request)) return;
    peer.send(fake::extended_response(2, 53, std::nullopt, std::nullopt, "not now"));
    peer.closed_by_client();
  });
  Connection ldap = open(server);
  auto bound = ldap.sasl_bind("EXTERNAL", {});
  ASSERT_FALSE(bound);
  // The kind `result` means that the server answered. The kind `closed` would mean that the
  // connection itself is lost, and then the next call could not succeed in reaching the server.
  EXPECT_EQ(bound.error().kind(), Error::Kind::result);
  EXPECT_EQ(text(bound.error()), "LDAP operation result: rc=49, dn: \"\", text: \"bad credentials\"");
  // A failed operation leaves the connection usable.
  auto who = ldap.extended(whoami_oid, std::nullopt);
  ASSERT_FALSE(who);
  // The pointer is checked with ASSERT because the next lines dereference it; it can be null for
  // an error without a server result.
  ASSERT_NE(who.error().server_result(), nullptr);
  EXPECT_EQ(who.error().server_result()->rc, 53u);
  EXPECT_EQ(who.error().server_result()->text, "not now");
}

TEST_F(ConnectionTest, SearchCollectsEntriesAndReferencesAndDropsIntermediates) {
  FakeServer server = FakeServer::tcp([](Peer& peer) {
    if (!expect_request(peer, 1, fake::search_request)) return;
    // The `s` suffix keeps the NUL byte, at which a plain literal would be cut off. 0xff cannot
    // occur in UTF-8, so this value has to come back as binary.
    peer.send(fake::search_entry(1, "cn=h1,ou=devices,dc=a", {{"cn", {"h1", "h1.a"}}, {"blob", {"\xff\x00"s}}}));
    // This message belongs to the search but is neither an entry nor a reference. It must not end
    // the search or show up in its result.
    peer.send(fake::intermediate_response(1));
    peer.send(fake::search_reference(1, {"ldap://other/dc=a", "ldap://third/dc=a"}));
    peer.send(fake::search_entry(1, "cn=h2,ou=devices,dc=a", {}));
    peer.send(fake::search_done(1, 0));
    peer.closed_by_client();
  });
  Connection ldap = open(server);
  auto found = ldap.search("ou=devices,dc=a", Scope::one, "(objectClass=sshServer)", {"cn", "blob"});
  ASSERT_TRUE(found) << text(found.error());
  ASSERT_EQ(found->entries.size(), 2u);
  const SearchEntry& first = found->entries[0];
  EXPECT_EQ(first.dn, "cn=h1,ou=devices,dc=a");
  ASSERT_EQ(first.attrs.size(), 1u);
  EXPECT_EQ(first.attrs[0].first, "cn");
  EXPECT_EQ(first.attrs[0].second, (std::vector<std::string>{"h1", "h1.a"}));
  // The binary attribute is listed here alone: `attrs` above has exactly one element, so no
  // attribute appears in both lists.
  ASSERT_EQ(first.bin_attrs.size(), 1u);
  EXPECT_EQ(first.bin_attrs[0].second, (std::vector<Bytes>{{0xff, 0x00}}));
  EXPECT_EQ(found->entries[1].dn, "cn=h2,ou=devices,dc=a");
  // One reference message can hold several URLs. They end up in a single flat list in the order
  // sent.
  EXPECT_EQ(found->refs, (std::vector<std::string>{"ldap://other/dc=a", "ldap://third/dc=a"}));
}

TEST_F(ConnectionTest, FailedSearchDiscardsItsEntries) {
  FakeServer server = FakeServer::tcp([](Peer& peer) {
    if (!expect_request(peer, 1, fake::search_request)) return;
    // An entry arrives before the failing result, 32 for no such object. The caller gets either a
    // result or an error, so this entry is not handed out.
    peer.send(fake::search_entry(1, "cn=h1,dc=a", {}));
    peer.send(fake::search_done(1, 32, "dc=a", "no such entry"));
    peer.closed_by_client();
  });
  Connection ldap = open(server);
  auto found = ldap.search("ou=gone,dc=a", Scope::sub, "(cn=*)", {});
  ASSERT_FALSE(found);
  ASSERT_NE(found.error().server_result(), nullptr);
  EXPECT_EQ(found.error().server_result()->rc, 32u);
  // The matched DN tells how far the server could follow the name asked for, so the error has to
  // keep it.
  EXPECT_EQ(found.error().server_result()->matched, "dc=a");
}

// The entries reach the sink while the search still runs: the server sends the rest only
// once the sink has seen the first ones. By then the reader takes its bytes in batches;
// neither the pause that follows, with nothing to read, nor the rest trickling in small
// pieces, less than a batch at a time, may cost it more than time. Over TCP and over a
// local socket, whose reads wait for a batch in their own way.
TEST_F(ConnectionTest, SearchHandsEntriesToItsSinkAsTheyCome) {
  constexpr int first = 100;
  constexpr int total = 300;
  auto entries = [](int from, int to) {
    fake::Bytes bytes;
    // Builds one byte string of consecutive entries. A reference follows entry number 100, so it
    // occurs only in the second part, between entries.
    for (int i = from; i < to; ++i) {
      const auto e = fake::search_entry(1, fmt::format("cn=h{},dc=a", i), {{"cn", {fmt::format("h{}", i)}}});
      bytes.insert(bytes.end(), e.begin(), e.end());
      if (i == first) {
        const auto ref = fake::search_reference(1, {"ldap://other/dc=a"});
        bytes.insert(bytes.end(), ref.begin(), ref.end());
      }
    }
    return bytes;
  };
  // mkdtemp replaces the X characters in place, so the template must be a writable array and not a
  // pointer to a literal.
  char dir_template[] = "/tmp/ldapv3-driver-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  for (const bool local : {false, true}) {
    SCOPED_TRACE(local ? "local socket" : "TCP");
    // Both are made anew for each pass, since a promise can be fulfilled only once.
    std::promise<void> first_seen;
    // Written by the server script and read by the test's thread, hence atomic.
    std::atomic<bool> waited_in_vain = false;
    auto script = [&](Peer& peer) {
      if (!expect_request(peer, 1, fake::search_request)) return;
      peer.send(entries(0, first));
      // If the client held entries back until the search is done, each side would wait for the
      // other. The limit of five seconds breaks that and turns it into a failed check instead of a
      // hang.
      waited_in_vain = first_seen.get_future().wait_for(5s) != std::future_status::ready;
      // Long enough for a batched read to give up waiting.
      std::this_thread::sleep_for(20ms);
      // Pieces of 97 bytes do not line up with the entries, so messages are cut at changing
      // places.
      peer.send_in_pieces(entries(first, total), 97);
      peer.send(fake::search_done(1, 0));
      if (!expect_request(peer, 2, fake::bind_request)) return;
      peer.send(fake::bind_response(2, 0));
      peer.closed_by_client();
    };
    FakeServer server =
        local ? FakeServer::local(std::string(dir_template) + "/s", script) : FakeServer::tcp(script);
    Connection ldap = open(server);
    std::vector<std::string> seen;
    // The sink gets each entry as its own to keep. For "cn=h7,dc=a" the comma is at 5, so the
    // substring from 3 has length 2 and gives "h7", which must equal the attribute.
    auto found = ldap.search("dc=a", Scope::sub, "(cn=*)", {"cn"}, [&](SearchEntry&& e) {
      EXPECT_EQ(e.attrs.at(0).second, std::vector<std::string>{e.dn.substr(3, e.dn.find(',') - 3)});
      // The move has to come after the check above, which still reads the DN.
      seen.push_back(std::move(e.dn));
      // The size equals 100 exactly once, so the promise is set once. Setting it again on a later
      // entry would throw.
      if (seen.size() == first) first_seen.set_value();
    });
    ASSERT_TRUE(found) << text(found.error());
    EXPECT_FALSE(waited_in_vain);
    std::vector<std::string> expected;
    for (int i = 0; i < total; ++i) expected.push_back(fmt::format("cn=h{},dc=a", i));
    // Comparing whole lists checks at once that no entry is lost, doubled or out of order.
    EXPECT_EQ(seen, expected);
    // With a sink the entries go nowhere else, while references are still gathered in the result.
    EXPECT_TRUE(found->entries.empty());
    EXPECT_EQ(found->refs, std::vector<std::string>{"ldap://other/dc=a"});
    // The connection reads as before once the search is over.
    EXPECT_TRUE(ldap.sasl_bind("EXTERNAL", {}));
  }
  std::filesystem::remove_all(dir_template);
  EXPECT_TRUE(driver_errors().empty());
}

TEST_F(ConnectionTest, SearchWithASinkStillFailsOnItsResult) {
  FakeServer server = FakeServer::tcp([](Peer& peer) {
    if (!expect_request(peer, 1, fake::search_request)) return;
    peer.send(fake::search_entry(1, "cn=h1,dc=a", {}));
    peer.send(fake::search_entry(1, "cn=h2,dc=a", {}));
    peer.send(fake::search_done(1, 4, "", "size limit exceeded"));
    peer.closed_by_client();
  });
  Connection ldap = open(server);
  // The sink gets both entries before the result with code 4 arrives. A caller with a sink must
  // therefore expect entries from a search that fails in the end.
  auto found = ldap.search("dc=a", Scope::sub, "(cn=*)", {}, [](SearchEntry&&) {});
  ASSERT_FALSE(found);
  ASSERT_NE(found.error().server_result(), nullptr);
  EXPECT_EQ(found.error().server_result()->rc, 4u);
  EXPECT_EQ(found.error().server_result()->text, "size limit exceeded");
}

TEST_F(ConnectionTest, BadFilterIsRefusedBeforeAnythingIsSent) {
  FakeServer server = FakeServer::tcp([](Peer& peer) {
    // The first request on the wire is the bind, and it still has message ID 1.
    if (!expect_request(peer, 1, fake::bind_request)) return;
    peer.send(fake::bind_response(1, 0));
    peer.closed_by_client();
  });
  Connection ldap = open(server);
  // The closing parenthesis is missing, so the filter cannot be encoded and the call fails on the
  // client's side.
  auto found = ldap.search("dc=a", Scope::sub, "(cn=x", {});
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind(), Error::Kind::filter);
  // This bind must still carry message ID 1, which the script checks. It would get 2 if the
  // refused search had used up an ID.
  EXPECT_TRUE(ldap.sasl_bind("EXTERNAL", {}));
}

TEST_F(ConnectionTest, ResponsesSplitIntoSingleBytesOrBatchedTogether) {
  // The bind response comes first and must stay there, because the split case below cuts it off by
  // its size. The value of 300 octets needs long lengths, so a cut can also fall inside a header.
  const fake::Bytes answers = fake::cat({
      fake::bind_response(1, 0),
      fake::search_entry(2, "cn=h1,dc=a", {{"cn", {"h1"}}}),
      fake::search_reference(2, {"ldap://other/"}),
      fake::search_entry(2, "cn=h2,dc=a", {{"cn", {std::string(300, 'x')}}}),
      fake::search_done(2, 0),
  });
  // Single bytes split even the headers, 7 cuts at shifting places, and the full size sends
  // everything in one go.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, answers.size()}) {
    SCOPED_TRACE(piece);
    std::promise<void> bind_read;
    FakeServer server = FakeServer::tcp([&](Peer& peer) {
      // The result is kept and acted on only after the promise is set. Returning first would leave
      // the searching thread waiting.
      const bool got_bind = expect_request(peer, 1, fake::bind_request);
      // Whatever came, the searcher must not wait for ever.
      if (piece == answers.size()) bind_read.set_value();
      if (!got_bind) return;
      // Everything at once when unsplit: the entries' search is already on its way.
      if (piece == answers.size()) {
        // The answers to both requests go out together, so both must have arrived. A response
        // whose ID no request is waiting for ends the connection.
        if (!expect_request(peer, 2, fake::search_request)) return;
        peer.send(answers);
      } else {
        const auto bind = fake::bind_response(1, 0);
        peer.send_in_pieces(bind, piece);
        if (!expect_request(peer, 2, fake::search_request)) return;
        // The bind's response has been sent already, so this skips its bytes and sends only the
        // answers to the search.
        peer.send_in_pieces(fake::Bytes(answers.begin() + static_cast<std::ptrdiff_t>(bind.size()), answers.end()),
                            piece);
      }
      peer.closed_by_client();
    });
    Connection ldap = open(server);
    if (piece == answers.size()) {
      // The unsplit case needs two threads: the server answers the bind only after it has read the
      // search, so a single thread would block in the bind.
      auto [bound, found] = bind_while_searching(ldap, bind_read.get_future());
      ASSERT_TRUE(bound) << text(bound.error());
      ASSERT_TRUE(found) << text(found.error());
      EXPECT_EQ(found->entries.size(), 2u);
    } else {
      ASSERT_TRUE(ldap.sasl_bind("EXTERNAL", {}));
      auto found = ldap.search("dc=a", Scope::sub, "(cn=*)", {"cn"});
      ASSERT_TRUE(found) << text(found.error());
      ASSERT_EQ(found->entries.size(), 2u);
      // The long value has been put together from many reads and must be complete.
      EXPECT_EQ(found->entries[1].attrs.at(0).second.at(0), std::string(300, 'x'));
      EXPECT_EQ(found->refs, std::vector<std::string>{"ldap://other/"});
    }
  }
}

// Each fault answers the bind; the driver must end, report once, fail the bind and every
// later operation at once.
TEST_F(ConnectionTest, WireFaultsEndTheDriver) {
  // The cases and their scripts capture this by reference, so it is declared ahead of them and
  // outlives each server.
  const fake::Bytes bind_ok = fake::bind_response(1, 0);
  struct Case {
    std::string name;
    std::function<void(Peer&)> answer;
    // When empty, only the beginning of the message is checked, because the rest depends on where
    // the reader notices the fault.
    std::string driver_error;
  };
  // For the oversized message the length 7fffffff is 2147483647. Its header of six bytes brings
  // the total to 2147483653. In the inner case the message ends after 61 09, so the nine octets
  // claimed there are not inside it.
  const std::vector<Case> cases = {
      {"truncated message, then end of stream",
       [&](Peer& p) {
         // The outer length promises three bytes more than are sent, so the client is still
         // waiting for the rest of a message when the stream ends.
         p.send(fake::Bytes(bind_ok.begin(), bind_ok.end() - 3));
         p.close();
       },
       "connection closed by the server"},
      {"connection reset",
       [](Peer& p) { p.reset(); },
       "I/O error: Connection reset by peer"},
      {"length beyond the message limit",
       [](Peer& p) { p.send({0x30, 0x84, 0x7f, 0xff, 0xff, 0xff, 0x02, 0x01, 0x01}); },
       "LDAP message of 2147483653 bytes exceeds the limit of 268435456 bytes"},
      {"inner length beyond its message",
       [](Peer& p) { p.send({0x30, 0x05, 0x02, 0x01, 0x01, 0x61, 0x09, 0x0a, 0x01, 0x00}); },
       ""},
      {"response for a message ID nobody asked for",
       [](Peer& p) { p.send(fake::bind_response(7, 0)); },
       "bind response with message ID 7, which no request is waiting for"},
      {"response of the wrong kind",
       [](Peer& p) { p.send(fake::search_done(1, 0)); },
       "search result done with message ID 1 answers a bind request"},
      {"notice of disconnection",
       [](Peer& p) { p.send(fake::extended_response(0, 52, notice_oid, std::nullopt, "going away")); },
       "notice of disconnection from the server: rc=52, text: \"going away\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex_);
      // One fixture serves the whole loop, so the report of the case before must go or the count
      // below would be wrong.
      driver_errors_.clear();
    }
    FakeServer server = FakeServer::tcp([&](Peer& peer) {
      if (!expect_request(peer, 1, fake::bind_request)) return;
      c.answer(peer);
      // Where the server keeps the connection, the client must be the one to drop it.
      peer.closed_by_client();
    });
    Connection ldap = open(server);
    auto bound = ldap.sasl_bind("EXTERNAL", {});
    ASSERT_FALSE(bound);
    // The bind reports the lost connection in each case, whatever the cause was. The cause itself
    // is found in the text.
    EXPECT_EQ(bound.error().kind(), Error::Kind::closed);
    auto reported = driver_errors();
    // Exactly one report is expected, and it must be there before it is indexed below.
    ASSERT_EQ(reported.size(), 1u);
    if (c.driver_error.empty()) {
      EXPECT_TRUE(reported[0].starts_with("malformed LDAP message")) << reported[0];
    } else {
      EXPECT_EQ(reported[0], c.driver_error);
    }
    EXPECT_EQ(text(bound.error()), "connection lost: " + reported[0]);

    // The server no longer answers, so a later operation that tried to use the wire could hang or
    // run into a timeout. Staying below a second shows that it fails from the remembered end.
    const auto before = std::chrono::steady_clock::now();
    auto later = ldap.search("dc=a", Scope::base, "(objectClass=*)", {});
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().kind(), Error::Kind::closed);
    EXPECT_EQ(text(later.error()), "connection lost: " + reported[0]);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    std::lock_guard lock(mutex_);
    // The later search must not have reported the same end again. The list is read directly
    // because driver_errors() would try to take the lock held here.
    EXPECT_EQ(driver_errors_.size(), 1u);
  }
}

TEST_F(ConnectionTest, DroppedConnectionFailsTheSearchInProgress) {
  FakeServer server = FakeServer::tcp([](Peer& peer) {
    if (!expect_request(peer, 1, fake::search_request)) return;
    peer.send(fake::search_entry(1, "cn=h1,dc=a", {}));
    peer.send(fake::search_entry(1, "cn=h2,dc=a", {}));
    // The stream ends between two messages and no final result was sent. The two entries alone
    // must not pass for a complete search.
    peer.close();
  });
  Connection ldap = open(server);
  auto found = ldap.search("dc=a", Scope::sub, "(cn=*)", {});
  ASSERT_FALSE(found);
  EXPECT_EQ(text(found.error()), "connection lost: connection closed by the server");
  EXPECT_EQ(driver_errors(), std::vector<std::string>{"connection closed by the server"});
}

TEST_F(ConnectionTest, LocalSocketWithPercentEncodedPath) {
  char dir_template[] = "/tmp/ldapv3-driver-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  // The name holds a blank and a percent sign, both of which need escaping in the URL. The slashes
  // do as well, since parse_url ends the host part at the first "/".
  const std::string path = std::string(dir_template) + "/ld api%.sock";
  {
    // The server and the connection live in this inner scope, so both are gone before the
    // directory is removed.
    FakeServer server = FakeServer::local(path, [](Peer& peer) {
      if (!expect_request(peer, 1, fake::bind_request)) return;
      peer.send(fake::bind_response(1, 0));
      peer.closed_by_client();
    });
    // Makes sure that the URL really is escaped; otherwise the decoding would go untested. In
    // parse_url "%2F" becomes 2 * 16 + 15 = 47, the slash.
    EXPECT_NE(server.url().find("%2F"), std::string::npos);
    Connection ldap = open(server);
    EXPECT_TRUE(ldap.sasl_bind("EXTERNAL", {}));
  }
  std::filesystem::remove_all(dir_template);
}

TEST_F(ConnectionTest, OpenFailures) {
  // Must stay alive for the whole test. Once it is closed, another process could take the port and
  // accept the connect.
  const RefusingPort refusing;
  const std::string refused = fmt::format("127.0.0.1:{}", refusing.port());
  struct Case {
    std::string url;
    Error::Kind kind;
    // Only the start is compared, since the reason at the end can differ. An empty string matches
    // any text and leaves just the kind to be checked.
    std::string text_start;
  };
  // The path of 200 characters is longer than a local socket address can hold. "http" is refused
  // by parse_url before any connect. With "ldaps" the refused connect comes before the handshake,
  // so the kind is io and not tls.
  const std::vector<Case> cases = {
      {"ldap://" + refused, Error::Kind::io, "I/O error: cannot connect to '" + refused + "': Connection refused"},
      {"ldapi://%2Fnonexistent%2Fldapi", Error::Kind::io, "I/O error: cannot connect to '/nonexistent/ldapi': "},
      {"ldapi://" + std::string(200, 'a'), Error::Kind::io, "I/O error: cannot connect to 'aaa"},
      {"http://example.org", Error::Kind::url, ""},
      {"ldaps://" + refused, Error::Kind::io, "I/O error: cannot connect to '" + refused + "': Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto ldap = Connection::open(c.url, settings());
    ASSERT_FALSE(ldap);
    EXPECT_EQ(ldap.error().kind(), c.kind);
    EXPECT_TRUE(text(ldap.error()).starts_with(c.text_start)) << text(ldap.error());
  }
}


// A key and a certificate made for one test run; nothing is read from disk.
struct Identity {
  // The OpenSSL free functions are the deleters, so copies of an Identity share both objects and
  // the last one releases them.
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
};

// Signed by `issuer`, or a self-signed CA when there is none; `san` as in
// subjectAltName ("DNS:localhost", "IP:127.0.0.1").
Identity make_identity(const std::string& cn, const Identity* issuer, const std::string& san) {
  Identity id{std::shared_ptr<EVP_PKEY>(EVP_EC_gen("P-256"), EVP_PKEY_free), std::shared_ptr<X509>(X509_new(), X509_free)};
  X509* cert = id.cert.get();
  // The field counts from zero, so 2 means version 3, the one that allows the extensions added
  // below.
  X509_set_version(cert, 2);
  // Static, so that certificates from one issuer get different serial numbers within a run.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // The validity begins a minute in the past, so a small difference in clock readings does not
  // make the certificate "not yet valid". It lasts an hour from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, id.key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Without an issuer the certificate signs itself. The subject has to be set before the issuer
  // name is copied, because for a CA both come from the same certificate.
  X509* signer = issuer ? issuer->cert.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  auto add = [&](int nid, const std::string& value) {
    X509V3_CTX ctx;
    // The extension values are given in full as strings, so the context is told that there is no
    // configuration database to look them up in.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, signer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    // The certificate stores a copy of the extension, so the original has to be freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  // `san` is used only for a certificate with an issuer. A CA instead needs the right to sign
  // others, without which the chain check would refuse what it issued.
  if (issuer) {
    add(NID_subject_alt_name, san);
  } else {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign");
  }
  // Signing comes last, because the signature covers the names, dates, key and extensions. A
  // change after this point would make it invalid.
  X509_sign(cert, issuer ? issuer->key.get() : id.key.get(), EVP_sha256());
  return id;
}

std::shared_ptr<SSL_CTX> server_context(const Identity& id) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  // The context takes its own references to the certificate and the key, so it does not depend on
  // how long `id` lives.
  SSL_CTX_use_certificate(ctx.get(), id.cert.get());
  SSL_CTX_use_PrivateKey(ctx.get(), id.key.get());
  return ctx;
}

// What dirlink hands over, reduced to what these tests need: peer verification and roots.
std::shared_ptr<SSL_CTX> client_context(const Identity* trusted) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  // An OpenSSL client does not check the server's certificate by default. Without this the cases
  // that expect a failed handshake would connect.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // The store starts empty, so the given CA is the only root. With a null pointer no certificate
  // would verify.
  if (trusted) X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), trusted->cert.get());
  return ctx;
}

TEST_F(ConnectionTest, TlsChecksTheServerNameOrAddress) {
  const Identity ca = make_identity("test CA", nullptr, "");
  // It signs nothing here. It serves only as a root that does not lead to the server's
  // certificate.
  const Identity other_ca = make_identity("other CA", nullptr, "");
  struct Case {
    std::string name;
    std::string san;
    std::string host;
    const Identity* trusted;
    std::string error;        // empty: the bind succeeds
    std::string server_name;  // the SNI the server should see
  };
  // SNI carries host names and no addresses, so the server sees an empty name for 127.0.0.1. An
  // address is also matched only against IP entries, so a certificate for "localhost" fails there
  // although it is the same machine.
  const std::vector<Case> cases = {
      {"host name", "DNS:localhost", "localhost", &ca, "", "localhost"},
      {"IP address, no SNI", "IP:127.0.0.1", "127.0.0.1", &ca, "", ""},
      {"wrong host name", "DNS:other.example", "localhost", &ca,
       "TLS handshake failed: certificate verify failed (hostname mismatch)", ""},
      {"name where an address is asked for", "DNS:localhost", "127.0.0.1", &ca,
       "TLS handshake failed: certificate verify failed (IP address mismatch)", ""},
      {"untrusted CA", "DNS:localhost", "localhost", &other_ca,
       "TLS handshake failed: certificate verify failed (unable to get local issuer certificate)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The issuer is the same in each case. What varies is the name in the certificate, the host
    // asked for and the root the client trusts.
    const Identity server_id = make_identity("server", &ca, c.san);
    FakeServer server = FakeServer::tls(server_context(server_id), c.host, [&](Peer& peer) {
      EXPECT_EQ(peer.server_name(), c.server_name);
      if (!expect_request(peer, 1, fake::bind_request)) return;
      peer.send(fake::bind_response(1, 0));
      peer.closed_by_client();
    });
    Settings s = settings();
    s.tls = client_context(c.trusted);
    // The handshake is part of open(), so a certificate problem shows up here and no connection is
    // ever handed out.
    auto ldap = Connection::open(server.url(), std::move(s));
    if (c.error.empty()) {
      ASSERT_TRUE(ldap) << text(ldap.error());
      EXPECT_TRUE(ldap->sasl_bind("EXTERNAL", {}));
    } else {
      ASSERT_FALSE(ldap);
      EXPECT_EQ(ldap.error().kind(), Error::Kind::tls);
      EXPECT_EQ(text(ldap.error()), c.error);
    }
  }
}

// Two threads on one TLS session: the bind's thread reads while the other writes its
// search, and the responses of both arrive in one flight.
TEST_F(ConnectionTest, TwoThreadsShareOneTlsSession) {
  const Identity ca = make_identity("test CA", nullptr, "");
  const Identity server_id = make_identity("server", &ca, "DNS:localhost");
  std::promise<void> bind_read;
  FakeServer server = FakeServer::tls(server_context(server_id), "localhost", [&](Peer& peer) {
    const bool got_bind = expect_request(peer, 1, fake::bind_request);
    // Set before the check of `got_bind`, so that the searching thread is released even when the
    // script gives up.
    bind_read.set_value();
    if (!got_bind || !expect_request(peer, 2, fake::search_request)) return;
    // Both answers go out in a single send, once both requests are in. Whichever thread reads them
    // must pass on the part that belongs to the other.
    peer.send(fake::cat({fake::bind_response(1, 0), fake::search_entry(2, "cn=h1,dc=a", {{"cn", {"h1"}}}),
                         fake::search_done(2, 0)}));
    peer.closed_by_client();
  });
  Settings s = settings();
  s.tls = client_context(&ca);
  auto ldap = Connection::open(server.url(), std::move(s));
  ASSERT_TRUE(ldap) << text(ldap.error());
  auto [bound, found] = bind_while_searching(*ldap, bind_read.get_future());
  ASSERT_TRUE(bound) << text(bound.error());
  ASSERT_TRUE(found) << text(found.error());
  // ASSERT, because the next line indexes the first entry.
  ASSERT_EQ(found->entries.size(), 1u);
  EXPECT_EQ(found->entries[0].dn, "cn=h1,dc=a");
  EXPECT_TRUE(driver_errors().empty());
}

// One thread's large request is still being written when the server starts a long
// answer to another thread's search, and reads the request only once that answer is out:
// the driver must go on reading while the request waits for the server.
TEST_F(ConnectionTest, LargeRequestDoesNotHoldUpTheDriver) {
  const Identity ca = make_identity("test CA", nullptr, "");
  const Identity server_id = make_identity("server", &ca, "DNS:localhost");
  // Each far more than the socket buffers of both ends hold.
  const std::string large_value(std::size_t{16} * 1024 * 1024, 'x');
  constexpr int answer_entries = 256;
  const std::string entry_value(std::size_t{64} * 1024, 'v');
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "TCP");
    std::promise<void> search_read;
    FakeServer::Script script = [&](Peer& peer) {
      const bool got_search = expect_request(peer, 1, fake::search_request);
      search_read.set_value();
      // The large request has begun to arrive; it cannot be written whole before we read.
      if (!got_search || !peer.wait_for_data()) return;
      fake::Bytes answer;
      for (int i = 0; i < answer_entries; ++i) {
        const auto entry = fake::search_entry(1, fmt::format("cn=h{},dc=a", i), {{"cn", {entry_value}}});
        answer.insert(answer.end(), entry.begin(), entry.end());
      }
      peer.send(fake::cat({answer, fake::search_done(1, 0)}));
      auto large = peer.read_request();
      ASSERT_TRUE(large);
      EXPECT_EQ(large->message_id, 2);
      EXPECT_GT(large->raw.size(), large_value.size());
      peer.send(fake::search_done(2, 0));
      peer.closed_by_client();
    };
    FakeServer server = tls ? FakeServer::tls(server_context(server_id), "localhost", script) : FakeServer::tcp(script);
    Settings s = settings();
    s.tls = client_context(&ca);
    auto ldap = Connection::open(server.url(), std::move(s));
    ASSERT_TRUE(ldap) << text(ldap.error());
    std::expected<SearchResult, Error> large = std::unexpected(Error::failure(Error::Kind::io, "not run"));
    std::thread writer([&] {
      search_read.get_future().wait();
      large = ldap->search("dc=a", Scope::sub, "(cn=" + large_value + ")", {"cn"});
    });
    auto long_answer = ldap->search("dc=a", Scope::sub, "(cn=*)", {"cn"});
    writer.join();
    ASSERT_TRUE(long_answer) << text(long_answer.error());
    EXPECT_EQ(long_answer->entries.size(), std::size_t{answer_entries});
    EXPECT_TRUE(large) << text(large.error());
    EXPECT_TRUE(driver_errors().empty());
  }
}

// Without SSL_MODE_AUTO_RETRY a read stops after a record that holds no application
// data; the response that came behind it in the same segment must not be lost.
TEST_F(ConnectionTest, ResponseBehindASessionTicketIsRead) {
  const Identity ca = make_identity("test CA", nullptr, "");
  const Identity server_id = make_identity("server", &ca, "DNS:localhost");
  auto server_ctx = server_context(server_id);
  SSL_CTX_set_min_proto_version(server_ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_num_tickets(server_ctx.get(), 0);
  FakeServer server = FakeServer::tls(server_ctx, "localhost", [](Peer& peer) {
    if (!expect_request(peer, 1, fake::bind_request)) return;
    peer.send_after_ticket(fake::bind_response(1, 0));
    if (!expect_request(peer, 2, fake::extended_request)) return;
    peer.send_after_ticket(fake::extended_response(2, 0, std::nullopt, "dn:cn=h1"));
    peer.closed_by_client();
  });
  Settings s = settings();
  s.tls = client_context(&ca);
  SSL_CTX_clear_mode(s.tls.get(), SSL_MODE_AUTO_RETRY);
  auto ldap = Connection::open(server.url(), std::move(s));
  ASSERT_TRUE(ldap) << text(ldap.error());
  auto bound = ldap->sasl_bind("EXTERNAL", {});
  ASSERT_TRUE(bound) << text(bound.error());
  auto who = ldap->extended(whoami_oid, std::nullopt);
  ASSERT_TRUE(who) << text(who.error());
  EXPECT_EQ(who->value, (Bytes{'d', 'n', ':', 'c', 'n', '=', 'h', '1'}));
  EXPECT_TRUE(driver_errors().empty());
}

// An entry sink that throws while its thread drives: the exception reaches that thread's
// caller, and the operation of the thread waiting behind it fails instead of waiting for
// a driver that is gone; so does every later one.
TEST_F(ConnectionTest, ThrowingSinkEndsTheConnectionForEveryThread) {
  std::promise<void> first_entry_handed;
  std::promise<void> second_read;
  FakeServer server = FakeServer::tcp([&](Peer& peer) {
    if (!expect_request(peer, 1, fake::search_request)) return;
    peer.send(fake::search_entry(1, "cn=h1,dc=a", {{"cn", {"h1"}}}));
    const bool got_second = expect_request(peer, 2, fake::search_request);
    second_read.set_value();
    if (got_second) peer.closed_by_client();
  });
  Connection ldap = open(server);
  std::expected<SearchResult, Error> waiting = std::unexpected(Error::failure(Error::Kind::io, "not run"));
  std::thread other([&] {
    first_entry_handed.get_future().wait();
    waiting = ldap.search("dc=b", Scope::sub, "(cn=*)", {"cn"});
  });
  // The sink runs on the driving thread, so the other search waits for that driver.
  const Connection::EntrySink sink = [&](SearchEntry&&) {
    first_entry_handed.set_value();
    second_read.get_future().wait();
    throw std::runtime_error("sink failed");
  };
  within(10s, "the searches of both threads", [&] {
    EXPECT_THROW((void)ldap.search("dc=a", Scope::sub, "(cn=*)", {"cn"}, sink), std::runtime_error);
    other.join();
  });
  ASSERT_FALSE(waiting);
  EXPECT_EQ(text(waiting.error()), "connection lost: an operation was abandoned: sink failed");
  auto later = ldap.search("dc=a", Scope::sub, "(cn=*)", {"cn"});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind(), Error::Kind::closed);
  EXPECT_EQ(driver_errors(), std::vector<std::string>{"an operation was abandoned: sink failed"});
}

// The reporter may use the connection whose end it reports: what it starts fails at once.
TEST_F(ConnectionTest, ReporterMayUseTheConnection) {
  FakeServer server = FakeServer::tcp([](Peer& peer) {
    if (!expect_request(peer, 1, fake::bind_request)) return;
    peer.close();
  });
  Connection* shared = nullptr;
  std::vector<std::string> seen;
  Settings s;
  s.on_driver_error = [&](const Error& e) {
    auto again = shared->search("dc=a", Scope::base, "(objectClass=*)", {});
    seen.push_back(text(e));
    seen.push_back(again ? "search succeeded" : text(again.error()));
  };
  auto ldap = Connection::open(server.url(), std::move(s));
  ASSERT_TRUE(ldap) << text(ldap.error());
  shared = &*ldap;
  std::expected<LdapResult, Error> bound;
  within(10s, "the bind", [&] { bound = ldap->sasl_bind("EXTERNAL", {}); });
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().kind(), Error::Kind::closed);
  EXPECT_EQ(seen, (std::vector<std::string>{"connection closed by the server",
                                            "connection lost: connection closed by the server"}));
}

// The end met by one thread fails the operation another thread is waiting for, and is
// reported once.
TEST_F(ConnectionTest, EndFailsTheOperationsOfEveryThread) {
  std::promise<void> bind_read;
  FakeServer server = FakeServer::tcp([&](Peer& peer) {
    const bool got_bind = expect_request(peer, 1, fake::bind_request);
    bind_read.set_value();
    if (!got_bind || !expect_request(peer, 2, fake::search_request)) return;
    // At this point both requests have been read and neither answered, so two operations are
    // waiting when the reset arrives.
    peer.reset();
  });
  Connection ldap = open(server);
  auto [bound, found] = bind_while_searching(ldap, bind_read.get_future());
  ASSERT_FALSE(bound);
  ASSERT_FALSE(found);
  EXPECT_EQ(bound.error().kind(), Error::Kind::closed);
  EXPECT_EQ(found.error().kind(), Error::Kind::closed);
  // The search sees the same cause as the report, although its thread need not be the one that met
  // the reset.
  EXPECT_EQ(text(found.error()), "connection lost: I/O error: Connection reset by peer");
  // Two operations failed, yet the list must hold one element: the end is reported per connection
  // and not per waiting operation.
  EXPECT_EQ(driver_errors(), std::vector<std::string>{"I/O error: Connection reset by peer"});
}

// The report belongs to the connection: what it logs shows none of the spans that the
// thread meeting the end has entered.
TEST_F(ConnectionTest, ReportCarriesNoSpanOfTheCaller) {
  // Guards `lines`, since log lines can come from more than one thread.
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  logging::reinstall_for_testing({"info", false}, [&](std::string_view line) {
    std::lock_guard lock(lines_mutex);
    // Without the timestamp.
    lines.emplace_back(line.substr(line.find(' ') + 1));
  });
  FakeServer server = FakeServer::tcp([](Peer& peer) {
    if (!expect_request(peer, 1, fake::bind_request)) return;
    peer.close();
  });
  // Does not use the fixture's settings, because here the callback has to write to the log instead
  // of the list.
  Settings s;
  s.on_driver_error = [](const Error& e) { LOG_WARN("dirlink", "LDAP connection error: {}", e); };
  auto ldap = Connection::open(server.url(), std::move(s));
  ASSERT_TRUE(ldap) << text(ldap.error());
  {
    // The span is entered on the thread that calls the bind, so it is active there while the
    // connection's end is met and reported.
    LOG_SPAN(span, logging::Level::info, "dirlink", "connect");
    EXPECT_FALSE(ldap->sasl_bind("EXTERNAL", {}));
    // The counterpart to the report: this line must show "connect:", which proves that the span
    // was active and would have been printed.
    LOG_INFO("dirlink", "after the bind");
  }
  // The sink above refers to local variables, so it is replaced before they go out of scope. After
  // this no more lines are added, and `lines` can be read without the lock.
  logging::reinstall_for_testing({"off", false}, [](std::string_view) {});
  EXPECT_EQ(lines, (std::vector<std::string>{" WARN dirlink: LDAP connection error: connection closed by the server\n",
                                             " INFO connect: dirlink: after the bind\n"}));
}

}  // namespace
}  // namespace ldapv3

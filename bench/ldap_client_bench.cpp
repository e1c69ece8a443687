// Times our LDAP client on the searches the programs make: N base-object searches on one
// connection, then one one-level search below BASE. Run by ldap_client_bench.sh.
//
//   ldap_client_bench URL CA CERT KEY BASE N
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <asio/thread_pool.hpp>
#include <fmt/format.h>

#include "dirlink/connect.hpp"
#include "dirlink/search.hpp"
#include "ldapv3/runtime.hpp"

// Connects once over the given certificate files, then reads a steady clock around three stages:
// the connection, N base searches one after another, and a one-level search together with the
// counting of its values. The pool's executor goes to ldapv3 before anything connects. A failed
// connection or search ends the process with status 1, so the line of figures on stdout appears
// only for a complete run.
int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s URL CA CERT KEY BASE N\n", argv[0]);
    return 2;
  }
  const std::string base = argv[5];
  const int n = std::atoi(argv[6]);
  asio::thread_pool pool(2);
  ldapv3::set_runtime(pool.get_executor());

  using clock = std::chrono::steady_clock;
  auto t0 = clock::now();
  auto params = dirlink::ConnectParametersBuilder()
                    .ca_cert_path(argv[2])
                    .client_cert_path(argv[3])
                    .client_key_path(argv[4])
                    .url(argv[1])
                    .build();
  // Dereferenced unchecked because all four setters ran and even an empty argument counts as set,
  // so build() has no unset field to report.
  auto connected = dirlink::connect_with_parameters(*params);
  if (!connected) {
    fmt::print(stderr, "{}\n", connected.error());
    std::_Exit(1);
  }
  auto t1 = clock::now();
  for (int i = 0; i < n; ++i) {
    auto r = dirlink::ldap_search(connected->ldap, base, ldapv3::Scope::base, "(objectClass=*)", {"ou"});
    // A base search addresses a single object, so any entry count but one is a failure.
    if (!r || r->size() != 1) {
      fmt::print(stderr, "base search failed\n");
      std::_Exit(1);
    }
  }
  auto t2 = clock::now();
  auto all = dirlink::ldap_search(connected->ldap, base, ldapv3::Scope::one, "(objectClass=*)", {});
  if (!all) {
    fmt::print(stderr, "{}\n", all.error());
    std::_Exit(1);
  }
  std::size_t values = 0;
  for (const auto& e : *all) {
    for (const auto& [name, v] : e.attrs) values += v.size();
    for (const auto& [name, v] : e.bin_attrs) values += v.size();
  }
  auto t3 = clock::now();
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  fmt::print("connect_ms={:.2f} base_searches={} base_total_ms={:.2f} one_level_entries={} values={} one_level_ms={:.2f}\n",
             ms(t1 - t0), n, ms(t2 - t1), all->size(), values, ms(t3 - t2));
  // _Exit does not promise to flush stdio, so figures sent to a pipe or file could be lost without
  // this. It also skips destructors, so the pool is not joined.
  std::fflush(stdout);
  std::_Exit(0);
}

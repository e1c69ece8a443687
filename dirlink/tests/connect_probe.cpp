// A tiny program around dirlink::connect for the tests that need the fixed system path
// of ldap.conf: it prints the base DN or the error's text after any log lines.
#include <cstdio>
#include <cstdlib>

#include <asio/thread_pool.hpp>
#include <fmt/format.h>

#include "dirlink/connect.hpp"
#include "ldapv3/runtime.hpp"
#include "logging/logging.hpp"

int main() {
  asio::thread_pool pool(2);
  ldapv3::set_runtime(pool.get_executor());
  logging::install(logging::config_from_environment());
  auto connected = dirlink::connect();
  if (!connected) {
    logging::print(fmt::format("failed: {}\n", connected.error()));
    std::fflush(stdout);
    std::_Exit(1);
  }
  logging::print(fmt::format("connected: {}\n", connected->base_dn));
  std::fflush(stdout);
  std::_Exit(0);
}

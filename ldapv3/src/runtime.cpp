// The executor that connections resolve host names on, set once by the program frame.
#include "ldapv3/runtime.hpp"

#include <mutex>

#include "logging/logging.hpp"

namespace ldapv3 {
namespace {

std::mutex mutex;
asio::any_io_executor executor;

}  // namespace

void set_runtime(asio::any_io_executor e) {
  std::lock_guard lock(mutex);
  executor = std::move(e);
}

asio::any_io_executor runtime() {
  std::lock_guard lock(mutex);
  if (!executor) logging::internal_failure("no runtime set: call ldapv3::set_runtime first");
  return executor;
}

}  // namespace ldapv3

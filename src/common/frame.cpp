// Program frame: the process set-up before main and the run of the main task.
#include "common/frame.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <asio/thread_pool.hpp>
#include <fmt/format.h>

#include "ldapv3/runtime.hpp"
#include "logging/logging.hpp"

namespace common {
namespace {

// Runs before main, and before any code could open a file on a free standard descriptor
// and have our output land in it.
struct ProcessStart {
  ProcessStart() {
    // A reader that went away must be a write error, not the end of the process.
    ::signal(SIGPIPE, SIG_IGN);
    for (int fd = 0; fd <= 2; ++fd) {
      if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
      // Lower descriptors are open by now, so this lands on fd itself.
      const int opened = ::open("/dev/null", O_RDWR);
      if (opened != fd && opened >= 0) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
};
const ProcessStart process_start;

// The processors this process may run on (its affinity mask), not all that are online.
std::size_t available_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// The value of LDAPSSH_WORKER_THREADS, or the processor count when it is unset or empty.
// Zero or a text that is not a decimal number is refused rather than silently replaced,
// so a mistyped setting is seen at once.
std::expected<std::size_t, std::string> worker_count() {
  const char* text = std::getenv("LDAPSSH_WORKER_THREADS");
  if (!text || !*text) return available_processors();
  const std::string_view value(text);
  std::size_t count = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), count);
  if (ec != std::errc() || end != value.data() + value.size() || count == 0) {
    return std::unexpected(
        fmt::format("LDAPSSH_WORKER_THREADS must be a positive whole number, not `{}`", value));
  }
  return count;
}

}  // namespace

int run_main(std::string_view program, std::function<std::optional<std::string>()> work) {
  const auto threads = worker_count();
  if (!threads) logging::internal_failure(fmt::format("Failed building the Runtime: {}", threads.error()));
  std::optional<asio::thread_pool> pool;
  try {
    pool.emplace(*threads);
  } catch (const std::exception& e) {
    logging::internal_failure(fmt::format("Failed building the Runtime: {}", e.what()));
  }
  ldapv3::set_runtime(pool->get_executor());

  if (!logging::install(logging::config_from_environment())) {
    logging::internal_failure("Unable to install global subscriber");
  }

  if (const auto error = work()) {
    logging::emit_forwarded(logging::Level::error, program, *error);
    std::fflush(nullptr);
    // At once: pending tasks on the workers are neither awaited nor torn down.
    std::_Exit(1);
  }

  pool->stop();
  pool->join();
  ldapv3::set_runtime(asio::any_io_executor());
  return 0;
}

}  // namespace common

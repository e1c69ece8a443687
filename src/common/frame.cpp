// Program frame: the process set-up before main and the run of the main task.
#include "common/frame.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <expected>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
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

// The worker pool: one I/O context run by its worker threads. asio::thread_pool is not
// used because a thread that fails to start in its constructor leaves the started ones
// running, and unwinding then waits for them for ever. Nor is std::thread: each of its
// threads frees its start-up state when it ends, and that first free of a thread makes
// the allocator set up a heap of its own for it (an mmap, munmap and mprotect per worker,
// each costing every core a TLB flush), all for threads that mostly never run a task.
class Runtime {
 public:
  // All threads started, or none left running and the system's error.
  static std::expected<std::unique_ptr<Runtime>, std::string> build(std::size_t threads) {
    std::unique_ptr<Runtime> runtime;
    try {
      runtime.reset(new Runtime());
      // The I/O driver and the timers are made on first use; a failure here is a failure
      // to build, not one of a worker later.
      asio::steady_timer timer(runtime->context_);
      runtime->threads_.reserve(threads);
    } catch (const std::exception& e) {
      const auto* system = dynamic_cast<const std::system_error*>(&e);
      return std::unexpected(system ? system->code().message() : std::string(e.what()));
    }
    for (std::size_t i = 0; i < threads; ++i) {
      pthread_t thread;
      if (const int err = pthread_create(&thread, nullptr, &Runtime::worker, runtime.get()); err != 0) {
        // Destroying `runtime` stops and joins the threads started so far.
        return std::unexpected(std::string(std::strerror(err)));
      }
      runtime->threads_.push_back(thread);
    }
    return runtime;
  }

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime() { shut_down(); }

  asio::any_io_executor executor() { return context_.get_executor(); }

  // Pending work is dropped; the threads are joined.
  void shut_down() {
    work_.reset();
    context_.stop();
    for (pthread_t t : threads_) pthread_join(t, nullptr);
    threads_.clear();
  }

 private:
  Runtime() = default;

  static void* worker(void* self) {
    auto& context = static_cast<Runtime*>(self)->context_;
    for (;;) {
      try {
        context.run();
        return nullptr;
      } catch (const std::exception& e) {
        // A failing task ends alone; the worker goes on with the others.
        logging::report_internal_failure(e.what());
      }
    }
  }

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(context_);
  std::vector<pthread_t> threads_;
};

}  // namespace

int run_main(std::string_view program, std::function<std::optional<std::string>()> work) {
  const auto threads = worker_count();
  if (!threads) logging::internal_failure(fmt::format("Failed building the Runtime: {}", threads.error()));
  auto runtime = Runtime::build(*threads);
  if (!runtime) logging::internal_failure(fmt::format("Failed building the Runtime: {}", runtime.error()));
  ldapv3::set_runtime((*runtime)->executor());

  if (!logging::install(logging::config_from_environment())) {
    logging::internal_failure("Unable to install global subscriber");
  }

  if (const auto error = work()) {
    logging::emit_forwarded(logging::Level::error, program, *error);
    std::fflush(nullptr);
    // At once: pending tasks on the workers are neither awaited nor torn down.
    std::_Exit(1);
  }

  (*runtime)->shut_down();
  ldapv3::set_runtime(asio::any_io_executor());
  return 0;
}

}  // namespace common

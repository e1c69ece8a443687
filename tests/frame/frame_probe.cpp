// A tiny program on the frame whose first argument picks what its work does, so tests
// can watch statuses, streams and descriptors of a real process.
#include "common/frame.hpp"

#include <future>
#include <string>
#include <thread>

#include <asio/post.hpp>
#include <unistd.h>

#include "ldapv3/runtime.hpp"
#include "logging/logging.hpp"

namespace {

// Names what a descriptor refers to by reading its link under /proc. readlink adds no terminating
// null, so the string is built from the returned length; a descriptor that is not open makes it
// fail and gives "closed".
std::string link_of(int fd) {
  char buf[256];
  const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), buf, sizeof buf);
  return n < 0 ? std::string("closed") : std::string(buf, static_cast<std::size_t>(n));
}

// Returning nothing means success; returned text is the error for the frame to report.
std::optional<std::string> work(std::string_view mode) {
  if (mode == "ok") {
    LOG_INFO("frame_probe", "working");
    logging::print("generated\n");
    return std::nullopt;
  }
  if (mode == "fail") {
    // The span ends when this block returns, so the error text is reported outside it.
    LOG_SPAN(span, logging::Level::info, "frame_probe", "work");
    LOG_INFO("frame_probe", "inside");
    return "Ldap connection error: refused";
  }
  if (mode == "internal") logging::internal_failure("broken invariant");
  if (mode == "log-then-print") {
    LOG_ERROR("frame_probe", "a log line");
    logging::print("generated\n");
    return "not reached";
  }
  if (mode == "fds") {
    ::dprintf(2, "%s %s %s\n", link_of(0).c_str(), link_of(1).c_str(), link_of(2).c_str());
    logging::print("generated\n");
    return std::nullopt;
  }
  if (mode == "runtime") {
    // The task refers to this promise by reference. Waiting on the future below keeps it alive
    // until the value has been set.
    std::promise<bool> on_worker;
    asio::post(ldapv3::runtime(), [&, main = std::this_thread::get_id()] {
      on_worker.set_value(std::this_thread::get_id() != main);
    });
    logging::print(on_worker.get_future().get() ? "ran on a worker\n" : "ran on main\n");
    return std::nullopt;
  }
  return fmt::format("unknown mode `{}`", mode);
}

}  // namespace

int main(int argc, char** argv) {
  // Without an argument the mode is empty and ends in the unknown mode error.
  const std::string mode = argc > 1 ? argv[1] : "";
  return common::run_main("frame_probe", [&] { return work(mode); });
}

// The frame the three programs share: process start, the worker runtime, the log
// subscriber, the final error report and the exit statuses.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// Builds the runtime, installs the log subscriber and runs `work` on the calling (main)
// thread. `work` returns nothing on success or the text of the program's error.
//
// Success: the runtime is stopped and joined and 0 is returned. Error: one ERROR event of
// target `program` whose message is the text, then the process ends at once with status 1.
// A runtime that cannot be built or a subscriber that cannot be installed is an internal
// failure (status 101).
//
// The worker count is std::thread::hardware_concurrency() unless LDAPSSH_WORKER_THREADS
// holds a positive decimal number; any other non-empty value fails the runtime build.
int run_main(std::string_view program, std::function<std::optional<std::string>()> work);

}  // namespace common

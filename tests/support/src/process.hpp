// Spawning a child with captured output, shared by the program runner and the servers.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "testsupport/run_program.hpp"

namespace testsupport::detail {

struct SpawnRequest {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH
  std::vector<std::string> env;   // NAME=value, the whole environment
  std::optional<std::filesystem::path> cwd;
  StdoutMode stdout_mode = StdoutMode::capture;
  std::chrono::milliseconds timeout{60'000};
};

// Runs to completion; stdin is /dev/null. Throws HarnessError when it cannot start.
RunResult run(const SpawnRequest& request);

// Starts a child in the background with stdin /dev/null and stdout and stderr sent to
// `log` (appended); returns its pid. Throws HarnessError when it cannot start.
pid_t spawn_background(const std::vector<std::string>& argv, const std::filesystem::path& log);

// The current environment with `overrides` put in place.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& overrides);

// Sends SIGTERM, waits up to `grace`, then SIGKILL; always reaps.
void terminate_and_reap(pid_t pid, std::chrono::milliseconds grace);

}  // namespace testsupport::detail

// tarvish: OpenSSH client configuration for the SSH servers of the directory.
#include <optional>
#include <string>
#include <vector>

#include "common/frame.hpp"
#include "generate.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return common::run_main("tarvish", [&]() -> std::optional<std::string> { return tarvish::run(args); });
}

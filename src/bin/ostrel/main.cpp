// ostrel: known_hosts lines for every device of the directory. Arguments are ignored.
#include <expected>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/frame.hpp"
#include "device_walk.hpp"
#include "error.hpp"
#include "logging/logging.hpp"

int main() {
  return common::run_main("ostrel", []() -> std::optional<std::string> {
    std::expected<void, ostrel::KnownHostsError> result;
    {
      LOG_SPAN(span, logging::Level::info, "ostrel", "do_search");
      result = ostrel::do_search();
    }
    // Formatted outside the span: the final report carries none.
    if (!result) return fmt::format("{}", result.error());
    return std::nullopt;
  });
}

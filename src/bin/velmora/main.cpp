// velmora: authorized_keys from the directory, and LDIF for one public key.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/frame.hpp"
#include "generate.hpp"
#include "ldapify.hpp"
#include "logging/logging.hpp"
#include "options.hpp"

// Parses the arguments, then runs the one chosen subcommand inside a log span that carries its
// options. An error from either stage is returned from the lambda as text, and nullopt means
// success.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return common::run_main("velmora", [&]() -> std::optional<std::string> {
    auto options = velmora::parse_options(args);
    if (!options) return fmt::format("{}", options.error());
    LOG_DEBUG("velmora", "{}", logging::debug_pretty(*options));

    std::expected<void, velmora::AuthorizedKeysError> done;
    // Command's variant has two alternatives, so when this get_if yields null the std::get below
    // finds a Generate. Both pointers refer into `options`, which outlives the call.
    if (const auto* o = std::get_if<velmora::Ldapify>(&options->command.value)) {
      LOG_SPAN(span, logging::Level::info, "velmora", "ldapify", [&](logging::Fields& f) { f.field("o", *o); });
      done = velmora::ldapify(*o);
    } else {
      const auto& g = std::get<velmora::Generate>(options->command.value);
      LOG_SPAN(span, logging::Level::info, "velmora", "generate", [&](logging::Fields& f) { f.field("o", g); });
      done = velmora::generate(g);
    }
    if (!done) return fmt::format("{}", done.error());
    return std::nullopt;
  });
}

// Whole-file reading with an error text that names the file, shared by the configuration
// reader and the programs that read key and certificate files.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace dirlink {

// The failure of reading a whole file: which step failed, the path as given, and the
// system's description of the error.
struct FileError {
  struct OpenFailed {
    std::filesystem::path path;
    std::string message;
  };
  struct ReadFailed {
    std::filesystem::path path;
    std::string message;
  };

  using Variant = std::variant<OpenFailed, ReadFailed>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  FileError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit on purpose

  // The system's description alone, without the path.
  const std::string& message() const {
    return std::visit([](const auto& v) -> const std::string& { return v.message; }, value);
  }

  Variant value;
};

// The whole file as text. Opening failures are OpenFailed, also for a path holding a NUL
// byte ("Invalid argument"); read failures and content that is not valid UTF-8 ("the
// content is not valid UTF-8") are ReadFailed.
[[nodiscard]] std::expected<std::string, FileError> read_text_file(const std::filesystem::path& path);

// The whole file as bytes, without any check of the content; failures as above.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, FileError> read_binary_file(
    const std::filesystem::path& path);

}  // namespace dirlink

// "failed to open file `{}`: {}" / "failed to read from file `{}`: {}"; the path's bytes
// are printed as they are, also when they are not UTF-8.
template <>
struct fmt::formatter<dirlink::FileError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const dirlink::FileError& e, Ctx& ctx) const {
    return std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          constexpr std::string_view what =
              std::is_same_v<V, dirlink::FileError::OpenFailed> ? "open file" : "read from file";
          return fmt::format_to(ctx.out(), "failed to {} `{}`: {}", what, std::string_view(v.path.native()),
                                v.message);
        },
        e.value);
  }
};

// A temporary directory that is removed with everything in it when its owner goes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

class TempDir {
 public:
  // Creates a fresh directory below $TMPDIR (or /tmp) whose name starts with `prefix`.
  explicit TempDir(std::string_view prefix = "ldapssh-test");
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

  // Gives up ownership: the directory stays, and its path is returned.
  std::filesystem::path release();

  // Writes `content` to the relative path `name` (parents created) and returns its full path.
  std::filesystem::path write(const std::filesystem::path& name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// Whole-file helpers for tests; throw HarnessError on failure.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace testsupport

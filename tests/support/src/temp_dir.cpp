// Temporary directories and whole-file helpers.
#include "testsupport/temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <fmt/std.h>

#include "testsupport/harness_error.hpp"

namespace testsupport {

// Ties a directory's life to an object and offers whole-file reads and writes that throw
// HarnessError. An empty path_ means that nothing is owned: moves and release leave it so, and the
// destructor then deletes nothing. Removal ignores errors, since it also runs where nothing may be
// thrown.
TempDir::TempDir(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  std::string templ = fmt::format("{}/{}.XXXXXX", base, prefix);
  if (mkdtemp(templ.data()) == nullptr) {
    throw HarnessError(fmt::format("mkdtemp {}: {}", templ, std::strerror(errno)));
  }
  // mkdtemp has put the real name in place of the X's in `templ`.
  path_ = templ;
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    std::error_code ec;
    // The directory held so far is deleted before the other is taken over.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

// From here on the caller must remove the directory.
std::filesystem::path TempDir::release() {
  auto p = std::move(path_);
  path_.clear();
  return p;
}

std::filesystem::path TempDir::write(const std::filesystem::path& name, std::string_view content) const {
  auto full = path_ / name;
  std::filesystem::create_directories(full.parent_path());
  write_file(full, content);
  return full;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw HarnessError(fmt::format("cannot read {}", path));
  std::ostringstream s;
  s << in.rdbuf();
  // An empty file gives an empty string, not an error.
  return std::move(s).str();
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Writing to a stream that failed to open fails too, so this one check covers both.
  if (!out) throw HarnessError(fmt::format("cannot write {}", path));
}

}  // namespace testsupport

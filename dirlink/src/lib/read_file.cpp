// Whole-file reading through the plain system calls, so that the error names the step
// (open or read) and carries the system's own text.
#include "dirlink/read_file.hpp"

#include <cerrno>
#include <cstdint>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <unicode/utf8.h>

namespace dirlink {
namespace {

std::string system_text(int err) { return std::system_category().message(err); }

// Closes the descriptor on every path out of the reader.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

template <class Buffer>
std::expected<Buffer, FileError> read_whole(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(FileError::OpenFailed{path, system_text(errno)});
  Buffer out;
  char chunk[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileError::ReadFailed{path, system_text(errno)});
    }
    if (n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  // ICU indexes with 32 bits, so a huge file is checked in windows; each window but the
  // last stops short of its end so that no character is cut in two.
  constexpr std::size_t window_size = std::size_t{1} << 30;
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t rest = s.size() - pos;
    const bool last = rest <= window_size;
    const auto window = static_cast<std::int32_t>(last ? rest : window_size);
    const std::int32_t limit = last ? window : window - U8_MAX_LENGTH;
    std::int32_t i = 0;
    while (i < limit) {
      UChar32 c;
      U8_NEXT(p + pos, i, window, c);
      if (c < 0) return false;
    }
    pos += static_cast<std::size_t>(i);
  }
  return true;
}

}  // namespace

std::expected<std::string, FileError> read_text_file(const std::filesystem::path& path) {
  auto text = read_whole<std::string>(path);
  if (text && !valid_utf8(*text)) {
    return std::unexpected(FileError::ReadFailed{path, "stream did not contain valid UTF-8"});
  }
  return text;
}

std::expected<std::vector<std::uint8_t>, FileError> read_binary_file(const std::filesystem::path& path) {
  return read_whole<std::vector<std::uint8_t>>(path);
}

}  // namespace dirlink

// Whole-file reading through the plain system calls, so that the error names the step
// (open or read) and carries the system's own text.
#include "dirlink/read_file.hpp"
#include "ldapv3/utf8.hpp"

#include <cerrno>
#include <cstdint>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>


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
  // open() would take the path only up to a NUL, which names another file.
  if (path.native().find('\0') != std::string::npos) return std::unexpected(FileError::OpenFailed{path, system_text(EINVAL)});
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

}  // namespace

std::expected<std::string, FileError> read_text_file(const std::filesystem::path& path) {
  auto text = read_whole<std::string>(path);
  if (text && !ldapv3::is_valid_utf8(*text)) {
    return std::unexpected(FileError::ReadFailed{path, "the content is not valid UTF-8"});
  }
  return text;
}

std::expected<std::vector<std::uint8_t>, FileError> read_binary_file(const std::filesystem::path& path) {
  return read_whole<std::vector<std::uint8_t>>(path);
}

}  // namespace dirlink

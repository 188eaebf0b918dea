/*
 * Reads a file whole through POSIX calls, in chunks appended to one string until a read returns
 * zero bytes.
 */
#include "transcription/model_text_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace qv {

std::expected<std::string, IoError> read_model_text_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno. An interrupted read is simply retried
      // above.
      int error_number = errno;
      ::close(fd);
      return std::unexpected(IoError::from_errno(error_number));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace qv

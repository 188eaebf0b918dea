/*
 * Opens, writes and closes one file through a descriptor, and turns the first step that fails into
 * an error text.
 */
#include "processing/file_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "app/support/file_ops.hpp"
#include "app/support/os_error.hpp"

namespace qv {

Status write_file_replacing(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(last_os_error_text());
  auto& ops = fileops::posix_file_ops();
  if (int error = ops.write_all(fd, bytes); error != 0) {
    ops.close(fd);
    return fail(os_error_text(error));
  }
  // Closing can be the first call to report a delayed write error, so success waits for it.
  if (int error = ops.close(fd); error != 0) return fail(os_error_text(error));
  return ok();
}

}  // namespace qv

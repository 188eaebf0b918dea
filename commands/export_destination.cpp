#include "commands/export_destination.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/support/file_ops.hpp"
#include "app/support/os_error.hpp"
#include "app/support/random.hpp"

namespace qv::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNameChars = "abcdefghijklmnopqrstuvwxyz0123456789";

struct Reserved {
  fs::path path;
  int fd = -1;
};

// A new empty file beside `destination`, created only when its name is free.
Result<Reserved> reserve_temporary(const fs::path& destination) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(destination, ec);
  if (ec) return fail(os_error_text(ec));
  const fs::path folder = absolute.parent_path();
  // A file name holds at most 255 bytes: a long destination name is cut for the temporary one.
  const std::string stem = "." + absolute.filename().string().substr(0, 200) + ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = folder / (stem + random::random_chars(8, kNameChars) + ".part");
    int fd;
    do {
      fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return Reserved{candidate, fd};
    if (errno != EEXIST) return fail(last_os_error_text());
  }
  return fail(os_error_text(EEXIST));
}

}  // namespace

Status replace_destination(const fs::path& destination, std::string_view lead, const FillFile& fill) {
  auto reserved = reserve_temporary(destination);
  if (!reserved) return fail(std::string(lead) + reserved.error());
  const fs::path temp = reserved->path;
  auto abandon = [&](int fd, std::string error) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return fail(std::move(error));
  };

  // The filler writes by path (a copy, a ZIP writer); the descriptor only flushes afterwards.
  if (auto filled = fill(temp); !filled) return abandon(reserved->fd, filled.error());
  auto failed = [&](int fd) { return abandon(fd, std::string(lead) + last_os_error_text()); };
  if (::fsync(reserved->fd) != 0) return failed(reserved->fd);
  struct stat existing {};
  if (::stat(destination.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    (void)::fchmod(reserved->fd, existing.st_mode & 07777);
  }
  if (::close(reserved->fd) != 0) return failed(-1);
  if (::rename(temp.c_str(), destination.c_str()) != 0) return failed(-1);
  (void)fileops::posix_file_ops().sync_folder(fs::absolute(destination).parent_path());
  return ok();
}

Status replace_destination_with(const fs::path& destination, std::string_view lead, std::string_view bytes) {
  return replace_destination(destination, lead, [bytes, lead](const fs::path& temp) -> Status {
    int fd = ::open(temp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return fail(std::string(lead) + last_os_error_text());
    auto& ops = fileops::posix_file_ops();
    if (int error = ops.write_all(fd, bytes); error != 0) {
      ops.close(fd);
      return fail(std::string(lead) + os_error_text(error));
    }
    if (int error = ops.close(fd); error != 0) return fail(std::string(lead) + os_error_text(error));
    return ok();
  });
}

bool is_same_file(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  return fs::exists(destination, ec) && fs::equivalent(source, destination, ec) && !ec;
}

}  // namespace qv::commands

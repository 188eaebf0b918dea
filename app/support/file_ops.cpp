/*
 * Replaces a file's content in one step by writing a temporary file beside it and renaming that
 * over the target, and clears away temporaries left by interrupted saves. write_atomically runs
 * its steps through the FileOps it is given: the POSIX one calls the system, while FailingFileOps
 * counts each step and then injects an error or forwards. The order create, write, sync, rename,
 * close, sync folder matters, because the data must be on disk before the target's name points to
 * it. Cleanup calls the system directly and recognises temporaries by the prefix, length and
 * alphabet that the save used to name them.
 */
#include "app/support/file_ops.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "app/support/log.hpp"
#include "app/support/os_error.hpp"
#include "app/support/random.hpp"

namespace qv::fileops {
namespace fs = std::filesystem;

namespace {

// Both the naming in write_atomically and the name test in remove_stale_temporaries use this set;
// if they differed, cleanup would pass over real temporaries.
constexpr std::string_view kAlphanumeric = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

class PosixFileOps : public FileOps {
 public:
  std::expected<int, int> create_exclusive(const fs::path& path) override {
    int fd;
    do {
      // O_EXCL makes the check and the creation one step, so two savers cannot end up with the
      // same file. The later rename puts this very file in the target's place, so the target takes
      // on this mode whatever the old file had.
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(errno);
    return fd;
  }

  int write_all(int fd, std::string_view bytes) override {
    size_t done = 0;
    while (done < bytes.size()) {
      // A short write resumes where it stopped: if 4 of 10 bytes were taken, the next call starts
      // at offset 4 with 6 left. Empty input skips the loop and succeeds.
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      // Zero bytes written for a non-empty request makes no progress and sets no errno; without
      // this the loop could spin forever.
      if (n == 0) return EIO;
      done += static_cast<size_t>(n);
    }
    return 0;
  }

  int sync(int fd) override { return ::fsync(fd) == 0 ? 0 : errno; }

  int close(int fd) override { return ::close(fd) == 0 ? 0 : errno; }

  int rename(const fs::path& from, const fs::path& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }

  int sync_folder(const fs::path& folder) override {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    // The errno of fsync is captured before the descriptor is closed, since close may overwrite
    // it.
    int result = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return result;
  }

  int remove(const fs::path& path) override { return ::unlink(path.c_str()) == 0 ? 0 : errno; }
};

}  // namespace

FileOps& posix_file_ops() {
  // Created on first use and shared by all callers, which works across threads because the object
  // holds no state.
  static PosixFileOps ops;
  return ops;
}

FailingFileOps::FailingFileOps(Step step, int error_number, FileOps& inner, int only_call)
    : step_(step), error_number_(error_number), inner_(inner), only_call_(only_call) {}

// Counts the call first, then decides, both under one lock so concurrent callers get distinct
// numbers. With step Write and only_call 2, the first and third writes go through and the second
// fails.
bool FailingFileOps::should_fail(Step step) {
  std::lock_guard lock(mutex_);
  int n = ++calls_[step];
  return error_number_ != 0 && step == step_ && (only_call_ == 0 || n == only_call_);
}

int FailingFileOps::calls(Step step) const {
  std::lock_guard lock(mutex_);
  // Looks the step up without inserting it, so a step that was not reached reads as 0.
  auto it = calls_.find(step);
  return it == calls_.end() ? 0 : it->second;
}

std::expected<int, int> FailingFileOps::create_exclusive(const fs::path& path) {
  // An injected failure returns before the inner call, so no file is created.
  if (should_fail(Step::CreateTemp)) return std::unexpected(error_number_);
  return inner_.create_exclusive(path);
}
int FailingFileOps::write_all(int fd, std::string_view bytes) {
  return should_fail(Step::Write) ? error_number_ : inner_.write_all(fd, bytes);
}
int FailingFileOps::sync(int fd) { return should_fail(Step::Sync) ? error_number_ : inner_.sync(fd); }
int FailingFileOps::close(int fd) {
  // The descriptor is released even when the close is made to fail.
  int result = inner_.close(fd);
  return should_fail(Step::Close) ? error_number_ : result;
}
int FailingFileOps::rename(const fs::path& from, const fs::path& to) {
  return should_fail(Step::Rename) ? error_number_ : inner_.rename(from, to);
}
int FailingFileOps::sync_folder(const fs::path& folder) {
  return should_fail(Step::SyncFolder) ? error_number_ : inner_.sync_folder(folder);
}
int FailingFileOps::remove(const fs::path& path) {
  return should_fail(Step::Remove) ? error_number_ : inner_.remove(path);
}

std::expected<void, SaveError> write_atomically(const fs::path& target, std::string_view bytes, FileOps& ops,
                                                const AtomicWriteOptions& options) {
  std::error_code ec;
  // A bare name such as "a.txt" has an empty parent path; making it absolute first gives a real
  // folder for the temporary file and for the folder sync.
  fs::path absolute_target = target.is_absolute() ? target : fs::absolute(target, ec);
  if (ec) return std::unexpected(SaveError{Step::CreateTemp, ec.value(), target});
  const fs::path folder = absolute_target.parent_path();

  fs::path temp;
  int fd = -1;
  // Only EEXIST leads to another name, as a different error would likely repeat for each one. A
  // max_names of 0 fails before anything is tried.
  for (size_t attempt = 0;; ++attempt) {
    if (attempt >= options.max_names) {
      return std::unexpected(SaveError{Step::CreateTemp, EEXIST, folder, true});
    }
    // Staying in the target's folder keeps the rename within one file system, where it can replace
    // the target atomically.
    temp = folder / (options.temp_prefix + random::random_chars(options.random_chars, kAlphanumeric));
    auto created = ops.create_exclusive(temp);
    if (created) {
      fd = *created;
      break;
    }
    if (created.error() != EEXIST) return std::unexpected(SaveError{Step::CreateTemp, created.error(), temp});
  }

  // Used up to the rename, while the temporary file still has its own name. The results of close
  // and remove are ignored so that the caller gets the error that stopped the save.
  auto abandon = [&](Step step, int error_number) {
    if (fd >= 0) ops.close(fd);
    ops.remove(temp);
    return std::unexpected(SaveError{step, error_number, temp});
  };

  if (int e = ops.write_all(fd, bytes)) return abandon(Step::Write, e);
  // Must come before the rename: otherwise a crash could leave the target's name on a file whose
  // data had not reached the disk.
  if (int e = ops.sync(fd)) return abandon(Step::Sync, e);
  if (int e = ops.rename(temp, absolute_target)) return abandon(Step::Rename, e);
  // The new content is already in place here, so a late error is logged rather than returned;
  // reporting failure would wrongly suggest that the old content remains.
  int close_error = ops.close(fd);
  fd = -1;
  if (close_error) {
    log::warn("quorvane", "Closing {} after saving it failed: {}", absolute_target.string(),
              os_error_text(close_error));
  }
  if (int e = ops.sync_folder(folder)) {
    log::warn("quorvane", "Could not flush the folder {} after saving {}: {}", folder.string(),
              absolute_target.filename().string(), os_error_text(e));
  }
  return {};
}

std::vector<std::string> remove_stale_temporaries(const fs::path& folder, const AtomicWriteOptions& options) {
  // With the default options a name needs 4 + 6 = 10 characters: ".tmpAb12Cd" matches, while
  // ".tmpAb12C" (too short) and ".tmpAb-2Cd" (a hyphen) do not.
  auto is_temporary_name = [&](std::string_view name) {
    if (name.size() != options.temp_prefix.size() + options.random_chars) return false;
    if (!name.starts_with(options.temp_prefix)) return false;
    name.remove_prefix(options.temp_prefix.size());
    return name.find_first_not_of(kAlphanumeric) == std::string_view::npos;
  };
  std::vector<std::string> removed;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return removed;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!is_temporary_name(name)) continue;
    // symlink_status: a link is judged as a link, never by what it points to.
    std::error_code status_error;
    if (!fs::is_regular_file(it->symlink_status(status_error)) || status_error) continue;
    // A file that cannot be unlinked is left out of the result, and the scan goes on.
    if (::unlink(it->path().c_str()) == 0) removed.push_back(name);
  }
  return removed;
}

}  // namespace qv::fileops

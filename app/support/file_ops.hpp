#pragma once
// The file operations behind atomic saves, as a seam: the POSIX implementation for the program,
// and FailingFileOps so a test can make any one step fail.
//
// An atomic save writes a temporary file in the target's folder (created only when the name is
// free: O_CREAT|O_EXCL|O_CLOEXEC, mode 0600), writes all bytes, fsyncs the file, renames it over
// the target and fsyncs the folder. Readers see the old or the new content, never a mix; on a
// failure the temporary file is removed and the target is left as it was.
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qv::fileops {

enum class Step { CreateTemp, Write, Sync, Rename, SyncFolder, Remove, Close };

// Every call answers 0 or an errno value.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // A new file, only when nothing has that name (EEXIST otherwise); the descriptor on success.
  virtual std::expected<int, int> create_exclusive(const std::filesystem::path& path) = 0;
  // Writes every byte (partial writes and EINTR are retried).
  virtual int write_all(int fd, std::string_view bytes) = 0;
  virtual int sync(int fd) = 0;
  virtual int close(int fd) = 0;
  virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual int sync_folder(const std::filesystem::path& folder) = 0;
  virtual int remove(const std::filesystem::path& path) = 0;
};

FileOps& posix_file_ops();

// Forwards to `inner`, except that the chosen step fails with `error_number` (every time, or
// only its n-th call when `only_call` is set, counting from 1). Counts the calls of each step;
// with `error_number` 0 it fails nothing and only counts.
class FailingFileOps : public FileOps {
 public:
  FailingFileOps(Step step, int error_number, FileOps& inner = posix_file_ops(), int only_call = 0);

  std::expected<int, int> create_exclusive(const std::filesystem::path& path) override;
  int write_all(int fd, std::string_view bytes) override;
  int sync(int fd) override;
  int close(int fd) override;
  int rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  int sync_folder(const std::filesystem::path& folder) override;
  int remove(const std::filesystem::path& path) override;

  int calls(Step step) const;

 private:
  bool should_fail(Step step);

  Step step_;
  int error_number_;
  FileOps& inner_;
  int only_call_;
  mutable std::mutex mutex_;
  std::map<Step, int> calls_;
};

// Why an atomic save failed: the step, its errno and the path concerned (the temporary file, or
// the folder when no temporary name was free).
struct SaveError {
  Step step;
  int error_number = 0;
  std::filesystem::path path;
  bool names_exhausted = false;  // every temporary name tried was taken
};

struct AtomicWriteOptions {
  // Temporary names: prefix followed by random letters and digits.
  std::string temp_prefix = ".tmp";
  size_t random_chars = 6;
  // Names tried before giving up with names_exhausted.
  size_t max_names = 65'536;
};

// Replaces `target` with `bytes` as described above. The folder must exist; a relative target is
// taken against the current folder. A failed fsync of the folder after the rename is not an
// error (the new content is in place); it is logged.
std::expected<void, SaveError> write_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                FileOps& ops = posix_file_ops(),
                                                const AtomicWriteOptions& options = {});

// Removes the temporary files that saves into `folder` left behind when the process ended during
// the save: regular files named exactly as `options` makes them (prefix, then that many letters
// and digits). A link (never followed), a folder or any other kind of entry stays, as does
// every other name. Call it only where no save into the folder can be
// running. Returns the names removed; an unreadable folder removes nothing.
std::vector<std::string> remove_stale_temporaries(const std::filesystem::path& folder,
                                                  const AtomicWriteOptions& options = {});

}  // namespace qv::fileops

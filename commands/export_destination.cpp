#include "commands/export_destination.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>

#include "app/app_state.hpp"
#include "app/data_folders.hpp"
#include "app/settings_store.hpp"
#include "app/support/file_ops.hpp"
#include "app/support/os_error.hpp"
#include "app/support/random.hpp"
#include "storage/meeting_paths.hpp"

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

namespace {

// A file or folder as the file system knows it, whatever name or mount reaches it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  auto operator<=>(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

// Adds the folder at `path` and every folder above it, as the system walks up from it (through
// ".." of each, so a link, a bind mount or another spelling of a name leads to the folders that
// really hold it). A path that does not exist is cut back to its nearest existing folder.
void add_folder_chain(fs::path path, std::set<FileIdentity>& chain) {
  int fd = -1;
  for (;;) {
    fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || !path.has_relative_path()) break;
    path = path.parent_path();
  }
  // Bounded: a folder tree is never this deep, and the root's ".." is the root itself.
  std::optional<FileIdentity> previous;
  for (int depth = 0; fd >= 0 && depth < 4096; ++depth) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) break;
    const FileIdentity here{st.st_dev, st.st_ino};
    if (here == previous) break;
    chain.insert(here);
    previous = here;
    const int up = ::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = up;
  }
  if (fd >= 0) ::close(fd);
}

// What the export would touch: the destination itself when it exists (a folder, or a file that
// is itself a protected place) and every folder it would be written into, both as the system
// resolves the path and with ".." taken as written (a missing folder before a ".." stops the
// system's walk early).
std::set<FileIdentity> destination_chain(const fs::path& destination) {
  std::set<FileIdentity> chain;
  std::error_code ec;
  const fs::path absolute = fs::absolute(destination, ec);
  if (ec) return chain;
  if (auto self = identity_of(absolute.c_str())) chain.insert(*self);
  add_folder_chain(absolute.parent_path(), chain);
  const fs::path normal = absolute.lexically_normal();
  if (normal != absolute) {
    if (auto self = identity_of(normal.c_str())) chain.insert(*self);
    add_folder_chain(normal.parent_path(), chain);
  }
  return chain;
}

// Whether the place at `path` is one the destination would be written into or over.
bool touches(const std::set<FileIdentity>& chain, const fs::path& path) {
  if (path.empty()) return false;
  const auto place = identity_of(path.c_str());
  return place && chain.contains(*place);
}

// What a stored track path protects: its folder, or the file alone when its folder is a root
// of the file system (or it has none), so that one odd path never closes the whole disk.
std::optional<fs::path> track_place(std::string_view stored) {
  if (stored.empty()) return std::nullopt;
  const auto folder = stored_path_parent(stored);
  if (folder && !folder->empty() && folder->has_relative_path()) return *folder;
  return fs::path(stored);
}

// Whether the destination lands in or on any place of the library: the folders of all stored
// tracks and the folders kept after the audio was removed. One pass over the rows; each folder
// is looked at once (a meeting's tracks share one), and nothing but its identity is read.
Result<bool> library_touched(Database& db, const std::set<FileIdentity>& chain) {
  auto rows = db.prepare(
      "SELECT microphone_path, system_audio_path, mixed_audio_path, NULL FROM meetings "
      "UNION ALL SELECT NULL, NULL, NULL, path FROM retained_meeting_folders");
  if (!rows) return fail(rows.error());
  std::optional<fs::path> last;
  for (;;) {
    auto row = rows->step();
    if (!row) return fail(row.error());
    if (!*row) return false;
    for (int column = 0; column < 4; ++column) {
      const std::string stored = rows->text(column).value_or("");
      std::optional<fs::path> place;
      if (column < 3) {
        place = track_place(stored);
      } else if (!stored.empty() && fs::path(stored).has_relative_path()) {
        place = fs::path(stored);  // a retained folder
      }
      if (!place || place == last) continue;
      if (touches(chain, *place)) return true;
      last = std::move(place);
    }
  }
}

}  // namespace

Status refuse_own_files(AppState& state, MeetingStore& store, const fs::path& destination, std::string_view lead) {
  const auto refused = [&] { return fail(std::string(lead) + std::string(kOwnFilesRefusal)); };
  const std::set<FileIdentity> chain = destination_chain(destination);
  for (const fs::path& folder : {app_data_dir(), settings_path().parent_path(), models_dir()}) {
    if (touches(chain, folder)) return refused();
  }
  if (store.recording) {
    for (const fs::path& track : {store.recording->microphone_path, store.recording->system_audio_path,
                                  store.recording->mixed_audio_path}) {
      if (auto place = track_place(track.native()); place && touches(chain, *place)) return refused();
    }
  }
  {
    // An import's folder exists, and is written, before its meeting's row.
    auto imports = state.import_folders.lock();
    for (const fs::path& folder : *imports) {
      if (touches(chain, folder)) return refused();
    }
  }
  auto touched = library_touched(store.connection, chain);
  if (!touched) {
    return fail(std::string(lead) + "could not read the meeting library to check this place: " + touched.error());
  }
  if (*touched) return refused();
  return ok();
}

}  // namespace qv::commands

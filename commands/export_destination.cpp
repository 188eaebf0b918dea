#include "commands/export_destination.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <vector>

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

// When the index was built or checked: a folder whose time of change is this close may change
// again within the file system's clock step (two seconds on FAT) without its time moving.
constexpr auto kSettleTime = std::chrono::seconds(3);

// A folder that holds library folders, as it was when the index was built: while it keeps its
// identity and its time of change, no folder in it was made, removed, renamed or replaced.
struct RootStamp {
  fs::path path;
  bool exists = false;
  FileIdentity identity;
  std::int64_t changed_ns = 0;

  static RootStamp of(const fs::path& path) {
    RootStamp stamp;
    stamp.path = path;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      stamp.exists = true;
      stamp.identity = {st.st_dev, st.st_ino};
      stamp.changed_ns = std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    }
    return stamp;
  }
  bool operator==(const RootStamp&) const = default;
};

std::int64_t library_version(Database& db) {
  auto rows = db.prepare("PRAGMA data_version");
  std::int64_t other_connections = 0;
  if (rows && rows->step().value_or(false)) other_connections = rows->integer(0).value_or(0);
  return other_connections;
}

// What a stored track path protects: see track_place; a retained folder protects itself.
std::optional<fs::path> place_of(int column, const std::string& stored) {
  if (column < 3) return track_place(stored);
  if (!stored.empty() && fs::path(stored).has_relative_path()) return fs::path(stored);
  return std::nullopt;
}

}  // namespace
}  // namespace qv::commands

namespace qv {

namespace fs = std::filesystem;

// The identities of the library's places (the folders of all stored tracks and the folders kept
// after the audio was removed), read once and kept while nothing they came from changed: the
// rows (this connection's count of changes, and SQLite's data version for other connections)
// and the folders that hold them (their identity and time of change). An export on a large
// library then looks at a handful of folders instead of every meeting's.
struct LibraryFolderIndex {
  sqlite3* connection = nullptr;
  std::int64_t own_changes = -1;
  std::int64_t other_changes = -1;
  bool settled = false;
  std::vector<commands::RootStamp> roots;
  std::set<commands::FileIdentity> places;

  bool current(Database& db) const {
    if (!settled || connection != db.raw() || own_changes != sqlite3_total_changes64(db.raw()) ||
        other_changes != commands::library_version(db)) {
      return false;
    }
    return std::all_of(roots.begin(), roots.end(),
                       [](const commands::RootStamp& root) { return commands::RootStamp::of(root.path) == root; });
  }

  Status rebuild(Database& db) {
    *this = {};
    auto rows = db.prepare(
        "SELECT microphone_path, system_audio_path, mixed_audio_path, NULL FROM meetings "
        "UNION ALL SELECT NULL, NULL, NULL, path FROM retained_meeting_folders");
    if (!rows) return fail(rows.error());
    const auto started = std::chrono::system_clock::now();
    std::map<std::string, commands::RootStamp> stamps;
    std::optional<fs::path> last;
    std::string last_root;
    for (;;) {
      auto row = rows->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      for (int column = 0; column < 4; ++column) {
        auto place = commands::place_of(column, rows->text(column).value_or(""));
        if (!place || place == last) continue;
        // The folder holding it is stamped before it is looked at: a change in between shows.
        std::string root = place->parent_path().native();
        if (root != last_root && !stamps.contains(root)) stamps.emplace(root, commands::RootStamp::of(root));
        last_root = std::move(root);
        if (auto identity = commands::identity_of(place->c_str())) places.insert(*identity);
        last = std::move(place);
      }
    }
    const auto settle_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        (started - commands::kSettleTime).time_since_epoch()).count();
    settled = true;
    for (auto& [path, stamp] : stamps) {
      if (stamp.exists && stamp.changed_ns >= settle_ns) settled = false;
      roots.push_back(std::move(stamp));
    }
    connection = db.raw();
    own_changes = sqlite3_total_changes64(db.raw());
    other_changes = commands::library_version(db);
    return ok();
  }
};

}  // namespace qv

namespace qv::commands {
namespace {

// Whether the destination lands in or on any place of the library.
Result<bool> library_touched(MeetingStore& store, const std::set<FileIdentity>& chain) {
  if (!store.folder_index) store.folder_index = std::make_shared<LibraryFolderIndex>();
  LibraryFolderIndex& index = *store.folder_index;
  if (!index.current(store.connection)) {
    if (auto built = index.rebuild(store.connection); !built) {
      index = {};
      return fail(built.error());
    }
  }
  return std::any_of(chain.begin(), chain.end(), [&](const FileIdentity& id) { return index.places.contains(id); });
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
  auto touched = library_touched(store, chain);
  if (!touched) {
    return fail(std::string(lead) + "could not read the meeting library to check this place: " + touched.error());
  }
  if (*touched) return refused();
  return ok();
}

}  // namespace qv::commands

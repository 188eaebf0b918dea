#include "commands/export_destination.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// The path with links and ".." resolved as far as it exists, the rest taken as written; empty
// when it cannot be resolved.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return {};
  fs::path real = fs::weakly_canonical(absolute, ec);
  if (ec) return {};
  return real;
}

bool is_inside_or_at(const fs::path& resolved_path, const fs::path& resolved_place) {
  if (resolved_path.empty() || resolved_place.empty()) return false;
  const fs::path relative = resolved_path.lexically_relative(resolved_place);
  return !relative.empty() && *relative.begin() != "..";
}

// What a stored track path protects: its folder, or the file alone when its folder is a root
// of the file system (or it has none), so that one odd path never closes the whole disk.
void add_track_place(std::set<fs::path>& places, const std::string& stored) {
  if (stored.empty()) return;
  const fs::path track(stored);
  const auto folder = stored_path_parent(stored);
  if (folder && !folder->empty() && folder->has_relative_path()) {
    places.insert(*folder);
  } else {
    places.insert(track);
  }
}

// Calls `take` with every text of the query's rows (null and other types as empty text).
Status for_each_text(Database& db, std::string_view sql, int columns, const std::function<void(std::string)>& take) {
  auto rows = db.prepare(sql);
  if (!rows) return fail(rows.error());
  for (;;) {
    auto row = rows->step();
    if (!row) return fail(row.error());
    if (!*row) return ok();
    for (int column = 0; column < columns; ++column) take(rows->text(column).value_or(""));
  }
}

// Every place that belongs to the library: the folders of all stored tracks and the folders
// kept after the audio was removed.
Status collect_library_places(Database& db, std::set<fs::path>& places) {
  auto tracks = for_each_text(db, "SELECT microphone_path, system_audio_path, mixed_audio_path FROM meetings", 3,
                              [&](std::string track) { add_track_place(places, track); });
  if (!tracks) return tracks;
  return for_each_text(db, "SELECT path FROM retained_meeting_folders", 1, [&](std::string folder) {
    if (!folder.empty() && fs::path(folder).has_relative_path()) places.insert(fs::path(folder));
  });
}

}  // namespace

Status refuse_own_files(MeetingStore& store, const fs::path& destination, std::string_view lead) {
  std::set<fs::path> places = {app_data_dir(), settings_path().parent_path(), models_dir()};
  if (store.recording) {
    for (const fs::path& track : {store.recording->microphone_path, store.recording->system_audio_path,
                                  store.recording->mixed_audio_path}) {
      add_track_place(places, track.string());
    }
  }
  if (auto read = collect_library_places(store.connection, places); !read) {
    return fail(std::string(lead) + "could not read the meeting library to check this place: " + read.error());
  }
  const fs::path target = resolved(destination);
  for (const fs::path& place : places) {
    if (is_inside_or_at(target, resolved(place))) return fail(std::string(lead) + std::string(kOwnFilesRefusal));
  }
  return ok();
}

}  // namespace qv::commands

#include "app/data_folders.hpp"

#include <system_error>
#include <vector>

#include "app/support/log.hpp"
#include "app/support/os_error.hpp"
#include "app/support/xdg.hpp"

namespace qv {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "quorvane::meeting";

// True when something (of any kind, a dangling link included) has this name.
bool name_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

Status move_entry(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return fail(os_error_text(ec));
  return ok();
}

}  // namespace

fs::path app_data_dir() {
  auto roaming = xdg::roaming_data_home();
  if (roaming) {
    std::error_code ec;
    auto status = fs::status(*roaming / "quorvane" / "meetings.sqlite3", ec);
    if (!ec && fs::exists(status)) return *roaming / "quorvane";
  }
  if (auto local = xdg::local_data_home()) return *local / "quorvane";
  if (roaming) return *roaming / "quorvane";
  return fs::path(".") / "quorvane";
}

fs::path models_dir() {
  return xdg::local_data_home().value_or(fs::path(".")) / "corvind" / "models";
}

void migrate_legacy_data_folder(const fs::path& data_folder) {
  const fs::path legacy = xdg::roaming_data_home().value_or(fs::path(".")) / "harbelune";
  if (legacy == data_folder || !name_exists(legacy)) return;

  std::error_code ec;
  fs::create_directories(data_folder, ec);
  if (ec) {
    log::warn(kTarget, "Failed to prepare Quorvane data directory: {}", os_error_text(ec));
    return;
  }

  // The database and its write-ahead files move as one set: a -wal or -shm file is only ever put
  // beside the database it belongs to (SQLite replays a write-ahead log into whatever database
  // sits beside it, so a foreign one corrupts it). The set moves only when the data folder has
  // none of the three names; a failed move puts the files already moved back.
  const char* database_files[] = {"meetings.sqlite3", "meetings.sqlite3-shm", "meetings.sqlite3-wal"};
  if (name_exists(legacy / database_files[0])) {
    bool occupied = false;
    for (const char* name : database_files) occupied = occupied || name_exists(data_folder / name);
    if (occupied && !name_exists(data_folder / database_files[0])) {
      log::warn(kTarget, "Failed to move legacy meetings.sqlite3: {}",
                "the data folder holds write-ahead files without their database");
    } else if (!occupied) {
      std::vector<const char*> moved;
      for (const char* name : database_files) {
        if (!name_exists(legacy / name)) continue;
        if (auto r = move_entry(legacy / name, data_folder / name); !r) {
          log::warn(kTarget, "Failed to move legacy {}: {}", name, r.error());
          for (const char* back : moved) (void)move_entry(data_folder / back, legacy / back);
          break;
        }
        moved.push_back(name);
      }
    }
  }

  const fs::path legacy_meetings = legacy / "meetings";
  if (name_exists(legacy_meetings) && !name_exists(data_folder / "meetings")) {
    if (auto moved = move_entry(legacy_meetings, data_folder / "meetings"); !moved) {
      log::warn(kTarget, "Failed to move legacy meeting audio: {}", moved.error());
    }
  }
}

}  // namespace qv

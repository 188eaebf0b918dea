#include "shell/asset_scope.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "app/support/log.hpp"

namespace qv::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quorvane";

std::optional<fs::path> real_path(const fs::path& p) {
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// Lexically normal, and canonical where the folder (or a part of it) exists.
fs::path settled(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(p, ec);
  if (ec) out = p.lexically_normal();
  if (out.has_filename() == false && out != out.root_path()) out = out.parent_path();
  return out;
}

bool is_within(const fs::path& file, const fs::path& folder) {
  auto f = file.begin();
  for (auto it = folder.begin(); it != folder.end(); ++it, ++f) {
    if (it->empty()) continue;
    if (f == file.end() || *f != *it) return false;
  }
  return f != file.end();
}

// The home folder, settled; empty when HOME is not set. Settled again only when HOME changes.
fs::path home_folder() {
  static std::mutex mutex;
  static std::string last_home;
  static fs::path last_settled;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  std::lock_guard lock(mutex);
  if (last_home != home || last_settled.empty()) {
    last_home = home;
    last_settled = settled(home);
  }
  return last_settled;
}

// True for the root and for the home folder or a folder that contains it.
bool too_wide(const fs::path& folder, const fs::path& home) {
  if (folder == folder.root_path()) return true;
  if (home.empty()) return false;
  return folder == home || is_within(home, folder);
}

}  // namespace

// settled(folder), where a folder that is no symbolic link (or does not exist) is its parent's
// settled form and its name: a library's thousands of meeting folders share a parent, which is
// then settled once instead of once a folder.
fs::path AssetScope::settled_below_parent(const fs::path& absolute) {
  fs::path normal = absolute.lexically_normal();
  if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
  const fs::path name = normal.filename();
  const fs::path parent = normal.parent_path();
  if (name.empty() || name == "." || name == ".." || parent == normal) return settled(absolute);
  struct stat st {};
  const bool plain = ::lstat(normal.c_str(), &st) == 0 ? !S_ISLNK(st.st_mode) : errno == ENOENT;
  if (!plain) return settled(absolute);
  std::lock_guard lock(mutex_);
  if (parent != last_parent_) {
    last_parent_ = parent;
    last_settled_parent_ = settled(parent);
  }
  return last_settled_parent_ / name;
}

Status AssetScope::allow(const fs::path& folder, bool recursive) {
  if (folder.empty()) return fail("The folder has no name");
  std::error_code ec;
  fs::path absolute = fs::absolute(folder, ec);
  if (ec) return fail(ec.message());
  fs::path normal = settled_below_parent(absolute);
  const fs::path home = home_folder();
  if (too_wide(normal, home) || too_wide(absolute.lexically_normal(), home)) {
    log::warn(kTarget, "Not allowing playback from {}: the folder is too wide", normal.string());
    return ok();
  }
  std::lock_guard lock(mutex_);
  for (auto& e : entries_) {
    if (e.folder == normal) {
      e.recursive = e.recursive || recursive;
      return ok();
    }
    // Already served with everything below an allowed folder: one entry per meeting folder
    // would only lengthen every lookup.
    if (e.recursive && is_within(normal, e.folder)) return ok();
  }
  entries_.push_back({normal, recursive});
  return ok();
}

Result<fs::path> AssetScope::resolve(std::string_view requested) const {
  if (requested.empty() || requested.front() != '/' || requested.find('\0') != std::string_view::npos) {
    return fail("not an absolute path");
  }
  auto file = real_path(fs::path(std::string(requested)));
  if (!file) return fail("no such file");
  struct stat st {};
  if (::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("not a file");
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mutex_);
    entries = entries_;
  }
  const fs::path home = home_folder();
  for (const auto& e : entries) {
    auto folder = real_path(e.folder);
    if (!folder || too_wide(*folder, home)) continue;
    if (e.recursive ? is_within(*file, *folder) : file->parent_path() == *folder) return *file;
  }
  return fail("outside the allowed folders");
}

size_t AssetScope::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace qv::shell

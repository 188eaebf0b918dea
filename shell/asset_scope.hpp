#pragma once
// The folders from which the asset scheme serves local files to the page. A file is served
// only when its canonical path (symbolic links and ".." resolved) lies inside the canonical
// form of an allowed folder. The filesystem root, the home folder and any folder above it are
// never allowed: stored or typed paths could otherwise open the whole disk to the page.
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include "app/support/result.hpp"

namespace qv::shell {

class AssetScope {
 public:
  // Allows a folder (recursive: with everything below it; otherwise only the files directly
  // in it). The folder need not exist yet; a relative path is taken from the working folder.
  // The root, the home folder and folders above it are skipped with a warning, not an error;
  // so is a folder inside one already allowed with everything below it.
  Status allow(const std::filesystem::path& folder, bool recursive);
  // The canonical path of a regular file inside the scope, or why it is refused.
  Result<std::filesystem::path> resolve(std::string_view requested) const;
  size_t size() const;

 private:
  struct Entry {
    std::filesystem::path folder;
    bool recursive;
  };
  std::filesystem::path settled_below_parent(const std::filesystem::path& absolute);
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::filesystem::path last_parent_, last_settled_parent_;
};

}  // namespace qv::shell

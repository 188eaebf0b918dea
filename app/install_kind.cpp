#include "app/install_kind.hpp"

#include <fstream>
#include <string>
#include <system_error>

namespace qv {

namespace fs = std::filesystem;

bool is_listed_in_package(const fs::path& program, const std::vector<fs::path>& file_lists) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(program, ec);
  if (ec) return false;
  for (const fs::path& list : file_lists) {
    std::ifstream in(list);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      // The list names the file as the package installed it; a link on the way (/bin -> usr/bin)
      // is resolved the same way as the program's own path.
      std::error_code line_ec;
      fs::path listed = fs::weakly_canonical(fs::path(line), line_ec);
      if (!line_ec && listed == resolved) return true;
    }
  }
  return false;
}

bool is_packaged_install() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  const fs::path info = "/var/lib/dpkg/info";
  return is_listed_in_package(self, {info / "quorvane.list", info / "quorvane:amd64.list"});
}

}  // namespace qv

/*
 * Works out folder paths from environment variables and /proc, without creating any of them.
 */
#include "app/support/xdg.hpp"

#include <cstdlib>

namespace qv::xdg {
namespace {

std::optional<std::filesystem::path> base(const char* variable, const char* home_relative) {
  // A relative value is ignored: XDG_DATA_HOME set to "data" falls back to .local/share under
  // HOME.
  if (const char* v = std::getenv(variable); v && *v && v[0] == '/') return std::filesystem::path(v);
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / home_relative;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> local_data_home() { return base("XDG_DATA_HOME", ".local/share"); }
std::optional<std::filesystem::path> roaming_data_home() { return base("XDG_CONFIG_HOME", ".config"); }
std::optional<std::filesystem::path> state_home() { return base("XDG_STATE_HOME", ".local/state"); }

std::filesystem::path program_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, the current folder stands in; passing `ec` again keeps this call
  // from throwing as well.
  if (ec) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

std::filesystem::path log_dir() {
  return state_home().value_or(std::filesystem::path(".")) / "quorvane" / "logs";
}

}  // namespace qv::xdg

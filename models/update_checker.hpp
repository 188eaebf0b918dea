#pragma once
// The update checker: asks the update service whether a newer version of the program is
// published, keeps the last answer in update_check.json under the roaming data folder, and
// tells the page through "update-available". It never downloads or installs anything. When
// the program runs from a system package, the package manager installs updates: then no
// request is made and no cache is read or written.
#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell_port.hpp"
#include "app/support/json.hpp"
#include "app/support/result.hpp"
#include "storage/records.hpp"

namespace qv {

// The running program's version (the same as the shell configuration's version).
inline constexpr std::string_view kCurrentVersion = "0.3.4";
inline constexpr std::uint64_t kUpdateCheckIntervalSeconds = 259'200;  // three days
inline constexpr std::string_view kPackageManagedDescription =
    "Updates are installed by your system's package manager.";

struct ReleaseVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const ReleaseVersion&) const = default;
};

// Exactly three non-empty pieces of ASCII digits separated by full stops, each fitting 64 bits.
std::optional<ReleaseVersion> parse_version(std::string_view text);

struct UpdateCache {
  std::optional<std::string> latest_version;
  std::optional<std::string> description;
  std::optional<std::uint64_t> last_checked;  // seconds since 1970
};

// The status as the page reads it (UpdateStatus of storage/records.hpp).
json::Json update_status_to_json(const UpdateStatus& status);

// What the checker reaches outside itself; tests replace each part.
struct UpdateEnvironment {
  std::string origin;   // https origin of the update service; empty: this build has none
  std::string ca_file;  // empty: the system's authorities
  std::filesystem::path cache_path;
  std::function<bool()> packaged_install;
  // Seconds since 1970; none when the clock reads earlier.
  std::function<std::optional<std::uint64_t>()> now_seconds;
  long timeout_ms = 10'000;
};
UpdateEnvironment default_update_environment();

// quorvane/update_check.json under the roaming data folder ("." when it is unknown).
std::filesystem::path update_cache_path();

// Never fails: a missing, unreadable or malformed file gives an empty cache.
UpdateCache load_update_cache(const std::filesystem::path& path);
bool update_check_due(const UpdateEnvironment& env);
Result<UpdateStatus> check_for_update(const UpdateEnvironment& env);
UpdateStatus current_update_status(const UpdateEnvironment& env);

void emit_update_available(ShellPort& shell, const UpdateStatus& status);
void startup_update_check(ShellPort& shell, const UpdateEnvironment& env);
// Forever: sleep `interval` (3600 s), then check when due.
void update_check_loop(ShellPort& shell, const std::function<UpdateEnvironment()>& env,
                       std::chrono::seconds interval = std::chrono::seconds(3600));

}  // namespace qv

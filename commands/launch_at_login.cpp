#include "commands/launch_at_login.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "app/install_kind.hpp"
#include "app/support/file_ops.hpp"
#include "app/support/os_error.hpp"
#include "app/support/xdg.hpp"

namespace qv::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEntryGroup = "[Desktop Entry]";
constexpr std::string_view kGnomeEnabledKey = "X-GNOME-Autostart-enabled";
constexpr std::string_view kHiddenKey = "Hidden";
// Written by the program when it switches the package's entry off itself, so that a switch-off
// by the user can be told apart from it. The desktop's start-up settings write Hidden=true or
// X-GNOME-Autostart-enabled=false and keep the keys they do not know, so a switch-on and a
// switch-off there can leave exactly the keys the program wrote, marker included. The marker's
// value is therefore the modification time (whole seconds since 1970) that the program gives the
// file after writing it: any later write, the desktop's included, changes that time, and the
// switch-off is then the user's.
constexpr std::string_view kSwitchedOffByAppKey = "X-Quorvane-Switched-Off";
const std::string kDeletedSuffix = " (deleted)";

// The keys of the [Desktop Entry] group (the last value of a key repeated wins).
std::map<std::string, std::string, std::less<>> entry_keys(const std::string& text) {
  std::map<std::string, std::string, std::less<>> keys;
  std::istringstream in(text);
  std::string line;
  bool in_group = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_group = line == kEntryGroup;
      continue;
    }
    if (!in_group) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    size_t start = value.find_first_not_of(" \t");
    keys[key] = start == std::string::npos ? std::string() : value.substr(start);
  }
  return keys;
}

bool key_is(const std::map<std::string, std::string, std::less<>>& keys, std::string_view key, std::string_view value) {
  auto it = keys.find(key);
  return it != keys.end() && it->second == value;
}

// An entry the desktop does not start.
bool switched_off(const std::map<std::string, std::string, std::less<>>& keys) {
  return key_is(keys, kHiddenKey, "true") || key_is(keys, kGnomeEnabledKey, "false");
}

// The switch-off as the program writes it: both keys off and the marker, whose time is still the
// file's modification time.
bool switched_off_by_program(const fs::path& entry, const std::map<std::string, std::string, std::less<>>& keys) {
  if (!key_is(keys, kHiddenKey, "true") || !key_is(keys, kGnomeEnabledKey, "false")) return false;
  auto marker = keys.find(kSwitchedOffByAppKey);
  if (marker == keys.end()) return false;
  const std::string& text = marker->second;
  long long seconds = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end != text.data() + text.size()) return false;
  struct stat st {};
  if (::stat(entry.c_str(), &st) != 0) return false;
  return st.st_mtim.tv_sec == seconds && st.st_mtim.tv_nsec == 0;
}

// `text` with the given keys of its [Desktop Entry] group replaced (or added at the group's end)
// and the program's own switch-off marker removed.
std::string with_entry_keys(const std::string& text, const std::vector<std::pair<std::string, std::string>>& values) {
  std::istringstream in(text);
  std::string line, out;
  bool in_group = false, written = false;
  auto write_values = [&] {
    for (const auto& [key, value] : values) out += key + "=" + value + "\n";
    written = true;
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      if (in_group && !written) write_values();
      in_group = line == kEntryGroup;
    } else if (in_group) {
      auto eq = line.find('=');
      std::string key = eq == std::string::npos ? std::string() : line.substr(0, eq);
      while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
      bool replaced = key == kSwitchedOffByAppKey;
      for (const auto& value : values) replaced = replaced || value.first == key;
      if (replaced) continue;
    }
    out += line + "\n";
  }
  if (!written) {
    if (!in_group) out += std::string(kEntryGroup) + "\n";
    write_values();
  }
  return out;
}

// The file's bytes; none when it does not exist; the system's error text when it cannot be read.
Result<std::optional<std::string>> read_entry(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(os_error_text(ec));
  if (!fs::exists(status)) return std::optional<std::string>();
  if (fs::is_directory(status)) return fail(os_error_text(EISDIR));
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(last_os_error_text());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return fail(last_os_error_text());
  return std::optional<std::string>(bytes.str());
}

Status write_entry(const fs::path& folder, const std::string& text) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(os_error_text(ec));
  auto written = fileops::write_atomically(folder / kAutostartFileName, text);
  if (!written) return fail(os_error_text(written.error().error_number));
  return ok();
}

// Restores the user's entry as it was before a write that the desktop cannot load.
void restore_entry(const fs::path& folder, const std::optional<std::string>& before) {
  if (before) {
    (void)write_entry(folder, *before);
  } else {
    std::error_code ec;
    fs::remove(folder / kAutostartFileName, ec);
  }
}

std::string own_entry(const fs::path& executable) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Quorvane\n"
      "Comment=Private local meeting recorder and transcription app \u2014 Quorvane\n"
      "Exec={}\n"
      "Terminal=false\n"
      "{}=true\n",
      desktop_exec_argument(executable.string()), kGnomeEnabledKey);
}

// The package's entry: its path and bytes, or the lookup's error text.
Result<std::pair<fs::path, std::string>> find_package_entry(const LaunchAtLoginPlaces& places) {
  for (const fs::path& folder : places.system_autostart) {
    fs::path path = folder / kAutostartFileName;
    auto bytes = read_entry(path);
    if (!bytes) return fail(fmt::format("StartupTask lookup failed: {}", bytes.error()));
    if (*bytes) return std::pair{path, std::move(**bytes)};
  }
  return fail(fmt::format("StartupTask '{}' not available: {}", kStartupTaskId, os_error_text(ENOENT)));
}

}  // namespace

std::string desktop_exec_argument(std::string_view path) {
  // Inside double quotes, the quoting rules reserve ", `, $ and \: each gets a backslash.
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // Then the rules of string values (applied by readers first) and of field codes.
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      case '%': value += "%%"; break;
      default: value += c;
    }
  }
  return value;
}

Result<fs::path> installed_program(const fs::path& executable) {
  if (executable.empty()) return fail("Launch at login could not be enabled: the program's own path cannot be read");
  std::string path = executable.string();
  if (!path.ends_with(kDeletedSuffix)) return executable;
  // The running file was replaced (an update) or removed: the program now at its path starts.
  fs::path installed = path.substr(0, path.size() - kDeletedSuffix.size());
  std::error_code ec;
  if (fs::is_regular_file(installed, ec) && ::access(installed.c_str(), X_OK) == 0) return installed;
  return fail(fmt::format(
      "Launch at login could not be enabled: Quorvane is no longer installed at {}. Start it from where it is "
      "installed now and try again.",
      installed.string()));
}

LaunchAtLoginPlaces current_launch_at_login_places(ShellPort* shell) {
  LaunchAtLoginPlaces places;
  if (shell != nullptr) {
    places.desktop_loads = [shell](const fs::path& entry) { return shell->check_autostart_entry(entry); };
  }
  fs::path config = xdg::roaming_data_home().value_or(fs::path(".") / ".config");
  places.user_autostart = config / "autostart";
  const char* dirs = std::getenv("XDG_CONFIG_DIRS");
  std::string list = dirs && *dirs ? dirs : "/etc/xdg";
  std::istringstream in(list);
  std::string dir;
  while (std::getline(in, dir, ':')) {
    if (!dir.empty() && fs::path(dir).is_absolute()) places.system_autostart.push_back(fs::path(dir) / "autostart");
  }
  std::error_code ec;
  places.executable = fs::read_symlink("/proc/self/exe", ec);
  places.packaged = is_packaged_install();
  return places;
}

Result<StartupTaskState> startup_task_state(const LaunchAtLoginPlaces& places) {
  auto package_entry = find_package_entry(places);
  if (!package_entry) return fail(package_entry.error());
  auto package_keys = entry_keys(package_entry->second);
  // An entry hidden where it is installed for everyone is the administrator's choice.
  if (key_is(package_keys, kHiddenKey, "true")) return StartupTaskState::DisabledByPolicy;
  auto user = read_entry(places.user_autostart / kAutostartFileName);
  if (!user) return fail(fmt::format("StartupTask lookup failed: {}", user.error()));
  if (*user) {
    auto keys = entry_keys(**user);
    if (!switched_off(keys)) return StartupTaskState::Enabled;
    return switched_off_by_program(places.user_autostart / kAutostartFileName, keys) ? StartupTaskState::Disabled
                                                                                     : StartupTaskState::DisabledByUser;
  }
  return switched_off(package_keys) ? StartupTaskState::Disabled : StartupTaskState::Enabled;
}

Status enable_autostart(const LaunchAtLoginPlaces& places) {
  if (!places.packaged) {
    auto program = installed_program(places.executable);
    if (!program) return fail(program.error());
    // What to put back when the desktop cannot load the new entry (unreadable: nothing).
    auto before = read_entry(places.user_autostart / kAutostartFileName).value_or(std::nullopt);
    if (auto written = write_entry(places.user_autostart, own_entry(*program)); !written) {
      return fail(fmt::format("Could not write the launch-at-login entry: {}", written.error()));
    }
    if (!places.desktop_loads) return ok();
    // Read back as the desktop reads it: an entry it cannot load starts nothing.
    auto loads = places.desktop_loads(places.user_autostart / kAutostartFileName);
    if (loads) return ok();
    restore_entry(places.user_autostart, before);
    std::string hint =
        program->string().find('%') == std::string::npos
            ? std::string()
            : " The desktop cannot start a program whose path holds \"%\": move Quorvane to another folder.";
    return fail(fmt::format("Launch at login could not be enabled: the desktop cannot start {} ({}).{}",
                            program->string(), loads.error(), hint));
  }
  auto state = startup_task_state(places);
  if (!state) return fail(state.error());
  switch (*state) {
    case StartupTaskState::Enabled:
    case StartupTaskState::EnabledByPolicy:
      return ok();
    case StartupTaskState::DisabledByUser:
      return fail(kSwitchedOffByUserText);
    case StartupTaskState::DisabledByPolicy:
      return fail("Launch at login is disabled by system policy.");
    case StartupTaskState::Disabled:
      break;
  }
  auto package_entry = find_package_entry(places);
  if (!package_entry) return fail(package_entry.error());
  std::string text = with_entry_keys(package_entry->second,
                                     {{std::string(kHiddenKey), "false"}, {std::string(kGnomeEnabledKey), "true"}});
  if (auto written = write_entry(places.user_autostart, text); !written) return written;
  auto after = startup_task_state(places);
  if (!after) return fail(after.error());
  if (*after == StartupTaskState::Enabled || *after == StartupTaskState::EnabledByPolicy) return ok();
  return fail(fmt::format("Launch at login could not be enabled (state {})", static_cast<int>(*after)));
}

Status disable_autostart(const LaunchAtLoginPlaces& places) {
  if (!places.packaged) {
    std::error_code ec;
    // No entry means nothing starts at login: there is nothing to remove.
    fs::remove(places.user_autostart / kAutostartFileName, ec);
    if (ec) return fail(fmt::format("Could not remove the launch-at-login entry: {}", os_error_text(ec)));
    return ok();
  }
  auto package_entry = find_package_entry(places);
  if (!package_entry) return fail(package_entry.error());
  // A whole number of seconds (even: some file systems keep no finer time), in the past.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  const long long stamp = now.count() - now.count() % 2;
  std::string text = with_entry_keys(package_entry->second,
                                     {{std::string(kHiddenKey), "true"},
                                      {std::string(kGnomeEnabledKey), "false"},
                                      {std::string(kSwitchedOffByAppKey), fmt::format("{}", stamp)}});
  if (auto written = write_entry(places.user_autostart, text); !written) return written;
  const fs::path entry = places.user_autostart / kAutostartFileName;
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(stamp), 0}};
  if (::utimensat(AT_FDCWD, entry.c_str(), times, 0) != 0) return fail(last_os_error_text());
  return ok();
}

Result<bool> is_autostart_enabled(const LaunchAtLoginPlaces& places) {
  if (places.packaged) {
    auto state = startup_task_state(places);
    if (!state) return fail(state.error());
    return *state == StartupTaskState::Enabled || *state == StartupTaskState::EnabledByPolicy;
  }
  auto entry = read_entry(places.user_autostart / kAutostartFileName);
  if (!entry) return fail(fmt::format("Could not read the launch-at-login entry: {}", entry.error()));
  if (!*entry) return false;
  if (switched_off(entry_keys(**entry))) return false;
  // Present and on, but started only when the desktop can load it.
  return !places.desktop_loads || places.desktop_loads(places.user_autostart / kAutostartFileName).has_value();
}

void register_launch_at_login_commands(CommandTable& table) {
  using Context = const CommandContext&;
  table.add({"enable_autostart", CommandMode::Inline, [](const InvokeCall&, Context context) -> Result<json::Json> {
               auto done = enable_autostart(current_launch_at_login_places(context.shell));
               if (!done) return fail(done.error());
               return json::Json(nullptr);
             }});
  table.add({"disable_autostart", CommandMode::Inline, [](const InvokeCall&, Context context) -> Result<json::Json> {
               auto done = disable_autostart(current_launch_at_login_places(context.shell));
               if (!done) return fail(done.error());
               return json::Json(nullptr);
             }});
  table.add({"is_autostart_enabled", CommandMode::Inline, [](const InvokeCall&, Context context) -> Result<json::Json> {
               auto enabled = is_autostart_enabled(current_launch_at_login_places(context.shell));
               if (!enabled) return fail(enabled.error());
               return json::Json(*enabled);
             }});
}

}  // namespace qv::commands

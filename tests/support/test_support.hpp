#pragma once
// Helpers shared by the test programs: temporary folders, environment overrides, a recording
// stand-in for the desktop shell, file helpers.
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/shell_port.hpp"

namespace qv::test {

// Runs `body` while files of this process may not grow beyond `bytes` (a disk that fills up in
// the middle of a write): writes past it fail with EFBIG instead of raising SIGXFSZ.
template <class Body>
auto with_file_size_limit(rlim_t bytes, Body&& body) {
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = bytes;
  setrlimit(RLIMIT_FSIZE, &small);
  auto result = body();
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);
  return result;
}

// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable for the object's life.
class EnvOverride {
 public:
  EnvOverride(std::string name, std::optional<std::string> value);
  ~EnvOverride();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Points HOME and the XDG folders at a temporary home for the object's life.
class TempHome {
 public:
  TempHome();
  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path local_data() const { return dir_.path() / ".local/share"; }
  std::filesystem::path roaming_data() const { return dir_.path() / ".config"; }

 private:
  TempDir dir_;
  EnvOverride home_, data_, config_, state_;
};

// Waits until the condition holds, checking every few milliseconds. The bound only keeps a
// broken test from hanging: it is far beyond what any condition needs, even on a busy machine,
// and is never the property a test asserts. False when the bound passed first.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds bound = std::chrono::seconds(120));

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);
std::filesystem::path source_dir();  // the repository root
std::filesystem::path build_dir();

struct EmittedEvent {
  std::string name;
  std::string payload;  // JSON text
  bool main_only = false;
};

// A ShellPort that records what the core asked of it.
class RecordingShell : public ShellPort {
 public:
  Status emit_all(std::string_view event, std::string payload_json) override;
  Status emit_main(std::string_view event, std::string payload_json) override;
  void set_tray_state(TrayState state) override;
  Status allow_asset_directory(const std::filesystem::path& folder, bool recursive) override;
  void restore_main_window() override;
  Status set_main_window_skip_taskbar(bool hide) override;
  void exit(int code) override;

  std::vector<EmittedEvent> events() const;
  std::vector<EmittedEvent> events_named(std::string_view name) const;
  std::vector<TrayState> tray_states() const;
  std::vector<std::filesystem::path> asset_directories() const;
  int restore_count() const;
  std::optional<int> exit_code() const;
  bool main_window_exists = true;

 private:
  mutable std::mutex mutex_;
  std::vector<EmittedEvent> events_;
  std::vector<TrayState> tray_;
  std::vector<std::filesystem::path> assets_;
  int restores_ = 0;
  std::optional<int> exit_code_;
};

}  // namespace qv::test

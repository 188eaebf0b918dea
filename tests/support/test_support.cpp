/*
 * Gives tests temporary folders, environment overrides, file access, polling and a shell that
 * records calls. The folder and environment helpers undo their work in their destructors, so a
 * test that ends early still cleans up. The recording shell guards its lists with one mutex,
 * because workers may emit while the test reads.
 */
#include "tests/support/test_support.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qv::test {

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so it needs a writable string, which afterwards
  // holds the real path.
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure without throwing a filesystem error out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

EnvOverride::EnvOverride(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copies the old value before setenv can invalidate the pointer. An unset variable leaves old_
  // empty, which differs from one set to an empty string.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) setenv(name_.c_str(), value->c_str(), 1);
  else unsetenv(name_.c_str());
}

EnvOverride::~EnvOverride() {
  if (old_) setenv(name_.c_str(), old_->c_str(), 1);
  else unsetenv(name_.c_str());
}

// Relies on dir_ being declared first: its path exists before the overrides use it, and the
// variables are restored before the folder goes. The XDG folders are named here but not created.
TempHome::TempHome()
    : home_("HOME", dir_.path().string()),
      data_("XDG_DATA_HOME", (dir_.path() / ".local/share").string()),
      config_("XDG_CONFIG_HOME", (dir_.path() / ".config").string()),
      state_("XDG_STATE_HOME", (dir_.path() / ".local/state").string()) {}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  // The steady clock keeps the bound unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    // The condition is tested before the deadline, so it runs at least once and a change during
    // the last sleep still counts.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A file that cannot be opened reads as an empty string, just like an empty one.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates missing parent folders and replaces earlier content.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The folders are also compiled in, for runs outside CTest (and because CTest's environment
// property is not always passed on to discovered tests).
std::filesystem::path source_dir() {
  // The environment wins over the compiled-in folder; an empty value counts as unset.
  if (const char* v = std::getenv("QUORVANE_SOURCE_DIR"); v && *v) return v;
#ifdef QUORVANE_TEST_SOURCE_DIR
  return QUORVANE_TEST_SOURCE_DIR;
#else
  return std::filesystem::current_path();
#endif
}

std::filesystem::path build_dir() {
  if (const char* v = std::getenv("QUORVANE_BUILD_DIR"); v && *v) return v;
#ifdef QUORVANE_TEST_BUILD_DIR
  return QUORVANE_TEST_BUILD_DIR;
#else
  return std::filesystem::current_path();
#endif
}

Status RecordingShell::emit_all(std::string_view event, std::string payload_json) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(event), std::move(payload_json), false});
  return ok();
}

Status RecordingShell::emit_main(std::string_view event, std::string payload_json) {
  std::lock_guard lock(mutex_);
  // A refused event is not recorded.
  if (!main_window_exists) return fail("The main window is not available yet");
  events_.push_back({std::string(event), std::move(payload_json), true});
  return ok();
}

void RecordingShell::set_tray_state(TrayState state) {
  std::lock_guard lock(mutex_);
  tray_.push_back(state);
}

Status RecordingShell::allow_asset_directory(const std::filesystem::path& folder, bool) {
  std::lock_guard lock(mutex_);
  assets_.push_back(folder);
  return ok();
}

void RecordingShell::restore_main_window() {
  std::lock_guard lock(mutex_);
  ++restores_;
}

Status RecordingShell::set_main_window_skip_taskbar(bool) { return ok(); }

// Keeps the code instead of ending the process; a later call replaces it.
void RecordingShell::exit(int code) {
  std::lock_guard lock(mutex_);
  exit_code_ = code;
}

// Returns a copy, so the caller can walk it without the lock while more events arrive.
std::vector<EmittedEvent> RecordingShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<EmittedEvent> RecordingShell::events_named(std::string_view name) const {
  std::vector<EmittedEvent> out;
  // Locking happens inside events(); taking the mutex here as well would deadlock, since it is not
  // recursive.
  for (auto& e : events()) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

std::vector<TrayState> RecordingShell::tray_states() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

std::vector<std::filesystem::path> RecordingShell::asset_directories() const {
  std::lock_guard lock(mutex_);
  return assets_;
}

int RecordingShell::restore_count() const {
  std::lock_guard lock(mutex_);
  return restores_;
}

std::optional<int> RecordingShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

}  // namespace qv::test

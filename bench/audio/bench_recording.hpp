#pragma once
// A recording started the way the app starts one, for the recording benchmarks: a database and a
// recording folder of the benchmark's own, and a shell that takes every event and does nothing.
#include <filesystem>
#include <string_view>

#include "app/app_state.hpp"
#include "app/shell_port.hpp"
#include "app/support/result.hpp"
#include "storage/records.hpp"

namespace qv::bench {

class NullShell final : public ShellPort {
 public:
  Status emit_all(std::string_view, std::string) override { return ok(); }
  Status emit_main(std::string_view, std::string) override { return ok(); }
  void set_tray_state(TrayState) override {}
  Status allow_asset_directory(const std::filesystem::path&, bool) override { return ok(); }
  void restore_main_window() override {}
  Status set_main_window_skip_taskbar(bool) override { return ok(); }
  void exit(int) override {}
};

// Opens (or creates) `folder`/m.sqlite3, records into `folder`/rec and starts recording the
// default microphone and the default output.
Result<Meeting> start_bench_recording(AppState& app, ShellPort& shell, const std::filesystem::path& folder);

}  // namespace qv::bench

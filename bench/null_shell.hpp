#pragma once
// A shell for the benchmarks: it takes every event and call and does nothing. A benchmark that
// watches an event overrides emit_all.
#include <filesystem>
#include <string>
#include <string_view>

#include "app/shell_port.hpp"
#include "app/support/result.hpp"

namespace qv::bench {

class NullShell : public ShellPort {
 public:
  Status emit_all(std::string_view, std::string) override { return ok(); }
  Status emit_main(std::string_view, std::string) override { return ok(); }
  void set_tray_state(TrayState) override {}
  Status allow_asset_directory(const std::filesystem::path&, bool) override { return ok(); }
  void restore_main_window() override {}
  Status set_main_window_skip_taskbar(bool) override { return ok(); }
  void exit(int) override {}
};

}  // namespace qv::bench

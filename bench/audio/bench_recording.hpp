#pragma once
// A recording started the way the app starts one, for the recording benchmarks: a database and a
// recording folder of the benchmark's own.
#include <filesystem>

#include "app/app_state.hpp"
#include "app/shell_port.hpp"
#include "app/support/result.hpp"
#include "bench/null_shell.hpp"
#include "storage/records.hpp"

namespace qv::bench {

// Opens (or creates) `folder`/m.sqlite3, records into `folder`/rec and starts recording the
// default microphone and the default output.
Result<Meeting> start_bench_recording(AppState& app, ShellPort& shell, const std::filesystem::path& folder);

}  // namespace qv::bench

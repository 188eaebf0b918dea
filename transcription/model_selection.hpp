#pragma once
// Keeping the loaded model in step with the user's wishes: the idle watcher that frees an unused
// model, and the selection of another model folder.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "app/app_state.hpp"
#include "app/shell_port.hpp"
#include "app/support/result.hpp"

namespace qv {

inline constexpr std::chrono::seconds IDLE_CHECK_INTERVAL{30};

// True when the model, last used at `last_used_ms`, has been idle strictly longer than
// `timeout_seconds` at `now_ms`. A timeout of 0 never expires.
bool model_idle_expired(std::uint64_t now_ms, std::uint64_t last_used_ms, std::uint64_t timeout_seconds);

// Body of the model idle watcher thread: wakes every `interval` until idle_watcher_stop is set
// and unloads the model when it has been idle longer than the configured time.
void run_model_idle_watcher(AppState& app, ShellPort& shell,
                            std::chrono::milliseconds interval = IDLE_CHECK_INTERVAL);

// Blocking body of `set_model`: points the transcriber at the folder of a catalogue model,
// drops the loaded model, stores the choice in the settings and reports to the page.
Status set_model_worker(AppState& app, ShellPort& shell, std::string_view model_id);

}  // namespace qv

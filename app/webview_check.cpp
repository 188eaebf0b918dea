/*
 * Looks for a webview runtime by asking a reader about each probe in turn until one reports a
 * usable version.
 */
#include "app/webview_check.hpp"

#include "shell/desktop_shell.hpp"

namespace qv {

bool check_webview2_runtime(const WebviewProbeReader& read_version) {
  for (const WebviewProbe& probe : kWebviewProbes) {
    std::optional<std::string> version = read_version(probe);
    // A missing, empty or all-zero version counts as not installed, and the search goes on.
    if (version && !version->empty() && *version != "0.0.0.0") return true;
  }
  return false;
}

WebviewProbeReader platform_webview_probe_reader() {
  return [](const WebviewProbe&) { return shell::webview_runtime_version(); };
}

}  // namespace qv

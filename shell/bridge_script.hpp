#pragma once
// The script the shell puts into the page before its own scripts run: window.quorvane.
#include <string>

namespace qv::shell {
// `media_base` is the address before a local file's encoded path ("http://127.0.0.1:N/token").
std::string bridge_script(const std::string& media_base);
}

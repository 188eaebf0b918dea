#pragma once
// The script the shell puts into the page before its own scripts run: window.quorvane.
#include <string>

namespace qv::shell {
// `media_base` is the address before a local file's encoded path ("http://127.0.0.1:N/token").
// `secret` goes with every call: only this script, put into the app's top frame, knows it, so
// the shell can refuse calls from anywhere else.
std::string bridge_script(const std::string& media_base, const std::string& secret, const std::string& socket = {});
}

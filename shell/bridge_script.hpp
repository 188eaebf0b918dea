#pragma once
// The script the shell puts into the page before its own scripts run: window.quorvane.
namespace qv::shell {
extern const char* const kBridgeScript;
}

#pragma once
// Is the web-view runtime installed? The probe table names where the installed version ("pv")
// is looked for, in order; a reader answers each probe. On Linux every probe is answered with
// the version of the linked WebKitGTK.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

enum class RegistryRoot { LocalMachine, CurrentUser };

struct WebviewProbe {
  RegistryRoot root;
  std::string_view key;
};

inline constexpr std::string_view kWebviewClientKeyWow64 =
    "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr std::string_view kWebviewClientKey =
    "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

inline constexpr std::array<WebviewProbe, 4> kWebviewProbes{{
    {RegistryRoot::LocalMachine, kWebviewClientKeyWow64},
    {RegistryRoot::LocalMachine, kWebviewClientKey},
    {RegistryRoot::CurrentUser, kWebviewClientKeyWow64},
    {RegistryRoot::CurrentUser, kWebviewClientKey},
}};

// The "pv" value of one probe, or none when the key or the value cannot be read.
using WebviewProbeReader = std::function<std::optional<std::string>(const WebviewProbe&)>;

// True when one probe, tried in table order, gives a version that is neither empty nor "0.0.0.0".
bool check_webview2_runtime(const WebviewProbeReader& read_version);

// The reader of this platform: the desktop shell's runtime version for every probe.
WebviewProbeReader platform_webview_probe_reader();

}  // namespace qv

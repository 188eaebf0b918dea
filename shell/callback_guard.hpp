#pragma once
// Every entry from C into our code (GLib sources and signals, GTK and WebKit signals, the URI
// scheme and media server handlers, key grabber and D-Bus callbacks) runs its body through
// `guarded`: an exception must never unwind through the C library's frames, which would end the
// process. A failure is logged with the callback's name; the caller then answers the failure
// where it has someone to answer (the page's call, a D-Bus caller, a web request).
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qv::shell {

// The description of the exception being handled (inside a catch block only), and its record in
// the log under `where`.
std::string log_callback_failure(std::string_view where) noexcept;

// Runs `work`; nothing when it finished, the failure's description when it threw.
template <class Work>
std::optional<std::string> guarded(std::string_view where, Work&& work) noexcept {
  try {
    std::forward<Work>(work)();
    return std::nullopt;
  } catch (...) {
    return log_callback_failure(where);
  }
}

}  // namespace qv::shell

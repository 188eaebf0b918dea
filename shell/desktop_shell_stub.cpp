// Placeholder until the GTK shell lands: start-up links against these.
#include <cstdio>

#include "shell/desktop_shell.hpp"

namespace qv::shell {

int run(AppDescription) { return 0; }
std::optional<std::string> webview_runtime_version() { return std::string("0"); }
void show_error_box(const std::string& caption, const std::string& text) {
  std::fprintf(stderr, "%s\n%s\n", caption.c_str(), text.c_str());
}
void open_with_default_handler(const std::string&) {}

}  // namespace qv::shell

#pragma once
// The names of the desktop functions the page may call (window.quorvane.shell); every other
// name is refused.
#include <string>
#include <string_view>

namespace qv::shell {

bool is_page_function(std::string_view name);
std::string page_function_refusal(std::string_view name);

}  // namespace qv::shell

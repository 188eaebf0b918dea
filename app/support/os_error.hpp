#pragma once
// The text of an operating-system error as the user sees it: the system's message followed by
// " (os error N)".
#include <string>
#include <system_error>

namespace qv {

std::string os_error_text(int error_number);
std::string os_error_text(const std::error_code& code);
// The text of errno as it stands now.
std::string last_os_error_text();

}  // namespace qv

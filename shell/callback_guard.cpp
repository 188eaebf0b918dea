#include "shell/callback_guard.hpp"

#include <exception>

#include "app/support/log.hpp"

namespace qv::shell {

std::string log_callback_failure(std::string_view where) noexcept {
  std::string description = "an unknown failure";
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      description = e.what();
    } catch (...) {
    }
    log::error("quorvane", "{} failed: {}", where, description);
  } catch (...) {
    // Not even the record could be written: the description is still answered.
  }
  return description;
}

}  // namespace qv::shell

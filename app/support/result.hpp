#pragma once
// Errors are values: an operation returns its result or the user-facing sentence that explains
// why it failed. Nothing throws across a module boundary.
#include <expected>
#include <string>
#include <utility>

namespace qv {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

inline Status ok() { return {}; }

}  // namespace qv

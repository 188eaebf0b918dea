#include "storage/database.hpp"

#include <sqlite3.h>

namespace qv {

Database::~Database() {
  if (handle_) sqlite3_close_v2(handle_);
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (handle_) sqlite3_close_v2(handle_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

}  // namespace qv

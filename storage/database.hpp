#pragma once
// The one database connection (SQLite). Light header: no SQLite include.
struct sqlite3;

namespace qv {

class Database {
 public:
  Database() = default;
  explicit Database(sqlite3* handle) : handle_(handle) {}
  ~Database();
  Database(Database&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sqlite3* raw() const { return handle_; }
  bool is_open() const { return handle_ != nullptr; }

 private:
  sqlite3* handle_ = nullptr;
};

}  // namespace qv

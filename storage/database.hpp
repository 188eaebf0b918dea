#pragma once
// The one database connection (SQLite) with its statements and transactions. Light header: no
// SQLite include. Parameters are always bound by position (1-based); columns are read by
// position (0-based).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/support/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qv {

class Database;

// One prepared statement. Binding errors are kept and reported by the next step().
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3_stmt* handle, sqlite3* db) : handle_(handle), db_(db) {}
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Statement& bind(int index, std::nullopt_t);
  Statement& bind(int index, const std::optional<std::string>& value);

  // True when a row is ready to be read, false when the statement has finished.
  Result<bool> step();
  // Steps until the statement has finished; rows are ignored.
  Status run();
  // Makes the statement ready to run again; bindings stay.
  void reset();

  int column_count() const;
  bool is_null(int column) const;
  // The column as text; none for NULL, and none for a value that is not text when `strict`.
  std::optional<std::string> text(int column) const;
  // Like text(), but a value stored as a number or blob (not text) also reads as none.
  std::optional<std::string> strict_text(int column) const;
  std::optional<double> real(int column) const;
  std::optional<std::int64_t> integer(int column) const;

  sqlite3_stmt* raw() const { return handle_; }

 private:
  sqlite3_stmt* handle_ = nullptr;
  sqlite3* db_ = nullptr;
  std::optional<std::string> bind_error_;
};

class Transaction;

class Database {
 public:
  Database() = default;
  explicit Database(sqlite3* handle) : handle_(handle) {}
  ~Database();
  Database(Database&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens (creating when missing) a database file for reading and writing. The path is a plain
  // file name, never a URI. ":memory:" opens a private in-memory database. SQLite's own
  // connection mutex is off (callers serialise use), extended result codes are on and the busy
  // timeout is 5000 ms. The error is SQLite's text.
  static Result<Database> open(const std::filesystem::path& path);
  static Result<Database> open_in_memory();

  sqlite3* raw() const { return handle_; }
  bool is_open() const { return handle_ != nullptr; }

  // Runs one or more statements separated by semicolons.
  Status execute(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // The text of the connection's most recent error, and its extended result code.
  std::string error_message() const;
  int error_code() const;
  // True once any statement on this connection met a damaged database file (SQLite's "malformed"
  // or "not a database"). From then on the connection is read-only (query_only), so nothing is
  // written into a file known to be damaged.
  bool damage_seen() const;
  // The file behind the connection; empty for an in-memory database.
  std::string file_name() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

  // BEGIN; the transaction rolls back when dropped before commit().
  Result<Transaction> begin();

 private:
  sqlite3* handle_ = nullptr;
};

class Transaction {
 public:
  explicit Transaction(Database& db) : db_(&db) {}
  ~Transaction();
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;

  Status commit();
  void rollback();

 private:
  Database* db_;
};

}  // namespace qv

/*
 * Wraps SQLite connections, prepared statements and transactions in owning objects that report
 * failures as results carrying SQLite's message. A statement is prepared, bound, stepped and then
 * read column by column; binding errors are held back until the step. When an operation reports a
 * damaged file, the connection itself is switched to read-only, and that switch doubles as the
 * record of the damage.
 */
#include "storage/database.hpp"

#include <sqlite3.h>

#include <utility>

namespace qv {

namespace {

// Prefers the connection's detailed message to the general text for the code. It must be called
// before any other SQLite call on the connection, which could replace the message.
std::string message_of(sqlite3* db, int code) {
  if (db) {
    const char* m = sqlite3_errmsg(db);
    if (m && *m) return m;
  }
  return sqlite3_errstr(code);
}

Result<Database> open_with(const std::string& name) {
  sqlite3* handle = nullptr;
  // NOMUTEX turns off SQLite's locking of the connection, so a connection and its statements must
  // not be used by two threads at once.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(name.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = handle ? message_of(handle, rc) : sqlite3_errstr(rc);
    // SQLite usually hands out a handle even when opening fails. It has to be closed, but only
    // after its message was read.
    if (handle) sqlite3_close_v2(handle);
    return fail(std::move(text));
  }
  sqlite3_extended_result_codes(handle, 1);
  // A locked database is retried for up to 5 seconds before the call fails as busy.
  sqlite3_busy_timeout(handle, 5000);
  return Database(handle);
}

bool is_damage(int code) {
  // Extended codes keep the primary code in the low byte: SQLITE_CORRUPT_VTAB is 267, and 267 &
  // 0xff is 11, SQLITE_CORRUPT.
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// A damaged file is read on but never written again through this connection.
void note_failure(sqlite3* db, int code) {
  if (db && is_damage(code)) sqlite3_exec(db, "PRAGMA query_only = 1", nullptr, nullptr, nullptr);
}

}  // namespace

// --- Statement ---

Statement::~Statement() {
  if (handle_) sqlite3_finalize(handle_);
}

Statement::Statement(Statement&& other) noexcept
    : handle_(other.handle_), db_(other.db_), bind_error_(std::move(other.bind_error_)) {
  // Clearing the source keeps the handle from being finalized twice.
  other.handle_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (handle_) sqlite3_finalize(handle_);
    handle_ = other.handle_;
    db_ = other.db_;
    bind_error_ = std::move(other.bind_error_);
    other.handle_ = nullptr;
  }
  return *this;
}

// Keeps only the first binding error so that bind calls can be chained; step() then reports it and
// does not run the statement. reset() does not clear it.
#define QV_BIND_CHECK(call)                                         \
  do {                                                              \
    const int rc_ = (call);                                         \
    if (rc_ != SQLITE_OK && !bind_error_) bind_error_ = message_of(db_, rc_); \
  } while (0)

Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not live until step(). The
  // explicit size keeps embedded zero bytes.
  QV_BIND_CHECK(sqlite3_bind_text64(handle_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}
Statement& Statement::bind(int index, double value) {
  QV_BIND_CHECK(sqlite3_bind_double(handle_, index, value));
  return *this;
}
Statement& Statement::bind(int index, std::int64_t value) {
  QV_BIND_CHECK(sqlite3_bind_int64(handle_, index, value));
  return *this;
}
Statement& Statement::bind(int index, std::nullopt_t) {
  QV_BIND_CHECK(sqlite3_bind_null(handle_, index));
  return *this;
}
Statement& Statement::bind(int index, const std::optional<std::string>& value) {
  if (value) return bind(index, std::string_view(*value));
  return bind(index, std::nullopt);
}
#undef QV_BIND_CHECK

Result<bool> Statement::step() {
  if (bind_error_) return fail(*bind_error_);
  const int rc = sqlite3_step(handle_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  std::string text = message_of(db_, rc);
  sqlite3_reset(handle_);
  note_failure(db_, rc);
  return fail(std::move(text));
}

// Steps to the end and discards any rows.
Status Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return fail(r.error());
    if (!*r) return ok();
  }
}

// Makes the statement ready to run again with its bound values kept.
void Statement::reset() { sqlite3_reset(handle_); }

int Statement::column_count() const { return sqlite3_column_count(handle_); }

bool Statement::is_null(int column) const { return sqlite3_column_type(handle_, column) == SQLITE_NULL; }

std::optional<std::string> Statement::text(int column) const {
  if (sqlite3_column_type(handle_, column) == SQLITE_NULL) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(handle_, column));
  // Asked after sqlite3_column_text, which may convert the value, so that the length is that of
  // the converted text.
  const int n = sqlite3_column_bytes(handle_, column);
  if (!p) return std::string();
  return std::string(p, static_cast<size_t>(n));
}

// Reads without conversion: a stored integer 42 gives nothing here, while text() gives "42".
std::optional<std::string> Statement::strict_text(int column) const {
  if (sqlite3_column_type(handle_, column) != SQLITE_TEXT) return std::nullopt;
  return text(column);
}

std::optional<double> Statement::real(int column) const {
  const int t = sqlite3_column_type(handle_, column);
  // Integers count as real numbers, but text such as "1.5" does not.
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_double(handle_, column);
}

std::optional<std::int64_t> Statement::integer(int column) const {
  if (sqlite3_column_type(handle_, column) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(handle_, column);
}

// --- Database ---

Database::~Database() {
  // With close_v2 the connection lingers until its last statement is finalized, so a Statement may
  // be destroyed after its Database.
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

Result<Database> Database::open(const std::filesystem::path& path) {
  // SQLite may be built to read any name beginning with "file:" as a URI whatever the open
  // flags say; such a name can only be relative, and "./" in front keeps it a plain file name.
  std::string name = path.string();
  if (name.starts_with("file:")) name.insert(0, "./");
  return open_with(name);
}

Result<Database> Database::open_in_memory() { return open_with(":memory:"); }

Status Database::execute(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  std::string owned(sql);
  char* err = nullptr;
  const int rc = sqlite3_exec(handle_, owned.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string text = err ? std::string(err) : message_of(handle_, rc);
    sqlite3_free(err);
    note_failure(handle_, sqlite3_extended_errcode(handle_));
    return fail(std::move(text));
  }
  return ok();
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Compiles only the first statement in the text; anything after it is ignored.
  const int rc = sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    std::string text = message_of(handle_, rc);
    note_failure(handle_, rc);
    return fail(std::move(text));
  }
  return Statement(stmt, handle_);
}

std::string Database::error_message() const { return handle_ ? sqlite3_errmsg(handle_) : "database is not open"; }

int Database::error_code() const { return handle_ ? sqlite3_extended_errcode(handle_) : SQLITE_MISUSE; }

bool Database::damage_seen() const {
  if (!handle_) return false;
  sqlite3_stmt* stmt = nullptr;
  // Reads back the switch set by note_failure(), so query_only turned on by any other means also
  // counts as damage.
  if (sqlite3_prepare_v2(handle_, "PRAGMA query_only", -1, &stmt, nullptr) != SQLITE_OK) return false;
  const bool on = sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int(stmt, 0) != 0;
  sqlite3_finalize(stmt);
  return on;
}

std::string Database::file_name() const {
  const char* name = handle_ ? sqlite3_db_filename(handle_, "main") : nullptr;
  return name ? name : "";
}

std::int64_t Database::changes() const { return sqlite3_changes64(handle_); }

// The transaction refers to this object, which must therefore outlive it and not be moved from
// meanwhile.
Result<Transaction> Database::begin() {
  if (auto s = execute("BEGIN"); !s) return fail(s.error());
  return Transaction(*this);
}

// --- Transaction ---

Transaction::~Transaction() { rollback(); }

Status Transaction::commit() {
  // A transaction that has already ended counts as success, so a second commit() does nothing.
  if (!db_) return ok();
  auto s = db_->execute("COMMIT");
  if (!s) {
    // A failed COMMIT, for instance on a busy database, can leave the transaction open, so it is
    // rolled back and cannot be retried through this object.
    rollback();
    return s;
  }
  db_ = nullptr;
  return ok();
}

void Transaction::rollback() {
  if (!db_) return;
  // SQLite rolls back by itself after some errors and is then in autocommit mode, where another
  // ROLLBACK would fail.
  if (!sqlite3_get_autocommit(db_->raw())) (void)db_->execute("ROLLBACK");
  db_ = nullptr;
}

}  // namespace qv

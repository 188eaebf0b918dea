/*
 * Turns the rows of the meetings query into JSON text as they are stepped through. Each row is
 * checked in full before its first character is written, so a refused row leaves no half-written
 * object behind. One column table drives both the check and the writing. The whole list is
 * produced by the batch function with a limit that is never reached, so both forms give the same
 * elements.
 */
#include "storage/meeting_list_json.hpp"

#include <sqlite3.h>

#include <limits>
#include <string_view>

#include "app/support/json.hpp"
#include "storage/meeting_queries.hpp"

namespace qv {

namespace {

// The first three kinds are checked by row_is_readable. The lists, the map and the flag fall back
// to a lenient reading and never cause a row to be refused.
enum class Kind { Text, OptionalText, Number, StringList, StringMap, NumberList, Flag };

struct Column {
  const char* key;  // with its quotes and colon, as written
  // Position in the select list of kMeetingColumns; a column inserted there shifts the index of
  // each later one.
  int index;
  Kind kind;
};

// The record's keys in their declared order, each with its column in kMeetingColumns.
constexpr Column kColumns[] = {
    {"\"id\":", 0, Kind::Text},
    {"\"title\":", 1, Kind::Text},
    {"\"status\":", 2, Kind::Text},
    {"\"started_at\":", 3, Kind::Text},
    {"\"ended_at\":", 4, Kind::OptionalText},
    {"\"duration_seconds\":", 5, Kind::Number},
    {"\"microphone_path\":", 6, Kind::Text},
    {"\"system_audio_path\":", 7, Kind::Text},
    {"\"mixed_audio_path\":", 8, Kind::OptionalText},
    {"\"transcript\":", 9, Kind::Text},
    {"\"summary\":", 10, Kind::Text},
    {"\"action_items\":", 11, Kind::StringList},
    {"\"local_notes\":", 12, Kind::StringMap},
    {"\"processing_error\":", 13, Kind::OptionalText},
    {"\"created_at\":", 14, Kind::Text},
    {"\"template_id\":", 15, Kind::OptionalText},
    {"\"transcription_model\":", 16, Kind::OptionalText},
    {"\"language\":", 17, Kind::OptionalText},
    {"\"auto_summary\":", 18, Kind::Flag},
    {"\"highlights\":", 19, Kind::NumberList},
};

// The view points into SQLite's own memory and ends with the next step of the statement, so it
// must be used at once. The text is fetched before its length because that call may convert the
// value, and the byte count then fits the converted text.
std::string_view column_text(const Statement& row, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row.raw(), column));
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(row.raw(), column))};
}

// What meeting_from_row refuses: a text column that is not text, an optional one that is neither
// NULL nor text, a duration that is not a number.
bool row_is_readable(const Statement& row) {
  for (const Column& c : kColumns) {
    const int type = sqlite3_column_type(row.raw(), c.index);
    switch (c.kind) {
      case Kind::Text:
        if (type != SQLITE_TEXT) return false;
        break;
      case Kind::OptionalText:
        if (type != SQLITE_NULL && type != SQLITE_TEXT) return false;
        break;
      case Kind::Number:
        // SQLite types each value, not just the column, so a whole number of seconds can arrive as
        // an integer.
        if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return false;
        break;
      default: break;
    }
  }
  return true;
}

void append_value(std::string& out, const Statement& row, const Column& c) {
  switch (c.kind) {
    case Kind::Text: json::append_compact_string(out, column_text(row, c.index)); return;
    case Kind::OptionalText:
      if (row.is_null(c.index)) out += "null";
      else json::append_compact_string(out, column_text(row, c.index));
      return;
    // Dereferenced without a test because row_is_readable has already accepted the type.
    case Kind::Number: json::append_compact_number(out, *row.real(c.index)); return;
    // NULL counts as 0 and is written as false.
    case Kind::Flag: out += row.integer(c.index).value_or(0) != 0 ? "true" : "false"; return;
    case Kind::StringList: {
      out += '[';
      bool first = true;
      // Uses the same lenient readers as meeting_from_row, which keeps this text equal to that of
      // the serialised records.
      for (const auto& item : json::lenient_string_list(row.strict_text(c.index))) {
        if (!first) out += ',';
        first = false;
        json::append_compact_string(out, item);
      }
      out += ']';
      return;
    }
    case Kind::StringMap: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : json::lenient_string_map(row.strict_text(c.index))) {
        if (!first) out += ',';
        first = false;
        json::append_compact_string(out, key);
        out += ':';
        json::append_compact_string(out, value);
      }
      out += '}';
      return;
    }
    case Kind::NumberList: {
      out += '[';
      bool first = true;
      for (double value : json::lenient_number_list(row.strict_text(c.index))) {
        if (!first) out += ',';
        first = false;
        json::append_compact_number(out, value);
      }
      out += ']';
      return;
    }
  }
}

}  // namespace

Status meetings_json_batches(Database& db, std::size_t batch_bytes, const std::function<void(std::string&&)>& batch) {
  std::string out;
  auto walked = for_each_meeting_row(db, [&](const Statement& row) {
    if (!row_is_readable(row)) return;
    // An empty buffer marks the start of a batch, so the first object opens the array and later
    // ones are set off by a comma.
    out += out.empty() ? "[{" : ",{";
    bool first_key = true;
    for (const Column& c : kColumns) {
      if (!first_key) out += ',';
      first_key = false;
      out += c.key;
      append_value(out, row, c);
    }
    out += '}';
    // Tested after a whole row, so a batch can exceed the limit but never splits a meeting. With a
    // limit of 100 and objects of 60 bytes, the buffer holds 61 after the first row and 122 after
    // the second, and is then handed over.
    if (out.size() >= batch_bytes) {
      out += ']';
      batch(std::move(out));
      // A moved-from string has no guaranteed content, and the test for an empty buffer above
      // depends on it being empty.
      out = std::string();
    }
  });
  // Rows gathered since the last batch are dropped on an error.
  if (!walked) return walked;
  if (!out.empty()) {
    out += ']';
    batch(std::move(out));
  }
  return ok();
}

Result<std::string> meetings_json(Database& db) {
  std::string whole;
  // With this limit the callback runs at most once, after the last row, so the assignment never
  // overwrites an earlier batch.
  auto walked = meetings_json_batches(db, std::numeric_limits<std::size_t>::max(),
                                      [&](std::string&& text) { whole = std::move(text); });
  if (!walked) return fail(walked.error());
  // No rows means no batch, which has to become an empty array here.
  return whole.empty() ? "[]" : whole;
}

}  // namespace qv

#pragma once
// The one JSON library (nlohmann, insertion-ordered objects) and the conventions every record
// follows:
// - written compact (no white space) or pretty (two-space indent), keys in declared order;
// - floats in the shortest form that reads back, whole numbers with ".0", NaN and infinities
//   as null; non-ASCII text as UTF-8; invalid UTF-8 replaced by U+FFFD;
// - strict reading: a key given twice fails with "duplicate field `k`", the first absent
//   required key in declared order fails with "missing field `k`", unknown keys are skipped,
//   only white space may follow the value.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/support/result.hpp"

namespace qv::json {

using Json = nlohmann::ordered_json;

std::string to_compact(const Json& value);
std::string to_pretty(const Json& value);

// A number for a JSON document: NaN and infinities become null.
Json number(double value);
Json optional_text(const std::optional<std::string>& value);

// Append to `out` exactly what to_compact writes for Json(text) and for number(value), without
// building a document: for answers large enough that holding a document beside the text costs.
void append_compact_string(std::string& out, std::string_view text);
void append_compact_number(std::string& out, double value);

// Where an object sits in a document: the keys and array positions that lead to it, outermost
// first, an array element written "[]"; the document itself has the empty path.
using ObjectPath = std::vector<std::string>;

struct ParseOptions {
  bool reject_duplicate_keys = true;
  // When set, a repeated key fails only where this accepts it: a record's reader passes its own
  // keys, so that values it skips may hold anything. Unset, every key of every object counts.
  // A repeated key that is not checked keeps its last value.
  std::function<bool(const ObjectPath& path, std::string_view key)> checks_duplicate = nullptr;
  // Documents nested this deep or deeper fail.
  int max_depth = 128;
  // A leading byte-order mark fails the read instead of being skipped.
  bool reject_byte_order_mark = true;
};

Result<Json> parse(std::string_view text, const ParseOptions& options = {});

// How a value is named in a type error: `string "x"`, `integer 5`, `floating point 1.5`,
// `boolean true`, `null`, `map`, `sequence`.
std::string describe(const Json& value);
// "invalid type: string \"true\", expected a boolean"
std::string invalid_type(const Json& found, std::string_view expected);

// Typed value readers; `expected` names the wanted type in the error ("a string", "u64").
Result<std::string> read_string(const Json& v);
Result<bool> read_bool(const Json& v);
Result<std::uint64_t> read_u64(const Json& v);
Result<std::uint32_t> read_u32(const Json& v);
Result<std::int64_t> read_i64(const Json& v);
Result<double> read_f64(const Json& v);
Result<std::optional<std::string>> read_optional_string(const Json& v);
Result<std::vector<std::string>> read_string_list(const Json& v);

// Reads one JSON object into a record. Fields are listed in declared order; the object's
// entries are visited in document order (a reader's error ends the read), then the absent
// fields are examined in declared order: the first absent required one fails with
// "missing field `k`", the others get their defaults.
struct Field {
  std::string_view key;
  std::function<Status(const Json&)> read;
  // Empty: the field is required.
  std::function<void()> set_default;
};

Status read_object(const Json& value, std::string_view struct_name, std::initializer_list<Field> fields);

// Convenience builders for Field.
template <class T>
Field required(std::string_view key, T& target, Result<T> (*reader)(const Json&)) {
  return Field{key, [&target, reader](const Json& v) -> Status {
                 auto r = reader(v);
                 if (!r) return fail(r.error());
                 target = std::move(*r);
                 return ok();
               },
               {}};
}
template <class T, class D>
Field defaulted(std::string_view key, T& target, Result<T> (*reader)(const Json&), D fallback) {
  return Field{key, [&target, reader](const Json& v) -> Status {
                 auto r = reader(v);
                 if (!r) return fail(r.error());
                 target = std::move(*r);
                 return ok();
               },
               [&target, fallback]() { target = fallback; }};
}

// JSON text kept in a database column: NULL, unparsable text or a value of another shape
// reads as empty.
std::vector<std::string> lenient_string_list(const std::optional<std::string>& text);
std::vector<double> lenient_number_list(const std::optional<std::string>& text);
std::map<std::string, std::string> lenient_string_map(const std::optional<std::string>& text);

}  // namespace qv::json

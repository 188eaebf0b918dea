/*
 * Turns JSON text into typed values and back, on top of nlohmann's ordered document type. Writing
 * goes through dump, or through two append functions that put the same text straight into a
 * string. Strict reading starts in parse, whose callback tracks the open containers to catch
 * repeated keys and deep nesting; read_object then hands the entries of a parsed object to field
 * readers, which return a value or a worded error. The lenient readers for stored text first try a
 * small scanner for plain lists and maps, then fall back on parse, and give an empty result when
 * the text or its shape does not fit.
 */
#include "app/support/json.hpp"

#include <array>
#include <charconv>
#include <iterator>

#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

namespace qv::json {

std::string to_compact(const Json& value) {
  // An indent of -1 means a single line, and false keeps non-ASCII text unescaped. The replace
  // handler matters because dump's default handler throws on invalid UTF-8.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

Json number(double value) {
  // The document itself then holds null, not a float that merely prints as null, so is_null is
  // true and read_f64 refuses it.
  if (!std::isfinite(value)) return nullptr;
  return value;
}

Json optional_text(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

namespace {

// The bytes a JSON string holds as they are: printable ASCII but the quote and the backslash,
// and every byte of a multi-byte sequence (checked separately).
constexpr std::array<bool, 256> kVerbatim = [] {
  std::array<bool, 256> table{};
  // Entries from 0x80 up are true as well, but append_compact_string tests for those bytes before
  // it trusts the table. 0x7F counts as verbatim, as the library also leaves it unescaped when not
  // forcing ASCII.
  for (int c = 0x20; c < 256; ++c) table[c] = c != '"' && c != '\\';
  return table;
}();

// The length of the well-formed UTF-8 sequence starting at `at` (lead byte 0x80 or above), 0 when
// it is not one (the Unicode standard's table of well-formed byte sequences).
std::size_t utf8_sequence(std::string_view s, std::size_t at) {
  // Reading past the end gives 0, which lies outside every continuation range, so a sequence cut
  // off by the end of the text fails without separate length checks.
  const auto byte = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  const unsigned lead = byte(at);
  const auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  if (in(lead, 0xC2, 0xDF)) return in(byte(at + 1), 0x80, 0xBF) ? 2 : 0;
  if (in(lead, 0xE0, 0xEF)) {
    // The second byte has tighter bounds after two leads: E0 needs at least A0, which excludes
    // overlong forms, and ED at most 9F, which excludes surrogates. So E2 82 AC gives 3, and ED A0
    // 80 gives 0.
    const unsigned lo = lead == 0xE0 ? 0xA0 : 0x80, hi = lead == 0xED ? 0x9F : 0xBF;
    return in(byte(at + 1), lo, hi) && in(byte(at + 2), 0x80, 0xBF) ? 3 : 0;
  }
  if (in(lead, 0xF0, 0xF4)) {
    // After F0 the second byte starts at 90, excluding overlong forms; after F4 it stops at 8F,
    // the limit set by U+10FFFF.
    const unsigned lo = lead == 0xF0 ? 0x90 : 0x80, hi = lead == 0xF4 ? 0x8F : 0xBF;
    return in(byte(at + 1), lo, hi) && in(byte(at + 2), 0x80, 0xBF) && in(byte(at + 3), 0x80, 0xBF) ? 4 : 0;
  }
  // Reached by stray continuation bytes (80 to BF), by C0 and C1, which could only start overlong
  // forms, and by F5 and above.
  return 0;
}

}  // namespace

// Copies unescaped stretches in one go: `run` marks the first byte not yet copied and `i` the byte
// being looked at. For a"b the quote at index 1 flushes "a", writes the escape and sets run to 2,
// and the final append adds "b". `text` must not point into `out`, because growing `out` may move
// its storage.
void append_compact_string(std::string& out, std::string_view text) {
  const std::size_t mark = out.size();
  out += '"';
  std::size_t run = 0, i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80 && kVerbatim[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t length = utf8_sequence(text, i);
      if (length == 0) {
        // Invalid UTF-8: the library's own replacement, whatever form it takes.
        out.resize(mark);
        // Everything appended since `mark` is dropped and the whole text is converted again,
        // because the replacement cannot be joined to a half-written string.
        out += to_compact(Json(std::string(text)));
        return;
      }
      i += length;
      continue;
    }
    out.append(text.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
    }
    run = ++i;
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

void append_compact_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Whole numbers below 10^15 are written with all their digits and ".0"; anything else in the
  // library's shortest form.
  if (value == std::trunc(value) && std::fabs(value) < 1e15 && !(value == 0 && std::signbit(value))) {
    // The cast is exact, since the magnitude is below 10^15: 3 gives "3.0". Negative zero is kept
    // out of this branch because an integer would lose its sign; it goes to the library below.
    fmt::format_to(std::back_inserter(out), "{}.0", static_cast<std::int64_t>(value));
    return;
  }
  out += Json(value).dump();
}

// Runs the library's parser with a callback that watches structure only. The callback notes the
// first broken rule in `problem` instead of throwing, and that is turned into the error once the
// parser is done.
Result<Json> parse(std::string_view text, const ParseOptions& options) {
  if (options.reject_byte_order_mark && text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return fail("expected value at line 1 column 1");
  }
  std::optional<std::string> problem;
  // The open containers, outermost first: for an object its keys so far and the latest one.
  struct Open {
    bool object = false;
    std::string segment;  // how the parent reaches it: a key, or "[]" in an array
    std::set<std::string> keys;
    std::string current_key;
  };
  std::vector<Open> open;
  auto path_of_current = [&] {
    ObjectPath path;
    // Starts at 1 because the outermost container has no segment. In {"a":[{"b":1,"b":2}]} the
    // second "b" is met with three containers open, which gives the path "a", "[]".
    for (size_t i = 1; i < open.size(); ++i) path.push_back(open[i].segment);
    return path;
  };
  Json::parser_callback_t callback = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
    // False tells the library to discard the value, not to stop, so the rest of the text is still
    // read. The stack may go out of step from here on, which is harmless because it is no longer
    // consulted.
    if (problem) return false;
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start: {
        // The library counts depth from 0 at the outermost container. With max_depth 128, 127
        // nested containers pass and the 128th, at depth 127, fails.
        if (depth + 1 >= options.max_depth) problem = "recursion limit exceeded";
        Open entry;
        entry.object = event == Json::parse_event_t::object_start;
        // Taken from the parent before the push, while its current_key is still the key that leads
        // to this container.
        if (!open.empty()) entry.segment = open.back().object ? open.back().current_key : "[]";
        open.push_back(std::move(entry));
        break;
      }
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open.empty()) {
          const std::string& key = parsed.get_ref<const std::string&>();
          Open& object = open.back();
          object.current_key = key;
          // The order of the tests matters: the key set is filled only when duplicates are to be
          // rejected, and checks_duplicate is asked only about a key already seen in the same
          // object.
          if (options.reject_duplicate_keys && !object.keys.insert(key).second &&
              (!options.checks_duplicate || options.checks_duplicate(path_of_current(), key))) {
            problem = fmt::format("duplicate field `{}`", key);
          }
        }
        break;
      default:
        break;
    }
    return true;
  };
  Json result;
  try {
    result = Json::parse(text.begin(), text.end(), callback, true, false);
  } catch (const Json::exception& e) {
    // A noted problem was found earlier in the text than the syntax error that ended the parse, so
    // it is the one reported.
    if (problem) return fail(*problem);
    return fail(e.what());
  }
  if (problem) return fail(*problem);
  return result;
}

// Names the value for error messages. Strings go through dump, so they appear quoted and escaped
// and cannot break the message's layout, and floats keep the form they have in JSON.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string: return fmt::format("string {}", value.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

Result<std::string> read_string(const Json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

namespace {
template <class T>
Result<T> read_unsigned(const Json& v, std::string_view name) {
  // This must be tested first, because is_number_integer is also true for unsigned values. The
  // parser stores non-negative integers as unsigned.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    // For u32, 4294967295 passes and 4294967296 fails. For u64 the comparison cannot be true.
    if (n > std::numeric_limits<T>::max()) return fail(fmt::format("invalid value: integer `{}`, expected {}", n, name));
    return static_cast<T>(n);
  }
  // Signed values are mostly negative ones, but a document built in code from a signed integer may
  // hold a positive one here. The sign is checked before the cast to unsigned, which would turn -1
  // into a huge number.
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0) return fail(fmt::format("invalid value: integer `{}`, expected {}", n, name));
    if (static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max())
      return fail(fmt::format("invalid value: integer `{}`, expected {}", n, name));
    return static_cast<T>(n);
  }
  // Floats end up here too, even whole ones: 5.0 is a type error, not 5.
  return fail(invalid_type(v, name));
}
}  // namespace

Result<std::uint64_t> read_u64(const Json& v) { return read_unsigned<std::uint64_t>(v, "u64"); }
Result<std::uint32_t> read_u32(const Json& v) { return read_unsigned<std::uint32_t>(v, "u32"); }

Result<std::int64_t> read_i64(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    // Values above 9223372036854775807 are refused rather than wrapped to a negative number.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail(fmt::format("invalid value: integer `{}`, expected i64", n));
    return static_cast<std::int64_t>(n);
  }
  return fail(invalid_type(v, "i64"));
}

Result<double> read_f64(const Json& v) {
  if (!v.is_number()) return fail(invalid_type(v, "f64"));
  // Integers are accepted and converted; beyond 2^53 the nearest double may differ from the
  // integer.
  return v.get<double>();
}

Result<std::optional<std::string>> read_optional_string(const Json& v) {
  // Null is a success holding an empty optional, distinct from the error returned for other types.
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return std::optional<std::string>{v.get<std::string>()};
}

Result<std::vector<std::string>> read_string_list(const Json& v) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto s = read_string(item);
    // One bad element, null included, fails the whole list; the strings read before it are
    // dropped.
    if (!s) return fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Works in two passes, with `seen` holding one flag per field in declared order. Readers store
// into their targets at once, so when a later entry or a missing field fails, the record is
// already partly filled and should not be used. A type error in a present entry is reported before
// a missing field, even one declared earlier.
Status read_object(const Json& value, std::string_view struct_name, std::initializer_list<Field> fields) {
  if (!value.is_object()) return fail(invalid_type(value, struct_name));
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, item] : value.items()) {
    size_t index = 0;
    for (const Field& field : fields) {
      // Only the first field with a given key is matched, so the keys in the list must be
      // distinct. An entry that matches none falls out of the loop and is skipped.
      if (field.key == key) {
        if (seen[index]) return fail(fmt::format("duplicate field `{}`", key));
        seen[index] = true;
        if (auto r = field.read(item); !r) return r;
        break;
      }
      ++index;
    }
  }
  size_t index = 0;
  for (const Field& field : fields) {
    if (!seen[index]) {
      if (!field.set_default) return fail(fmt::format("missing field `{}`", field.key));
      field.set_default();
    }
    ++index;
  }
  return ok();
}

namespace {
std::optional<Json> lenient_parse(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // Repeated keys are let through here and the last value wins, the same outcome as in
  // scan_plain_map. The depth limit and the byte-order mark check still apply.
  auto parsed = parse(*text, ParseOptions{.reject_duplicate_keys = false});
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}
}  // namespace

namespace {

// The stored lists and maps are nearly always short and plain: a scan of that simple form
// answers without building a document. Anything else (escapes, non-ASCII text, signs, exponents,
// long numbers, other value types) returns nullopt and goes through the full parser, so the
// answers are the parser's in every case.
class PlainScanner {
 public:
  explicit PlainScanner(std::string_view text) : text_(text) {}

  void skip_space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) ++at_;
  }
  // Skips white space first and consumes the character only on a match, so a failed take can be
  // followed by a test for another character.
  bool take(char c) {
    skip_space();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool at_end() {
    skip_space();
    return at_ == text_.size();
  }
  // A string of printable ASCII without escapes.
  bool plain_string(std::string& out) {
    // `out` is written only once the closing quote is found. A failure leaves the position in the
    // middle of the text, so the scan has to be given up, not resumed.
    if (!take('"')) return false;
    const std::size_t start = at_;
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        out.assign(text_.data() + start, at_ - start);
        ++at_;
        return true;
      }
      if (c == '\\' || c < 0x20 || c > 0x7E) return false;
      ++at_;
    }
    return false;
  }
  // A number of up to 15 characters: digits, optionally one '.' followed by digits; no sign,
  // exponent or leading zero before another digit.
  bool plain_number(double& out) {
    skip_space();
    const std::size_t start = at_;
    bool dot = false, digit_after_dot = false;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c >= '0' && c <= '9') {
        if (dot) digit_after_dot = true;
      } else if (c == '.' && !dot && at_ > start) {
        dot = true;
      } else {
        break;
      }
      ++at_;
    }
    const std::size_t length = at_ - start;
    // Rejects "-1" and ".5", where no character was taken, and "1.", which has no digit after the
    // dot. In "1e5" only the 1 is taken, and the caller then fails on the "e".
    if (length == 0 || length > 15 || (dot && !digit_after_dot)) return false;
    // "0" and "0.5" pass; "01" is not valid JSON and is left for the parser to refuse.
    if (text_[start] == '0' && length > 1 && text_[start + 1] != '.') return false;
    auto [end, error] = std::from_chars(text_.data() + start, text_.data() + at_, out);
    return error == std::errc() && end == text_.data() + at_;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// `[` item (`,` item)* `]` or `[]`, and nothing after it but white space.
template <class Item>
bool scan_plain_array(std::string_view text, Item&& item) {
  PlainScanner scan(text);
  if (!scan.take('[')) return false;
  if (!scan.take(']')) {
    // An item is required after each comma, so "[1,]" fails here; the test for "]" above lets "[]"
    // through without an item.
    do {
      if (!item(scan)) return false;
    } while (scan.take(','));
    if (!scan.take(']')) return false;
  }
  return scan.at_end();
}

}  // namespace

std::vector<std::string> lenient_string_list(const std::optional<std::string>& text) {
  if (!text) return {};
  std::vector<std::string> plain;
  // The slot is added before the scan fills it, so a failed scan leaves an unfinished entry in
  // `plain`. That vector is returned only on success, and the fallback builds its own list.
  if (scan_plain_array(*text, [&](PlainScanner& scan) { return scan.plain_string(plain.emplace_back()); })) return plain;
  auto v = lenient_parse(text);
  if (!v) return {};
  auto list = read_string_list(*v);
  return list ? std::move(*list) : std::vector<std::string>{};
}

std::vector<double> lenient_number_list(const std::optional<std::string>& text) {
  if (!text) return {};
  std::vector<double> plain;
  if (scan_plain_array(*text, [&](PlainScanner& scan) { return scan.plain_number(plain.emplace_back()); })) return plain;
  auto v = lenient_parse(text);
  if (!v || !v->is_array()) return {};
  std::vector<double> out;
  for (const auto& item : *v) {
    // The list is all or nothing: a null or a string among the numbers empties the result, so
    // positions cannot shift unnoticed.
    if (!item.is_number()) return {};
    out.push_back(item.get<double>());
  }
  return out;
}

namespace {

// `{` "key" `:` "value" (`,` ...)* `}` or `{}`; a repeated key keeps its last value.
bool scan_plain_map(std::string_view text, std::map<std::string, std::string>& out) {
  PlainScanner scan(text);
  if (!scan.take('{')) return false;
  if (!scan.take('}')) {
    do {
      std::string key, value;
      if (!scan.plain_string(key) || !scan.take(':') || !scan.plain_string(value)) return false;
      out[std::move(key)] = std::move(value);
    } while (scan.take(','));
    if (!scan.take('}')) return false;
  }
  return scan.at_end();
}

}  // namespace

std::map<std::string, std::string> lenient_string_map(const std::optional<std::string>& text) {
  if (!text) return {};
  std::map<std::string, std::string> plain;
  if (scan_plain_map(*text, plain)) return plain;
  auto v = lenient_parse(text);
  if (!v || !v->is_object()) return {};
  std::map<std::string, std::string> out;
  for (const auto& [key, item] : v->items()) {
    // As with the lists, a single value of another type empties the whole map, including entries
    // already copied.
    if (!item.is_string()) return {};
    out[key] = item.get<std::string>();
  }
  return out;
}

}  // namespace qv::json

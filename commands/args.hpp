#pragma once
// Readers for command arguments. Each returns the value or the refusal text answered to the
// page: "invalid args `{key}` for command `{command}`: {reason}".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/support/json.hpp"
#include "app/support/result.hpp"
#include "commands/invoke_call.hpp"

namespace qv::commands {

std::string refusal_text(std::string_view command, std::string_view key, std::string_view reason);

// text: a JSON string; absent or null refused.
Result<std::string> arg_string(const InvokeCall& call, std::string_view key);
// text or null: absent or null read as none.
Result<std::optional<std::string>> arg_optional_string(const InvokeCall& call, std::string_view key);
Result<bool> arg_bool(const InvokeCall& call, std::string_view key);
Result<std::optional<bool>> arg_optional_bool(const InvokeCall& call, std::string_view key);
// number: any JSON number read as a 64-bit float.
Result<double> arg_f64(const InvokeCall& call, std::string_view key);
// u32: a whole number from 0 to 4,294,967,295.
Result<std::uint32_t> arg_u32(const InvokeCall& call, std::string_view key);
Result<std::optional<std::uint32_t>> arg_optional_u32(const InvokeCall& call, std::string_view key);
// JSON value: any value, null included; absent refused.
Result<json::Json> arg_value(const InvokeCall& call, std::string_view key);

// The raw value of a key: none when the key is absent or the arguments are not an object.
// A bytes payload is refused.
Result<const json::Json*> find_invoke_arg(const InvokeCall& call, std::string_view key);

// record object: a JSON object that the record reader accepts; absent or null refused, the
// reader's message is the reason of any other refusal.
template <class T>
Result<T> arg_record(const InvokeCall& call, std::string_view key, Result<T> (*reader)(const json::Json&)) {
  auto raw = arg_value(call, key);
  if (!raw) return fail(raw.error());
  auto value = reader(*raw);
  if (!value) return fail(refusal_text(call.command, key, value.error()));
  return value;
}

}  // namespace qv::commands

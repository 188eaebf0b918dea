/*
 * Reads typed values out of a command call and turns each failure into one uniform refusal text.
 * The public readers pass a JSON reader to required() or optional(), which look the key up with
 * find_invoke_arg() and differ in how they treat an absent or null value.
 */
#include "commands/args.hpp"

#include <fmt/format.h>

namespace qv::commands {

std::string refusal_text(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// The pointer leads into call.arguments, so it is valid only while the call lives unchanged. A
// null pointer is a success meaning no such key; a JSON null that is present gives a real pointer.
Result<const json::Json*> find_invoke_arg(const InvokeCall& call, std::string_view key) {
  if (call.bytes_payload) {
    return fail(refusal_text(
        call.command, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", call.command, key)));
  }
  if (!call.arguments.is_object()) return nullptr;
  auto it = call.arguments.find(key);
  if (it == call.arguments.end()) return nullptr;
  return &*it;
}

namespace {

// For key line of log_ui_diagnostic the full text is: invalid args `line` for command
// `log_ui_diagnostic`: command log_ui_diagnostic missing required key line.
std::string missing(const InvokeCall& call, std::string_view key) {
  return refusal_text(call.command, key, fmt::format("command {} missing required key {}", call.command, key));
}

// A required key read with a typed reader.
template <class T>
Result<T> required(const InvokeCall& call, std::string_view key, Result<T> (*reader)(const json::Json&)) {
  auto raw = find_invoke_arg(call, key);
  if (!raw) return fail(raw.error());
  // Only an absent key counts as missing. A JSON null goes on to the reader, whose message then
  // becomes the reason.
  if (*raw == nullptr) return fail(missing(call, key));
  auto value = reader(**raw);
  if (!value) return fail(refusal_text(call.command, key, value.error()));
  return value;
}

// An optional key: absent or null is none; any other type than the accepted one is refused.
template <class T>
Result<std::optional<T>> optional(const InvokeCall& call, std::string_view key, Result<T> (*reader)(const json::Json&)) {
  auto raw = find_invoke_arg(call, key);
  if (!raw) return fail(raw.error());
  if (*raw == nullptr || (*raw)->is_null()) return std::optional<T>{};
  auto value = reader(**raw);
  if (!value) return fail(refusal_text(call.command, key, value.error()));
  return std::optional<T>{std::move(*value)};
}

}  // namespace

Result<std::string> arg_string(const InvokeCall& call, std::string_view key) {
  return required(call, key, &json::read_string);
}
Result<std::optional<std::string>> arg_optional_string(const InvokeCall& call, std::string_view key) {
  return optional(call, key, &json::read_string);
}
Result<bool> arg_bool(const InvokeCall& call, std::string_view key) { return required(call, key, &json::read_bool); }
Result<std::optional<bool>> arg_optional_bool(const InvokeCall& call, std::string_view key) {
  return optional(call, key, &json::read_bool);
}
Result<double> arg_f64(const InvokeCall& call, std::string_view key) { return required(call, key, &json::read_f64); }
Result<std::uint32_t> arg_u32(const InvokeCall& call, std::string_view key) {
  return required(call, key, &json::read_u32);
}
Result<std::optional<std::uint32_t>> arg_optional_u32(const InvokeCall& call, std::string_view key) {
  return optional(call, key, &json::read_u32);
}

// Returns a copy, so unlike the pointer from find_invoke_arg() the value does not depend on the
// call's lifetime.
Result<json::Json> arg_value(const InvokeCall& call, std::string_view key) {
  auto raw = find_invoke_arg(call, key);
  if (!raw) return fail(raw.error());
  if (*raw == nullptr) return fail(missing(call, key));
  return **raw;
}

}  // namespace qv::commands

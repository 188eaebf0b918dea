#pragma once
// The speech engine's error value: six kinds, each with a message form (for reading) and a
// diagnostic form (for debugging). Both reach the user inside the transcriber's texts.
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qv {

// An input/output failure: its kind ("NotFound", "InvalidData", ...), its message and, for an
// operating-system error, the error number.
struct IoError {
  std::string kind;
  std::string message;
  std::optional<int> os_code;

  static IoError from_errno(int error_number);
  static IoError from_error_code(const std::error_code& code);
  static IoError invalid_data(std::string message);
  // "No such file or directory (os error 2)" or the plain message.
  std::string display() const;
  // `Os { code: 2, kind: NotFound, message: "No such file or directory" }` or
  // `Custom { kind: InvalidData, error: "..." }`.
  std::string diagnostic() const;
};

struct EngineError {
  enum class Kind { ModelNotFound, Inference, Audio, Config, Io, Other };

  Kind kind = Kind::Other;
  std::string text;  // the path or text payload (Other: its message)
  IoError io;        // the payload of Io

  static EngineError model_not_found(std::string path) { return {Kind::ModelNotFound, std::move(path), {}}; }
  static EngineError inference(std::string text) { return {Kind::Inference, std::move(text), {}}; }
  static EngineError audio(std::string text) { return {Kind::Audio, std::move(text), {}}; }
  static EngineError config(std::string text) { return {Kind::Config, std::move(text), {}}; }
  static EngineError io_error(IoError error) { return {Kind::Io, {}, std::move(error)}; }
  static EngineError other(std::string text) { return {Kind::Other, std::move(text), {}}; }

  std::string message() const;
  std::string diagnostic() const;
};

// A text between double quotes with backslash, double quote, tab, carriage return, line feed and
// other non-printable characters escaped (\\, \", \t, \r, \n, \u{hex}).
std::string debug_quoted(std::string_view text);

}  // namespace qv

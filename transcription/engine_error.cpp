/*
 * Turns failures into two texts, a plain message and a diagnostic that names the kind and quotes
 * the payload. The IoError factories reduce an errno value or a std::error_code to a kind, a
 * message and, where there is one, the number. EngineError then wraps its own text, or hands over
 * to its IoError when the kind is Io. Payloads in the diagnostics pass through debug_quoted, which
 * keeps line feeds and quotes from breaking the form.
 */
#include "transcription/engine_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "app/support/text.hpp"

namespace qv {
namespace {

// EACCES and EPERM share one name, and a number not listed, such as EIO, becomes "Uncategorized".
// The number itself is not lost, because from_errno stores it beside the kind.
std::string errno_kind(int e) {
  switch (e) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case EINVAL: return "InvalidInput";
    case ENOMEM: return "OutOfMemory";
    case EINTR: return "Interrupted";
    case ENOSPC: return "StorageFull";
    case EFBIG: return "FileTooLarge";
    default: return "Uncategorized";
  }
}

std::string strerror_text(int e) {
  char buffer[256];
  // The returned pointer is used, not the buffer: the GNU strerror_r may point to a fixed string
  // and leave the buffer unwritten.
  return strerror_r(e, buffer, sizeof buffer);
}

bool is_printable(char32_t c) {
  if (text::is_control(c)) return false;
  // Line and paragraph separators and the byte-order mark are escaped too.
  return c != 0x2028 && c != 0x2029 && c != 0xFEFF;
}

}  // namespace

IoError IoError::from_errno(int error_number) {
  return IoError{errno_kind(error_number), strerror_text(error_number), error_number};
}

IoError IoError::from_error_code(const std::error_code& code) {
  // Values in these two categories are read as errno numbers. A number from another category would
  // get the wrong name here, so only its message is kept.
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return from_errno(code.value());
  }
  return IoError{"Other", code.message(), std::nullopt};
}

IoError IoError::invalid_data(std::string message) { return IoError{"InvalidData", std::move(message), std::nullopt}; }

std::string IoError::display() const {
  if (os_code) return fmt::format("{} (os error {})", message, *os_code);
  return message;
}

std::string IoError::diagnostic() const {
  if (os_code) return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *os_code, kind, debug_quoted(message));
  return fmt::format("Custom {{ kind: {}, error: {} }}", kind, debug_quoted(message));
}

std::string debug_quoted(std::string_view value) {
  std::string out = "\"";
  size_t pos = 0;
  while (pos < value.size()) {
    // next_char has to move pos past the character it returns, as the loop has no other step
    // forward.
    char32_t c = text::next_char(value, pos);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (is_printable(c)) {
          text::append_utf8(out, c);
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        }
    }
  }
  out += '"';
  return out;
}

std::string EngineError::message() const {
  switch (kind) {
    case Kind::ModelNotFound: return "model not found: " + text;
    case Kind::Inference: return "inference error: " + text;
    case Kind::Audio: return "audio error: " + text;
    case Kind::Config: return "config error: " + text;
    // Io takes its whole text from the io member; the text member is left empty by io_error.
    case Kind::Io: return io.display();
    case Kind::Other: return text;
  }
  return text;
}

std::string EngineError::diagnostic() const {
  switch (kind) {
    case Kind::ModelNotFound: return "ModelNotFound(" + debug_quoted(text) + ")";
    case Kind::Inference: return "Inference(" + debug_quoted(text) + ")";
    case Kind::Audio: return "Audio(" + debug_quoted(text) + ")";
    case Kind::Config: return "Config(" + debug_quoted(text) + ")";
    case Kind::Io: return "Io(" + io.diagnostic() + ")";
    case Kind::Other: return "Other(" + debug_quoted(text) + ")";
  }
  return text;
}

}  // namespace qv

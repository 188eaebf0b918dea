/*
 * Decodes, checks, trims, counts and compares UTF-8 text. One strict decoder, valid_sequence, sits
 * under validation, lossy repair and next_char, and the walking functions step through next_char,
 * so they agree on where characters begin. Case mapping and character properties come from ICU,
 * apart from the ASCII helpers. Trimming returns views into the caller's text, which must outlive
 * them.
 */
#include "app/support/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

namespace qv::text {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+200B, the zero-width space, lies just past this range and is not white space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Length of the valid UTF-8 sequence at `pos`, or 0 with `bad` set to the length of the
// maximal invalid subpart (at least 1).
size_t valid_sequence(std::string_view s, size_t pos, size_t& bad, char32_t& out) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  bad = 1;
  if (b0 < 0x80) { out = b0; return 1; }
  size_t need;
  char32_t cp;
  // Only the second byte has a narrower range: after E0 and F0 it shuts out overlong forms, after
  // ED surrogates, and after F4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) { need = 1; cp = b0 & 0x1F; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2; cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3; cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Reached by stray continuation bytes, by C0 and C1, which could only begin overlong forms,
    // and by F5 and above.
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    // `bad` counts the bytes accepted so far: E2 82 41 fails at k = 2, so E2 82 is one bad part
    // and 41 is read afresh.
    if (pos + k >= s.size()) { bad = k; return 0; }
    unsigned char b = byte(pos + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) { bad = k; return 0; }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  out = cp;
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  size_t pos = 0, bad;
  char32_t c;
  while (pos < s.size()) {
    size_t n = valid_sequence(s, pos, bad, c);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0, bad;
  char32_t c;
  while (pos < s.size()) {
    size_t n = valid_sequence(s, pos, bad, c);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      pos += bad;
    } else {
      out.append(s.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

// `pos` must be below s.size(), because the first byte is read unchecked. An invalid part moves on
// by one byte, not by `bad`, so E2 82 41 gives two U+FFFD and an A, where utf8_lossy writes a
// single U+FFFD.
char32_t next_char(std::string_view s, size_t& pos) {
  size_t bad;
  char32_t c;
  size_t n = valid_sequence(s, pos, bad, c);
  if (n == 0) {
    pos += 1;
    return 0xFFFD;
  }
  pos += n;
  return c;
}

// Expects a Unicode scalar value, as surrogates and larger numbers are not checked for. U+20AC
// takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  size_t pos = 0;
  while (pos < s.size()) out.push_back(next_char(s, pos));
  return out;
}

std::string from_u32(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

std::string_view trim_start(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    // Decodes on a copy of `pos`, so the first character that is not a space stays in the result.
    size_t next = pos;
    if (!is_white_space(next_char(s, next))) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  // Walk forward, remembering where the last non-space character ended.
  size_t pos = 0, end = 0;
  while (pos < s.size()) {
    char32_t c = next_char(s, pos);
    if (!is_white_space(c)) end = pos;
  }
  // Text made up only of spaces leaves `end` at 0 and gives an empty view.
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) { return trim(s).empty(); }

size_t char_count(std::string_view s) {
  size_t pos = 0, n = 0;
  while (pos < s.size()) {
    next_char(s, pos);
    ++n;
  }
  return n;
}

// Cuts between characters, never inside a valid one, and copies invalid bytes unchanged. Shorter
// text comes back whole.
std::string truncate_chars(std::string_view s, size_t max_chars) {
  size_t pos = 0, n = 0;
  while (pos < s.size() && n < max_chars) {
    next_char(s, pos);
    ++n;
  }
  return std::string(s.substr(0, pos));
}

std::string to_lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// Sizes are not compared first, since folding can join texts of different length: the Kelvin sign
// U+212A takes three bytes and equals a one-byte k.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  icu::UnicodeString ua = icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())));
  icu::UnicodeString ub = icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<int32_t>(b.size())));
  return ua.caseCompare(ub, U_FOLD_CASE_DEFAULT) == 0;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Tabs and line breaks count as well. A lone byte 85 decodes to U+FFFD and does not count, while
// C2 85 is U+0085 and does.
bool has_control_chars(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    if (is_control(next_char(s, pos))) return true;
  }
  return false;
}

bool is_word_char(char32_t c) {
  if (c == 0x200C || c == 0x200D) return true;
  UChar32 u = static_cast<UChar32>(c);
  // Letters end here; the switch below adds characters that are not alphabetic, such as 7 and the
  // underscore, while a hyphen falls through to false.
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(u)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

}  // namespace qv::text

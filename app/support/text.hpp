#pragma once
// The one Unicode text helper. Texts are UTF-8 in std::string; limits count characters
// (Unicode scalar values), never bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace qv::text {

bool is_white_space(char32_t c);  // the Unicode White_Space property
bool is_valid_utf8(std::string_view s);
// Invalid sequences replaced by U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view s);

// Decodes the character at `pos`, advancing `pos`; invalid bytes decode as U+FFFD (one byte).
char32_t next_char(std::string_view s, size_t& pos);
void append_utf8(std::string& out, char32_t c);
std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);

// White_Space trimmed at both ends.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
bool is_blank(std::string_view s);

size_t char_count(std::string_view s);
// The first `max_chars` characters.
std::string truncate_chars(std::string_view s, size_t max_chars);

// Full Unicode lower-casing (ICU, root locale).
std::string to_lower(std::string_view s);
std::string ascii_lower(std::string_view s);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
// Case-insensitive comparison with full Unicode case folding.
bool equals_ignore_case(std::string_view a, std::string_view b);

// Control characters: Unicode general category Cc.
bool is_control(char32_t c);
bool has_control_chars(std::string_view s);

// A word character of Unicode regular expressions (\w): Alphabetic, marks, decimal digits,
// connector punctuation and the joiners U+200C/U+200D.
bool is_word_char(char32_t c);

}  // namespace qv::text

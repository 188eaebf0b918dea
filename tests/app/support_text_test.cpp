/*
 * Checks the text helpers on input where bytes, characters and letters differ. Trimming follows
 * Unicode white space, counting and cutting go by code point, and case mapping may change a
 * string's length.
 */
#include <gtest/gtest.h>

#include "app/support/text.hpp"

namespace qv::text {
namespace {

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(trim("\u3000\u00A0 a b\u2029\t"), "a b");
  EXPECT_EQ(trim("\u200B a"), "\u200B a");  // zero-width space is not White_Space
  EXPECT_TRUE(is_blank(" \n\u2003"));
}

TEST(Text, CountsAndCutsCharactersNotBytes) {
  EXPECT_EQ(char_count("é€😀"), 3u);
  EXPECT_EQ(truncate_chars("é€😀x", 3), "é€😀");
  EXPECT_EQ(truncate_chars("ab", 5), "ab");
}

TEST(Text, Utf8ValidationAndLossyDecoding) {
  EXPECT_TRUE(is_valid_utf8("é€😀"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  // A sequence cut short becomes one U+FFFD as a whole, while two bytes that can start no sequence
  // give one each.
  EXPECT_EQ(utf8_lossy("a\xF0\x9F\x98" "b"), "a\uFFFD" "b");
  EXPECT_EQ(utf8_lossy("\xFF\xFE"), "\uFFFD\uFFFD");
}

TEST(Text, CaseMapping) {
  // The dotted capital İ becomes i plus a combining dot.
  EXPECT_EQ(to_lower("ÉCOLE İ"), "école i̇");
  EXPECT_TRUE(equals_ignore_case("YOU", "you"));
  EXPECT_TRUE(equals_ignore_case("Straße", "STRASSE"));
  EXPECT_EQ(ascii_lower("MoonShine"), "moonshine");
}

TEST(Text, ControlCharacters) {
  EXPECT_TRUE(has_control_chars("a\nb"));
  EXPECT_TRUE(has_control_chars("a\u0085"));
  EXPECT_FALSE(has_control_chars("a b é"));
}

}  // namespace
}  // namespace qv::text

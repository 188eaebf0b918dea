/*
 * Pins down the exact bytes the JSON writers produce and the exact answers and error texts of the
 * readers. Writing goes from a document, or straight from a string or number, to text; reading
 * goes from text through parse to read_object with a list of fields, or through the lenient column
 * readers. The strict path reports the first problem as an error, while the lenient one answers an
 * empty container. Quick paths are held to the same results as the full ones.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "app/support/json.hpp"

namespace qv::json {
namespace {

TEST(JsonWrite, NumbersTextAndOrder) {
  Json v = Json::object();
  v["b"] = 12.0;
  v["a"] = 0.25;
  // JSON has no spelling for NaN or infinity, so number() turns both into null.
  v["n"] = number(std::nan(""));
  v["i"] = number(std::numeric_limits<double>::infinity());
  v["t"] = "Café \"q\" \\ \n\t\x01";
  v["o"] = optional_text(std::nullopt);
  // The sum is not the double nearest to 0.3, so it takes 17 significant digits to read back as
  // the same value. The expected text also shows that keys keep the order of insertion: b comes
  // before a.
  v["third"] = 0.1 + 0.2;
  EXPECT_EQ(to_compact(v),
            "{\"b\":12.0,\"a\":0.25,\"n\":null,\"i\":null,\"t\":\"Café \\\"q\\\" \\\\ \\n\\t\\u0001\",\"o\":null,"
            "\"third\":0.30000000000000004}");
}

TEST(JsonWrite, PrettyUsesTwoSpacesAndEmptyBrackets) {
  Json v = Json::object();
  v["list"] = Json::array();
  v["items"] = Json::array({"x"});
  EXPECT_EQ(to_pretty(v), "{\n  \"list\": [],\n  \"items\": [\n    \"x\"\n  ]\n}");
}

TEST(JsonWrite, InvalidUtf8IsReplacedNotThrown) {
  // The literal is split because a \x escape takes every hex digit that follows, and b is one. The
  // stray byte becomes U+FFFD, the three bytes EF BF BD.
  Json v = std::string("a\xff" "b");
  EXPECT_EQ(to_compact(v), "\"a\xEF\xBF\xBD" "b\"");
}

// The writers that skip the document must write what the library writes, byte for byte.
TEST(JsonWrite, AppendedValuesMatchTheLibrary) {
  // One string with each byte value once, so that every escape and the bytes from 0x80 up pass
  // through both writers.
  std::string all_bytes;
  for (int c = 0; c < 256; ++c) all_bytes += static_cast<char>(c);
  const std::string texts[] = {
      "", "plain ASCII, with punctuation ~!@#$%^&*()_+{}|:<>?", "quote \" backslash \\ slash /",
      std::string("nul \0 inside", 12), "\b\f\n\r\t\x01\x1f\x7f",
      "Caf\xC3\xA9 \xE2\x80\x94 \xE4\xB8\xAD \xF0\x9F\x8E\x99 \xEF\xBF\xBD", "\xED\x9F\xBF \xEE\x80\x80 \xF4\x8F\xBF\xBF",
      // Not UTF-8: lone continuation, overlong forms, surrogates, beyond U+10FFFF, cut short.
      "a\x80b", "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xED\xA0\x80", "\xF0\x80\x80\x80", "\xF4\x90\x80\x80",
      "\xF5\x80\x80\x80", "end \xE2\x80", "end \xF0\x9F\x8E", "\xff\xfe mixed \"q\" \xC3\xA9", all_bytes};
  for (const std::string& text : texts) {
    // Starting with a bracket shows that the writer appends and leaves earlier text alone.
    std::string out = "[";
    append_compact_string(out, text);
    EXPECT_EQ(out, "[" + to_compact(Json(text))) << text;
  }
  // Values where shortest-form printing tends to differ: signed zero, whole numbers of growing
  // size, the smallest subnormal 5e-324, and 9007199254740993, which is 2^53 + 1 and is stored as
  // 9007199254740992. The last three must come out as null.
  const double numbers[] = {0.0, -0.0, 1.0, -1.0, 3600.0, 12.0, 30.5, 0.1, 0.1 + 0.2, -2.5, 1e-5, 1e-7, 123456.789,
                            1e14, 999999999999999.0, 1e15, -1e15, 1e16, 9007199254740993.0, 1e21, 1e300, 5e-324,
                            std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(),
                            std::nan(""), std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()};
  for (double value : numbers) {
    std::string out;
    append_compact_number(out, value);
    EXPECT_EQ(out, to_compact(number(value))) << value;
  }
}

// Blanks may follow the value, but other text may not, and a leading byte order mark is refused. A
// key may appear once per object: nested objects are checked too, while two sibling objects may
// share a key.
TEST(JsonParse, StrictRules) {
  struct Case {
    const char* text;
    bool ok;
    const char* error_part;
  };
  const Case cases[] = {
      {"{\"a\":1}\n \t\r", true, ""},
      {"{\"a\":1} x", false, ""},
      {"\xEF\xBB\xBF{\"a\":1}", false, ""},
      {"{\"a\":1,\"a\":2}", false, "duplicate field `a`"},
      {"{\"o\":{\"k\":1,\"k\":2}}", false, "duplicate field `k`"},
      {"[{\"k\":1},{\"k\":2}]", true, ""},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    // Where a case gives no text, just the refusal is checked.
    if (!c.ok && *c.error_part) EXPECT_EQ(r.error(), c.error_part) << c.text;
  }
  // With the duplicate check off, the last value wins.
  auto lenient = parse("{\"a\":1,\"a\":2}", ParseOptions{.reject_duplicate_keys = false});
  ASSERT_TRUE(lenient);
  EXPECT_EQ((*lenient)["a"], 2);
}

TEST(JsonParse, DepthLimit) {
  // Builds balanced arrays, so depth is the sole reason for a refusal: 127 levels pass and 128 do
  // not.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(127)));
  EXPECT_FALSE(parse(nested(128)));
}

struct Rec {
  std::string name;
  bool flag = false;
  std::uint32_t count = 0;
};

// The order of the list decides which missing field is named first. The 7 given to defaulted
// replaces the member's own initial 0 when the key is absent.
Status read_rec(const Json& v, Rec& r) {
  return read_object(v, "struct Rec",
                     {required("name", r.name, &read_string), required("flag", r.flag, &read_bool),
                      defaulted("count", r.count, &read_u32, 7u)});
}

TEST(JsonRead, ObjectRules) {
  Rec r;
  // Unknown keys are skipped and the order in the text does not matter.
  ASSERT_TRUE(read_rec(*parse("{\"extra\":[1],\"flag\":true,\"name\":\"x\"}"), r));
  EXPECT_EQ(r.name, "x");
  EXPECT_EQ(r.count, 7u);
  EXPECT_EQ(read_rec(*parse("{}"), r).error(), "missing field `name`");
  EXPECT_EQ(read_rec(*parse("{\"name\":\"x\"}"), r).error(), "missing field `flag`");
  EXPECT_EQ(read_rec(*parse("42"), r).error(), "invalid type: integer `42`, expected struct Rec");
  EXPECT_EQ(read_rec(*parse("{\"name\":\"x\",\"flag\":\"true\"}"), r).error(),
            "invalid type: string \"true\", expected a boolean");
  // 4294967296 is 2^32, one more than the largest u32; 4294967295 still fits. A negative number is
  // refused, and so is 6.0, which is written as a fraction even though its value is whole.
  EXPECT_EQ(read_rec(*parse("{\"name\":\"x\",\"flag\":true,\"count\":4294967296}"), r).error(),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_TRUE(read_rec(*parse("{\"name\":\"x\",\"flag\":true,\"count\":4294967295}"), r));
  EXPECT_FALSE(read_rec(*parse("{\"name\":\"x\",\"flag\":true,\"count\":-1}"), r));
  EXPECT_FALSE(read_rec(*parse("{\"name\":\"x\",\"flag\":true,\"count\":6.0}"), r));
}

TEST(JsonRead, LenientColumns) {
  EXPECT_EQ(lenient_string_list("[\"a\",\"b\"]"), (std::vector<std::string>{"a", "b"}));
  // One element of the wrong type empties the whole result; no partial list is returned.
  EXPECT_TRUE(lenient_string_list("[1,2]").empty());
  EXPECT_TRUE(lenient_string_list(std::nullopt).empty());
  EXPECT_EQ(lenient_number_list(" [12, 30.5] "), (std::vector<double>{12.0, 30.5}));
  EXPECT_TRUE(lenient_string_map("{\"a\":1}").empty());
  EXPECT_EQ(lenient_string_map("{\"a\":\"b\"}").at("a"), "b");
  EXPECT_TRUE(lenient_string_map("not json").empty());
}

// Plain short forms are read by a quick scan; everything else must still get the full parser's
// answer, so the two are compared on the forms at the border between them.
TEST(JsonRead, LenientColumnsAgreeWithTheFullParser) {
  using Strings = std::vector<std::string>;
  // Covers blanks between tokens, escapes, text beyond ASCII, and broken forms such as a trailing
  // comma or a missing bracket, which must give an empty list even though a valid element came
  // first.
  const std::pair<const char*, Strings> strings[] = {
      {"[]", {}}, {" [ \"a\" ,\t\"b c\"\n] ", {"a", "b c"}}, {"[\"caf\u00e9\"]", {"caf\u00e9"}},
      {"[\"\u00e9t\u00e9\"]", {"\u00e9t\u00e9"}}, {"[\"a\\\"b\"]", {"a\"b"}}, {"[\"a\",]", {}},
      {"[\"a\"] x", {}}, {"[\"a\", null]", {}}, {"[\"a\"", {}}, {"{}", {}}};
  for (const auto& [text, want] : strings) EXPECT_EQ(lenient_string_list(std::string(text)), want) << text;

  using Numbers = std::vector<double>;
  // JSON allows no leading zero, no bare trailing dot and no leading dot, so [01], [1.] and [.5]
  // come back empty. The long fraction is closer to the double 0.1 than to its neighbours, so it
  // must read as exactly 0.1.
  const std::pair<const char*, Numbers> numbers[] = {
      {"[0, 7, 0.5, 123456789012345]", {0, 7, 0.5, 123456789012345.0}}, {"[1e2, 2.5E-1]", {100, 0.25}},
      {"[-3, -0.5]", {-3, -0.5}}, {"[01]", {}}, {"[1.]", {}}, {"[.5]", {}}, {"[1, \"2\"]", {}},
      {"[12345678901234567890]", {12345678901234567890.0}}, {"[0.1000000000000000055511151231257827]", {0.1}}};
  for (const auto& [text, want] : numbers) EXPECT_EQ(lenient_number_list(std::string(text)), want) << text;
  auto negative_zero = lenient_number_list(std::string("[-0]"));
  ASSERT_EQ(negative_zero.size(), 1u);
  EXPECT_FALSE(std::signbit(negative_zero[0]));  // the parser reads -0 as the integer 0

  // A repeated key is accepted here, and the later value replaces the earlier: a ends as 2.
  auto repeated = lenient_string_map(std::string("{\"a\":\"1\", \"b\":\"x\", \"a\":\"2\"}"));
  EXPECT_EQ(repeated, (std::map<std::string, std::string>{{"a", "2"}, {"b", "x"}}));
  EXPECT_EQ(lenient_string_map(std::string("{\"k\u00e9\":\"\\n\"}")), (std::map<std::string, std::string>{{"k\u00e9", "\n"}}));
  EXPECT_TRUE(lenient_string_map(std::string("{\"a\":\"1\",}")).empty());
  EXPECT_TRUE(lenient_string_map(std::string("{\"a\" \"1\"}")).empty());
}

}  // namespace
}  // namespace qv::json

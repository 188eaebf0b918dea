#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "app/support/json.hpp"
#include "shell/bulk_answers.hpp"

namespace qv::shell {
namespace {

bool ascii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The page reads the escaped text: it must read as the very value the command answered.
TEST(BulkAnswers, EscapedTextReadsAsTheSameValueInPureAscii) {
  for (const std::string text : {
           std::string(R"([{"id":"a","title":"Große Runde","transcript":"naïve — “quoted” ✓"}])"),
           std::string(R"({"emoji":"meeting 🎙️ and 𝄞","keys in order":{"ü":1.5,"a":null}})"),
           std::string(R"(["\u00e9 escaped already","\"quote\" and \\ backslash then é","tab\tand\nline"])"),
           std::string("[\"\xef\xbf\xbf\xef\xbf\xbd\xe2\x80\xa8\xe2\x80\xa9\xf4\x8f\xbf\xbf\xc2\x80\"]"),
           std::string(R"({"plain":"only ASCII","n":[1.0,2.5,-3.0]})"),
           std::string("[\"" + std::string(300000, 'x') + "ä\"]"),
       }) {
    // Rewritten where it lies when the text has room to grow, else into a larger block.
    std::string roomy = text;
    roomy.reserve(text.size() * 2);
    EXPECT_EQ(escape_non_ascii(roomy), escape_non_ascii(text));
    const std::string escaped = escape_non_ascii(text);
    EXPECT_TRUE(ascii(escaped)) << text.substr(0, 80);
    auto before = json::parse(text), after = json::parse(escaped);
    ASSERT_TRUE(before && after) << text.substr(0, 80);
    EXPECT_EQ(json::to_compact(*before), json::to_compact(*after)) << text.substr(0, 80);
  }
  EXPECT_EQ(escape_non_ascii(R"(["é","😀"])"), R"(["\u00e9","\ud83d\ude00"])");
  // Not UTF-8: left for the page to replace as it always has.
  const std::string broken = "[\"caf\xe9\"]";
  EXPECT_EQ(escape_non_ascii(broken), broken);
}

TEST(BulkAnswers, EachAnswerIsTakenOnceAndKeptEscaped) {
  BulkAnswers answers;
  const std::string token = answers.put(R"(["Größe"])");
  EXPECT_EQ(token.size(), 32u);
  EXPECT_NE(answers.put("[]"), token);
  auto taken = answers.take(token);
  ASSERT_TRUE(taken && std::holds_alternative<std::string>(*taken));
  EXPECT_EQ(std::get<std::string>(*taken), R"(["Gr\u00f6\u00dfe"])");
  EXPECT_EQ(answers.take(token), std::nullopt);
  answers.clear();
  EXPECT_EQ(answers.size(), 0u);
}

}  // namespace
}  // namespace qv::shell

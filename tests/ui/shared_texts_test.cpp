// The texts the page shares with the backend reach the bundled page unchanged.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "app/settings_json.hpp"
#include "app/support/json.hpp"
#include "models/model_catalog.hpp"
#include "processing/note_prompts.hpp"
#include "tests/support/test_support.hpp"

namespace qv::test {
namespace {

// Returns the first .js file that the directory iterator yields. That order is unspecified, so the
// result is predictable only while the assets folder holds a single script. No script gives an
// empty string, while a missing folder throws.
std::string bundled_script() {
  for (const auto& entry : std::filesystem::directory_iterator(build_dir() / "ui" / "page" / "assets")) {
    if (entry.path().extension() == ".js") return read_file(entry.path());
  }
  return {};
}

TEST(SharedTexts, ThePageCarriesTheBackendsTexts) {
  std::string generated = read_file(build_dir() / "ui" / "generated" / "shared_texts.js");
  std::string script = bundled_script();
  ASSERT_FALSE(script.empty());
  for (auto [key, value] : {std::pair{"defaultRecordShortcut", kDefaultRecordShortcut},
                            std::pair{"defaultHighlightShortcut", kDefaultHighlightShortcut},
                            std::pair{"mediumModelId", kMediumModelId}, std::pair{"highModelId", kHighModelId}}) {
    // The dump adds the surrounding quotes, so a value cannot match as a mere part of a longer
    // string. The generated file must pair it with its key; in the bundle the value alone is
    // enough.
    std::string quoted = json::Json(std::string(value)).dump();
    EXPECT_NE(generated.find(fmt::format("\"{}\": {}", key, quoted)), std::string::npos) << key;
    EXPECT_NE(script.find(quoted), std::string::npos) << key;
  }
}

TEST(SharedTexts, ThePageCarriesTheBuiltInNotePrompts) {
  std::string generated = read_file(build_dir() / "ui" / "generated" / "shared_texts.js");
  std::string script = bundled_script();
  const NotePrompts& prompts = builtin_note_prompts();
  for (auto [key, value] : {std::pair{"summary", &prompts.summary}, std::pair{"action_items", &prompts.action_items},
                            std::pair{"writing_rules", &prompts.writing_rules}}) {
    // A line feed in a prompt becomes a backslash and an n in the dump. Both files must therefore
    // hold the prompt as a double-quoted literal; one with real line breaks would not match.
    std::string quoted = json::Json(*value).dump();
    EXPECT_NE(generated.find(fmt::format("\"{}\": {}", key, quoted)), std::string::npos) << key;
    EXPECT_NE(script.find(quoted), std::string::npos) << key;
  }
}

}  // namespace
}  // namespace qv::test

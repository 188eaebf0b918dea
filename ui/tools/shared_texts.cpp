// Build-time tool: shared_texts <out.js>
// Writes the texts that the backend and the page share as one ES module, taken from the
// backend's own definitions, so that the page never holds a second copy. The page imports it
// as '@generated/shared_texts.js'. Add a text here (and to the test that compares it) when a
// screen needs one that the backend defines.
#include <fstream>
#include <string>

#include "app/settings_json.hpp"
#include "app/support/json.hpp"
#include "models/model_catalog.hpp"
#include "processing/note_prompts.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  qv::json::Json texts = qv::json::Json::object();
  texts["defaultRecordShortcut"] = std::string(qv::kDefaultRecordShortcut);
  texts["defaultHighlightShortcut"] = std::string(qv::kDefaultHighlightShortcut);
  // The note prompts: the defaults of the summary and action-items prompts, and the rules put in
  // front of every prompt the page copies.
  const qv::NotePrompts& prompts = qv::builtin_note_prompts();
  texts["notePrompts"] = {{"summary", prompts.summary},
                          {"action_items", prompts.action_items},
                          {"writing_rules", prompts.writing_rules}};
  texts["mediumModelId"] = std::string(qv::kMediumModelId);
  texts["highModelId"] = std::string(qv::kHighModelId);
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << "// Generated at build time from the backend's definitions. Do not edit.\n"
      << "export const sharedTexts = Object.freeze(" << texts.dump(2) << ");\n";
  return out ? 0 : 1;
}

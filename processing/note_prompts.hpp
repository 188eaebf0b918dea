#pragma once
// The built-in note prompts: five texts bundled with the program as one JSON document and parsed
// once per process. The settings take their default summary and action-item prompts from here;
// the built-in summary templates append `template_guidance` to their base prompts.
#include <string>
#include <string_view>

#include "app/support/result.hpp"

namespace qv {

struct NotePrompts {
  std::string summary;
  std::string action_items;
  std::string writing_rules;
  std::string template_guidance;
  std::string title;
};

// The bundled JSON text, byte for byte as shipped.
std::string_view bundled_note_prompts_json();

// Reads a note-prompts document: one object, the five keys required, members in any order.
Result<NotePrompts> parse_note_prompts(std::string_view text);

// The parsed bundled prompts, shared read-only for the life of the process. Parsed on the first
// call; concurrent first callers wait for that one parse. A defective bundle stops the process.
const NotePrompts& builtin_note_prompts();

}  // namespace qv

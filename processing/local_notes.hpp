#pragma once
// Notes picked from a transcript on this device: up to three key sentences as the summary and
// the sentences that announce an action item.
#include <string>
#include <string_view>
#include <vector>

#include "app/support/result.hpp"

namespace qv {

struct AppState;

struct ExtractedNotes {
  std::string summary;
  std::vector<std::string> action_items;  // at most 8, transcript order, no exact duplicates
};

// Pieces cut after ".", "!" and "?", trimmed; only pieces of at least 4 words are kept.
std::vector<std::string> split_sentences(std::string_view text);
// "action item:" with only blanks or a label ending in ":" before it and text after it.
bool is_action_item_sentence(std::string_view text);
ExtractedNotes build_local_notes(std::string_view transcript);

// Body of generate_meeting_note: the on-device note writer is gone, so this always refuses.
Status generate_note_worker(AppState& state);

}  // namespace qv

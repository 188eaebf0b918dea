/*
 * Picks notes out of a transcript by plain text rules. build_local_notes cuts the text with
 * split_sentences, scores each sentence by keywords for the summary, then walks the same sentences
 * again for action items. The two passes are independent, so one sentence may land in both.
 */
#include "processing/local_notes.hpp"

#include <algorithm>
#include <array>

#include "app/app_state.hpp"
#include "app/support/text.hpp"

namespace qv {
namespace {

constexpr std::array<std::string_view, 10> kKeywords = {"decided", "agreed", "important", "plan",     "goal",
                                                        "deadline", "result", "next step", "because", "therefore"};
// Lower case is required here and in kKeywords, because both are searched for in lowercased text.
constexpr std::string_view kActionMarker = "action item:";
constexpr size_t kSummarySentences = 3;
constexpr size_t kMaxActionItems = 8;

size_t count_words(std::string_view s) {
  size_t words = 0;
  bool in_word = false;
  size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = text::next_char(s, pos);
    bool white = text::is_white_space(c);
    if (!white && !in_word) ++words;
    in_word = !white;
  }
  return words;
}

}  // namespace

// "Wait... we agreed on the plan." is cut into "Wait.", two single dots and "we agreed on the
// plan."; only the last has four words. Text after the final mark counts as a piece too.
std::vector<std::string> split_sentences(std::string_view text) {
  std::vector<std::string> sentences;
  auto take = [&](std::string_view piece) {
    auto trimmed = text::trim(piece);
    if (count_words(trimmed) >= 4) sentences.emplace_back(trimmed);
  };
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.' || c == '!' || c == '?') {
      take(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < text.size()) take(text.substr(start));
  return sentences;
}

bool is_action_item_sentence(std::string_view sentence) {
  // Offsets are taken from the lowercased copy and used only on it, as lowercasing can change byte
  // lengths. "Anna: action item: send the draft" passes, "the action item: send it" does not.
  std::string lower = text::to_lower(text::trim(sentence));
  size_t at = lower.find(kActionMarker);
  if (at == std::string::npos) return false;
  std::string_view before = text::trim_end(std::string_view(lower).substr(0, at));
  if (!before.empty() && before.back() != ':') return false;
  return !text::is_blank(std::string_view(lower).substr(at + kActionMarker.size()));
}

ExtractedNotes build_local_notes(std::string_view transcript) {
  ExtractedNotes notes;
  auto sentences = split_sentences(transcript);
  if (sentences.empty()) return notes;

  struct Scored {
    size_t index;
    int score;
  };
  std::vector<Scored> scored;
  scored.reserve(sentences.size());
  for (size_t i = 0; i < sentences.size(); ++i) {
    std::string lower = text::to_lower(sentences[i]);
    int hits = 0;
    for (auto keyword : kKeywords)
      if (lower.find(keyword) != std::string::npos) ++hits;
    // The extra point lets the first sentence beat those without a keyword, but not one with a
    // hit, which scores 3. A keyword counts once per sentence and also matches inside longer
    // words.
    scored.push_back({i, 3 * hits + (i == 0 ? 1 : 0)});
  }
  // Stable sorting lets the earlier sentence win a tie. Scores 1, 0, 3, 3, 6 pick indexes 4, 2, 3,
  // which the second sort puts back into transcript order as 2, 3, 4.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  // Without the minimum, a short transcript would gain zeroed entries that repeat sentence 0.
  scored.resize(std::min(scored.size(), kSummarySentences));
  std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.index < b.index; });
  for (const auto& s : scored) {
    if (!notes.summary.empty()) notes.summary += ' ';
    notes.summary += sentences[s.index];
  }

  for (const auto& sentence : sentences) {
    if (notes.action_items.size() >= kMaxActionItems) break;
    if (!is_action_item_sentence(sentence)) continue;
    if (std::find(notes.action_items.begin(), notes.action_items.end(), sentence) != notes.action_items.end()) continue;
    notes.action_items.push_back(sentence);
  }
  return notes;
}

Status generate_note_worker(AppState& state) {
  bool enabled = state.settings.lock()->meeting_local_notes_enabled;
  if (enabled) return fail("Automatic speaker labeling and local AI notes are no longer available");
  return fail("AI notes are turned off in Settings");
}

}  // namespace qv

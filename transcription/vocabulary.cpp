/*
 * Reads the vocabulary file into a table of pieces indexed by token id. load_vocabulary first
 * collects the usable lines and the highest id, then sizes the table once and fills it, passing
 * each piece through replace_word_marker. Lines that do not parse are skipped, while unreadable
 * files, invalid UTF-8 and ids beyond the limit fail the whole load.
 */
#include "transcription/vocabulary.hpp"

#include <charconv>

#include "app/support/log.hpp"
#include "app/support/text.hpp"
#include "transcription/model_text_file.hpp"

namespace qv {
namespace {

constexpr std::string_view kWordMarker = "\xE2\x96\x81";  // U+2581

// A decimal unsigned integer with an optional leading plus sign, nothing else.
std::optional<std::uint64_t> parse_id(std::string_view s) {
  // One plus sign is taken off by hand because from_chars accepts none: "+5" gives 5 and "++5" is
  // refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The end must be reached, so "12x" is refused; a number too large for 64 bits is refused
  // through ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string replace_word_marker(std::string_view piece) {
  std::string out;
  out.reserve(piece.size());
  size_t pos = 0;
  while (pos < piece.size()) {
    // Near the end substr returns fewer bytes than the marker, which compares unequal, so no
    // separate bounds test is needed.
    if (piece.substr(pos, kWordMarker.size()) == kWordMarker) {
      out.push_back(' ');
      pos += kWordMarker.size();
    } else {
      out.push_back(piece[pos++]);
    }
  }
  return out;
}

std::expected<Vocabulary, IoError> load_vocabulary(const std::filesystem::path& path) {
  auto read = read_model_text_file(path);
  if (!read) return std::unexpected(read.error());
  // The collected pieces are views into this string, so it must stay alive and unchanged until the
  // table is filled.
  const std::string content = std::move(*read);
  if (!text::is_valid_utf8(content)) {
    return std::unexpected(IoError::invalid_data("stream did not contain valid UTF-8"));
  }

  std::vector<std::pair<std::string_view, std::uint64_t>> kept;
  std::optional<std::int32_t> blank_id;
  std::uint64_t highest = 0;
  std::string_view rest = content;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    line = text::trim_end(line);  // also drops the carriage return of CR LF

    size_t blank = line.find(' ');
    // A line needs a piece, a blank and an id. Text after a second blank is ignored, so "a 7 x"
    // gives piece "a" with id 7.
    if (blank == std::string_view::npos) continue;
    std::string_view piece = line.substr(0, blank);
    std::string_view after = line.substr(blank + 1);
    std::string_view id_text = after.substr(0, after.find(' '));
    auto id = parse_id(id_text);
    if (!id) continue;
    if (*id > kMaxVocabularyId) {
      return std::unexpected(IoError::invalid_data(
          fmt::format("Token id {} for piece {} is larger than {}", *id, debug_quoted(piece), kMaxVocabularyId)));
    }
    // The limit test above keeps the id within 32 bits. With several such lines the last one
    // counts.
    if (piece == "<blk>") blank_id = static_cast<std::int32_t>(*id);
    kept.emplace_back(piece, *id);
    highest = std::max(highest, *id);
  }

  Vocabulary vocabulary;
  // Ids in gaps keep an empty piece, and a file without usable lines still gives one empty entry.
  // For a repeated id the later line wins.
  vocabulary.pieces.assign(highest + 1, std::string());
  for (const auto& [piece, id] : kept) vocabulary.pieces[id] = replace_word_marker(piece);
  vocabulary.blank_id = blank_id;
  log::info("voxlatch::decode::tokens", "Loaded {} vocab tokens from {}", vocabulary.pieces.size(),
            debug_quoted(path.string()));
  return vocabulary;
}

}  // namespace qv

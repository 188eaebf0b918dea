#pragma once
// The PDF export: plain text in the built-in Courier font with WinAnsiEncoding, US Letter
// pages of 48 lines, lines wrapped at 82 characters. Composed here, without a PDF library.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/support/result.hpp"
#include "storage/records.hpp"

namespace qv {

inline constexpr std::string_view kPdfUnrepresentable =
    "PDF export cannot represent some characters in this meeting. Export as Word (.docx), text, or Markdown to "
    "preserve the full text.";

// The document's lines before wrapping.
std::vector<std::string> pdf_source_lines(const Meeting& meeting, const std::vector<TranscriptSegment>& segments);
// One input line wrapped to output lines of at most 82 characters.
std::vector<std::string> wrap_pdf_line(std::string_view line);
// The whole file, or the refusal when a character has no byte in the font's encoding.
Result<std::string> build_meeting_pdf(const Meeting& meeting, const std::vector<TranscriptSegment>& segments);
// Writes the file in one write that creates or replaces it; nothing is written on refusal.
Status export_meeting_pdf(const Meeting& meeting, const std::vector<TranscriptSegment>& segments,
                          const std::filesystem::path& destination);

}  // namespace qv

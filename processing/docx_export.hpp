#pragma once
// The Word export: a minimal WordprocessingML package of five parts (three paragraph styles,
// one paragraph per line of text) in a ZIP written with Deflate.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/support/result.hpp"
#include "storage/records.hpp"

namespace qv {

// & < > " ' escaped; characters XML 1.0 does not allow are left out (no reader would open the
// document otherwise); invalid UTF-8 becomes U+FFFD.
std::string xml_escape(std::string_view text);
std::string docx_paragraph(std::string_view text, std::optional<std::string_view> style = std::nullopt);
// The text of word/document.xml for the meeting.
std::string docx_document_xml(const Meeting& meeting, const std::vector<TranscriptSegment>& segments);

Status export_meeting_docx(const Meeting& meeting, const std::vector<TranscriptSegment>& segments,
                           const std::filesystem::path& destination);

}  // namespace qv

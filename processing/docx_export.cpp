/*
 * Turns a meeting and its transcript segments into a Word document. docx_document_xml strings
 * together paragraphs from docx_paragraph, which passes its text through xml_escape, and
 * export_meeting_docx packs that XML with four fixed parts into a ZIP. The destination is opened
 * first and the open stream is handed to minizip, which from then on writes and closes it. The
 * parts refer to each other by name, so a renamed part or style must change in each place that
 * mentions it.
 */
#include "processing/docx_export.hpp"

#include <minizip/zip.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "app/support/os_error.hpp"
#include "app/support/text.hpp"
#include "processing/meeting_files.hpp"
#include "processing/text_export.hpp"
#include "processing/time_texts.hpp"

namespace qv {
namespace {

// The override names start at the package root with a slash, while the ZIP entries in
// export_meeting_docx have none: "/word/document.xml" here is "word/document.xml" there.
constexpr std::string_view kContentTypes =
    R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
    R"(<Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/>)"
    R"(</Types>)";

constexpr std::string_view kPackageRels =
    R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
    R"(</Relationships>)";

// Targets resolve against the folder of the part they belong to, so "styles.xml" means
// word/styles.xml.
constexpr std::string_view kDocumentRels =
    R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)"
    R"(</Relationships>)";

// Sizes count half points: 36 is 18 pt and 28 is 14 pt. The ids Title and Heading1 are the ones
// docx_document_xml passes; paragraphs without a style fall back to Normal.
constexpr std::string_view kStyles =
    R"(<?xml version="1.0" encoding="UTF-8"?><w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
    R"(<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/></w:style>)"
    R"(<w:style w:type="paragraph" w:styleId="Title"><w:name w:val="Title"/><w:rPr><w:b/><w:sz w:val="36"/></w:rPr></w:style>)"
    R"(<w:style w:type="paragraph" w:styleId="Heading1"><w:name w:val="heading 1"/><w:rPr><w:b/><w:sz w:val="28"/></w:rPr></w:style>)"
    R"(</w:styles>)";

constexpr std::string_view kDocumentStart =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)";

// The section properties must be the last child of the body, so paragraphs go before this text.
// Measures are twentieths of a point: 12240 by 15840 is 8.5 by 11 inches, and 1080 is a margin of
// 0.75 inch.
constexpr std::string_view kDocumentEnd =
    R"(<w:sectPr><w:pgSz w:w="12240" w:h="15840"/>)"
    R"(<w:pgMar w:top="1080" w:right="1080" w:bottom="1080" w:left="1080"/></w:sectPr></w:body></w:document>)";

// The gaps between the ranges shut out the other control characters, the surrogates D800 to DFFF,
// and FFFE and FFFF.
bool xml_allows(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// "## Goals" becomes " Goals"; the caller trims the blank left over. A line of marks alone gives
// an empty view, since substr(npos) would throw.
std::string_view without_heading_marks(std::string_view line) {
  size_t start = line.find_first_not_of('#');
  return start == std::string_view::npos ? std::string_view() : line.substr(start);
}

// The ZIP writer works on a file this export already opened.
voidpf ZCALLBACK open_given_file(voidpf opaque, const void*, int) { return opaque; }

// An I/O failure that left errno at 0 is reported as EIO, because error 0 would read as success.
// This relies on callers clearing errno before the ZIP call.
std::string zip_error_text(int code, int saved_errno) {
  switch (code) {
    case ZIP_ERRNO:
      return os_error_text(saved_errno != 0 ? saved_errno : EIO);
    case ZIP_PARAMERROR:
      return "invalid ZIP writer parameter";
    case ZIP_BADZIPFILE:
      return "invalid ZIP archive";
    case ZIP_INTERNALERROR:
      return "internal ZIP writer error";
    default:
      return "ZIP writer error " + std::to_string(code);
  }
}

}  // namespace

std::string xml_escape(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  size_t pos = 0;
  while (pos < input.size()) {
    char32_t c = text::next_char(input, pos);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        if (xml_allows(c)) text::append_utf8(out, c);
    }
  }
  return out;
}

// The text is escaped but the style is inserted as it is, so pass only ids defined in kStyles. The
// preserve attribute keeps blanks at either end of the text.
std::string docx_paragraph(std::string_view text, std::optional<std::string_view> style) {
  std::string out = "<w:p>";
  if (style) out += R"(<w:pPr><w:pStyle w:val=")" + std::string(*style) + R"("/></w:pPr>)";
  out += R"(<w:r><w:t xml:space="preserve">)" + xml_escape(text) + "</w:t></w:r></w:p>";
  return out;
}

// The Summary, Action items and Transcript headings appear even with nothing under them; custom
// sections appear only when they exist. Heading marks are stripped from summary lines alone.
std::string docx_document_xml(const Meeting& meeting, const std::vector<TranscriptSegment>& segments) {
  std::string body;
  body += docx_paragraph(meeting.title, "Title");
  body += docx_paragraph("Recorded " + meeting.started_at + " \u00b7 " + hour_clock(whole_seconds(meeting.duration_seconds)));
  body += docx_paragraph("Summary", "Heading1");
  for (const auto& line : note_text_lines(export_summary_text(meeting)))
    body += docx_paragraph(text::trim(without_heading_marks(line)));
  body += docx_paragraph("Action items", "Heading1");
  for (const auto& line : note_text_lines(export_action_items_text(meeting))) body += docx_paragraph(line);
  for (const auto& section : custom_note_sections(meeting)) {
    body += docx_paragraph(section.name, "Heading1");
    for (const auto& line : note_text_lines(section.text)) body += docx_paragraph(line);
  }
  body += docx_paragraph("Transcript", "Heading1");
  for (const auto& segment : segments) body += docx_paragraph(timed_transcript_line(segment));
  return std::string(kDocumentStart) + body + std::string(kDocumentEnd);
}

Status export_meeting_docx(const Meeting& meeting, const std::vector<TranscriptSegment>& segments,
                           const std::filesystem::path& destination) {
  std::FILE* file = std::fopen(destination.c_str(), "wbe");
  if (!file) return fail("Failed to create Word document: " + last_os_error_text());

  zlib_filefunc64_def functions;
  fill_fopen64_filefunc(&functions);
  // These two assignments must follow the fill call, which sets every callback and clears opaque.
  // The default close callback stays, so zipClose also closes the stream.
  functions.zopen64_file = open_given_file;
  functions.opaque = file;
  errno = 0;
  zipFile zip = zipOpen2_64(destination.c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
  if (!zip) {
    std::string error = zip_error_text(ZIP_ERRNO, errno);
    std::fclose(file);
    return fail(error);
  }

  // The parts below hold views, so this string must stay alive until the last one is written.
  const std::string document = docx_document_xml(meeting, segments);
  const std::pair<const char*, std::string_view> parts[] = {
      {"[Content_Types].xml", kContentTypes},
      {"_rels/.rels", kPackageRels},
      {"word/_rels/document.xml.rels", kDocumentRels},
      {"word/styles.xml", kStyles},
      {"word/document.xml", document},
  };
  zip_fileinfo info{};
  // The month field counts from zero and stays 0 for January: 1 + 32 * (0 + 1) + 512 * 0 = 33,
  // which is 0x21.
  info.tmz_date.tm_mday = 1;  // 1980-01-01 00:00, DOS date 0x0021
  info.tmz_date.tm_year = 1980;
  info.external_fa = 0100644UL << 16;  // regular file, rw-r--r--
  // The high byte 3 names Unix as the host, which tells readers to take the file mode from the
  // upper 16 bits of external_fa.
  constexpr uLong kMadeByUnix = (3UL << 8) | 20;

  for (const auto& [name, bytes] : parts) {
    errno = 0;
    int rc = zipOpenNewFileInZip4_64(zip, name, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                     Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                     kMadeByUnix, 0, 0);
    // Each step runs only after the one before succeeded, so rc keeps the first failure.
    if (rc == ZIP_OK) rc = zipWriteInFileInZip(zip, bytes.data(), static_cast<unsigned>(bytes.size()));
    if (rc == ZIP_OK) rc = zipCloseFileInZip(zip);
    if (rc != ZIP_OK) {
      // The text is built before zipClose, which may change errno.
      std::string error = zip_error_text(rc, errno);
      zipClose(zip, nullptr);
      return fail(error);
    }
  }
  errno = 0;
  // Closing writes the central directory and flushes the stream, so a full disk may show up only
  // here.
  int rc = zipClose(zip, nullptr);
  if (rc != ZIP_OK) return fail("Failed to finish Word document: " + zip_error_text(rc, errno));
  return ok();
}

}  // namespace qv

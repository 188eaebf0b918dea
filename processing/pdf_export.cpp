/*
 * Writes a meeting as a plain text PDF with no PDF library. pdf_source_lines lists the logical
 * lines, wrap_pdf_line cuts them to the page width, and build_meeting_pdf groups them into pages
 * and adds the object table. The whole file is built in memory, where byte offsets are simply the
 * string's size, and export_meeting_pdf saves it only once that has worked.
 */
#include "processing/pdf_export.hpp"

#include <optional>

#include <fmt/format.h>

#include "app/support/text.hpp"
#include "processing/file_write.hpp"
#include "processing/meeting_files.hpp"
#include "processing/text_export.hpp"
#include "processing/time_texts.hpp"

namespace qv {
namespace {

// Courier at 10 pt is 6 pt wide per character, so 82 take 492 pt. From the left edge at 54 that
// ends at 546 on a page 612 wide.
constexpr size_t kLineChars = 82;
constexpr size_t kLinesPerPage = 48;

// Windows code page 1252, bytes 0x80 to 0x9F; 0 marks the five unassigned bytes.
constexpr char32_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Printable ASCII and A0 to FF keep their value; the rest is looked up, so U+20AC at index 0
// becomes 0x80. The test for 0 stops a NUL character from matching an unassigned slot.
std::optional<unsigned char> win_ansi_byte(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<unsigned char>(c);
  for (int i = 0; i < 32; ++i)
    if (kCp1252High[i] != 0 && kCp1252High[i] == c) return static_cast<unsigned char>(0x80 + i);
  return std::nullopt;
}

void append_lines(std::vector<std::string>& lines, std::string_view text) {
  for (auto& line : note_text_lines(text)) lines.push_back(std::move(line));
}

}  // namespace

std::vector<std::string> pdf_source_lines(const Meeting& meeting, const std::vector<TranscriptSegment>& segments) {
  std::vector<std::string> lines;
  lines.push_back(meeting.title);
  lines.push_back("Recorded " + meeting.started_at + " | " + hour_clock(whole_seconds(meeting.duration_seconds)));
  lines.emplace_back();
  lines.emplace_back("SUMMARY");
  append_lines(lines, export_summary_text(meeting));
  lines.emplace_back();
  lines.emplace_back("ACTION ITEMS");
  append_lines(lines, export_action_items_text(meeting));
  for (const auto& section : custom_note_sections(meeting)) {
    lines.emplace_back();
    lines.push_back(section.name);
    append_lines(lines, section.text);
  }
  lines.emplace_back();
  lines.emplace_back("TRANSCRIPT");
  for (const auto& segment : segments) lines.push_back(timed_transcript_line(segment));
  return lines;
}

// Counts code points, each of which later becomes one byte and one character cell. Runs of white
// space shrink to one blank, and a line of white space alone gives one empty line.
std::vector<std::string> wrap_pdf_line(std::string_view line) {
  if (line.empty()) return {std::string()};
  std::vector<std::string> out;
  std::u32string current;
  auto finish = [&]() {
    out.push_back(text::from_u32(current));
    current.clear();
  };
  std::u32string chars = text::to_u32(line);
  size_t pos = 0;
  while (pos < chars.size()) {
    while (pos < chars.size() && text::is_white_space(chars[pos])) ++pos;
    if (pos >= chars.size()) break;
    size_t end = pos;
    while (end < chars.size() && !text::is_white_space(chars[end])) ++end;
    std::u32string_view word(chars.data() + pos, end - pos);
    pos = end;
    if (!current.empty()) {
      // One place is kept for the blank: 40 characters and a word of 41 fill exactly 82, while a
      // word of 42 starts a new line.
      if (current.size() + word.size() <= kLineChars - 1) {
        current += U' ';
      } else {
        finish();
      }
    }
    for (char32_t c : word) {
      // A word longer than a line is cut, so 200 characters become 82, 82 and 36. Checking before
      // adding avoids an empty line after a word of exactly 82.
      if (current.size() == kLineChars) finish();
      current += c;
    }
  }
  finish();
  return out;
}

Result<std::string> build_meeting_pdf(const Meeting& meeting, const std::vector<TranscriptSegment>& segments) {
  std::vector<std::string> wrapped;
  for (const auto& line : pdf_source_lines(meeting, segments))
    for (auto& piece : wrap_pdf_line(line)) wrapped.push_back(std::move(piece));

  std::vector<std::string> contents;
  for (size_t first = 0; first < wrapped.size(); first += kLinesPerPage) {
    std::string content = "BT /F1 10 Tf 54 756 Td 14 TL ";
    size_t last = std::min(wrapped.size(), first + kLinesPerPage);
    for (size_t i = first; i < last; ++i) {
      content += '(';
      std::string_view line = wrapped[i];
      size_t pos = 0;
      while (pos < line.size()) {
        auto byte = win_ansi_byte(text::next_char(line, pos));
        // One character outside the encoding fails the whole export instead of being dropped or
        // replaced.
        if (!byte) return fail(std::string(kPdfUnrepresentable));
        // Every byte is written in octal, "A" as \101, so parentheses and backslashes need no
        // special case.
        content += fmt::format("\\{:03o}", *byte);
      }
      content += ") Tj T* ";
    }
    content += "ET";
    contents.push_back(std::move(content));
  }

  const size_t pages = contents.size();
  // Object 1 is the catalog, 2 the page tree, page k is 2k + 1 with its content at 2k + 2, and the
  // font comes last. Two pages give 3 to 6 and font 7.
  const size_t objects = 2 * pages + 3;
  std::vector<size_t> offsets;
  std::string pdf = "%PDF-1.4\n";
  auto object = [&](std::string_view body) {
    // The object number is the count of offsets so far, so the calls below must keep to the
    // numbering the references assume.
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n", offsets.size());
    pdf += body;
    pdf += "\nendobj\n";
  };
  object("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (size_t k = 1; k <= pages; ++k) {
    if (k > 1) kids += ' ';
    kids += fmt::format("{} 0 R", 2 * k + 1);
  }
  object(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages));
  for (size_t k = 1; k <= pages; ++k) {
    object(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 {} 0 R >> >> "
                       "/Contents {} 0 R >>",
                       objects, 2 * k + 2));
    const auto& content = contents[k - 1];
    // The length covers the content alone, not the line breaks around it.
    object(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content));
  }
  object("<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding >>");

  size_t xref = pdf.size();
  // Entry 0 is the head of the free list, hence one entry more than there are objects. Each entry
  // must be exactly 20 bytes, including the blank before the line end.
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects + 1);
  for (size_t offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
  pdf += fmt::format("trailer << /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF", objects + 1, xref);
  return pdf;
}

Status export_meeting_pdf(const Meeting& meeting, const std::vector<TranscriptSegment>& segments,
                          const std::filesystem::path& destination) {
  auto pdf = build_meeting_pdf(meeting, segments);
  // Returning before the write leaves an existing destination file untouched when the text cannot
  // be encoded.
  if (!pdf) return fail(pdf.error());
  if (auto written = write_file_replacing(destination, *pdf); !written)
    return fail("Failed to export PDF: " + written.error());
  return ok();
}

}  // namespace qv

/*
 * Checks the PDF writer at three levels: the wrapping of single lines, the exact bytes of a small
 * document, and the file written to disk. build_meeting_pdf returns the document as a string or an
 * error, and export_meeting_pdf writes that to a path. Offsets in the cross-reference table are
 * checked by a shared helper, since they depend on the length of everything before them. One test
 * also has qpdf and pdftotext read the result, so both tools must be installed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include <fmt/format.h>

#include "processing/pdf_export.hpp"
#include "tests/support/test_support.hpp"

namespace qv {
namespace {

// The title holds the characters that are special in PDF strings, the start time is not a date and
// is printed unchanged, and the summary's CRLF must give two lines without a stray carriage
// return.
Meeting small_meeting() {
  Meeting m;
  m.title = "T (a\\b)";
  m.started_at = "S";
  m.duration_seconds = 3.0;
  m.summary = "x\r\ny";
  return m;
}

std::string octal(std::string_view s) {
  std::string out;
  // The loop variable must be unsigned: a byte above 127 held in a signed char would format as a
  // negative number. For example, "(" is 40 and becomes \050.
  for (unsigned char c : s) out += fmt::format("\\{:03o}", c);
  return out;
}

// Every xref entry points at its "N 0 obj" and startxref at the table.
void expect_consistent_xref(const std::string& pdf, size_t objects) {
  std::smatch m;
  ASSERT_TRUE(std::regex_search(pdf, m, std::regex("startxref\n(\\d+)\n%%EOF$")));
  size_t xref = std::stoul(m[1]);
  ASSERT_EQ(pdf.substr(xref, 5), "xref\n");
  // Entry 0 is the head of the free list and counts towards the total, so five objects give "0 6".
  std::string head = fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects + 1);
  ASSERT_EQ(pdf.substr(xref, head.size()), head);
  for (size_t i = 1; i <= objects; ++i) {
    // Entries are exactly 20 bytes long: a ten-digit offset, a five-digit generation, the type
    // letter, separators and a two-byte line end. Object i can therefore be found by arithmetic
    // alone.
    std::string entry = pdf.substr(xref + head.size() + (i - 1) * 20, 20);
    ASSERT_EQ(entry.substr(10), " 00000 n \n");
    size_t offset = std::stoul(entry.substr(0, 10));
    EXPECT_EQ(pdf.substr(offset, fmt::format("{} 0 obj\n", i).size()), fmt::format("{} 0 obj\n", i));
  }
  EXPECT_NE(pdf.find(fmt::format("trailer << /Size {} /Root 1 0 R >>\nstartxref\n", objects + 1)), std::string::npos);
}

TEST(PdfExport, OnePageDocumentBytes) {
  auto pdf = build_meeting_pdf(small_meeting(), {{3.25, 4.0, "hi", std::nullopt}});
  ASSERT_TRUE(pdf) << pdf.error();
  std::string content = "BT /F1 10 Tf 54 756 Td 14 TL ";
  for (const char* line : {"T (a\\b)", "Recorded S | 00:00:03", "", "SUMMARY", "x", "y", "", "ACTION ITEMS",
                           "No action items detected.", "", "TRANSCRIPT", "[00:00:03.250] Speaker: hi"})
    content += "(" + octal(line) + ") Tj T* ";
  // Empty lines are drawn too, as "() Tj T* ", because T* is what moves down to the next line.
  content += "ET";
  // The title's parentheses and backslash are plain octal escapes.
  EXPECT_NE(content.find("\\050\\141\\134\\142\\051"), std::string::npos);
  std::string expected_objects =
      "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
      "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
      "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> "
      "/Contents 4 0 R >>\nendobj\n"
      "4 0 obj\n<< /Length " +
      std::to_string(content.size()) + " >>\nstream\n" + content +
      "\nendstream\nendobj\n"
      "5 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding >>\nendobj\nxref\n";
  // Only the part up to the xref keyword is compared here; the helper below checks the offsets
  // that follow.
  EXPECT_EQ(pdf->substr(0, expected_objects.size()), expected_objects);
  expect_consistent_xref(*pdf, 5);
}

TEST(PdfExport, Wrapping) {
  std::string letters(200, 'a');
  EXPECT_EQ(wrap_pdf_line(letters), (std::vector<std::string>{std::string(82, 'a'), std::string(82, 'a'), std::string(36, 'a')}));
  EXPECT_EQ(wrap_pdf_line(std::string(82, 'b')), (std::vector<std::string>{std::string(82, 'b')}));
  // 81 letters, a space and one more letter make 83 characters, one over the limit of 82, so the
  // last word moves down. In the next case 40 + 1 + 40 is 81 and stays on one line.
  EXPECT_EQ(wrap_pdf_line(std::string(81, 'c') + " d"), (std::vector<std::string>{std::string(81, 'c'), "d"}));
  EXPECT_EQ(wrap_pdf_line(std::string(40, 'e') + " " + std::string(40, 'f')),
            (std::vector<std::string>{std::string(40, 'e') + " " + std::string(40, 'f')}));
  // A line of nothing but white space, Unicode spaces included, still gives one empty line, so
  // blank lines in the text keep their place.
  EXPECT_EQ(wrap_pdf_line(" \t\u00a0\u2028 "), (std::vector<std::string>{""}));
  EXPECT_EQ(wrap_pdf_line("  one\t\ttwo  "), (std::vector<std::string>{"one two"}));
  EXPECT_EQ(wrap_pdf_line(""), (std::vector<std::string>{""}));
  // Characters, not bytes: 82 two-byte letters stay on one line.
  std::string accented;
  for (int i = 0; i < 82; ++i) accented += "\u00e9";
  EXPECT_EQ(wrap_pdf_line(accented).size(), 1u);
}

TEST(PdfExport, CharacterRepertoire) {
  Meeting m = small_meeting();
  m.title = "\u201cQuoted\u201d \u2013 \u2014 \u20ac caf\u00e9 \u2122 \u0178";
  auto pdf = build_meeting_pdf(m, {});
  ASSERT_TRUE(pdf) << pdf.error();
  EXPECT_NE(pdf->find("(\\223\\121"), std::string::npos);  // left double quote is 0x93
  EXPECT_NE(pdf->find("\\200"), std::string::npos);        // euro sign

  // None of these has a place in WinAnsiEncoding. U+0080 is refused although byte 0x80 exists
  // there, because that byte stands for the euro sign.
  for (const char* bad : {"\u0151", "\u0416", "\u03a9", "\u4e2d", "\U0001F600", "\u0080", "\x7f"}) {
    m.title = std::string("x ") + bad;
    EXPECT_EQ(build_meeting_pdf(m, {}).error(), kPdfUnrepresentable) << bad;
  }
}

TEST(PdfExport, FileIsValidForRealReadersAndSpansPages) {
  test::TempDir dir;
  Meeting m = small_meeting();
  m.title = "Budget (draft) \\ review \u2013 caf\u00e9";
  std::vector<TranscriptSegment> segments;
  // With the heading lines this makes 71 lines. At 14 points each they need 994 points, more than
  // one 792-point page, so a second page must follow.
  for (int i = 0; i < 60; ++i) segments.push_back({i * 2.0, i * 2.0 + 1.0, "line " + std::to_string(i), std::nullopt});
  auto path = dir / "out.pdf";
  test::write_file(path, "old content that must be replaced");
  ASSERT_TRUE(export_meeting_pdf(m, segments, path));
  std::string pdf = test::read_file(path);
  // Page and content objects alternate: pages are 3 and 5, their contents 4 and 6, and the font
  // comes last as 7.
  EXPECT_NE(pdf.find("/Kids [3 0 R 5 0 R] /Count 2"), std::string::npos);
  EXPECT_NE(pdf.find("7 0 obj\n<< /Type /Font"), std::string::npos);
  expect_consistent_xref(pdf, 7);

  ASSERT_EQ(std::system(("qpdf --check " + path.string() + " > /dev/null").c_str()), 0);
  ASSERT_EQ(std::system(("pdftotext -enc UTF-8 " + path.string() + " " + (dir / "out.txt").string()).c_str()), 0);
  std::string text = test::read_file(dir / "out.txt");
  EXPECT_NE(text.find("Budget (draft) \\ review \u2013 caf\u00e9"), std::string::npos);
  EXPECT_NE(text.find("[00:01:58.000] Speaker: line 59"), std::string::npos);
}

TEST(PdfExport, RefusalAndWriteFailureLeaveNoFile) {
  test::TempDir dir;
  Meeting m = small_meeting();
  m.title = "\u4e2d";
  auto path = dir / "refused.pdf";
  // The characters are checked before the target is opened, so a refusal does not leave an empty
  // file behind.
  EXPECT_EQ(export_meeting_pdf(m, {}, path).error(), kPdfUnrepresentable);
  EXPECT_FALSE(std::filesystem::exists(path));

  auto failed = export_meeting_pdf(small_meeting(), {}, dir / "missing" / "x.pdf");
  EXPECT_EQ(failed.error(), "Failed to export PDF: No such file or directory (os error 2)");
  // On Linux, /dev/full can be opened but refuses written data with "no space left", so this
  // reaches the failure in writing rather than in opening.
  EXPECT_EQ(export_meeting_pdf(small_meeting(), {}, "/dev/full").error(),
            "Failed to export PDF: No space left on device (os error 28)");
}

}  // namespace
}  // namespace qv

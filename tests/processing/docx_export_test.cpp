/*
 * Checks the Word export at three depths: the helpers that escape text and wrap paragraphs, the
 * body built from a meeting and its segments, and the finished ZIP package. The expected body is
 * put together with the paragraph helper itself, so it relies on that helper's own literal checks.
 * The package is read first from its raw headers and then through unzip and xmllint, which the
 * tests need on the machine.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "processing/docx_export.hpp"
#include "tests/support/test_support.hpp"

namespace qv {
namespace {

// Reads to end of file before pclose, which waits for the command and gives its status. A non-zero
// status fails the test, but the output is still returned.
std::string run(const std::string& command) {
  std::string out;
  std::FILE* pipe = popen(command.c_str(), "r");
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << command;
  return out;
}

// Reads a little-endian number of up to 4 bytes, starting from the highest: 50 4b 03 04 gives
// 0x04034b50. The cast to unsigned char keeps bytes from 0x80 up from being sign-extended.
std::uint32_t le(const std::string& s, size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

Meeting sample() {
  Meeting m;
  m.title = "R&D <Q1> \"plan\" 'go'";
  m.started_at = "2025-03-14T08:05:00+00:00";
  m.duration_seconds = 3725.0;
  // The summary loses its heading marks and outer spaces line by line, and a bare "###" leaves an
  // empty paragraph. Action items keep "#" and the indent of later lines.
  m.local_notes = {{"summary_prompt", "## Heading\r\n###\n  plain  "}, {"action_items_prompt", "  # keep\n  - indented"}};
  return m;
}

TEST(DocxExport, EscapingAndParagraphs) {
  EXPECT_EQ(xml_escape("R&D <Q1> \"a\" 'b' &amp;"), "R&amp;D &lt;Q1&gt; &quot;a&quot; &apos;b&apos; &amp;amp;");
  // Characters XML 1.0 forbids are left out; tab, line feed, emoji and CJK stay.
  EXPECT_EQ(xml_escape("a\x01\x0b\tb\n\U0001F600\u4e2d\uFFFE"), "a\tb\n\U0001F600\u4e2d");
  EXPECT_EQ(docx_paragraph("", std::nullopt), R"(<w:p><w:r><w:t xml:space="preserve"></w:t></w:r></w:p>)");
  EXPECT_EQ(docx_paragraph("Hi", "Title"),
            R"(<w:p><w:pPr><w:pStyle w:val="Title"/></w:pPr><w:r><w:t xml:space="preserve">Hi</w:t></w:r></w:p>)");
}

TEST(DocxExport, DocumentBody) {
  std::string xml = docx_document_xml(sample(), {{3.25, 4.0, "  ", std::nullopt}});
  auto p = [](std::string_view text) { return docx_paragraph(text); };
  auto h = [](std::string_view text) { return docx_paragraph(text, "Heading1"); };
  std::string body = docx_paragraph("R&D <Q1> \"plan\" 'go'", "Title") + p("Recorded 2025-03-14T08:05:00+00:00 \u00b7 01:02:05") +
                     h("Summary") + p("Heading") + p("") + p("plain") + h("Action items") + p("# keep") + p("  - indented") +
                     h("Transcript") + p("[00:00:03.250] Speaker: ");
  // The lengths around the body are fixed, so the size is checked first; otherwise the cut at 146
  // could miss text added after the body.
  ASSERT_EQ(xml.size(), 146 + body.size() + 144);
  EXPECT_EQ(xml.substr(146, body.size()), body);
  EXPECT_NE(xml.find("R&amp;D &lt;Q1&gt; &quot;plan&quot; &apos;go&apos;"), std::string::npos);

  Meeting empty;
  std::string bare = docx_document_xml(empty, {});
  EXPECT_NE(bare.find(h("Summary") + h("Action items") + p("No action items detected.") + h("Transcript")),
            std::string::npos);
}

TEST(DocxExport, PackageOpensWithPartsInOrder) {
  test::TempDir dir;
  auto path = dir / "meeting.docx";
  test::write_file(path, "stale");
  Meeting m = sample();
  m.title += " \U0001F600 \u4e2d\x02";
  ASSERT_TRUE(export_meeting_docx(m, {{1.0, 2.0, "hello", std::string("Ann")}}, path));
  std::string zip = test::read_file(path);

  const char* names[] = {"[Content_Types].xml", "_rels/.rels", "word/_rels/document.xml.rels", "word/styles.xml",
                         "word/document.xml"};
  // Uncompressed sizes. Zero skips the check for document.xml, whose size depends on the meeting.
  const size_t sizes[] = {539, 280, 265, 468, 0};
  size_t at = 0;
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(le(zip, at, 4), 0x04034b50u) << names[i];
    EXPECT_EQ(le(zip, at + 8, 2), 8u);       // Deflate
    EXPECT_EQ(le(zip, at + 10, 2), 0u);      // 00:00
    EXPECT_EQ(le(zip, at + 12, 2), 0x21u);   // 1980-01-01
    size_t name_len = le(zip, at + 26, 2), extra_len = le(zip, at + 28, 2);
    EXPECT_EQ(extra_len, 0u);
    EXPECT_EQ(zip.substr(at + 30, name_len), names[i]);
    if (sizes[i]) EXPECT_EQ(le(zip, at + 22, 4), sizes[i]) << names[i];
    // The next header follows the 30 fixed bytes, the name, the extra field and the compressed
    // data, so a wrong length here breaks the signature check of the next round.
    at += 30 + name_len + extra_len + le(zip, at + 18, 4);
  }

  std::string listing = run("unzip -Z " + path.string());
  EXPECT_NE(listing.find("-rw-r--r--"), std::string::npos) << listing;
  run("unzip -tq " + path.string());
  for (std::string name : names) {
    if (name[0] == '[') name = "\\[Content_Types\\].xml";  // unzip reads brackets as a pattern
    // The shell returns the status of the last command in a pipe, so this passes or fails on
    // xmllint's verdict.
    run("unzip -p " + path.string() + " '" + name + "' | xmllint --noout -");
  }
  std::string document = run("unzip -p " + path.string() + " word/document.xml");
  EXPECT_NE(document.find("\U0001F600 \u4e2d</w:t>"), std::string::npos);
  EXPECT_NE(document.find("[00:00:01.000] Ann: hello"), std::string::npos);
}

TEST(DocxExport, Failures) {
  test::TempDir dir;
  EXPECT_EQ(export_meeting_docx(sample(), {}, dir / "missing" / "x.docx").error(),
            "Failed to create Word document: No such file or directory (os error 2)");
  // /dev/full can be opened but refuses each write, which reaches the failure after the file has
  // been created.
  auto full = export_meeting_docx(sample(), {}, "/dev/full");
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().find("No space left on device (os error 28)"), std::string::npos) << full.error();
}

}  // namespace
}  // namespace qv

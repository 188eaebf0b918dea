/*
 * Checks how note templates are loaded, stored and parsed, with a fresh library file behind each
 * database test. Rows go in through store_summary_template or as raw SQL, and come back through
 * load_summary_templates or as one text value from scalar. The heading tests need no database and
 * work on plain strings.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "processing/note_prompts.hpp"
#include "processing/summary_templates.hpp"
#include "tests/storage/storage_fixture.hpp"

namespace qv {
namespace {

using test::exec;
using test::scalar;

class TemplatesTest : public test::LibraryTest {};

// Joins the ids with commas so that one string comparison checks both membership and order.
std::string ids_of(const std::vector<SummaryTemplate>& templates) {
  std::string out;
  for (const auto& t : templates) out += (out.empty() ? "" : ",") + t.id;
  return out;
}

TEST_F(TemplatesTest, BuiltInsComeFirstThenStoredByByteOrder) {
  auto templates = load_summary_templates(db_);
  EXPECT_EQ(ids_of(templates), "standard,standup,project,retrospective,client");
  const std::string& guidance = builtin_note_prompts().template_guidance;
  for (const auto& t : templates) {
    EXPECT_TRUE(t.built_in);
    EXPECT_TRUE(t.prompt.ends_with(" " + guidance)) << t.id;
  }
  EXPECT_EQ(templates[0].name, "Standard meeting notes");
  EXPECT_EQ(templates[0].prompt,
            "Summarize in the transcript's language covering key points, decisions, action items, and open questions "
            "when present. Omit empty sections and do not invent facts. " + guidance);
  EXPECT_EQ(templates[4].description, "Needs, commitments, and follow-ups");

  // Stored as b, A, a, so the expected A, a, b cannot come from insertion order; by bytes A is
  // 0x41, a is 0x61 and b is 0x62.
  for (const char* name : {"b", "A", "a"})
    ASSERT_TRUE(store_summary_template(db_, {std::string("id-") + name, name, "", "P", false}));
  // A built_in of 7 must read as true, and the row whose name is a blob is left out while the
  // others still load.
  exec(db_, "INSERT INTO summary_templates VALUES ('flag', 'z', '', 'P', 7), ('broken', x'7a7a', '', 'P', 0)");
  templates = load_summary_templates(db_);
  EXPECT_EQ(ids_of(templates), "standard,standup,project,retrospective,client,id-A,id-a,id-b,flag");
  EXPECT_TRUE(templates.back().built_in);

  // Without the table the five built-ins must still come back.
  exec(db_, "DROP TABLE summary_templates");
  EXPECT_EQ(load_summary_templates(db_).size(), 5u);
}

TEST_F(TemplatesTest, StoreChecksAndUpserts) {
  struct Case {
    SummaryTemplate input;
    std::string error;
  };
  // The second case has built_in false and is refused because its id belongs to a built-in. A name
  // or prompt of white space alone counts as missing.
  const Case refused[] = {
      {{"x", "Name", "", "P", true}, "Built-in templates are read-only"},
      {{"standup", "My standup", "", "P", false}, "Built-in templates are read-only"},
      {{"", " \t ", "", "P", false}, "Template name and prompt are required"},
      {{"", "Name", "", " \n", false}, "Template name and prompt are required"},
  };
  for (const auto& c : refused) {
    auto r = store_summary_template(db_, c.input);
    ASSERT_FALSE(r) << c.input.id << "/" << c.input.name;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(scalar(db_, "SELECT COUNT(*) FROM summary_templates"), "0");

  // A blank id makes a fresh UUID; the name is trimmed and cut to 80 characters; the prompt is kept as given.
  const std::string long_name(100, 'n');
  // Trimming comes before the cut: two blanks and 100 letters give 80 letters, whereas cutting
  // first would leave 78.
  auto created = store_summary_template(db_, {"  ", "  " + long_name, "", "  Prompt  ", false});
  ASSERT_TRUE(created) << created.error();
  EXPECT_TRUE(std::regex_match(created->id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(created->name, std::string(80, 'n'));
  // Joining with NULL gives NULL in SQL, so this also shows that the empty description is stored
  // as an empty string.
  EXPECT_EQ(scalar(db_, "SELECT name || '|' || description || '|' || prompt || '|' || built_in FROM summary_templates"),
            std::string(80, 'n') + "||  Prompt  |0");

  // Storing under an existing id replaces that row, so the count stays at 1.
  auto updated = store_summary_template(db_, {created->id, "Renamed", "Desc", "New", false});
  ASSERT_TRUE(updated);
  EXPECT_EQ(scalar(db_, "SELECT COUNT(*) || '|' || name || '|' || description || '|' || prompt FROM summary_templates"),
            "1|Renamed|Desc|New");

  // The trigger makes the insert fail, and its message must reach the caller unchanged.
  exec(db_, "CREATE TRIGGER stop BEFORE INSERT ON summary_templates BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  EXPECT_EQ(store_summary_template(db_, {"", "N", "", "P", false}).error(), "disk is full");
}

TEST(TemplateHeading, YieldsFromTheFirstLevelOneHeading) {
  using Lines = std::vector<std::string>;
  // The result runs from the heading to the end of the text: earlier lines are dropped, line
  // endings are removed and the heading keeps its blanks.
  EXPECT_EQ(template_name_from_heading("\nplain text\r\n  # Title  \r\nbody\r\n## Sub\nlast"),
            (Lines{"  # Title  ", "body", "## Sub", "last"}));
  EXPECT_EQ(template_name_from_heading("## One\n### Two\n#NoBlank\n"), Lines{});
  EXPECT_EQ(template_name_from_heading("# A\n"), Lines{"# A"});
  // A # with nothing but blanks after it is no heading, so the search goes on to the third line.
  EXPECT_EQ(template_name_from_heading("#\n# \n#  x"), Lines{"#  x"});
  EXPECT_EQ(template_name_from_heading(""), Lines{});
}

}  // namespace
}  // namespace qv

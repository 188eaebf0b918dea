/*
 * Builds the list of summary templates and writes the user's own ones. Loading starts from the
 * fixed table, with each prompt joined to the shared guidance, and appends the database rows.
 * Storing refuses the table's ids, so a row written here cannot share an id with a fixed entry.
 * The heading helper works on text alone and touches neither the table nor the database.
 */
#include "processing/summary_templates.hpp"

#include <array>

#include "app/support/random.hpp"
#include "app/support/text.hpp"
#include "processing/note_prompts.hpp"

namespace qv {

namespace {

struct BuiltinTemplate {
  const char* id;
  const char* name;
  const char* description;
  const char* base_prompt;
};

constexpr std::array<BuiltinTemplate, 5> kBuiltins{{
    {"standard", "Standard meeting notes", "Key points, decisions, and follow-ups",
     "Summarize in the transcript's language covering key points, decisions, action items, and open questions when "
     "present. Omit empty sections and do not invent facts."},
    {"standup", "Daily standup", "Updates, blockers, and next steps",
     "Summarize this standup in the transcript's language covering updates, blockers, and next steps when present. "
     "Attribute items to speakers when known."},
    {"project", "Project sync", "Progress, risks, decisions, and next steps",
     "Summarize this project sync in the transcript's language covering progress, decisions, risks or blockers, and "
     "next steps when present. Preserve stated owners and dates."},
    {"retrospective", "Retrospective", "What worked, lessons, and improvements",
     "Summarize this retrospective in the transcript's language covering what went well, what did not, lessons, and "
     "improvements when stated."},
    {"client", "Client or sales call", "Needs, commitments, and follow-ups",
     "Summarize this client call in the transcript's language covering client needs, context, commitments, open "
     "questions, and follow-ups when stated."},
}};

constexpr size_t kMaxTemplateNameChars = 80;

}  // namespace

std::vector<SummaryTemplate> builtin_summary_templates() {
  const std::string& guidance = builtin_note_prompts().template_guidance;
  std::vector<SummaryTemplate> out;
  out.reserve(kBuiltins.size());
  for (const auto& b : kBuiltins)
    out.push_back(SummaryTemplate{b.id, b.name, b.description, std::string(b.base_prompt) + " " + guidance, true});
  return out;
}

bool is_builtin_template_id(std::string_view id) {
  for (const auto& b : kBuiltins)
    if (id == b.id) return true;
  return false;
}

std::vector<SummaryTemplate> load_summary_templates(Database& db) {
  std::vector<SummaryTemplate> templates = builtin_summary_templates();
  auto stmt = db.prepare("SELECT id,name,description,prompt,built_in FROM summary_templates ORDER BY name");
  if (!stmt) return templates;
  // A failed step ends the loop just as the end of the rows does, so rows read before it stay in
  // the result.
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    auto id = stmt->strict_text(0), name = stmt->strict_text(1), description = stmt->strict_text(2),
         prompt = stmt->strict_text(3);
    // A row with an unreadable text column is skipped whole, and the rows after it are still read.
    if (!id || !name || !description || !prompt) continue;
    const auto built_in = stmt->integer(4);
    templates.push_back(SummaryTemplate{std::move(*id), std::move(*name), std::move(*description), std::move(*prompt),
                                        built_in && *built_in != 0});
  }
  return templates;
}

Result<SummaryTemplate> store_summary_template(Database& db, const SummaryTemplate& input) {
  if (input.built_in) return fail("Built-in templates are read-only");
  // A stored template under a built-in id would be listed beside the built-in one and shadow
  // it for the meetings that chose it.
  if (is_builtin_template_id(input.id)) return fail("Built-in templates are read-only");
  SummaryTemplate t = input;
  // Trimming comes before cutting, so outer blanks do not use up the limit: five spaces followed
  // by 80 letters keep all 80 letters.
  t.name = text::truncate_chars(text::trim(input.name), kMaxTemplateNameChars);
  // The name is tested after trimming, so one made of spaces is refused. The prompt is only tested
  // here and is stored with its blanks as given.
  if (t.name.empty() || text::is_blank(input.prompt)) return fail("Template name and prompt are required");
  if (text::is_blank(input.id)) t.id = random::uuid_v4();
  // One statement serves both cases: a new id inserts, a known id overwrites the three text
  // columns and leaves built_in as the row has it.
  auto stmt = db.prepare(
      "INSERT INTO summary_templates(id,name,description,prompt,built_in) VALUES(?1,?2,?3,?4,0) "
      "ON CONFLICT(id) DO UPDATE SET name=excluded.name,description=excluded.description,prompt=excluded.prompt");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, t.id).bind(2, t.name).bind(3, t.description).bind(4, t.prompt);
  if (auto s = stmt->run(); !s) return fail(s.error());
  t.built_in = false;
  return t;
}

// Works in two passes, first splitting the text and then dropping lines until the heading.
// "Intro\n# Weekly\nBody" gives "# Weekly" and "Body"; a text without such a heading gives
// nothing.
std::vector<std::string> template_name_from_heading(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    std::string_view line = end == std::string_view::npos ? text.substr(start) : text.substr(start, end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::vector<std::string> out;
  bool found = false;
  for (auto& line : lines) {
    if (!found) {
      // Blanks before the mark are allowed, while a lone "# " trims to "#" and is no heading. The
      // view points into line, so its use must end before the move below.
      const std::string_view trimmed = text::trim(line);
      found = text::char_count(trimmed) >= 2 && trimmed.starts_with("# ");
    }
    if (found) out.push_back(std::move(line));
  }
  return out;
}

}  // namespace qv

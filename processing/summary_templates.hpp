#pragma once
// Summary templates: the five built-in ones composed from the note prompts, and the user's own
// templates kept in the meeting library's `summary_templates` table.
#include <string>
#include <string_view>
#include <vector>

#include "app/support/result.hpp"
#include "storage/database.hpp"
#include "storage/records.hpp"

namespace qv {

// The five built-in templates in their fixed order, prompts ending with the template guidance.
std::vector<SummaryTemplate> builtin_summary_templates();
bool is_builtin_template_id(std::string_view id);

// The built-ins followed by the stored templates ordered by name (byte order). Database
// failures give the built-ins alone. The caller holds the meeting_store lock.
std::vector<SummaryTemplate> load_summary_templates(Database& db);

// Creates or updates a user template and answers it as stored (fresh id when blank, name trimmed
// and cut to 80 characters). The caller holds the meeting_store lock.
Result<SummaryTemplate> store_summary_template(Database& db, const SummaryTemplate& summary_template);

// The lines of an imported template text from its first level-1 heading ("# ...") on.
std::vector<std::string> template_name_from_heading(std::string_view text);

}  // namespace qv

/*
 * Manages summary templates kept in the meeting database and exchanges their prompts with text
 * files. An import reads and checks the file, derives a name and description from its text and
 * stores the result as a new template; an export finds the template by id, checks the destination
 * and then writes the prompt. Each operation holds the meeting store lock for as long as it uses
 * the connection. File refusals begin with one of two shared lead texts, so the user sees which
 * action failed.
 */
#include "commands/template_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/support/os_error.hpp"
#include "app/support/text.hpp"
#include "commands/args.hpp"
#include "commands/export_destination.hpp"
#include "processing/summary_templates.hpp"
#include "storage/record_json.hpp"

namespace qv::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReadLead = "Could not read template: ";
constexpr std::string_view kExportLead = "Could not export template: ";

Result<std::string> read_failure(std::string_view cause) { return fail(std::string(kReadLead) + std::string(cause)); }

// The whole file as UTF-8 text. Only a regular file of at most kMaxTemplateFileBytes is read;
// the file is opened without waiting, so a pipe or a device never holds up the caller.
Result<std::string> read_template_file(const fs::path& path) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile, and O_NOCTTY keeps a
    // terminal path from becoming the controlling terminal. A signal that interrupts the open
    // leads to another try.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return read_failure(last_os_error_text());
  // Declared after the check for a failed open, so it never closes a negative descriptor, and it
  // covers each return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat info {};
  // Asks about the open descriptor, not the path, so type and size belong to the very file that is
  // read, even if the path is replaced in the meantime.
  if (::fstat(fd, &info) != 0) return read_failure(last_os_error_text());
  if (S_ISDIR(info.st_mode)) return read_failure("that path is a folder, not a file");
  if (!S_ISREG(info.st_mode)) return read_failure("that path is not a regular file");
  // A first check that spares reading a large file: 1048576 bytes are accepted, 1048577 are
  // refused.
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxTemplateFileBytes) {
    return read_failure("the file is larger than 1 MiB");
  }

  std::string bytes;
  // One byte more than the limit makes growth visible. A file that grows to 2 MiB after the size
  // check fills all 1048577 bytes, ends the loop and is refused below, without the rest being
  // read.
  bytes.resize(kMaxTemplateFileBytes + 1);
  std::size_t filled = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until a read returns 0, the
  // end of the file, or the buffer is full.
  while (filled < bytes.size()) {
    ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return read_failure(last_os_error_text());
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > kMaxTemplateFileBytes) return read_failure("the file is larger than 1 MiB");  // it grew
  // Cuts the buffer to what was read; otherwise the text would end in a long run of zero bytes.
  bytes.resize(filled);
  if (!text::is_valid_utf8(bytes)) return read_failure("the file is not UTF-8 text");
  return bytes;
}

// Name and description of an imported text: the first level-one heading and the first plain
// line after it.
SummaryTemplate template_from_text(std::string text) {
  SummaryTemplate t;
  // Stays in place when no heading is found; the description is then left as it was created.
  t.name = "Imported template";
  const std::vector<std::string> from_heading = template_name_from_heading(text);
  if (!from_heading.empty()) {
    const std::string_view heading = text::trim(from_heading.front());
    // Drops the two characters of the heading mark: "# Weekly sync" becomes "Weekly sync".
    t.name = std::string(text::trim(heading.substr(2)));
    for (std::size_t i = 1; i < from_heading.size(); ++i) {
      const std::string& line = from_heading[i];
      // After "# Weekly sync", an empty line and "## Goals" are passed over, and a following
      // "Short notes" becomes the description. Only the exact start "## " is skipped, so a list
      // item or a deeper heading would be taken.
      if (text::is_blank(line) || line.starts_with("## ")) continue;
      t.description = std::string(text::trim(line));
      break;
    }
  }
  // Moved last because the heading lookup above still reads the text. The prompt keeps the heading
  // and description lines too.
  t.prompt = std::move(text);
  return t;
}

json::Json templates_to_json(const std::vector<SummaryTemplate>& templates) {
  json::Json list = json::Json::array();
  for (const auto& t : templates) list.push_back(summary_template_to_json(t));
  return list;
}

Result<json::Json> template_answer(const Result<SummaryTemplate>& stored) {
  if (!stored) return fail(stored.error());
  return summary_template_to_json(*stored);
}

}  // namespace

Status delete_summary_template(AppState& state, const std::string& id) {
  // Held over both statements, so nobody else who takes this lock sees the template gone while
  // meetings still point to it.
  auto store = state.meeting_store.lock();
  Database& db = store->connection;
  auto remove = db.prepare("DELETE FROM summary_templates WHERE id=?1");
  if (!remove) return fail(remove.error());
  // The id is bound as a value and never becomes part of the SQL text. The number of deleted rows
  // is not looked at, so an id that matches nothing is not refused here.
  remove->bind(1, id);
  if (auto s = remove->run(); !s) return fail(s.error());
  // Meetings that chose the template fall back to none; a failure here leaves a dangling
  // reference that the page reads as no template.
  if (auto clear = db.prepare("UPDATE meetings SET template_id=NULL WHERE template_id=?1")) {
    clear->bind(1, id);
    (void)clear->run();
  }
  return ok();
}

Result<SummaryTemplate> import_summary_template(AppState& state, const fs::path& path) {
  auto store = state.meeting_store.lock();
  auto text = read_template_file(path);
  if (!text) return fail(text.error());
  SummaryTemplate t = template_from_text(std::move(*text));
  t.id.clear();  // every import is a new template
  t.built_in = false;
  return store_summary_template(store->connection, t);
}

Status export_summary_template(AppState& state, const std::string& id, const fs::path& path) {
  auto store = state.meeting_store.lock();
  const std::vector<SummaryTemplate> templates = load_summary_templates(store->connection);
  auto found = std::find_if(templates.begin(), templates.end(), [&](const SummaryTemplate& t) { return t.id == id; });
  if (found == templates.end()) return fail("Template not found");
  // Must come before the write: a refusal here leaves the chosen file untouched. It needs the
  // locked store, so the lock is still held at this point.
  if (auto allowed = refuse_own_files(state, *store, path, kExportLead); !allowed) return allowed;
  // Name and description are not written beside the prompt. A later import derives them again from
  // the text, so a prompt without a level-one heading comes back as "Imported template".
  return replace_destination_with(path, kExportLead, found->prompt);
}

void register_template_commands(CommandTable& table) {
  table.add({"list_summary_templates", CommandMode::Inline,
             [](const InvokeCall&, const CommandContext& c) -> Result<json::Json> {
               // The lock guard is a temporary that lives until the whole expression is done, so
               // it covers the load.
               return templates_to_json(load_summary_templates(c.state->meeting_store.lock()->connection));
             }});
  table.add({"save_summary_template", CommandMode::Inline,
             [](const InvokeCall& call, const CommandContext& c) -> Result<json::Json> {
               // The record is converted before the lock is taken, so a malformed template never
               // reaches the store.
               auto t = arg_record(call, "template", &summary_template_from_json);
               if (!t) return fail(t.error());
               return template_answer(store_summary_template(c.state->meeting_store.lock()->connection, *t));
             }});
  table.add({"delete_summary_template", CommandMode::Inline,
             [](const InvokeCall& call, const CommandContext& c) -> Result<json::Json> {
               auto id = arg_string(call, "id");
               if (!id) return fail(id.error());
               if (auto deleted = delete_summary_template(*c.state, *id); !deleted) return fail(deleted.error());
               return json::Json(nullptr);
             }});
  table.add({"import_summary_template", CommandMode::Inline,
             [](const InvokeCall& call, const CommandContext& c) -> Result<json::Json> {
               auto path = arg_string(call, "path");
               if (!path) return fail(path.error());
               return template_answer(import_summary_template(*c.state, *path));
             }});
  table.add({"export_summary_template", CommandMode::Inline,
             [](const InvokeCall& call, const CommandContext& c) -> Result<json::Json> {
               auto id = arg_string(call, "id");
               if (!id) return fail(id.error());
               auto path = arg_string(call, "path");
               if (!path) return fail(path.error());
               if (auto written = export_summary_template(*c.state, *id, *path); !written) return fail(written.error());
               return json::Json(nullptr);
             }});
}

}  // namespace qv::commands

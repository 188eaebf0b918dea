#pragma once
// The command dispatcher: every call from the page is looked up by its exact name in the
// command table and run inline on the main thread, as a task on the task pool, or as a task
// whose body runs on the blocking pool. Every call the dispatcher accepts is answered once.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "app/shell_port.hpp"
#include "app/support/json.hpp"
#include "app/support/result.hpp"
#include "commands/invoke_call.hpp"

namespace qv::commands {

enum class CommandMode { Inline, Task, BlockingTask };

// What a command reaches besides its arguments: the shell (events, windows, the asset scope)
// and the shared state. Both live as long as the process.
struct CommandContext {
  ShellPort* shell = nullptr;
  std::shared_ptr<AppState> state;
};

// Reads the arguments (the first refusal is its answer), does the work and returns the value
// or the error text for the page.
using CommandBody = std::function<Result<json::Json>(const InvokeCall&, const CommandContext&)>;
// A body that writes its answer as JSON text itself (an answer too large to build as a
// document first). Answered and guarded like any body.
using TextCommandBody = std::function<Result<std::string>(const InvokeCall&, const CommandContext&)>;
// A body whose answer is a JSON array it hands over in batches (see ArrayAnswer): a large
// answer reaches the page while the rest is still being written.
using BatchSink = std::function<void(std::string&&)>;
using ArrayCommandBody = std::function<Status(const InvokeCall&, const CommandContext&, const BatchSink&)>;

struct CommandEntry {
  std::string name;
  CommandMode mode = CommandMode::Inline;
  CommandBody body;
  // A Task that waits on the network for minutes (downloads): it runs on a blocking-pool
  // thread so that it never holds one of the few task threads. Answered like any Task.
  bool long_wait = false;
  // When set, used instead of `body`.
  TextCommandBody text_body = nullptr;
  ArrayCommandBody array_body = nullptr;
};

// The text put before the description of a blocking body that ended abnormally; empty when
// the description is answered alone.
std::string worker_text(std::string_view command);

class CommandTable {
 public:
  // Adds a command; a second entry under the same name replaces the first.
  void add(CommandEntry entry);
  const CommandEntry* find(std::string_view name) const;
  size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, CommandEntry, std::less<>> entries_;
};

// The program's table with every command whose body exists.
const CommandTable& command_table();
void register_all_commands(CommandTable& table);

// Runs the call. False (and the call released unanswered) when the name is not in the table:
// the shell then answers "Command {name} not found". True otherwise, whether the command
// succeeds or fails; Task and BlockingTask commands answer later from their pool.
bool invoke_handler(const CommandTable& table, InvokeCall call, const CommandContext& context);
bool invoke_handler(InvokeCall call, const CommandContext& context);

// The shell's answer to a name that no command handles.
std::string command_not_found_text(std::string_view name);

}  // namespace qv::commands

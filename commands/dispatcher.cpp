/*
 * Runs a call by its command name and passes the outcome to the call's responder. invoke_handler
 * finds the entry and chooses the thread, run_and_answer chooses which of the entry's bodies to
 * run, and run_guarded turns an exception from it into an ordinary error result. Posted work keeps
 * only a pointer to its table entry, so a table must outlive the bodies started from it, and its
 * entries must not be replaced while they run.
 */
#include "commands/dispatcher.hpp"

#include <exception>

#include <fmt/format.h>

#include "app/support/log.hpp"
#include "app/support/pools.hpp"
#include "commands/array_answer.hpp"

namespace qv::commands {

namespace {

constexpr std::string_view kTarget = "quorvane::commands";

// Runs a body and turns an escaping failure into an error text.
template <class Body>
auto run_guarded(const CommandEntry& entry, const Body& body, const InvokeCall& call, const CommandContext& context,
                 std::string_view lead) -> decltype(body(call, context)) {
  std::string description;
  try {
    return body(call, context);
  } catch (const std::exception& e) {
    description = e.what();
  } catch (...) {
    description = "the worker ended with an unknown failure";
  }
  log::error(kTarget, "Command {} ended abnormally: {}", entry.name, description);
  // With the lead from worker_text, a list_meetings body that throws "disk full" answers "Meeting
  // library worker failed: disk full"; with an empty lead it answers just "disk full".
  return fail(fmt::format("{}{}", lead, description));
}

// The first body set wins, in the order array, text, plain. If none is set, calling the empty
// std::function throws std::bad_function_call, which run_guarded turns into an error answer.
void run_and_answer(const CommandEntry& entry, const InvokeCall& call, const CommandContext& context,
                    std::string_view lead) {
  if (entry.array_body) {
    ArrayAnswer answer(call.responder);
    // The sink refers to the local answer, so a body must not keep it after returning.
    const BatchSink sink = [&answer](std::string&& batch) { answer.add(std::move(batch)); };
    auto body = [&](const InvokeCall& c, const CommandContext& ctx) { return entry.array_body(c, ctx, sink); };
    // finish also gets the error when the body throws after handing over some batches.
    answer.finish(run_guarded(entry, body, call, context, lead));
  } else if (entry.text_body) {
    auto result = run_guarded(entry, entry.text_body, call, context, lead);
    if (call.responder) call.responder->respond_text(std::move(result));
  } else {
    auto result = run_guarded(entry, entry.body, call, context, lead);
    if (call.responder) call.responder->respond(std::move(result));
  }
}

}  // namespace

std::string worker_text(std::string_view command) {
  // Never destroyed: a body still running when the process ends (Quit during processing)
  // reads it after main has returned.
  static const auto& texts = *new std::map<std::string, std::string, std::less<>>{
      {"start_meeting_recording", "Meeting recorder worker stopped: "},
      {"stop_meeting_recording", "Meeting processing worker stopped: "},
      {"retry_meeting_processing", "Meeting processing worker stopped: "},
      {"import_audio_file", "Audio import worker stopped: "},
      {"apply_audio_retention", "Audio retention worker stopped: "},
      {"start_mic_test", "Microphone test worker failed: "},
      {"get_recording_check", ""},
      {"list_meetings", "Meeting library worker failed: "},
      {"get_meeting_transcript_segments", "Transcript library worker failed: "},
      {"get_meetings_storage_usage", "Storage usage worker failed: "},
      {"set_model", "Model selection worker failed: "},
      {"list_upcoming_calendar_events", "Calendar query worker stopped: "},
      {"generate_meeting_note", "Note worker failed: "},
  };
  auto it = texts.find(command);
  return it == texts.end() ? std::string() : it->second;
}

void CommandTable::add(CommandEntry entry) {
  // Copied first, because the next call moves the entry, its name included, into the map.
  std::string name = entry.name;
  entries_.insert_or_assign(std::move(name), std::move(entry));
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

const CommandTable& command_table() {
  // Never destroyed, like the pools: task and blocking bodies keep a pointer to their entry
  // and may still run while the process ends.
  static const CommandTable* table = [] {
    auto* t = new CommandTable();
    register_all_commands(*t);
    return t;
  }();
  return *table;
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

bool invoke_handler(const CommandTable& table, InvokeCall call, const CommandContext& context) {
  const CommandEntry* entry = table.find(call.command);
  if (entry == nullptr) return false;
  // Kept aside because call is moved into the closure, and the catch below still has to answer.
  auto responder = call.responder;
  switch (entry->mode) {
    case CommandMode::Inline: run_and_answer(*entry, call, context, ""); break;
    case CommandMode::Task:
    case CommandMode::BlockingTask: {
      // Entries live as long as the table (the program's table lives for the process).
      bool blocking = entry->mode == CommandMode::BlockingTask;
      auto run = [entry, call = std::move(call), context, blocking]() mutable {
        // A Task gets no lead even when long_wait sends it to the blocking pool. The temporary
        // string behind the lead lives until run_and_answer returns.
        run_and_answer(*entry, call, context, blocking ? worker_text(entry->name) : "");
      };
      try {
        (blocking || entry->long_wait ? blocking_pool() : task_pool()).post(std::move(run));
      } catch (const std::exception& e) {
        // A failed post is answered with the worker text for plain Tasks too.
        if (responder) responder->respond(fail(fmt::format("{}{}", worker_text(entry->name), e.what())));
      }
      break;
    }
  }
  return true;
}

bool invoke_handler(InvokeCall call, const CommandContext& context) {
  return invoke_handler(command_table(), std::move(call), context);
}

}  // namespace qv::commands

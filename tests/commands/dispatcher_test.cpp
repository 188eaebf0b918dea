/*
 * Runs calls through the dispatcher with a small command table of its own, so each way a command
 * can end is tested without the program's real commands. A test builds a call whose responder
 * records into an `Answers`, hands it to `invoke_handler`, and then either looks at once (inline
 * commands) or waits for the first answer (task commands). Two of the names are borrowed from the
 * program, because the text put before an exception depends on the command's name. The last two
 * tests check the responder and those texts directly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "commands/args.hpp"
#include "commands/dispatcher.hpp"
#include "tests/support/test_support.hpp"

namespace qv::commands {
namespace {

using namespace std::chrono_literals;

// Collects the answers of one call.
struct Answers {
  // Guards the two fields the callback changes, since task commands answer from another thread.
  std::mutex mutex;
  std::vector<Result<std::string>> received;
  std::promise<void> first;
  // A promise can be set only once; this flag lets a second answer be recorded instead of
  // throwing.
  bool signalled = false;

  // The callback keeps a pointer to this object, so the `Answers` must outlive the responder,
  // including the rejection sent when an unanswered responder is destroyed.
  std::shared_ptr<Responder> responder() {
    return std::make_shared<Responder>([this](Result<std::string> r) {
      std::lock_guard lock(mutex);
      received.push_back(std::move(r));
      if (!signalled) {
        signalled = true;
        first.set_value();
      }
    });
  }
  // Call it once per `Answers`: a promise hands out its future only once. After a timeout with no
  // answer, `at(0)` throws, which ends the test.
  Result<std::string> wait() {
    EXPECT_EQ(first.get_future().wait_for(10s), std::future_status::ready);
    std::lock_guard lock(mutex);
    return received.at(0);
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return received.size();
  }
};

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    context.shell = &shell;
    context.state = std::make_shared<AppState>();
    table.add({"echo_title", CommandMode::Inline, [](const InvokeCall& call, const CommandContext&) -> Result<json::Json> {
                 auto title = arg_string(call, "title");
                 if (!title) return fail(title.error());
                 return json::Json{{"title", *title}};
               }});
    table.add({"task_title", CommandMode::Task, [this](const InvokeCall& call, const CommandContext&) -> Result<json::Json> {
                 // Stored before the arguments are read, so a refused call also leaves its thread
                 // here.
                 task_thread = std::this_thread::get_id();
                 auto title = arg_string(call, "title");
                 if (!title) return fail(title.error());
                 return json::Json(nullptr);
               }});
    table.add({"list_meetings", CommandMode::BlockingTask,
               [](const InvokeCall&, const CommandContext&) -> Result<json::Json> {
                 throw std::runtime_error("disk vanished");
               }});
    table.add({"get_recording_check", CommandMode::BlockingTask,
               [](const InvokeCall&, const CommandContext&) -> Result<json::Json> {
                 throw std::runtime_error("task 7 panicked");
               }});
    table.add({"failing_inline", CommandMode::Inline, [](const InvokeCall&, const CommandContext&) -> Result<json::Json> {
                 throw std::logic_error("broken invariant");
               }});
    table.add({"body_error", CommandMode::BlockingTask, [](const InvokeCall&, const CommandContext&) -> Result<json::Json> {
                 return fail("No meeting is being recorded");
               }});
  }

  // `args` is JSON text, so "null" gives a call whose arguments are no object at all.
  InvokeCall call(std::string name, std::string_view args, Answers& answers) {
    InvokeCall c;
    c.command = std::move(name);
    c.arguments = json::Json::parse(args);
    c.responder = answers.responder();
    return c;
  }

  test::RecordingShell shell;
  CommandContext context;
  CommandTable table;
  // Written on the task's thread; read it only after `wait()`, which orders the two.
  std::thread::id task_thread;
};

TEST_F(DispatcherTest, InlineAnswersBeforeReturning) {
  Answers answers;
  EXPECT_TRUE(invoke_handler(table, call("echo_title", R"({"title":"Q3","foo":1})", answers), context));
  // No waiting: the answer must already be there when the handler returns.
  ASSERT_EQ(answers.count(), 1u);
  EXPECT_EQ(answers.received[0].value(), R"({"title":"Q3"})");
}

TEST_F(DispatcherTest, UnknownNamesAreNotHandledAndLeftUnanswered) {
  for (const char* name : {"echo_title ", "Echo_Title", "echo", "", "echo_title\n"}) {
    Answers answers;
    auto c = call(name, "{}", answers);
    // This copy keeps the responder alive after the call is moved away. Without it, dropping the
    // call would destroy the responder, which then answers with a rejection.
    auto responder = c.responder;
    EXPECT_FALSE(invoke_handler(table, std::move(c), context)) << name;
    EXPECT_FALSE(responder->answered());
  }
  // The name is quoted unchanged, so its trailing space makes two spaces in the text.
  EXPECT_EQ(command_not_found_text("list_models "), "Command list_models  not found");
}

TEST_F(DispatcherTest, TaskRefusalIsAnsweredFromItsTask) {
  Answers answers;
  // Null arguments are refused like an object without the key.
  EXPECT_TRUE(invoke_handler(table, call("task_title", "null", answers), context));
  auto answer = answers.wait();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(),
            "invalid args `title` for command `task_title`: command task_title missing required key title");
  EXPECT_NE(task_thread, std::this_thread::get_id());
}

TEST_F(DispatcherTest, AbnormalEndsAreAnsweredWithTheWorkerText) {
  struct Row {
    const char* command;
    const char* answer;
  };
  // The first two differ only in their worker text: `list_meetings` has one to put before the
  // exception's message, `get_recording_check` has an empty one. The last row returns its error
  // instead of throwing, and it arrives unchanged.
  for (Row row : {Row{"list_meetings", "Meeting library worker failed: disk vanished"},
                  Row{"get_recording_check", "task 7 panicked"},
                  Row{"failing_inline", "broken invariant"},
                  Row{"body_error", "No meeting is being recorded"}}) {
    Answers answers;
    EXPECT_TRUE(invoke_handler(table, call(row.command, "{}", answers), context));
    auto answer = answers.wait();
    ASSERT_FALSE(answer.has_value()) << row.command;
    EXPECT_EQ(answer.error(), row.answer);
  }
}

TEST(Responder, AnswersOnceAndRejectsWhenDropped) {
  std::vector<Result<std::string>> got;
  {
    Responder r([&](Result<std::string> a) { got.push_back(a); });
    r.respond(json::Json{1.0, "é"});
    r.respond(fail("second"));
  }
  // Checked after the scope ends, so neither the second `respond` nor the destructor may have
  // added an answer.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value(), "[1.0,\"é\"]");
  got.clear();
  { Responder r([&](Result<std::string> a) { got.push_back(a); }); }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].has_value());
}

TEST(WorkerTexts, BlockingCommandsOfTheTable) {
  // Each text ends in ": " because the exception's message is appended directly.
  EXPECT_EQ(worker_text("start_meeting_recording"), "Meeting recorder worker stopped: ");
  EXPECT_EQ(worker_text("import_audio_file"), "Audio import worker stopped: ");
  EXPECT_EQ(worker_text("get_meeting_transcript_segments"), "Transcript library worker failed: ");
  EXPECT_EQ(worker_text("generate_meeting_note"), "Note worker failed: ");
  EXPECT_EQ(worker_text("get_recording_check"), "");
}

}  // namespace
}  // namespace qv::commands

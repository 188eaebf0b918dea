/*
 * Sends commands by name through the dispatcher and checks both the JSON text they answer and the
 * flags they leave in a shared AppState. One state is carried through the whole sequence: m1 is
 * first only being recorded, then waits in the finalizing slot beside m2, then also occupies the
 * processing slot. Each step relies on what the earlier ones left there.
 */
#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "commands/recording_state_commands.hpp"
#include "tests/support/test_support.hpp"

namespace qv::commands {
namespace {

// The responder writes into a local by reference, so this helper suits only commands that answer
// before invoke_handler returns.
Result<std::string> run(const std::string& name, std::string_view args, const CommandContext& context) {
  std::optional<Result<std::string>> answer;
  InvokeCall call;
  call.command = name;
  call.arguments = json::Json::parse(args);
  call.responder = std::make_shared<Responder>([&](Result<std::string> r) { answer = std::move(r); });
  EXPECT_TRUE(invoke_handler(std::move(call), context));
  EXPECT_TRUE(answer.has_value());
  return *answer;
}

TEST(RecordingStateCommands, RecordingFlagAndCancellation) {
  test::RecordingShell shell;
  CommandContext context{&shell, std::make_shared<AppState>()};
  AppState& state = *context.state;

  EXPECT_EQ(run("is_meeting_recording", "{}", context).value(), "false");
  state.meeting_store.lock()->recording = std::make_unique<ActiveRecording>(ActiveRecording{"m1"});
  EXPECT_EQ(run("is_meeting_recording", "{}", context).value(), "true");

  // Neither slot holds the meeting: nothing is set.
  EXPECT_EQ(run("cancel_meeting_processing", R"({"id":"m1"})", context).value(), "false");
  // m1 is the active recording at this point, which by itself gives the command nothing to cancel.
  EXPECT_FALSE(state.cancel_running_processing->load());

  // A stop waiting for another run: only that meeting's own flag is set.
  Flag waiting_m1 = make_flag(), waiting_m2 = make_flag();
  state.finalizing_slot.lock()->insert({"m1", waiting_m1});
  state.finalizing_slot.lock()->insert({"m2", waiting_m2});
  EXPECT_EQ(run("cancel_meeting_processing", R"({"id":"m1"})", context).value(), "true");
  EXPECT_TRUE(waiting_m1->load());
  EXPECT_FALSE(waiting_m2->load());
  EXPECT_FALSE(state.cancel_running_processing->load());

  // The running slot is asked first.
  *state.processing_slot.lock() = "m1";
  // m1 still waits in the finalizing slot with its flag already set, so the visible change is the
  // running flag going from false to true.
  EXPECT_EQ(run("cancel_meeting_processing", R"({"id":"m1"})", context).value(), "true");
  EXPECT_TRUE(state.cancel_running_processing->load());

  EXPECT_EQ(run("cancel_meeting_processing", R"({"id":7})", context).error(),
            "invalid args `id` for command `cancel_meeting_processing`: invalid type: integer `7`, expected a string");

  EXPECT_EQ(run("cancel_meeting_note", "{}", context).value(), "null");
  EXPECT_TRUE(state.note_generation_cancel->load());
}

}  // namespace
}  // namespace qv::commands

// The commands of features this build does not contain: fixed records and fixed refusals,
// after the usual argument rules.
#include "tests/commands/command_fixture.hpp"

namespace qv::test {
namespace {

class AbsentFeatureCommandsTest : public CommandTest {};

TEST_F(AbsentFeatureCommandsTest, StatusRecordsAreFixed) {
  struct Row {
    const char* command;
    const char* record;
  };
  for (const Row& row : {
           Row{"get_calendar_integration_status",
               R"({"compiled":false,"supported":false,"enabled":false,"stage":"unavailable","platform":"windows"})"},
           Row{"get_outlook_calendar_status",
               R"({"compiled":false,"supported":false,"enabled":false,"connected":false,"stage":"unavailable",)"
               R"("accountType":"personal_microsoft"})"},
           Row{"get_meeting_detection_status",
               R"({"compiled":false,"supported":false,"enabled":false,"stage":"unavailable","platform":"windows",)"
               R"("audioAttributionAvailable":false})"},
       }) {
    // Asked twice, since a status query must not change what the next one reports.
    for (int round = 0; round < 2; ++round) {
      auto answer = call(row.command);
      ASSERT_TRUE(answer.has_value()) << row.command << ": " << answer.error();
      // Compared as text, so the order of the keys and the absence of extra ones are checked too.
      EXPECT_EQ(json::to_compact(*answer), row.record) << row.command;
    }
  }
}

// The rows show which check speaks first. Arguments are read before the feature is refused: an
// hours value that is not a u32 gets an argument error, while null, 0 and 720 pass and reach the
// fixed refusal. -1 lies below the u32 range and 4294967296, which is 2^32, is one above its
// maximum. A quoted "24" is refused as the wrong type, not converted.
TEST_F(AbsentFeatureCommandsTest, RefusalsFollowTheArgumentRules) {
  const std::string retired = "Automatic speaker labeling and local AI notes are no longer available";
  const std::string outlook = "Outlook Calendar was not compiled into this build";
  const std::string calendar_events = "Calendar events are not available in this build";
  struct Row {
    const char* command;
    const char* args;
    // An owning string, unlike the two fields above, because several rows share the std::string
    // texts built at the top of the test.
    std::string error;
  };
  for (const Row& row : {
           Row{"get_calendar_integration_diagnostics", "{}", "Calendar integration was not compiled into this build"},
           Row{"request_calendar_access", "{}", "Calendar access is not available in this build"},
           Row{"list_upcoming_calendar_events", "{}", calendar_events},
           Row{"list_upcoming_calendar_events", R"({"hours":null})", calendar_events},
           Row{"list_upcoming_calendar_events", R"({"hours":0})", calendar_events},
           Row{"list_upcoming_calendar_events", R"({"hours":720})", calendar_events},
           Row{"list_upcoming_calendar_events", R"({"hours":-1})",
               "invalid args `hours` for command `list_upcoming_calendar_events`: invalid value: integer `-1`, "
               "expected u32"},
           Row{"list_upcoming_calendar_events", R"({"hours":"24"})",
               "invalid args `hours` for command `list_upcoming_calendar_events`: invalid type: string \"24\", "
               "expected u32"},
           Row{"start_outlook_calendar_sign_in", "{}", outlook},
           Row{"complete_outlook_calendar_sign_in", "{}", outlook},
           Row{"disconnect_outlook_calendar", "{}", outlook},
           Row{"list_upcoming_outlook_events", R"({"hours":24})", outlook},
           Row{"list_upcoming_outlook_events", R"({"hours":4294967296})",
               "invalid args `hours` for command `list_upcoming_outlook_events`: invalid value: integer "
               "`4294967296`, expected u32"},
           Row{"get_meeting_detection_diagnostics", "{}", "Meeting detection was not compiled into this build"},
           Row{"get_speaker_detection_status", "{}", retired},
           Row{"start_speaker_labeling", R"({"meetingId":"nobody","redo":false})", retired},
           Row{"start_speaker_labeling", R"({"meetingId":"nobody"})",
               "invalid args `redo` for command `start_speaker_labeling`: command start_speaker_labeling missing "
               "required key redo"},
           Row{"start_speaker_labeling", R"({"redo":true})",
               "invalid args `meetingId` for command `start_speaker_labeling`: command start_speaker_labeling "
               "missing required key meetingId"},
       }) {
    EXPECT_EQ(refusal(row.command, row.args), row.error) << row.command << " " << row.args;
  }
  // None of the calls above, whichever reason they were refused for, may have sent an event to the
  // shell.
  EXPECT_TRUE(shell.events().empty());
}

// Shows the order of checks in generate_meeting_note: required arguments first, then the note
// type, then the settings. A known type therefore gets the text about Settings and an unknown one
// gets "Unknown note type", although notes are off in both cases.
TEST_F(AbsentFeatureCommandsTest, NoteGenerationKnowsTheNoteTypesAndStillRefuses) {
  {
    // The inner block ends the lock here, so it is not held while the commands below run against
    // the same settings.
    auto settings = context.state->settings.lock();
    // Replaces the whole list, making custom_k3x9 the one custom type known; custom_gone below
    // names an entry that is not there. Built-in ids are matched with case, so Summary_Prompt is
    // unknown.
    settings->meeting_custom_prompts = {CustomPrompt{"custom_k3x9", "Risks", "List the risks."}};
  }
  const std::string off = "AI notes are turned off in Settings";
  struct Row {
    const char* action;
    std::string error;
  };
  for (const Row& row : {
           Row{"summary_prompt", off},
           Row{"action_items_prompt", off},
           Row{"custom_prompt", off},
           Row{"custom_k3x9", off},
           Row{"Summary_Prompt", "Unknown note type"},
           Row{"custom_gone", "Unknown note type"},
       }) {
    auto args = json::Json{{"meetingId", "m1"}, {"actionId", row.action}, {"prompt", "Summarize."}};
    EXPECT_EQ(call_with("generate_meeting_note", args).error(), row.error) << row.action;
  }
  EXPECT_EQ(refusal("generate_meeting_note", R"({"meetingId":"m1","actionId":"summary_prompt"})"),
            "invalid args `prompt` for command `generate_meeting_note`: command generate_meeting_note missing "
            "required key prompt");

  // A switch that normalisation would have cleared gives the retired-feature text.
  context.state->settings.lock()->meeting_local_notes_enabled = true;
  // An empty prompt still counts as present, so the argument check passes. With the flag above set
  // directly in the state, a known note type gets the retired text in place of the one about
  // Settings.
  EXPECT_EQ(refusal("generate_meeting_note", R"({"meetingId":"m1","actionId":"summary_prompt","prompt":""})"),
            "Automatic speaker labeling and local AI notes are no longer available");
}

}  // namespace
}  // namespace qv::test

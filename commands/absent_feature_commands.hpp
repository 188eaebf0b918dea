#pragma once
// Commands of features this build does not contain (calendars, meeting detection, speaker
// labelling, on-device notes). The page still asks for them: each keeps its name and arguments
// and answers a fixed status record or a fixed refusal, changing nothing.
#include "app/support/json.hpp"
#include "commands/dispatcher.hpp"

namespace qv::commands {

json::Json calendar_integration_status();
json::Json outlook_calendar_status();
json::Json meeting_detection_status();

void register_absent_feature_commands(CommandTable& table);

}  // namespace qv::commands
